// The only translation unit of the signaling connection that includes Boost.Beast: it is
// expensive to compile.
#include "crv-agent/signaling/signaling_connection.h"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <functional>
#include <utility>
#include <vector>

#include "base/async/notify.h"
#include "base/async/queue.h"
#include "base/async/task.h"
#include "crv-agent/lib/http_connection.h"
#include "crv-agent/lib/network_url.h"
#include "crv-agent/signaling/signaling_url.h"

namespace crv {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

// State shared by the two halves and the tasks that read and watch the connection.
template <typename Ws>
class Connection {
 public:
  template <typename... Args>
  Connection(async::Clock& clock, const SignalingLimits& limits,
             std::shared_ptr<ssl::context> context, Args&&... args)
      : tls_context(std::move(context)),
        ws(std::forward<Args>(args)...),
        clock_(clock),
        limits_(limits) {}

  // Null for plain ws; declared before the stream, which uses it until its end.
  const std::shared_ptr<ssl::context> tls_context;
  Ws ws;

  // Something arrived (any frame), or a read began after the run had taken the last message:
  // the silence limit counts from here.
  void heard() {
    last_heard_ = clock_.now();
    pinged_ = false;
  }

  void close_socket() {
    error_code ignored;
    beast::get_lowest_layer(ws).close(ignored);
  }

  // Reads one message after another and hands each text to the reader; at most one message
  // is read ahead of the run.
  static asio::awaitable<void> pump(std::shared_ptr<Connection> c,
                                    async::Sender<Result<SignalingRead>> out,
                                    std::shared_ptr<async::Notify> taken) {
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      c->heard();
      c->reading_ = true;
      c->read_started_.notify_one();
      error_code ec;
      co_await c->ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      c->reading_ = false;
      if (ec) {
        out.send(c->read_end(ec));
        co_return;
      }
      c->heard();
      if (!c->ws.got_text()) continue;
      out.send(SignalingRead(SignalingText{beast::buffers_to_string(buffer.data())}));
      co_await taken->notified();
    }
  }

  // Sends a ping after `ping_after` of silence and closes the socket after `silence_limit`;
  // idle while the run is busy with a message (nothing is read then).
  static asio::awaitable<void> watch(std::shared_ptr<Connection> c) {
    for (;;) {
      if (!c->reading_) {
        co_await c->read_started_.notified();
        continue;
      }
      const auto now = c->clock_.now();
      const auto silent_at = c->last_heard_ + c->limits_.silence_limit;
      const auto ping_at = c->last_heard_ + c->limits_.ping_after;
      if (now >= silent_at) {
        c->silent_ = true;
        c->close_socket();
        co_return;
      }
      if (!c->pinged_ && now >= ping_at) {
        c->pinged_ = true;
        c->send_ping(c);
        continue;
      }
      co_await c->clock_.sleep_until(c->pinged_ ? silent_at : std::min(ping_at, silent_at));
    }
  }

 private:
  Result<SignalingRead> read_end(const error_code& ec) {
    if (silent_) {
      return fail("the signaling server sent nothing for " + duration_text(limits_.silence_limit));
    }
    // A close frame, or the stream's end (TLS without its closing alert included): the server
    // went away, which the run reports as closed rather than as a failure.
    if (ec == websocket::error::closed || ec == asio::error::eof ||
        ec == ssl::error::stream_truncated) {
      return SignalingRead(SignalingClosed{});
    }
    return fail("reading from the signaling server failed: " + ec.message());
  }

  void send_ping(const std::shared_ptr<Connection>& self) {
    if (ping_pending_) return;
    ping_pending_ = true;
    // Beast queues the ping behind a write in progress; the handler keeps the stream alive.
    ws.async_ping({}, [self](const error_code&) { self->ping_pending_ = false; });
  }

  async::Clock& clock_;
  SignalingLimits limits_;
  async::Clock::TimePoint last_heard_{};
  bool pinged_ = false;
  bool ping_pending_ = false;
  bool reading_ = false;
  bool silent_ = false;
  async::Notify read_started_;
};

template <typename Ws>
class Sink final : public SignalingSink {
 public:
  explicit Sink(std::shared_ptr<Connection<Ws>> c) : c_(std::move(c)) {}

