// Reading the server's signaling messages. The text is read first (its syntax, nesting and the
// "type" member, with positions in the errors), then the selected message's members (errors
// without a position), and only then is the rest of the text checked for trailing characters.
#include <array>
#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "crv-agent/signaling/signaling_messages.h"
#include "crv-agent/signaling/signaling_messages_json.h"

namespace crv {
namespace {

using signaling_json::describe;
using signaling_json::invalid_type;
using signaling_json::Member;
using signaling_json::Node;
using signaling_json::Reader;
using Kind = Node::Kind;

// Named in read_type's errors when the value of "type" (or the first item of the array form) is
// not a string; kMessageExpected is named when the whole text is neither an object nor an array.
constexpr std::string_view kTypeExpected = "a message type string";
constexpr std::string_view kMessageExpected = "a signaling message object";

// Moves the error of one Result into an unexpected of any other result type; `r` must hold an
// error, because error() is reached without a check here.
template <typename T>
std::unexpected<Error> pass(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// Kinds of value.

Result<std::string> read_string(const Node& node) {
  if (node.kind != Kind::String) return fail(invalid_type(node, "a string"));
  return node.text;
}

Result<bool> read_bool(const Node& node) {
  if (node.kind != Kind::Bool) return fail(invalid_type(node, "a boolean"));
  return node.boolean;
}

template <std::integral Int>
Result<Int> read_integer(const Node& node, std::string_view expected) {
  if (node.kind != Kind::Integer) return fail(invalid_type(node, expected));
  std::string_view digits = node.text;
  // from_chars takes no minus sign for unsigned types, so "-0" is mapped to "0" first and reads as
  // 0 for u16 as well as i64; any other negative number fails for an unsigned type.
  if (digits == "-0") digits = "0";
  Int value{};
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Covers both a number out of range (result_out_of_range) and digits left over after the parse.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    return fail("invalid value: " + describe(node) + ", expected " + std::string(expected));
  }
  return value;
}

Result<std::vector<std::string>> read_string_list(const Node& node) {
  // The first item that is not a string fails the whole list with that item's error; nothing of a
  // partly read list is returned.
  if (node.kind != Kind::Array) return fail(invalid_type(node, "a sequence"));
  std::vector<std::string> list;
  list.reserve(node.items.size());
  for (const Node& item : node.items) {
    auto text = read_string(item);
    if (!text) return pass(text);
    list.push_back(std::move(*text));
  }
  return list;
}

// Null stands for absent.
template <typename T, typename Read>
Result<std::optional<T>> read_optional(const Node& node, Read read) {
  // A null gives an empty optional; any other kind goes to `read`, whose error is passed on
  // unchanged.
  if (node.kind == Kind::Null) return std::optional<T>();
  auto value = read(node);
  if (!value) return pass(value);
  return std::optional<T>(std::move(*value));
}

Result<std::optional<std::string>> read_optional_string(const Node& node) {
  return read_optional<std::string>(node, read_string);
}

template <typename T>
Result<void> assign(T& target, Result<T> value) {
  // On failure the target keeps the value it had, so a message read in part is never returned:
  // every caller gives up on the first error.
  if (!value) return pass(value);
  target = std::move(*value);
  return {};
}

// How read_struct treats one member: `required` only matters in the object form, `may_end_array`
// only in the array form.
struct Field {
  std::string_view name;
  // An object without the member fails.
  bool required = true;
  // The array form may end before this member (and every one after it).
  bool may_end_array = false;
};

// Reads an object (members in any order, unknown names skipped, each known name at most once)
// or its array form (member values in declaration order), handing each value that is there to
// `read(index, value)`.
template <std::size_t N, typename Read>
Result<void> read_struct(const Node& node, const std::array<Field, N>& fields,
                         std::string_view expecting, Read&& read) {
  // Each member name is found by a linear search of `fields`; unknown names are skipped even when
  // repeated, while a known name seen twice fails before its second value is read.
  if (node.kind == Kind::Object) {
    std::array<bool, N> seen{};
    for (const Member& member : node.members) {
      std::size_t i = 0;
      while (i < N && fields[i].name != member.name) ++i;
      if (i == N) continue;
      if (seen[i]) return fail("duplicate field `" + member.name + "`");
      seen[i] = true;
      if (auto r = read(i, member.value); !r) return r;
    }
    // Missing members are checked only after every present member was read, so a wrong value is
    // reported before a missing field.
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].required && !seen[i]) {
        return fail("missing field `" + std::string(fields[i].name) + "`");
      }
    }
    return {};
  }
  // Example with IceServer's fields: [["stun:a"]] has found = 1, and username and credential may
  // end the array, so it is read; [] fails at urls with "invalid length 0, expected struct
  // IceServer with 3 elements". A null item is handed to `read` like any other value.
  if (node.kind == Kind::Array) {
    const std::size_t found = node.items.size();
    for (std::size_t i = 0; i < N; ++i) {
      if (i < found) {
        if (auto r = read(i, node.items[i]); !r) return r;
      } else if (!fields[i].may_end_array) {
        return fail("invalid length " + std::to_string(found) + ", expected " +
                    std::string(expecting) + " with " + std::to_string(N) + " elements");
      }
    }
    // Checked after the first N items were read, so a wrong item value wins over an array that is
    // too long.
    if (found > N) {
      return fail("invalid length " + std::to_string(found) + ", expected " + std::to_string(N) +
                  (N == 1 ? " element" : " elements") + " in sequence");
    }
    return {};
  }
  return fail(invalid_type(node, expecting));
}

