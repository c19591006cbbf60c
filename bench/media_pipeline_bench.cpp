// The media pipeline end to end, as a session runs it: the worker on its own thread over a
// synthetic screen that changes at 30 Hz or, as a real display does, at 60 Hz, openh264 at the
// agent's 30 fps, the latency stamp on, a frame queue of 2 read by a coroutine.
//
// Latency is counted from the capture of the image: the pipeline time base (learnt once from the
// first image) plus each unit's EncodedFrame::timestamp gives the steady-clock instant at which
// the capturer copied the image. Figures per unit:
//   cap_to_enc   capture -> the encoder returned the unit (the pipeline's own latency)
//   cap_to_read  capture -> the session took the unit off the frame queue
//   age          capture -> the encode began: how long the newest image waits for its slot
//   encode       the encoder call; encode_cpu: the worker thread's processor time in it, which
//                other load on the machine does not inflate
//   change_to_enc  the screen changed (the synthetic frame fell due) -> encoded; adds the copy
//   stamp_to_read  the stamp a viewer reads (decoded with libavcodec) -> read off the queue
// Each unit read off the queue is also decoded and its stamp read back, so a stamp that does not
// survive encoding shows up as unreadable_stamps; ts_mismatches counts units whose timestamp does
// not lead back to the capture of the image they carry.
//
// One iteration is one pipeline run of kRunSeconds; the counters are that run's figures and the
// repetitions' median is the one to quote (load1 is the machine's 1-minute load average at the
// end of the run). Figures go to the issue notes, never into tests.
//
//   cmake --preset linux -B build/bench -DCRV_BUILD_BENCH=ON
//   cmake --build build/bench --target media_pipeline_bench
//   build/bench/bench/media_pipeline_bench --benchmark_counters_tabular=true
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
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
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
using Steady = std::chrono::steady_clock;

constexpr auto kRunSeconds = 8s;
constexpr auto kWarmUp = 1s;  // set-up, first IDR and openh264's start are not counted
constexpr float kFps = 30.0f;

