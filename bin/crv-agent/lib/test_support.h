// Test helpers: a private temporary folder named by an environment variable for the length of a
// test (the data folder's base), restored afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace crv {

class TempHome {
 public:
  // Points `variable` at a new empty folder (or at `path` when given, or unsets it for nullopt).
  explicit TempHome(std::string variable);
  TempHome(std::string variable, std::optional<std::filesystem::path> path);
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::string variable_;
  std::optional<std::string> previous_;
  std::filesystem::path path_;
  bool owned_ = false;
};

// Sets or unsets an environment variable of this process.
void set_env(const std::string& name, const std::optional<std::string>& value);

}  // namespace crv
