// BGRA to NV12 and I420 at common screen sizes: the scalar reference, the fastest vector path
// on one thread, the same spread over the row pool, and libyuv on one thread for scale (its
// "ARGB" is BGRA in memory; its rounding differs, so only the times compare).
//
// The */paired benchmarks time ours and libyuv in turns within one run, alternating which goes
// first, so that the machine's noise (frequency changes, other load) hits both alike; their
// `ratio` counter is our processor time over libyuv's. Run them with repetitions to see the spread:
//   colour_convert_bench --benchmark_filter=paired --benchmark_repetitions=10
// */paired runs the fastest path this processor has; */paired_avx512, */paired_avx2 and
// */paired_sse2 run that path whatever the processor's best (skipped where it is missing).
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "encode/colour_convert.h"
#include "encode/row_pool.h"

#if defined(CRV_BENCH_LIBYUV)
#include <libyuv/convert_from_argb.h>
#endif

namespace {

using crv::encode::ConvertPath;
using crv::encode::RowPool;

enum class Format { Nv12, I420 };
enum class Variant { Scalar, BestSingle, Threaded, Libyuv };

struct Size {
  int width, height;
};

void convert(benchmark::State& state, Format format, Variant variant, Size size) {
  const auto w = static_cast<std::uint32_t>(size.width);
  const auto h = static_cast<std::uint32_t>(size.height);
  std::vector<std::uint8_t> src(std::size_t{w} * h * 4);
  std::mt19937 rng(1);
  for (auto& b : src) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> dst(crv::encode::picture_size_420(w, h));

  const ConvertPath path =
      variant == Variant::Scalar ? ConvertPath::Scalar : crv::encode::best_convert_path();
  RowPool* pool = variant == Variant::Threaded ? &RowPool::shared() : nullptr;
  std::uint8_t* y = dst.data();
  std::uint8_t* u = y + std::size_t{w} * h;
  std::uint8_t* v = u + std::size_t{w / 2} * (h / 2);

  for (auto _ : state) {
    if (variant == Variant::Libyuv) {
#if defined(CRV_BENCH_LIBYUV)
      if (format == Format::Nv12) {
        libyuv::ARGBToNV12(src.data(), size.width * 4, y, size.width, u, size.width, size.width,
                           size.height);
      } else {
        libyuv::ARGBToI420(src.data(), size.width * 4, y, size.width, u, size.width / 2, v,
                           size.width / 2, size.width, size.height);
      }
#endif
    } else {
      const auto ok =
          format == Format::Nv12
              ? crv::encode::convert_bgra_to_nv12(path, pool, src, std::size_t{w} * 4, w, h, dst)
              : crv::encode::convert_bgra_to_i420(path, pool, src, std::size_t{w} * 4, w, h, dst);
      if (!ok) state.SkipWithError(ok.error().text().c_str());
    }
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * size.width * size.height);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(src.size()));
}