double ms_between(Steady::time_point from, Steady::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// What the synthetic screen handed to the worker. The capturer and the encoder both run on the
// worker thread, one call after the other, so the encoder finds here the image it was given.
struct CaptureLog {
  std::atomic<std::uint64_t> images{0};
  std::atomic<std::uint64_t> missed{0};  // synthetic frames that fell due but were never taken
  Steady::time_point last_due{};         // when the screen changed to the last image
  Steady::time_point last_captured{};    // the capturer's copy of it (its Frame::timestamp)
};

// The synthetic screen at the benchmark's size and rate, logging each image it returns.
class LoggingCapturer final : public crv::capture::Capturer {
 public:
  LoggingCapturer(crv::capture::MonitorInfo info, std::chrono::nanoseconds period,
                  std::shared_ptr<CaptureLog> log)
      : created_(Steady::now()),
        period_(period),
        inner_(std::move(info), period),
        log_(std::move(log)) {}
  [[nodiscard]] const crv::capture::MonitorInfo& info() const override { return inner_.info(); }
  CaptureResult<std::optional<crv::capture::Frame>> capture(
      std::chrono::nanoseconds timeout) override {
    auto result = inner_.capture(timeout);
    if (result && *result) {
      const std::uint64_t number = *inner_.last_frame_number();
      if (last_ && number > *last_ + 1) log_->missed += number - *last_ - 1;
      last_ = number;
      ++log_->images;
      log_->last_due = created_ + period_ * static_cast<std::int64_t>(number);
      log_->last_captured = created_ + (*result)->timestamp;
    }
    return result;
  }
  [[nodiscard]] const crv::capture::CursorState& cursor() const override { return inner_.cursor(); }

 private:
  Steady::time_point created_;  // read just before the inner capturer's own, microseconds apart
  std::chrono::nanoseconds period_;
  crv::capture::SyntheticCapturer inner_;
  std::shared_ptr<CaptureLog> log_;
  std::optional<std::uint64_t> last_;
};

class SyntheticScreens final : public crv::media::CapturerFactory {
 public:
  SyntheticScreens(std::uint32_t width, std::uint32_t height, std::uint32_t hz,
                   std::shared_ptr<CaptureLog> log)
      : info_{"SYNTHETIC", {0, 0, width, height}, 0, true},
        period_(std::chrono::nanoseconds(1'000'000'000) / hz),
        log_(std::move(log)) {}
  CaptureResult<std::unique_ptr<crv::capture::Capturer>> duplication(
      std::optional<std::uint32_t>) override {
    return std::make_unique<LoggingCapturer>(info_, period_, log_);
  }
  CaptureResult<std::unique_ptr<crv::capture::Capturer>> gdi(
      std::optional<std::uint32_t> index) override {
    return duplication(index);
  }

 private:
  crv::capture::MonitorInfo info_;
  std::chrono::nanoseconds period_;
  std::shared_ptr<CaptureLog> log_;
};

double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Per unit, by its timestamp: when its image was due and captured, when its encode began and
// ended; and the pipeline's time base, so that a timestamp alone leads back to its capture.
struct EncodeTimes {
  struct Unit {
    Steady::time_point due, captured, began, ended;
    double cpu_ms;  // the worker thread's processor time in the encoder call
  };
  std::mutex mutex;
  std::optional<Steady::time_point> epoch;
  std::map<std::int64_t, Unit> by_timestamp;
};

class TimedEncoder final : public crv::encode::VideoEncoder {
 public:
  TimedEncoder(std::unique_ptr<crv::encode::VideoEncoder> inner, std::shared_ptr<EncodeTimes> times,
               std::shared_ptr<CaptureLog> log)
      : inner_(std::move(inner)), times_(std::move(times)), log_(std::move(log)) {}
  CaptureResult<std::optional<crv::encode::EncodedFrame>> encode(const crv::capture::Frame& frame,
                                                                 bool force_keyframe) override {
    const auto began = Steady::now();
    const double cpu_before = thread_cpu_ms();
    auto unit = inner_->encode(frame, force_keyframe);
    const double cpu = thread_cpu_ms() - cpu_before;
    const auto ended = Steady::now();
    std::lock_guard lock(times_->mutex);
    // The frame's timestamp is already on the pipeline's time base here.
    if (!times_->epoch) times_->epoch = log_->last_captured - frame.timestamp;
    if (unit && *unit) {
      times_->by_timestamp[(*unit)->timestamp.count()] = {log_->last_due, log_->last_captured,
                                                          began, ended, cpu};
    }
    return unit;
  }
  CaptureResult<void> set_bitrate(std::uint32_t kbps) override { return inner_->set_bitrate(kbps); }

 private:
  std::unique_ptr<crv::encode::VideoEncoder> inner_;
  std::shared_ptr<EncodeTimes> times_;
  std::shared_ptr<CaptureLog> log_;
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

double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

// Args: width, height, the screen's change rate in Hz.
void BM_MediaPipeline(benchmark::State& state) {
  const auto width = static_cast<std::uint32_t>(state.range(0));
  const auto height = static_cast<std::uint32_t>(state.range(1));
  const auto hz = static_cast<std::uint32_t>(state.range(2));
  for (auto _ : state) {
    auto capture_log = std::make_shared<CaptureLog>();
    auto stop_line = std::make_unique<StopLine>();
    StopLine* counts = stop_line.get();
    auto subscriber = std::make_shared<crv::log::Subscriber>();
    subscriber->filter = *crv::log::Filter::parse("crv_agent::media=info");
    subscriber->sink = std::move(stop_line);
    auto previous = crv::log::swap_for_testing(subscriber);

    crv::media::MediaPlatform platform = crv::media::system_media_platform();
    platform.capturers = std::make_shared<SyntheticScreens>(width, height, hz, capture_log);
    auto times = std::make_shared<EncodeTimes>();
    platform.encoders = [times, capture_log](
                            auto preference, auto w, auto h, auto fps,
                            auto kbps) -> CaptureResult<crv::encode::ChosenEncoder> {
      auto chosen = crv::encode::create_video_encoder(preference, w, h, fps, kbps);
      if (!chosen) return chosen;
      chosen->encoder =
          std::make_unique<TimedEncoder>(std::move(chosen->encoder), times, capture_log);
      return chosen;
    };
    const crv::media::MediaConfig config{kFps, 8000, crv::encode::EncoderPreference::Software,
                                         true};
    auto [frames_tx, frames_rx] = crv::async::make_bounded_queue<crv::encode::EncodedFrame>(2);

    std::optional<crv::Result<crv::media::MediaPipeline>> pipeline;
    std::vector<double> cap_to_enc, cap_to_read, ages, encodes, encode_cpu, change_to_enc,
        stamp_to_read;
    std::uint64_t counted = 0, unreadable = 0, mismatched = 0;
    double counted_seconds = 0;
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          pipeline.emplace(co_await crv::media::start_media_pipeline(config, std::move(frames_tx),
                                                                     std::move(platform)));
          if (!*pipeline) co_return;
          StampReader reader;
          const auto start = Steady::now();
          std::optional<Steady::time_point> first;
          while (Steady::now() - start < kRunSeconds) {
            auto unit = co_await frames_rx.receive();
            if (!unit) break;
            const auto now = Steady::now();
            const std::uint32_t read_at =
                crv::media::stamp_time_ms(std::chrono::system_clock::now());
            const auto stamp = reader.read(unit->data);
            if (now - start < kWarmUp) continue;
            if (!first) first = now;
            ++counted;
            counted_seconds = std::chrono::duration<double>(now - *first).count();
            if (stamp) {
              stamp_to_read.push_back(static_cast<double>(read_at - *stamp));
            } else {
              ++unreadable;
            }
            std::lock_guard lock(times->mutex);
            const auto it = times->by_timestamp.find(unit->timestamp.count());
            if (!times->epoch || it == times->by_timestamp.end()) {
              ++mismatched;
              continue;
            }
            const auto captured = *times->epoch + unit->timestamp;
            const auto& u = it->second;
            if (std::abs(ms_between(captured, u.captured)) > 1.0) ++mismatched;
            cap_to_enc.push_back(ms_between(captured, u.ended));
            cap_to_read.push_back(ms_between(captured, now));
            ages.push_back(ms_between(captured, u.began));
            encodes.push_back(ms_between(u.began, u.ended));
            encode_cpu.push_back(u.cpu_ms);
            change_to_enc.push_back(ms_between(u.due, u.ended));
            times->by_timestamp.erase(times->by_timestamp.begin(), it);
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
    state.counters["cap_to_enc_p50_ms"] = percentile(cap_to_enc, 0.5);
    state.counters["cap_to_enc_p95_ms"] = percentile(cap_to_enc, 0.95);
    state.counters["cap_to_read_p50_ms"] = percentile(cap_to_read, 0.5);
    state.counters["cap_to_read_p95_ms"] = percentile(cap_to_read, 0.95);
    state.counters["age_p50_ms"] = percentile(ages, 0.5);
    state.counters["encode_p50_ms"] = percentile(encodes, 0.5);
    state.counters["encode_cpu_p50_ms"] = percentile(encode_cpu, 0.5);
    state.counters["change_to_enc_p50_ms"] = percentile(change_to_enc, 0.5);
    state.counters["stamp_to_read_p50_ms"] = percentile(stamp_to_read, 0.5);
    state.counters["dropped_units"] = static_cast<double>(counts->field("dropped"));
    state.counters["sent_units"] = static_cast<double>(counts->field("sent"));
    state.counters["missed_images"] = static_cast<double>(capture_log->missed.load());
    state.counters["unreadable_stamps"] = static_cast<double>(unreadable);
    state.counters["ts_mismatches"] = static_cast<double>(mismatched);
    state.counters["load1"] = load_average();
  }
}
BENCHMARK(BM_MediaPipeline)
    ->ArgNames({"w", "h", "hz"})
    ->Args({1280, 720, 30})
    ->Args({1280, 720, 60})
    ->Args({1920, 1080, 30})
    ->Args({1920, 1080, 60})
    ->Iterations(1)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
