/*
 * Tests the BGRA to NV12 and I420 conversions on every instruction path the CPU supports, with and
 * without a RowPool. The expected results come from fixed BT.601 colour values, from hand-built
 * block pictures, and from the scalar conversion used as a reference. Image fills every byte with
 * seeded noise; after guard, AddressSanitizer catches any read outside the even part. convert
 * appends canary bytes to catch writes past the picture, then trims them. first_difference turns a
 * mismatch into a row, column or chroma offset, and the last test checks that refused sizes leave
 * the output untouched.
 */
#include "encode/colour_convert.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "encode/row_pool.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
// Under AddressSanitizer these mark a byte range unreadable or readable again; otherwise they only
// evaluate their arguments, so the tests build and run the same without the sanitizer.
#define CRV_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define CRV_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define CRV_POISON(p, n) ((void)(p), (void)(n))
#define CRV_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace crv::encode {
namespace {

enum class Format { Nv12, I420 };

struct Rgb {
  std::uint8_t r, g, b;
};

// A BGRA image whose bytes past each row's `width` pixels (the stride padding, and the odd
// last column and row when `readable` is smaller than the image) hold noise that, under
// AddressSanitizer, any read trips on.
class Image {
 public:
  // Each row is width * 4 bytes plus pad, but the buffer stops at the last row's final pixel, so
  // the last row has no padding and any read past it leaves the vector. For 17 x 9 with pad 7 the
  // stride is 75 and the size is 8 * 75 + 68 = 668 bytes.
  Image(std::uint32_t width, std::uint32_t height, std::size_t pad = 0)
      : width_(width), height_(height), stride_(std::size_t{width} * 4 + pad) {
    bytes_.resize(height == 0 ? 0 : (height - 1) * stride_ + std::size_t{width} * 4);
    // A fixed seed makes the noise, and so any failure, the same on every run.
    std::mt19937 noise(99);
    for (auto& b : bytes_) b = static_cast<std::uint8_t>(noise());
  }
  ~Image() { CRV_UNPOISON(bytes_.data(), bytes_.size()); }
  // A copy would read the poisoned bytes, so copying is deleted.
  Image(const Image&) = delete;
  Image& operator=(const Image&) = delete;

  std::uint8_t* pixel(std::uint32_t x, std::uint32_t y) { return &bytes_[y * stride_ + x * 4]; }
  void set(std::uint32_t x, std::uint32_t y, Rgb c, std::uint8_t alpha = 255) {
    std::uint8_t* p = pixel(x, y);
    p[0] = c.b, p[1] = c.g, p[2] = c.r, p[3] = alpha;
  }
  // Alpha is x * 7 + y, wrapping modulo 256, so neighbouring pixels differ and any influence of
  // alpha on the result shows; pixel (3, 1) gets 22.
  void fill(const std::function<Rgb(std::uint32_t, std::uint32_t)>& colour) {
    for (std::uint32_t y = 0; y < height_; ++y) {
      for (std::uint32_t x = 0; x < width_; ++x)
        set(x, y, colour(x, y), static_cast<std::uint8_t>(x * 7 + y));
    }
  }

  // The even part, tightly packed.
  std::vector<std::uint8_t> cropped() {
    // Masking with ~1u rounds each size down to even: a 3 x 5 image gives 2 x 4 pixels, packed at
    // 8 bytes a row, 32 bytes in all.
    const std::uint32_t w = width_ & ~1u, h = height_ & ~1u;
    std::vector<std::uint8_t> out;
    for (std::uint32_t y = 0; y < h; ++y) out.insert(out.end(), pixel(0, y), pixel(0, y) + w * 4);
    return out;
  }

  // Poisons everything the conversion must not read; call after the last write.
  void guard() {
    // Rows inside the even part are poisoned from the end of their last even column. For the odd
    // last row, row_end is the row's start, so the whole row is poisoned. For 1921 x 1081 with no
    // pad the stride is 7684: rows 0 to 1079 lose bytes 7680 to 7683, and row 1080 loses all of
    // its bytes.
    const std::uint32_t w = width_ & ~1u, h = height_ & ~1u;
    for (std::uint32_t y = 0; y < height_; ++y) {
      std::uint8_t* row_end = bytes_.data() + y * stride_ + (y < h ? w * 4 : 0);
      // The min keeps the last row's range inside the buffer, which has no padding after that row.
      std::uint8_t* next =
          std::min(bytes_.data() + (y + 1) * stride_, bytes_.data() + bytes_.size());
      // With an even width and no pad, rows inside the even part have nothing to poison.
      if (next > row_end) CRV_POISON(row_end, next - row_end);
    }
  }

