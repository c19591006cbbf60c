/*
 * Tests install-key reuse and replacement, and the support-host registration request, against a
 * local TestHttpServer with LOCALAPPDATA redirected by TempHome. The fixture reads and writes the
 * key file directly, so each case can start from a chosen file content. The registration tests
 * check the request's target, headers and body. They also check the failure messages for a bad
 * status, bad JSON, a missing key folder and a failed send.
 */
#include "crv-agent/api/support_registration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "base/system_info.h"
#include "crv-agent/api/test_http_server.h"
#include "crv-agent/lib/test_support.h"

namespace crv {
namespace {

// Recognises a newly generated key: exactly 48 lower-case hex digits. None of the reused keys in
// the cases has this form.
bool is_new_key(const std::string& key) {
  return key.size() == 48 && key.find_first_not_of("0123456789abcdef") == std::string::npos;
}

class SupportRegistrationTest : public ::testing::Test {
 protected:
  std::filesystem::path key_file() const {
    return home_.path() / "Corvane" / "Veltrin" / "install-key";
  }
  void write_key_file(const std::string& content) const {
    std::filesystem::create_directories(key_file().parent_path());
    std::ofstream(key_file(), std::ios::binary) << content;
  }
  // Reads the file back, with "<missing>" standing for an absent file.
  std::string key_file_content() const { return read_file(key_file())->value_or("<missing>"); }

  TempHome home_{"LOCALAPPDATA"};
};

TEST_F(SupportRegistrationTest, InstallKeyIsReusedOrReplaced) {
  const std::string k40(40, 'k');
  // 16 two-byte characters: 32 bytes, which is long enough.
  std::string cyrillic;
  for (int i = 0; i < 16; ++i) cyrillic += "\xd0\x96";
  struct Case {
    std::optional<std::string> file;
    std::optional<std::string> reused;  // nullopt: a new key replaces the file
  };
  // Reused: padded keys of 40 and 32 bytes, 16 two-byte Cyrillic characters, and 200 bytes, since
  // there is no upper limit. Replaced: 31 bytes after trimming, an empty file, 40 bytes followed
  // by an invalid UTF-8 byte, and no file at all.
  const Case cases[] = {
      {"\n\n" + k40 + "\r\n\n", k40},
      {" \t" + std::string(32, 'x') + "\xc2\xa0\xe3\x80\x80", std::string(32, 'x')},
      {cyrillic, cyrillic},
      {std::string(200, 'z'), std::string(200, 'z')},
      {"  " + std::string(31, 'k') + "  ", std::nullopt},
      {"", std::nullopt},
      {std::string(40, 'k') + "\xff", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.value_or("<missing file>"));
    // Each case starts without the Corvane folder, so no earlier key survives.
    std::filesystem::remove_all(home_.path() / "Corvane");
    if (c.file) write_key_file(*c.file);

    auto key = load_or_create_install_key();
    ASSERT_TRUE(key) << key.error().chain();
    if (c.reused) {
      EXPECT_EQ(*key, *c.reused);
      // A reused key leaves the file byte for byte as it was, padding included.
      EXPECT_EQ(key_file_content(), *c.file);  // not rewritten
    } else {
      EXPECT_TRUE(is_new_key(*key)) << *key;
      EXPECT_EQ(key_file_content(), *key);
    }
    // A second call returns the same key, whether it was reused or just written.
    EXPECT_EQ(load_or_create_install_key().value_or(""), *key);
  }
}

// A 201 reply with an extra field still decodes, and the body must carry the key that was just
// written to the file.
TEST_F(SupportRegistrationTest, RegistersWithTheInstallKey) {
  TestHttpServer server([](const RecordedRequest&) {
    return TestReply{json_response(201, R"({"supportHostId":"sh-1","hostSecret":"hs","x":[]})")};
  });
  auto registered = register_support_host(server.url());
  ASSERT_TRUE(registered) << registered.error().chain();
  EXPECT_EQ(registered->support_host_id, "sh-1");
  EXPECT_EQ(registered->host_secret, "hs");

  const std::string key = key_file_content();
  EXPECT_TRUE(is_new_key(key));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/support/hosts");
  EXPECT_EQ(requests[0].header("content-type"), "application/json; charset=utf-8");
  // The registration is unauthenticated: it sends no Authorization header.
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[0].body,
            "{\n  \"agentVersion\": \"0.1.7\",\n  \"installKey\": \"" + key +
                "\",\n  \"osVersion\": " + Json(os_version_string().value_or("")).dump() + "\n}");
}

TEST_F(SupportRegistrationTest, Failures) {
  struct Case {
    std::string response;
    std::string error;
  };
  const Case cases[] = {
      // The status decides, whatever the body says.
      {json_response(409, R"({"supportHostId":"sh-1","hostSecret":"hs"})"),
       "support host registration failed: HTTP 409"},
      {http_response(500, std::string(kMaxResponseBody + 1, 'x')),
       "support host registration failed: HTTP 500"},
      {json_response(200, R"({"supportHostId":"sh-1"})"), "missing field `hostSecret`"},
      {json_response(200, R"({"supportHostId":"sh-1","hostSecret":7})"),
       "invalid type: integer `7`, expected a string"},
      {json_response(200, "not json"), "syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TestHttpServer server([&c](const RecordedRequest&) { return TestReply{c.response}; });
    auto registered = register_support_host(server.url());
    ASSERT_FALSE(registered);
    EXPECT_NE(registered.error().chain().find(c.error), std::string::npos)
        << registered.error().chain();
  }
}

// Both key failures must stop before any connection; the connection count is checked once, after
// both blocks.
TEST_F(SupportRegistrationTest, NothingIsSentWithoutAnInstallKey) {
  TestHttpServer server([](const RecordedRequest&) { return TestReply{json_response(200, "{}")}; });
  {
    // LOCALAPPDATA is unset for this block only.
    TempHome unset("LOCALAPPDATA", std::nullopt);
    auto registered = register_support_host(server.url());
    ASSERT_FALSE(registered);
    EXPECT_EQ(registered.error().chain(), "LOCALAPPDATA is not set");
  }
  {
    // A file where the key's folder must be: the folder cannot be made.
    std::ofstream(home_.path() / "Corvane", std::ios::binary) << "in the way";
    auto registered = register_support_host(server.url());
    ASSERT_FALSE(registered);
  }
  EXPECT_EQ(server.connections(), 0);
}

// A send failure names the method and the full URL before the cause.
TEST_F(SupportRegistrationTest, SendFailureCarriesTheUrl) {
  const std::string url = "http://127.0.0.1:1";
  auto registered = register_support_host(url);
  ASSERT_FALSE(registered);
  EXPECT_TRUE(registered.error().chain().starts_with("POST " + url + "/v1/support/hosts: "))
      << registered.error().chain();
}

}  // namespace
}  // namespace crv
