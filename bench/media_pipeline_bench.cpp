// The media pipeline end to end, as a session runs it: the worker on its own thread over a
// synthetic screen that changes every frame at 30 fps, openh264, the latency stamp on, a frame
// queue of 2 read by a coroutine. Each unit read off the queue is decoded (libavcodec) and its
// stamp read back: latency = the session's clock at the read minus the stamped capture time.
//
// One iteration is one pipeline run of kRunSeconds; the counters are that run's figures and the
// repetitions' median is the one to quote. Figures go to the issue notes, never into tests.
//
//   build/linux/bench/media_pipeline_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "capture/synthetic_capturer.h"
#include "crv-agent/media/latency.h"
#include "crv-agent/media/media_pipeline.h"

namespace {

using namespace std::chrono_literals;
using crv::capture::CaptureResult;

constexpr auto kRunSeconds = 8s;
constexpr auto kWarmUp = 1s;  // set-up, first IDR and openh264's start are not counted
constexpr float kFps = 30.0f;

struct CaptureStats {
  std::atomic<std::uint64_t> images{0};
  std::atomic<std::uint64_t> missed{0};  // synthetic frames that fell due but were never taken
};

// The synthetic screen at the benchmark's size, counting the frames the worker did not take.
class CountingCapturer final : public crv::capture::Capturer {
 public:
  CountingCapturer(crv::capture::MonitorInfo info, std::shared_ptr<CaptureStats> stats)
      : inner_(std::move(info), std::chrono::nanoseconds(1'000'000'000) / 30),
        stats_(std::move(stats)) {}
  [[nodiscard]] const crv::capture::MonitorInfo& info() const override { return inner_.info(); }
  CaptureResult<std::optional<crv::capture::Frame>> capture(
      std::chrono::nanoseconds timeout) override {
    auto result = inner_.capture(timeout);
    if (result && *result) {
      const std::uint64_t number = *inner_.last_frame_number();
      if (last_ && number > *last_ + 1) stats_->missed += number - *last_ - 1;
      last_ = number;
      ++stats_->images;
    }
    return result;
  }
  [[nodiscard]] const crv::capture::CursorState& cursor() const override { return inner_.cursor(); }

 private:
  crv::capture::SyntheticCapturer inner_;
  std::shared_ptr<CaptureStats> stats_;
  std::optional<std::uint64_t> last_;
};

class SyntheticScreens final : public crv::media::CapturerFactory {
 public:
  SyntheticScreens(std::uint32_t width, std::uint32_t height, std::shared_ptr<CaptureStats> stats)
      : info_{"SYNTHETIC", {0, 0, width, height}, 0, true}, stats_(std::move(stats)) {}
  CaptureResult<std::unique_ptr<crv::capture::Capturer>> duplication(
      std::optional<std::uint32_t>) override {
    return std::make_unique<CountingCapturer>(info_, stats_);
  }
  CaptureResult<std::unique_ptr<crv::capture::Capturer>> gdi(
      std::optional<std::uint32_t> index) override {
    return duplication(index);
  }

 private:
  crv::capture::MonitorInfo info_;
  std::shared_ptr<CaptureStats> stats_;
};

double system_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// When each unit's encode began and ended, by its timestamp: the latency split into waiting for
// the encode slot, encoding, and the way through the queue.
struct EncodeTimes {
  std::mutex mutex;
  std::map<std::int64_t, std::pair<double, double>> by_timestamp;  // system ms
};

class TimedEncoder final : public crv::encode::VideoEncoder {
 public:
  TimedEncoder(std::unique_ptr<crv::encode::VideoEncoder> inner, std::shared_ptr<EncodeTimes> times)
      : inner_(std::move(inner)), times_(std::move(times)) {}
  CaptureResult<std::optional<crv::encode::EncodedFrame>> encode(const crv::capture::Frame& frame,
                                                                 bool force_keyframe) override {
    const double start = system_ms();
    auto unit = inner_->encode(frame, force_keyframe);
    const double end = system_ms();
    if (unit && *unit) {
      std::lock_guard lock(times_->mutex);
      times_->by_timestamp[(*unit)->timestamp.count()] = {start, end};
    }
    return unit;
  }
  CaptureResult<void> set_bitrate(std::uint32_t kbps) override { return inner_->set_bitrate(kbps); }

 private:
  std::unique_ptr<crv::encode::VideoEncoder> inner_;
  std::shared_ptr<EncodeTimes> times_;
};

// The worker's "media pipeline stopped" counts.
class StopLine final : public crv::log::Sink {
 public:
  void write(std::string_view line) override {
    if (line.find("media pipeline stopped") == std::string_view::npos) return;
    std::lock_guard lock(mutex_);
    line_ = line;
  }
  std::uint64_t field(const std::string& name) {
    std::lock_guard lock(mutex_);
    const auto at = line_.find(" " + name + "=");
    return at == std::string::npos ? 0 : std::stoull(line_.substr(at + name.size() + 2));
  }

 private:
  std::mutex mutex_;
  std::string line_;
};

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Decodes units and reads the stamp from the luma of each picture's stamp cells.
class StampReader {
 public:
  StampReader() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    context_.reset(avcodec_alloc_context3(codec));
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(context_.get(), codec, nullptr);
  }

  std::optional<std::uint32_t> read(const std::vector<std::uint8_t>& unit) {
    padded_.assign(unit.begin(), unit.end());
    padded_.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet_->data = padded_.data();
    packet_->size = static_cast<int>(unit.size());
    if (avcodec_send_packet(context_.get(), packet_.get()) < 0) return std::nullopt;
    std::optional<std::uint32_t> stamp;
    while (avcodec_receive_frame(context_.get(), frame_.get()) >= 0) {
      stamp = from_luma(frame_->data[0], frame_->linesize[0]);
    }
    return stamp;
  }

 private:
  static std::optional<std::uint32_t> from_luma(const std::uint8_t* y, int stride) {
    using crv::media::kStampCell;
    const auto white = [&](std::uint32_t cell) {
      const std::uint8_t* p = y + std::ptrdiff_t{kStampCell / 2} * stride;
      return p[cell * kStampCell + kStampCell / 2] > 128;
    };
    if (!white(0) || white(1)) return std::nullopt;
    std::uint32_t value = 0;
    for (std::uint32_t cell = 2; cell < crv::media::kStampCells; ++cell) {
      value = value << 1 | (white(cell) ? 1u : 0u);
    }
    return value;
  }

  std::unique_ptr<AVCodecContext, ContextFree> context_;
  std::unique_ptr<AVFrame, FrameFree> frame_{av_frame_alloc()};
  std::unique_ptr<AVPacket, PacketFree> packet_{av_packet_alloc()};
  std::vector<std::uint8_t> padded_;
};

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

void BM_MediaPipeline(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  for (auto _ : state) {
    auto stats = std::make_shared<CaptureStats>();
    auto stop_line = std::make_unique<StopLine>();
    StopLine* counts = stop_line.get();
    auto subscriber = std::make_shared<crv::log::Subscriber>();
    subscriber->filter = *crv::log::Filter::parse("crv_agent::media=info");
    subscriber->sink = std::move(stop_line);
    auto previous = crv::log::swap_for_testing(subscriber);

    crv::media::MediaPlatform platform = crv::media::system_media_platform();
    platform.capturers = std::make_shared<SyntheticScreens>(width, height, stats);
    auto times = std::make_shared<EncodeTimes>();
    platform.encoders = [times](auto preference, auto w, auto h, auto fps,
                                auto kbps) -> CaptureResult<crv::encode::ChosenEncoder> {
      auto chosen = crv::encode::create_video_encoder(preference, w, h, fps, kbps);
      if (!chosen) return chosen;
      chosen->encoder = std::make_unique<TimedEncoder>(std::move(chosen->encoder), times);
      return chosen;
    };
    const crv::media::MediaConfig config{kFps, 8000, crv::encode::EncoderPreference::Software,
                                         true};
    auto [frames_tx, frames_rx] = crv::async::make_bounded_queue<crv::encode::EncodedFrame>(2);

    std::optional<crv::Result<crv::media::MediaPipeline>> pipeline;
    std::vector<double> latencies_ms, slot_waits_ms, encodes_ms, deliveries_ms;
    std::uint64_t counted = 0, unreadable = 0;
    double counted_seconds = 0;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          pipeline.emplace(co_await crv::media::start_media_pipeline(config, std::move(frames_tx),
                                                                     std::move(platform)));
          if (!*pipeline) co_return;
          StampReader reader;
          const auto start = std::chrono::steady_clock::now();
          std::optional<std::chrono::steady_clock::time_point> first;
          while (std::chrono::steady_clock::now() - start < kRunSeconds) {
            auto unit = co_await frames_rx.receive();
            if (!unit) break;
            const double read_ms = system_ms();
            const std::uint32_t read_at =
                crv::media::stamp_time_ms(std::chrono::system_clock::now());
            const auto now = std::chrono::steady_clock::now();
            const auto stamp = reader.read(unit->data);
            if (now - start < kWarmUp) continue;
            if (!first) first = now;
            ++counted;
            counted_seconds = std::chrono::duration<double>(now - *first).count();
            if (!stamp) {
              ++unreadable;
              continue;
            }
            latencies_ms.push_back(static_cast<double>(read_at - *stamp));
            std::lock_guard lock(times->mutex);
            if (auto it = times->by_timestamp.find(unit->timestamp.count());
                it != times->by_timestamp.end()) {
              const auto [began, ended] = it->second;
              // The stamp holds the low 32 bits of the capture's Unix milliseconds.
              const double captured = began - static_cast<double>(static_cast<std::uint32_t>(
                                                  static_cast<std::uint64_t>(began) - *stamp));
              slot_waits_ms.push_back(began - captured);
              encodes_ms.push_back(ended - began);
              deliveries_ms.push_back(read_ms - ended);
            }
          }
        },
        boost::asio::detached);
    io.run();
    if (!pipeline || !*pipeline) {
      crv::log::swap_for_testing(previous);
      state.SkipWithError(pipeline ? (*pipeline).error().text().c_str() : "no pipeline");
      return;
    }
    (*pipeline)->stop();
    crv::log::swap_for_testing(previous);

    state.counters["fps"] =
        counted_seconds > 0 ? static_cast<double>(counted - 1) / counted_seconds : 0;
    state.counters["latency_p50_ms"] = percentile(latencies_ms, 0.5);
    state.counters["latency_p95_ms"] = percentile(latencies_ms, 0.95);
    state.counters["slot_wait_p50_ms"] = percentile(slot_waits_ms, 0.5);
    state.counters["encode_p50_ms"] = percentile(encodes_ms, 0.5);
    state.counters["delivery_p50_ms"] = percentile(deliveries_ms, 0.5);
    state.counters["dropped_units"] = static_cast<double>(counts->field("dropped"));
    state.counters["sent_units"] = static_cast<double>(counts->field("sent"));
    state.counters["missed_images"] = static_cast<double>(stats->missed.load());
    state.counters["unreadable_stamps"] = static_cast<double>(unreadable);
  }
}
BENCHMARK(BM_MediaPipeline)
    ->Args({1920, 1080})
    ->Args({1280, 720})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
