// The latency stamp: the capture time drawn into the top-left corner of each encoded image, so
// that a viewer can read it back from the decoded picture and compare it with its own clock.
//
// 34 cells of 16 x 16 pixels along the top edge: white, black (the marker), then bits 31 .. 0 of
// the time, white for 1. Frames narrower than 544 pixels or lower than 16 rows carry no stamp.
#pragma once

#include <chrono>
#include <cstdint>

#include "capture/frame.h"

namespace crv::media {

inline constexpr std::uint32_t kStampCell = 16;
inline constexpr std::uint32_t kStampCells = 34;

// Milliseconds since 1970-01-01 UTC, reduced to the low 32 bits; 0 before 1970.
std::uint32_t stamp_time_ms(std::chrono::system_clock::time_point when);

// Draws the stamp into the frame; false (frame untouched) when it is too small.
bool draw_latency_stamp(capture::Frame& frame, std::uint32_t stamp_ms);

}  // namespace crv::media
