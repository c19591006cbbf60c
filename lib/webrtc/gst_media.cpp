// The GStreamer side of tracks and data channels, and our configuration as caps and ICE URIs.
#include "webrtc/gst_media.h"

#include <gst/app/gstappsrc.h>

#include <algorithm>
#include <cstdio>

#include "base/strings.h"
#include "webrtc/gst_peer_connection.h"

namespace crv::webrtc::gst {

// --- Configuration as caps and properties ---

namespace {

// Takes what follows the first '/' of the MIME type, or the whole string if there is none, and
// uppercases it. For example, "video/H264" gives "H264" and "audio/opus" gives "OPUS".
std::string encoding_name(const RtpCodec& codec) {
  const auto slash = codec.mime_type.find('/');
  std::string name = codec.mime_type.substr(slash == std::string::npos ? 0 : slash + 1);
  for (auto& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name;
}

}  // namespace

// One row of the transceiver's codec preferences: webrtcbin writes the fmtp parameters from the
// fields in their order, a=rtcp-fb from "rtcp-fb-*" and a=extmap from "extmap-<id>".
StructurePtr codec_structure(const RtpCodec& codec,
                             const std::vector<HeaderExtension>& extensions) {
  StructurePtr s(gst_structure_new("application/x-rtp", "media", G_TYPE_STRING,
                                   codec.kind == MediaKind::Video ? "video" : "audio",
                                   "encoding-name", G_TYPE_STRING, encoding_name(codec).c_str(),
                                   "payload", G_TYPE_INT, int{codec.payload_type}, "clock-rate",
                                   G_TYPE_INT, static_cast<int>(codec.clock_rate), nullptr));
  // A codec with no channel count, such as video, leaves "encoding-params" out. Opus with 2
  // channels gets the string "2".
  if (codec.channels > 0) {
    gst_structure_set(s.get(), "encoding-params", G_TYPE_STRING,
                      std::to_string(codec.channels).c_str(), nullptr);
  }
  // Each "key=value" part becomes a string field. The key is trimmed, the value is kept as
  // written, and parts without '=' are skipped. For example,
  // "packetization-mode=1;level-asymmetry-allowed=1" gives two fields in that order.
  for (auto param : split(codec.fmtp, ';')) {
    const auto eq = param.find('=');
    if (param.empty() || eq == std::string_view::npos) continue;
    gst_structure_set(s.get(), std::string(trim(param.substr(0, eq))).c_str(), G_TYPE_STRING,
                      std::string(param.substr(eq + 1)).c_str(), nullptr);
  }
  // The field name is built from the feedback type and optional parameter, with spaces turned into
  // dashes. Type "nack" with parameter "pli" gives "rtcp-fb-nack-pli", and type "transport-cc"
  // with no parameter gives "rtcp-fb-transport-cc".
  for (const auto& fb : codec.feedback) {
    std::string field = "rtcp-fb-" + fb.type;
    if (!fb.parameter.empty()) field += "-" + fb.parameter;
    for (auto& c : field) {
      if (c == ' ') c = '-';
    }
    gst_structure_set(s.get(), field.c_str(), G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  // Keyed by the extension's numeric id. A second extension with the same id replaces the first,
  // since gst_structure_set overwrites an existing field.
  for (const auto& ext : extensions) {
    gst_structure_set(s.get(), ("extmap-" + std::to_string(ext.id)).c_str(), G_TYPE_STRING,
                      ext.uri.c_str(), nullptr);
  }
  return s;
}

// The encoded stream the appsrc announces. For H.264 the profile and level must match the
// offered profile-level-id, or the payloader's caps do not meet the codec preferences.
CapsPtr sample_caps(const RtpCodec& codec) {
  if (mime_is(codec.mime_type, kMimeTypeOpus)) {
    // The channel count is at least 1, so a codec registered with 0 channels still announces mono.
    return CapsPtr(gst_caps_new_simple("audio/x-opus", "channel-mapping-family", G_TYPE_INT, 0,
                                       "channels", G_TYPE_INT, std::max(1, int{codec.channels}),
                                       "rate", G_TYPE_INT, static_cast<int>(codec.clock_rate),
                                       nullptr));
  }
  // These defaults are used when the fmtp holds no usable profile-level-id.
  std::string profile = "constrained-baseline";
  std::string level = "3.1";
  for (auto param : split(codec.fmtp, ';')) {
    // Only "profile-level-id=" (17 characters) followed by exactly 6 hex digits is read. If
    // several such parts appear, the last one wins.
    if (!param.starts_with("profile-level-id=") || param.size() != 23) continue;
    unsigned value = 0;
    if (std::sscanf(std::string(param.substr(17)).c_str(), "%6x", &value) != 1) continue;
    // Worked example: "42e01f" gives 0x42e01f. The profile_idc is 0x42 and the constraints byte is
    // 0xe0, which has bit 0x40 set, so the profile is constrained-baseline. The level_idc is 0x1f
    // = 31, which gives "3.1".
    const unsigned profile_idc = value >> 16;
    const unsigned constraints = (value >> 8) & 0xff;
    const unsigned level_idc = value & 0xff;
    if (profile_idc == 0x42) {
      profile = (constraints & 0x40) != 0 ? "constrained-baseline" : "baseline";
    } else if (profile_idc == 0x4d) {
      profile = "main";
    } else if (profile_idc == 0x64) {
      profile = "high";
    }
    // The level is level_idc divided by 10, with the remainder as a decimal part only when it is
    // nonzero. So 40 gives "4" and 31 gives "3.1".
    level = std::to_string(level_idc / 10);
    if (level_idc % 10 != 0) level += "." + std::to_string(level_idc % 10);
  }
  return CapsPtr(gst_caps_new_simple("video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream",
                                     "alignment", G_TYPE_STRING, "au", "profile", G_TYPE_STRING,
                                     profile.c_str(), "level", G_TYPE_STRING, level.c_str(),
                                     nullptr));
}

// Keeps letters, digits and "-._~", and writes every other byte as '%' plus two uppercase hex
// digits. For example, "a b@c" gives "a%20b%40c", so a ':' or '@' in a TURN username or credential
// cannot split the URI.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string host_port(const IceUrl& url) {
  const bool v6 = url.host.find(':') != std::string::npos;
  return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

// --- Tracks ---

boost::asio::awaitable<Result<void>> GstSampleTrack::write_sample(Sample sample) {
  // appsrc_ is set only by bind, so writing before the track is bound fails.
  if (!appsrc_) co_return fail("the track is not sent on a peer connection");
  if (sample.data.empty()) co_return fail("an empty sample");
  // Each sample follows the previous one by that one's duration, but is never stamped ahead of
  // the pipeline's running time: the send path holds a sample until its time comes, so a long
  // first duration (the wait for the first frame) would otherwise delay every later frame.
  GstClockTime running = 0;
  // Without a clock, or while the clock is before the base time, the running time stays 0.
  if (GstClock* clock = gst_element_get_clock(appsrc_.get())) {
    const GstClockTime now = gst_clock_get_time(clock);
    const GstClockTime base = gst_element_get_base_time(appsrc_.get());
    if (now > base) running = now - base;
    gst_object_unref(clock);
  }
  // Worked example: the first sample arrives at running time 1.0 s with duration 2 s, so next_pts_
  // becomes 3.0 s. The second sample arrives at 1.05 s; since 3.0 > 1.05, it is stamped 1.05 s.
  if (!next_pts_ || *next_pts_ > running) next_pts_ = running;
  const auto duration = static_cast<GstClockTime>(
      std::max<std::int64_t>(0, std::chrono::nanoseconds(sample.duration).count()));
  // The sample's bytes are moved to the heap without a copy. The buffer frees them through the
  // destroy callback once GStreamer drops its last reference.
  auto* owned = new std::vector<std::uint8_t>(std::move(sample.data));
  GstBuffer* buffer = gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, owned->data(), owned->size(), 0, owned->size(), owned,
      [](gpointer data) { delete static_cast<std::vector<std::uint8_t>*>(data); });
  GST_BUFFER_PTS(buffer) = *next_pts_;
  GST_BUFFER_DURATION(buffer) = duration;
  *next_pts_ += duration;
  // appsrc takes ownership of the buffer whether or not the push succeeds, so it is not unreffed
  // here.
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);
  if (flow != GST_FLOW_OK) {
    co_return fail(std::string("writing the sample failed: ") + gst_flow_get_name(flow));
  }
  co_return Result<void>{};
}

boost::asio::awaitable<std::vector<std::uint32_t>> GstSampleTrack::ssrcs() {
  // A track not yet bound reports no SSRCs.
  if (!appsrc_) co_return std::vector<std::uint32_t>{};
  co_return std::vector<std::uint32_t>{ssrc_};
}

// Rebinding replaces the appsrc and SSRC, but keeps next_pts_.
void GstSampleTrack::bind(Ptr<GstElement> appsrc, std::uint32_t ssrc) {
  appsrc_ = std::move(appsrc);
  ssrc_ = ssrc;
}

std::shared_ptr<LocalSampleTrack> create_gst_sample_track(RtpCodec codec, std::string track_id,
                                                          std::string stream_id) {
  return std::make_shared<GstSampleTrack>(std::move(codec), std::move(track_id),
                                          std::move(stream_id));
}

// --- Data channels ---

boost::asio::awaitable<Result<void>> GstDataChannel::send(std::vector<std::uint8_t> data) {
  // g_bytes_new copies the payload, and the reference taken here is released right after sending.
  GBytes* bytes = g_bytes_new(data.data(), data.size());
  GError* error = nullptr;
  const gboolean sent = gst_webrtc_data_channel_send_data_full(channel_.get(), bytes, &error);
  g_bytes_unref(bytes);
  // Takes ownership of any GError so it is freed on both paths. The error stays valid while
  // error_text reads it.
  ErrorPtr owned(error);
  if (!sent) co_return fail(error_text(error, "sending on the data channel failed"));
  co_return Result<void>{};
}

}  // namespace crv::webrtc::gst
