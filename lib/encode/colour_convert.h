// BGRA screen images to the 8-bit 4:2:0 pictures the H.264 encoders take: NV12 for the hardware
// encoder, I420 for the software one. BT.601 studio-swing coefficients with 8 fractional bits;
// NV12 rounds (+128 before each shift), I420 truncates. Chroma is the mean of each 2x2 block.
//
// Only the even part of the source is converted (an odd last column or row is not read), so a
// frame with an odd size needs no cropped copy when its stride is passed. Rows are read up to
// their last converted pixel, never into the padding beyond. A scalar reference sits beside SSE2,
// AVX2 and AVX-512 forms that give the same bytes; the fastest one the processor runs is chosen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace crv::encode {

class RowPool;

enum class ConvertPath : std::uint8_t { Scalar, Sse2, Avx2, Avx512 };

[[nodiscard]] bool convert_path_supported(ConvertPath path);
// The fastest path this processor runs, decided once.
[[nodiscard]] ConvertPath best_convert_path();

// Bytes of a 4:2:0 picture for a source of width x height: the even part, 1.5 bytes a pixel.
[[nodiscard]] constexpr std::size_t picture_size_420(std::uint32_t width, std::uint32_t height) {
  return std::size_t{width & ~1u} * (height & ~1u) * 3 / 2;
}

// Source rows of `width` BGRA pixels, `stride` bytes apart, into an NV12 picture (Y plane, then
// interleaved U/V). Row pairs are spread over RowPool::shared(). Fails, writing nothing, when
// the stride is shorter than a row or a buffer is too small.
Result<void> bgra_to_nv12(std::span<const std::uint8_t> source, std::size_t stride,
                          std::uint32_t width, std::uint32_t height, std::span<std::uint8_t> nv12);

// Tightly packed source rows (stride width x 4) into an I420 picture (Y, U, V planes) on the
// calling thread.
Result<void> bgra_to_i420(std::span<const std::uint8_t> source, std::uint32_t width,
                          std::uint32_t height, std::span<std::uint8_t> i420);

// The forms above with the path and the pool chosen by the caller (a null pool runs on the
// calling thread), and any stride. The path must be supported.
Result<void> convert_bgra_to_nv12(ConvertPath path, RowPool* pool,
                                  std::span<const std::uint8_t> source, std::size_t stride,
                                  std::uint32_t width, std::uint32_t height,
                                  std::span<std::uint8_t> nv12);
Result<void> convert_bgra_to_i420(ConvertPath path, RowPool* pool,
                                  std::span<const std::uint8_t> source, std::size_t stride,
                                  std::uint32_t width, std::uint32_t height,
                                  std::span<std::uint8_t> i420);

}  // namespace crv::encode
