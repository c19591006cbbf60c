// The pointer as a capturer last saw it. A PointerShape is immutable once built and shared by
// reference between the capturer and every copy of a CursorState, on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace crv::capture {

struct PointerShape {
  std::uint64_t id = 0;  // hash of the shape: equal ids mean the same image and hot spot
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t hot_x = 0;  // within 0 .. width - 1
  std::uint32_t hot_y = 0;  // within 0 .. height - 1
  // width * height pixels, top row first, straight (not premultiplied) red, green, blue, alpha.
  std::vector<std::uint8_t> rgba;
};

struct CursorState {
  // 0 for a new capturer; one more after every capture call in which the position, the
  // visibility or the shape changed. Readers detect a change by this number alone.
  std::uint64_t serial = 0;
  std::shared_ptr<const PointerShape> shape;  // absent until a back end reads an image
  std::int32_t x = 0;                         // relative to the monitor's top-left corner
  std::int32_t y = 0;
  bool visible = false;
};

}  // namespace crv::capture