  asio::awaitable<Result<void>> send_text(std::string text) override {
    auto c = c_;  // the connection outlives this write even if the sink goes
    c->ws.text(true);
    error_code ec;
    co_await c->ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail("writing to the signaling server failed: " + ec.message());
    co_return Result<void>();
  }

 private:
  std::shared_ptr<Connection<Ws>> c_;
};

template <typename Ws>
class StreamReader final : public SignalingReader {
 public:
  StreamReader(std::shared_ptr<Connection<Ws>> c, const asio::any_io_executor& executor)
      : c_(std::move(c)), taken_(std::make_shared<async::Notify>()) {
    auto [tx, rx] = async::make_queue<Result<SignalingRead>>();
    received_.emplace(std::move(rx));
    pump_ = async::spawn(executor, Connection<Ws>::pump(c_, std::move(tx), taken_));
    watch_ = async::spawn(executor, Connection<Ws>::watch(c_));
  }
  ~StreamReader() override {
    // Ends the pump's read and a pending write of the sink: nobody reads this connection now.
    c_->close_socket();
  }

  std::optional<value_type> poll() override {
    auto item = received_->try_receive();
    if (item) {
      taken_->notify_one();
      return std::move(*item);
    }
    if (item.error() == async::RecvError::closed) {
      return value_type(fail("the signaling connection has ended"));
    }
    return std::nullopt;
  }
  asio::awaitable<void> ready() override { return received_->ready(); }

 private:
  std::shared_ptr<Connection<Ws>> c_;
  std::shared_ptr<async::Notify> taken_;
  std::optional<async::Receiver<Result<SignalingRead>>> received_;
  async::TaskHandle<void> pump_;
  async::TaskHandle<void> watch_;
};

// The time limit of connecting: when it passes, the step in progress is cancelled through
// `cancel` and the connect fails as timed out.
struct ConnectDeadline {
  bool expired = false;
  std::function<void()> cancel;

  static asio::awaitable<void> run(std::shared_ptr<ConnectDeadline> d, async::Clock& clock,
                                   async::Clock::TimePoint at) {
    co_await clock.sleep_until(at);
    d->expired = true;
    if (d->cancel) d->cancel();
  }
};

std::string tls_failure(const error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string(
               "TLS handshake with the signaling server failed: certificate verify "
               "failed: ") +
           X509_verify_cert_error_string(verify);
  }
  return "TLS handshake with the signaling server failed: " + ec.message();
}

class Connector {
 public:
  Connector(WebSocketUrl url, SignalingConnectOptions options, async::Clock& clock)
      : url_(std::move(url)), options_(options), clock_(clock) {}

  asio::awaitable<Result<SignalingStream>> run() {
    auto executor = co_await asio::this_coro::executor;
    deadline_ = std::make_shared<ConnectDeadline>();
    auto timer = async::spawn(
        executor,
        ConnectDeadline::run(deadline_, clock_, clock_.now() + options_.limits.connect_timeout));
    auto result = co_await connect(executor);
    // The timer may already be due: it must not reach into a connection that is gone.
    deadline_->cancel = nullptr;
    co_return result;
  }

 private:
  asio::awaitable<Result<SignalingStream>> connect(const asio::any_io_executor& executor) {
    auto endpoints = co_await resolve(executor);
    if (!endpoints) co_return fail(std::move(endpoints.error()));
    if (!url_.tls) {
      auto c = std::make_shared<Connection<PlainWs>>(clock_, options_.limits, nullptr, executor);
      if (auto r = co_await connect_tcp(c, *endpoints); !r) co_return fail(std::move(r.error()));
      co_return co_await upgrade(std::move(c), executor);
    }

    auto context = client_tls_context(options_.extra_ca_pem);
    if (!context) co_return fail(std::move(context.error()));
    auto c =
        std::make_shared<Connection<TlsWs>>(clock_, options_.limits, *context, executor, **context);
    if (auto r = co_await connect_tcp(c, *endpoints); !r) co_return fail(std::move(r.error()));

    auto& tls = c->ws.next_layer();
    SSL* ssl = tls.native_handle();
    expect_server(ssl, url_.host, url_.ip_literal);
    deadline_->cancel = [c] { c->close_socket(); };
    error_code ec;
    co_await tls.async_handshake(ssl::stream_base::client,
                                 asio::redirect_error(asio::use_awaitable, ec));
    if (deadline_->expired) co_return timed_out("the TLS handshake");
    if (ec) co_return fail(tls_failure(ec, ssl));
    co_return co_await upgrade(std::move(c), executor);
  }

