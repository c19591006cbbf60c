// One captured image, owned by whoever holds it.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace crv::capture {

struct Frame {
  // `height` rows of `width` pixels, top row first, no gap between rows; each pixel is blue,
  // green, red and a fourth byte that carries no meaning.
  std::vector<std::uint8_t> data;
  // Time from the creation of the capturer instance to the copy of this image.
  std::chrono::nanoseconds timestamp{0};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;  // always width * 4
};

// A frame's timestamp: the time from `created` to `now`, zero if the clock reads earlier.
inline std::chrono::nanoseconds frame_timestamp(std::chrono::steady_clock::time_point created,
                                                std::chrono::steady_clock::time_point now) {
  return now > created ? std::chrono::duration_cast<std::chrono::nanoseconds>(now - created)
                       : std::chrono::nanoseconds{0};
}

}  // namespace crv::capture
