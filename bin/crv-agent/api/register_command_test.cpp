/*
 * In-process tests of run_register against a local TestHttpServer, with a scripted console in
 * place of the terminal and a map in place of the environment. Each case reads back the recorded
 * requests, the console output, the echo flag of every read and the credentials file under a
 * temporary LOCALAPPDATA. Together they fix which inputs are prompted for and which come from
 * options or the environment, how answers are trimmed, and which request bodies and headers are
 * sent. They also check that failures and invalid text leave no device.json behind.
 */
#include "crv-agent/api/register_command.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/files.h"
#include "base/machine_mode.h"
#include "base/secret_protect.h"
#include "base/system_info.h"
#include "crv-agent/lib/credentials.h"
#include "crv-agent/api/test_http_server.h"
#include "crv-agent/lib/test_support.h"

namespace crv {
namespace {

// Returns the queued answers in order and records, for each read, whether echo was requested. Once
// the queue is empty, every read returns an empty line, which is how the tests model input that
// ends early.
class ScriptedConsole final : public Console {
 public:
  ScriptedConsole(bool is_console, std::deque<std::string> lines)
      : is_console_(is_console), lines_(std::move(lines)) {}

  bool input_is_console() override { return is_console_; }
  Result<void> write(std::string_view text) override {
    output += text;
    return {};
  }
  Result<std::string> read_line(bool echo) override {
    echoes.push_back(echo);
    if (lines_.empty()) return std::string();
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }

  std::string output;
  std::vector<bool> echoes;

 private:
  bool is_console_;
  std::deque<std::string> lines_;
};

// Builds an EnvLookup over a fixed map: a listed name yields its value, even an empty one, and any
// other name yields nullopt.
EnvLookup env_table(std::map<std::string, std::string> table) {
  return [table = std::move(table)](std::string_view name) -> std::optional<std::string> {
    const auto it = table.find(std::string(name));
    if (it == table.end()) return std::nullopt;
    return it->second;
  };
}

// Answers the three API calls by path; a path without an answer gets a 404 ApiError.
TestHttpServer::Handler api(std::map<std::string, std::string> answers) {
  return [answers = std::move(answers)](const RecordedRequest& request) {
    const auto it = answers.find(request.target);
    if (it == answers.end()) {
      return TestReply{json_response(404, R"({"code":"NOT_FOUND","message":"no route"})")};
    }
    return TestReply{it->second};
  };
}

// Complete HTTP replies shared by several cases: a successful sign-in with token "tok-1", and a
// created device dev-1 with secret sec-1.
const std::string kLoggedIn = json_response(200, R"({"accessToken":"tok-1"})");
const std::string kDeviceCreated =
    json_response(201, R"({"deviceId":"dev-1","deviceSecret":"sec-1"})");

// Machine mode is switched off for each test and restored afterwards. TempHome points LOCALAPPDATA
// at a fresh folder, so device.json is absent when each test starts.
class RegisterCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::set_machine_mode_for_testing(false); }
  void TearDown() override { testing::reset_machine_mode_for_testing(); }
  std::filesystem::path device_json() const { return home_.path() / "Corvane" / "device.json"; }

  TempHome home_{"LOCALAPPDATA"};
};

