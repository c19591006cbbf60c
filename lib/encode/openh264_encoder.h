// The software H.264 encoder on openh264, tuned for screen content in real time: bitrate rate
// control with frame skipping, constrained baseline, one slice, keyframes only on request.
// Used on one thread only (the media worker's); the library may run threads of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "encode/video_encoder.h"

class ISVCEncoder;

namespace crv::encode {

// What the library accepts: 3840x2160 either way round.
inline constexpr std::uint32_t kOpenH264MaxLong = 3840;
inline constexpr std::uint32_t kOpenH264MaxShort = 2160;
inline constexpr const char* kOpenH264SizeLimitText =
    "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical";

class OpenH264Encoder final : public VideoEncoder {
 public:
  ~OpenH264Encoder() override;

  // Frames are encoded at their even size (an odd last column or row is dropped). The first
  // frame, and the first after a size or bitrate change, is an IDR picture with parameter sets.
  capture::CaptureResult<std::optional<EncodedFrame>> encode(const capture::Frame& frame,
                                                             bool force_keyframe) override;

  // A new value replaces the library instance (openh264 cannot change its rate control in
  // place); the next frame starts a fresh stream.
  capture::CaptureResult<void> set_bitrate(std::uint32_t kbps) override;

 private:
  struct InstanceDeleter {
    void operator()(ISVCEncoder* encoder) const;
  };
  using Instance = std::unique_ptr<ISVCEncoder, InstanceDeleter>;
  struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const Size&) const = default;
  };
  struct Picture {
    Size size;
    std::vector<std::uint8_t> i420;
  };

  friend capture::CaptureResult<std::unique_ptr<OpenH264Encoder>> openh264_encoder_new(
      float fps, std::uint32_t kbps);
  OpenH264Encoder(Instance instance, float fps, std::uint32_t kbps);

  capture::CaptureResult<std::optional<EncodedFrame>> encode_picture(const capture::Frame& frame,
                                                                     Size size,
                                                                     bool force_keyframe);
  capture::CaptureResult<void> initialise(Size size);

  Instance encoder_;
  std::optional<Size> initialised_;  // the size the instance was last initialised for
  std::optional<Picture> picture_;
  float fps_;
  std::uint32_t kbps_;
};

// Creates the library instance; nothing is initialised until the first frame.
capture::CaptureResult<std::unique_ptr<OpenH264Encoder>> openh264_encoder_new(float fps,
                                                                              std::uint32_t kbps);

}  // namespace crv::encode
