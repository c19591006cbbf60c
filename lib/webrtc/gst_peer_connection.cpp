// The peer connection on GStreamer's webrtcbin. One pipeline per peer connection: webrtcbin with
// max-bundle (every candidate belongs to the first m-line, as the signaling form assumes), and
// per track an appsrc feeding the codec's payloader. ICE restarts are done around webrtcbin, which
// has none of its own (gst_ice_restart.h). GStreamer calls back on its own threads:
// those callbacks only copy, queue or post to the runtime, never wait.
#include "webrtc/gst_peer_connection.h"

#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>
#include <nice/interfaces.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/async/blocking.h"
#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/async/task.h"
#include "base/log.h"
#include "base/strings.h"
#include "webrtc/gst_ice_restart.h"
#include "webrtc/gst_media.h"
#include "webrtc/gst_support.h"
#include "webrtc/liveness_watch.h"
#include "webrtc/rtp_history.h"
#include "webrtc/sdp.h"

namespace crv::webrtc::gst {

namespace {

constexpr guint kMtu = 1200;

PeerConnectionState state_from(GstWebRTCPeerConnectionState state) {
  switch (state) {
    case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
      return PeerConnectionState::New;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
      return PeerConnectionState::Connecting;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
      return PeerConnectionState::Connected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
      return PeerConnectionState::Disconnected;
    case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
      return PeerConnectionState::Failed;
    case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
      return PeerConnectionState::Closed;
  }
  return PeerConnectionState::Unspecified;
}

// --- Promises: the reply arrives on a GStreamer thread and is handed over as it is ---

struct PromiseReply {
  GstPromiseResult result = GST_PROMISE_RESULT_PENDING;
  StructurePtr reply;
};

GstPromise* make_promise(async::OneShotSender<PromiseReply> sender) {
  auto* box = new async::OneShotSender<PromiseReply>(std::move(sender));
  return gst_promise_new_with_change_func(
      [](GstPromise* promise, gpointer data) {
        auto* reply_to = static_cast<async::OneShotSender<PromiseReply>*>(data);
        PromiseReply out;
        out.result = gst_promise_wait(promise);  // already decided: returns at once
        if (const GstStructure* s = gst_promise_get_reply(promise)) {
          out.reply.reset(gst_structure_copy(s));
        }
        reply_to->send(std::move(out));
      },
      box, [](gpointer data) { delete static_cast<async::OneShotSender<PromiseReply>*>(data); });
}

// The promise's error, if the reply carries one (or the promise was not answered).
std::optional<Error> promise_error(const PromiseReply& reply, std::string_view what) {
  if (reply.result != GST_PROMISE_RESULT_REPLIED) {
    return Error(std::string(what) + " was interrupted");
  }
  if (reply.reply && gst_structure_has_field_typed(reply.reply.get(), "error", G_TYPE_ERROR)) {
    GError* error = nullptr;
    gst_structure_get(reply.reply.get(), "error", G_TYPE_ERROR, &error, nullptr);
    ErrorPtr owned(error);
    return Error(error_text(error, std::string(what) + " failed"));
  }
  return std::nullopt;
}

// --- The pipeline's bus ---

struct BusContext {
  GstElement* pipeline;  // owns the bus, so it outlives every message
  async::ThreadPerCall threads;
};

// Nobody reads the bus: messages are handled as they are posted, then dropped. A sync handler
// that drops a message owns it: one left unreleased keeps its source alive, and with it the
// pipeline, webrtcbin, their threads and sockets.
GstBusSyncReply on_bus_message(GstBus*, GstMessage* message, gpointer data) {
  if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_LATENCY) {
    // Tracks join a playing pipeline: its latency must be distributed again, or the RTP session
    // cannot tell a packet's running time (and sender reports lose their clock mapping). Not on
    // the posting streaming thread.
    auto* context = static_cast<BusContext*>(data);
    try {
      context->threads.post(
          [pipeline = Ptr<GstElement>(GST_ELEMENT(gst_object_ref(context->pipeline)))] {
            gst_bin_recalculate_latency(GST_BIN(pipeline.get()));
          });
    } catch (const std::system_error&) {
      // No thread to spare: the latency stays as it was.
    }
  } else {
    log_bus_message(message);
  }
  gst_message_unref(message);
  return GST_BUS_DROP;
}

// --- State shared with GStreamer's threads ---

thread_local bool retransmitting = false;

struct TrackLink {
  std::uint32_t ssrc = 0;
  bool video = false;
  Ptr<GstPad> payloader_src;
  std::mutex mutex;
  std::optional<async::Sender<RtcpBatch>> rtcp;
  std::optional<RtpHistory<BufferRef>> history;

  void record(GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;
    const std::uint16_t seq = gst_rtp_buffer_get_seq(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    std::lock_guard lock(mutex);
    if (history) history->record(seq, BufferRef(gst_buffer_ref(buffer)));
  }
};

std::string channel_label(GstWebRTCDataChannel* channel) {
  gchar* label = nullptr;
  g_object_get(channel, "label", &label, nullptr);
  const CharPtr owned(label);
  return label != nullptr ? label : "";
}

struct ChannelLink {
  ChannelLink(GstWebRTCDataChannel* channel, ChannelLimits limits) : backlog(limits) {
    g_weak_ref_init(&channel_ref, channel);
  }
  ~ChannelLink() { g_weak_ref_clear(&channel_ref); }
  ChannelLink(const ChannelLink&) = delete;
  ChannelLink& operator=(const ChannelLink&) = delete;

  boost::asio::any_io_executor executor;
  std::mutex mutex;
  std::optional<ChannelEventSender> events;
  // What GStreamer holds of this channel before our callback (see on_stream_buffer).
  StackBacklog backlog;
  std::atomic<int> stream_id{-1};  // the SCTP stream, known once the channel is open
  std::atomic<bool> dropping_logged{false};
  GWeakRef channel_ref;  // the channel's signal handlers own this link

