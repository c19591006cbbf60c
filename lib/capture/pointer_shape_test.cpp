#include "capture/pointer_shape.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace crv::capture {
namespace {

using Bytes = std::vector<std::uint8_t>;

// SipHash written from the paper's description, word by word over one buffer, with the round
// counts as parameters; checked against the paper's SipHash-2-4 vectors before it judges ours.
std::uint64_t reference_siphash(int c_rounds, int d_rounds, const std::uint8_t key[16],
                                const Bytes& m) {
  auto rotl = [](std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); };
  auto load = [](const std::uint8_t* p) {
    std::uint64_t v = 0;
    std::memcpy(&v, p, 8);  // the test machines are little-endian, as Windows always is
    return v;
  };
  const std::uint64_t k0 = load(key), k1 = load(key + 8);
  std::uint64_t v[4] = {k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL,
                        k0 ^ 0x6c7967656e657261ULL, k1 ^ 0x7465646279746573ULL};
  auto sipround = [&] {
    v[0] += v[1], v[1] = rotl(v[1], 13), v[1] ^= v[0], v[0] = rotl(v[0], 32);
    v[2] += v[3], v[3] = rotl(v[3], 16), v[3] ^= v[2];
    v[0] += v[3], v[3] = rotl(v[3], 21), v[3] ^= v[0];
    v[2] += v[1], v[1] = rotl(v[1], 17), v[1] ^= v[2], v[2] = rotl(v[2], 32);
  };
  Bytes padded = m;
  padded.resize((m.size() / 8 + 1) * 8, 0);
  padded.back() = static_cast<std::uint8_t>(m.size());
  for (std::size_t i = 0; i < padded.size(); i += 8) {
    const std::uint64_t w = load(&padded[i]);
    v[3] ^= w;
    for (int r = 0; r < c_rounds; ++r) sipround();
    v[0] ^= w;
  }
  v[2] ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) sipround();
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(PointerShapeHash, MatchesAnIndependentSipHash) {
  const Bytes key = counting(16);
  ASSERT_EQ(reference_siphash(2, 4, key.data(), counting(15)), 0xa129ca6149be45e5ULL);
  ASSERT_EQ(reference_siphash(2, 4, key.data(), {}), 0x726fdb47dd0e0e31ULL);

  const std::uint8_t zero[16] = {};
  for (std::size_t n = 0; n <= 40; ++n) {
    const Bytes m = counting(n);
    EXPECT_EQ(siphash13(0, 0, m), reference_siphash(1, 3, zero, m)) << n;
    EXPECT_EQ(siphash13(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, m),
              reference_siphash(1, 3, key.data(), m))
        << n;
  }

  // The identity is the hash of the header and the pixels as one byte string. An odd pixel
  // count (never a real shape) checks that the header does not end on a word boundary by luck.
  for (const Bytes& pixels : {counting(16), counting(13), Bytes{}}) {
    Bytes input = {3, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x28, 0, 0, 0};
    input.push_back(static_cast<std::uint8_t>(pixels.size()));
    input.insert(input.end(), 7, 0);
    input.insert(input.end(), pixels.begin(), pixels.end());
    EXPECT_EQ(pointer_shape_id(3, 2, 1, 40, pixels), reference_siphash(1, 3, zero, input));
  }
}

// Pixels of 4-byte groups, written as {R, G, B, A}.
Bytes px(std::initializer_list<std::initializer_list<int>> pixels) {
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
    EXPECT_EQ(shape->id, pointer_shape_id(shape->width, shape->height, 0, 0, c.rgba));
  }
}

TEST(PointerShapeConversion, MonochromeHeightIsHalvedInImageAndHash) {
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
  const Case cases[] = {
      {-3, 40, 0, 40, 0, 31},
      {5, 6, 5, 6, 5, 6},
      {31, 31, 31, 31, 31, 31},
      {32, -1, 32, 0, 31, 0},
  };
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
    return *convert_pointer_shape({2, 2, 2, 8, hot_x, 0}, source);
  };

  EXPECT_TRUE(store_pointer_shape(cursor, shape(0)));
  EXPECT_EQ(cursor.serial, 1u);
  const auto first = cursor.shape;
  EXPECT_FALSE(store_pointer_shape(cursor, shape(0)));  // reported again: same identity
  EXPECT_EQ(cursor.serial, 1u);
  EXPECT_EQ(cursor.shape, first);
  EXPECT_TRUE(store_pointer_shape(cursor, shape(1)));  // another hot spot is another shape
  EXPECT_EQ(cursor.serial, 2u);

  EXPECT_FALSE(update_pointer_position(cursor, 0, 0, false));
  EXPECT_TRUE(update_pointer_position(cursor, 0, 0, true));
  EXPECT_TRUE(update_pointer_position(cursor, -4, 7, true));
  EXPECT_EQ(cursor.x, -4);
  EXPECT_EQ(cursor.y, 7);
  EXPECT_EQ(cursor.serial, 2u);  // the capturer raises it, once per call
}

}  // namespace
}  // namespace crv::capture
