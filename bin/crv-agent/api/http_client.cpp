// The only translation unit that includes Boost.Beast: it is expensive to compile.
#include "crv-agent/api/http_client.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "crv-agent/lib/agent_config.h"
#include "crv-agent/lib/json_record.h"
#include "crv-agent/lib/http_connection.h"
#include "crv-agent/lib/network_url.h"

namespace crv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// Bytes that may not appear in a header value: they would end the header or smuggle another.
bool is_valid_header_value(std::string_view value) {
  // Each byte is read as unsigned so that UTF-8 bytes of 0x80 and above pass; only C0 controls
  // other than tab, and DEL (0x7f), fail. For example "tok\ten" is accepted and "a\nb" is refused
  // on its 0x0a.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

// Holds references to the caller's request and options, so it must finish before they are
// destroyed; http_post keeps both alive in its own coroutine frame across the co_await on run().
class Exchange {
 public:
  Exchange(const HttpRequest& request, const HttpOptions& options, NetworkUrl url)
      : request_(request), options_(options), url_(std::move(url)) {}

  // The whole-request deadline is fixed before anything else, so every later step shares it. With
  // the defaults (10 s connect, 60 s request), resolution and connection get 10 s each at most,
  // and whatever remains of the 60 s covers TLS, sending and reading.
  asio::awaitable<Result<HttpResponse>> run() {
    deadline_ = Clock::now() + options_.request_timeout;
    auto executor = co_await asio::this_coro::executor;

    // Resolution is capped like connecting: by the earlier of the connect limit and the
    // whole-request deadline.
    auto resolving =
        resolve_by(executor, url_, std::min(Clock::now() + options_.connect_timeout, deadline_));
    auto endpoints = co_await std::move(resolving);
    if (!endpoints) co_return fail(endpoints.error());

    beast::tcp_stream tcp_stream(executor);
    // A Beast stream whose expiry passes completes with beast::error::timeout, which is why each
    // step checks for that code before any other error.
    tcp_stream.expires_at(std::min(Clock::now() + options_.connect_timeout, deadline_));
    error_code ec;
    co_await tcp_stream.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return fail(timed_out("while connecting"));
    if (ec) co_return fail("connecting to " + url_.host_header + " failed: " + ec.message());
    // Once connected, the expiry moves to the overall deadline. The TLS stream below wraps this
    // same tcp_stream, so the handshake and the exchange run against that expiry.
    tcp_stream.expires_at(deadline_);

    if (!url_.tls) co_return co_await exchange(tcp_stream);

    // A TLS context is built for each request from options_.extra_ca_pem, and a failure to build
    // it ends the request before the handshake.
    auto context = client_tls_context(options_.extra_ca_pem);
    if (!context) co_return fail(context.error());
    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), **context);
    // The third argument says whether the host is a literal address. The tests expect SNI only for
    // names and an IP-address check for addresses.
    expect_server(tls_stream.native_handle(), url_.host, url_.address.has_value());
    co_await tls_stream.async_handshake(ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return fail(timed_out("in the TLS handshake"));
    if (ec) co_return fail(tls_handshake_failure(ec, tls_stream.native_handle()));
    co_return co_await exchange(tls_stream);
  }

 private:
  [[nodiscard]] std::string timed_out(std::string_view during) const {
    return "request timed out " + std::string(during);
  }

  template <typename Stream>
  asio::awaitable<Result<HttpResponse>> exchange(Stream& stream) {
    // 11 is HTTP/1.1. The headers are set in the order the tests expect to see them on the wire.
    http::request<http::string_body> req{http::verb::post, url_.target, 11};
    req.set(http::field::host, url_.host_header);
    req.set(http::field::user_agent, std::string("crv-agent/") + kAgentVersion);
    req.set(http::field::accept, "*/*");
    req.set(http::field::content_type, request_.content_type);
    if (request_.bearer_token) {
      req.set(http::field::authorization, "Bearer " + *request_.bearer_token);
    }
    req.body() = request_.body;
    // Sets Content-Length from the body's size, so the server sees a fixed-length body.
    req.prepare_payload();

    error_code ec;
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return fail(timed_out("while sending the request"));
    if (ec) co_return fail("sending the request failed: " + ec.message());

    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // The limit is applied after the head, so that an error status is seen whatever its body.
    parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return fail(timed_out("waiting for the response"));
    if (ec) co_return fail("reading the response failed: " + ec.message());

    HttpResponse response;
    response.status = parser.get().result_int();
    const bool success = response.status >= 200 && response.status <= 299;
    // With read_error_body off, a non-2xx status returns with an empty body and the rest of the
    // response is never read.
    if (!success && !options_.read_error_body) co_return response;

    // Content-Encoding is compared case-insensitively, so "Identity" counts the same as no
    // encoding.
    const auto encoding = parser.get()[http::field::content_encoding];
    if (!encoding.empty() && !beast::iequals(encoding, "identity")) {
      // None was asked for, so a compressed body is not one this client can read.
      co_return body_failure("unsupported content encoding \"" + std::string(encoding) + "\"");
    }
    // A declared length over the limit is refused before any body byte is read. For example, with
    // a limit of 3000, "Content-Length: 3001" fails here. Chunked and close-delimited bodies have
    // no length (value_or(0)) and are caught by the parser's limit set next.
    if (parser.content_length().value_or(0) > options_.body_limit) {
      co_return body_failure(http::error::body_limit, options_.body_limit);
    }
    parser.body_limit(options_.body_limit);
    co_await http::async_read(stream, buffer, parser,
                              asio::redirect_error(asio::use_awaitable, ec));
    // Every read error, including time-out and truncation, is marked as a body failure, so the
    // caller gets it without the request's context.
    if (ec) co_return body_failure(ec, options_.body_limit);
    response.body = std::move(parser.get().body());
    co_return response;
  }

  // Body failures are marked so that run_request leaves them without the request's context.
  struct BodyFailure {};
  // Maps the parser's error to the text that callers and tests match, for example "response body
  // is larger than 3000 bytes".
  static std::unexpected<Error> body_failure(const error_code& ec, std::size_t limit) {
    if (ec == http::error::body_limit) {
      return body_failure("response body is larger than " + std::to_string(limit) + " bytes");
    }
    if (ec == beast::error::timeout)
      return body_failure("request timed out while reading the body");
    return body_failure("reading the response body failed: " + ec.message());
  }
  // The BodyFailure payload is only a marker; is_body_failure tests for its presence.
  static std::unexpected<Error> body_failure(std::string text) {
    return fail(Error::with_payload(std::move(text), BodyFailure{}));
  }

 public:
  // http_post uses this to decide whether to add its "POST <url>" context.
  static bool is_body_failure(const Error& e) { return e.find<BodyFailure>() != nullptr; }

 private:
  const HttpRequest& request_;
  const HttpOptions& options_;
  NetworkUrl url_;
  Clock::time_point deadline_{};
};

