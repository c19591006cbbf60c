// SSE2, AVX2 and AVX-512 row-pair kernels. Every intermediate of the reference formulas, with a
// bias added, is a value in 0..65535, so wrapping 16-bit multiplies and adds followed by a
// logical shift give exactly the reference's floored results:
//   luma:   ((x + round) >> 8) + 16  == (x + round + 16 * 256) >>> 8,   x in 0..56100
//   chroma: ((x + round) >> 8) + 128 == (x + round + 128 * 256) >>> 8,  x in -28560..28560
// Blocks are 16 (SSE2), 32 (AVX2) or 64 (AVX-512) pixels; a width that is not a multiple ends
// with one block that overlaps the previous one, rewriting the same bytes, so no load passes the
// row's end, and a width below the block goes to the next smaller kernel.
// AVX2 and AVX-512 code is compiled per function, and its helpers always inline, so that the
// rest of the build keeps the baseline instruction set and no 256- or 512-bit value crosses a
// call.
// GCC 12's AVX-512 headers start many intrinsics from a self-initialised "undefined" vector,
// which -Wmaybe-uninitialized reports wherever they inline.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include "encode/colour_convert_kernels.h"

#define CRV_AVX2 __attribute__((target("avx2"), always_inline)) inline

namespace crv::encode::detail {
namespace {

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

// ---- AVX2: 32 pixels of each row a step, on the interleaved pixels ----
//
// The formulation of the AVX-512 kernel below, which explains its ranges, at half the width.
// Packs work within 128-bit lanes, so each row's 32 pixels are loaded as four registers that
// hold pixels 4k..4k+3 in the low lane and 4k+16..4k+19 in the high one (k = 0..3): after the
// packs, luma and NV12 chroma come out in order, and I420 needs one permutation.

// The four pixels from p in the low lane, the four from p + 64 in the high one.
CRV_AVX2 __m256i load_split256(const std::uint8_t* p) {
  return _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 64)), 1);
}

// 8 pixels' luma sums less 128 * 220, as 32-bit values.
CRV_AVX2 __m256i luma_sums256(__m256i px) {
  const __m256i coeffs = _mm256_set1_epi32(25 | 129 << 8 | 66 << 16);
  const __m256i pairs = _mm256_maddubs_epi16(coeffs, _mm256_xor_si256(px, _mm256_set1_epi8(-128)));
  return _mm256_madd_epi16(pairs, _mm256_set1_epi16(1));
}

// The four registers of a row's 32 pixels, each load_split256() of 16 bytes further on. Held
// as named values, not an array: GCC copies such an array through the stack, and the reloads
// stall on the store forwarding.
struct Row256 {
  __m256i p0, p1, p2, p3;
};

CRV_AVX2 Row256 load_row256(const std::uint8_t* p) {
  return {load_split256(p), load_split256(p + 16), load_split256(p + 32), load_split256(p + 48)};
}

template <Layout L>
CRV_AVX2 void luma_row256(const Row256& px, std::uint8_t* y) {
  const __m256i bias = _mm256_set1_epi16(static_cast<short>(kLumaBias<L> + 128 * 220));
  const __m256i lo = _mm256_packs_epi32(luma_sums256(px.p0), luma_sums256(px.p1));
  const __m256i hi = _mm256_packs_epi32(luma_sums256(px.p2), luma_sums256(px.p3));
  const __m256i bytes = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(lo, bias), 8),
                                            _mm256_srli_epi16(_mm256_add_epi16(hi, bias), 8));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y), bytes);
}

// Per 4 pixels: B0 B1 G0 G1 R0 R1 A0 A1 B2 B3 G2 G3 R2 R3 A2 A3, summed in pairs.
CRV_AVX2 __m256i pair_sums256(__m256i px) {
  const __m256i pairs = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4,
                                         1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  return _mm256_maddubs_epi16(_mm256_shuffle_epi8(px, pairs), _mm256_set1_epi8(1));
}

// The block means of two registers of both rows, B G R A bytes per chroma position.
CRV_AVX2 __m256i means256(__m256i top0, __m256i bottom0, __m256i top1, __m256i bottom1) {
  const __m256i two = _mm256_set1_epi16(2);
  const __m256i m0 =
      _mm256_add_epi16(_mm256_add_epi16(pair_sums256(top0), pair_sums256(bottom0)), two);
  const __m256i m1 =
      _mm256_add_epi16(_mm256_add_epi16(pair_sums256(top1), pair_sums256(bottom1)), two);
  return _mm256_packus_epi16(_mm256_srli_epi16(m0, 2), _mm256_srli_epi16(m1, 2));
}