// Follows the second-factor path. The first login reply asks for MFA, gives no mfaToken and
// carries an unknown field that must not fail the decode.
TEST_F(RegisterCommandTest, SecondFactorThenRegistrationAndStoredKey) {
  TestHttpServer server(api({
      {"/v1/auth/login", json_response(200, R"({"mfaRequired":true,"unknown":1})")},
      {"/v1/auth/login/2fa", kLoggedIn},
      {"/v1/devices", kDeviceCreated},
  }));
  // The typed code arrives with spaces and CRLF and is expected to be sent as "123456", while the
  // password from the environment keeps its spaces.
  ScriptedConsole console(true, {"  123456 \r\n"});
  // Both trailing slashes on --api are stripped, so the stored api equals server.url().
  auto done = run_register({"register", "--email", "a@b.example", "--api", server.url() + "//"},
                           console, env_table({{"CORVANE_PASSWORD", " pw "}}));
  ASSERT_TRUE(done) << done.error().chain();

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/v1/auth/login");
  EXPECT_EQ(requests[0].body,
            "{\n  \"client\": \"desktop\",\n  \"email\": \"a@b.example\",\n"
            "  \"password\": \" pw \"\n}");
  // Only the device request carries a bearer token, and it is the token returned by the 2fa step.
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[1].target, "/v1/auth/login/2fa");
  EXPECT_EQ(requests[1].body, "{\n  \"code\": \"123456\",\n  \"mfaToken\": null\n}");

  EXPECT_EQ(requests[2].target, "/v1/devices");
  EXPECT_EQ(requests[2].header("authorization"), "Bearer tok-1");
  const Json sent = *parse_json(requests[2].body);
  const std::string public_key = sent.at("publicKey").get<std::string>();
  // With neither --name nor COMPUTERNAME set, the device is named "PC".
  EXPECT_EQ(requests[2].body, "{\n  \"agentVersion\": \"0.1.7\",\n  \"machineFingerprint\": \"" +
                                  *machine_fingerprint() +
                                  "\",\n  \"name\": \"PC\",\n  \"os\": \"windows\",\n"
                                  "  \"publicKey\": \"" +
                                  public_key + "\"\n}");

  EXPECT_EQ(console.output,
            "Two-factor code: Registered as device dev-1 (" + path_utf8(device_json()) + ")\n");
  auto stored = load_credentials();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, (StoredCredentials{server.url(), "dev-1", "sec-1", "PC"}));

  // The stored signing key is the one whose public half was registered.
  const Json file = *parse_json(**read_file(device_json()));
  // The stored signingKey is the base64 of a protected blob; unprotecting it must give back the
  // 32-byte Ed25519 seed.
  auto seed = unprotect_secret(*decode_base64(file.at("signingKey").get<std::string>()));
  ASSERT_TRUE(seed && seed->size() == 32);
  crypto::Ed25519Seed seed_bytes;
  std::copy(seed->begin(), seed->end(), seed_bytes.begin());
  EXPECT_EQ(
      base64_encode(crypto::as_bytes(crypto::Ed25519KeyPair::from_seed(seed_bytes).public_key())),
      public_key);
  // A 32-byte public key takes 44 base64 characters: ceil(32/3) = 11 three-byte groups, each
  // written as four characters, with the last group padded.
  EXPECT_EQ(public_key.size(), 44u);
}

