// Fuzz target: any bytes into the data-channel decoder. A message that decodes must survive
// re-encoding: decoding our own encoding gives the same value again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "crv-proto/data_message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace crv::proto;
  auto decoded = decode_data_message(std::span(data, size));
  if (!decoded) {
    // The text is what a debug log would show; building it must be safe for any failure.
    if (decoded.error().text().empty()) std::abort();
    drop_decode_error(std::move(decoded.error()));
    return 0;
  }
  const Bytes encoded = encode_data_message(*decoded);
  const auto again = decode_data_message(encoded);
  if (!again) {
    std::fprintf(stderr, "our own encoding does not decode: %s\n", again.error().text().c_str());
    std::abort();
  }
  // Equal encodings are equal values (floats compared bit for bit, NaN included).
  if (encode_data_message(*again) != encoded) {
    std::fprintf(stderr, "the value changed on re-encoding\n");
    std::abort();
  }
  return 0;
}