// Chroma sums of 16 positions (`lo` and `hi` as from means256()) plus the bias, as 16-bit
// values in 0..65535; `coeffs` as kU and kV below. The sums themselves, in -28560..28560, pass
// packssdw exactly.
template <Layout L>
CRV_AVX2 __m256i chroma256(__m256i lo, __m256i hi, int coeffs) {
  const __m256i c = _mm256_set1_epi32(coeffs), one = _mm256_set1_epi16(1);
  const __m256i s = _mm256_packs_epi32(_mm256_madd_epi16(_mm256_maddubs_epi16(lo, c), one),
                                       _mm256_madd_epi16(_mm256_maddubs_epi16(hi, c), one));
  return _mm256_add_epi16(s, _mm256_set1_epi16(kChromaBias<L>));
}

constexpr int coeff_bytes(int b, int g, int r) {
  return (b & 0xFF) | (g & 0xFF) << 8 | (r & 0xFF) << 16;
}
constexpr int kU = coeff_bytes(112, -74, -38);
constexpr int kV = coeff_bytes(-18, -94, 112);

template <Layout L>
CRV_AVX2 void block_avx2(const RowPair& rows, std::size_t x) {
  const Row256 top = load_row256(rows.src0 + 4 * x);
  const Row256 bottom = load_row256(rows.src1 + 4 * x);
  luma_row256<L>(top, rows.y0 + x);
  luma_row256<L>(bottom, rows.y1 + x);

  // Chroma positions 0-3 | 8-11 in `lo`, 4-7 | 12-15 in `hi`.
  const __m256i lo = means256(top.p0, bottom.p0, top.p1, bottom.p1);
  const __m256i hi = means256(top.p2, bottom.p2, top.p3, bottom.p3);
  const __m256i u = chroma256<L>(lo, hi, kU), v = chroma256<L>(lo, hi, kV);
  if constexpr (L == Layout::Nv12) {
    // U in the low byte of each word, V in the high one.
    _mm256_storeu_si256(
        reinterpret_cast<__m256i*>(rows.u + x),
        _mm256_or_si256(_mm256_srli_epi16(u, 8), _mm256_and_si256(v, _mm256_set1_epi16(-256))));
  } else {
    // u0..7 v0..7 | u8..15 v8..15, then the middle quarters swapped.
    const __m256i uv = _mm256_permute4x64_epi64(
        _mm256_packus_epi16(_mm256_srli_epi16(u, 8), _mm256_srli_epi16(v, 8)),
        _MM_SHUFFLE(3, 1, 2, 0));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.u + x / 2), _mm256_castsi256_si128(uv));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(rows.v + x / 2), _mm256_extracti128_si256(uv, 1));
  }
}

// Asks for the cache lines from p on that hold `lines` x 64 bytes.
__attribute__((always_inline)) inline void prefetch_lines(const std::uint8_t* p, int lines) {
  for (int i = 0; i < lines; ++i) {
    _mm_prefetch(reinterpret_cast<const char*>(p + 64 * i), _MM_HINT_T0);
  }
}

// How far ahead, in pixels, the vector loops ask for source lines. The hardware's own
// prefetching leaves them waiting on memory for large pictures, so each step asks for the lines
// kAhead pixels on, as far as the row goes, and the last steps for the start of the next pair's
// rows.
constexpr std::size_t kAhead = 256;

template <Layout L>
__attribute__((target("avx2"))) void row_pair_avx2(const RowPair& rows, std::size_t width) {
  if (width < 32) {
    row_pair_sse2<L>(rows, width);
    return;
  }
  std::size_t x = 0;
  for (; x + kAhead + 32 <= width; x += 32) {
    prefetch_lines(rows.src0 + 4 * (x + kAhead), 2);
    prefetch_lines(rows.src1 + 4 * (x + kAhead), 2);
    block_avx2<L>(rows, x);
  }
  if (rows.next0 != nullptr) {
    for (std::size_t p = 0; p + 32 <= kAhead && p + 32 <= width; p += 32) {
      prefetch_lines(rows.next0 + 4 * p, 2);
      prefetch_lines(rows.next1 + 4 * p, 2);
    }
  }
  for (; x + 32 <= width; x += 32) block_avx2<L>(rows, x);
  if (x < width) block_avx2<L>(rows, width - 32);
}