  std::span<const std::uint8_t> bytes() const { return bytes_; }
  std::size_t stride() const { return stride_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  std::uint32_t width_, height_;
  std::size_t stride_;
  std::vector<std::uint8_t> bytes_;
};

// Fills the space after the picture; finding any other value there means the conversion wrote past
// picture_size_420 bytes.
constexpr std::uint8_t kCanary = 0xA5;
constexpr std::size_t kCanaryBytes = 64;

// A converted picture; `tail_intact` tells whether the bytes after it were left alone.
struct Converted {
  std::vector<std::uint8_t> picture;
  bool tail_intact;
};

// Hands the conversion picture_size_420 + kCanaryBytes bytes, reads the extra bytes back to set
// tail_intact, and cuts them off.
Converted convert(Format f, ConvertPath path, RowPool* pool, std::span<const std::uint8_t> src,
                  std::size_t stride, std::uint32_t w, std::uint32_t h) {
  const std::size_t size = picture_size_420(w, h);
  std::vector<std::uint8_t> out(size + kCanaryBytes, kCanary);
  const auto ok = f == Format::Nv12 ? convert_bgra_to_nv12(path, pool, src, stride, w, h, out)
                                    : convert_bgra_to_i420(path, pool, src, stride, w, h, out);
  // gtest evaluates the streamed message only on failure, so error() is read only when there is an
  // error.
  EXPECT_TRUE(ok.has_value()) << ok.error().text();
  bool intact = true;
  for (std::size_t i = size; i < out.size(); ++i) intact = intact && out[i] == kCanary;
  out.resize(size);
  return {std::move(out), intact};
}

// Where two pictures of width x height first differ, or "" when they are equal.
std::string first_difference(const std::vector<std::uint8_t>& got,
                             const std::vector<std::uint8_t>& want, std::uint32_t w,
                             std::uint32_t h) {
  // Sizes are rounded down to even, like the conversion's output. With w = 4, byte 5 reports Y row
  // 1 col 1; in a 4 x 4 picture, bytes from 16 on report a chroma offset.
  w &= ~1u, h &= ~1u;
  // The sizes are compared first so the loop never indexes past either vector.
  if (got.size() != want.size()) return "sizes differ";
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] == want[i]) continue;
    const std::size_t luma = std::size_t{w} * h;
    const std::string where =
        i < luma ? "Y row " + std::to_string(i / w) + " col " + std::to_string(i % w)
                 : "chroma byte " + std::to_string(i - luma);
    return where + ": " + std::to_string(got[i]) + " instead of " + std::to_string(want[i]);
  }
  return "";
}

std::vector<ConvertPath> supported_paths() {
  std::vector<ConvertPath> out;
  for (ConvertPath p :
       {ConvertPath::Scalar, ConvertPath::Sse2, ConvertPath::Avx2, ConvertPath::Avx512}) {
    // Only paths that convert_path_supported accepts on this machine are tested; the others are
    // left out, not failed.
    if (convert_path_supported(p)) out.push_back(p);
  }
  return out;
}

const char* name(ConvertPath p) {
  switch (p) {
    case ConvertPath::Scalar:
      return "scalar";
    case ConvertPath::Sse2:
      return "sse2";
    case ConvertPath::Avx2:
      return "avx2";
    case ConvertPath::Avx512:
      return "avx512";
  }
  // Reached only for a value outside the four enumerators.
  return "?";
}
const char* name(Format f) { return f == Format::Nv12 ? "NV12" : "I420"; }

struct Yuv {
  std::uint8_t y, u, v;
};

struct KnownColour {
  const char* name;
  Rgb rgb;
  Yuv nv12, i420;
};

