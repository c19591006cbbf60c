// Test helpers for the update code: a signing key with its key set, signed manifest bodies, and
// a private temporary folder removed afterwards.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"

namespace crv {

// A function-local static: built once on first use and shared by every test, so signatures and key
// sets agree across calls.
inline const crypto::Ed25519KeyPair& test_update_key() {
  static const auto key = crypto::Ed25519KeyPair::from_seed(crypto::Ed25519Seed{7});
  return key;
}

// A key set of the embedded shape holding a single key, with any kid and any base64 text, valid or
// not.
inline std::string update_key_set(std::string_view kid, std::string_view public_key_base64) {
  return Json{{"$comment", "test"}, {"keys", {{{"kid", kid}, {"publicKey", public_key_base64}}}}}
      .dump();
}

inline std::string test_update_key_set() {
  return update_key_set("test-k1", base64_encode(crypto::as_bytes(test_update_key().public_key())));
}

// The signature covers the exact manifest string passed in, before it is escaped into the outer
// JSON.
inline std::string test_signed_manifest(const std::string& manifest,
                                        std::string_view kid = "test-k1") {
  return Json{{"manifest", manifest},
              {"signature", base64_encode(crypto::as_bytes(test_update_key().sign(manifest)))},
              {"keyId", kid}}
      .dump();
}

// A new folder under the system temp directory, its name drawn from two random_device values and
// removed with all its contents on destruction. Copying is deleted so that only one object ever
// removes it.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("crv-update-test-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~TempFolder() {
    std::error_code ignored;
    // The error_code overload keeps the destructor from throwing when removal fails.
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace crv