// Checks the token before parsing the URL, so a bad token is refused even when the URL is also
// bad. Nothing is resolved or connected here.
Result<NetworkUrl> check_request(const HttpRequest& request) {
  if (request.bearer_token && !is_valid_header_value(*request.bearer_token)) {
    return fail("invalid header value for \"authorization\"");
  }
  static constexpr UrlSyntax kHttp{"https", "http", /*scheme_as_written=*/false,
                                   /*empty_port_first=*/false};
  auto url = parse_network_url(request.url, kHttp);
  if (!url) return url;
  if (!url->tls && !url->loopback) {
    return fail("refusing plain http:// to a host that is not loopback; use https://");
  }
  return url;
}

}  // namespace

// Request and options are taken by value so that they live in this coroutine's frame while
// Exchange refers to them. Errors from before the response head get "POST <url>" as context, and
// body failures pass through unchanged.
asio::awaitable<Result<HttpResponse>> http_post(HttpRequest request, HttpOptions options) {
  const std::string context = "POST " + request.url;
  auto url = check_request(request);
  if (!url) co_return fail(std::move(url.error()).context(context));
  Exchange exchange(request, options, std::move(*url));
  auto result = co_await exchange.run();
  if (!result && !Exchange::is_body_failure(result.error())) {
    co_return fail(std::move(result.error()).context(context));
  }
  co_return result;
}

// The preset error stands if the completion handler never runs. io.run() returns once the spawned
// coroutine has finished, because nothing else is queued on this private io_context.
Result<HttpResponse> http_post_blocking(HttpRequest request, HttpOptions options) {
  asio::io_context io;
  Result<HttpResponse> out = fail("the request did not complete");
  asio::co_spawn(io, http_post(std::move(request), std::move(options)),
                 [&out](std::exception_ptr e, Result<HttpResponse> r) {
                   // An exception that escaped the coroutine becomes an ordinary error, so callers
                   // only ever see a Result.
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& x) {
                       out = fail(std::string("HTTP request failed: ") + x.what());
                     }
                   } else {
                     out = std::move(r);
                   }
                 });
  io.run();
  return out;
}

// Both required fields must be strings. Extra object members are tolerated, but an array of a
// different length is refused, as the tests show.
Result<ApiError> decode_api_error(const Json& value) {
  auto record = JsonRecord::open(value, "ApiError", {"code", "message"});
  if (!record) return fail(record.error());
  auto code = record->required_string("code");
  if (!code) return fail(code.error());
  auto message = record->required_string("message");
  if (!message) return fail(message.error());
  return ApiError{std::move(*code), std::move(*message)};
}

std::string api_body_text(const Json& body) {
  // Two-space indentation, non-ASCII kept as raw UTF-8 (ensure_ascii false), and invalid UTF-8
  // replaced instead of throwing.
  return body.dump(2, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

Result<Json> api_post_json(std::string_view url, const Json& body,
                           std::optional<std::string_view> bearer_token,
                           const HttpOptions& options) {
  HttpRequest request{std::string(url), kJsonContentType, api_body_text(body), std::nullopt};
  if (bearer_token) request.bearer_token = std::string(*bearer_token);
  auto response = http_post_blocking(std::move(request), options);
  if (!response) return fail(response.error());

  // The body is parsed as JSON whatever the status, and duplicate keys fail. So a 204 with an
  // empty body fails with "unexpected end of input", and an HTML 502 page yields a syntax error
  // instead of the ApiError text.
  auto value = parse_json(response->body, Duplicates::Reject);
  if (!value) return fail(value.error());
  // 2xx is returned as parsed. Any other status, 3xx included, must carry an ApiError body.
  if (response->status >= 200 && response->status <= 299) return value;

  auto api_error = decode_api_error(*value);
  if (!api_error) return fail(api_error.error());
  std::string text = api_error->message + " (" + api_error->code + ")";
  // The decoded ApiError travels as the payload, so callers can test its code with
  // find<ApiError>().
  return fail(Error::with_payload(std::move(text), std::move(*api_error)));
}

}  // namespace crv