  ChannelPush send(DataChannelEvent event) {
    std::lock_guard lock(mutex);
    return events ? events->push(std::move(event)) : ChannelPush::closed;
  }
  // A message from the remote; a reliable channel whose reader fell too far behind is closed
  // towards the remote, from the runtime, as the application would close it.
  void receive(GstWebRTCDataChannel* channel, channel_event::Message message) {
    backlog.delivered(message.data.size());
    const ChannelPush pushed = send(std::move(message));
    if (backlog.drop_due()) send(channel_event::Dropped{});
    if (pushed != ChannelPush::overflowed) return;
    close_after_overflow(channel);
  }
  // GStreamer's own backlog of this channel is full, seen on the SCTP decoder's thread.
  void stack_full(StackBacklog::Admit admitted) {
    if (backlog.drop_due()) send(channel_event::Dropped{});
    // Called for every message dropped: nothing but the first of each kind does any work.
    if (admitted != StackBacklog::Admit::overflowed && dropping_logged.load()) return;
    GPtr<GstWebRTCDataChannel> channel(
        static_cast<GstWebRTCDataChannel*>(g_weak_ref_get(&channel_ref)));
    if (admitted == StackBacklog::Admit::overflowed) {
      // As when the reader's own queue overflows: Error and Closed, then nothing.
      {
        std::lock_guard lock(mutex);
        if (events) {
          events->push(channel_event::Error{kChannelOverflowText});
          events->push(channel_event::Closed{});
          events.reset();
        }
      }
      if (channel) close_after_overflow(channel.get());
    } else if (!dropping_logged.exchange(true)) {
      log::warn("crv_webrtc", "data channel falling behind; dropping what the remote side sends",
                {{"label", channel ? channel_label(channel.get()) : std::string()}});
    }
  }
  void close_after_overflow(GstWebRTCDataChannel* channel) {
    log::warn("crv_webrtc", "data channel overflowed; closing it",
              {{"label", channel_label(channel)}});
    boost::asio::post(executor, [channel = GPtr<GstWebRTCDataChannel>(
                                     GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)))] {
      gst_webrtc_data_channel_close(channel.get());
    });
  }
  void close() {
    std::lock_guard lock(mutex);
    events.reset();
  }
};

class Core;
using WeakCore = std::weak_ptr<Core>;

template <typename T>
void connect_boxed(gpointer instance, const char* signal, GCallback callback, T value) {
  g_signal_connect_data(
      instance, signal, callback, new T(std::move(value)),
      [](gpointer data, GClosure*) { delete static_cast<T*>(data); }, GConnectFlags(0));
}

class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(const StackContext& context, MediaEngine engine, InterceptorChain interceptors,
       std::shared_ptr<PeerConnectionObserver> observer)
      : context_(context),
        engine_(std::move(engine)),
        interceptors_(std::move(interceptors)),
        observer_(std::move(observer)),
        watch_(context.liveness) {}

  Result<void> build(const PeerConnectionConfig& config);
  void start_liveness();

  // Runtime side.
  boost::asio::awaitable<Result<void>> add_track(std::shared_ptr<LocalSampleTrack> track);
  boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(
      std::string label, DataChannelOptions options);
  boost::asio::awaitable<Result<SessionDescription>> create_offer();
  boost::asio::awaitable<Result<void>> set_description(bool local, SessionDescription description);
  Result<void> add_ice_candidate(const IceCandidate& candidate);
  Result<void> restart_ice();
  boost::asio::awaitable<Result<void>> close();
  // Stops the pipeline without waiting, for a peer connection released unclosed.
  void abandon();
  [[nodiscard]] GstElement* pipeline() const { return pipeline_.get(); }

 private:
  void report(PeerConnectionState state);
  void on_stack_state(PeerConnectionState state);
  void on_rtcp_seen();
  void hook_rtcp();
  void release_streams();
  Result<void> restart_ice_streams();
  void signal_local_candidates();
  void request_keyframes();
  static boost::asio::awaitable<void> run_liveness(std::shared_ptr<Core> core);

  // GStreamer side.
  static void on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data);
  static void on_connection_state(GObject* webrtc, GParamSpec*, gpointer data);
  static void on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data);
  static void on_sctp_pad_added(GstElement*, GstPad* pad, gpointer data);
  static GstPadProbeReturn on_stream_buffer(GstPad*, GstPadProbeInfo* info, gpointer data);
  static void on_remote_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data);
  enum class StreamOwner : std::uint8_t { ours, remote, unknown };
  StreamOwner owner_of_stream(int stream, std::shared_ptr<ChannelLink>& link);
  static void on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data);
  static void on_selected_pair(NiceAgent*, guint stream, guint component, NiceCandidate*,
                               NiceCandidate*, gpointer data);
  void handle_rtcp(std::vector<std::uint8_t> compound);
  void retransmit(const rtcp::GenericNack& nack);

  StackContext context_;
  const MediaEngine engine_;
  // The built-in stages map onto webrtcbin's RTP session: it always sends sender and receiver
  // reports (at the chain's interval) and feedback for media it receives; the NACK responder is
  // ours (history below, resent on the RTCP thread). The application stages filter what reaches
  // the tracks' readers.
  const InterceptorChain interceptors_;
  Ptr<GstElement> pipeline_;
  GstElement* webrtc_ = nullptr;  // owned by the pipeline
  GPtr<NiceAgent> agent_;         // webrtcbin's ICE agent
  // Set when an ICE restart has begun; the next pair libnice selects asks for keyframes.
  std::atomic<bool> awaiting_new_pair_{false};

  std::mutex mutex_;  // guards what GStreamer's threads reach below
  std::vector<std::shared_ptr<TrackLink>> tracks_;
  std::vector<std::shared_ptr<ChannelLink>> channels_;
  std::vector<int> remote_streams_;  // of the channels the remote side opened

  // Runtime only.
  std::shared_ptr<PeerConnectionObserver> observer_;
  LivenessWatch watch_;
  async::Notify wake_;
  async::TaskHandle<void> liveness_;
  std::vector<TrackIds> track_ids_;
  std::vector<std::string> mids_;  // of the local description, in m-line order
  bool restart_requested_ = false;
  // The credentials of the restart offer, the same for every offer until one is set.
  std::optional<IceCredentials> restart_credentials_;
  async::Clock::TimePoint restarted_at_{};
  bool rtcp_hooked_ = false;
  bool closed_ = false;
};