// ---- AVX-512BW: 64 pixels of each row a step, on the interleaved pixels ----
//
// No planes here. Luma is one pmaddubsw per 16 pixels with the coefficients as the unsigned
// operand and the pixels, less 128 (XOR 0x80), as the signed one:
//   words 25 (b-128) + 129 (g-128) in -19712..19558 and 66 (r-128) + 0 in -8448..8382,
// so nothing saturates; pmaddwd adds each pixel's pair to 66R + 129G + 25B - 128 * 220, in
// -28160..27940, which packssdw keeps exact. Adding the luma bias and 128 * 220 then gives the
// unsigned 16-bit x + round + 16 * 256 of the luma line above, at most 60324.
// Chroma: a shuffle puts each channel's horizontal pair side by side within every 4 pixels,
// pmaddubsw with ones sums the pairs (at most 510), the rows add (at most 1020), and (+2) >> 2
// gives the block means, which packuswb turns into a B G R A dword per chroma position. One
// pmaddubsw with the signed coefficients (112, -74, -38, 0 for U) gives the words 112B - 74G in
// -18870..28560 and -38R + 0 in -9690..0 (V: -18B - 94G in -28560..0 and 112R), again
// unsaturated; pmaddwd adds them in 32 bits, where the chroma bias goes on.
// Packs work within 128-bit lanes, so luma and chroma leave in an order that one permutation
// per store puts right.

#define CRV_AVX512 __attribute__((target("avx512f,avx512bw"), always_inline)) inline

CRV_AVX512 __m512i load512(const std::uint8_t* p) { return _mm512_loadu_si512(p); }

// 16 pixels' luma sums less 128 * 220, as 32-bit values.
CRV_AVX512 __m512i luma_sums512(__m512i px) {
  const __m512i coeffs = _mm512_set1_epi32(25 | 129 << 8 | 66 << 16);
  const __m512i pairs = _mm512_maddubs_epi16(coeffs, _mm512_xor_si512(px, _mm512_set1_epi8(-128)));
  return _mm512_madd_epi16(pairs, _mm512_set1_epi16(1));
}

// Dword d of 128-bit lane l holds the 4 bytes that belong at dword 4 d + l.
CRV_AVX512 __m512i in_order512(__m512i v) {
  return _mm512_permutexvar_epi32(
      _mm512_setr_epi32(0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15), v);
}

template <Layout L>
CRV_AVX512 void luma_row512(const __m512i (&px)[4], std::uint8_t* y) {
  const __m512i bias = _mm512_set1_epi16(static_cast<short>(kLumaBias<L> + 128 * 220));
  const __m512i lo = _mm512_packs_epi32(luma_sums512(px[0]), luma_sums512(px[1]));
  const __m512i hi = _mm512_packs_epi32(luma_sums512(px[2]), luma_sums512(px[3]));
  const __m512i bytes = _mm512_packus_epi16(_mm512_srli_epi16(_mm512_add_epi16(lo, bias), 8),
                                            _mm512_srli_epi16(_mm512_add_epi16(hi, bias), 8));
  _mm512_storeu_si512(y, in_order512(bytes));
}

// Per 4 pixels: B0 B1 G0 G1 R0 R1 A0 A1 B2 B3 G2 G3 R2 R3 A2 A3, summed in pairs.
CRV_AVX512 __m512i pair_sums512(__m512i px) {
  const __m512i pairs =
      _mm512_broadcast_i32x4(_mm_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15));
  return _mm512_maddubs_epi16(_mm512_shuffle_epi8(px, pairs), _mm512_set1_epi8(1));
}

// The block means of two 16-pixel groups of both rows, B G R A bytes per chroma position.
CRV_AVX512 __m512i means512(__m512i top0, __m512i bottom0, __m512i top1, __m512i bottom1) {
  const __m512i two = _mm512_set1_epi16(2);
  const __m512i m0 =
      _mm512_add_epi16(_mm512_add_epi16(pair_sums512(top0), pair_sums512(bottom0)), two);
  const __m512i m1 =
      _mm512_add_epi16(_mm512_add_epi16(pair_sums512(top1), pair_sums512(bottom1)), two);
  return _mm512_packus_epi16(_mm512_srli_epi16(m0, 2), _mm512_srli_epi16(m1, 2));
}

