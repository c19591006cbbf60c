/*
 * Converts a frame rate and a capture timestamp into what a Media Foundation transform takes (a
 * whole frame rate, a sample duration and a sample time in 100-ns units) and sizes the output
 * buffer; nothing here calls Windows.
 */
#include "encode/mf_encoder.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace crv::encode {

std::uint32_t mf_frame_rate(float fps) {
  // NaN compares false, so it returns 0 here too.
  if (!(fps > 0.0f)) return 0;
  const float rounded = std::round(fps);
  // 2^32 is exact in float, and every float below it fits the cast.
  if (rounded >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(rounded);
}

std::int64_t mf_sample_duration(float fps) {
  const float duration = 10'000'000.0f / fps;
  if (std::isnan(duration)) return 0;
  // 2^63 is exact in float; anything at or beyond it saturates.
  constexpr float kLimit = 9223372036854775808.0f;
  if (duration >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (duration <= -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(duration);
}

std::int64_t mf_sample_time(std::chrono::nanoseconds timestamp) { return timestamp.count() / 100; }

std::uint32_t mf_output_buffer_size(std::uint32_t stream_size) {
  return std::max<std::uint32_t>(stream_size, 1'048'576);
}

}  // namespace crv::encode