// The NV12 and I420 columns differ by one for red and blue, so each format is compared with its
// own values.
constexpr KnownColour kWhite{"white", {255, 255, 255}, {235, 128, 128}, {235, 128, 128}};
constexpr KnownColour kBlack{"black", {0, 0, 0}, {16, 128, 128}, {16, 128, 128}};
constexpr KnownColour kGrey{"grey", {128, 128, 128}, {126, 128, 128}, {126, 128, 128}};
constexpr KnownColour kRed{"red", {255, 0, 0}, {82, 90, 240}, {81, 90, 239}};
constexpr KnownColour kGreen{"green", {0, 255, 0}, {144, 54, 34}, {144, 54, 34}};
constexpr KnownColour kBlue{"blue", {0, 0, 255}, {41, 240, 110}, {40, 239, 110}};

Yuv expected(const KnownColour& c, Format f) { return f == Format::Nv12 ? c.nv12 : c.i420; }

// The picture a W x H image of uniform 2x2 blocks must give, `block(i, j)` being the colour
// of the block in chroma column i and row j.
std::vector<std::uint8_t> picture_of_blocks(
    Format f, std::uint32_t w, std::uint32_t h,
    const std::function<const KnownColour&(std::uint32_t, std::uint32_t)>& block) {
  // Assumes even w and h, as every caller passes. Each luma byte takes its block's Y. For NV12,
  // each chroma row is w bytes of interleaved U and V; for I420, a U plane of quarter bytes is
  // followed by a V plane. For 4 x 2, luma is 8 bytes: NV12 puts block 1's U and V at 10 and 11,
  // while I420 puts U at 9 and V at 11.
  std::vector<std::uint8_t> out(picture_size_420(w, h));
  const std::size_t luma = std::size_t{w} * h, quarter = luma / 4;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) out[y * w + x] = expected(block(x / 2, y / 2), f).y;
  }
  for (std::uint32_t j = 0; j < h / 2; ++j) {
    for (std::uint32_t i = 0; i < w / 2; ++i) {
      const Yuv c = expected(block(i, j), f);
      if (f == Format::Nv12) {
        out[luma + j * w + 2 * i] = c.u;
        out[luma + j * w + 2 * i + 1] = c.v;
      } else {
        out[luma + j * (w / 2) + i] = c.u;
        out[luma + quarter + j * (w / 2) + i] = c.v;
      }
    }
  }
  return out;
}

// Only the even part counts: 1 x 1 gives 0, 3 x 5 counts as 2 x 4 (8 luma plus 4 chroma bytes),
// and 1921 x 1081 counts as 1920 x 1080.
static_assert(picture_size_420(2, 2) == 6);
static_assert(picture_size_420(1, 1) == 0);
static_assert(picture_size_420(3, 5) == 12);
static_assert(picture_size_420(1921, 1081) == 1920 * 1080 * 3 / 2);

TEST(ColourConvert, KnownColoursGiveTheirBt601Values) {
  // 48 pixels: whole and overlapping vector blocks.
  for (const KnownColour& c : {kWhite, kBlack, kGrey, kRed, kGreen, kBlue}) {
    Image img(48, 4);
    img.fill([&](auto, auto) { return c.rgb; });
    for (Format f : {Format::Nv12, Format::I420}) {
      const auto want = picture_of_blocks(
          f, 48, 4, [&](auto, auto) -> auto& { return c; });
      for (ConvertPath p : supported_paths()) {
        const auto got = convert(f, p, nullptr, img.bytes(), img.stride(), 48, 4).picture;
        EXPECT_EQ(first_difference(got, want, 48, 4), "")
            << c.name << " " << name(f) << " " << name(p);
      }
    }
  }
}

TEST(ColourConvert, EachBlockLandsInItsPlaceInEveryPlane) {
  // Every 2x2 block a different colour, alpha varying, so a misplaced byte shows.
  const std::array<const KnownColour*, 5> palette = {&kRed, &kBlue, &kGreen, &kWhite, &kBlack};
  // The palette index steps by 3 per chroma column and by 1 per chroma row modulo 5, so no block
  // shares its colour with the block beside or below it.
  const auto block = [&](std::uint32_t i, std::uint32_t j) -> const KnownColour& {
    return *palette[(i * 3 + j) % palette.size()];
  };
  for (auto [w, h] : {std::pair{4u, 4u}, {22u, 6u}, {70u, 4u}}) {
    Image img(w, h);
    img.fill([&](std::uint32_t x, std::uint32_t y) { return block(x / 2, y / 2).rgb; });
    for (Format f : {Format::Nv12, Format::I420}) {
      const auto want = picture_of_blocks(f, w, h, block);
      for (ConvertPath p : supported_paths()) {
        const auto got = convert(f, p, nullptr, img.bytes(), img.stride(), w, h).picture;
        EXPECT_EQ(first_difference(got, want, w, h), "")
            << w << "x" << h << " " << name(f) << " " << name(p);
      }
    }
  }
}

