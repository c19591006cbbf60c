// GDI capture time per frame of the primary monitor, on Windows or under Wine (where the figure
// only describes Wine's GDI over X). A plain program, not Google Benchmark, which the cross build
// does not have: it prints the median, mean and fastest of a few hundred captures.
//
//   gdi_capture_bench [frames]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "capture/gdi_capturer_win.h"

int main(int argc, char** argv) {
  using namespace std::chrono;
  const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  auto capturer = crv::capture::gdi_capturer_new(std::nullopt);
  if (!capturer) {
    std::fprintf(stderr, "%s\n", capturer.error().text().c_str());
    return 1;
  }
  const auto& rect = (*capturer)->info().rect;
  std::vector<double> ms;
  ms.reserve(frames);
  for (int i = 0; i < frames + 10; ++i) {
    const auto start = steady_clock::now();
    auto frame = (*capturer)->capture(nanoseconds{0});  // no pacing sleep
    const auto took = duration<double, std::milli>(steady_clock::now() - start).count();
    if (!frame) {
      std::fprintf(stderr, "%s\n", frame.error().text().c_str());
      return 1;
    }
    if (i >= 10) ms.push_back(took);  // the first calls warm the caches
  }
  std::sort(ms.begin(), ms.end());
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / ms.size();
  std::printf("GDI capture %ux%u: median %.2f ms, mean %.2f ms, fastest %.2f ms over %d frames\n",
              rect.width, rect.height, ms[ms.size() / 2], mean, ms.front(), frames);
  return 0;
}
