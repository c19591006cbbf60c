/*
 * Folds agent events one at a time into a UiState and checks two results of each fold: the window
 * effects it returns and the JSON that serialize_ui_state then produces for the page. In the long
 * table each row's expected JSON depends on every row before it. Two smaller tests cover
 * group_in_threes and the word connection_text gives for an agent status.
 */
#include "crv-veltrin/ui_state.h"

#include <gtest/gtest.h>

namespace crv::veltrin {
namespace {

using agent_event::Status;

// Builds an agent status from a connection code and the update flag. The cases below show the flag
// winning over any code, so status(3, true) reads "outdated".
proto::AgentStatus status(std::int32_t connection, bool update_required = false) {
  proto::AgentStatus s;
  s.connection = connection;
  s.update_required = update_required;
  return s;
}

// Takes the email before the name, although ViewerInfo is built with the name first; the id "u1"
// and the "web" field are fixed.
proto::ViewerInfo viewer(std::string email, std::string name) {
  return proto::ViewerInfo{"u1", std::move(name), std::move(email), "web"};
}

// Grouping counts characters, not bytes. The accented case is eight bytes but four characters, so
// the separator falls after the third character. A short last group is kept ("1234" gives
// "123-4"), and no separator is added at the end.
TEST(GroupInThrees, GroupsByCharacters) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"123456789", " ", "123 456 789"},
      {"1234567890", " ", "123 456 789 0"},
      {"123456", "-", "123-456"},
      {"1234", "-", "123-4"},
      {"", "-", ""},
      {"12", "-", "12"},
      {"\xC3\xA9\xC3\xA8\xC3\xAA\xC3\xA0", "-", "\xC3\xA9\xC3\xA8\xC3\xAA-\xC3\xA0"},  // éèê-à
  };
  for (const auto& [text, separator, expected] : cases) {
    EXPECT_EQ(group_in_threes(text, separator), expected) << text;
  }
}

TEST(UiState, ConnectionFromStatus) {
  // A missing status reads "starting"; code 3 reads online, 2 reads connecting, and 1 or 0 read
  // offline.
  const std::pair<std::optional<proto::AgentStatus>, std::string_view> cases[] = {
      {std::nullopt, "starting"},    {status(3), "online"},  {status(2), "connecting"},
      {status(1), "offline"},        {status(0), "offline"}, {status(3, true), "outdated"},
      {status(1, true), "outdated"},
  };
  for (const auto& [s, expected] : cases) EXPECT_EQ(connection_text(s), expected);
}