TEST(ColourConvert, BlockOfRedBlueGreenWhiteAveragesToNeutralChroma) {
  Image img(2, 2);
  img.set(0, 0, kRed.rgb);
  img.set(1, 0, kBlue.rgb);
  img.set(0, 1, kGreen.rgb);
  img.set(1, 1, kWhite.rgb);
  // The stride 8 is one packed row of two pixels. Each pixel keeps its own luma, while the block's
  // single chroma pair comes out as 128, 128. Because of that, NV12 and I420 differ here only in
  // the red and blue luma bytes.
  EXPECT_EQ(convert(Format::Nv12, ConvertPath::Scalar, nullptr, img.bytes(), 8, 2, 2).picture,
            (std::vector<std::uint8_t>{82, 41, 144, 235, 128, 128}));
  EXPECT_EQ(convert(Format::I420, ConvertPath::Scalar, nullptr, img.bytes(), 8, 2, 2).picture,
            (std::vector<std::uint8_t>{81, 40, 144, 235, 128, 128}));
}

// Random images, every path with and without the pool, odd sizes and strides with padding.
// The reference is the scalar conversion of the tightly packed even part.
TEST(ColourConvert, EveryPathMatchesTheScalarReference) {
  struct Case {
    std::uint32_t w, h;
    std::size_t pad;
  };
  // Mixes odd and even widths and heights, widths from 1 to 390, and pads from 0 to 37 bytes.
  const Case cases[] = {
      {1, 1, 0},  {2, 2, 0},  {2, 2, 3},     {3, 5, 1},    {17, 9, 0},  {17, 9, 7},
      {18, 4, 5}, {30, 2, 0}, {33, 31, 0},   {33, 31, 13}, {46, 6, 1},  {62, 4, 3},
      {64, 8, 0}, {66, 4, 2}, {100, 10, 37}, {131, 67, 9}, {390, 4, 0},
  };
  // Uniform noise, and noise of extreme values that drives every sum to its limits.
  const std::array<std::function<std::uint8_t(std::mt19937&)>, 2> patterns = {
      [](std::mt19937& r) { return static_cast<std::uint8_t>(r()); },
      [](std::mt19937& r) {
        // Draws only from both ends of the byte range.
        return std::array<std::uint8_t, 4>{0, 1, 254, 255}[r() % 4];
      },
  };
  RowPool pool(3);
  for (const Case& c : cases) {
    for (std::size_t pattern = 0; pattern < patterns.size(); ++pattern) {
      Image img(c.w, c.h, c.pad);
      // The seed depends on size and pattern, so each run gets distinct but repeatable noise.
      std::mt19937 rng(c.w * 1000 + c.h + pattern);
      img.fill([&](auto, auto) {
        return Rgb{patterns[pattern](rng), patterns[pattern](rng), patterns[pattern](rng)};
      });
      const std::vector<std::uint8_t> tight = img.cropped();
      // guard comes after fill, because writing to a poisoned byte would trip the sanitizer as
      // well.
      img.guard();
      for (Format f : {Format::Nv12, Format::I420}) {
        const auto want =
            convert(f, ConvertPath::Scalar, nullptr, tight, (c.w & ~1u) * 4, c.w, c.h).picture;
        for (ConvertPath p : supported_paths()) {
          // Each path runs once with a null pool and once through the shared pool.
          for (RowPool* threads : {static_cast<RowPool*>(nullptr), &pool}) {
            const auto got = convert(f, p, threads, img.bytes(), img.stride(), c.w, c.h);
            EXPECT_EQ(first_difference(got.picture, want, c.w, c.h), "")
                << c.w << "x" << c.h << " pad " << c.pad << " pattern " << pattern << " " << name(f)
                << " " << name(p) << (threads ? " pooled" : "");
            EXPECT_TRUE(got.tail_intact) << c.w << "x" << c.h << " " << name(f) << " " << name(p);
          }
        }
      }
    }
  }
}

