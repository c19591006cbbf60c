/*
 * Converts BGRA images into NV12 or I420 pictures. The public entry points first round the size
 * down to even and validate the buffers with check(). They then describe the plane positions in a
 * Picture and pick a row-pair kernel through kernels_for(). convert() runs that kernel over every
 * pair of rows, either on the calling thread or through a RowPool. best_convert_path() detects the
 * processor's features once and caches the result, and the scalar functions here define the bytes
 * every kernel must produce.
 */
#include "encode/colour_convert.h"

#include <string>

#include "encode/colour_convert_kernels.h"
#include "encode/row_pool.h"

namespace crv::encode {
namespace detail {
namespace {

// The reference formulas; the vectorised kernels must give exactly these bytes. `round` is
// 128 for NV12 and 0 for I420. ">>" of a negative value floors (arithmetic shift).
constexpr int luma(int r, int g, int b, int round) {
  // White (255, 255, 255) with round 128 gives 220 * 255 = 56100, and 56228 >> 8 = 219, so the
  // result is 235. Black gives (0 + 128) >> 8 = 0, so the result is 16.
  return ((66 * r + 129 * g + 25 * b + round) >> 8) + 16;
}
constexpr int chroma_u(int r, int g, int b, int round) {
  // For any grey the coefficients sum to 0, giving 128. Pure red with round 128 gives -9690 + 128
  // = -9562, which floors to -38 after the shift, so U = 90.
  return ((-38 * r - 74 * g + 112 * b + round) >> 8) + 128;
}
constexpr int chroma_v(int r, int g, int b, int round) {
  return ((112 * r - 94 * g - 18 * b + round) >> 8) + 128;
}

template <Layout L>
void row_pair_scalar(const RowPair& rows, std::size_t width) {
  constexpr int round = L == Layout::Nv12 ? 128 : 0;
  // Each step converts one 2x2 block, so width must be even.
  for (std::size_t x = 0; x < width; x += 2) {
    const std::uint8_t* const px[4] = {rows.src0 + 4 * x, rows.src0 + 4 * x + 4, rows.src1 + 4 * x,
                                       rows.src1 + 4 * x + 4};
    std::uint8_t* const y[4] = {rows.y0 + x, rows.y0 + x + 1, rows.y1 + x, rows.y1 + x + 1};
    int sum_b = 0, sum_g = 0, sum_r = 0;
    for (int k = 0; k < 4; ++k) {
      // Bytes 0, 1 and 2 of a pixel are blue, green and red; byte 3 is never read.
      const int b = px[k][0], g = px[k][1], r = px[k][2];
      *y[k] = static_cast<std::uint8_t>(luma(r, g, b, round));
      sum_b += b;
      sum_g += g;
      sum_r += r;
    }
    // The +2 rounds the mean of four to nearest: sums of 1019 give 1021 >> 2 = 255.
    const int b = (sum_b + 2) >> 2, g = (sum_g + 2) >> 2, r = (sum_r + 2) >> 2;
    const auto u = static_cast<std::uint8_t>(chroma_u(r, g, b, round));
    const auto v = static_cast<std::uint8_t>(chroma_v(r, g, b, round));
    // NV12 puts U and V side by side at bytes x and x + 1 of one chroma row; I420 writes one byte
    // at x / 2 in each of two planes.
    if constexpr (L == Layout::Nv12) {
      rows.u[x] = u;
      rows.u[x + 1] = v;
    } else {
      rows.u[x / 2] = u;
      rows.v[x / 2] = v;
    }
  }
}

}  // namespace

void nv12_row_pair_scalar(const RowPair& rows, std::size_t width) {
  row_pair_scalar<Layout::Nv12>(rows, width);
}
void i420_row_pair_scalar(const RowPair& rows, std::size_t width) {
  row_pair_scalar<Layout::I420>(rows, width);
}

}  // namespace detail

namespace {

using detail::RowPair;
using detail::RowPairKernel;

struct Kernels {
  RowPairKernel nv12;
  RowPairKernel i420;
};

// Scalar, and any value not listed, falls through to the scalar kernels.
Kernels kernels_for(ConvertPath path) {
  switch (path) {
    case ConvertPath::Avx512:
      return {detail::nv12_row_pair_avx512, detail::i420_row_pair_avx512};
    case ConvertPath::Avx2:
      return {detail::nv12_row_pair_avx2, detail::i420_row_pair_avx2};
    case ConvertPath::Sse2:
      return {detail::nv12_row_pair_sse2, detail::i420_row_pair_sse2};
    case ConvertPath::Scalar:
      break;
  }
  return {detail::nv12_row_pair_scalar, detail::i420_row_pair_scalar};
}

// Everything a row pair needs to find its rows; `chroma_row` is the byte length of one
// chroma row per plane (NV12: width, I420: width / 2).
struct Picture {
  const std::uint8_t* source;
  std::size_t stride;
  std::size_t width;
  std::size_t height;
  std::uint8_t* y;
  std::uint8_t* u;
  std::uint8_t* v;
  std::size_t chroma_row;

