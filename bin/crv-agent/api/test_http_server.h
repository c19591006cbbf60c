// Test helpers: a loopback HTTP(S) server that records each request's exact bytes and answers
// with scripted raw bytes, and throwaway self-signed certificates. The server runs on its own
// thread (127.0.0.1, port 0) and stops and joins it when destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace crv {

struct RecordedRequest {
  std::string head;  // request line and header lines, through the blank line
  std::string body;
  std::string target;
  // The value of the first header with this name (any letter case), or nullopt.
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
};

struct TestReply {
  std::string bytes;   // written as they are
  bool stall = false;  // then keep the connection open without another byte
};

// Raw responses: with Content-Length; the status line's reason is always "X".
std::string http_response(unsigned status, std::string_view body, std::string_view headers = "");
std::string json_response(unsigned status, std::string_view json);

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};
// Self-signed, valid now, for the given subjectAltName entries ("DNS:localhost,IP:127.0.0.1").
TestCertificate make_test_certificate(const std::string& subject_alt_names);

class TestHttpServer {
 public:
  using Handler = std::function<TestReply(const RecordedRequest&)>;

  explicit TestHttpServer(Handler handler, std::optional<TestCertificate> tls = std::nullopt);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  [[nodiscard]] std::uint16_t port() const;
  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  [[nodiscard]] std::string url(std::string_view path = "") const;
  [[nodiscard]] std::vector<RecordedRequest> requests() const;
  [[nodiscard]] int connections() const;
  // The server name (SNI) of the last TLS handshake that completed.
  [[nodiscard]] std::string last_server_name() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace crv
