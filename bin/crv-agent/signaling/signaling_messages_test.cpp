/*
 * Tests the signaling message codec through its public functions. deserialize_incoming is checked
 * against a table of accepted texts, a table of rejected texts with their exact error strings, and
 * its nesting limit. read_session_description and read_ice_candidate are checked the same way on
 * raw JSON, and one test feeds the agent's own written candidates back through the reader.
 * serialize_outgoing is compared byte for byte and checked to refuse values it cannot write.
 */
#include "crv-agent/signaling/signaling_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crv {
namespace {

namespace in = incoming;
namespace out = outgoing;

// Expected viewer with every member set, used for both the object form and the array form of the
// messages that carry a viewer.
const Viewer kAda{"u-1", "ada@example.com", "Ada", "viewer-web"};

// An input text and the Incoming value it must parse to; the comparison uses equality on Incoming,
// so every member of the alternative counts.
struct ParseCase {
  std::string text;
  Incoming expected;
};

TEST(DeserializeIncoming, ReadsEveryServerMessage) {
  // These cases show the parser's rules. Unknown members are skipped at any depth, and member
  // order is free. The type is matched with exact case, and an unknown type gives Other. An absent
  // or null iceServers or viewer gives an empty list or nullopt. description and candidate are
  // kept as the exact raw text, spaces included. reason stays a string even when it is no known
  // code. expiresAt takes the full int64 range.
  const std::vector<ParseCase> cases = {
      {R"({"type":"hello.ok"})", in::HelloOk{}},
      {R"({"type":"hello.ok","server":{"v":[1,2]}})", in::HelloOk{}},
      {R"({"type":"error","code":"UNAUTHORIZED","message":"bad secret"})",
       in::Error{"UNAUTHORIZED", "bad secret"}},
      {R"({"type":"session.ready","sessionId":"s1","ticket":"AAAA",
           "iceServers":[{"urls":["stun:a","turn:b"],"username":"u","credential":"c"},
                         {"urls":[]}],
           "viewer":{"userId":"u-1","email":"ada@example.com","displayName":"Ada",
                     "client":"viewer-web"}})",
       in::SessionReady{
           "s1", "AAAA", {IceServer{{"stun:a", "turn:b"}, "u", "c"}, IceServer{{}, {}, {}}}, kAda}},
      {R"({"type":"session.ready","sessionId":"s1","ticket":"T"})",
       in::SessionReady{"s1", "T", {}, std::nullopt}},
      {R"({"type":"session.ready","sessionId":"s1","ticket":"T","viewer":null,
           "iceServers":[{"urls":["stun:a"],"username":null}]})",
       in::SessionReady{"s1", "T", {IceServer{{"stun:a"}, {}, {}}}, std::nullopt}},
      {R"({"type":"session.ticket","sessionId":"s1","ticket":"T2"})", in::Ticket{"s1", "T2"}},
      {R"({"type":"sdp.answer","sessionId":"s1","description":{"type":"answer", "sdp":"v=0"}})",
       in::Answer{"s1", RawJson{R"({"type":"answer", "sdp":"v=0"})"}}},
      {R"({"type":"sdp.answer","sessionId":"s1","description":null})",
       in::Answer{"s1", RawJson{"null"}}},
      {R"({"type":"ice.candidate","sessionId":"s1","candidate":{"candidate":"","sdpMid":"0"}})",
       in::Candidate{"s1", RawJson{R"({"candidate":"","sdpMid":"0"})"}}},
      {R"({"sessionId":"s1","reason":"CLOSED","type":"session.end"})", in::End{"s1", "CLOSED"}},
      {R"({"type":"session.end","sessionId":"s1","reason":"whatever"})", in::End{"s1", "whatever"}},
      {R"({"type":"session.incoming","sessionId":"s2","mode":"support","expiresAt":1700000000999,
           "viewer":{"userId":"u-1","email":"ada@example.com","client":"viewer-web"},
           "wanted":{"control":true,"clipboard":false,"audio":true},"extra":[{}]})",
       in::Request{"s2", Viewer{"u-1", "ada@example.com", std::nullopt, "viewer-web"}, "support",
                   Grant{true, false, true}, 1700000000999}},
      {R"({"type":"support.code","supportId":"123 456 789","code":"ab12","expiresAt":-5})",
       in::SupportCode{"123 456 789", "ab12", -5}},
      {R"({"type":"support.code","supportId":"","code":"","expiresAt":9223372036854775807})",
       in::SupportCode{"", "", INT64_MAX}},
      {R"({"type":"support.code","supportId":"","code":"","expiresAt":-9223372036854775808})",
       in::SupportCode{"", "", INT64_MIN}},
      {R"({"type":"something.new","anything":[1,{"x":null}]})", in::Other{}},
      {R"({"type":"HELLO.OK"})", in::Other{}},
      // Escapes are resolved before names and values are compared.
      {R"({"typ\u0065":"session.end","sessionId":"a\"b\u00e9\ud83d\ude00","reason":"R\n"})",
       in::End{"a\"b\xc3\xa9\xf0\x9f\x98\x80", "R\n"}},
      {" \t\r\n{\"type\":\"hello.ok\"} \n", in::HelloOk{}},
      // The array form: values in declaration order.
      {R"(["session.end","s1","USER"])", in::End{"s1", "USER"}},
      {R"(["hello.ok"])", in::HelloOk{}},
      {R"(["session.ready","s1","T"])", in::SessionReady{"s1", "T", {}, std::nullopt}},
      {R"(["session.ready","s1","T",[[["stun:a"]]],["u-1","ada@example.com",null,"w"]])",
       in::SessionReady{"s1",
                        "T",
                        {IceServer{{"stun:a"}, {}, {}}},
                        Viewer{"u-1", "ada@example.com", std::nullopt, "w"}}},
      {R"(["session.incoming","s2",["u-1","ada@example.com","Ada","viewer-web"],"device",
           [false,true,false],0])",
       in::Request{"s2", kAda, "device", Grant{false, true, false}, 0}},
  };
  // ASSERT_TRUE returns from the whole test, so after one parse failure the cases behind it do not
  // run; the parse error text is printed with the failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = deserialize_incoming(c.text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    EXPECT_EQ(*parsed, c.expected);
  }
}