Result<void> Core::build(const PeerConnectionConfig& config) {
  pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  {
    Ptr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
    gst_bus_set_sync_handler(bus.get(), &on_bus_message,
                             new BusContext{pipeline_.get(), context_.teardown},
                             [](gpointer data) { delete static_cast<BusContext*>(data); });
  }
  webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
  if (webrtc_ == nullptr) return fail("the GStreamer element webrtcbin is missing");
  gst_bin_add(GST_BIN(pipeline_.get()), webrtc_);
  g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE,
               "ice-transport-policy",
               config.ice_transport_policy == IceTransportPolicy::Relay
                   ? GST_WEBRTC_ICE_TRANSPORT_POLICY_RELAY
                   : GST_WEBRTC_ICE_TRANSPORT_POLICY_ALL,
               nullptr);

  agent_ = nice_agent_of(webrtc_);
  if (!agent_) return fail("webrtcbin has no ICE agent");
  // libnice leaves loopback out of its host candidates; where it is the only interface (a test
  // namespace), offer it explicitly.
  GList* ips = nice_interfaces_get_local_ips(FALSE);
  const bool loopback_only = ips == nullptr;
  g_list_free_full(ips, g_free);
  if (loopback_only) {
    NiceAddress address;
    nice_address_init(&address);
    nice_address_set_from_string(&address, "127.0.0.1");
    nice_agent_add_local_address(agent_.get(), &address);
  }

  bool stun_set = false;
  bool stuns_noted = false;
  for (const auto& server : config.ice_servers) {
    for (const auto& text : server.urls) {
      auto url = parse_ice_url(text);
      if (!url) return fail(url.error());
      if (url->scheme == IceScheme::Stuns && !stuns_noted) {
        // libnice speaks STUN over UDP only; the others of the list still serve.
        log::warn("crv_webrtc", "STUN over TLS is not supported; such servers are not used",
                  {{"url", text}});
        stuns_noted = true;
      } else if (url->scheme == IceScheme::Stun && !stun_set) {
        // libnice takes one STUN server; the first one serves.
        const std::string uri = "stun://" + host_port(*url);
        g_object_set(webrtc_, "stun-server", uri.c_str(), nullptr);
        stun_set = true;
      } else if (url->is_turn()) {
        std::string uri = (url->scheme == IceScheme::Turns ? "turns://" : "turn://") +
                          percent_encode(server.username) + ":" +
                          percent_encode(server.credential) + "@" + host_port(*url);
        if (url->transport) uri += "?transport=" + *url->transport;
        gboolean added = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", uri.c_str(), &added);
        if (!added) return fail("the TURN server \"" + text + "\" was refused");
      }
    }
  }

  WeakCore weak = weak_from_this();
  connect_boxed(webrtc_, "on-ice-candidate", G_CALLBACK(&Core::on_ice_candidate), weak);
  connect_boxed(webrtc_, "notify::connection-state", G_CALLBACK(&Core::on_connection_state), weak);
  connect_boxed(webrtc_, "deep-element-added", G_CALLBACK(&Core::on_element_added), weak);
  connect_boxed(webrtc_, "on-data-channel", G_CALLBACK(&Core::on_remote_channel), weak);
  connect_boxed(agent_.get(), "new-selected-pair-full", G_CALLBACK(&Core::on_selected_pair), weak);

  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return fail("starting the WebRTC pipeline failed");
  }
  return {};
}

void Core::start_liveness() {
  liveness_ = async::spawn(context_.executor, run_liveness(shared_from_this()));
}

// Sleeps to the watch's next check and is woken only when the stack starts a watch: RTCP,
// which comes dozens of times a second, never interrupts a sleep, so no wait is cancelled.
boost::asio::awaitable<void> Core::run_liveness(std::shared_ptr<Core> core) {
  async::Clock& clock = *core->context_.clock;
  for (;;) {
    if (auto check = core->watch_.next_check(clock.now())) {
      co_await clock.sleep_until(*check);
      if (auto state = core->watch_.on_time(clock.now())) core->report(*state);
    } else {
      co_await core->wake_.notified();
    }
  }
}

void Core::report(PeerConnectionState state) {
  if (!closed_ && observer_) observer_->on_connection_state(state);
}

void Core::on_stack_state(PeerConnectionState state) {
  if (closed_) return;
  if (state == PeerConnectionState::Connected) hook_rtcp();
  if (auto reported = watch_.on_stack_state(state, context_.clock->now())) report(*reported);
  wake_.notify_one();
}

void Core::on_rtcp_seen() {
  if (closed_) return;
  if (auto reported = watch_.on_rtcp(context_.clock->now())) report(*reported);
}

// Incoming RTCP is read from the bundle's RTP session once webrtcbin has made it.
void Core::hook_rtcp() {
  if (rtcp_hooked_) return;
  Ptr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin"));
  if (!rtpbin) return;
  GObject* session = nullptr;
  g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, &session);
  if (session == nullptr) return;
  rtcp_hooked_ = true;
  connect_boxed(session, "on-receiving-rtcp", G_CALLBACK(&Core::on_receiving_rtcp),
                weak_from_this());
  g_object_unref(session);

  // Reports as often as the chain asks (the session's default is every 5 s).
  std::optional<std::chrono::milliseconds> interval;
  if (const auto* rr = interceptors_.find<ReceiverReports>()) interval = rr->interval;
  if (const auto* sr = interceptors_.find<SenderReports>()) {
    interval = interval ? std::min(*interval, sr->interval) : sr->interval;
  }
  GstElement* element = nullptr;
  g_signal_emit_by_name(rtpbin.get(), "get-session", 0u, &element);
  if (element != nullptr) {
    if (interval) {
      g_object_set(element, "rtcp-min-interval",
                   static_cast<guint64>(std::chrono::nanoseconds(*interval).count()), nullptr);
    }
    gst_object_unref(element);
  }
}

