// Writing the agent's signaling messages. Their text is fixed byte for byte (member order,
// compact form, exactly the escapes below), so the writer is our own rather than the JSON
// library's dump.
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "base/strings.h"
#include "crv-agent/lib/agent_config.h"
#include "crv-agent/signaling/signaling_messages.h"

namespace crv {
namespace {

// Both end_reason_code and parse_end_reason scan this table in order, so it is the one list of
// reasons that have a wire code, and codes are matched with exact case.
constexpr std::array<std::pair<EndReason, std::string_view>, 13> kEndReasons{{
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
}};

// Builds one message in out_ by appending fragments: a write overload opens the object with
// type(), adds members, and finish() closes it. A failure does not stop the writing; it only sets
// failed_, where a later failure replaces an earlier text, and finish() then throws the partial
// text away.
class TextWriter {
 public:
  TextWriter() { out_.reserve(128); }

  // Appends the text with no escaping or checking, so it is only for fixed punctuation, literals
  // and number text.
  TextWriter& raw(std::string_view text) {
    out_ += text;
    return *this;
  }

  // On text that is not valid UTF-8, nothing is appended, not even the quotes, and the writer is
  // marked failed. Otherwise only the quote, the backslash and bytes below 0x20 are escaped; 0x7f,
  // '/' and multi-byte UTF-8 sequences are copied unchanged.
  TextWriter& string(std::string_view text) {
    if (!is_valid_utf8(text)) {
      failed_ = "a text value is not valid UTF-8";
      return *this;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out_ += '"';
    for (char ch : text) {
      // Read as unsigned so that bytes of multi-byte sequences (0x80 and up) fail the c < 0x20
      // test below and are copied; as a signed char they would be negative.
      const auto c = static_cast<unsigned char>(ch);
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\r':
          out_ += "\\r";
          break;
        default:
          if (c < 0x20) {
            out_ += "\\u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xf];
          } else {
            out_ += ch;
          }
      }
    }
    out_ += '"';
    return *this;
  }

  // Writes a library value recursively in compact form, with no spaces. Strings and object keys go
  // through string(), so they get the same escapes and UTF-8 check as message members.
  TextWriter& json(const Json& value) {
    switch (value.type()) {
      case Json::value_t::null:
        return raw("null");
      case Json::value_t::boolean:
        return raw(value.get<bool>() ? "true" : "false");
      case Json::value_t::number_integer:
        return raw(std::to_string(value.get<std::int64_t>()));
      case Json::value_t::number_unsigned:
        return raw(std::to_string(value.get<std::uint64_t>()));
      case Json::value_t::number_float:
        // Not used by any message; the library's own shortest form (null for NaN and infinity).
        return raw(value.dump());
      case Json::value_t::string:
        return string(value.get_ref<const std::string&>());
      case Json::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const Json& item : value) {
          if (!first) out_ += ',';
          first = false;
          json(item);
        }
        out_ += ']';
        return *this;
      }
      case Json::value_t::object: {
        // The library keeps object members sorted by key: that is the order they are written in.
        out_ += '{';
        bool first = true;
        for (const auto& [key, item] : value.items()) {
          if (!first) out_ += ',';
          first = false;
          string(key);
          out_ += ':';
          json(item);
        }
        out_ += '}';
        return *this;
      }
      case Json::value_t::binary:
      case Json::value_t::discarded:
        break;
    }
    failed_ = "a JSON value has no text form";
    return *this;
  }

  // `,"name":` before every member but the first ("type").
  TextWriter& member(std::string_view name) {
    // The name is written unescaped, so only fixed ASCII names may be passed; the member's value
    // must be written right after this call.
    out_ += ",\"";
    out_ += name;
    return raw("\":");
  }

  // Opens the message object, and only finish() adds the closing brace. So a message is always
  // this call, then member() calls, then finish().
  TextWriter& type(std::string_view type) {
    out_ += "{\"type\":\"";
    out_ += type;
    return raw("\"");
  }

  // Moves the text out, so a writer yields one message. On failure the stored error is returned
  // instead and the object is left unclosed.
  Result<std::string> finish() {
    if (failed_) return fail(*failed_);
    out_ += '}';
    return std::move(out_);
  }