// An input text and the exact error text it must fail with.
struct ErrorCase {
  std::string text;
  std::string error;
};

// In the first block the failure comes while the text or its type is read, and the error ends with
// a 1-based line and column: the column of the last character read. For example, "{}" reports
// column 2, the closing brace, since a missing type is known only at the end of the object, and
// {"type":1} reports column 9, the digit. A duplicate type is caught at the closing quote of the
// second key, column 18 in {"type":"a","type":"b"}, before its value is read.
TEST(DeserializeIncoming, FailsWithTheErrorOfTheFirstProblem) {
  // Opens a session.end object whose type is already set; each case appends the remaining members
  // and the closing brace.
  const std::string end_prefix = R"({"type":"session.end",)";
  // A session.incoming with every member but expiresAt, ending in a comma, so each case below
  // appends only expiresAt and the brace.
  const std::string request =
      R"({"type":"session.incoming","sessionId":"s","mode":"m","viewer":{"userId":"u",
          "email":"e","client":"c"},"wanted":{"control":true,"clipboard":true,"audio":true},)";
  // In the duplicated sessionId case the null value fails before the duplicate is noticed, which
  // is what the first problem means here. A float expiresAt is refused even when it is whole, and
  // 1e3 is reported as 1000.0. In the array form a length counts the elements after the type:
  // ["session.end","s1"] has length 1.
  const std::vector<ErrorCase> cases = {
      // The text and its "type": errors with a position.
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `type` at line 1 column 2"},
      {"[]", "missing field `type` at line 1 column 2"},
      {R"({"reason":"x"})", "missing field `type` at line 1 column 14"},
      {R"({"type":1})",
       "invalid type: integer `1`, expected a message type string at line 1 column 9"},
      {R"({"type":null})",
       "invalid type: null, expected a message type string at line 1 column 12"},
      {R"({"type":{"a":1}})",
       "invalid type: map, expected a message type string at line 1 column 8"},
      {R"([["hello.ok"]])",
       "invalid type: sequence, expected a message type string at line 1 column 1"},
      {R"({"type":"a","type":"b"})", "duplicate field `type` at line 1 column 18"},
      {R"({"type":"hello.ok","type":null})", "duplicate field `type` at line 1 column 25"},
      {R"("hello")",
       "invalid type: string \"hello\", expected a signaling message object at line 1 column 7"},
      {"42", "invalid type: integer `42`, expected a signaling message object at line 1 column 2"},
      {"true",
       "invalid type: boolean `true`, expected a signaling message object at line 1 column 4"},
      {"false",
       "invalid type: boolean `false`, expected a signaling message object at line 1 column 5"},
      {"null", "invalid type: null, expected a signaling message object at line 1 column 4"},
      {R"({"type":"hello.ok"} x)", "trailing characters at line 1 column 21"},
      {R"({"type":"hello.ok"}{"type":"hello.ok"})", "trailing characters at line 1 column 20"},
      {"{\"type\":\"hello.ok\",\n  \"a\": tru}", "expected ident at line 2 column 11"},
      {R"({"type":)", "EOF while parsing a value at line 1 column 8"},
      {R"({"type":"hello.ok",})", "trailing comma at line 1 column 20"},
      {R"({"type":"hello.ok" "a":1})", "expected `,` or `}` at line 1 column 20"},
      {R"({"type" "hello.ok"})", "expected `:` at line 1 column 9"},
      {R"({type:1})", "key must be a string at line 1 column 2"},
      {R"({"type":"hel)", "EOF while parsing a string at line 1 column 12"},
      {R"({"type":"a\q"})", "invalid escape at line 1 column 12"},
      {"{\"type\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string "
       "at line 1 column 11"},
      {"{\"type\":\"a\xff\"}", "invalid UTF-8 at line 1 column 11"},
      {R"({"type":"x","n":01})", "invalid number at line 1 column 18"},
      {R"({"type":"x","n":1e999})", "number out of range at line 1 column 21"},
      {R"(["session.end","s1",])", "trailing comma at line 1 column 21"},
      // The members of the selected message: no position.
      {end_prefix + R"("sessionId":"s"})", "missing field `reason`"},
      {end_prefix + R"("x":1})", "missing field `sessionId`"},
      {end_prefix + R"("sessionId":null,"sessionId":"s","reason":"r"})",
       "invalid type: null, expected a string"},
      {end_prefix + R"("sessionId":"a","sessionId":"b","reason":"r"})",
       "duplicate field `sessionId`"},
      {end_prefix + R"("sessionId":"a","reason":["r"]})",
       "invalid type: sequence, expected a string"},
      {R"({"type":"error","code":"X","message":{}})", "invalid type: map, expected a string"},
      {R"({"type":"session.ready","sessionId":"s","ticket":"t","iceServers":null})",
       "invalid type: null, expected a sequence"},
      {R"({"type":"session.ready","sessionId":"s","ticket":"t","iceServers":[{"urls":"stun:a"}]})",
       "invalid type: string \"stun:a\", expected a sequence"},
      {R"({"type":"session.ready","sessionId":"s","ticket":"t","iceServers":[{"urls":[1]}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"session.ready","sessionId":"s","ticket":"t","iceServers":[{"username":"u"}]})",
       "missing field `urls`"},
      {R"({"type":"session.ready","sessionId":"s","ticket":"t",
           "viewer":{"userId":"u","client":"c"}})",
       "missing field `email`"},
      {R"({"type":"session.ready","sessionId":"s","ticket":"t","viewer":"ada"})",
       "invalid type: string \"ada\", expected struct Viewer"},
      {request + R"("expiresAt":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {request + R"("expiresAt":1e3})", "invalid type: floating point `1000.0`, expected i64"},
      {request + R"("expiresAt":"1000"})", "invalid type: string \"1000\", expected i64"},
      {request + R"("expiresAt":null})", "invalid type: null, expected i64"},
      {request + R"("expiresAt":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {request + R"("expiresAt":-9223372036854775809})",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {request + R"("expiresAt":123456789012345678901234567890123456789012345678901234567890})",
       "invalid value: integer `123456789012345678901234567890123456789012345678901234567890`, "
       "expected i64"},
      {R"({"type":"session.incoming","sessionId":"s","viewer":null,"mode":"m","wanted":{},
           "expiresAt":0})",
       "invalid type: null, expected struct Viewer"},
      {R"({"type":"session.incoming","sessionId":"s","mode":"m","expiresAt":0,
           "viewer":["u","e",null,"c"],"wanted":{"control":true,"clipboard":true}})",
       "missing field `audio`"},
      {R"({"type":"session.incoming","sessionId":"s","mode":"m","expiresAt":0,
           "viewer":["u","e",null,"c"],"wanted":{"control":1,"clipboard":true,"audio":true}})",
       "invalid type: integer `1`, expected a boolean"},
      {R"({"type":"session.incoming","sessionId":"s","mode":"m","expiresAt":0,
           "viewer":["u","e","c"],"wanted":[true,true,true]})",
       "invalid length 3, expected struct Viewer with 4 elements"},
      {R"({"type":"support.code","supportId":"1","code":"c"})", "missing field `expiresAt`"},
      // The array form.
      {R"(["session.end","s1"])", "invalid length 1, expected message session.end with 2 elements"},
      {R"(["session.end","s1","USER","more"])",
       "invalid length 3, expected 2 elements in sequence"},
      {R"(["hello.ok",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["whatever",{}])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["session.ready","s1","T",[[["stun:a"],"u","c","x"]]])",
       "invalid length 4, expected 3 elements in sequence"},
      // A member problem comes before trailing text.
      {R"({"type":"session.end"} x)", "missing field `sessionId`"},
  };
  // Only the error text is compared, so a change to any message wording or position must be made
  // here too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = deserialize_incoming(c.text);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().text(), c.error);
  }
}