void Core::on_ice_candidate(GstElement*, guint mline, gchar* candidate, gpointer data) {
  auto core = static_cast<WeakCore*>(data)->lock();
  if (!core || candidate == nullptr) return;
  std::string_view text(candidate);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  if (text.empty()) return;  // end of gathering: nothing to send
  LocalIceCandidate local{.attribute = std::string(text),
                          .sdp_mline_index = static_cast<std::uint16_t>(mline)};
  boost::asio::post(core->context_.executor, [weak = core->weak_from_this(), local] {
    auto c = weak.lock();
    if (c && !c->closed_ && c->observer_) c->observer_->on_local_candidate(local);
  });
}

void Core::on_connection_state(GObject* webrtc, GParamSpec*, gpointer data) {
  auto core = static_cast<WeakCore*>(data)->lock();
  if (!core) return;
  GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
  g_object_get(webrtc, "connection-state", &state, nullptr);
  boost::asio::post(core->context_.executor,
                    [weak = core->weak_from_this(), s = state_from(state)] {
                      if (auto c = weak.lock()) c->on_stack_state(s);
                    });
}

// Resending a lost packet repeats its sequence number, which the SRTP encoder refuses unless
// told that repeats carry the same payload (ours do: they are the same packets).
void Core::on_element_added(GstBin*, GstBin*, GstElement* element, gpointer data) {
  auto factory_is = [](GstElement* e, std::string_view name) {
    GstElementFactory* factory = gst_element_get_factory(e);
    return factory != nullptr &&
           std::string_view(gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory))) == name;
  };
  auto allow = [&](GstElement* e) {
    if (factory_is(e, "srtpenc")) g_object_set(e, "allow-repeat-tx", TRUE, nullptr);
  };
  allow(element);
  if (factory_is(element, "sctpdec")) {
    connect_boxed(element, "pad-added", G_CALLBACK(&Core::on_sctp_pad_added),
                  *static_cast<WeakCore*>(data));
  }
  // The DTLS-SRTP encoder brings its SRTP encoder along, already inside.
  if (!GST_IS_BIN(element)) return;
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(element));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    allow(GST_ELEMENT(g_value_get_object(&item)));
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

// One SCTP stream's messages on their way from the SCTP decoder to the data channel's callbacks.
// GStreamer queues each one as a task of its own for its callback thread and lets SCTP's receive
// window open again at once, so a remote side that sends faster than that thread runs would make
// the queue grow without end; each message is counted here, before that queue.
// A stream that none of our channels uses belongs to a channel the remote side opened: its first
// message (the channel's opening) passes, so that webrtcbin announces the channel
// (on_remote_channel); nothing after it does.
struct StreamGate {
  WeakCore core;
  int stream = -1;
  // Once found; only the pad's streaming thread uses these.
  std::shared_ptr<ChannelLink> link;
  bool remote = false;
  bool opening_passed = false;
};

void Core::on_sctp_pad_added(GstElement*, GstPad* pad, gpointer data) {
  unsigned stream = 0;
  if (std::sscanf(GST_PAD_NAME(pad), "src_%u", &stream) != 1) return;
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &Core::on_stream_buffer,
                    new StreamGate{.core = *static_cast<WeakCore*>(data),
                                   .stream = static_cast<int>(stream)},
                    [](gpointer gate) { delete static_cast<StreamGate*>(gate); });
}

GstPadProbeReturn Core::on_stream_buffer(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto& gate = *static_cast<StreamGate*>(data);
  if (!gate.link && !gate.remote) {
    // Until its owner is known, what passes is an opening handshake and at most a few messages.
    auto core = gate.core.lock();
    if (!core) return GST_PAD_PROBE_OK;
    gate.remote = core->owner_of_stream(gate.stream, gate.link) == StreamOwner::remote;
    if (!gate.link && !gate.remote) return GST_PAD_PROBE_OK;
  }
  if (gate.remote) {
    if (gate.opening_passed) return GST_PAD_PROBE_DROP;
    gate.opening_passed = true;
    return GST_PAD_PROBE_OK;
  }
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const auto admitted =
      gate.link->backlog.admit(gst_buffer_get_size(buffer), g_get_monotonic_time());
  if (admitted == StackBacklog::Admit::taken) return GST_PAD_PROBE_OK;
  gate.link->stack_full(admitted);
  return GST_PAD_PROBE_DROP;
}

// Ours once one of our channels opened on the stream; the remote side's when every one of ours
// has another id (webrtcbin gives them ids before the association carries anything) or webrtcbin
// announced the remote's channel on it; unknown while one of ours has no id yet or is opening on
// it.
Core::StreamOwner Core::owner_of_stream(int stream, std::shared_ptr<ChannelLink>& link) {
  std::vector<std::shared_ptr<ChannelLink>> ours;
  {
    std::lock_guard lock(mutex_);
    if (std::ranges::find(remote_streams_, stream) != remote_streams_.end()) {
      return StreamOwner::remote;
    }
    ours = channels_;
  }
  bool all_known = true;
  for (const auto& candidate : ours) {
    if (candidate->stream_id.load() == stream) {
      link = candidate;
      return StreamOwner::ours;
    }
    // Not open yet: its messages are counted from its opening on, as the reader's are.
    gint id = -1;
    GPtr<GstWebRTCDataChannel> channel(
        static_cast<GstWebRTCDataChannel*>(g_weak_ref_get(&candidate->channel_ref)));
    if (channel) g_object_get(channel.get(), "id", &id, nullptr);
    if (id == stream) return StreamOwner::unknown;
    if (id < 0) all_known = false;
  }
  return all_known ? StreamOwner::remote : StreamOwner::unknown;
}

