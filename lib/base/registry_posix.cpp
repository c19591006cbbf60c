// Stand-in for RegGetValueW on HKEY_LOCAL_MACHINE. It knows four values and takes them from the
// machine: MachineGuid (SOFTWARE\Microsoft\Cryptography) from /etc/machine-id as a lower-case
// 8-4-4-4-12 GUID; ProductName, DisplayVersion and CurrentBuild (SOFTWARE\Microsoft\Windows
// NT\CurrentVersion) from PRETTY_NAME and VERSION_ID of os-release and the leading number of the
// kernel release. Names compare without case, as in the registry. Anything else, or a source
// that cannot be read, is "not found" (2); a value longer than 255 UTF-16 units fails with 234
// as the fixed buffer does on Windows. It reads no registry hive and knows no other key.
#include <sys/utsname.h>

#include <cctype>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/registry.h"
#include "base/strings.h"
#include "base/wide.h"

namespace crv {
namespace {

constexpr long kNotFound = 2;    // ERROR_FILE_NOT_FOUND
constexpr long kMoreData = 234;  // ERROR_MORE_DATA

std::optional<std::string> read_text(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> machine_guid() {
  const auto text = read_text("/etc/machine-id");
  if (!text) return std::nullopt;
  const std::string id = ascii_lower(trim(*text));
  if (id.size() != 32) return std::nullopt;
  for (const char c : id) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) +
         "-" + id.substr(20);
}

// One variable of os-release: KEY=value, the value optionally quoted, with backslash escapes
// inside double quotes.
std::optional<std::string> os_release(std::string_view key) {
  auto text = read_text("/etc/os-release");
  if (!text) text = read_text("/usr/lib/os-release");
  if (!text) return std::nullopt;
  for (const std::string_view line : split(*text, '\n')) {
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
    std::string_view value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      const bool escapes = value.front() == '"';
      value = value.substr(1, value.size() - 2);
      std::string out;
      for (std::size_t i = 0; i < value.size(); ++i) {
        if (escapes && value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
      return out;
    }
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> kernel_build() {
  utsname names{};
  if (::uname(&names) != 0) return std::nullopt;
  std::string digits;
  for (const char* p = names.release; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    digits += *p;
  }
  if (digits.empty()) return std::nullopt;
  return digits;
}

std::optional<std::string> lookup(std::string_view key_path, std::string_view value_name) {
  const std::string key = ascii_lower(key_path);
  const std::string value = ascii_lower(value_name);
  if (key == "software\\microsoft\\cryptography" && value == "machineguid") return machine_guid();
  if (key == "software\\microsoft\\windows nt\\currentversion") {
    if (value == "productname") return os_release("PRETTY_NAME");
    if (value == "displayversion") return os_release("VERSION_ID");
    if (value == "currentbuild") return kernel_build();
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> read_registry_string(std::string_view key_path, std::string_view value_name) {
  auto value = lookup(key_path, value_name);
  if (!value) return fail(registry_error(kNotFound));
  // 256 UTF-16 units with the terminator, as the buffer on Windows.
  if (widen(*value).size() > 255) return fail(registry_error(kMoreData));
  return value->substr(0, value->find('\0'));
}

}  // namespace crv
