// The Opus encoder of system audio: 48 kHz stereo in 20 ms frames, with the settings the audio
// track is sent with. One encoder per capture attempt, used by one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

struct OpusEncoder;

namespace crv::audio {

inline constexpr int kSampleRate = 48'000;
inline constexpr int kChannels = 2;
inline constexpr int kFrameSamples = 960;  // per channel: 20 ms
inline constexpr std::size_t kFrameValues = kFrameSamples * kChannels;
inline constexpr std::chrono::milliseconds kFrameDuration{20};
inline constexpr std::size_t kMaxPacketBytes = 4'000;
inline constexpr int kAudioBitrate = 96'000;
inline constexpr int kComplexity = 5;
inline constexpr int kPacketLossPercent = 5;

// A failed Opus call: its negative return code.
struct OpusError {
  int code;
  // "opus error -3"
  [[nodiscard]] std::string text() const { return "opus error " + std::to_string(code); }
  [[nodiscard]] Error to_error() const { return Error::with_payload(text(), *this); }
};

class AudioEncoder {
 public:
  // A 48 kHz stereo encoder for general audio with the given bitrate, complexity 5, in-band FEC
  // on and an expected packet loss of 5 %.
  static Result<AudioEncoder> create(int bitrate);

  AudioEncoder(AudioEncoder&&) noexcept = default;
  AudioEncoder& operator=(AudioEncoder&&) noexcept = default;
  ~AudioEncoder();

  // One packet from one frame of kFrameValues interleaved samples; the span stays valid until
  // the next call.
  Result<std::span<const std::uint8_t>> encode(std::span<const float> frame);

  // The encoder itself, for reading its settings back.
  [[nodiscard]] ::OpusEncoder* raw() const { return encoder_.get(); }

 private:
  struct Destroy {
    void operator()(::OpusEncoder* e) const;
  };
  explicit AudioEncoder(std::unique_ptr<::OpusEncoder, Destroy> encoder);

  std::unique_ptr<::OpusEncoder, Destroy> encoder_;
  std::vector<std::uint8_t> packet_;
};

}  // namespace crv::audio