// Chroma of 16 positions plus the bias, as 32-bit values in 0..65535.
template <Layout L>
CRV_AVX512 __m512i chroma512(__m512i means, int coeffs) {
  const __m512i s = _mm512_madd_epi16(_mm512_maddubs_epi16(means, _mm512_set1_epi32(coeffs)),
                                      _mm512_set1_epi16(1));
  return _mm512_add_epi32(s, _mm512_set1_epi32(static_cast<std::uint16_t>(kChromaBias<L>)));
}

// NV12 chroma of 16 positions, U in the low byte of each word and V in the high one:
// ((V + bias) & 0xFF00) | (U + bias) >> 8.
template <Layout L>
CRV_AVX512 __m512i uv512(__m512i means) {
  return _mm512_ternarylogic_epi32(chroma512<L>(means, kV), _mm512_set1_epi32(0xFF00),
                                   _mm512_srli_epi32(chroma512<L>(means, kU), 8), 0xEA);
}

template <Layout L>
CRV_AVX512 void block_avx512(const RowPair& rows, std::size_t x) {
  __m512i top[4], bottom[4];
  for (int i = 0; i < 4; ++i) {
    top[i] = load512(rows.src0 + 4 * x + 64 * i);
    bottom[i] = load512(rows.src1 + 4 * x + 64 * i);
  }
  luma_row512<L>(top, rows.y0 + x);
  luma_row512<L>(bottom, rows.y1 + x);

  // Dword d of lane l: chroma positions 2l + {0, 1, 8, 9}[d] in `lo`, 16 more in `hi`.
  const __m512i lo = means512(top[0], bottom[0], top[1], bottom[1]);
  const __m512i hi = means512(top[2], bottom[2], top[3], bottom[3]);
  if constexpr (L == Layout::Nv12) {
    // Words 0-7 of lane l: chroma positions 2l + {0, 1, 8, 9, 16, 17, 24, 25}.
    _mm512_storeu_si512(rows.u + x, in_order512(_mm512_packus_epi32(uv512<L>(lo), uv512<L>(hi))));
  } else {
    const __m512i u = _mm512_packus_epi32(_mm512_srli_epi32(chroma512<L>(lo, kU), 8),
                                          _mm512_srli_epi32(chroma512<L>(hi, kU), 8));
    const __m512i v = _mm512_packus_epi32(_mm512_srli_epi32(chroma512<L>(lo, kV), 8),
                                          _mm512_srli_epi32(chroma512<L>(hi, kV), 8));
    // Byte pair w of lane l: U (w < 4) or V of positions 2 (l + 4 (w % 4)) and the next.
    const __m512i order =
        _mm512_set_epi16(31, 23, 15, 7, 30, 22, 14, 6, 29, 21, 13, 5, 28, 20, 12, 4, 27, 19, 11, 3,
                         26, 18, 10, 2, 25, 17, 9, 1, 24, 16, 8, 0);
    const __m512i uv = _mm512_permutexvar_epi16(order, _mm512_packus_epi16(u, v));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.u + x / 2), _mm512_castsi512_si256(uv));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(rows.v + x / 2),
                        _mm512_extracti64x4_epi64(uv, 1));
  }
}

template <Layout L>
__attribute__((target("avx512f,avx512bw"))) void row_pair_avx512(const RowPair& rows,
                                                                 std::size_t width) {
  if (width < 64) {
    row_pair_avx2<L>(rows, width);
    return;
  }
  std::size_t x = 0;
  for (; x + kAhead + 64 <= width; x += 64) {
    prefetch_lines(rows.src0 + 4 * (x + kAhead), 4);
    prefetch_lines(rows.src1 + 4 * (x + kAhead), 4);
    block_avx512<L>(rows, x);
  }
  if (rows.next0 != nullptr) {
    for (std::size_t p = 0; p + 64 <= kAhead && p + 64 <= width; p += 64) {
      prefetch_lines(rows.next0 + 4 * p, 4);
      prefetch_lines(rows.next1 + 4 * p, 4);
    }
  }
  for (; x + 64 <= width; x += 64) block_avx512<L>(rows, x);
  if (x < width) block_avx512<L>(rows, width - 64);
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

__attribute__((target("avx512f,avx512bw"))) void nv12_row_pair_avx512(const RowPair& rows,
                                                                      std::size_t width) {
  row_pair_avx512<Layout::Nv12>(rows, width);
}
__attribute__((target("avx512f,avx512bw"))) void i420_row_pair_avx512(const RowPair& rows,
                                                                      std::size_t width) {
  row_pair_avx512<Layout::I420>(rows, width);
}

}  // namespace crv::encode::detail
