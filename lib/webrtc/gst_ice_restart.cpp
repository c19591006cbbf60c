#include "webrtc/gst_ice_restart.h"

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/crypto.h"

namespace crv::webrtc::gst {

namespace {

constexpr std::string_view kIceAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string random_ice_text(std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  crypto::random_bytes(bytes.data(), bytes.size());
  std::string out;
  out.reserve(length);
  // 64 characters: the low six bits of a byte pick one without bias.
  for (auto b : bytes) out.push_back(kIceAlphabet[b & 0x3F]);
  return out;
}

// The value of an attribute line "a=name:value" (line ending excluded), if it is one.
std::optional<std::string_view> attribute_value(std::string_view line, std::string_view name) {
  if (!line.starts_with("a=") || !line.substr(2).starts_with(name)) return std::nullopt;
  std::string_view rest = line.substr(2 + name.size());
  if (!rest.starts_with(':')) return std::nullopt;
  rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
  return rest;
}

// Calls fn(line) for each line, its ending included.
template <typename Fn>
void for_each_line(std::string_view text, Fn fn) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto size = end == std::string_view::npos ? text.size() : end + 1;
    fn(text.substr(0, size));
    text.remove_prefix(size);
  }
}

template <typename T>
GPtr<T> object_property(gpointer object, const char* name) {
  if (object == nullptr ||
      g_object_class_find_property(G_OBJECT_GET_CLASS(object), name) == nullptr) {
    return nullptr;
  }
  gpointer value = nullptr;
  g_object_get(object, name, &value, nullptr);
  return GPtr<T>(static_cast<T*>(value));
}

// DTLS transport -> ICE transport -> its stream's id.
std::optional<guint> stream_id_of_dtls(GstWebRTCDTLSTransport* dtls) {
  auto ice = object_property<GObject>(dtls, "transport");
  auto stream = object_property<GObject>(ice.get(), "stream");
  if (!stream || g_object_class_find_property(G_OBJECT_GET_CLASS(stream.get()), "stream-id") ==
                     nullptr) {
    return std::nullopt;
  }
  guint id = 0;
  g_object_get(stream.get(), "stream-id", &id, nullptr);
  return id;
}

}  // namespace

IceCredentials random_ice_credentials() {
  return {.ufrag = random_ice_text(8), .pwd = random_ice_text(24)};
}

std::string replace_ice_credentials(std::string_view sdp, const IceCredentials& credentials) {
  std::string out;
  out.reserve(sdp.size());
  for_each_line(sdp, [&](std::string_view line) {
    const bool ufrag = attribute_value(line, "ice-ufrag").has_value();
    const bool pwd = attribute_value(line, "ice-pwd").has_value();
    if (!ufrag && !pwd) {
      out += line;
      return;
    }
    std::string_view ending = line.substr(line.find_last_not_of("\r\n") + 1);
    out += ufrag ? "a=ice-ufrag:" + credentials.ufrag : "a=ice-pwd:" + credentials.pwd;
    out += ending;
  });
  return out;
}

std::optional<std::string> first_ice_ufrag(std::string_view sdp) {
  std::optional<std::string> found;
  for_each_line(sdp, [&](std::string_view line) {
    if (found) return;
    if (auto value = attribute_value(line, "ice-ufrag")) found = std::string(*value);
  });
  return found;
}

GPtr<NiceAgent> nice_agent_of(GstElement* webrtc) {
  GstObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return nullptr;
  auto agent = object_property<NiceAgent>(ice, "agent");
  gst_object_unref(ice);
  return agent;
}

std::vector<guint> nice_stream_ids(GstElement* webrtc) {
  std::vector<guint> ids;
  auto add = [&](std::optional<guint> id) {
    if (id && std::ranges::find(ids, *id) == ids.end()) ids.push_back(*id);
  };
  GArray* transceivers = nullptr;
  g_signal_emit_by_name(webrtc, "get-transceivers", &transceivers);
  if (transceivers != nullptr) {
    for (guint i = 0; i < transceivers->len; ++i) {
      auto* transceiver = g_array_index(transceivers, GstWebRTCRTPTransceiver*, i);
      auto sender = object_property<GstWebRTCRTPSender>(transceiver, "sender");
      auto dtls = object_property<GstWebRTCDTLSTransport>(sender.get(), "transport");
      if (dtls) add(stream_id_of_dtls(dtls.get()));
    }
    g_array_unref(transceivers);
  }
  // Data channels only: their transport is the SCTP one's.
  auto sctp = object_property<GObject>(webrtc, "sctp-transport");
  auto dtls = object_property<GstWebRTCDTLSTransport>(sctp.get(), "transport");
  if (dtls) add(stream_id_of_dtls(dtls.get()));
  return ids;
}

std::vector<std::string> local_candidate_attributes(NiceAgent* agent, guint stream_id) {
  std::vector<std::string> out;
  GSList* candidates = nice_agent_get_local_candidates(agent, stream_id, NICE_COMPONENT_TYPE_RTP);
  for (GSList* item = candidates; item != nullptr; item = item->next) {
    auto* candidate = static_cast<NiceCandidate*>(item->data);
    CharPtr text(nice_agent_generate_local_candidate_sdp(agent, candidate));
    if (!text) continue;
    std::string_view line(text.get());
    if (line.starts_with("a=")) line.remove_prefix(2);
    if (line.starts_with("candidate:")) out.emplace_back(line);
  }
  g_slist_free_full(candidates, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
  return out;
}

}  // namespace crv::webrtc::gst
