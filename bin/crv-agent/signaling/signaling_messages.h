// The JSON messages of the signaling WebSocket: what the server sends (`Incoming`, read strictly
// by `deserialize_incoming`) and what the agent sends (`Outgoing`, written byte for byte by
// `serialize_outgoing`). Pure functions without state; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace crv {

// The permissions of a session beyond viewing: wanted in a request, granted in session.accept.
struct Grant {
  bool control = false;
  bool clipboard = false;
  bool audio = false;

  bool operator==(const Grant&) const = default;
};

// The remote user.
struct Viewer {
  std::string user_id;
  std::string email;
  std::optional<std::string> display_name;
  std::string client;

  bool operator==(const Viewer&) const = default;
};

// One STUN or TURN server of a session.
struct IceServer {
  std::vector<std::string> urls;
  std::optional<std::string> username;
  std::optional<std::string> credential;

  bool operator==(const IceServer&) const = default;
};

// Why a session was refused or ended; travels as an upper-case code.
enum class EndReason {
  Busy,
  NoApprover,
  Declined,
  InvalidTicket,
  Internal,
  Host,
  User,
  Closed,
  IceFailed,
  IceTimeout,
  SendFailed,
  CaptureFailed,
  TicketExpired,
};

// "BUSY", "NO_APPROVER", ...
std::string_view end_reason_code(EndReason reason);
std::optional<EndReason> parse_end_reason(std::string_view code);

// A JSON value of a server message kept as it stood in the text (already checked to be valid
// JSON); read only when a session applies it. Kept as text, not as a parsed tree, so that a
// member given twice inside it is still seen when it is read.
struct RawJson {
  std::string text;

  bool operator==(const RawJson&) const = default;
};

enum class SdpType { Unspecified, Offer, Pranswer, Answer, Rollback };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;

  bool operator==(const SessionDescription&) const = default;
};

struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<std::uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
  std::optional<std::string> url;

  bool operator==(const IceCandidateInit&) const = default;
};

namespace incoming {

struct HelloOk {
  bool operator==(const HelloOk&) const = default;
};
struct Error {
  std::string code;
  std::string message;
  bool operator==(const Error&) const = default;
};
struct SessionReady {
  std::string session_id;
  std::string ticket;
  std::vector<IceServer> ice_servers;
  std::optional<Viewer> viewer;
  bool operator==(const SessionReady&) const = default;
};
struct Ticket {
  std::string session_id;
  std::string ticket;
  bool operator==(const Ticket&) const = default;
};
struct Answer {
  std::string session_id;
  RawJson description;
  bool operator==(const Answer&) const = default;
};
struct Candidate {
  std::string session_id;
  RawJson candidate;
  bool operator==(const Candidate&) const = default;
};
struct End {
  std::string session_id;
  // Not checked against the known codes: the server may know more than this agent.
  std::string reason;
  bool operator==(const End&) const = default;
};
struct Request {
  std::string session_id;
  Viewer viewer;
  std::string mode;
  Grant wanted;
  std::int64_t expires_at = 0;  // unix milliseconds
  bool operator==(const Request&) const = default;
};
struct SupportCode {
  std::string support_id;
  std::string code;
  std::int64_t expires_at = 0;  // unix milliseconds
  bool operator==(const SupportCode&) const = default;
};
// A message type this agent does not know; ignored.
struct Other {
  bool operator==(const Other&) const = default;
};

}  // namespace incoming

using Incoming =
    std::variant<incoming::HelloOk, incoming::Error, incoming::SessionReady, incoming::Ticket,
                 incoming::Answer, incoming::Candidate, incoming::End, incoming::Request,
                 incoming::SupportCode, incoming::Other>;

// Reads one text message of the server. The error is one line: a reading error of the text
// itself ends with " at line L column C"; an error about a message's members has no position.
Result<Incoming> deserialize_incoming(std::string_view text);

// Read the kept "description" of sdp.answer and "candidate" of ice.candidate (object or
// array form). An empty candidate text is returned as it is; the caller skips it.
Result<SessionDescription> read_session_description(const RawJson& value);
Result<IceCandidateInit> read_ice_candidate(const RawJson& value);

namespace outgoing {

struct HelloDevice {
  std::string device_id;
  std::string device_secret;
  bool operator==(const HelloDevice&) const = default;
};
struct HelloSupportHost {
  std::string support_host_id;
  std::string host_secret;
  bool operator==(const HelloSupportHost&) const = default;
};
struct SessionAccept {
  std::string session_id;
  Grant granted;
  bool operator==(const SessionAccept&) const = default;
};
struct SessionReject {
  std::string session_id;
  EndReason reason = EndReason::Declined;
  bool operator==(const SessionReject&) const = default;
};
struct SupportRefresh {
  bool operator==(const SupportRefresh&) const = default;
};
// `description` and `candidate` are generic JSON objects built by the WebRTC side
// (sdp_offer_json, ice_candidate_json); their members are written sorted by key.
struct SdpOffer {
  std::string session_id;
  Json description;
  bool operator==(const SdpOffer&) const = default;
};
struct IceCandidate {
  std::string session_id;
  Json candidate;
  bool operator==(const IceCandidate&) const = default;
};
struct SessionEnd {
  std::string session_id;
  EndReason reason = EndReason::Host;
  bool operator==(const SessionEnd&) const = default;
};

}  // namespace outgoing

using Outgoing =
    std::variant<outgoing::HelloDevice, outgoing::HelloSupportHost, outgoing::SessionAccept,
                 outgoing::SessionReject, outgoing::SupportRefresh, outgoing::SdpOffer,
                 outgoing::IceCandidate, outgoing::SessionEnd>;

// The compact JSON text of one message. Fails only for text that is not UTF-8 or a JSON value
// that has no text form (binary, discarded).
Result<std::string> serialize_outgoing(const Outgoing& message);

// {"sdp":…,"type":"offer"}
Json sdp_offer_json(std::string sdp);
// {"candidate":…,"sdpMLineIndex":…,"sdpMid":…,["url":…,]"usernameFragment":…}: the three
// optional members other than "url" are written as null when absent.
Json ice_candidate_json(const IceCandidateInit& candidate);

}  // namespace crv
