#include "crv-agent/lib/credentials.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/base64.h"
#include "base/files.h"
#include "base/machine_mode.h"
#include "base/secret_protect.h"
#include "crv-agent/lib/test_support.h"

namespace crv {
namespace {

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::set_machine_mode_for_testing(false); }
  void TearDown() override { testing::reset_machine_mode_for_testing(); }

  std::filesystem::path file() const { return home_.path() / "Corvane" / "device.json"; }
  void write(const std::string& text) const {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // A file whose secrets are protected for this user, with the given extra text in the object.
  std::string valid_json(const std::string& secret = "s3cret") const {
    const std::string blob = base64_encode(*protect_secret(secret));
    return "{\"apiUrl\":\"https://api\",\"deviceId\":\"dev-1\",\"name\":\"PC\",\"deviceSecret\":\"" +
           blob + "\",\"signingKey\":\"\"";
  }

  TempHome home_{"LOCALAPPDATA"};
  const StoredCredentials creds_{"https://api.example", "dev-42", "secret \"with\" quotes \xc3\xa9",
                                 "Front desk"};
};

TEST_F(CredentialsTest, StoreThenLoadRoundTrips) {
  const crypto::Ed25519Seed seed = crypto::random_array<32>();
  auto path = store_credentials(creds_, seed);
  ASSERT_TRUE(path) << path.error().chain();
  EXPECT_EQ(*path, file());
  auto loaded = load_credentials();
  ASSERT_TRUE(loaded) << loaded.error().chain();
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, creds_);

  // Layout: two-space indent, keys in order, no line break after the closing brace, secrets
  // never in the clear.
  const std::string text = **read_file(file());
  EXPECT_TRUE(text.starts_with("{\n  \"apiUrl\": \"https://api.example\",\n  \"deviceId\": \"dev-42\",\n"
                               "  \"name\": \"Front desk\",\n  \"deviceSecret\": \""));
  EXPECT_TRUE(text.ends_with("\"\n}"));
  EXPECT_EQ(text.find("secret"), std::string::npos);
}

TEST_F(CredentialsTest, ExactTextForKnownSecrets) {
  EXPECT_EQ(credentials_json({"a", "b", "x", "n\\m"}, "U0VD", "S0VZ"),
            "{\n  \"apiUrl\": \"a\",\n  \"deviceId\": \"b\",\n  \"name\": \"n\\\\m\",\n"
            "  \"deviceSecret\": \"U0VD\",\n  \"signingKey\": \"S0VZ\"\n}");
}

TEST_F(CredentialsTest, MissingFileMeansNotRegistered) {
  auto loaded = load_credentials();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
}

TEST_F(CredentialsTest, LoadAcceptsExtraKeysAndAnySigningKeyString) {
  write(valid_json() + ",\"extra\":[1,2]}  \n");
  auto loaded = load_credentials();
  ASSERT_TRUE(loaded) << loaded.error().chain();
  EXPECT_EQ((*loaded)->device_secret, "s3cret");
}

TEST_F(CredentialsTest, LoadErrors) {
  const std::string secret_not_utf8 = base64_encode(*protect_secret("\xff\xfe"));
  struct Case {
    std::string text;
    const char* error;  // the error's own text
  };
  const Case cases[] = {
      {"", nullptr},
      {"   \n", nullptr},
      {valid_json() + "} x", nullptr},
      {valid_json() + ",\"deviceId\":\"again\"}", "duplicate field `deviceId`"},
      {R"({"apiUrl":"a","deviceId":"b","name":"c","signingKey":""})", "missing field `deviceSecret`"},
      {R"({"apiUrl":"a","deviceId":7,"name":"c","deviceSecret":"","signingKey":""})",
       "invalid type for `deviceId`: expected a string"},
      {R"({"apiUrl":"a","deviceId":"b","name":"c","deviceSecret":"not base64","signingKey":""})",
       "Invalid byte 32, offset 3."},
      {R"({"apiUrl":"a","deviceId":"b","name":"c","deviceSecret":")" + secret_not_utf8 +
           R"(","signingKey":""})",
       "device secret is not UTF-8"},
      {"{\"apiUrl\":\"\xff\"}", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    auto loaded = load_credentials();
    ASSERT_FALSE(loaded);
    if (c.error) {
      EXPECT_EQ(loaded.error().text(), c.error);
    }
  }
  // Unreadable content names the file.
  write("{\"apiUrl\":\"\xff\"}");
  EXPECT_EQ(load_credentials().error().text(), "reading " + path_utf8(file()));
}

TEST_F(CredentialsTest, TextThatIsNotUtf8IsRefusedAndNothingIsWritten) {
  ASSERT_TRUE(store_credentials(creds_, crypto::random_array<32>()));
  const std::string good = **read_file(file());
  struct Case {
    StoredCredentials credentials;
    const char* error;
  };
  const Case cases[] = {
      {{"https://api\xff", "d", "s", "n"}, "API URL is not valid UTF-8"},
      {{"https://api", "d\xc0\xaf", "s", "n"}, "device id is not valid UTF-8"},  // overlong '/'
      {{"https://api", "d", "s\xe2\x82", "n"}, "device secret is not valid UTF-8"},
      {{"https://api", "d", "s", "PC\xff"}, "device name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto stored = store_credentials(c.credentials, crypto::random_array<32>());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().chain(), c.error);
    EXPECT_EQ(**read_file(file()), good);
  }
}

TEST_F(CredentialsTest, DataFolderVariableMissing) {
  TempHome unset{"LOCALAPPDATA", std::nullopt};
  EXPECT_EQ(load_credentials().error().text(), "LOCALAPPDATA is not set");
}

}  // namespace
}  // namespace crv
