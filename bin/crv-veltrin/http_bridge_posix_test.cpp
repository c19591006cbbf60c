#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "base/async/oneshot.h"
#include "crv-veltrin/http_bridge.h"

namespace crv::veltrin {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct Call {
  std::string command;
  std::string args;
};

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_http_bridge(
        io_.get_executor(),
        [this](std::string_view command, std::string_view args, CommandReply reply) {
          calls_.push_back({std::string(command), std::string(args)});
          if (command == "refuse") {
            reply(std::unexpected(std::string("refused here")));
          } else {
            // Answered later, from another thread, as the shell's request commands are.
            std::thread([reply] { reply("\"ok\""); }).join();
          }
        });
    ASSERT_TRUE(started);
    bridge_ = std::move(*started);
    const auto url = bridge_->page_url();  // http://127.0.0.1:PORT/SECRET/
    const auto port_start = url.find(':', 5) + 1;
    const auto path_start = url.find('/', port_start);
    port_ = url.substr(port_start, path_start - port_start);
    prefix_ = url.substr(path_start);  // "/SECRET/"
    origin_ = "http://127.0.0.1:" + port_;
    thread_ = std::thread([this] {
      auto work = asio::make_work_guard(io_);
      io_.run();
    });
  }
  void TearDown() override {
    asio::post(io_, [this] { bridge_.reset(); });
    io_.stop();
    thread_.join();
  }

  tcp::socket connect() {
    tcp::socket socket(client_io_);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"),
                                 static_cast<unsigned short>(std::stoi(port_))));
    return socket;
  }

  // One request with "Connection: close"; the whole response.
  std::string exchange(const std::string& method, const std::string& target,
                       const std::string& headers, const std::string& body = "") {
    auto socket = connect();
    const std::string request = method + " " + target + " HTTP/1.1\r\n" + headers +
                                "Content-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: close\r\n\r\n" + body;
    asio::write(socket, asio::buffer(request));
    std::string response;
    boost::system::error_code ec;
    asio::read(socket, asio::dynamic_buffer(response), ec);
    return response;
  }

  std::string host_header() const { return "Host: 127.0.0.1:" + port_ + "\r\n"; }
  std::string origin_header() const { return "Origin: " + origin_ + "\r\n"; }

  asio::io_context io_;
  asio::io_context client_io_;
  std::thread thread_;
  std::unique_ptr<HttpBridge> bridge_;
  std::vector<Call> calls_;
  std::string port_, prefix_, origin_;
};

TEST_F(BridgeTest, ServesThePageOnlyBelowTheSecret) {
  const auto page = exchange("GET", prefix_, host_header());
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200")) << page;
  EXPECT_NE(page.find("<div id=\"root\"></div>"), std::string::npos);
  EXPECT_NE(page.find("Content-Type: text/html"), std::string::npos);

  const auto compressed =
      exchange("GET", prefix_ + "index.html", host_header() + "Accept-Encoding: gzip, br\r\n");
  EXPECT_NE(compressed.find("Content-Encoding: br"), std::string::npos);

  // One character of the secret changed (to one it does not already hold).
  const char last = prefix_[prefix_.size() - 2];
  const auto wrong = prefix_.substr(0, prefix_.size() - 2) + (last == '0' ? "1/" : "0/");
  EXPECT_TRUE(exchange("GET", wrong, host_header()).starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(exchange("GET", "/index.html", host_header()).starts_with("HTTP/1.1 404"));
  EXPECT_TRUE(exchange("GET", prefix_ + "missing.js", host_header()).starts_with("HTTP/1.1 404"));
  // Another host name (DNS rebinding) or another page's origin is refused.
  EXPECT_TRUE(
      exchange("GET", prefix_, "Host: evil.test:" + port_ + "\r\n").starts_with("HTTP/1.1 403"));
  EXPECT_TRUE(exchange("GET", prefix_, host_header() + "Origin: http://evil.test\r\n")
                  .starts_with("HTTP/1.1 403"));
}

TEST_F(BridgeTest, CallsNeedTheSecretAndTheOwnOrigin) {
  const auto ok = exchange("POST", prefix_ + "ipc/plugin%3Awindow%7Cclose",
                           host_header() + origin_header(), R"({"a":1})");
  EXPECT_TRUE(ok.starts_with("HTTP/1.1 200")) << ok;
  EXPECT_TRUE(ok.ends_with("\r\n\r\n\"ok\""));

  const auto refused = exchange("POST", prefix_ + "ipc/refuse", host_header() + origin_header());
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(refused.ends_with("refused here"));

  const std::string foreign[] = {"", "Origin: http://evil.test\r\n",
                                 "Origin: http://localhost:" + port_ + "\r\n", "Origin: null\r\n"};
  for (const auto& origin : foreign) {
    EXPECT_TRUE(exchange("POST", prefix_ + "ipc/vl_state", host_header() + origin)
                    .starts_with("HTTP/1.1 403"))
        << origin;
  }
  EXPECT_TRUE(exchange("POST", "/ipc/vl_state", host_header() + origin_header())
                  .starts_with("HTTP/1.1 404"));
  ASSERT_EQ(calls_.size(), 2u);  // only the two trusted calls reached the shell
  EXPECT_EQ(calls_[0].command, "plugin:window|close");
  EXPECT_EQ(calls_[0].args, R"({"a":1})");
}

TEST_F(BridgeTest, SendsStateChangesAsServerSentEvents) {
  auto socket = connect();
  const std::string request = "GET " + prefix_ + "events HTTP/1.1\r\n" + host_header() + "\r\n";
  asio::write(socket, asio::buffer(request));
  std::string received;
  asio::read_until(socket, asio::dynamic_buffer(received), "\r\n\r\n");
  EXPECT_NE(received.find("text/event-stream"), std::string::npos);
  while (!bridge_->emit(R"({"connection":"online"})")) std::this_thread::yield();
  asio::read_until(socket, asio::dynamic_buffer(received), "\n\n");
  EXPECT_NE(received.find("event: vl:change\ndata: {\"connection\":\"online\"}\n\n"),
            std::string::npos)
      << received;
}

TEST(PercentDecode, DecodesOrRefuses) {
  EXPECT_EQ(percent_decode("plugin%3Awindow%7cminimize"), "plugin:window|minimize");
  EXPECT_EQ(percent_decode("vl_state"), "vl_state");
  EXPECT_EQ(percent_decode("a%2"), std::nullopt);
  EXPECT_EQ(percent_decode("a%zz"), std::nullopt);
}

}  // namespace
}  // namespace crv::veltrin
