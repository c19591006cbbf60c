// Shared helpers of the agent's tests (compiled into the test binary only).
#include "crv-agent/lib/test_support.h"

#include <cstdlib>
#include <random>

#include "base/env.h"
#include "base/files.h"

namespace crv {

void set_env(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value ? value->c_str() : "");
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

TempHome::TempHome(std::string variable) : variable_(std::move(variable)) {
  previous_ = env_var(variable_);
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() / ("crv-test-" + std::to_string(rd()) + std::to_string(rd()));
  std::filesystem::create_directories(path_);
  owned_ = true;
  set_env(variable_, path_utf8(path_));
}

TempHome::TempHome(std::string variable, std::optional<std::filesystem::path> path)
    : variable_(std::move(variable)) {
  previous_ = env_var(variable_);
  if (path) path_ = *path;
  set_env(variable_, path ? std::optional<std::string>(path_utf8(*path)) : std::nullopt);
}

TempHome::~TempHome() {
  set_env(variable_, previous_);
  if (owned_) {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
}

}  // namespace crv