TEST(DeserializeIncoming, LimitsNestingTo127Levels) {
  // The message is the first level; an unknown member may hold 126 more.
  const auto nested = [](int levels) {
    // The prefix {"type":"hello.ok","deep": is 26 characters, so the n-th bracket sits at column
    // 26 + n; the message object plus levels - 1 brackets gives levels levels in all.
    return R"({"type":"hello.ok","deep":)" + std::string(levels - 1, '[') +
           std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(deserialize_incoming(nested(127)).has_value());
  auto too_deep = deserialize_incoming(nested(128));
  ASSERT_FALSE(too_deep.has_value());
  // nested(128) holds 127 brackets, and the last one, at column 26 + 127 = 153, would open the
  // 128th level, so that bracket is refused.
  EXPECT_EQ(too_deep.error().text(), "recursion limit exceeded at line 1 column 153");

  // Far deeper input stops at the limit instead of exhausting the stack.
  auto huge = deserialize_incoming(R"({"type":"x","a":)" + std::string(1'000'000, '['));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().text(), "recursion limit exceeded at line 1 column 143");
}

// A description is accepted as an object or as the array [type, sdp]. type is either a string or a
// one-key object whose value is null, and its names are case-sensitive, with Unspecified the only
// capitalized one. Extra members are ignored, and sdp may be empty.
TEST(ReadSessionDescription, ReadsEitherFormAndRejectsWhatDoesNotFit) {
  struct Case {
    std::string json;
    std::optional<SessionDescription> expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"answer","sdp":"v=0\r\n","extra":1})",
       SessionDescription{SdpType::Answer, "v=0\r\n"}},
      {R"({"sdp":"x","type":"offer"})", SessionDescription{SdpType::Offer, "x"}},
      {R"(["rollback",""])", SessionDescription{SdpType::Rollback, ""}},
      {R"({"type":{"pranswer":null},"sdp":"x"})", SessionDescription{SdpType::Pranswer, "x"}},
      {R"({"type":"Unspecified","sdp":"x"})", SessionDescription{SdpType::Unspecified, "x"}},
      {"null", std::nullopt, "invalid type: null, expected struct SessionDescription"},
      {R"({"type":"ANSWER","sdp":"x"})", std::nullopt,
       "unknown variant `ANSWER`, expected one of `Unspecified`, `offer`, `pranswer`, `answer`, "
       "`rollback`"},
      {R"({"type":{},"sdp":"x"})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({"type":{"answer":null,"offer":null},"sdp":"x"})", std::nullopt,
       "invalid value: map, expected map with a single key"},
      {R"({"type":{"answer":1},"sdp":"x"})", std::nullopt,
       "invalid type: integer `1`, expected unit variant"},
      {R"({"type":3,"sdp":"x"})", std::nullopt,
       "invalid type: integer `3`, expected string or map"},
      {R"({"type":"answer"})", std::nullopt, "missing field `sdp`"},
      {R"({"type":"answer","sdp":"a","type":"offer"})", std::nullopt, "duplicate field `type`"},
      {R"(["answer"])", std::nullopt,
       "invalid length 1, expected struct SessionDescription with 2 elements"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_session_description(RawJson{c.json});
    // A case expects either a value or an error text, chosen by whether expected is set.
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << read.error().text();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text(), c.error);
    }
  }
}