 private:
  std::string out_;
  std::optional<std::string> failed_;
};

void write(TextWriter& w, const Grant& grant) {
  // Written in the fixed order control, clipboard, audio, as a closed object of its own. The
  // message writers leave their object open for finish(), but this one does not.
  w.raw("{\"control\":").raw(grant.control ? "true" : "false");
  w.raw(",\"clipboard\":").raw(grant.clipboard ? "true" : "false");
  w.raw(",\"audio\":").raw(grant.audio ? "true" : "false").raw("}");
}

void write(TextWriter& w, const outgoing::HelloDevice& m) {
  w.type("hello").member("protocolVersion").raw("1").member("kind").string("device");
  w.member("deviceId").string(m.device_id).member("deviceSecret").string(m.device_secret);
  w.member("agentVersion").string(kAgentVersion);
}

void write(TextWriter& w, const outgoing::HelloSupportHost& m) {
  w.type("hello").member("protocolVersion").raw("1").member("kind").string("support-host");
  w.member("supportHostId").string(m.support_host_id).member("hostSecret").string(m.host_secret);
  w.member("agentVersion").string(kAgentVersion);
}

void write(TextWriter& w, const outgoing::SessionAccept& m) {
  w.type("session.accept").member("sessionId").string(m.session_id).member("granted");
  write(w, m.granted);
}

void write(TextWriter& w, const outgoing::SessionReject& m) {
  w.type("session.reject").member("sessionId").string(m.session_id);
  w.member("reason").string(end_reason_code(m.reason));
}

void write(TextWriter& w, const outgoing::SupportRefresh&) { w.type("support.refresh"); }

// The description is a generic value, so its members come out in key order; for the value from
// sdp_offer_json that puts sdp before type.
void write(TextWriter& w, const outgoing::SdpOffer& m) {
  w.type("sdp.offer").member("sessionId").string(m.session_id);
  w.member("description").json(m.description);
}

void write(TextWriter& w, const outgoing::IceCandidate& m) {
  w.type("ice.candidate").member("sessionId").string(m.session_id);
  w.member("candidate").json(m.candidate);
}

void write(TextWriter& w, const outgoing::SessionEnd& m) {
  w.type("session.end").member("sessionId").string(m.session_id);
  w.member("reason").string(end_reason_code(m.reason));
}

}  // namespace

// A reason that is not in kEndReasons is sent as INTERNAL rather than failing.
std::string_view end_reason_code(EndReason reason) {
  for (const auto& [value, code] : kEndReasons) {
    if (value == reason) return code;
  }
  return "INTERNAL";
}

// Exact, case-sensitive match against the table's codes; anything else, a lower-case code
// included, gives no reason.
std::optional<EndReason> parse_end_reason(std::string_view code) {
  for (const auto& [value, text] : kEndReasons) {
    if (text == code) return value;
  }
  return std::nullopt;
}

// std::visit picks the write overload for the alternative that is held. Each overload leaves the
// object open, and finish() closes it or reports the failure.
Result<std::string> serialize_outgoing(const Outgoing& message) {
  TextWriter writer;
  std::visit([&writer](const auto& m) { write(writer, m); }, message);
  return writer.finish();
}

Json sdp_offer_json(std::string sdp) { return Json{{"sdp", std::move(sdp)}, {"type", "offer"}}; }

// sdpMid, sdpMLineIndex and usernameFragment are always present, as null when unset, but url is
// left out when unset. Written through TextWriter::json, the members come out sorted: candidate,
// sdpMLineIndex, sdpMid, url, usernameFragment.
Json ice_candidate_json(const IceCandidateInit& candidate) {
  Json object = Json::object();
  object["candidate"] = candidate.candidate;
  object["sdpMid"] = candidate.sdp_mid ? Json(*candidate.sdp_mid) : Json(nullptr);
  object["sdpMLineIndex"] =
      candidate.sdp_mline_index ? Json(*candidate.sdp_mline_index) : Json(nullptr);
  object["usernameFragment"] =
      candidate.username_fragment ? Json(*candidate.username_fragment) : Json(nullptr);
  if (candidate.url) object["url"] = *candidate.url;
  return object;
}

}  // namespace crv
