#include <windows.h>

#include "base/named_mutex.h"
#include "base/wide.h"
#include "base/win_error.h"

namespace crv {

struct NamedMutex::Impl {
  explicit Impl(HANDLE h) : handle(h) {}
  ~Impl() { CloseHandle(handle); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  HANDLE handle;
};

NamedMutex::NamedMutex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
NamedMutex::NamedMutex(NamedMutex&&) noexcept = default;
NamedMutex& NamedMutex::operator=(NamedMutex&&) noexcept = default;
NamedMutex::~NamedMutex() = default;

Result<std::optional<NamedMutex>> NamedMutex::create(std::string_view name) {
  const std::wstring wide_name = widen(name);
  HANDLE handle = CreateMutexW(nullptr, TRUE, wide_name.c_str());
  if (handle == nullptr) return fail(last_error("CreateMutexW"));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    return std::optional<NamedMutex>();
  }
  return std::optional<NamedMutex>(NamedMutex(std::make_unique<Impl>(handle)));
}

}  // namespace crv