// On webrtcbin's thread, once the remote side's channel is open. Nothing of the viewer's own
// reaches the session but on "control" and "input": a channel it opened itself would only be
// another way around their bounds, so nothing it sends passes (on_stream_buffer). The channel is
// left open: webrtcbin keeps what it made for a closed channel, and the stream would be free for
// the next one, so closing them one by one would let a viewer grow the agent without end.
void Core::on_remote_channel(GstElement*, GstWebRTCDataChannel* channel, gpointer data) {
  auto core = static_cast<WeakCore*>(data)->lock();
  if (!core || channel == nullptr) return;
  gint id = -1;
  g_object_get(channel, "id", &id, nullptr);
  {
    std::lock_guard lock(core->mutex_);
    core->remote_streams_.push_back(id);
  }
  log::warn("crv_webrtc", "ignoring a data channel the remote side opened",
            {{"label", channel_label(channel)}});
}

void Core::on_receiving_rtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto core = static_cast<WeakCore*>(data)->lock();
  if (!core) return;
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  std::vector<std::uint8_t> compound(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  core->handle_rtcp(std::move(compound));
}

// On libnice's thread. After a restart the first selected pair is the new path: the viewer's
// decoder lost its reference frames while the old one was dead.
void Core::on_selected_pair(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*,
                            gpointer data) {
  auto core = static_cast<WeakCore*>(data)->lock();
  if (!core || !core->awaiting_new_pair_.exchange(false)) return;
  boost::asio::post(core->context_.executor, [weak = core->weak_from_this()] {
    if (auto c = weak.lock()) c->request_keyframes();
  });
}

// On the RTCP streaming thread: retransmissions, the application stages, the tracks' readers,
// and a note to the liveness watch.
void Core::handle_rtcp(std::vector<std::uint8_t> compound) {
  if (interceptors_.find<NackResponder>() != nullptr) {
    if (auto packets = rtcp::split_compound(compound)) {
      for (const auto& packet : *packets) {
        if (auto nack = rtcp::parse_generic_nack(packet)) retransmit(*nack);
      }
    }
  }
  if (auto kept = interceptors_.incoming_rtcp(compound)) {
    auto routed = feedback_by_ssrc(*kept);
    std::lock_guard lock(mutex_);
    for (auto& [ssrc, batch] : routed) {
      for (auto& track : tracks_) {
        if (track->ssrc != ssrc) continue;
        std::lock_guard track_lock(track->mutex);
        if (track->rtcp) track->rtcp->send(batch);
      }
    }
  }
  boost::asio::post(context_.executor, [weak = weak_from_this()] {
    if (auto c = weak.lock()) c->on_rtcp_seen();
  });
}

void Core::retransmit(const rtcp::GenericNack& nack) {
  std::shared_ptr<TrackLink> track;
  {
    std::lock_guard lock(mutex_);
    for (auto& t : tracks_) {
      if (t->ssrc == nack.media_ssrc) track = t;
    }
  }
  if (!track) return;
  std::vector<BufferRef> resend;
  {
    std::lock_guard lock(track->mutex);
    if (!track->history) return;
    for (auto seq : nack.lost) {
      if (const auto* packet = track->history->find(seq)) resend.push_back(*packet);
    }
  }
  // Pushed outside our locks: the payloader's pad probe takes the track's lock.
  retransmitting = true;
  for (const auto& packet : resend) gst_pad_push(track->payloader_src.get(), packet.ref());
  retransmitting = false;
}

}  // namespace

namespace {

boost::asio::awaitable<Result<void>> Core::add_track(std::shared_ptr<LocalSampleTrack> track) {
  auto self = shared_from_this();
  if (closed_) co_return fail("the peer connection is closed");
  auto gst_track = std::dynamic_pointer_cast<GstSampleTrack>(track);
  if (!gst_track) co_return fail("the track was made by another stack");
  const RtpCodec& codec = gst_track->codec();
  const bool video = codec.kind == MediaKind::Video;
  auto rtcp_sender = gst_track->take_rtcp_sender();
  if (!rtcp_sender) co_return fail("the track is already sent on a peer connection");

  std::uint32_t ssrc = random_ssrc();
  {
    std::lock_guard lock(mutex_);
    while (std::ranges::any_of(tracks_, [&](const auto& t) { return t->ssrc == ssrc; })) {
      ssrc = random_ssrc();
    }
  }

  GstElement* appsrc = gst_element_factory_make("appsrc", nullptr);
  GstElement* payloader = gst_element_factory_make(video ? "rtph264pay" : "rtpopuspay", nullptr);
  if (appsrc == nullptr || payloader == nullptr) {
    if (appsrc != nullptr) gst_object_unref(gst_object_ref_sink(appsrc));
    if (payloader != nullptr) gst_object_unref(gst_object_ref_sink(payloader));
    co_return fail("the GStreamer elements for " + codec.mime_type + " are missing");
  }
  CapsPtr caps = sample_caps(codec);
  g_object_set(appsrc, "caps", caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME,
               "do-timestamp", FALSE, nullptr);
  g_object_set(payloader, "pt", guint{codec.payload_type}, "ssrc", ssrc, "mtu", kMtu, nullptr);
  if (video) {
    // Parameter sets with every keyframe, and each access unit sent as soon as it is whole.
    g_object_set(payloader, "config-interval", -1, nullptr);
    gst_util_set_object_arg(G_OBJECT(payloader), "aggregate-mode", "zero-latency");
  }
  gst_bin_add_many(GST_BIN(pipeline_.get()), appsrc, payloader, nullptr);
  if (!gst_element_link(appsrc, payloader)) co_return fail("linking the track's elements failed");

  Ptr<GstPad> sink(gst_element_request_pad_simple(webrtc_, "sink_%u"));
  Ptr<GstPad> payloader_src(gst_element_get_static_pad(payloader, "src"));
  if (!sink || gst_pad_link(payloader_src.get(), sink.get()) != GST_PAD_LINK_OK) {
    co_return fail("linking the track to webrtcbin failed");
  }
  g_object_set(sink.get(), "msid", gst_track->stream_id().c_str(), nullptr);

  // The offered codec rows.
  CapsPtr preferences(gst_caps_new_empty());
  StructurePtr own;
  for (const auto& c : engine_.codecs()) {
    if (c.kind != codec.kind) continue;
    auto s = codec_structure(c, engine_.header_extensions(c.kind));
    if (c.payload_type == codec.payload_type) own.reset(gst_structure_copy(s.get()));
    gst_caps_append_structure(preferences.get(), s.release());
  }
  if (!own) co_return fail("the track's codec is not registered with the media engine");
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink.get(), "transceiver", &transceiver, nullptr);
  if (transceiver == nullptr) co_return fail("webrtcbin made no transceiver for the track");
  g_object_set(transceiver, "codec-preferences", preferences.get(), nullptr);
  gst_object_unref(transceiver);

