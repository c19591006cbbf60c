// What a 0.5 ms poll sleep really takes on this system: a plain sleep (rounded up to the timer
// tick, ~15.6 ms on Windows unless a process asked for finer) against the encoder's PollTimer.
// Windows or Wine; a plain program, not Google Benchmark.
//
//   poll_timer_bench [sleeps]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "encode/poll_timer_win.h"

namespace {

template <typename Sleep>
void measure(const char* name, int count, Sleep sleep) {
  std::vector<double> us;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    sleep();
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(us.begin(), us.end());
  std::printf("%-34s median %8.1f us, 90th %8.1f us, fastest %8.1f us\n", name, us[us.size() / 2],
              us[us.size() * 9 / 10], us.front());
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 200;
  constexpr auto kPoll = std::chrono::microseconds(500);
  measure("std::this_thread::sleep_for(500us)", count, [&] { std::this_thread::sleep_for(kPoll); });
  crv::encode::PollTimer timer;
  measure(timer.high_resolution() ? "PollTimer (high-resolution timer)"
                                  : "PollTimer (1 ms timer period)",
          count, [&] { timer.sleep(kPoll); });
  return 0;
}
