// The choice between the hardware and the software encoder, made once per capture thread before
// the first frame. Call it on the thread that will use the encoder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "encode/encoder_preference.h"
#include "encode/mf_encoder.h"
#include "encode/video_encoder.h"

namespace crv::encode {

inline constexpr const char* kSoftwareEncoderLabel = "OpenH264 (software)";

struct ChosenEncoder {
  std::unique_ptr<VideoEncoder> encoder;
  std::string label;  // the hardware encoder's name, or kSoftwareEncoderLabel
};

// Software: openh264. Hardware: the hardware encoder or its error. Auto: the hardware encoder,
// else a warning and openh264. Width and height are the captured monitor's size.
capture::CaptureResult<ChosenEncoder> create_video_encoder(EncoderPreference preference,
                                                           std::uint32_t width,
                                                           std::uint32_t height, float fps,
                                                           std::uint32_t kbps);

// The same choice over a given hardware factory, so that it can be exercised without hardware.
using HardwareFactory = std::function<capture::CaptureResult<HardwareEncoder>(
    std::uint32_t width, std::uint32_t height, float fps, std::uint32_t kbps)>;
capture::CaptureResult<ChosenEncoder> choose_video_encoder(EncoderPreference preference,
                                                           std::uint32_t width,
                                                           std::uint32_t height, float fps,
                                                           std::uint32_t kbps,
                                                           const HardwareFactory& hardware);

}  // namespace crv::encode
