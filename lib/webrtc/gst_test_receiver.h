// For the loopback tests: a viewer made of a bare webrtcbin that answers our offer, decodes what
// arrives (H.264 with openh264, Opus), counts it, talks on the data channels the offer opens,
// and can ask for a keyframe, drop one video packet (to draw a NACK) or vanish. Its state is
// read by the test thread under a lock; everything else runs on GStreamer's threads.
#pragma once

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "webrtc/session_description.h"

#ifdef CRV_GST_STATIC_PLUGINS
// The decoders of the test viewer, linked into the test program (the Windows build).
extern "C" {
GST_PLUGIN_STATIC_DECLARE(videoparsersbad);
GST_PLUGIN_STATIC_DECLARE(openh264);
GST_PLUGIN_STATIC_DECLARE(opus);
}
#endif

namespace crv::webrtc::testing {

// Called by every TestReceiver constructor; call_once keeps the plugins from being registered
// twice when a test makes several viewers. In a build without statically linked plugins it does
// nothing, and the decoders come from the installed plugins.
inline void register_decoder_plugins() {
#ifdef CRV_GST_STATIC_PLUGINS
  static std::once_flag once;
  std::call_once(once, [] {
    GST_PLUGIN_STATIC_REGISTER(videoparsersbad);
    GST_PLUGIN_STATIC_REGISTER(openh264);
    GST_PLUGIN_STATIC_REGISTER(opus);
  });
#endif
}

// Used in this order: construct (the pipeline is already PLAYING), answer() the sender's offer,
// trickle with add_candidate() and take_candidates(), then act and read snapshot(). The GStreamer
// callbacks write the state under mutex_, except for the two frame counters, which are atomic.
class TestReceiver {
 public:
  // One entry per label. In channels_ the `channel` pointer holds a reference of its own, released
  // by the destructor. In a Snapshot the pointer is only copied and holds nothing. A reliable
  // channel reads max_retransmits -1, as the tests expect of "control".
  struct Channel {
    GstWebRTCDataChannel* channel = nullptr;
    bool ordered = true;
    int max_retransmits = -1;
    bool open = false;
    bool closed = false;
    std::vector<std::string> received;
  };

  // The signal handlers are connected before the pipeline starts, so no candidate, pad or data
  // channel can be missed. Max-bundle puts every m-line on one transport, which the sender's test
  // checks as m-line index 0.
  TestReceiver() {
    register_decoder_plugins();
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    // As the sender does: in a loopback-only namespace, offer loopback.
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    if (ips == nullptr) {
      GstObject* ice = nullptr;
      NiceAgent* agent = nullptr;
      g_object_get(webrtc_, "ice-agent", &ice, nullptr);
      g_object_get(ice, "agent", &agent, nullptr);
      NiceAddress address;
      nice_address_init(&address);
      nice_address_set_from_string(&address, "127.0.0.1");
      nice_agent_add_local_address(agent, &address);
      g_object_unref(agent);
      gst_object_unref(ice);
    }
    // Runs whether or not the list was empty.
    g_list_free_full(ips, g_free);
    // Each callback receives `this`, so the object must outlive the pipeline's activity; the
    // destructor stops the pipeline first.
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(&TestReceiver::on_candidate), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(&TestReceiver::on_pad), this);
    g_signal_connect(webrtc_, "on-data-channel", G_CALLBACK(&TestReceiver::on_channel), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  // vanish() stops every streaming thread before any member goes, so no callback runs against a
  // half-destroyed receiver. Then the references taken by keep() and by on_pad are dropped, and
  // last the pipeline, which owns webrtcbin.
  ~TestReceiver() {
    vanish();
    for (auto& [label, c] : channels_) g_object_unref(c.channel);
    if (video_sink_ != nullptr) gst_object_unref(video_sink_);
    gst_object_unref(pipeline_);
  }
  TestReceiver(const TestReceiver&) = delete;
  TestReceiver& operator=(const TestReceiver&) = delete;

  // Takes our offer and returns the answer (blocking on webrtcbin's promises: test thread only).
  SessionDescription answer(const SessionDescription& offer) {
    // gst_webrtc_session_description_new takes ownership of `sdp`, so freeing `desc` later frees
    // the parsed offer too. Each promise is waited on, so each step sees the previous one applied.
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer.sdp.c_str(), &sdp);
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(desc);

    // The reply structure belongs to the promise, so the answer is copied out of it before the
    // unref. The copy is freed at the end of this method.
    promise = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, promise);
    gst_promise_wait(promise);
    GstWebRTCSessionDescription* answer = nullptr;
    gst_structure_get(gst_promise_get_reply(promise), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &answer, nullptr);
    gst_promise_unref(promise);
    promise = gst_promise_new();
    // Setting the local description starts ICE gathering; the candidates arrive later through
    // on_candidate.
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, promise);
    gst_promise_wait(promise);
    gst_promise_unref(promise);
    gchar* text = gst_sdp_message_as_text(answer->sdp);
    // The text is copied into the std::string before g_free releases GLib's copy.
    SessionDescription out{.type = SdpType::Answer, .sdp = text};
    g_free(text);
    gst_webrtc_session_description_free(answer);

