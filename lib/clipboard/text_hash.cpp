/*
 * Fingerprints a text by feeding its bytes, then one byte 0xFF, to a SipHash-1-3 hasher.
 */
#include "clipboard/text_hash.h"

#include "base/siphash.h"

namespace crv::clipboard {

std::uint64_t text_hash(std::string_view text) {
  SipHasher13 hasher;
  hasher.write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  hasher.write_le(0xFF, 1);
  return hasher.finish();
}

}  // namespace crv::clipboard
