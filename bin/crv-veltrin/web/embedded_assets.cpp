/*
 * Inflates an asset's brotli stream into a buffer of exactly its recorded size, and returns
 * nothing when decoding fails or yields a different size.
 */
#include "crv-veltrin/web/embedded_assets.h"

#include <brotli/decode.h>

namespace crv {

std::optional<std::string> decode_embedded_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t decoded = out.size();
  if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                              reinterpret_cast<std::uint8_t*>(out.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != asset.size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace crv
