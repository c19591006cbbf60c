// A named, process-spanning guard (the agent's single-instance mutex), held until this object
// goes away or the process ends.
//
// Windows: CreateMutexW with initial ownership; ERROR_ALREADY_EXISTS (183) means another holder
// has the name (the extra handle is closed). Linux stand-in: a socket bound in the abstract
// namespace under the name; the name is released when the holder exits, as a mutex handle is.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace crv {

class NamedMutex {
 public:
  struct Impl;
  explicit NamedMutex(std::unique_ptr<Impl> impl);
  NamedMutex(NamedMutex&&) noexcept;
  NamedMutex& operator=(NamedMutex&&) noexcept;
  ~NamedMutex();

  // The held guard; nullopt when another holder already has the name; an error when the guard
  // could not be made for any other reason. Names look like "Local\CorvaneAgent-<user>".
  static Result<std::optional<NamedMutex>> create(std::string_view name);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace crv
