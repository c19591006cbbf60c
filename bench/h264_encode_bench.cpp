// openh264 encode time per frame on a moving screen-like image, as the media worker drives it:
// one frame per call at 30 fps and 8000 kbit/s, steady state (the first IDR is not timed).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "encode/openh264_encoder.h"
#include "encode/video_encoder_test_support.h"

namespace {

void BM_OpenH264Encode(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  // A window dragged across the desktop: every frame differs from the one before.
  std::vector<crv::capture::Frame> frames;
  for (std::uint32_t step = 0; step < 60; ++step) {
    frames.push_back(crv::encode::testing::screen_frame(width, height, step));
  }
  auto encoder = crv::encode::openh264_encoder_new(30.0f, 8000);
  if (!encoder || !(*encoder)->encode(frames[0], false)) {
    state.SkipWithError("encoder failed");
    return;
  }
  std::size_t next = 1;
  std::int64_t bytes = 0;
  std::int64_t skipped = 0;
  for (auto _ : state) {
    auto unit = (*encoder)->encode(frames[next], false);
    next = (next + 1) % frames.size();
    if (!unit) {
      state.SkipWithError("encode failed");
      return;
    }
    if (*unit) {
      bytes += static_cast<std::int64_t>((*unit)->data.size());
    } else {
      ++skipped;
    }
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.counters["skipped"] = static_cast<double>(skipped);
}
BENCHMARK(BM_OpenH264Encode)
    ->Args({1280, 720})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
