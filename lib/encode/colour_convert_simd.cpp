// SSE2 and AVX2 row-pair kernels. All arithmetic is on 16-bit lanes: every intermediate of the
// reference formulas, with a bias added, is a value in 0..65535, so wrapping 16-bit multiplies
// and adds followed by a logical shift give exactly the reference's floored results:
//   luma:   ((x + round) >> 8) + 16  == (x + round + 16 * 256) >>> 8,   x in 0..56100
//   chroma: ((x + round) >> 8) + 128 == (x + round + 128 * 256) >>> 8,  x in -28560..28560
// Blocks are 16 (SSE2) or 32 (AVX2) pixels; a width that is not a multiple ends with one block
// that overlaps the previous one, rewriting the same bytes, so no load passes the row's end.
// AVX2 code is compiled per function, and its helpers always inline, so that the rest of the
// build keeps the baseline instruction set and no 256-bit value crosses a call.
#include <immintrin.h>

#include "encode/colour_convert_kernels.h"

#define CRV_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace crv::encode::detail {
namespace {

enum class Layout { Nv12, I420 };

template <Layout L>
constexpr int kRound = L == Layout::Nv12 ? 128 : 0;

template <Layout L>
constexpr short kLumaBias = kRound<L> + 16 * 256;

// Stored as 16-bit lanes; the bit pattern is what matters.
template <Layout L>
constexpr short kChromaBias = static_cast<short>(kRound<L> + 128 * 256);

// ---- SSE2: 16 pixels of each row a step ----

// Eight BGRA pixels as three planes of eight 16-bit values.
struct Planes128 {
  __m128i b, g, r;
};

template <int Shift>
inline __m128i channel(__m128i lo, __m128i hi) {
  const __m128i m = _mm_set1_epi32(0xFF);
  return _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(lo, Shift), m),
                         _mm_and_si128(_mm_srli_epi32(hi, Shift), m));
}

inline Planes128 planes(const std::uint8_t* p) {
  const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
  return {channel<0>(lo, hi), channel<8>(lo, hi), channel<16>(lo, hi)};
}

template <Layout L>
inline __m128i luma(const Planes128& p) {
  __m128i s = _mm_mullo_epi16(p.r, _mm_set1_epi16(66));
  s = _mm_add_epi16(s, _mm_mullo_epi16(p.g, _mm_set1_epi16(129)));
  s = _mm_add_epi16(s, _mm_mullo_epi16(p.b, _mm_set1_epi16(25)));
  return _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(kLumaBias<L>)), 8);
}

// Means of the 2x2 blocks of 16 columns of two rows, as eight 16-bit values.
inline __m128i block_mean(__m128i top_lo, __m128i bottom_lo, __m128i top_hi, __m128i bottom_hi) {
  const __m128i one = _mm_set1_epi16(1);
  const __m128i lo = _mm_madd_epi16(_mm_add_epi16(top_lo, bottom_lo), one);
  const __m128i hi = _mm_madd_epi16(_mm_add_epi16(top_hi, bottom_hi), one);
  const __m128i sum = _mm_packs_epi32(lo, hi);  // at most 1020
  return _mm_srli_epi16(_mm_add_epi16(sum, _mm_set1_epi16(2)), 2);
}

template <Layout L>
inline __m128i chroma(__m128i r, __m128i g, __m128i b, short cr, short cg, short cb) {
  __m128i s = _mm_mullo_epi16(r, _mm_set1_epi16(cr));
  s = _mm_add_epi16(s, _mm_mullo_epi16(g, _mm_set1_epi16(cg)));
  s = _mm_add_epi16(s, _mm_mullo_epi16(b, _mm_set1_epi16(cb)));
  return _mm_srli_epi16(_mm_add_epi16(s, _mm_set1_epi16(kChromaBias<L>)), 8);
}

