#include "crv-agent/api/http_client.h"

#include <gtest/gtest.h>

#include "crv-agent/api/test_http_server.h"

namespace crv {
namespace {

using namespace std::chrono_literals;

// The bytes are captured by value, so every request to the server gets the same reply.
TestHttpServer::Handler always(std::string bytes) {
  return [bytes](const RecordedRequest&) { return TestReply{bytes}; };
}

TEST(ApiPostJson, SendsExactBytesAndReturnsTheParsedBody) {
  TestHttpServer server(always(json_response(200, R"({"ok": true})")));
  Json body;
  body["name"] = "Front \x1f desk \xc3\xa9";
  body["os"] = "windows";
  body["agentVersion"] = "0.1.7";
  body["nested"] = {{"b", Json::object()}, {"a", 1}};

  // The tab in the token is the one control character allowed in a header value, so this request
  // must be sent.
  auto value = api_post_json(server.url("/v1/devices?x=1"), body, "tok\ten");
  ASSERT_TRUE(value) << value.error().chain();
  EXPECT_EQ(*value, Json({{"ok", true}}));

  // Keys come out sorted at every level, an empty object prints as {}, and there is no final line
  // end.
  const std::string expected_body =
      "{\n"
      "  \"agentVersion\": \"0.1.7\",\n"
      "  \"name\": \"Front \\u001f desk \xc3\xa9\",\n"
      "  \"nested\": {\n"
      "    \"a\": 1,\n"
      "    \"b\": {}\n"
      "  },\n"
      "  \"os\": \"windows\"\n"
      "}";
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].head,
            "POST /v1/devices?x=1 HTTP/1.1\r\n"
            "Host: 127.0.0.1:" +
                std::to_string(server.port()) +
                "\r\n"
                "User-Agent: crv-agent/0.1.7\r\n"
                "Accept: */*\r\n"
                "Content-Type: application/json; charset=utf-8\r\n"
                "Authorization: Bearer tok\ten\r\n"
                "Content-Length: " +
                std::to_string(expected_body.size()) + "\r\n\r\n");
  EXPECT_EQ(requests[0].body, expected_body);
  EXPECT_EQ(api_body_text(Json::object()), "{}");
}

// Each error case checks a fragment of the text and that no context was added, because the server
// did answer.
TEST(ApiPostJson, StatusAndBodyMapping) {
  struct Case {
    std::string response;
    std::string error;  // empty: success; otherwise a part of the (whole) error text
  };
  // The 200 cases show that a 2xx body must still be valid JSON without duplicate keys.
  const Case cases[] = {
      {json_response(201, R"({"a": 1})"), ""},
      {json_response(401, R"({"code": "UNAUTHORIZED", "message": "Wrong password", "x": 1})"),
       "Wrong password (UNAUTHORIZED)"},
      {json_response(403, R"(["FORBIDDEN", "Not yours"])"), "Not yours (FORBIDDEN)"},
      // Redirects are not followed: the 3xx is an error response like any other.
      {http_response(302, R"({"code": "MOVED", "message": "Elsewhere"})",
                     "Location: http://127.0.0.1:1/\r\n"),
       "Elsewhere (MOVED)"},
      {json_response(404, R"({"message": "no code"})"), "missing field `code`"},
      {json_response(400, R"({"code": 5, "message": "m"})"),
       "invalid type: integer `5`, expected a string"},
      {json_response(400, R"(["A", "b", "c"])"),
       "invalid length 3, expected struct ApiError with 2 elements"},
      {json_response(400, R"("oops")"), "invalid type: string \"oops\", expected struct ApiError"},
      {json_response(409, R"({"code": "A", "code": "B", "message": "m"})"),
       "duplicate field `code`"},
      {json_response(200, R"({"a": 1, "a": 2})"), "duplicate field `a`"},
      {json_response(500, ""), "unexpected end of input"},
      {http_response(204, ""), "unexpected end of input"},
      {http_response(502, "<html>bad gateway</html>"), "syntax error"},
      {json_response(200, "{} x"), "expected end of input"},
  };
  // A fresh server per case keeps the request count of each case at exactly one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.response);
    TestHttpServer server(always(c.response));
    auto value = api_post_json(server.url("/v1/x"), Json::object(), std::nullopt);
    EXPECT_EQ(server.requests().size(), 1u);
    if (c.error.empty()) {
      EXPECT_TRUE(value) << value.error().chain();
      continue;
    }
    ASSERT_FALSE(value);
    // Answers from the server are reported without the request's context.
    EXPECT_EQ(value.error().cause(), nullptr) << value.error().chain();
    EXPECT_NE(value.error().text().find(c.error), std::string::npos) << value.error().text();
  }
}

