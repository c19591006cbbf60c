/*
 * Checks pointer_shape.cpp against hand-worked expectations. It rebuilds the hash input byte by
 * byte and compares the result with siphash13, and it converts one source of each type to known
 * RGBA. It also checks the monochrome height halving, each refusal condition, the raised and
 * clamped hot spot, and when the cursor serial moves.
 */
#include "capture/pointer_shape.h"

#include <gtest/gtest.h>

#include <vector>

#include "base/siphash.h"

namespace crv::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Produces 0, 1, 2, ... with each value wrapping at 256.
Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

// The identity is the hash of the header and the pixels as one byte string. An odd pixel
// count (never a real shape) checks that the header does not end on a word boundary by luck.
TEST(PointerShapeHash, HashesHeaderAndPixelsAsOneString) {
  for (const Bytes& pixels : {counting(16), counting(13), Bytes{}}) {
    // This is the header for width 3 and height 2 as 8 little-endian bytes each, followed by hot_x
    // 1 and hot_y 40 (0x28) as 4 bytes each.
    Bytes input = {3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x28, 0, 0, 0};
    // The pixel count goes in as an 8-byte little-endian value. One low byte plus seven zeros is
    // enough, since every count used here is below 256.
    input.push_back(static_cast<std::uint8_t>(pixels.size()));
    input.insert(input.end(), 7, 0);
    input.insert(input.end(), pixels.begin(), pixels.end());
    EXPECT_EQ(pointer_shape_id(3, 2, 1, 40, pixels), siphash13(0, 0, input));
  }
}

// Pixels of 4-byte groups, written as {R, G, B, A}.
Bytes px(std::initializer_list<std::initializer_list<int>> pixels) {
  // Flattens the groups in the order given; the helper itself does not reorder channels.
  Bytes out;
  for (auto p : pixels) {
    for (int v : p) out.push_back(static_cast<std::uint8_t>(v));
  }
  return out;
}