// The nested objects.

Result<Grant> read_grant(const Node& node) {
  // All three permissions are required in both forms.
  static constexpr std::array<Field, 3> kFields{{{"control"}, {"clipboard"}, {"audio"}}};
  Grant grant;
  auto r = read_struct(node, kFields, "struct Grant", [&](std::size_t i, const Node& v) {
    // Indexed by `i`, so the order of the pointers must follow kFields.
    bool* targets[] = {&grant.control, &grant.clipboard, &grant.audio};
    return assign(*targets[i], read_bool(v));
  });
  if (!r) return pass(r);
  return grant;
}

Result<Viewer> read_viewer(const Node& node) {
  // Only displayName may be left out of the object form; the array form needs all four values, a
  // null displayName included.
  static constexpr std::array<Field, 4> kFields{
      {{"userId"}, {"email"}, {"displayName", false}, {"client"}}};
  Viewer viewer;
  auto r = read_struct(node, kFields, "struct Viewer", [&](std::size_t i, const Node& v) {
    switch (i) {
      case 0:
        return assign(viewer.user_id, read_string(v));
      case 1:
        return assign(viewer.email, read_string(v));
      case 2:
        return assign(viewer.display_name, read_optional_string(v));
      default:
        return assign(viewer.client, read_string(v));
    }
  });
  if (!r) return pass(r);
  return viewer;
}

Result<IceServer> read_ice_server(const Node& node) {
  // Only urls is required: the object form may omit username and credential, and the array form
  // may end after urls or after username.
  static constexpr std::array<Field, 3> kFields{
      {{"urls"}, {"username", false, true}, {"credential", false, true}}};
  IceServer server;
  auto r = read_struct(node, kFields, "struct IceServer", [&](std::size_t i, const Node& v) {
    switch (i) {
      case 0:
        return assign(server.urls, read_string_list(v));
      case 1:
        return assign(server.username, read_optional_string(v));
      default:
        return assign(server.credential, read_optional_string(v));
    }
  });
  if (!r) return pass(r);
  return server;
}

Result<std::vector<IceServer>> read_ice_servers(const Node& node) {
  // One wrong server fails the whole list; an empty array gives no servers.
  if (node.kind != Kind::Array) return fail(invalid_type(node, "a sequence"));
  std::vector<IceServer> servers;
  servers.reserve(node.items.size());
  for (const Node& item : node.items) {
    auto server = read_ice_server(item);
    if (!server) return pass(server);
    servers.push_back(std::move(*server));
  }
  return servers;
}

// The messages. `body` holds the members other than "type" (object form) or the values after
// the type text (array form); `text` is the whole message, from which kept values are cut.

template <typename Message, std::size_t N, typename Read>
Result<Incoming> read_message(const Node& body, const std::array<Field, N>& fields,
                              std::string_view expecting, Read&& read) {
  // Starts from a default message, so a member the text leaves out keeps its default: no ice
  // servers, no viewer.
  Message message;
  auto r = read_struct(body, fields, expecting,
                       [&](std::size_t i, const Node& v) { return read(message, i, v); });
  if (!r) return pass(r);
  return Incoming(std::move(message));
}

RawJson keep(std::string_view text, const Node& node) {
  // `node` must have been parsed from `text` itself, since its begin and end are offsets into it;
  // the slice keeps the value's characters exactly as they stood.
  return RawJson{std::string(text.substr(node.begin, node.end - node.begin))};
}

