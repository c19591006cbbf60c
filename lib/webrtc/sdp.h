// Small edits and reads of SDP text: what the stack does to its own offer before applying it,
// and a summary of the media sections that tests compare with what was configured.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace crv::webrtc {

// Removes every "sprop-*" parameter from the a=fmtp lines (a line left empty goes too).
std::string strip_sprop_parameters(std::string_view sdp);

struct TrackIds {
  std::uint32_t ssrc = 0;
  std::string stream_id;
  std::string track_id;
};

// In the media section that carries each track's SSRC: "a=msid:<stream> <track>" (added before
// the section's first a=ssrc line when missing) and "a=ssrc:<ssrc> msid:<stream> <track>".
std::string set_track_ids(std::string_view sdp, std::span<const TrackIds> tracks);

struct MediaSection {
  std::string kind;      // "video", "audio", "application"
  std::string protocol;  // "UDP/TLS/RTP/SAVPF", ...
  std::vector<int> payload_types;
  std::string mid;
  std::string direction;                             // "sendrecv", ... ; empty when absent
  std::map<int, std::string> rtpmap;                 // "H264/90000"
  std::map<int, std::string> fmtp;                   // parameters as written
  std::map<int, std::vector<std::string>> rtcp_fb;   // "nack", "nack pli", ...
  std::vector<std::pair<int, std::string>> extmaps;  // id, URI
  std::vector<std::string> msids;                    // "stream track" from a=msid
  std::vector<std::uint32_t> ssrcs;                  // distinct, in order
  std::vector<std::string> ssrc_msids;               // "stream track" from a=ssrc ... msid:
};

std::vector<MediaSection> media_sections(std::string_view sdp);

// The session-level "a=" attribute values with this name ("group" gives "BUNDLE 0 1 2").
std::vector<std::string> session_attributes(std::string_view sdp, std::string_view name);

// Checks a remote candidate against the candidate-attribute grammar of RFC 8839 (with or
// without a leading "a="); the error names the first part that does not fit.
Result<void> check_ice_candidate(std::string_view candidate);

// The m-line a remote candidate belongs to: its index when it has one, else the section whose
// mid it names. `mids` are the local description's, in m-line order.
Result<std::uint16_t> candidate_mline(std::optional<std::uint16_t> sdp_mline_index,
                                      const std::optional<std::string>& sdp_mid,
                                      std::span<const std::string> mids);

}  // namespace crv::webrtc
