// The H.264 encoders behind one interface: the media worker hands in captured frames and gets
// back access units for the video track. An encoder is created, used and destroyed on one
// thread (the media worker's) and is never shared; it holds no callbacks.
//
// Failures are capture errors: a fixed text is CaptureError::unsupported, a failing call or step
// is CaptureError::os("{step}: {error}").
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "capture/capture_error.h"
#include "capture/frame.h"

namespace crv::encode {

// One H.264 access unit as the encoder emitted it.
struct EncodedFrame {
  // Annex B byte stream: NAL units separated by start codes. Never empty.
  std::vector<std::uint8_t> data;
  // The capture time of the source frame; the media pipeline keeps it counted from its own start
  // across capturer changes, so it never goes backwards.
  std::chrono::nanoseconds timestamp{0};
  // A random-access point: IDR or I picture (software), clean point (hardware).
  bool keyframe = false;
};

class VideoEncoder {
 public:
  VideoEncoder() = default;
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;
  virtual ~VideoEncoder() = default;

  // At most one unit per call. Nothing is not an error: the encoder produced no unit this time
  // (rate control skipped the frame, or the hardware has nothing ready yet).
  virtual capture::CaptureResult<std::optional<EncodedFrame>> encode(const capture::Frame& frame,
                                                                     bool force_keyframe) = 0;

  // The new target in kbit/s applies to later frames.
  virtual capture::CaptureResult<void> set_bitrate(std::uint32_t kbps) = 0;
};

// Raises constraint_set2 in every constrained-baseline SPS (profile 66 with constraint_set1) of
// an Annex B access unit, so that it reads 42 E0 as the offer's profile-level-id 42e01f says.
// Such a stream meets the main profile too, so the flag is true. Other NAL units are untouched.
void mark_constrained_baseline(std::span<std::uint8_t> access_unit);

}  // namespace crv::encode