// The types are matched exactly as written; a type that matches none is read as Other rather than
// failing.
Result<Incoming> read_variant(std::string_view type, const Node& body, std::string_view text) {
  namespace in = incoming;
  // Shared by session.ticket; session.ready uses its own list because it adds two members that may
  // be absent.
  static constexpr std::array<Field, 2> kSessionAnd{{{"sessionId"}, {"ticket"}}};

  if (type == "error") {
    static constexpr std::array<Field, 2> kFields{{{"code"}, {"message"}}};
    // Both members are strings, so the conditional picks which member to fill and one read_string
    // serves both.
    return read_message<in::Error>(body, kFields, "message error",
                                   [](in::Error& m, auto i, auto& v) {
                                     return assign(i == 0 ? m.code : m.message, read_string(v));
                                   });
  }
  if (type == "session.ready") {
    // iceServers and viewer may be absent from the object form, or cut from the end of the array
    // form.
    static constexpr std::array<Field, 4> kFields{
        {{"sessionId"}, {"ticket"}, {"iceServers", false, true}, {"viewer", false, true}}};
    return read_message<in::SessionReady>(
        body, kFields, "message session.ready", [](in::SessionReady& m, auto i, auto& v) {
          switch (i) {
            case 0:
              return assign(m.session_id, read_string(v));
            case 1:
              return assign(m.ticket, read_string(v));
            case 2:
              return assign(m.ice_servers, read_ice_servers(v));
            default:
              // A null viewer is read as no viewer, not as an error.
              return assign(m.viewer, read_optional<Viewer>(v, read_viewer));
          }
        });
  }
  if (type == "session.ticket") {
    return read_message<in::Ticket>(
        body, kSessionAnd, "message session.ticket", [](in::Ticket& m, auto i, auto& v) {
          return assign(i == 0 ? m.session_id : m.ticket, read_string(v));
        });
  }
  if (type == "sdp.answer") {
    static constexpr std::array<Field, 2> kFields{{{"sessionId"}, {"description"}}};
    // Only the syntax of the description was checked while parsing; it may be any JSON value, and
    // read_session_description judges its members later.
    return read_message<in::Answer>(body, kFields, "message sdp.answer",
                                    [text](in::Answer& m, auto i, auto& v) -> Result<void> {
                                      if (i == 0) return assign(m.session_id, read_string(v));
                                      m.description = keep(text, v);
                                      return {};
                                    });
  }
  if (type == "ice.candidate") {
    static constexpr std::array<Field, 2> kFields{{{"sessionId"}, {"candidate"}}};
    // The candidate is kept the same way; an object, an array or any other value is stored here
    // and checked only by read_ice_candidate.
    return read_message<in::Candidate>(body, kFields, "message ice.candidate",
                                       [text](in::Candidate& m, auto i, auto& v) -> Result<void> {
                                         if (i == 0) return assign(m.session_id, read_string(v));
                                         m.candidate = keep(text, v);
                                         return {};
                                       });
  }
  if (type == "session.end") {
    static constexpr std::array<Field, 2> kFields{{{"sessionId"}, {"reason"}}};
    // The reason is kept as any string, known code or not.
    return read_message<in::End>(body, kFields, "message session.end",
                                 [](in::End& m, auto i, auto& v) {
                                   return assign(i == 0 ? m.session_id : m.reason, read_string(v));
                                 });
  }
  if (type == "session.incoming") {
    // Every member is required; the array form must hold all five values in this order.
    static constexpr std::array<Field, 5> kFields{
        {{"sessionId"}, {"viewer"}, {"mode"}, {"wanted"}, {"expiresAt"}}};
    return read_message<in::Request>(
        body, kFields, "message session.incoming", [](in::Request& m, auto i, auto& v) {
          switch (i) {
            case 0:
              return assign(m.session_id, read_string(v));
            case 1:
              return assign(m.viewer, read_viewer(v));
            case 2:
              return assign(m.mode, read_string(v));
            case 3:
              return assign(m.wanted, read_grant(v));
            default:
              // "i64" is only the name put into the error text.
              return assign(m.expires_at, read_integer<std::int64_t>(v, "i64"));
          }
        });
  }
  if (type == "support.code") {
    static constexpr std::array<Field, 3> kFields{{{"supportId"}, {"code"}, {"expiresAt"}}};
    return read_message<in::SupportCode>(
        body, kFields, "message support.code", [](in::SupportCode& m, auto i, auto& v) {
          switch (i) {
            case 0:
              return assign(m.support_id, read_string(v));
            case 1:
              return assign(m.code, read_string(v));
            default:
              return assign(m.expires_at, read_integer<std::int64_t>(v, "i64"));
          }
        });
  }
  // hello.ok and unknown types: members are ignored, but the array form holds the type alone.
  if (body.kind == Kind::Array && !body.items.empty()) {
    // For example ["hello.ok", 1] fails with "invalid length 1, expected 0 elements in sequence",
    // while {"type":"hello.ok","x":1} is read, its extra member ignored.
    return fail("invalid length " + std::to_string(body.items.size()) +
                ", expected 0 elements in sequence");
  }
  if (type == "hello.ok") return Incoming(in::HelloOk{});
  return Incoming(in::Other{});
}

