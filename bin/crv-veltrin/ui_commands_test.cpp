/*
 * Tests argument decoding against a table of cases, the character clamp, and dispatch through
 * `UiFixture`. The fixture runs an io_context until each call is answered. Its `AgentClient` is
 * pointed at a pipe name with no agent behind it, and a log subscriber captures every line into a
 * shared string so tests can search it.
 */
#include "crv-veltrin/ui_commands.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "base/async/fake_clock.h"
#include "base/log.h"

namespace crv::veltrin {
namespace {

using Expected = std::variant<proto::IpcBody, std::string>;

// The expected proto permissions, with the always-true leading flag.
proto::Permissions granted(bool control, bool clipboard, bool audio) {
  return proto::Permissions{true, control, clipboard, audio};
}

TEST(UiCommands, DecodesArgumentsIntoRequests) {
  // 200 ASCII characters, expected to be clamped to 128.
  const std::string id200(200, 'a');
  std::string wide128;  // 128 two-byte characters
  // 256 bytes but 128 characters, so it is kept whole; with a trailing "x" only the "x" is cut.
  for (int i = 0; i < 128; ++i) wide128 += "\xC3\xA9";
  // Each case holds a command, its argument text, and either the expected request body or the
  // exact rejection text.
  const std::tuple<std::string, std::string, Expected> cases[] = {
      {"vl_answer", R"({"sessionId":"s","accept":true,"granted":[true,false,true]})",
       proto::ApprovalResponse{"s", true, granted(true, false, true)}},
      {"vl_answer",
       R"({"sessionId":"s","accept":false,"granted":{"audio":true,"control":true,"clipboard":false,"extra":1}})",
       proto::ApprovalResponse{"s", false, granted(true, false, true)}},
      {"vl_answer", R"({"sessionId":"s","accept":true,"granted":[true,false]})",
       "command vl_answer: argument `granted`: invalid length 2, expected struct Permissions "
       "with 3 elements"},
      {"vl_answer", R"({"sessionId":"s","accept":true,"granted":[]})",
       "command vl_answer: argument `granted`: invalid length 0, expected struct Permissions "
       "with 3 elements"},
      {"vl_answer", R"({"sessionId":"s","accept":true,"granted":[true,false,true,false]})",
       "command vl_answer: argument `granted`: invalid length 4, expected fewer elements in "
       "array"},
      {"vl_answer", R"({"sessionId":"s","accept":true,"granted":[true,1,true]})",
       "command vl_answer: argument `granted`: invalid type: integer `1`, expected a boolean"},
      {"vl_answer",
       R"({"sessionId":"s","accept":true,"granted":{"control":true,"clipboard":true}})",
       "command vl_answer: argument `granted`: missing field `audio`"},
      {"vl_answer",
       R"({"sessionId":"s","accept":true,"granted":{"control":"yes","clipboard":true,"audio":true}})",
       "command vl_answer: argument `granted`: invalid type: string \"yes\", expected a boolean"},
      {"vl_answer", R"({"sessionId":"s","accept":true,"granted":"all"})",
       "command vl_answer: argument `granted`: invalid type: string \"all\", expected struct "
       "Permissions"},
      {"vl_answer", R"({"sessionId":"s","accept":true,"granted":null})",
       "command vl_answer: argument `granted`: invalid type: null, expected struct Permissions"},
      {"vl_answer", R"({"sessionId":"s","accept":1,"granted":[true,true,true]})",
       "command vl_answer: argument `accept`: invalid type: integer `1`, expected a boolean"},
      {"vl_answer", R"({"accept":true,"granted":[true,true,true]})",
       "command vl_answer: argument `sessionId`: missing required key"},
      {"vl_answer", R"({"sessionId":7,"accept":"x"})",
       "command vl_answer: argument `sessionId`: invalid type: integer `7`, expected a string"},
      {"vl_answer", R"({"sessionId":"s","accept":"x"})",
       "command vl_answer: argument `accept`: invalid type: string \"x\", expected a boolean"},
      {"vl_end_session", R"({"sessionId":")" + id200 + R"("})",
       proto::EndSession{std::string(128, 'a')}},
      {"vl_end_session", R"({"sessionId":")" + wide128 + R"("})", proto::EndSession{wide128}},
      {"vl_end_session", R"({"sessionId":")" + wide128 + R"(x"})", proto::EndSession{wide128}},
      {"vl_end_session", "[]",
       "command vl_end_session: argument `sessionId`: missing required key"},
      {"vl_set_permissions", R"({"sessionId":"s","permissions":[false,true,false]})",
       proto::UpdatePermissions{"s", granted(false, true, false)}},
      {"vl_set_permissions", R"({"sessionId":"s","permissions":{"control":1.5}})",
       "command vl_set_permissions: argument `permissions`: invalid type: floating point `1.5`, "
       "expected a boolean"},
      {"vl_set_permissions", R"({"sessionId":"s"})",
       "command vl_set_permissions: argument `permissions`: missing required key"},
      {"vl_refresh_code", "{}", proto::RefreshSupportCode{}},
  };
  for (const auto& [command, args, expected] : cases) {
    // Every argument text in the table is valid JSON, so the parse result is dereferenced
    // directly.
    const auto decoded = decode_agent_command(command, *parse_json(args));
    if (const auto* body = std::get_if<proto::IpcBody>(&expected)) {
      ASSERT_TRUE(decoded) << args << ": " << decoded.error();
      EXPECT_EQ(*decoded, *body) << args;
    } else {
      ASSERT_FALSE(decoded) << args;
      EXPECT_EQ(decoded.error(), std::get<std::string>(expected)) << args;
    }
  }
}

TEST(UiCommands, ClampsToCharactersNotBytes) {
  EXPECT_EQ(clamp_to_128_chars(""), "");
  // 129 one-byte characters are cut to 128.
  EXPECT_EQ(clamp_to_128_chars(std::string(129, 'x')), std::string(128, 'x'));
  std::string emoji;  // four bytes each
  for (int i = 0; i < 130; ++i) emoji += "\xF0\x9F\x98\x80";
  // 130 four-byte characters become 512 bytes, not 128 bytes.
  EXPECT_EQ(clamp_to_128_chars(emoji), emoji.substr(0, 128 * 4));
}

class CapturedLog : public log::Sink {
 public:
  explicit CapturedLog(std::shared_ptr<std::string> lines) : lines_(std::move(lines)) {}
  // Appends into the string shared with the fixture, so lines stay readable after the subscriber
  // takes ownership of the sink.
  void write(std::string_view line) override { *lines_ += line; }

