// Stands in for Core Audio loopback on Linux: records the monitor of the default sink of a
// PulseAudio or PipeWire server when one runs, else plays a synthetic 1 kHz tone (so that a
// receiver on a machine without sound still has audio to send). It has no notion of silent
// buffers: the server sends zeros.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "audio/loopback_source.h"
#include "audio/opus.h"
#include "audio/synthetic_source.h"
#include "base/log.h"

namespace crv::audio {
namespace {

// Recorded in 10 ms pieces.
constexpr std::size_t kPieceFrames = kSampleRate / 100;
constexpr std::size_t kPieceValues = kPieceFrames * kChannels;

Error pulse_error(const char* step, int code) {
  return Error(std::string(step) + ": " + pa_strerror(code));
}

// The simple API only has blocking reads: a reader thread of its own keeps the stream drained, and
// read() takes whatever it has collected, so the capture loop never waits on the server.
class PulseMonitorSource final : public LoopbackSource {
 public:
  explicit PulseMonitorSource(pa_simple* stream) : stream_(stream) {}
  ~PulseMonitorSource() override {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    if (reader_.joinable()) reader_.join();  // within one piece
    pa_simple_free(stream_);
  }

  Result<void> start() override {
    int error = 0;
    if (pa_simple_flush(stream_, &error) < 0) return fail(pulse_error("pa_simple_flush", error));
    reader_ = std::thread([this] { read_pieces(); });
    return {};
  }

  Result<void> read(std::vector<float>& samples) override {
    std::lock_guard lock(mutex_);
    if (error_) return fail(*error_);
    samples.insert(samples.end(), collected_.begin(), collected_.end());
    collected_.clear();
    return {};
  }

  Result<void> stop() override { return {}; }

 private:
  void read_pieces() {
    std::vector<float> piece(kPieceValues);
    for (;;) {
      int error = 0;
      const bool ok =
          pa_simple_read(stream_, piece.data(), piece.size() * sizeof(float), &error) >= 0;
      std::lock_guard lock(mutex_);
      if (closing_) return;
      if (!ok) {
        error_ = pulse_error("pa_simple_read", error);
        return;
      }
      collected_.insert(collected_.end(), piece.begin(), piece.end());
    }
  }

  pa_simple* stream_;
  std::thread reader_;
  std::mutex mutex_;
  std::vector<float> collected_;
  std::optional<Error> error_;
  bool closing_ = false;
};

}  // namespace

Result<std::unique_ptr<LoopbackSource>> open_default_loopback_source() {
  const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, kSampleRate, kChannels};
  // Only the fragment size matters to a record stream; the rest is left to the server.
  const auto any = static_cast<std::uint32_t>(-1);
  const pa_buffer_attr attr{any, any, any, any, kPieceValues * sizeof(float)};
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "crv-agent", PA_STREAM_RECORD, "@DEFAULT_MONITOR@",
                                    "system audio", &format, nullptr, &attr, &error);
  if (stream != nullptr) return std::make_unique<PulseMonitorSource>(stream);
  log::debug("crv_audio::loopback", "no sound server; playing a synthetic tone",
             {{"error", pa_strerror(error)}});
  return std::make_unique<SyntheticToneSource>(ToneOptions{});
}

}  // namespace crv::audio