  gst_element_sync_state_with_parent(payloader);
  gst_element_sync_state_with_parent(appsrc);

  // The offer lists a track's SSRC only once webrtcbin has seen its caps, and the H.264
  // payloader makes its caps only from the first keyframe: announce them now.
  gst_structure_set(own.get(), "ssrc", G_TYPE_UINT, ssrc, nullptr);
  CapsPtr rtp_caps(gst_caps_new_empty());
  gst_caps_append_structure(rtp_caps.get(), own.release());
  const std::string stream = "crv-" + gst_track->id();
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  if (!gst_pad_push_event(payloader_src.get(), gst_event_new_stream_start(stream.c_str())) ||
      !gst_pad_push_event(payloader_src.get(), gst_event_new_caps(rtp_caps.get())) ||
      !gst_pad_push_event(payloader_src.get(), gst_event_new_segment(&segment))) {
    co_return fail("webrtcbin refused the track's caps");
  }

  auto link = std::make_shared<TrackLink>();
  link->ssrc = ssrc;
  link->video = video;
  link->payloader_src.reset(GST_PAD(gst_object_ref(payloader_src.get())));
  link->rtcp.emplace(std::move(*rtcp_sender));
  if (const auto* nack = interceptors_.find<NackResponder>()) {
    link->history.emplace(nack->history_packets);
    // The probe lives as long as the pad, which the link holds: a weak reference, or neither
    // would ever go.
    using WeakLink = std::weak_ptr<TrackLink>;
    gst_pad_add_probe(
        payloader_src.get(),
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad*, GstPadProbeInfo* info, gpointer data) {
          if (retransmitting) return GST_PAD_PROBE_OK;
          auto track = static_cast<WeakLink*>(data)->lock();
          if (!track) return GST_PAD_PROBE_OK;
          if ((info->type & GST_PAD_PROBE_TYPE_BUFFER) != 0) {
            track->record(GST_PAD_PROBE_INFO_BUFFER(info));
          } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
            for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
              track->record(gst_buffer_list_get(list, i));
            }
          }
          return GST_PAD_PROBE_OK;
        },
        new WeakLink(link), [](gpointer data) { delete static_cast<WeakLink*>(data); });
  }
  {
    std::lock_guard lock(mutex_);
    tracks_.push_back(link);
  }
  track_ids_.push_back({ssrc, gst_track->stream_id(), gst_track->id()});
  gst_track->bind(Ptr<GstElement>(GST_ELEMENT(gst_object_ref(appsrc))), ssrc);
  co_return Result<void>{};
}

}  // namespace

namespace {

boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> Core::create_data_channel(
    std::string label, DataChannelOptions options) {
  auto self = shared_from_this();
  if (closed_) co_return fail("the peer connection is closed");
  StructurePtr init(gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN,
                                      options.ordered ? TRUE : FALSE, "protocol", G_TYPE_STRING,
                                      options.protocol.c_str(), nullptr));
  if (options.max_retransmits) {
    gst_structure_set(init.get(), "max-retransmits", G_TYPE_INT, int{*options.max_retransmits},
                      nullptr);
  }
  if (options.max_packet_lifetime_ms) {
    gst_structure_set(init.get(), "max-packet-lifetime", G_TYPE_INT,
                      int{*options.max_packet_lifetime_ms}, nullptr);
  }
  if (options.negotiated_id) {
    gst_structure_set(init.get(), "negotiated", G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT,
                      int{*options.negotiated_id}, nullptr);
  }
  GstWebRTCDataChannel* channel = nullptr;
  g_signal_emit_by_name(webrtc_, "create-data-channel", label.c_str(), init.get(), &channel);
  if (channel == nullptr) co_return fail("creating the data channel \"" + label + "\" failed");

  auto [sender, receiver] = make_channel_events(channel_limits(options));
  auto link = std::make_shared<ChannelLink>(channel, channel_limits(options));
  link->executor = context_.executor;
  link->events.emplace(std::move(sender));
  using Link = std::shared_ptr<ChannelLink>;
  connect_boxed(channel, "on-open", G_CALLBACK(+[](GObject* self, gpointer data) {
                  gst::widen_sctp_receive_queue();
                  gint id = -1;
                  g_object_get(self, "id", &id, nullptr);
                  const Link& link = *static_cast<Link*>(data);
                  link->stream_id.store(id);
                  link->send(channel_event::Opened{});
                }),
                link);
  connect_boxed(channel, "on-close", G_CALLBACK(+[](GObject*, gpointer data) {
                  (*static_cast<Link*>(data))->send(channel_event::Closed{});
                }),
                link);
  connect_boxed(channel, "on-error", G_CALLBACK(+[](GObject*, GError* error, gpointer data) {
                  (*static_cast<Link*>(data))
                      ->send(channel_event::Error{error_text(error, "data channel error")});
                }),
                link);
  connect_boxed(
      channel, "on-message-data",
      G_CALLBACK(+[](GstWebRTCDataChannel* self, GBytes* bytes, gpointer data) {
        gsize size = 0;
        const auto* p = static_cast<const std::uint8_t*>(
            bytes != nullptr ? g_bytes_get_data(bytes, &size) : nullptr);
        (*static_cast<Link*>(data))->receive(self, {.data = {p, p + size}, .is_string = false});
      }),
      link);
  connect_boxed(channel, "on-message-string",
                G_CALLBACK(+[](GstWebRTCDataChannel* self, gchar* text, gpointer data) {
                  std::string_view s(text != nullptr ? text : "");
                  (*static_cast<Link*>(data))
                      ->receive(self, {.data = {s.begin(), s.end()}, .is_string = true});
                }),
                link);
  {
    std::lock_guard lock(mutex_);
    channels_.push_back(link);
  }
  co_return std::shared_ptr<DataChannel>(std::make_shared<GstDataChannel>(
      std::move(label), std::move(options), std::move(receiver), channel));
}