// Each row folds one event into the state that the previous rows left.
TEST(UiState, FoldsEventsInOrder) {
  // The empty name serializes as null, and expires_at is given in seconds and comes out in
  // milliseconds (1'700'000'060 becomes 1700000060000). Only the last three of the four wanted
  // values appear, as control, clipboard and audio, and mode appears nowhere in the JSON.
  proto::ApprovalRequest request;
  request.session_id = "s1";
  request.viewer = viewer("h@x.test", "");
  request.wanted = proto::Permissions{true, false, true, true};
  request.expires_at = 1'700'000'060;
  request.mode = 2;

  // With no viewer the approval still gets a helper, with an empty email and a null name,
  // all-false permissions and expiresAt 0.
  proto::ApprovalRequest no_viewer;
  no_viewer.session_id = "s2";

  // Only the first session, s2, shows in the JSON; s3, which has no viewer or permissions, is not
  // serialized.
  proto::ActiveSessions two;
  two.sessions.push_back({"s2", viewer("h@x.test", "Helen"),
                          proto::Permissions{true, true, false, false}, 1'700'000'100});
  two.sessions.push_back({"s3", std::nullopt, std::nullopt, 5});

  // One step: the event to fold, the effects fold_agent_event must return, and the full JSON
  // expected afterwards.
  struct Row {
    AgentEvent event;
    UiEffects effects;
    std::string json;
  };
  // In these rows always_on_top stays set while an approval or a session remains, and is cleared
  // once neither does. An ApprovalRequest with an empty session id clears the approval, and
  // IdentityCheckFailed changes nothing and asks for nothing. Empty SupportState strings serialize
  // as "" rather than null, and -5 seconds becomes -5000.
  const Row rows[] = {
      {Status{status(2)},
       {.emit = true, .report_window_rect = true},
       R"({"connection":"connecting","supportId":null,"code":null,"codeExpiresAt":null,"approval":null,"session":null})"},
      {proto::SupportState{"123456789", "abc123", 1'700'000'000, true},
       {.emit = true},
       R"({"connection":"connecting","supportId":"123 456 789","code":"abc-123","codeExpiresAt":1700000000000,"approval":null,"session":null})"},
      {request,
       {.emit = true, .bring_forward = true},
       R"({"connection":"connecting","supportId":"123 456 789","code":"abc-123","codeExpiresAt":1700000000000,"approval":{"sessionId":"s1","helper":{"email":"h@x.test","name":null},"wanted":{"control":false,"clipboard":true,"audio":true},"expiresAt":1700000060000},"session":null})"},
      {no_viewer,
       {.emit = true, .bring_forward = true},
       R"({"connection":"connecting","supportId":"123 456 789","code":"abc-123","codeExpiresAt":1700000000000,"approval":{"sessionId":"s2","helper":{"email":"","name":null},"wanted":{"control":false,"clipboard":false,"audio":false},"expiresAt":0},"session":null})"},
      {proto::ActiveSessions{},
       {.emit = true, .always_on_top = true},  // request still pending
       R"({"connection":"connecting","supportId":"123 456 789","code":"abc-123","codeExpiresAt":1700000000000,"approval":{"sessionId":"s2","helper":{"email":"","name":null},"wanted":{"control":false,"clipboard":false,"audio":false},"expiresAt":0},"session":null})"},
      {proto::ApprovalRequest{},
       {.emit = true},
       R"({"connection":"connecting","supportId":"123 456 789","code":"abc-123","codeExpiresAt":1700000000000,"approval":null,"session":null})"},
      {two,
       {.emit = true, .always_on_top = true},
       R"({"connection":"connecting","supportId":"123 456 789","code":"abc-123","codeExpiresAt":1700000000000,"approval":null,"session":{"sessionId":"s2","helper":{"email":"h@x.test","name":"Helen"},"permissions":{"control":true,"clipboard":false,"audio":false},"startedAt":1700000100000}})"},
      {agent_event::IdentityCheckFailed{"bad"},
       {},
       R"({"connection":"connecting","supportId":"123 456 789","code":"abc-123","codeExpiresAt":1700000000000,"approval":null,"session":{"sessionId":"s2","helper":{"email":"h@x.test","name":"Helen"},"permissions":{"control":true,"clipboard":false,"audio":false},"startedAt":1700000100000}})"},
      {Status{std::nullopt},
       {.emit = true},  // the connection ended: everything else stays
       R"({"connection":"starting","supportId":"123 456 789","code":"abc-123","codeExpiresAt":1700000000000,"approval":null,"session":{"sessionId":"s2","helper":{"email":"h@x.test","name":"Helen"},"permissions":{"control":true,"clipboard":false,"audio":false},"startedAt":1700000100000}})"},
      {proto::SupportState{"", "", -5, false},
       {.emit = true},
       R"({"connection":"starting","supportId":"","code":"","codeExpiresAt":-5000,"approval":null,"session":{"sessionId":"s2","helper":{"email":"h@x.test","name":"Helen"},"permissions":{"control":true,"clipboard":false,"audio":false},"startedAt":1700000100000}})"},
      {proto::ActiveSessions{},
       {.emit = true, .always_on_top = false},
       R"({"connection":"starting","supportId":"","code":"","codeExpiresAt":-5000,"approval":null,"session":null})"},
  };
  // A fresh state reads "starting", with every other field null.
  UiState state;
  EXPECT_EQ(
      serialize_ui_state(state),
      R"({"connection":"starting","supportId":null,"code":null,"codeExpiresAt":null,"approval":null,"session":null})");
  int row = 0;
  for (const auto& [event, effects, json] : rows) {
    // Folding must come before serializing, since each row's JSON describes the state after its
    // event.
    EXPECT_EQ(fold_agent_event(state, event), effects) << "row " << row;
    EXPECT_EQ(serialize_ui_state(state), json) << "row " << row;
    ++row;
  }
}

TEST(UiState, SessionWithoutViewerHasNullHelperAndStringsAreEscaped) {
  proto::ActiveSessions sessions;
  // The id holds a quote, a backslash and a newline, which must come out escaped. startedAt 1
  // serializes as 1000, and missing permissions as all false.
  sessions.sessions.push_back({"q\"\\\n", std::nullopt, std::nullopt, 1});
  UiState state;
  fold_agent_event(state, AgentEvent(sessions));
  EXPECT_EQ(
      serialize_ui_state(state),
      R"({"connection":"starting","supportId":null,"code":null,"codeExpiresAt":null,"approval":null,"session":{"sessionId":"q\"\\\n","helper":null,"permissions":{"control":false,"clipboard":false,"audio":false},"startedAt":1000}})");
}

}  // namespace
}  // namespace crv::veltrin
