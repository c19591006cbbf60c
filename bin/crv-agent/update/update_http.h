// The HTTP GET of the update calls: one new connection per call, one time limit for the whole
// call (body included), any status handed back to the caller, and the body streamed to a sink in
// pieces so that an installer never sits in memory. https:// verifies the server's certificate and
// host name; plain http:// reaches loopback hosts only. Blocking: runs on a private io_context on
// the calling thread, so it must not be called on the runtime's own thread; a stop requested from
// another thread ends it at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"

namespace crv {

struct UpdateHttpOptions {
  // The whole call: resolution, connection, TLS, request and body.
  std::chrono::milliseconds timeout = std::chrono::seconds(600);
  // Certificate authorities trusted in addition to the system's (PEM); for tests.
  std::string extra_ca_pem;
  // Once requested, the call ends with kUpdateStopped wherever it is (the agent is ending).
  std::stop_token stop;
};

inline constexpr const char* kUpdateStopped = "the agent is shutting down";

// The largest piece handed to a sink at once.
inline constexpr std::size_t kUpdateReadBuffer = 262'144;

struct UpdateGet {
  std::string url;
  // Called once with the status; false leaves the body unread and ends the call.
  std::function<bool(unsigned status)> wants_body;
  // At most this many body bytes are read and delivered; the rest is never read.
  std::uint64_t max_body = 0;
  // Each piece as it arrives; an error ends the call with that error.
  std::function<Result<void>(std::string_view piece)> on_body;
};

// Returns the status. Failures before the response head carry the context "GET <url>".
Result<unsigned> update_http_get(const UpdateGet& get, const UpdateHttpOptions& options);

}  // namespace crv
