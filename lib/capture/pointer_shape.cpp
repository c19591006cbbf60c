/*
 * Turns the pointer bitmap the system reports into straight RGBA and keeps a capturer's
 * CursorState up to date. convert_pointer_shape picks a decoder by type: monochrome_rgba for
 * AND/XOR bit masks, color_rgba for four-byte pixels. Each decoder checks that the pitch and row
 * count fit in the bytes before reading any of them. The result is then named by pointer_shape_id,
 * a hash over the size, the hot spot and the pixels. store_pointer_shape compares that id so a
 * shape reported again is not stored again, while update_pointer_position records only real
 * changes and leaves the serial to the caller.
 */
#include "capture/pointer_shape.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/siphash.h"

namespace crv::capture {
namespace {

// Reads the most significant bit first: column 0 is bit 7 of byte 0, and column 9 is bit 6 of byte
// 1. The caller must keep column / 8 inside the row.
bool mask_bit(std::span<const std::uint8_t> row, std::uint32_t column) {
  return ((row[column / 8] >> (7 - column % 8)) & 1) != 0;
}

// AND and XOR masks, one bit per pixel, the XOR rows after the AND rows.
std::optional<std::vector<std::uint8_t>> monochrome_rgba(const PointerShapeInfo& info,
                                                         std::span<const std::uint8_t> bytes,
                                                         std::uint32_t w, std::uint32_t h) {
  const std::uint64_t pitch = info.pitch;
  // The 64-bit products cannot wrap. A row must hold w bits, and 2 x h rows of pitch bytes must
  // fit. For example, w = 9 with pitch 1 is refused because 8 < 9.
  if (pitch * 8 < w || pitch * h * 2 > bytes.size()) return std::nullopt;
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Both subspans lie inside `bytes`, because the check above allows 2 x h rows.
    const auto and_row = bytes.subspan(y * pitch, pitch);
    const auto xor_row = bytes.subspan((y + h) * pitch, pitch);
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool a = mask_bit(and_row, x);
      const bool o = mask_bit(xor_row, x);
      std::uint8_t* out = &rgba[(std::size_t{y} * w + x) * 4];
      // AND 1 XOR 0 leaves the screen as it is: transparent. Inverting the screen (AND 1 XOR 1)
      // cannot be drawn by a viewer; opaque black keeps such a pointer visible.
      const std::uint8_t v = !a && o ? 255 : 0;
      // The four cases come out as follows: AND 0 XOR 0 is opaque black, AND 0 XOR 1 is opaque
      // white, AND 1 XOR 0 is black with alpha 0, and AND 1 XOR 1 is opaque black.
      const std::uint8_t alpha = a && !o ? 0 : 255;
      out[0] = out[1] = out[2] = v;
      out[3] = alpha;
    }
  }
  return rgba;
}

// Four bytes per pixel, blue, green, red and alpha (or, masked, an XOR mask).
std::optional<std::vector<std::uint8_t>> color_rgba(const PointerShapeInfo& info,
                                                    std::span<const std::uint8_t> bytes,
                                                    std::uint32_t w, std::uint32_t h, bool masked) {
  const std::uint64_t pitch = info.pitch;
  // Each row must hold w x 4 bytes, and all h rows must fit at full pitch, the last row included.
  if (std::uint64_t{w} * 4 > pitch || pitch * h > bytes.size()) return std::nullopt;
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    // Rows start every `pitch` bytes, so any padding after w x 4 bytes is skipped.
    const std::uint8_t* in = bytes.data() + y * pitch;
    std::uint8_t* out = &rgba[std::size_t{y} * w * 4];
    for (std::uint32_t x = 0; x < w; ++x, in += 4, out += 4) {
      const std::uint8_t b = in[0], g = in[1], r = in[2], fourth = in[3];
      if (!masked) {
        // The source order B, G, R is written out as R, G, B, and the fourth byte passes through
        // as alpha.
        out[0] = r, out[1] = g, out[2] = b, out[3] = fourth;
      } else if (fourth == 0) {
        out[0] = r, out[1] = g, out[2] = b, out[3] = 255;
      } else {
        // XOR with black changes nothing (transparent); any other XOR is shown as black.
        out[0] = out[1] = out[2] = 0;
        // Alpha is 0 only when all three XOR channels are zero; the fourth byte is not used beyond
        // choosing this branch.
        out[3] = (r | g | b) == 0 ? 0 : 255;
      }
    }
  }
  return rgba;
}

}  // namespace

