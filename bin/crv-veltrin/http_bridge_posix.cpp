#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <mutex>

#include "base/async/oneshot.h"
#include "base/async/queue.h"
#include "base/crypto.h"
#include "base/strings.h"
#include "crv-veltrin/http_bridge.h"
#include "crv-veltrin/web/embedded_assets.h"

namespace crv::veltrin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr std::size_t kSecretBytes = 24;

// Compares without an early exit, so the time taken says nothing about the secret.
bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response plain(const Request& request, http::status status, std::string body,
               std::string_view type = "text/plain; charset=utf-8") {
  Response response{status, request.version()};
  response.set(http::field::content_type, type);
  response.set(http::field::cache_control, "no-store");
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.keep_alive(request.keep_alive());
  response.body() = std::move(body);
  response.prepare_payload();
  return response;
}

class Bridge final : public HttpBridge, public std::enable_shared_from_this<Bridge> {
 public:
  Bridge(const asio::any_io_executor& executor, BridgeCall call)
      : executor_(executor), acceptor_(executor), call_(std::move(call)) {
    const auto secret = crypto::random_array<kSecretBytes>();
    secret_ = to_hex(std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()));
  }

  Result<void> listen() {
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(Error::os("listening on 127.0.0.1", ec.value()));
    host_ = "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    origin_ = "http://" + host_;
    return {};
  }

  void start() { asio::co_spawn(executor_, accept_loop(shared_from_this()), asio::detached); }

  void stop() {
    asio::post(executor_, [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
      std::lock_guard lock(self->mutex_);
      self->streams_.clear();  // closes every event queue, which ends its stream
    });
  }

  std::string page_url() const override { return origin_ + "/" + secret_ + "/"; }

  bool emit(std::string payload) override {
    std::lock_guard lock(mutex_);
    bool any = false;
    for (auto it = streams_.begin(); it != streams_.end();) {
      if (it->send(payload)) {
        any = true;
        ++it;
      } else {
        it = streams_.erase(it);
      }
    }
    return any;
  }

 private:
  static asio::awaitable<void> accept_loop(std::shared_ptr<Bridge> self) {
    for (;;) {
      beast::error_code ec;
      auto socket =
          co_await self->acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (!self->acceptor_.is_open()) co_return;
        continue;
      }
      asio::co_spawn(self->executor_, serve(self, beast::tcp_stream(std::move(socket))),
                     asio::detached);
    }
  }

  static asio::awaitable<void> serve(std::shared_ptr<Bridge> self, beast::tcp_stream stream) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      beast::error_code ec;
      co_await http::async_read(stream, buffer, parser,
                                asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      Request request = parser.release();
      if (!self->trusted(request)) {
        co_await write(stream, plain(request, http::status::forbidden, "forbidden"));
        co_return;
      }
      const std::string_view target = request.target();
      const auto path = target.substr(0, target.find('?'));
      const auto prefix = "/" + self->secret_;
      Response response;
      if (path.size() < prefix.size() || !same_secret(path.substr(0, prefix.size()), prefix) ||
          (path.size() > prefix.size() && path[prefix.size()] != '/')) {
        response = plain(request, http::status::not_found, "not found");
      } else {
        auto rest = std::string(path.substr(prefix.size()));
        if (rest.empty() || rest == "/") rest = "/index.html";
        if (rest == "/events" && request.method() == http::verb::get) {
          co_await self->event_stream(stream, request);
          co_return;
        }
        if (rest.starts_with("/ipc/") && request.method() == http::verb::post) {
          response = co_await self->command(request, rest.substr(5));
        } else if (request.method() == http::verb::get || request.method() == http::verb::head) {
          response = asset(request, rest);
        } else {
          response = plain(request, http::status::method_not_allowed, "method not allowed");
        }
      }
      if (!co_await write(stream, std::move(response)) || !request.keep_alive()) co_return;
    }
  }

  static asio::awaitable<bool> write(beast::tcp_stream& stream, Response response) {
    beast::error_code ec;
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  }

  // The request names this server (no other host name can reach it through the browser) and,
  // when the browser says where it comes from, this server's own page. Calls always say.
  bool trusted(const Request& request) const {
    if (request[http::field::host] != host_) return false;
    const auto origin = request[http::field::origin];
    if (request.method() == http::verb::post) return origin == origin_;
    return origin.empty() || origin == origin_;
  }

  static Response asset(const Request& request, const std::string& path) {
    const auto found = find_embedded_asset(path);
    if (!found) return plain(request, http::status::not_found, "not found");
    Response response = plain(request, http::status::ok, {}, found->content_type);
    const auto accepted = request[http::field::accept_encoding];
    if (accepted.find("br") != std::string_view::npos) {
      response.set(http::field::content_encoding, "br");
      response.body().assign(reinterpret_cast<const char*>(found->brotli.data()),
                             found->brotli.size());
    } else {
      auto body = decode_embedded_asset(*found);
      if (!body) return plain(request, http::status::internal_server_error, "broken asset");
      response.body() = std::move(*body);
    }
    response.prepare_payload();
    if (request.method() == http::verb::head) response.body().clear();
    return response;
  }

  asio::awaitable<Response> command(const Request& request, std::string_view encoded) {
    const auto name = percent_decode(encoded);
    if (!name) co_return plain(request, http::status::bad_request, "malformed command name");
    auto [sender, receiver] = async::make_oneshot<CommandResult>();
    auto slot = std::make_shared<async::OneShotSender<CommandResult>>(std::move(sender));
    call_(*name, request.body(), [slot](CommandResult result) { slot->send(std::move(result)); });
    auto receiving = receiver.receive();
    auto result = co_await std::move(receiving);
    if (!result) co_return plain(request, http::status::internal_server_error, "no answer");
    if (!*result) co_return plain(request, http::status::bad_request, result->error());
    co_return plain(request, http::status::ok, std::move(**result), "application/json");
  }

  asio::awaitable<void> event_stream(beast::tcp_stream& stream, const Request& request) {
    auto [sender, events] = async::make_queue<std::string>();
    {
      std::lock_guard lock(mutex_);
      streams_.push_back(std::move(sender));
    }
    http::response<http::empty_body> head{http::status::ok, request.version()};
    head.set(http::field::content_type, "text/event-stream");
    head.set(http::field::cache_control, "no-store");
    head.set("X-Content-Type-Options", "nosniff");
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer{head};
    beast::error_code ec;
    co_await http::async_write_header(stream, serializer,
                                      asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return;
    for (;;) {
      auto next = events.receive();
      auto payload = co_await std::move(next);
      if (!payload) co_return;
      const std::string event = "event: vl:change\ndata: " + *payload + "\n\n";
      co_await asio::async_write(stream.socket(), http::make_chunk(asio::buffer(event)),
                                 asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
    }
  }

  asio::any_io_executor executor_;
  tcp::acceptor acceptor_;
  BridgeCall call_;
  std::string secret_;
  std::string host_;
  std::string origin_;
  std::mutex mutex_;
  std::list<async::Sender<std::string>> streams_;
};

// Owns the running bridge; the bridge's coroutines keep it alive until they end.
class BridgeHandle final : public HttpBridge {
 public:
  explicit BridgeHandle(std::shared_ptr<Bridge> bridge) : bridge_(std::move(bridge)) {}
  ~BridgeHandle() override { bridge_->stop(); }
  std::string page_url() const override { return bridge_->page_url(); }
  bool emit(std::string payload) override { return bridge_->emit(std::move(payload)); }

 private:
  std::shared_ptr<Bridge> bridge_;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_digit(text[i + 1]);
    const int low = hex_digit(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

Result<std::unique_ptr<HttpBridge>> start_http_bridge(const boost::asio::any_io_executor& executor,
                                                      BridgeCall call) {
  auto bridge = std::make_shared<Bridge>(executor, std::move(call));
  if (auto listening = bridge->listen(); !listening) return std::unexpected(listening.error());
  bridge->start();
  return std::make_unique<BridgeHandle>(std::move(bridge));
}

}  // namespace crv::veltrin
