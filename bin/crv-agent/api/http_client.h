// The agent's client for the account HTTP API: one POST per call on a new connection, closed
// afterwards. https:// verifies the server's certificate and host name (SNI sent); plain http://
// is refused for any host but loopback. Every request has time limits, the response body is
// capped (10 MiB unless set otherwise), redirects are not followed and a non-2xx status is a normal
// response.
//
// http_post runs on the calling coroutine's executor and never blocks it; http_post_blocking
// runs the same request on a private io_context and blocks the calling thread (the `register`
// command, the runtime's blocking pool), so it must not be called on the runtime's own thread.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace crv {

inline constexpr std::size_t kMaxResponseBody = 10 * 1024 * 1024;
inline constexpr const char* kJsonContentType = "application/json; charset=utf-8";

struct HttpOptions {
  // Name resolution and TCP connection.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // The whole exchange, connection included.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(60);
  // The largest response body read, whatever its framing.
  std::size_t body_limit = kMaxResponseBody;
  // Certificate authorities trusted in addition to the system's (PEM); for tests.
  std::string extra_ca_pem;
  // false: the body of a non-2xx response is left unread and the response's body is empty.
  bool read_error_body = true;
};

struct HttpRequest {
  std::string url;
  std::string content_type;
  std::string body;
  // Sent as "authorization: Bearer <token>". A token with a control character (other than tab)
  // fails the request before anything is sent.
  std::optional<std::string> bearer_token;
};

struct HttpResponse {
  unsigned status = 0;
  std::string body;
};

// Failures until the response head has arrived (URL, policy, resolution, connection, TLS,
// sending, time-out) carry the context "POST " + url; failures while reading the body (size
// limit, time-out, truncation) are returned without it.
boost::asio::awaitable<Result<HttpResponse>> http_post(HttpRequest request,
                                                       HttpOptions options = {});
Result<HttpResponse> http_post_blocking(HttpRequest request, HttpOptions options = {});

// The error body of the API: {"code", "message"} or [code, message].
struct ApiError {
  std::string code;
  std::string message;
};
Result<ApiError> decode_api_error(const Json& value);

// Request bodies: members sorted by key, two blanks of indentation per level, no final line end.
std::string api_body_text(const Json& body);

// POSTs `body` as JSON and returns the parsed response of a 2xx status. Any other status becomes
// the error "<message> (<code>)" from the ApiError body (its payload is that ApiError), or the
// JSON error when the body is no ApiError. Blocking (http_post_blocking).
Result<Json> api_post_json(std::string_view url, const Json& body,
                           std::optional<std::string_view> bearer_token,
                           const HttpOptions& options = {});

}  // namespace crv
