// Boost.Beast is expensive to compile: it stays in this one translation unit of the folder.
#include "crv-agent/update/update_http.h"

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
#include <optional>
#include <stop_token>
#include <vector>

#include "crv-agent/lib/agent_config.h"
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

// Marks failures after the response head, which are returned without the request's context.
struct AfterHead {};
// Wraps the text in an Error carrying an AfterHead payload; update_http_get looks for that payload
// and returns such failures without adding the "GET <url>" context.
std::unexpected<Error> after_head(std::string text) {
  return fail(Error::with_payload(std::move(text), AfterHead{}));
}

// Holds references to the caller's UpdateGet and options, so both must outlive run();
// update_http_get keeps them alive across io.run().
class GetCall {
 public:
  GetCall(const UpdateGet& get, const UpdateHttpOptions& options, NetworkUrl url)
      : get_(get), options_(options), url_(std::move(url)) {}

  // One deadline is computed once for the whole call: it is handed to resolve_by and set on the
  // TCP stream, and the stream is then moved into the TLS stream, so every later step runs against
  // the same time limit.
  asio::awaitable<Result<unsigned>> run() {
    const auto deadline = Clock::now() + options_.timeout;
    auto executor = co_await asio::this_coro::executor;

    auto resolving = resolve_by(executor, url_, deadline);
    auto endpoints = co_await std::move(resolving);
    if (!endpoints) co_return fail(endpoints.error());
    beast::tcp_stream tcp_stream(executor);
    // Setting the expiry here is what makes the connect, the handshake and the reads and writes
    // report beast::error::timeout.
    tcp_stream.expires_at(deadline);
    error_code ec;
    co_await tcp_stream.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
    // The timeout is tested before the general error so that running out of time gets its own
    // message rather than the socket's text.
    if (ec == beast::error::timeout) co_return fail("request timed out while connecting");
    if (ec) co_return fail("connecting to " + url_.host_header + " failed: " + ec.message());
    // Plain http goes straight to the exchange on the TCP stream; update_http_get has already
    // refused plain http to any host that is not loopback.
    if (!url_.tls) co_return co_await exchange(tcp_stream);

    // A TLS context is built for each call, with the options' extra PEM authorities passed to it.
    auto context = client_tls_context(options_.extra_ca_pem);
    if (!context) co_return fail(context.error());
    beast::ssl_stream<beast::tcp_stream> tls_stream(std::move(tcp_stream), **context);
    // Called before the handshake, with the URL's host and whether the URL named an address.
    expect_server(tls_stream.native_handle(), url_.host, url_.address.has_value());
    co_await tls_stream.async_handshake(ssl::stream_base::client,
                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return fail("request timed out in the TLS handshake");
    if (ec) co_return fail(tls_handshake_failure(ec, tls_stream.native_handle()));
    co_return co_await exchange(tls_stream);
  }

 private:
  template <typename Stream>
  asio::awaitable<Result<unsigned>> exchange(Stream& stream) {
    // A GET with no body, over HTTP/1.1 (the 11).
    http::request<http::empty_body> req{http::verb::get, url_.target, 11};
    req.set(http::field::host, url_.host_header);
    req.set(http::field::user_agent, std::string("crv-agent/") + kAgentVersion);
    // No Accept-Encoding header is sent, which is why a body with any encoding other than identity
    // is refused below.
    req.set(http::field::accept, "*/*");
    error_code ec;
    co_await http::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return fail("request timed out while sending the request");
    if (ec) co_return fail("sending the request failed: " + ec.message());

    beast::flat_buffer buffer;
    // buffer_body reads the body straight into the caller's array, piece by piece. The parser's
    // own body limit is removed because max_body sets the limit in the loop below.
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec == beast::error::timeout) co_return fail("request timed out waiting for the response");
    if (ec) co_return fail("reading the response failed: " + ec.message());
    const unsigned status = parser.get().result_int();
    // Without a wants_body, or when it answers false, only the status is returned and the body is
    // never read.
    if (!get_.wants_body || !get_.wants_body(status)) co_return status;

    const auto encoding = parser.get()[http::field::content_encoding];
    if (!encoding.empty() && !beast::iequals(encoding, "identity")) {
      // None was asked for, so a compressed body is not one this client can read.
      co_return after_head("unsupported content encoding \"" + std::string(encoding) + "\"");
    }
    // One buffer is allocated and reused for every read, so memory stays at kUpdateReadBuffer
    // however large the body is.
    std::vector<char> piece(kUpdateReadBuffer, 0);
    std::uint64_t delivered = 0;
    // The loop stops when the message is complete or when max_body bytes have been delivered. For
    // example, with max_body 1001 the first want is min(262144, 1001) = 1001, and after that the
    // loop stops even if the server has more.
    while (!parser.is_done() && delivered < get_.max_body) {
      const auto want = static_cast<std::size_t>(
          std::min<std::uint64_t>(piece.size(), get_.max_body - delivered));
      parser.get().body().data = piece.data();
      parser.get().body().size = want;
      // The read writes into piece and lowers body().size by the number of bytes it stored.
      co_await http::async_read_some(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
      // With buffer_body, need_buffer only means the piece is full, which is the normal end of a
      // round.
      if (ec == http::error::need_buffer) ec = {};
      if (ec == beast::error::timeout)
        co_return after_head("request timed out while reading the body");
      if (ec) co_return after_head("reading the response body failed: " + ec.message());
      // got is the number of bytes this round wrote. A read that only consumes framing writes
      // nothing and is skipped.
      const std::size_t got = want - parser.get().body().size;
      if (got == 0) continue;
      delivered += got;
      // The sink's error is kept in sink_error_ so that update_http_get returns it unchanged
      // instead of the generic "the body was refused".
      if (auto r = get_.on_body(std::string_view(piece.data(), got)); !r) {
        sink_error_ = std::move(r.error());
        co_return after_head("the body was refused");
      }
    }
    co_return status;
  }

  const UpdateGet& get_;
  const UpdateHttpOptions& options_;

 public:
  // The sink's own error, returned as it is.
  std::optional<Error> sink_error_;

 private:
  NetworkUrl url_;
};

}  // namespace