// The value of "type", or the first value of the array form: a string.
Result<std::string> read_type(Reader& reader) {
  // No character means the text ended before the value.
  const auto c = reader.peek();
  if (!c) return fail(reader.error_here("EOF while parsing a value"));
  if (*c == '"') return reader.string();
  // A container is refused before it is read.
  if (*c == '{' || *c == '[') {
    // The error is given at the opening bracket, so nothing inside the container is parsed.
    return fail(reader.error_here(std::string("invalid type: ") + (*c == '{' ? "map" : "sequence") +
                                  ", expected " + std::string(kTypeExpected)));
  }
  // Other values are parsed first so that the error can describe what stood there.
  auto value = reader.value(1);
  if (!value) return pass(value);
  return fail(reader.error_here("invalid type: " + describe(*value) + ", expected " +
                                std::string(kTypeExpected)));
}

}  // namespace

// The outer object or array is taken apart here rather than by reader.value, so that "type" is
// picked out as it is met: its duplicates and a wrong kind of value fail with a position, and it
// does not enter `body`.
Result<Incoming> deserialize_incoming(std::string_view text) {
  Reader reader(text);
  const auto first = reader.peek();
  if (!first) return fail(reader.error_here("EOF while parsing a value"));

  Node body;
  std::optional<std::string> type;
  if (*first == '{') {
    body.kind = Kind::Object;
    reader.advance();
    auto next = reader.peek();
    if (!next) return fail(reader.error_here("EOF while parsing an object"));
    // Only a key or the closing brace may follow the opening brace.
    if (*next != '"' && *next != '}') return fail(reader.error_next("key must be a string"));
    bool more = *next == '"';
    while (more) {
      auto name = reader.string();
      if (!name) return pass(name);
      if (*name == "type") {
        if (type) {
          reader.peek();
          return fail(reader.error_here("duplicate field `type`"));
        }
        if (auto c = reader.expect_colon(); !c) return pass(c);
        auto t = read_type(reader);
        if (!t) return pass(t);
        type = std::move(*t);
      } else {
        if (auto c = reader.expect_colon(); !c) return pass(c);
        auto value = reader.value(1);
        if (!value) return pass(value);
        // Every other member is parsed in full and kept in order, repeats included; read_struct
        // later fails only on a repeated known name.
        body.members.push_back(Member{std::move(*name), std::move(*value)});
      }
      auto after = reader.next_member();
      if (!after) return pass(after);
      more = *after;
    }
    reader.advance();  // '}'
    // Checked after the closing brace, so a syntax error anywhere in the object is reported before
    // a missing type.
    if (!type) return fail(reader.error_here("missing field `type`"));
  } else if (*first == '[') {
    body.kind = Kind::Array;
    reader.advance();
    auto next = reader.peek();
    if (!next) return fail(reader.error_here("EOF while parsing a list"));
    // An empty array has no type to select a message by.
    if (*next == ']') {
      reader.advance();
      return fail(reader.error_here("missing field `type`"));
    }
    auto t = read_type(reader);
    if (!t) return pass(t);
    type = std::move(*t);
    for (;;) {
      next = reader.peek();
      if (!next) return fail(reader.error_here("EOF while parsing a list"));
      if (*next == ']') break;
      if (*next != ',') return fail(reader.error_next("expected `,` or `]`"));
      reader.advance();
      // A comma followed directly by the closing bracket is refused, as in the object form.
      if (reader.peek() == ']') return fail(reader.error_next("trailing comma"));
      auto value = reader.value(1);
      if (!value) return pass(value);
      body.items.push_back(std::move(*value));
    }
    reader.advance();  // ']'
  } else {
    auto value = reader.value(0);
    if (!value) return pass(value);
    return fail(reader.error_here("invalid type: " + describe(*value) + ", expected " +
                                  std::string(kMessageExpected)));
  }

  // The members are read before trailing characters are looked for: {"type":"session.end"} x fails
  // with "missing field `sessionId`", not with "trailing characters".
  auto message = read_variant(*type, body, text);
  if (!message) return message;
  if (reader.peek()) return fail(reader.error_next("trailing characters"));
  return message;
}

