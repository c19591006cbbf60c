#include "capture/pointer_shape.h"

#include <algorithm>
#include <bit>
#include <memory>
#include <utility>
#include <vector>

namespace crv::capture {
namespace {

// SipHash over a stream of writes; the result equals the hash of their concatenation.
class SipHasher13 {
 public:
  SipHasher13(std::uint64_t k0, std::uint64_t k1)
      : v0_(k0 ^ 0x736f6d6570736575ULL),
        v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL),
        v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(std::span<const std::uint8_t> bytes) {
    total_ += bytes.size();
    std::size_t i = 0;
    // Complete a word begun by an earlier write.
    while (filled_ != 0 && i < bytes.size()) {
      tail_ |= std::uint64_t{bytes[i++]} << (8 * filled_);
      if (++filled_ == 8) {
        compress(tail_);
        tail_ = 0;
        filled_ = 0;
      }
    }
    for (; i + 8 <= bytes.size(); i += 8) {
      std::uint64_t m = 0;
      for (int b = 7; b >= 0; --b) m = (m << 8) | bytes[i + b];
      compress(m);
    }
    for (; i < bytes.size(); ++i) tail_ |= std::uint64_t{bytes[i]} << (8 * filled_++);
  }

  void write_le(std::uint64_t value, int bytes) {
    std::uint8_t buf[8];
    for (int b = 0; b < bytes; ++b) buf[b] = static_cast<std::uint8_t>(value >> (8 * b));
    write({buf, static_cast<std::size_t>(bytes)});
  }

  std::uint64_t finish() {
    const std::uint64_t last = (static_cast<std::uint64_t>(total_) << 56) | tail_;
    compress(last);
    v2_ ^= 0xff;
    round();
    round();
    round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  void compress(std::uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }
  void round() {
    v0_ += v1_;
    v1_ = std::rotl(v1_, 13);
    v1_ ^= v0_;
    v0_ = std::rotl(v0_, 32);
    v2_ += v3_;
    v3_ = std::rotl(v3_, 16);
    v3_ ^= v2_;
    v0_ += v3_;
    v3_ = std::rotl(v3_, 21);
    v3_ ^= v0_;
    v2_ += v1_;
    v1_ = std::rotl(v1_, 17);
    v1_ ^= v2_;
    v2_ = std::rotl(v2_, 32);
  }

  std::uint64_t v0_, v1_, v2_, v3_;
  std::uint64_t tail_ = 0;
  unsigned filled_ = 0;
  std::size_t total_ = 0;
};

bool mask_bit(std::span<const std::uint8_t> row, std::uint32_t column) {
  return ((row[column / 8] >> (7 - column % 8)) & 1) != 0;
}

// AND and XOR masks, one bit per pixel, the XOR rows after the AND rows.
std::optional<std::vector<std::uint8_t>> monochrome_rgba(const PointerShapeInfo& info,
                                                         std::span<const std::uint8_t> bytes,
                                                         std::uint32_t w, std::uint32_t h) {
  const std::uint64_t pitch = info.pitch;
  if (pitch * 8 < w || pitch * h * 2 > bytes.size()) return std::nullopt;
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    const auto and_row = bytes.subspan(y * pitch, pitch);
    const auto xor_row = bytes.subspan((y + h) * pitch, pitch);
    for (std::uint32_t x = 0; x < w; ++x) {
      const bool a = mask_bit(and_row, x);
      const bool o = mask_bit(xor_row, x);
      std::uint8_t* out = &rgba[(std::size_t{y} * w + x) * 4];
      // AND 1 XOR 0 leaves the screen as it is: transparent. Inverting the screen (AND 1 XOR 1)
      // cannot be drawn by a viewer; opaque black keeps such a pointer visible.
      const std::uint8_t v = !a && o ? 255 : 0;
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
  if (std::uint64_t{w} * 4 > pitch || pitch * h > bytes.size()) return std::nullopt;
  std::vector<std::uint8_t> rgba(std::size_t{w} * h * 4);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* in = bytes.data() + y * pitch;
    std::uint8_t* out = &rgba[std::size_t{y} * w * 4];
    for (std::uint32_t x = 0; x < w; ++x, in += 4, out += 4) {
      const std::uint8_t b = in[0], g = in[1], r = in[2], fourth = in[3];
      if (!masked) {
        out[0] = r, out[1] = g, out[2] = b, out[3] = fourth;
      } else if (fourth == 0) {
        out[0] = r, out[1] = g, out[2] = b, out[3] = 255;
      } else {
        // XOR with black changes nothing (transparent); any other XOR is shown as black.
        out[0] = out[1] = out[2] = 0;
        out[3] = (r | g | b) == 0 ? 0 : 255;
      }
    }
  }
  return rgba;
}

}  // namespace

std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> bytes) {
  SipHasher13 hasher(k0, k1);
  hasher.write(bytes);
  return hasher.finish();
}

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
  switch (static_cast<PointerShapeType>(info.type)) {
    case PointerShapeType::Monochrome:
      h = info.height / 2;
      if (w == 0 || h == 0) return std::nullopt;
      rgba = monochrome_rgba(info, bytes, w, h);
      break;
    case PointerShapeType::Color:
    case PointerShapeType::MaskedColor:
      h = info.height;
      if (w == 0 || h == 0) return std::nullopt;
      rgba = color_rgba(info, bytes, w, h, info.type == 4);
      break;
    default:
      return std::nullopt;
  }
  if (!rgba) return std::nullopt;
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
  if (cursor.shape && cursor.shape->id == shape.id) return false;
  cursor.shape = std::make_shared<const PointerShape>(std::move(shape));
  ++cursor.serial;
  return true;
}

bool update_pointer_position(CursorState& cursor, std::int32_t x, std::int32_t y, bool visible) {
  if (cursor.x == x && cursor.y == y && cursor.visible == visible) return false;
  cursor.x = x;
  cursor.y = y;
  cursor.visible = visible;
  return true;
}

}  // namespace crv::capture
