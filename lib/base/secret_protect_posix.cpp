// Stand-in for DPAPI on Linux. A blob is the clear bytes behind a header that records the scope
// and the user id it was made for, and a SHA-256 digest of the bytes:
//   "crvdpapi" | version 1 | scope 'u' or 'm' | uid (4 bytes, little-endian) | digest (32) | bytes
// Opening checks the digest, the scope and, for user scope, the user. It encrypts nothing: the
// file's permissions are the only protection. It is stricter than DPAPI in one way: DPAPI opens
// a machine-scope blob whatever scope the caller passes; here the scopes must match, so that a
// mix-up shows in tests.
#include <unistd.h>

#include <cstdint>

#include "base/crypto.h"
#include "base/secret_protect.h"

namespace crv {
namespace {

constexpr std::string_view kMagic = "crvdpapi";
constexpr std::size_t kHeaderSize = kMagic.size() + 1 + 1 + 4 + 32;

char scope_byte(SecretScope scope) { return scope == SecretScope::machine ? 'm' : 'u'; }

const char* scope_name(SecretScope scope) {
  return scope == SecretScope::machine ? "machine" : "user";
}

}  // namespace

Result<std::string> protect_secret(std::string_view bytes, SecretScope scope) {
  std::string blob(kMagic);
  blob += '\x01';
  blob += scope_byte(scope);
  const std::uint32_t uid = ::getuid();
  for (int i = 0; i < 4; ++i) blob += static_cast<char>((uid >> (8 * i)) & 0xff);
  blob += crypto::as_bytes(crypto::sha256(bytes));
  blob += bytes;
  return blob;
}

Result<std::string> unprotect_secret(std::string_view blob, SecretScope scope) {
  if (blob.size() < kHeaderSize || !blob.starts_with(kMagic) || blob[kMagic.size()] != '\x01') {
    return fail("protected data is not in the expected format");
  }
  const std::string_view bytes = blob.substr(kHeaderSize);
  const auto digest = crypto::sha256(bytes);
  if (crypto::as_bytes(digest) != blob.substr(kMagic.size() + 6, 32)) {
    return fail("protected data is corrupt");
  }
  const char made_for = blob[kMagic.size() + 1];
  if (made_for != scope_byte(scope)) {
    const SecretScope other =
        scope == SecretScope::machine ? SecretScope::user : SecretScope::machine;
    if (made_for != scope_byte(other)) return fail("protected data is not in the expected format");
    return fail(std::string("protected data was made for the ") + scope_name(other) +
                " scope, not the " + scope_name(scope) + " scope");
  }
  if (scope == SecretScope::user) {
    std::uint32_t uid = 0;
    for (int i = 0; i < 4; ++i) {
      uid |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[kMagic.size() + 2 + i]))
             << (8 * i);
    }
    if (uid != ::getuid()) return fail("protected data was made for another user");
  }
  return std::string(bytes);
}

}  // namespace crv