// The ApiError is reachable as a payload, not only through the error text.
TEST(ApiPostJson, ApiErrorTravelsAsPayload) {
  TestHttpServer server(always(json_response(401, R"({"code":"UNAUTHORIZED","message":"No"})")));
  auto value = api_post_json(server.url(), Json::object(), std::nullopt);
  ASSERT_FALSE(value);
  const ApiError* api_error = value.error().find<ApiError>();
  ASSERT_NE(api_error, nullptr);
  EXPECT_EQ(api_error->code, "UNAUTHORIZED");
  EXPECT_EQ(api_error->message, "No");
}

// Each framing is tried once with a body of exactly the limit and once with one byte more. All
// three over-limit cases must give the same message without request context.
TEST(HttpPost, ResponseBodyIsLimitedWhateverItsFraming) {
  // A small limit keeps the bodies small; the default limit is checked below.
  constexpr std::size_t kLimit = 3000;
  const std::string at_limit(kLimit, 'a');
  const std::string over_limit(kLimit + 1, 'a');
  const auto close_delimited = [](const std::string& body) {
    return "HTTP/1.1 200 X\r\nConnection: close\r\n\r\n" + body;
  };
  const auto chunked = [](const std::string& body) {
    std::string out = "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n";
    constexpr std::size_t kChunk = 1024;
    // Splits the body into chunks of at most 1024 bytes. For 3000 bytes that gives 1024, 1024 and
    // 952, written in hex as 400, 400 and 3b8; 3001 bytes end with 3b9.
    for (std::size_t at = 0; at < body.size(); at += kChunk) {
      const std::size_t n = std::min(kChunk, body.size() - at);
      char size[32];
      // The chunk-size line is hex followed by CRLF, as chunked encoding requires.
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      out += size + body.substr(at, n) + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  struct Case {
    const char* framing;
    std::string response;
    bool ok;
  };
  const Case cases[] = {
      {"content-length", http_response(200, at_limit), true},
      {"content-length", http_response(200, over_limit), false},
      {"close-delimited", close_delimited(at_limit), true},
      {"close-delimited", close_delimited(over_limit), false},
      {"chunked", chunked(at_limit), true},
      {"chunked", chunked(over_limit), false},
  };
  HttpOptions options;
  options.body_limit = kLimit;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.framing) + (c.ok ? " at the limit" : " over the limit"));
    TestHttpServer server(always(c.response));
    auto response =
        http_post_blocking({server.url(), kJsonContentType, "{}", std::nullopt}, options);
    if (c.ok) {
      ASSERT_TRUE(response) << response.error().chain();
      EXPECT_EQ(response->body, at_limit);
    } else {
      ASSERT_FALSE(response);
      // There is no "POST <url>: " prefix, because body failures are returned without the
      // request's context.
      EXPECT_EQ(response.error().chain(), "response body is larger than 3000 bytes");
    }
  }
}

TEST(ApiPostJson, BodyOverTenMebibytesFailsWhateverItHolds) {
  // "[" plus kMaxResponseBody - 1 spaces plus "]" is exactly the limit. The extra space below
  // makes the response one byte over, so it fails by size although it is valid JSON.
  const std::string json = "[" + std::string(kMaxResponseBody - 1, ' ') + "]";
  TestHttpServer server(always(http_response(200, json + " ")));
  auto value = api_post_json(server.url(), Json::object(), std::nullopt);
  ASSERT_FALSE(value);
  EXPECT_EQ(value.error().chain(), "response body is larger than 10485760 bytes");
}

// Each token holds one forbidden byte: LF, CR, NUL, 0x1f or DEL. The NUL case needs the
// length-taking constructor, because the string would otherwise end at the NUL.
TEST(HttpPost, BearerTokenWithControlCharacterIsNeverSent) {
  TestHttpServer server(always(json_response(200, "{}")));
  for (const std::string& token : std::initializer_list<std::string>{
           "a\nb", "a\rb", std::string("a\0b", 3), "a\x1f", "a\x7f"}) {
    const std::string url = server.url("/v1/devices");
    auto value = api_post_json(url, Json::object(), token);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().chain(),
              "POST " + url + ": invalid header value for \"authorization\"");
  }
  // Zero connections shows the refusal happens before any connection is made.
  EXPECT_EQ(server.connections(), 0);
}

