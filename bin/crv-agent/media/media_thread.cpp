/*
 * Turns the stack-size setting into a byte count and caches the process's value.
 */
#include "crv-agent/media/media_thread.h"

#include <charconv>

namespace crv::media {

std::size_t media_thread_stack(const std::optional<std::string>& setting) {
  if (!setting || setting->empty()) return kMediaThreadStack;
  std::size_t bytes = 0;
  const char* end = setting->data() + setting->size();
  const auto [at, error] = std::from_chars(setting->data(), end, bytes);
  // A partial parse such as "64k" or an overflowing value falls back to 2 MiB.
  if (error != std::errc{} || at != end) return kMediaThreadStack;
  return bytes;
}

std::size_t media_thread_stack() {
  // Read on the first call only; later changes to the variable have no effect.
  static const std::size_t bytes = media_thread_stack(env_var(kMinStackVariable));
  return bytes;
}

}  // namespace crv::media