  std::unexpected<Error> timed_out(std::string_view step) const {
    return fail("connecting to the signaling server timed out after " +
                duration_text(options_.limits.connect_timeout) + " during " + std::string(step));
  }

  asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(const asio::any_io_executor& ex) {
    std::vector<tcp::endpoint> endpoints;
    const auto port = static_cast<unsigned short>(std::stoul(url_.port));
    if (url_.ip_literal) {
      endpoints.emplace_back(*url_.address, port);
      co_return endpoints;
    }
    auto resolver = std::make_shared<tcp::resolver>(ex);
    deadline_->cancel = [resolver] { resolver->cancel(); };
    error_code ec;
    auto results = co_await resolver->async_resolve(url_.host, url_.port,
                                                    asio::redirect_error(asio::use_awaitable, ec));
    deadline_->cancel = nullptr;
    if (deadline_->expired) co_return timed_out("name resolution");
    if (ec) co_return fail("resolving " + url_.host + " failed: " + ec.message());
    co_return usable_endpoints(url_, results);
  }

  template <typename Ws>
  asio::awaitable<Result<void>> connect_tcp(const std::shared_ptr<Connection<Ws>>& c,
                                            const std::vector<tcp::endpoint>& endpoints) {
    deadline_->cancel = [c] { c->close_socket(); };
    auto& socket = beast::get_lowest_layer(c->ws);
    error_code ec;
    co_await asio::async_connect(socket, endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (deadline_->expired) co_return timed_out("the TCP connect");
    if (ec) co_return fail("connecting to " + url_.host_header + " failed: " + ec.message());
    socket.set_option(tcp::no_delay(true), ec);
    co_return Result<void>();
  }

  template <typename Ws>
  asio::awaitable<Result<SignalingStream>> upgrade(std::shared_ptr<Connection<Ws>> c,
                                                   const asio::any_io_executor& executor) {
    // RFC 6455's headers only: Beast would add its own User-Agent.
    c->ws.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.erase(beast::http::field::user_agent); }));
    c->ws.read_message_max(options_.limits.max_message_bytes);
    // One message, one frame: Beast would cut a masked message into write-buffer-sized frames.
    c->ws.auto_fragment(false);
    c->ws.control_callback(
        [raw = c.get()](websocket::frame_type, beast::string_view) { raw->heard(); });
    deadline_->cancel = [c] { c->close_socket(); };
    websocket::response_type response;
    error_code ec;
    co_await c->ws.async_handshake(response, url_.host_header, url_.target,
                                   asio::redirect_error(asio::use_awaitable, ec));
    deadline_->cancel = nullptr;
    if (deadline_->expired) co_return timed_out("the WebSocket handshake");
    if (ec == websocket::error::upgrade_declined) {
      co_return fail("the signaling server refused the WebSocket handshake: HTTP " +
                     std::to_string(response.result_int()));
    }
    if (ec) co_return fail("WebSocket handshake with the signaling server failed: " + ec.message());

    SignalingStream stream;
    stream.sink = std::make_shared<Sink<Ws>>(c);
    stream.reader = std::make_unique<StreamReader<Ws>>(std::move(c), executor);
    co_return stream;
  }

  WebSocketUrl url_;
  SignalingConnectOptions options_;
  async::Clock& clock_;
  std::shared_ptr<ConnectDeadline> deadline_;
};

}  // namespace

asio::awaitable<Result<SignalingStream>> connect_signaling(std::string url,
                                                           SignalingConnectOptions options) {
  auto parsed = parse_websocket_url(url);
  if (!parsed) co_return fail(std::move(parsed.error()));
  async::Clock& clock = options.clock != nullptr ? *options.clock : async::real_clock();
  Connector connector(std::move(*parsed), std::move(options), clock);
  co_return co_await connector.run();
}

}  // namespace crv