TEST(HttpPost, PlainHttpOnlyForLoopbackHosts) {
  TestHttpServer server(always(json_response(200, "{}")));
  const std::string port = std::to_string(server.port());
  for (const std::string& url : {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/",
                                 "HTTP://LocalHost:" + port}) {
    auto response = http_post_blocking({url, kJsonContentType, "{}", std::nullopt});
    ASSERT_TRUE(response) << response.error().chain();
    EXPECT_EQ(response->status, 200u);
  }

  // Refused before any name is resolved or connection made, so these hosts need not exist.
  for (const std::string url :
       {"http://10.0.0.1/v1/x", "http://api.example.com/v1/x", "http://[2001:db8::1]:80/",
        "http://localhost.example/", "http://[::ffff:127.0.0.1]/"}) {
    auto response = http_post_blocking({url, kJsonContentType, "{}", std::nullopt});
    ASSERT_FALSE(response) << url;
    EXPECT_EQ(response.error().chain(), "POST " + url +
                                            ": refusing plain http:// to a host that is not "
                                            "loopback; use https://");
  }

  // Malformed URLs fail with the request's context. The exact text comes from the URL parser, so
  // only the prefix is checked.
  for (const std::string url :
       {"ftp://127.0.0.1/", "127.0.0.1:80/x", "http:///x", "http://user:pw@127.0.0.1/",
        "http://127.0.0.1:99999/", "http://127.0.0.1/a b"}) {
    auto response = http_post_blocking({url, kJsonContentType, "{}", std::nullopt});
    ASSERT_FALSE(response) << url;
    EXPECT_TRUE(response.error().chain().starts_with("POST " + url + ": "))
        << response.error().chain();
  }
}

// With a 200 ms limit, each block checks which phase the time-out is reported in: waiting for the
// head, the TLS handshake, or the body.
TEST(HttpPost, StalledServerIsEndedByTheTimeLimit) {
  HttpOptions options;
  options.request_timeout = 200ms;
  const auto stall = [](const RecordedRequest&) { return TestReply{"", true}; };
  {
    TestHttpServer server(stall);
    const std::string url = server.url("/v1/x");
    auto response = http_post_blocking({url, kJsonContentType, "{}", std::nullopt}, options);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().chain(),
              "POST " + url + ": request timed out waiting for the response");
  }
  {
    // A plain server never answers a TLS client's hello.
    TestHttpServer server(stall);
    const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1/x";
    auto response = http_post_blocking({url, kJsonContentType, "{}", std::nullopt}, options);
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().chain(), "POST " + url + ": request timed out in the TLS handshake");
  }
  {
    // The head arrived; the body stops half-way.
    TestHttpServer server([](const RecordedRequest&) {
      // Content-Length 10 promises ten bytes but only four follow, so the read waits until the
      // deadline.
      return TestReply{"HTTP/1.1 200 X\r\nContent-Length: 10\r\n\r\n{\"a\"", true};
    });
    auto response =
        http_post_blocking({server.url(), kJsonContentType, "{}", std::nullopt}, options);
    ASSERT_FALSE(response);
    // The head had arrived, so this time-out is a body failure and carries no context.
    EXPECT_EQ(response.error().chain(), "request timed out while reading the body");
  }
}

// The certificate is not added to extra_ca_pem, so verification fails and the server records no
// request.
TEST(HttpPost, UntrustedCertificateIsRefused) {
  TestHttpServer server(always(json_response(200, "{}")),
                        make_test_certificate("DNS:localhost,IP:127.0.0.1"));
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/v1/x";
  auto response = http_post_blocking({url, kJsonContentType, "{}", std::nullopt});
  ASSERT_FALSE(response);
  EXPECT_TRUE(response.error().chain().starts_with("POST " + url +
                                                   ": TLS handshake failed: certificate verify "
                                                   "failed: "))
      << response.error().chain();
  EXPECT_TRUE(server.requests().empty());
}

// Each case trusts its own certificate through extra_ca_pem, so only the name or address match
// decides. A DNS name does not satisfy an IP-address URL.
TEST(HttpPost, TrustedCertificateMustNameTheHost) {
  struct Case {
    std::string san;
    std::string host;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"DNS:localhost", "localhost", ""},
      {"IP:127.0.0.1", "127.0.0.1", ""},
      {"DNS:other.example", "localhost", "hostname mismatch"},
      {"DNS:localhost", "127.0.0.1", "IP address mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.san + " for " + c.host);
    const TestCertificate cert = make_test_certificate(c.san);
    TestHttpServer server(always(json_response(200, "{}")), cert);
    HttpOptions options;
    options.extra_ca_pem = cert.cert_pem;
    const std::string url = "https://" + c.host + ":" + std::to_string(server.port()) + "/v1/x";
    auto response = http_post_blocking({url, kJsonContentType, "{}", "tok"}, options);
    if (c.error.empty()) {
      ASSERT_TRUE(response) << response.error().chain();
      EXPECT_EQ(response->status, 200u);
      ASSERT_EQ(server.requests().size(), 1u);
      // The bearer token reaches the server only after the handshake has verified the host.
      EXPECT_EQ(server.requests()[0].header("authorization"), "Bearer tok");
      // SNI carries host names only, never an address.
      EXPECT_EQ(server.last_server_name(), c.host == "localhost" ? "localhost" : "");
    } else {
      ASSERT_FALSE(response);
      EXPECT_EQ(response.error().chain(),
                "POST " + url + ": TLS handshake failed: certificate verify failed: " + c.error);
      EXPECT_TRUE(server.requests().empty());
    }
  }
}

}  // namespace
}  // namespace crv