// A candidate is an object or a five-element array in the order candidate, sdpMid, sdpMLineIndex,
// usernameFragment, url. Only candidate is required; in the object form the others may be null or
// missing. sdpMLineIndex must be an integer from 0 to 65535, so -1, 65536, 1.5 and "0" are all
// refused.
TEST(ReadIceCandidate, ReadsEitherFormAndRejectsWhatDoesNotFit) {
  struct Case {
    std::string json;
    std::optional<IceCandidateInit> expected;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 typ host","sdpMid":"0",
           "sdpMLineIndex":65535,"usernameFragment":"uf","url":"stun:a","x":{}})",
       IceCandidateInit{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0", 65535, "uf", "stun:a"}},
      {R"({"candidate":"","sdpMLineIndex":null,"sdpMid":null})", IceCandidateInit{""}},
      {R"({"candidate":"c","sdpMLineIndex":0})", IceCandidateInit{"c", {}, 0, {}, {}}},
      {R"(["c",null,3,null,null])", IceCandidateInit{"c", {}, 3, {}, {}}},
      {R"({"candidate":"c","sdpMLineIndex":65536})", std::nullopt,
       "invalid value: integer `65536`, expected u16"},
      {R"({"candidate":"c","sdpMLineIndex":-1})", std::nullopt,
       "invalid value: integer `-1`, expected u16"},
      {R"({"candidate":"c","sdpMLineIndex":1.5})", std::nullopt,
       "invalid type: floating point `1.5`, expected u16"},
      {R"({"candidate":"c","sdpMLineIndex":"0"})", std::nullopt,
       "invalid type: string \"0\", expected u16"},
      {R"({"sdpMid":"0"})", std::nullopt, "missing field `candidate`"},
      {R"({"candidate":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"candidate":"a","candidate":"b"})", std::nullopt, "duplicate field `candidate`"},
      {R"(["c",null,3])", std::nullopt,
       "invalid length 3, expected struct IceCandidate with 5 elements"},
      {R"(["c",null,3,null,null,null])", std::nullopt,
       "invalid length 6, expected 5 elements in sequence"},
      {"null", std::nullopt, "invalid type: null, expected struct IceCandidate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto read = read_ice_candidate(RawJson{c.json});
    if (c.expected) {
      ASSERT_TRUE(read.has_value()) << read.error().text();
      EXPECT_EQ(*read, *c.expected);
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().text(), c.error);
    }
  }
}