// The header is 32 bytes: width and height widened to 8 bytes each, the hot spot at 4 bytes each,
// and the pixel count at 8 bytes. The pixels follow. Because the header has a fixed width, equal
// pixels with different sizes or hot spots give different input strings.
std::uint64_t pointer_shape_id(std::uint32_t width, std::uint32_t height, std::uint32_t hot_x,
                               std::uint32_t hot_y, std::span<const std::uint8_t> rgba) {
  SipHasher13 hasher(0, 0);
  hasher.write_le(width, 8);
  hasher.write_le(height, 8);
  hasher.write_le(hot_x, 4);
  hasher.write_le(hot_y, 4);
  hasher.write_le(rgba.size(), 8);
  hasher.write(rgba);
  return hasher.finish();
}

std::optional<PointerShape> convert_pointer_shape(const PointerShapeInfo& info,
                                                  std::span<const std::uint8_t> bytes) {
  const std::uint32_t w = info.width;
  std::optional<std::vector<std::uint8_t>> rgba;
  std::uint32_t h = 0;
  // Any value other than 1, 2 or 4 falls to the default branch and is refused.
  switch (static_cast<PointerShapeType>(info.type)) {
    case PointerShapeType::Monochrome:
      // The reported height counts both masks: 64 gives a 32-row image. A height of 1 gives 0 and
      // is refused.
      h = info.height / 2;
      if (w == 0 || h == 0) return std::nullopt;
      rgba = monochrome_rgba(info, bytes, w, h);
      break;
    case PointerShapeType::Color:
    case PointerShapeType::MaskedColor:
      h = info.height;
      if (w == 0 || h == 0) return std::nullopt;
      // Type 4 selects the masked reading of the fourth byte.
      rgba = color_rgba(info, bytes, w, h, info.type == 4);
      break;
    default:
      return std::nullopt;
  }
  if (!rgba) return std::nullopt;
  // Negative hot spots become 0 before hashing. Only the stored copy is clamped, so with h = 32 a
  // hot_y of 40 is hashed as 40 and stored as 31. w - 1 and h - 1 cannot wrap, because both sizes
  // are at least 1 here.
  const auto hx = static_cast<std::uint32_t>(std::max(info.hot_x, 0));
  const auto hy = static_cast<std::uint32_t>(std::max(info.hot_y, 0));
  PointerShape shape;
  shape.id = pointer_shape_id(w, h, hx, hy, *rgba);
  shape.width = w;
  shape.height = h;
  shape.hot_x = std::min(hx, w - 1);
  shape.hot_y = std::min(hy, h - 1);
  shape.rgba = std::move(*rgba);
  return shape;
}

bool store_pointer_shape(CursorState& cursor, PointerShape shape) {
  // Only the id is compared. On a match the existing pointer and the serial are both left
  // untouched.
  if (cursor.shape && cursor.shape->id == shape.id) return false;
  // Anyone still holding the previous shared_ptr keeps that shape alive; it is not overwritten.
  cursor.shape = std::make_shared<const PointerShape>(std::move(shape));
  ++cursor.serial;
  return true;
}

bool update_pointer_position(CursorState& cursor, std::int32_t x, std::int32_t y, bool visible) {
  // The serial is not touched here.
  if (cursor.x == x && cursor.y == y && cursor.visible == visible) return false;
  cursor.x = x;
  cursor.y = y;
  cursor.visible = visible;
  return true;
}

}  // namespace crv::capture