  // `more` tells whether the caller goes on to the next pair.
  RowPair rows(std::size_t pair, bool more) const {
    // Pair p starts at source row 2p. Y rows are exactly width bytes long, with no padding.
    const std::uint8_t* src0 = source + 2 * pair * stride;
    std::uint8_t* y0 = y + 2 * pair * width;
    // The next-row pointers are set only when the same call goes on to pair + 1, so a kernel's
    // prefetch never points past the range it was given.
    const std::uint8_t* next0 = more ? src0 + 2 * stride : nullptr;
    return {src0,
            src0 + stride,
            y0,
            y0 + width,
            u + pair * chroma_row,
            v == nullptr ? nullptr : v + pair * chroma_row,
            next0,
            more ? next0 + stride : nullptr};
  }
};

Result<void> check(ConvertPath path, std::span<const std::uint8_t> source, std::size_t stride,
                   std::size_t width, std::size_t height, std::span<std::uint8_t> picture) {
  // The path is checked even for an empty picture.
  if (!convert_path_supported(path)) {
    return fail("colour conversion: the processor lacks the requested instruction set");
  }
  // An empty picture succeeds without reading either buffer.
  if (width == 0 || height == 0) return {};
  const std::size_t row = width * 4;
  // Because width > 0 here, stride >= row also makes stride nonzero, which the division below
  // needs.
  if (stride < row) {
    return fail("colour conversion: stride " + std::to_string(stride) +
                " is shorter than a row of " + std::to_string(row) + " bytes");
  }
  // (height - 1) * stride + row, without overflow for an absurd stride.
  if (source.size() < row || (source.size() - row) / stride < height - 1) {
    return fail("colour conversion: source of " + std::to_string(source.size()) +
                " bytes is too short for " + std::to_string(height) + " rows of stride " +
                std::to_string(stride));
  }
  // This is w * h luma bytes plus half as many chroma bytes: 4x2 needs 12.
  const std::size_t size = width * height * 3 / 2;
  if (picture.size() < size) {
    return fail("colour conversion: picture buffer holds " + std::to_string(picture.size()) +
                " bytes, needs " + std::to_string(size));
  }
  return {};
}

void convert(RowPairKernel kernel, RowPool* pool, const Picture& p) {
  // This converts pairs begin to end - 1.
  const auto rows = [&](std::size_t begin, std::size_t end) {
    for (std::size_t pair = begin; pair < end; ++pair) {
      kernel(p.rows(pair, pair + 1 < end), p.width);
    }
  };
  if (pool == nullptr) {
    // h is even here, so height / 2 covers every row.
    rows(0, p.height / 2);
  } else {
    pool->parallel_for(p.height / 2, rows);
  }
}

}  // namespace

bool convert_path_supported(ConvertPath path) {
  switch (path) {
    case ConvertPath::Scalar:
      return true;
    case ConvertPath::Sse2:
      return __builtin_cpu_supports("sse2");
    case ConvertPath::Avx2:
      return __builtin_cpu_supports("avx2");
    case ConvertPath::Avx512:
      // The AVX-512 kernels use byte and word instructions as well, so both features are required.
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw");
  }
  return false;
}

ConvertPath best_convert_path() {
  // A function-local static is initialised once, even with concurrent callers.
  // __builtin_cpu_init() runs before the feature queries.
  static const ConvertPath best = [] {
    __builtin_cpu_init();
    if (convert_path_supported(ConvertPath::Avx512)) return ConvertPath::Avx512;
    if (convert_path_supported(ConvertPath::Avx2)) return ConvertPath::Avx2;
    if (convert_path_supported(ConvertPath::Sse2)) return ConvertPath::Sse2;
    return ConvertPath::Scalar;
  }();
  return best;
}

Result<void> convert_bgra_to_nv12(ConvertPath path, RowPool* pool,
                                  std::span<const std::uint8_t> source, std::size_t stride,
                                  std::uint32_t width, std::uint32_t height,
                                  std::span<std::uint8_t> nv12) {
  // Clearing bit 0 rounds down to even, so 1921 becomes 1920 and the odd last column is never
  // read.
  const std::size_t w = width & ~1u, h = height & ~1u;
  // check() returns its error, or success when w or h is 0, in which case no conversion runs.
  if (auto ok = check(path, source, stride, w, h, nv12); !ok || w == 0 || h == 0) return ok;
  std::uint8_t* const y = nv12.data();
  // Chroma follows the w * h Y bytes. With v null, each chroma row is w bytes of interleaved U/V.
  convert(kernels_for(path).nv12, pool, {source.data(), stride, w, h, y, y + w * h, nullptr, w});
  return {};
}

Result<void> convert_bgra_to_i420(ConvertPath path, RowPool* pool,
                                  std::span<const std::uint8_t> source, std::size_t stride,
                                  std::uint32_t width, std::uint32_t height,
                                  std::span<std::uint8_t> i420) {
  const std::size_t w = width & ~1u, h = height & ~1u;
  if (auto ok = check(path, source, stride, w, h, i420); !ok || w == 0 || h == 0) return ok;
  std::uint8_t* const y = i420.data();
  std::uint8_t* const u = y + w * h;
  // The U plane holds (w / 2) * (h / 2) bytes and V follows it: 4x2 gives Y 8, U 2, V 2.
  std::uint8_t* const v = u + (w / 2) * (h / 2);
  convert(kernels_for(path).i420, pool, {source.data(), stride, w, h, y, u, v, w / 2});
  return {};
}

Result<void> bgra_to_nv12(std::span<const std::uint8_t> source, std::size_t stride,
                          std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> nv12) {
  // The caller's stride is kept, so padded or odd-sized rows need no copy.
  return convert_bgra_to_nv12(best_convert_path(), &RowPool::shared(), source, stride, width,
                              height, nv12);
}

Result<void> bgra_to_i420(std::span<const std::uint8_t> source, std::uint32_t width,
                          std::uint32_t height, std::span<std::uint8_t> i420) {
  // The packed stride comes from the unrounded width and is computed in size_t, so width * 4
  // cannot wrap in 32 bits. The null pool keeps the work on the calling thread.
  return convert_bgra_to_i420(best_convert_path(), nullptr, source, std::size_t{width} * 4, width,
                              height, i420);
}

}  // namespace crv::encode