// Writes each candidate with ice_candidate_json and serialize_outgoing, parses the text back with
// deserialize_incoming, and reads the raw candidate JSON; the result must equal the candidate that
// was written.
TEST(ReadIceCandidate, ReadsWhatTheAgentWrites) {
  // The first candidate keeps an empty sdpMid and index 0, which must stay distinct from unset
  // values; the second has no mid or index but sets usernameFragment and url.
  const std::vector<IceCandidateInit> candidates = {
      {"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "", 0, {}, {}},
      {"c", {}, {}, "frag", "turn:x"},
  };
  for (const auto& c : candidates) {
    auto text = serialize_outgoing(out::IceCandidate{"s", ice_candidate_json(c)});
    ASSERT_TRUE(text.has_value());
    auto parsed = deserialize_incoming(*text);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().text();
    auto read = read_ice_candidate(std::get<in::Candidate>(*parsed).candidate);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, c);
  }
}

TEST(EndReason, CodesRoundTrip) {
  const std::vector<std::pair<EndReason, std::string>> codes = {
      {EndReason::Busy, "BUSY"},
      {EndReason::NoApprover, "NO_APPROVER"},
      {EndReason::Declined, "DECLINED"},
      {EndReason::InvalidTicket, "INVALID_TICKET"},
      {EndReason::Internal, "INTERNAL"},
      {EndReason::Host, "HOST"},
      {EndReason::User, "USER"},
      {EndReason::Closed, "CLOSED"},
      {EndReason::IceFailed, "ICE_FAILED"},
      {EndReason::IceTimeout, "ICE_TIMEOUT"},
      {EndReason::SendFailed, "SEND_FAILED"},
      {EndReason::CaptureFailed, "CAPTURE_FAILED"},
      {EndReason::TicketExpired, "TICKET_EXPIRED"},
  };
  // Each pair must map both ways; the check after the loop shows that parsing does not fold case.
  for (const auto& [reason, code] : codes) {
    EXPECT_EQ(end_reason_code(reason), code);
    EXPECT_EQ(parse_end_reason(code), reason);
  }
  EXPECT_EQ(parse_end_reason("busy"), std::nullopt);
}

struct WriteCase {
  Outgoing message;
  std::string expected;
};