#if defined(CRV_BENCH_LIBYUV)
// `path` is the path timed against libyuv; the plain */paired names use best_convert_path().
void paired(benchmark::State& state, Format format, ConvertPath path, Size size) {
  const auto w = static_cast<std::uint32_t>(size.width);
  const auto h = static_cast<std::uint32_t>(size.height);
  std::vector<std::uint8_t> src(std::size_t{w} * h * 4);
  std::mt19937 rng(1);
  for (auto& b : src) b = static_cast<std::uint8_t>(rng());
  std::vector<std::uint8_t> ours(crv::encode::picture_size_420(w, h));
  std::vector<std::uint8_t> theirs(ours.size());
  if (!crv::encode::convert_path_supported(path)) {
    state.SkipWithError("the processor lacks this path's instruction set");
    return;
  }

  const auto run_ours = [&] {
    const auto ok =
        format == Format::Nv12
            ? crv::encode::convert_bgra_to_nv12(path, nullptr, src, std::size_t{w} * 4, w, h, ours)
            : crv::encode::convert_bgra_to_i420(path, nullptr, src, std::size_t{w} * 4, w, h, ours);
    if (!ok) state.SkipWithError(ok.error().text().c_str());
    benchmark::DoNotOptimize(ours.data());
    benchmark::ClobberMemory();
  };
  std::uint8_t* y = theirs.data();
  std::uint8_t* u = y + std::size_t{w} * h;
  std::uint8_t* v = u + std::size_t{w / 2} * (h / 2);
  const auto run_libyuv = [&] {
    if (format == Format::Nv12) {
      libyuv::ARGBToNV12(src.data(), size.width * 4, y, size.width, u, size.width, size.width,
                         size.height);
    } else {
      libyuv::ARGBToI420(src.data(), size.width * 4, y, size.width, u, size.width / 2, v,
                         size.width / 2, size.width, size.height);
    }
    benchmark::DoNotOptimize(theirs.data());
    benchmark::ClobberMemory();
  };
  // The thread's own processor time: a turn that the scheduler interrupts is not charged for
  // the interruption, which on a busy machine would swamp the difference being measured.
  const auto cpu_now = [] {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
  };
  const auto timed = [&](const auto& f) {
    const double start = cpu_now();
    f();
    return cpu_now() - start;
  };

  double ours_s = 0, libyuv_s = 0;
  bool ours_first = true;
  for (auto _ : state) {
    double a, b;
    if (ours_first) {
      a = timed(run_ours);
      b = timed(run_libyuv);
    } else {
      b = timed(run_libyuv);
      a = timed(run_ours);
    }
    ours_first = !ours_first;
    ours_s += a;
    libyuv_s += b;
    state.SetIterationTime(a + b);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_us"] = ours_s / n * 1e6;
  state.counters["libyuv_us"] = libyuv_s / n * 1e6;
  state.counters["ratio"] = ours_s / libyuv_s;
}
#endif

int register_all() {
  const std::pair<Format, const char*> formats[] = {{Format::Nv12, "BGRA_to_NV12"},
                                                    {Format::I420, "BGRA_to_I420"}};
  std::vector<std::pair<Variant, std::string>> variants = {
      {Variant::Scalar, "ours_scalar"},
      {Variant::BestSingle, "ours_best_1t"},
      {Variant::Threaded, "ours_threaded_" + std::to_string(RowPool::shared().threads()) + "t"}};
#if defined(CRV_BENCH_LIBYUV)
  variants.emplace_back(Variant::Libyuv, "libyuv_1t");
#endif
  for (const auto& [format, format_name] : formats) {
    for (Size size : {Size{1280, 720}, Size{1920, 1080}, Size{3840, 2160}}) {
      for (const auto& [variant, variant_name] : variants) {
        const std::string name = std::string(format_name) + "/" + std::to_string(size.width) + "x" +
                                 std::to_string(size.height) + "/" + variant_name;
        benchmark::RegisterBenchmark(name.c_str(), convert, format, variant, size)
            ->Unit(benchmark::kMicrosecond)
            ->UseRealTime();
      }
    }
  }
#if defined(CRV_BENCH_LIBYUV)
  const std::pair<ConvertPath, const char*> paths[] = {{crv::encode::best_convert_path(), "paired"},
                                                       {ConvertPath::Avx512, "paired_avx512"},
                                                       {ConvertPath::Avx2, "paired_avx2"},
                                                       {ConvertPath::Sse2, "paired_sse2"}};
  for (const auto& [format, format_name] : formats) {
    for (const auto& [path, path_name] : paths) {
      const std::string name = std::string(format_name) + "/1920x1080/" + path_name;
      benchmark::RegisterBenchmark(name.c_str(), paired, format, path, Size{1920, 1080})
          ->Unit(benchmark::kMicrosecond)
          ->UseManualTime();
    }
  }
#endif
  return 0;
}

const int registered = register_all();

}  // namespace

BENCHMARK_MAIN();
