// The pointer image as desktop duplication reports it (monochrome, colour or masked colour),
// turned into the straight RGBA PointerShape that viewers draw, with a content hash as its
// identity, and the rules by which a capturer's CursorState follows the pointer. Pure functions
// over plain values, shared by every platform.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "capture/cursor.h"

namespace crv::capture {

// The system's shape types; every other value is ignored.
enum class PointerShapeType : std::uint32_t { Monochrome = 1, Color = 2, MaskedColor = 4 };

// What the system says about the bytes of a pointer shape.
struct PointerShapeInfo {
  std::uint32_t type = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;  // monochrome: twice the image height (AND mask, then XOR mask)
  std::uint32_t pitch = 0;   // bytes per source row
  std::int32_t hot_x = 0;
  std::int32_t hot_y = 0;
};

// The identity of a converted shape: SipHash-1-3 with the zero key over w and h (u64), the hot
// spot (u32 each), the pixel byte count (u64), all little-endian, then the pixels.
std::uint64_t pointer_shape_id(std::uint32_t width, std::uint32_t height, std::uint32_t hot_x,
                               std::uint32_t hot_y, std::span<const std::uint8_t> rgba);

// The RGBA shape for `bytes` (only the usable bytes), or nullopt when the type is unknown or
// the sizes do not fit the bytes. The hash sees the hot spot with negatives raised to 0; the
// stored hot spot is then clamped into the image.
std::optional<PointerShape> convert_pointer_shape(const PointerShapeInfo& info,
                                                  std::span<const std::uint8_t> bytes);

// Stores a new shape unless the cursor already shows one with the same id. True when stored,
// in which case the serial has been raised by one.
bool store_pointer_shape(CursorState& cursor, PointerShape shape);

// Stores the position and visibility if any of them differs. True when something changed; the
// serial is left to the caller, which raises it at most once per capture call.
bool update_pointer_position(CursorState& cursor, std::int32_t x, std::int32_t y, bool visible);

}  // namespace crv::capture