    // Report often, so that the sender's liveness watch has something to watch.
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin")) {
      GstElement* session = nullptr;
      g_signal_emit_by_name(rtpbin, "get-session", 0u, &session);
      if (session != nullptr) {
        g_object_set(session, "rtcp-min-interval", guint64{200'000'000}, nullptr);
        gst_object_unref(session);
      }
      gst_object_unref(rtpbin);
    }
    // Packets are dropped as the network would lose them: before decryption, so that the SRTP
    // replay check does not already know them.
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtc_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      GstElementFactory* factory = gst_element_get_factory(element);
      if (factory != nullptr &&
          std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) == "nicesrc") {
        GstPad* pad = gst_element_get_static_pad(element, "src");
        gst_pad_add_probe(pad,
                          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER |
                                                       GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          &TestReceiver::on_rtp, this, nullptr);
        gst_object_unref(pad);
      }
      // The reset clears the held object but keeps the GValue's type for the next item; the last
      // one is released by g_value_unset after the loop.
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
    return out;
  }

  void add_candidate(const IceCandidate& candidate) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate",
                          guint{candidate.sdp_mline_index.value_or(0)},
                          candidate.candidate.c_str());
  }

  // Swapping the vector out means each gathered candidate is handed to the test once.
  std::vector<IceCandidate> take_candidates() {
    std::lock_guard lock(mutex_);
    return std::exchange(candidates_, {});
  }

  // Asks the sender for a keyframe, which the RTP session turns into a PLI (a FIR when all
  // headers are asked for).
  void request_keyframe() {
    // The target is the sink pad of the video decoding bin, linked to webrtcbin's source pad, so
    // an upstream event from it travels back into the RTP session. The reference is taken under
    // the lock and the event is pushed outside it, because streaming threads also take mutex_.
    // Before the video pad exists this does nothing, so the test calls it repeatedly.
    GstPad* pad = nullptr;
    {
      std::lock_guard lock(mutex_);
      if (video_sink_ != nullptr) pad = GST_PAD(gst_object_ref(video_sink_));
    }
    if (pad == nullptr) return;
    // A running-time of GST_CLOCK_TIME_NONE asks for the next possible keyframe rather than one at
    // a given time.
    GstStructure* s =
        gst_structure_new("GstForceKeyUnit", "running-time", G_TYPE_UINT64, GST_CLOCK_TIME_NONE,
                          "all-headers", G_TYPE_BOOLEAN, FALSE, "count", G_TYPE_UINT, 0u, nullptr);
    gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
    gst_object_unref(pad);
  }

  // Drops the next packet of this SSRC once, then watches for its sequence number to come again.
  void drop_next_packet(std::uint32_t ssrc) {
    // watch() reads this from the streaming thread. Only the first matching packet is dropped,
    // because dropped_ is never cleared afterwards.
    std::lock_guard lock(mutex_);
    drop_ssrc_ = ssrc;
  }

  // Reports the dropped packet lost: the RTP session sends a generic NACK with its next RTCP.
  void report_dropped_lost() {
    // Nothing is sent until watch() has dropped a packet, so the test can call this in a loop from
    // the moment it asks for the drop.
    GstPad* pad = nullptr;
    std::optional<std::uint16_t> seq;
    {
      std::lock_guard lock(mutex_);
      seq = dropped_;
      if (video_sink_ != nullptr) pad = GST_PAD(gst_object_ref(video_sink_));
    }
    if (pad == nullptr) return;
    if (seq) {
      // Names the dropped sequence number on the watched SSRC. Each call sends one request, so a
      // retransmission that is itself lost is asked for again on the next call.
      GstStructure* s = gst_structure_new("GstRTPRetransmissionRequest", "seqnum", G_TYPE_UINT,
                                          guint{*seq}, "ssrc", G_TYPE_UINT, drop_ssrc_, "deadline",
                                          G_TYPE_UINT, 2000u, nullptr);
      gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM, s));
    }
    gst_object_unref(pad);
  }

  // Returns false for an unknown label or a channel not yet open; the test retries until the
  // channel opens. The channel is used outside the lock; channels_ keeps its reference until the
  // destructor. g_bytes_new copies the text, and the message goes out as binary.
  bool send(const std::string& label, const std::string& text) {
    GstWebRTCDataChannel* channel = nullptr;
    {
      std::lock_guard lock(mutex_);
      auto it = channels_.find(label);
      if (it == channels_.end() || !it->second.open) return false;
      channel = it->second.channel;
    }
    GBytes* bytes = g_bytes_new(text.data(), text.size());
    const gboolean sent = gst_webrtc_data_channel_send_data_full(channel, bytes, nullptr);
    g_bytes_unref(bytes);
    return sent != FALSE;
  }

  // Opens a data channel of the viewer's own (fully reliable), announced in band.
  void open_channel(const std::string& label) {
    // With null options the channel gets webrtcbin's defaults. The emitted signal hands back a
    // reference: keep() takes one of its own, and this one is dropped. The pointer is null if
    // webrtcbin made no channel.
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), nullptr, &channel);
    if (channel == nullptr) return;
    keep(channel);
    g_object_unref(channel);
  }

  // Stops answering: no more RTCP, no ICE responses.
  void vanish() {
    // With the pipeline in NULL the peer gets no more RTCP and no ICE replies, so only its
    // liveness watch can notice the loss. Calling it again does nothing new, which is why the
    // destructor can call it too.
    if (pipeline_ != nullptr) gst_element_set_state(pipeline_, GST_STATE_NULL);
  }

  // A copy taken under the lock, so the test thread reads consistent values without holding
  // mutex_.
  struct Snapshot {
    int video_frames = 0;
    int audio_frames = 0;
    std::map<std::string, Channel> channels;
    std::optional<std::uint16_t> dropped;
    bool dropped_came_again = false;
  };
  Snapshot snapshot() {
    std::lock_guard lock(mutex_);
    return {video_count_.load(), audio_count_.load(), channels_, dropped_, dropped_came_again_};
  }

 private:
  // Runs on a webrtcbin thread. Only the m-line index is kept and the mid is left empty, so the
  // sender must find the media section by index.
  static void on_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
    auto* self = static_cast<TestReceiver*>(data);
    std::lock_guard lock(self->mutex_);
    self->candidates_.push_back({.candidate = candidate,
                                 .sdp_mid = std::nullopt,
                                 .sdp_mline_index = static_cast<std::uint16_t>(mline),
                                 .username_fragment = std::nullopt});
  }

  // A list loses at most the one buffer that watch() picks; the rest of the list still passes. The
  // list may be shared, so it is made writable first. That call may return a new list, so the
  // probe's data is pointed at it.
  static GstPadProbeReturn on_rtp(GstPad*, GstPadProbeInfo* info, gpointer data) {
    auto* self = static_cast<TestReceiver*>(data);
    if ((info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) != 0) {
      GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
        if (self->watch(gst_buffer_list_get(list, i))) {
          list = gst_buffer_list_make_writable(list);
          gst_buffer_list_remove(list, i, 1);
          GST_PAD_PROBE_INFO_DATA(info) = list;
          break;
        }
      }
      return GST_PAD_PROBE_OK;
    }
    return self->watch(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
  }

  // True for the one packet to drop. SRTP leaves the RTP header readable.
  bool watch(GstBuffer* buffer) {
    // Twelve bytes is the fixed RTP header; shorter buffers are passed on untouched.
    std::uint8_t header[12];
    if (gst_buffer_extract(buffer, 0, header, sizeof header) != sizeof header) return false;
    // The top two bits give version 2. A second byte of 192–223 marks RTCP sharing the port (RFC
    // 5761), so RTCP compounds are not taken for RTP. STUN and DTLS records fail the version test.
    const bool rtp = (header[0] >> 6) == 2 && !(header[1] >= 192 && header[1] <= 223);
    if (!rtp) return false;
    // The sequence number is bytes 2–3 and the SSRC is bytes 8–11, both big-endian. SRTP leaves
    // both unencrypted.
    const auto seq = static_cast<std::uint16_t>((header[2] << 8) | header[3]);
    const std::uint32_t ssrc = (std::uint32_t{header[8]} << 24) | (std::uint32_t{header[9]} << 16) |
                               (std::uint32_t{header[10]} << 8) | header[11];
    std::lock_guard lock(mutex_);
    // A drop_ssrc_ of 0 means no drop has been asked for.
    if (drop_ssrc_ == 0 || ssrc != drop_ssrc_) return false;
    // Example: the first packet with the watched SSRC has sequence 4711. It is recorded and
    // dropped. A later packet on that SSRC with 4711 again is the resend, and sets
    // dropped_came_again_.
    if (!dropped_) {
      dropped_ = seq;
      return true;
    }
    if (seq == *dropped_) dropped_came_again_ = true;
    return false;
  }

  // `data` points to the counter for one media kind, and each buffer reaching that fakesink counts
  // as one decoded frame.
  static GstPadProbeReturn count(GstPad*, GstPadProbeInfo*, gpointer data) {
    ++*static_cast<std::atomic<int>*>(data);
    return GST_PAD_PROBE_OK;
  }

  // Only source pads of webrtcbin carry received media. The caps may not be set yet, so a caps
  // query stands in; the "media" field of the RTP caps picks video or audio.
  static void on_pad(GstElement*, GstPad* pad, gpointer data) {
    auto* self = static_cast<TestReceiver*>(data);
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
    const std::string media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
    gst_caps_unref(caps);
    const bool video = media == "video";
    // TRUE adds ghost pads, so the bin gets the "sink" pad used below. With async=false the
    // fakesink does not wait for a preroll buffer before reaching PLAYING.
    GstElement* bin = gst_parse_bin_from_description(
        video ? "rtph264depay ! h264parse ! openh264dec ! fakesink name=sink async=false"
              : "rtpopusdepay ! opusdec ! fakesink name=sink async=false",
        TRUE, nullptr);
    gst_bin_add(GST_BIN(self->pipeline_), bin);
    // The bin is brought to the pipeline's state before the link, so it is ready when the first
    // buffer arrives.
    gst_element_sync_state_with_parent(bin);
    GstPad* sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sink);
    GstElement* fakesink = gst_bin_get_by_name(GST_BIN(bin), "sink");
    GstPad* counted = gst_element_get_static_pad(fakesink, "sink");
    auto* counter = video ? &self->video_count_ : &self->audio_count_;
    gst_pad_add_probe(counted, GST_PAD_PROBE_TYPE_BUFFER, &TestReceiver::count, counter, nullptr);
    gst_object_unref(counted);
    gst_object_unref(fakesink);
    // The video sink pad's reference passes to video_sink_ for request_keyframe and
    // report_dropped_lost. The audio pad's reference is released.
    std::lock_guard lock(self->mutex_);
    if (video) {
      self->video_sink_ = sink;
    } else {
      gst_object_unref(sink);
    }
  }

  using Key = std::pair<TestReceiver*, std::string>;

  // webrtcbin calls this for channels the sender opens; open_channel uses keep() for the viewer's
  // own.
  static void on_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
    static_cast<TestReceiver*>(data)->keep(channel);
  }

  // The state is read once here, because a channel may already be open when it is announced. Later
  // changes come through the handlers. Each handler gets its own Key (receiver and label), freed
  // by free_key when the handler is disconnected. The label lets a handler find its entry in
  // channels_.
  void keep(GstWebRTCDataChannel* channel) {
    auto* self = this;
    gchar* label = nullptr;
    gboolean ordered = TRUE;
    gint max_retransmits = -1;
    GstWebRTCDataChannelState state = GST_WEBRTC_DATA_CHANNEL_STATE_CONNECTING;
    g_object_get(channel, "label", &label, "ordered", &ordered, "max-retransmits", &max_retransmits,
                 "ready-state", &state, nullptr);
    {
      std::lock_guard lock(self->mutex_);
      auto& c = self->channels_[label];
      c.channel = GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel));
      c.ordered = ordered != FALSE;
      c.max_retransmits = max_retransmits;
      c.open = state == GST_WEBRTC_DATA_CHANNEL_STATE_OPEN;
    }
    // The Key copies the label before GLib's string is freed.
    auto* key = new Key(self, label);
    g_free(label);
    auto free_key = [](gpointer d, GClosure*) { delete static_cast<Key*>(d); };
    g_signal_connect_data(channel, "on-open", G_CALLBACK(+[](GObject*, gpointer d) {
                            auto* k = static_cast<Key*>(d);
                            std::lock_guard lock(k->first->mutex_);
                            k->first->channels_[k->second].open = true;
                          }),
                          new Key(*key), free_key, GConnectFlags(0));
    g_signal_connect_data(channel, "on-close", G_CALLBACK(+[](GObject*, gpointer d) {
                            auto* k = static_cast<Key*>(d);
                            std::lock_guard lock(k->first->mutex_);
                            k->first->channels_[k->second].closed = true;
                          }),
                          new Key(*key), free_key, GConnectFlags(0));
    g_signal_connect_data(
        channel, "on-message-data", G_CALLBACK(+[](GObject*, GBytes* bytes, gpointer d) {
          auto* k = static_cast<Key*>(d);
          gsize size = 0;
          const auto* p = static_cast<const char*>(g_bytes_get_data(bytes, &size));
          std::lock_guard lock(k->first->mutex_);
          // The bytes are copied into the channel's list in order of arrival, which is the order
          // snapshot() returns them.
          k->first->channels_[k->second].received.emplace_back(p, size);
        }),
        key, free_key, GConnectFlags(0));
  }

  // The pipeline owns webrtcbin once it is added to the bin; webrtc_ only borrows it.
  GstElement* pipeline_ = nullptr;
  GstElement* webrtc_ = nullptr;
  // Atomic because the count() probes increment them on streaming threads without taking the
  // mutex.
  std::atomic<int> video_count_{0};
  std::atomic<int> audio_count_{0};
  // Guards every member below it.
  std::mutex mutex_;
  std::vector<IceCandidate> candidates_;
  std::map<std::string, Channel> channels_;
  // Set when the video pad appears, and holds a reference of its own.
  GstPad* video_sink_ = nullptr;
  std::uint32_t drop_ssrc_ = 0;
  // The sequence number of the dropped packet. It is set once and kept, so no second packet is
  // dropped.
  std::optional<std::uint16_t> dropped_;
  bool dropped_came_again_ = false;
};

}  // namespace crv::webrtc::testing
