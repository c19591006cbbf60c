#include "base/system_info.h"

#include <cstdint>
#include <optional>

#include "base/crypto.h"
#include "base/registry.h"

namespace crv {
namespace {

// Part of every fingerprint ever sent: changing it gives every machine a new identity.
constexpr std::string_view kFingerprintPrefix = "corvane1:";
static_assert(kFingerprintPrefix.size() == 9);

constexpr const char* kCurrentVersionKey = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

std::optional<std::uint32_t> parse_build(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(from, start)) != std::string::npos;
       start = at + from.size()) {
    out.append(text, start, at - start);
    out += to;
  }
  out.append(text, start);
  return out;
}

}  // namespace

std::string machine_fingerprint_of(std::string_view machine_guid) {
  std::string text(kFingerprintPrefix);
  text += machine_guid;
  return crypto::sha256_hex(text);
}

Result<std::string> machine_fingerprint() {
  auto guid = read_registry_string("SOFTWARE\\Microsoft\\Cryptography", "MachineGuid");
  if (!guid) return fail(guid.error());
  return machine_fingerprint_of(*guid);
}

std::string format_os_version(std::string_view product_name, std::string_view display_version,
                              std::string_view current_build) {
  std::string product(product_name);
  // Windows 11 still reports "Windows 10" as its product name; its builds start at 22000.
  if (const auto build = parse_build(current_build); build && *build > 21999) {
    product = replace_all(std::move(product), "Windows 10", "Windows 11");
  }
  std::string text =
      product + " " + std::string(display_version) + " (" + std::string(current_build) + ")";
  return replace_all(std::move(text), "  ", " ");
}

Result<std::string> os_version_string() {
  auto product = read_registry_string(kCurrentVersionKey, "ProductName");
  if (!product) return fail(product.error());
  const std::string build = read_registry_string(kCurrentVersionKey, "CurrentBuild").value_or("");
  const std::string display =
      read_registry_string(kCurrentVersionKey, "DisplayVersion").value_or("");
  return format_os_version(*product, display, build);
}

}  // namespace crv
