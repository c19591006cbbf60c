// Internal to the GStreamer implementation: the pieces of an ICE restart that webrtcbin 1.22 does
// not do itself. A new offer of webrtcbin copies the previous ICE credentials and libnice never
// gathers again, but webrtcbin hands the credentials of every local description to libnice. So a
// restart writes fresh credentials into the offer, restarts libnice's stream (or it keeps the dead
// selected pair for good) and signals the candidates libnice already holds once more.
#pragma once

#include <glib.h>
#include <gst/gst.h>
#include <nice/agent.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "webrtc/gst_support.h"

namespace crv::webrtc::gst {

struct IceCredentials {
  std::string ufrag;
  std::string pwd;
};

// 8 and 24 random characters of the ICE alphabet (letters, digits, '+', '/').
IceCredentials random_ice_credentials();

// The description with every ice-ufrag and ice-pwd line, session and media level, carrying
// `credentials` (one set across the bundle). Line endings are kept.
std::string replace_ice_credentials(std::string_view sdp, const IceCredentials& credentials);

// The value of the first ice-ufrag line.
std::optional<std::string> first_ice_ufrag(std::string_view sdp);

// libnice's agent inside webrtcbin, or null.
GPtr<NiceAgent> nice_agent_of(GstElement* webrtc);

// libnice's stream ids of webrtcbin's ICE transports (one with max-bundle), without repeats; empty
// before the first local description.
std::vector<guint> nice_stream_ids(GstElement* webrtc);

// The stream's local candidates, each as "candidate:…" without the leading "a=".
std::vector<std::string> local_candidate_attributes(NiceAgent* agent, guint stream_id);

}  // namespace crv::webrtc::gst