TEST(ColourConvert, PublicFormsConvertTheEvenPartOfAnOddFrame) {
  // 1921 x 1081 converts as 1920 x 1080; the last column and row are poisoned.
  Image img(1921, 1081);
  std::mt19937 rng(7);
  img.fill([&](auto, auto) {
    return Rgb{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
               static_cast<std::uint8_t>(rng())};
  });
  const std::vector<std::uint8_t> tight = img.cropped();
  img.guard();
  const auto want_nv12 =
      convert(Format::Nv12, ConvertPath::Scalar, nullptr, tight, 1920 * 4, 1920, 1080).picture;
  const auto want_i420 =
      convert(Format::I420, ConvertPath::Scalar, nullptr, tight, 1920 * 4, 1920, 1080).picture;

  // The outputs are exactly the even part's picture size. bgra_to_i420 takes no stride argument,
  // and this image has no pad.
  std::vector<std::uint8_t> nv12(1920 * 1080 * 3 / 2), i420(1920 * 1080 * 3 / 2);
  ASSERT_TRUE(bgra_to_nv12(img.bytes(), img.stride(), 1921, 1081, nv12));
  ASSERT_TRUE(bgra_to_i420(img.bytes(), 1921, 1081, i420));
  EXPECT_EQ(first_difference(nv12, want_nv12, 1920, 1080), "");
  EXPECT_EQ(first_difference(i420, want_i420, 1920, 1080), "");
}

TEST(ColourConvert, RefusesShortBuffersAndStridesWithoutWriting) {
  // 6 x 4 pixels: 96 bytes tight, picture of 36 bytes.
  struct Case {
    const char* what;
    std::size_t source, stride, picture;
    bool ok;
  };
  // A padded source needs full strides only for the first three rows: 3 * 30 + 24 = 114 bytes. One
  // byte less in the source, stride or picture must be refused.
  const Case cases[] = {
      {"exact sizes", 96, 24, 36, true},
      {"padded stride, last row unpadded", 3 * 30 + 24, 30, 36, true},
      {"stride shorter than a row", 96, 23, 36, false},
      {"source one byte short", 95, 24, 36, false},
      {"padded source one byte short", 3 * 30 + 23, 30, 36, false},
      {"picture one byte short", 96, 24, 35, false},
  };
  for (const Case& c : cases) {
    const std::vector<std::uint8_t> src(c.source, 200);
    for (Format f : {Format::Nv12, Format::I420}) {
      std::vector<std::uint8_t> out(c.picture, kCanary);
      const auto r =
          f == Format::Nv12
              ? convert_bgra_to_nv12(ConvertPath::Scalar, nullptr, src, c.stride, 6, 4, out)
              : convert_bgra_to_i420(ConvertPath::Scalar, nullptr, src, c.stride, 6, 4, out);
      EXPECT_EQ(r.has_value(), c.ok) << c.what << " " << name(f);
      // Checked only when a refusal was expected and happened: the output must still hold nothing
      // but canary bytes.
      if (!c.ok && !r) {
        EXPECT_EQ(out, std::vector<std::uint8_t>(c.picture, kCanary)) << c.what << " " << name(f);
        EXPECT_TRUE(r.error().text().starts_with("colour conversion: ")) << r.error().text();
      }
    }
  }
  // Nothing to convert: empty buffers are enough.
  for (auto [w, h] : {std::pair{0u, 0u}, {1u, 1u}, {1u, 9u}, {9u, 1u}, {0u, 4u}}) {
    // Each of these sizes has an empty even part, so the picture is 0 bytes and no source bytes
    // are needed.
    EXPECT_TRUE(bgra_to_nv12({}, std::size_t{w} * 4, w, h, {})) << w << "x" << h;
    EXPECT_TRUE(bgra_to_i420({}, w, h, {})) << w << "x" << h;
  }
}

}  // namespace
}  // namespace crv::encode