// Parses the URL, refuses plain http to hosts that are not loopback, then runs one GetCall to
// completion on a private io_context on the calling thread.
Result<unsigned> update_http_get(const UpdateGet& get, const UpdateHttpOptions& options) {
  const std::string context = "GET " + get.url;
  static constexpr UrlSyntax kHttp{"https", "http", /*scheme_as_written=*/false,
                                   /*empty_port_first=*/false};
  auto url = parse_network_url(get.url, kHttp);
  if (!url) return fail(std::move(url.error()).context(context));
  if (!url->tls && !url->loopback) {
    return fail(Error("refusing plain http:// to a host that is not loopback; use https://")
                    .context(context));
  }
  GetCall call(get, options, std::move(*url));
  asio::io_context io;
  // out starts as a failure so that it always holds a result, even before the handler sets it.
  Result<unsigned> out = fail("the request did not complete");
  bool completed = false;
  // Stopping the private context drops the call wherever it waits; the body's sink is not called
  // again, and what it wrote so far stays as after a transport failure.
  const std::stop_callback on_stop(options.stop, [&io] { io.stop(); });
  // The completion handler turns an exception thrown by the coroutine into a failure carrying the
  // exception's text.
  asio::co_spawn(io, call.run(), [&out, &completed](std::exception_ptr e, Result<unsigned> r) {
    completed = true;
    if (!e) {
      out = std::move(r);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      out = fail(std::string("HTTP request failed: ") + x.what());
    }
  });
  io.run();
  // completed is false only when io.stop() ended the run before the coroutine finished.
  if (!completed) {
    return fail(Error(kUpdateStopped).context(context));
  }
  // The sink's own error takes priority and is returned without any context.
  if (call.sink_error_) return fail(std::move(*call.sink_error_));
  // Failures without the AfterHead payload get the "GET <url>" context. Failures after the
  // response head are returned as they are.
  if (!out && out.error().find<AfterHead>() == nullptr) {
    return fail(std::move(out.error()).context(context));
  }
  return out;
}

}  // namespace crv
