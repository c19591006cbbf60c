// Fuzz target: any text the server may send. Reading must not crash; what it reads must be
// usable by every later reader, and the agent's writer must turn it back into the same values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "crv-agent/signaling/signaling_messages.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// A kept value was checked as JSON when the message was read: reading it again may find the
// wrong members, but never a syntax error (those carry a position).
template <typename T>
void check_kept(const crv::Result<T>& read) {
  check(read.has_value() || read.error().text().find(" at line ") == std::string::npos);
}

// Text read from the server is UTF-8, so the writer accepts it; the messages that exist in
// both directions read back as they were written.
void check_round_trip(const crv::Outgoing& message) {
  auto text = crv::serialize_outgoing(message);
  check(text.has_value());
  auto back = crv::deserialize_incoming(*text);
  check(back.has_value());
  if (const auto* end = std::get_if<crv::outgoing::SessionEnd>(&message)) {
    const auto* read = std::get_if<crv::incoming::End>(&*back);
    check(read != nullptr && read->session_id == end->session_id);
  } else if (const auto* candidate = std::get_if<crv::outgoing::IceCandidate>(&message)) {
    const auto* read = std::get_if<crv::incoming::Candidate>(&*back);
    check(read != nullptr && read->session_id == candidate->session_id);
    auto init = crv::read_ice_candidate(read->candidate);
    check(init.has_value() && crv::ice_candidate_json(*init) == candidate->candidate);
  } else {
    check(std::holds_alternative<crv::incoming::Other>(*back));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = crv::deserialize_incoming(text);
  if (!message) {
    check(!message.error().text().empty());
    return 0;
  }
  std::visit(
      [](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        namespace in = crv::incoming;
        namespace out = crv::outgoing;
        if constexpr (std::is_same_v<T, in::Answer>) {
          auto description = crv::read_session_description(m.description);
          check_kept(description);
          if (description) {
            check_round_trip(out::SdpOffer{m.session_id, crv::sdp_offer_json(description->sdp)});
          }
        } else if constexpr (std::is_same_v<T, in::Candidate>) {
          auto candidate = crv::read_ice_candidate(m.candidate);
          check_kept(candidate);
          if (candidate) {
            check_round_trip(out::IceCandidate{m.session_id, crv::ice_candidate_json(*candidate)});
          }
        } else if constexpr (std::is_same_v<T, in::End>) {
          check_round_trip(out::SessionEnd{
              m.session_id, crv::parse_end_reason(m.reason).value_or(crv::EndReason::Closed)});
        } else if constexpr (std::is_same_v<T, in::Request>) {
          check_round_trip(out::SessionAccept{m.session_id, m.wanted});
          check_round_trip(out::HelloDevice{m.viewer.user_id, m.viewer.email});
        } else if constexpr (std::is_same_v<T, in::SessionReady>) {
          for (const crv::IceServer& server : m.ice_servers) {
            for (const std::string& url : server.urls) {
              check_round_trip(out::HelloSupportHost{url, server.credential.value_or("")});
            }
          }
        }
      },
      *message);
  return 0;
}
