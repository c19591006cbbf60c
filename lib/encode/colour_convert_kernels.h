// Row-pair kernels behind colour_convert.h, one per picture layout and instruction set. Each
// converts two source rows of `width` pixels (even, at least 2) into two Y rows and one row of
// chroma, and reads and writes nothing outside those rows.
#pragma once

#include <cstddef>
#include <cstdint>

namespace crv::encode::detail {

struct RowPair {
  const std::uint8_t* src0;
  const std::uint8_t* src1;
  std::uint8_t* y0;
  std::uint8_t* y1;
  std::uint8_t* u;  // NV12: the interleaved chroma row
  std::uint8_t* v;  // I420 only
  // The source rows of the pair this thread converts next, or null: kernels may prefetch their
  // first bytes, never read them.
  const std::uint8_t* next0;
  const std::uint8_t* next1;
};

// The chroma layout a kernel writes: NV12 (U and V interleaved in one plane) or I420 (two planes).
enum class Layout { Nv12, I420 };

using RowPairKernel = void (*)(const RowPair& rows, std::size_t width);

void nv12_row_pair_scalar(const RowPair& rows, std::size_t width);
void i420_row_pair_scalar(const RowPair& rows, std::size_t width);
void nv12_row_pair_sse2(const RowPair& rows, std::size_t width);
void i420_row_pair_sse2(const RowPair& rows, std::size_t width);
void nv12_row_pair_avx2(const RowPair& rows, std::size_t width);
void i420_row_pair_avx2(const RowPair& rows, std::size_t width);
void nv12_row_pair_avx512(const RowPair& rows, std::size_t width);
void i420_row_pair_avx512(const RowPair& rows, std::size_t width);

}  // namespace crv::encode::detail