 private:
  std::shared_ptr<std::string> lines_;
};

struct UiFixture {
  UiFixture() {
    // The receiver is not kept; only the sender goes to the client.
    auto [sender, receiver] = async::make_queue<AgentEvent>();
    client = std::make_shared<AgentClient>(AgentClientConfig{"\\\\.\\pipe\\none"}, clock,
                                           std::move(sender));
    shared->web_url = "https://web.example";
    shared->client = client;
    shared->child = std::make_shared<AgentChildSlot>();
    auto subscriber = std::make_shared<log::Subscriber>();
    // The debug filter lets the request-failure line reach the captured log.
    subscriber->filter = *log::Filter::parse("debug");
    subscriber->sink = std::make_unique<CapturedLog>(lines);
    // Installs the capturing subscriber; the destructor puts the previous one back.
    previous = log::swap_for_testing(subscriber);
  }
  ~UiFixture() { log::swap_for_testing(previous); }

  // Dispatches and runs the runtime until the call is answered.
  std::optional<CommandResult> call(std::string_view command, std::string_view args) {
    std::optional<CommandResult> answer;
    const UiCommandContext context{shared, io.get_executor(),
                                   [this](const std::string& url) { opened.push_back(url); }};
    dispatch_ui_command(context, command, args,
                        [&answer](CommandResult result) { answer = std::move(result); });
    // Runs until no work is left, which for request commands means the spawned coroutine has
    // replied. `restart` lets the next `call` run the context again.
    io.run();
    io.restart();
    return answer;
  }

  boost::asio::io_context io;
  async::FakeClock clock;
  std::shared_ptr<AgentClient> client;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::vector<std::string> opened;
  std::shared_ptr<std::string> lines = std::make_shared<std::string>();
  std::shared_ptr<log::Subscriber> previous;
};

TEST(UiCommands, AnswersStateDownloadAndUnknownNames) {
  UiFixture f;
  f.shared->ui_state.connection = "online";
  f.shared->ui_state.code = "123-456";
  // Members come in fixed order with absent ones as null; the code text is stored as given,
  // without regrouping.
  EXPECT_EQ(
      f.call("vl_state", ""),
      CommandResult(
          R"({"connection":"online","supportId":null,"code":"123-456","codeExpiresAt":null,"approval":null,"session":null})"));
  EXPECT_EQ(f.call("vl_download", "{}"), CommandResult("null"));
  // The support page is the web URL plus "/support".
  EXPECT_EQ(f.opened, std::vector<std::string>{"https://web.example/support"});
  EXPECT_EQ(f.call("vl_nope", "{}"), CommandResult(std::unexpected("command vl_nope not found")));
  // Names are case-sensitive.
  EXPECT_EQ(f.call("VL_STATE", "{}"), CommandResult(std::unexpected("command VL_STATE not found")));
}

TEST(UiCommands, RequestWithoutAgentResolvesNullAndLogsTheCode) {
  UiFixture f;
  // With no agent on the pipe the request still resolves null, and the failure shows up only in
  // the log.
  EXPECT_EQ(f.call("vl_refresh_code", "{}"), CommandResult("null"));
  EXPECT_NE(f.lines->find("agent request failed code=\"AGENT_UNAVAILABLE\""), std::string::npos)
      << *f.lines;
}

TEST(UiCommands, RejectedArgumentsSendNothing) {
  UiFixture f;
  const auto answer = f.call("vl_answer", R"({"sessionId":"s","accept":1,"granted":[1,1,1]})");
  ASSERT_TRUE(answer && !*answer);
  // The request id counter still holds its first value.
  EXPECT_EQ(f.client->next_request_id.load(), 1u);  // no id drawn: nothing was sent
  // A duplicate key is refused while parsing, before decoding, and carries the command prefix.
  EXPECT_EQ(f.call("vl_answer", R"({"sessionId":"s","sessionId":"t"})"),
            CommandResult(std::unexpected("command vl_answer: duplicate field `sessionId`")));
}

}  // namespace
}  // namespace crv::veltrin