template <Layout L>
inline void block_sse2(const RowPair& rows, std::size_t x) {
  const Planes128 t0 = planes(rows.src0 + 4 * x), t1 = planes(rows.src0 + 4 * x + 32);
  const Planes128 b0 = planes(rows.src1 + 4 * x), b1 = planes(rows.src1 + 4 * x + 32);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.y0 + x),
                   _mm_packus_epi16(luma<L>(t0), luma<L>(t1)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.y1 + x),
                   _mm_packus_epi16(luma<L>(b0), luma<L>(b1)));

  const __m128i r = block_mean(t0.r, b0.r, t1.r, b1.r);
  const __m128i g = block_mean(t0.g, b0.g, t1.g, b1.g);
  const __m128i b = block_mean(t0.b, b0.b, t1.b, b1.b);
  const __m128i u = chroma<L>(r, g, b, -38, -74, 112);
  const __m128i v = chroma<L>(r, g, b, 112, -94, -18);
  if constexpr (L == Layout::Nv12) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.u + x), _mm_or_si128(u, _mm_slli_epi16(v, 8)));
  } else {
    const __m128i uv = _mm_packus_epi16(u, v);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows.u + x / 2), uv);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(rows.v + x / 2), _mm_srli_si128(uv, 8));
  }
}

template <Layout L>
void row_pair_sse2(const RowPair& rows, std::size_t width) {
  if (width < 16) {
    if constexpr (L == Layout::Nv12) {
      nv12_row_pair_scalar(rows, width);
    } else {
      i420_row_pair_scalar(rows, width);
    }
    return;
  }
  std::size_t x = 0;
  for (; x + 16 <= width; x += 16) block_sse2<L>(rows, x);
  if (x < width) block_sse2<L>(rows, width - 16);
}

// ---- AVX2: 32 pixels of each row a step ----
//
// Shuffles work within 128-bit halves, so the 32 pixels of a row come out of planes256() in
// the order 0-3 8-11 16-19 24-27 | 4-7 12-15 20-23 28-31. Everything after is lane-wise; one
// dword permutation per store puts luma and chroma back in order.

// 32 BGRA pixels as three planes of bytes.
struct Planes256 {
  __m256i b, g, r;
};

CRV_AVX2 __m256i load256(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

CRV_AVX2 Planes256 planes256(const std::uint8_t* p) {
  // Each 4-pixel group becomes B0-3 G0-3 R0-3 A0-3.
  const __m256i group = _mm256_setr_epi8(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 0, 4,
                                         8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15);
  const __m256i q0 = _mm256_shuffle_epi8(load256(p), group);
  const __m256i q1 = _mm256_shuffle_epi8(load256(p + 32), group);
  const __m256i q2 = _mm256_shuffle_epi8(load256(p + 64), group);
  const __m256i q3 = _mm256_shuffle_epi8(load256(p + 96), group);
  const __m256i bg01 = _mm256_unpacklo_epi32(q0, q1), bg23 = _mm256_unpacklo_epi32(q2, q3);
  const __m256i ra01 = _mm256_unpackhi_epi32(q0, q1), ra23 = _mm256_unpackhi_epi32(q2, q3);
  return {_mm256_unpacklo_epi64(bg01, bg23), _mm256_unpackhi_epi64(bg01, bg23),
          _mm256_unpacklo_epi64(ra01, ra23)};
}

// pmaddubsw takes byte pairs: 129 G is split as 67 G beside 25 B and 62 G beside 66 R, so
// that each pair's sum stays below 32768; their 16-bit total (at most 56100) wraps harmlessly.
template <Layout L>
CRV_AVX2 __m256i luma_half256(__m256i bg_pairs, __m256i rg_pairs) {
  const __m256i s =
      _mm256_add_epi16(_mm256_maddubs_epi16(bg_pairs, _mm256_set1_epi16(25 | 67 << 8)),
                       _mm256_maddubs_epi16(rg_pairs, _mm256_set1_epi16(66 | 62 << 8)));
  return _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(kLumaBias<L>)), 8);
}

