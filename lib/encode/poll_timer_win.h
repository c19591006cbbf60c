// Sleeps of well under a millisecond for polling loops on Windows. A plain sleep is rounded up
// to the system timer tick, about 15.6 ms unless some process asked for a finer one, which would
// turn a 0.5 ms poll into a frame's worth of delay. A high-resolution waitable timer (Windows 10
// 1803 and later) keeps the short sleep without touching the system-wide timer; where it is not
// available the timer period is raised to 1 ms for as long as the PollTimer lives.
//
// One owner, one thread. Windows only.
#pragma once

#include <windows.h>

#include <chrono>

namespace crv::encode {

class PollTimer {
 public:
  PollTimer();
  PollTimer(const PollTimer&) = delete;
  PollTimer& operator=(const PollTimer&) = delete;
  ~PollTimer();

  void sleep(std::chrono::microseconds duration);
  // Whether sleeps use the high-resolution timer (else 1 ms timer periods).
  [[nodiscard]] bool high_resolution() const { return timer_ != nullptr; }

 private:
  HANDLE timer_ = nullptr;
  bool raised_period_ = false;
};

}  // namespace crv::encode
