#include <windows.h>
// after windows.h
#include <dpapi.h>

#include <cstdint>

#include "base/secret_protect.h"
#include "base/win_error.h"

namespace crv {
namespace {

// Copies the buffer that DPAPI allocated and releases it, wiping it first when it held the
// clear text.
std::string take_blob(DATA_BLOB& out, bool wipe) {
  std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (wipe) SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  return bytes;
}

Result<DATA_BLOB> as_data_blob(std::string_view bytes) {
  if (bytes.size() > UINT32_MAX) return fail("data too large to protect");
  // DPAPI refuses a null buffer even when its length is 0.
  static BYTE empty = 0;
  DATA_BLOB blob;
  blob.cbData = static_cast<DWORD>(bytes.size());
  blob.pbData = bytes.empty() ? &empty : reinterpret_cast<BYTE*>(const_cast<char*>(bytes.data()));
  return blob;
}

}  // namespace

Result<std::string> protect_secret(std::string_view bytes, SecretScope scope) {
  auto in = as_data_blob(bytes);
  if (!in) return fail(in.error());
  DATA_BLOB out{};
  if (!CryptProtectData(&*in, nullptr, nullptr, nullptr, nullptr, dpapi_flags(scope), &out)) {
    return fail(last_error("CryptProtectData"));
  }
  return take_blob(out, false);
}

Result<std::string> unprotect_secret(std::string_view blob, SecretScope scope) {
  auto in = as_data_blob(blob);
  if (!in) return fail(in.error());
  DATA_BLOB out{};
  if (!CryptUnprotectData(&*in, nullptr, nullptr, nullptr, nullptr, dpapi_flags(scope), &out)) {
    return fail(last_error("CryptUnprotectData"));
  }
  return take_blob(out, true);
}

}  // namespace crv