boost::asio::awaitable<Result<SessionDescription>> Core::create_offer() {
  auto self = shared_from_this();
  if (closed_) co_return fail("the peer connection is closed");
  auto [sender, receiver] = async::make_oneshot<PromiseReply>();
  GstPromise* promise = make_promise(std::move(sender));
  g_signal_emit_by_name(webrtc_, "create-offer", nullptr, promise);
  gst_promise_unref(promise);
  auto reply = co_await receiver.receive();
  if (!reply) co_return fail("creating the offer was interrupted");
  if (auto error = promise_error(*reply, "creating the offer")) co_return fail(std::move(*error));
  GstWebRTCSessionDescription* offer = nullptr;
  if (!reply->reply || !gst_structure_get(reply->reply.get(), "offer",
                                          GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr)) {
    co_return fail("webrtcbin answered without an offer");
  }
  CharPtr text(gst_sdp_message_as_text(offer->sdp));
  gst_webrtc_session_description_free(offer);
  // Parameter sets travel in band; the track ids are ours, not webrtcbin's transceiver names.
  std::string sdp = set_track_ids(strip_sprop_parameters(text.get()), track_ids_);
  if (restart_requested_) {
    if (!restart_credentials_) restart_credentials_ = random_ice_credentials();
    sdp = replace_ice_credentials(sdp, *restart_credentials_);
  }
  co_return SessionDescription{.type = SdpType::Offer, .sdp = std::move(sdp)};
}

boost::asio::awaitable<Result<void>> Core::set_description(bool local,
                                                           SessionDescription description) {
  auto self = shared_from_this();
  if (closed_) co_return fail("the peer connection is closed");
  GstWebRTCSDPType type = GST_WEBRTC_SDP_TYPE_OFFER;
  switch (description.type) {
    case SdpType::Offer:
      type = GST_WEBRTC_SDP_TYPE_OFFER;
      break;
    case SdpType::Answer:
      type = GST_WEBRTC_SDP_TYPE_ANSWER;
      break;
    case SdpType::Pranswer:
      type = GST_WEBRTC_SDP_TYPE_PRANSWER;
      break;
    case SdpType::Rollback:
    case SdpType::Unspecified:
      co_return fail("this description type is not supported");
  }
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(description.sdp.c_str(), &sdp);
  if (sdp == nullptr) co_return fail("the session description is not valid SDP");
  // Our restart offer: libnice's stream starts over before it learns the new credentials.
  const bool restarting = local && restart_credentials_ &&
                          first_ice_ufrag(description.sdp) == restart_credentials_->ufrag;
  if (restarting) {
    if (auto restarted = restart_ice_streams(); !restarted) {
      gst_sdp_message_free(sdp);
      co_return fail(restarted.error());
    }
  }
  GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);
  auto [sender, receiver] = async::make_oneshot<PromiseReply>();
  GstPromise* promise = make_promise(std::move(sender));
  g_signal_emit_by_name(webrtc_, local ? "set-local-description" : "set-remote-description", desc,
                        promise);
  gst_promise_unref(promise);
  gst_webrtc_session_description_free(desc);
  auto reply = co_await receiver.receive();
  const char* what = local ? "setting the local description" : "setting the remote description";
  if (!reply) co_return fail(std::string(what) + " was interrupted");
  if (auto error = promise_error(*reply, what)) co_return fail(std::move(*error));
  if (local) {
    mids_.clear();
    for (auto& section : media_sections(description.sdp)) mids_.push_back(std::move(section.mid));
  }
  if (closed_) co_return Result<void>{};
  hook_rtcp();
  if (restarting) {
    restart_requested_ = false;
    restart_credentials_.reset();
    signal_local_candidates();
  }
  co_return Result<void>{};
}

Result<void> Core::add_ice_candidate(const IceCandidate& candidate) {
  if (closed_) return fail("the peer connection is closed");
  if (candidate.candidate.empty()) return {};
  // webrtcbin takes a candidate without an answer and drops one it cannot parse in silence:
  // what it would drop is refused here.
  if (auto valid = check_ice_candidate(candidate.candidate); !valid) return valid;
  auto mline = candidate_mline(candidate.sdp_mline_index, candidate.sdp_mid, mids_);
  if (!mline) return fail(std::move(mline.error()));
  std::string line = candidate.candidate;
  if (!line.starts_with("a=")) line = "a=" + line;
  g_signal_emit_by_name(webrtc_, "add-ice-candidate", guint{*mline}, line.c_str());
  return {};
}

Result<void> Core::restart_ice() {
  if (closed_) return fail("the peer connection is closed");
  restart_requested_ = true;
  return {};
}

// Without a restart of its stream libnice keeps the dead selected pair: no other pair could
// replace it. Before the first local description there is no stream yet, and nothing to restart.
Result<void> Core::restart_ice_streams() {
  const auto streams = nice_stream_ids(webrtc_);
  if (streams.empty()) return {};
  restarted_at_ = context_.clock->now();
  awaiting_new_pair_ = true;
  for (guint stream : streams) {
    if (!nice_agent_restart_stream(agent_.get(), stream)) {
      return fail("restarting the ICE stream failed");
    }
  }
  return {};
}