namespace {

// The kept text is parsed again on its own; as it was a single JSON value of the message, a syntax
// error here is not expected.
Result<Node> read_kept(const RawJson& value) {
  Reader reader(value.text);
  auto node = reader.value(0);
  if (!node) return node;
  if (reader.peek()) return fail(reader.error_next("trailing characters"));
  return node;
}

Result<SdpType> read_sdp_type(const Node& node) {
  // Matched exactly and with case: "Unspecified" is written with a capital, the other four in
  // lower case.
  static constexpr std::array<std::pair<std::string_view, SdpType>, 5> kTypes{{
      {"Unspecified", SdpType::Unspecified},
      {"offer", SdpType::Offer},
      {"pranswer", SdpType::Pranswer},
      {"answer", SdpType::Answer},
      {"rollback", SdpType::Rollback},
  }};
  const auto by_name = [](const std::string& name) -> Result<SdpType> {
    for (const auto& [text, type] : kTypes) {
      if (text == name) return type;
    }
    return fail("unknown variant `" + name +
                "`, expected one of `Unspecified`, `offer`, `pranswer`, `answer`, `rollback`");
  };
  if (node.kind == Kind::String) return by_name(node.text);
  // The form {"answer": null} names the kind as well.
  if (node.kind == Kind::Object) {
    // {} and a map with two keys both fail here, before any name is looked up.
    if (node.members.size() != 1) {
      return fail("invalid value: map, expected map with a single key");
    }
    auto type = by_name(node.members.front().name);
    if (!type) return type;
    // {"answer": 1} names a known kind but fails, since only null may follow the name.
    if (node.members.front().value.kind != Kind::Null) {
      return fail(invalid_type(node.members.front().value, "unit variant"));
    }
    return type;
  }
  return fail(invalid_type(node, "string or map"));
}

}  // namespace

// Both type and sdp are required; the array form is ["answer", "v=0..."], type first.
Result<SessionDescription> read_session_description(const RawJson& value) {
  auto node = read_kept(value);
  if (!node) return pass(node);
  static constexpr std::array<Field, 2> kFields{{{"type"}, {"sdp"}}};
  SessionDescription description;
  auto r =
      read_struct(*node, kFields, "struct SessionDescription", [&](std::size_t i, const Node& v) {
        if (i == 0) return assign(description.type, read_sdp_type(v));
        return assign(description.sdp, read_string(v));
      });
  if (!r) return pass(r);
  return description;
}

Result<IceCandidateInit> read_ice_candidate(const RawJson& value) {
  auto node = read_kept(value);
  if (!node) return pass(node);
  // Only candidate is required in the object form; as no member may end the array, the array form
  // needs all five values, nulls for the absent ones.
  static constexpr std::array<Field, 5> kFields{{{"candidate"},
                                                 {"sdpMid", false},
                                                 {"sdpMLineIndex", false},
                                                 {"usernameFragment", false},
                                                 {"url", false}}};
  IceCandidateInit candidate;
  auto r = read_struct(*node, kFields, "struct IceCandidate", [&](std::size_t i, const Node& v) {
    switch (i) {
      case 0:
        return assign(candidate.candidate, read_string(v));
      case 1:
        return assign(candidate.sdp_mid, read_optional_string(v));
      case 2:
        // A null index is absent; an integer from 0 to 65535 is kept, while 65536 or -1 fails with
        // "expected u16".
        return assign(candidate.sdp_mline_index, read_optional<std::uint16_t>(v, [](const Node& n) {
                        return read_integer<std::uint16_t>(n, "u16");
                      }));
      case 3:
        return assign(candidate.username_fragment, read_optional_string(v));
      default:
        return assign(candidate.url, read_optional_string(v));
    }
  });
  if (!r) return pass(r);
  return candidate;
}

}  // namespace crv