TEST(PointerShapeConversion, ConvertsEachTypeToStraightRgba) {
  struct Case {
    const char* name;
    PointerShapeInfo info;
    Bytes source;
    Bytes rgba;
  };
  // Colour: pitch 12 for width 2 leaves 4 padding bytes, and {1, 2, 3, 4} becomes {3, 2, 1, 4}.
  // Masked: a fourth byte of 0 keeps {10, 20, 30} opaque as {30, 20, 10, 255}. An XOR of all zeros
  // becomes transparent, and an XOR with red 1 becomes opaque black.
  const Case cases[] = {
      // AND bits 0011, XOR bits 0101: black, white, transparent, inverted (shown black).
      {"monochrome",
       {1, 4, 2, 1, 0, 0},
       {0x30, 0x50},
       px({{0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 0}, {0, 0, 0, 255}})},
      // Pitch wider than the row: the padding is never read.
      {"colour",
       {2, 2, 1, 12, 0, 0},
       {1, 2, 3, 4, 5, 6, 7, 0, 9, 9, 9, 9},
       px({{3, 2, 1, 4}, {7, 6, 5, 0}})},
      {"masked colour",
       {4, 3, 1, 12, 0, 0},
       {10, 20, 30, 0, 0, 0, 0, 0xff, 0, 0, 1, 0xff},
       px({{30, 20, 10, 255}, {0, 0, 0, 0}, {0, 0, 0, 255}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto shape = convert_pointer_shape(c.info, c.source);
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(shape->rgba, c.rgba);
    EXPECT_EQ(shape->width * shape->height * 4, c.rgba.size());
    // Every case has its hot spot at (0, 0), so the id can be recomputed from the expected pixels.
    EXPECT_EQ(shape->id, pointer_shape_id(shape->width, shape->height, 0, 0, c.rgba));
  }
}

TEST(PointerShapeConversion, MonochromeHeightIsHalvedInImageAndHash) {
  // Pitch 4 holds 32 bits, and 64 rows are 32 AND rows followed by 32 XOR rows, which makes every
  // pixel AND 0 XOR 1.
  Bytes source(4 * 64, 0x00);                              // AND 0 everywhere
  std::fill(source.begin() + 4 * 32, source.end(), 0xff);  // XOR 1: white
  auto shape = convert_pointer_shape({1, 32, 64, 4, 5, 6}, source);
  ASSERT_TRUE(shape.has_value());
  EXPECT_EQ(shape->width, 32u);
  EXPECT_EQ(shape->height, 32u);
  EXPECT_EQ(shape->rgba, Bytes(32 * 32 * 4, 255));
  EXPECT_EQ(shape->id, pointer_shape_id(32, 32, 5, 6, shape->rgba));
}

TEST(PointerShapeConversion, RefusesSizesThatDoNotFitTheBytes) {
  struct Case {
    const char* name;
    PointerShapeInfo info;
    std::size_t bytes;
  };
  // Traces of the refusals. Height 1 halves to 0. 1 x 8 < 9 bits. A height of 4 halves to 2 rows
  // and needs 4 bytes, but only 3 are given. A pitch of 7 is below 2 x 4. Colour needs 8 x 2 = 16
  // bytes but gets 15. Masked needs 4 x 2 = 8 bytes but gets 7.
  const Case cases[] = {
      {"unknown type", {3, 1, 1, 4, 0, 0}, 4},
      {"no width", {2, 0, 1, 4, 0, 0}, 4},
      {"no height", {2, 1, 0, 4, 0, 0}, 4},
      {"monochrome of one row", {1, 8, 1, 1, 0, 0}, 2},
      {"monochrome pitch too short", {1, 9, 2, 1, 0, 0}, 2},
      {"monochrome bytes too few", {1, 8, 4, 1, 0, 0}, 3},
      {"colour pitch too short", {2, 2, 1, 7, 0, 0}, 8},
      {"colour bytes too few", {2, 2, 2, 8, 0, 0}, 15},
      {"masked bytes too few", {4, 1, 2, 4, 0, 0}, 7},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(convert_pointer_shape(c.info, Bytes(c.bytes, 0x55)).has_value()) << c.name;
  }
}

TEST(PointerShapeConversion, HotSpotIsHashedRaisedAndStoredClamped) {
  struct Case {
    std::int32_t x, y;
    std::uint32_t hashed_x, hashed_y, stored_x, stored_y;
  };
  // On a 32 x 32 shape: -3 is hashed and stored as 0. 40 is hashed as 40 and stored as 31. 32 is
  // hashed as 32 and stored as 31.
  const Case cases[] = {
      {-3, 40, 0, 40, 0, 31},
      {5, 6, 5, 6, 5, 6},
      {31, 31, 31, 31, 31, 31},
      {32, -1, 32, 0, 31, 0},
  };
  // 32 rows of pitch 128 make exactly the 4096 bytes that are needed.
  const Bytes source(32 * 4 * 32, 0x7f);
  for (const Case& c : cases) {
    auto shape = convert_pointer_shape({2, 32, 32, 128, c.x, c.y}, source);
    ASSERT_TRUE(shape.has_value());
    EXPECT_EQ(shape->id, pointer_shape_id(32, 32, c.hashed_x, c.hashed_y, shape->rgba));
    EXPECT_EQ(shape->hot_x, c.stored_x);
    EXPECT_EQ(shape->hot_y, c.stored_y);
  }
}

TEST(CursorSerial, RisesOnlyForANewShapeOrAMove) {
  CursorState cursor;
  const Bytes source(16, 0x40);
  auto shape = [&](std::int32_t hot_x) {
    // A 2 x 2 colour shape with pitch 8 uses the 16 bytes exactly. Only hot_x varies, and because
    // it enters the hash it changes the id.
    return *convert_pointer_shape({2, 2, 2, 8, hot_x, 0}, source);
  };

  EXPECT_TRUE(store_pointer_shape(cursor, shape(0)));
  EXPECT_EQ(cursor.serial, 1u);
  const auto first = cursor.shape;
  EXPECT_FALSE(store_pointer_shape(cursor, shape(0)));  // reported again: same identity
  EXPECT_EQ(cursor.serial, 1u);
  // The same pointer shows that the existing shape object was kept, not rebuilt.
  EXPECT_EQ(cursor.shape, first);
  EXPECT_TRUE(store_pointer_shape(cursor, shape(1)));  // another hot spot is another shape
  EXPECT_EQ(cursor.serial, 2u);

  // Returning false here requires a default CursorState at (0, 0) and hidden, which this test
  // expects.
  EXPECT_FALSE(update_pointer_position(cursor, 0, 0, false));
  EXPECT_TRUE(update_pointer_position(cursor, 0, 0, true));
  EXPECT_TRUE(update_pointer_position(cursor, -4, 7, true));
  EXPECT_EQ(cursor.x, -4);
  EXPECT_EQ(cursor.y, 7);
  EXPECT_EQ(cursor.serial, 2u);  // the capturer raises it, once per call
}

}  // namespace
}  // namespace crv::capture