// libnice does not gather again after a restart, and webrtcbin reports no candidates: the ones it
// holds are sent once more, for the new credentials. All on the first m-line (max-bundle).
void Core::signal_local_candidates() {
  for (guint stream : nice_stream_ids(webrtc_)) {
    for (auto& attribute : local_candidate_attributes(agent_.get(), stream)) {
      if (closed_ || !observer_) return;
      observer_->on_local_candidate(
          LocalIceCandidate{.attribute = attribute.substr(10), .sdp_mline_index = 0});
    }
  }
}

// A keyframe asked for as a viewer's picture-loss report would: through each video track's
// feedback, which its reader already answers.
void Core::request_keyframes() {
  if (closed_) return;
  log::debug("crv_webrtc", "new ICE pair selected after the restart",
             {{"ms", std::chrono::duration_cast<std::chrono::milliseconds>(context_.clock->now() -
                                                                           restarted_at_)
                         .count()}});
  std::lock_guard lock(mutex_);
  for (auto& track : tracks_) {
    if (!track->video) continue;
    std::lock_guard track_lock(track->mutex);
    if (track->rtcp) {
      track->rtcp->send(RtcpBatch{rtcp::PictureLossIndication{.media_ssrc = track->ssrc}});
    }
  }
}

void Core::release_streams() {
  std::lock_guard lock(mutex_);
  for (auto& channel : channels_) {
    channel->send(channel_event::Closed{});
    channel->close();
  }
  for (auto& track : tracks_) {
    std::lock_guard track_lock(track->mutex);
    track->rtcp.reset();
    track->history.reset();
  }
}

boost::asio::awaitable<Result<void>> Core::close() {
  auto self = shared_from_this();
  if (closed_) co_return Result<void>{};
  closed_ = true;
  liveness_.abort();
  // The call shares the pipeline: a caller that stops waiting for a stop that hangs leaves it
  // nothing to point at.
  auto pipeline = std::make_shared<Ptr<GstElement>>(std::move(pipeline_));
  bool stopped = false;
  try {
    // Named, not made inside the co_await: g++ 12 destroys such temporaries twice.
    auto stopping = async::run_blocking(context_.teardown, [pipeline] {
      gst_element_set_state(pipeline->get(), GST_STATE_NULL);
      // The last reference goes here too, off the runtime: finalizing webrtcbin joins its
      // threads and libnice's.
      pipeline->reset();
    });
    co_await std::move(stopping);
    stopped = true;
  } catch (const std::system_error& e) {
    log::warn("crv_webrtc", "stopping a pipeline on its own thread failed", {{"error", e.what()}});
  }
  if (!stopped && *pipeline) gst_element_set_state(pipeline->get(), GST_STATE_NULL);
  release_streams();
  if (auto observer = std::exchange(observer_, nullptr)) {
    observer->on_connection_state(PeerConnectionState::Closed);
  }
  co_return Result<void>{};
}

void Core::abandon() {
  if (closed_) return;
  closed_ = true;
  liveness_.abort();
  observer_.reset();
  release_streams();
  if (!pipeline_) return;
  auto pipeline = std::make_shared<Ptr<GstElement>>(std::move(pipeline_));
  try {
    context_.teardown.post([pipeline] {
      gst_element_set_state(pipeline->get(), GST_STATE_NULL);
      pipeline->reset();
    });
  } catch (const std::system_error& e) {
    // No thread to spare: stopped here, which may wait for the streaming threads.
    log::warn("crv_webrtc", "stopping a pipeline on its own thread failed", {{"error", e.what()}});
    gst_element_set_state(pipeline->get(), GST_STATE_NULL);
  }
}

class GstPeerConnection final : public PeerConnection {
 public:
  explicit GstPeerConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~GstPeerConnection() override { core_->abandon(); }

  boost::asio::awaitable<Result<void>> add_track(std::shared_ptr<LocalSampleTrack> track) override {
    return core_->add_track(std::move(track));
  }
  boost::asio::awaitable<Result<std::shared_ptr<DataChannel>>> create_data_channel(
      std::string label, DataChannelOptions options) override {
    return core_->create_data_channel(std::move(label), std::move(options));
  }
  boost::asio::awaitable<Result<SessionDescription>> create_offer() override {
    return core_->create_offer();
  }
  boost::asio::awaitable<Result<void>> set_local_description(
      SessionDescription description) override {
    return core_->set_description(true, std::move(description));
  }
  boost::asio::awaitable<Result<void>> set_remote_description(
      SessionDescription description) override {
    return core_->set_description(false, std::move(description));
  }
  boost::asio::awaitable<Result<void>> add_ice_candidate(IceCandidate candidate) override {
    co_return core_->add_ice_candidate(candidate);
  }
  Result<void> restart_ice() override { return core_->restart_ice(); }
  boost::asio::awaitable<Result<void>> close() override { return core_->close(); }
  [[nodiscard]] GstElement* pipeline() const { return core_->pipeline(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

GstElement* pipeline_for_testing(PeerConnection& peer_connection) {
  auto* ours = dynamic_cast<GstPeerConnection*>(&peer_connection);
  return ours != nullptr ? ours->pipeline() : nullptr;
}

boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> create_gst_peer_connection(
    const StackContext& context, MediaEngine engine, InterceptorChain interceptors,
    PeerConnectionConfig config, std::shared_ptr<PeerConnectionObserver> observer) {
  if (auto valid = validate_ice_config(config); !valid) co_return fail(valid.error());
  auto core = std::make_shared<Core>(context, std::move(engine), std::move(interceptors),
                                     std::move(observer));
  auto pc = std::make_shared<GstPeerConnection>(core);  // stops the pipeline if building fails
  if (auto built = core->build(config); !built) co_return fail(built.error());
  core->start_liveness();
  co_return std::shared_ptr<PeerConnection>(std::move(pc));
}

}  // namespace crv::webrtc::gst
