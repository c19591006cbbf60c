// The hardware H.264 encoder: a Media Foundation encoder transform of the graphics driver, driven
// asynchronously in low-latency constant-bitrate mode with NV12 input. Windows only; elsewhere
// mf_encoder_new reports that there is no hardware encoder, as on a PC without one.
//
// The encoder initialises COM (multithreaded) on the thread that creates it; it is used and
// destroyed on that thread. Each one holds one MFStartup, released when it is destroyed. Media
// Foundation is loaded at run time: where Windows lacks it, the set-up fails as at MFStartup.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "encode/video_encoder.h"

namespace crv::encode {

inline constexpr const char* kNoHardwareEncoder = "no hardware H.264 encoder";

struct HardwareEncoder {
  std::unique_ptr<VideoEncoder> encoder;
  std::string name;  // the transform's friendly name, "unknown" when unreadable
};

// Tries the system's hardware H.264 encoders in merit order; the first that accepts the
// configuration is used. Width and height are rounded down to even numbers. A frame of another
// even size later rebuilds the encoder at the current bitrate.
capture::CaptureResult<HardwareEncoder> mf_encoder_new(std::uint32_t width, std::uint32_t height,
                                                       float fps, std::uint32_t kbps);

// How the transform's frame rate and sample times are derived (100-ns units).
// The nearest whole frame rate, halves away from zero; NaN and negatives give 0.
std::uint32_t mf_frame_rate(float fps);
// 10,000,000 / fps in single precision, truncated; NaN gives 0, out of range saturates.
std::int64_t mf_sample_duration(float fps);
// The capture time in 100-ns units, truncated.
std::int64_t mf_sample_time(std::chrono::nanoseconds timestamp);
// The output buffer for transforms that take ours: the stream's own size, at least 1 MiB.
std::uint32_t mf_output_buffer_size(std::uint32_t stream_size);

}  // namespace crv::encode