// Each case checks which prompts appear, the echo flag of each read, and the e-mail, password and
// device name that reach the requests and the stored credentials.
TEST_F(RegisterCommandTest, PromptsAndDefaults) {
  struct Case {
    const char* name;
    bool console;
    std::map<std::string, std::string> env;
    std::vector<std::string> extra_args;
    std::deque<std::string> typed;
    std::string prompts;  // everything printed before the result line
    std::vector<bool> echoes;
    std::string email, password, device_name;
  };
  // First case: an empty CORVANE_PASSWORD still prompts, an empty COMPUTERNAME gives an empty
  // name, and the typed password loses surrounding tabs, spaces and trailing Unicode white space.
  // Second: on a console only the password is read without echo. Third: option values are taken
  // verbatim, even one that starts with dashes, and nothing is read. Fourth: a --name with no
  // value falls back to "PC", and the exhausted input gives an empty e-mail.
  const Case cases[] = {
      {"piped input, empty CORVANE_PASSWORD, empty COMPUTERNAME",
       false,
       {{"CORVANE_PASSWORD", ""}, {"COMPUTERNAME", ""}},
       {},
       {" me@x.example\n", "\t secret \xe2\x80\x83\n"},
       "E-mail: Password (input is visible): ",
       {true, true},
       "me@x.example",
       "secret",
       ""},
      {"console input hides the password",
       true,
       {{"COMPUTERNAME", "HOST-7"}},
       {},
       {"me@x.example\n", "secret\n"},
       "E-mail: Password: ",
       {true, false},
       "me@x.example",
       "secret",
       "HOST-7"},
      {"options and environment, nothing asked",
       true,
       {{"CORVANE_PASSWORD", "pw"}, {"COMPUTERNAME", "HOST-7"}},
       {"--email", " spaced ", "--name", "--machine-room"},
       {},
       "",
       {},
       " spaced ",
       "pw",
       "--machine-room"},
      {"input ends early: empty answers",
       false,
       {{"CORVANE_PASSWORD", "pw"}},
       {"--name"},
       {},
       "E-mail: ",
       {true},
       "",
       "pw",
       "PC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for each case, so request counts and bodies do not carry over from earlier
    // cases.
    TestHttpServer server(api({{"/v1/auth/login", kLoggedIn}, {"/v1/devices", kDeviceCreated}}));
    Args args{"register", "--api", server.url()};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    ScriptedConsole console(c.console, c.typed);
    auto done = run_register(args, console, env_table(c.env));
    ASSERT_TRUE(done) << done.error().chain();

    EXPECT_EQ(console.echoes, c.echoes);
    EXPECT_TRUE(console.output.starts_with(c.prompts + "Registered as device dev-1 ("))
        << console.output;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    const Json login = *parse_json(requests[0].body);
    EXPECT_EQ(login.at("email"), c.email);
    EXPECT_EQ(login.at("password"), c.password);
    EXPECT_EQ(parse_json(requests[1].body)->at("name"), c.device_name);
    EXPECT_EQ((*load_credentials())->name, c.device_name);
  }
}

// Each failing reply must stop the command after the listed number of requests, with exactly the
// given error chain, and leave no device.json.
TEST_F(RegisterCommandTest, FailuresEndTheCommandWithoutCredentials) {
  struct Case {
    std::map<std::string, std::string> answers;
    std::string error;
    std::size_t requests;
  };
  // The cases are: a login without a token, a 2fa reply holding only an mfaToken, an API error on
  // login, wrongly typed login fields, a registration reply without its secret, and a refused
  // registration.
  const Case cases[] = {
      {{{"/v1/auth/login", json_response(200, R"({"mfaRequired":false})")}},
       "sign-in returned no access token",
       1},
      {{{"/v1/auth/login", json_response(200, R"({"mfaRequired":true})")},
        {"/v1/auth/login/2fa", json_response(200, R"({"mfaToken":"t"})")}},
       "sign-in returned no access token",
       2},
      {{{"/v1/auth/login", json_response(401, R"({"code":"UNAUTHORIZED","message":"Bad login"})")}},
       "Bad login (UNAUTHORIZED)",
       1},
      {{{"/v1/auth/login", json_response(200, R"({"mfaRequired":null})")}},
       "invalid type: null, expected a boolean",
       1},
      {{{"/v1/auth/login", json_response(200, R"({"accessToken":1})")}},
       "invalid type: integer `1`, expected a string",
       1},
      {{{"/v1/auth/login", kLoggedIn}, {"/v1/devices", json_response(201, R"({"deviceId":"d"})")}},
       "missing field `deviceSecret`",
       2},
      {{{"/v1/auth/login", kLoggedIn},
        {"/v1/devices", json_response(409, R"({"code":"CONFLICT","message":"Taken"})")}},
       "Taken (CONFLICT)",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TestHttpServer server(api(c.answers));
    // The queued "000000" answers the two-factor prompt in the cases that reach it; because the
    // password comes from the environment, this is the only read.
    ScriptedConsole console(false, {"000000\n"});
    auto done = run_register({"register", "--api", server.url(), "--email", "e"}, console,
                             env_table({{"CORVANE_PASSWORD", "pw"}}));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain(), c.error);
    EXPECT_EQ(server.requests().size(), c.requests);
    EXPECT_FALSE(std::filesystem::exists(device_json()));
  }
}

// Each invalid field must fail with its own message before any request is made.
TEST_F(RegisterCommandTest, TextThatIsNotUtf8IsRefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> extra_args;
    std::string password;
    std::string error;
  };
  const Case cases[] = {
      {{"--api", "http://127.0.0.1:1/\xc3"}, "pw", "API base is not valid UTF-8"},
      {{"--email", "me\xff@x.example"}, "pw", "e-mail is not valid UTF-8"},
      {{}, "p\xed\xa0\x80w", "password is not valid UTF-8"},  // an encoded surrogate
      {{"--name", "PC\xff"}, "pw", "device name is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    TestHttpServer server(api({{"/v1/auth/login", kLoggedIn}, {"/v1/devices", kDeviceCreated}}));
    // The first occurrence of an option counts: the case's own options come first.
    Args args{"register"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    args.insert(args.end(), {"--api", server.url(), "--email", "e"});
    ScriptedConsole console(false, {});
    auto done = run_register(args, console, env_table({{"CORVANE_PASSWORD", c.password}}));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().chain(), c.error);
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(device_json()));
  }
}

}  // namespace
}  // namespace crv
