/*
 * Stores codecs and header extensions in registration order. Header extension ids come from a
 * shared list of distinct URIs, so the same URI keeps one id across media kinds.
 */
#include "webrtc/media_engine.h"

#include <algorithm>

#include "base/strings.h"

namespace crv::webrtc {

void MediaEngine::register_codec(RtpCodec codec) { codecs_.push_back(std::move(codec)); }

void MediaEngine::register_feedback(MediaKind kind, const RtcpFeedback& feedback) {
  for (auto& codec : codecs_) {
    if (codec.kind != kind) continue;
    // A codec that already carries this feedback keeps a single copy.
    if (std::ranges::find(codec.feedback, feedback) == codec.feedback.end()) {
      codec.feedback.push_back(feedback);
    }
  }
}

Result<void> MediaEngine::register_header_extension(MediaKind kind, std::string_view uri) {
  auto known = std::ranges::find(uris_, uri);
  if (known == uris_.end()) {
    // Only a new URI counts against the limit; a known one is accepted even when 16 are stored.
    if (uris_.size() >= kMaxHeaderExtensions) {
      return fail("too many RTP header extensions: at most 16 distinct URIs can be registered");
    }
    uris_.emplace_back(uri);
    known = uris_.end() - 1;
  }
  // The id is the URI's position plus one: the third distinct URI gets 3, whichever kind registers
  // it.
  const auto id = static_cast<std::uint8_t>(known - uris_.begin() + 1);
  const bool registered = std::ranges::any_of(
      extensions_, [&](const HeaderExtension& e) { return e.kind == kind && e.uri == uri; });
  if (!registered) extensions_.push_back({.kind = kind, .uri = std::string(uri), .id = id});
  return {};
}

std::vector<HeaderExtension> MediaEngine::header_extensions(MediaKind kind) const {
  std::vector<HeaderExtension> out;
  for (const auto& e : extensions_) {
    if (e.kind == kind) out.push_back(e);
  }
  return out;
}

bool mime_is(std::string_view mime_type, std::string_view expected) {
  return ascii_lower(mime_type) == ascii_lower(expected);
}

}  // namespace crv::webrtc