template <Layout L>
CRV_AVX2 __m256i luma256(const Planes256& p) {
  return _mm256_packus_epi16(
      luma_half256<L>(_mm256_unpacklo_epi8(p.b, p.g), _mm256_unpacklo_epi8(p.r, p.g)),
      luma_half256<L>(_mm256_unpackhi_epi8(p.b, p.g), _mm256_unpackhi_epi8(p.r, p.g)));
}

// Means of the 2x2 blocks of one plane of two rows, as sixteen 16-bit values.
CRV_AVX2 __m256i block_mean256(__m256i top, __m256i bottom) {
  const __m256i one = _mm256_set1_epi8(1);
  const __m256i sum =
      _mm256_add_epi16(_mm256_maddubs_epi16(top, one), _mm256_maddubs_epi16(bottom, one));
  return _mm256_srli_epi16(_mm256_add_epi16(sum, _mm256_set1_epi16(2)), 2);
}

template <Layout L>
CRV_AVX2 __m256i chroma256(__m256i r, __m256i g, __m256i b, short cr, short cg, short cb) {
  __m256i s = _mm256_mullo_epi16(r, _mm256_set1_epi16(cr));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(g, _mm256_set1_epi16(cg)));
  s = _mm256_add_epi16(s, _mm256_mullo_epi16(b, _mm256_set1_epi16(cb)));
  return _mm256_srli_epi16(_mm256_add_epi16(s, _mm256_set1_epi16(kChromaBias<L>)), 8);
}

CRV_AVX2 __m256i in_order(__m256i v) {
  return _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

template <Layout L>
CRV_AVX2 void block_avx2(const RowPair& rows, std::size_t x) {
  const Planes256 top = planes256(rows.src0 + 4 * x);
  const Planes256 bottom = planes256(rows.src1 + 4 * x);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.y0 + x), in_order(luma256<L>(top)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.y1 + x), in_order(luma256<L>(bottom)));

  // Chroma comes out as 0 1 4 5 8 9 12 13 | 2 3 6 7 10 11 14 15.
  const __m256i r = block_mean256(top.r, bottom.r);
  const __m256i g = block_mean256(top.g, bottom.g);
  const __m256i b = block_mean256(top.b, bottom.b);
  const __m256i u = chroma256<L>(r, g, b, -38, -74, 112);
  const __m256i v = chroma256<L>(r, g, b, 112, -94, -18);
  if constexpr (L == Layout::Nv12) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.u + x),
                        in_order(_mm256_or_si256(u, _mm256_slli_epi16(v, 8))));
  } else {
    // u0..7 v0..7 | u8..15 v8..15, then the middle quarters swapped.
    const __m256i uv = _mm256_permute4x64_epi64(_mm256_packus_epi16(in_order(u), in_order(v)),
                                                _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
}

template <Layout L>
__attribute__((target("avx2"))) void row_pair_avx2(const RowPair& rows, std::size_t width) {
  if (width < 32) {
    row_pair_sse2<L>(rows, width);
    return;
  }
  std::size_t x = 0;
  for (; x + 32 <= width; x += 32) block_avx2<L>(rows, x);
  if (x < width) block_avx2<L>(rows, width - 32);
}

}  // namespace

void nv12_row_pair_sse2(const RowPair& rows, std::size_t width) {
  row_pair_sse2<Layout::Nv12>(rows, width);
}
void i420_row_pair_sse2(const RowPair& rows, std::size_t width) {
  row_pair_sse2<Layout::I420>(rows, width);
}
__attribute__((target("avx2"))) void nv12_row_pair_avx2(const RowPair& rows, std::size_t width) {
  row_pair_avx2<Layout::Nv12>(rows, width);
}
__attribute__((target("avx2"))) void i420_row_pair_avx2(const RowPair& rows, std::size_t width) {
  row_pair_avx2<Layout::I420>(rows, width);
}

}  // namespace crv::encode::detail