// The expected texts fix the member order, the compact form and the escapes. The two hello texts
// include the agent version string, so they change whenever kAgentVersion does. In the candidate
// messages the inner members come in key order, url appears only when set, and an unset mid, index
// or fragment is still written as null.
TEST(SerializeOutgoing, WritesEveryMessageByteForByte) {
  const std::vector<WriteCase> cases = {
      {out::HelloDevice{"dev-1", "s3cret"},
       R"({"type":"hello","protocolVersion":1,"kind":"device","deviceId":"dev-1",)"
       R"("deviceSecret":"s3cret","agentVersion":"0.1.7"})"},
      {out::HelloSupportHost{"host-1", "k"},
       R"({"type":"hello","protocolVersion":1,"kind":"support-host","supportHostId":"host-1",)"
       R"("hostSecret":"k","agentVersion":"0.1.7"})"},
      {out::SessionAccept{"s1", Grant{true, false, false}},
       R"({"type":"session.accept","sessionId":"s1",)"
       R"("granted":{"control":true,"clipboard":false,"audio":false}})"},
      {out::SessionAccept{"s1", Grant{}},
       R"({"type":"session.accept","sessionId":"s1",)"
       R"("granted":{"control":false,"clipboard":false,"audio":false}})"},
      {out::SessionReject{"s1", EndReason::NoApprover},
       R"({"type":"session.reject","sessionId":"s1","reason":"NO_APPROVER"})"},
      {out::SupportRefresh{}, R"({"type":"support.refresh"})"},
      {out::SdpOffer{"s1", sdp_offer_json("v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n")},
       R"({"type":"sdp.offer","sessionId":"s1",)"
       R"("description":{"sdp":"v=0\r\no=- 1 2 IN IP4 0.0.0.0\r\n","type":"offer"}})"},
      {out::IceCandidate{"s1", ice_candidate_json({"candidate:1", "", 0, {}, {}})},
       R"({"type":"ice.candidate","sessionId":"s1","candidate":{"candidate":"candidate:1",)"
       R"("sdpMLineIndex":0,"sdpMid":"","usernameFragment":null}})"},
      {out::IceCandidate{"s1", ice_candidate_json({"c", {}, {}, "uf", "turn:t"})},
       R"({"type":"ice.candidate","sessionId":"s1","candidate":{"candidate":"c",)"
       R"("sdpMLineIndex":null,"sdpMid":null,"url":"turn:t","usernameFragment":"uf"}})"},
      {out::SessionEnd{"s1", EndReason::Host},
       R"({"type":"session.end","sessionId":"s1","reason":"HOST"})"},
      {out::SessionEnd{"s1", EndReason::TicketExpired},
       R"({"type":"session.end","sessionId":"s1","reason":"TICKET_EXPIRED"})"},
      // Escapes: quote, backslash, the five short forms, other control characters as \u00xx;
      // "/", DEL and non-ASCII characters as they are.
      {out::SessionEnd{"a\"b\\c\nd", EndReason::User},
       R"({"type":"session.end","sessionId":"a\"b\\c\nd","reason":"USER"})"},
      {out::SessionReject{"\b\t\n\f\r\x01\x1f\x7f/\xc3\xa9", EndReason::Busy},
       "{\"type\":\"session.reject\",\"sessionId\":\"\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xc3\xa9\","
       "\"reason\":\"BUSY\"}"},
      {out::SessionEnd{std::string("a\0b", 3), EndReason::Closed},
       R"({"type":"session.end","sessionId":"a\u0000b","reason":"CLOSED"})"},
      // Generic JSON values keep their sorted member order at every level.
      {out::SdpOffer{
           "s", Json{{"z", Json::array({1, -2, true, nullptr})}, {"a", {{"y", 1}, {"b", "\x1b"}}}}},
       R"({"type":"sdp.offer","sessionId":"s",)"
       R"("description":{"a":{"b":"\u001b","y":1},"z":[1,-2,true,null]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    // A failed write stops the test and prints the writer's error before the text is compared.
    auto text = serialize_outgoing(c.message);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, c.expected);
  }
}

// Each call hits a different failure: a lone 0xff byte in a member string, a 0xc3 lead byte with
// nothing after it inside generic JSON, and a binary JSON value, which has no text form.
TEST(SerializeOutgoing, RefusesTextThatIsNotUtf8) {
  EXPECT_FALSE(serialize_outgoing(out::SessionEnd{"\xff", EndReason::Host}).has_value());
  EXPECT_FALSE(serialize_outgoing(out::IceCandidate{"s", Json{{"candidate", "\xc3"}}}).has_value());
  EXPECT_FALSE(serialize_outgoing(out::SdpOffer{"s", Json::binary({1, 2})}).has_value());
}

}  // namespace
}  // namespace crv
