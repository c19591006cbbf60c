// The WebRTC stack on GStreamer: one-time library set-up, GStreamer's own warnings and errors
// routed to our log ("crv_webrtc", DTLS under "crv_webrtc::dtls"), and the factory.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "base/log.h"
#include "webrtc/gst_peer_connection.h"
#include "webrtc/gst_support.h"

#ifdef CRV_GST_STATIC_PLUGINS
// The plugins linked into the program (the Windows build: one executable, no plugin folder).
extern "C" {
GST_PLUGIN_STATIC_DECLARE(coreelements);
GST_PLUGIN_STATIC_DECLARE(app);
GST_PLUGIN_STATIC_DECLARE(rtp);
GST_PLUGIN_STATIC_DECLARE(rtpmanager);
GST_PLUGIN_STATIC_DECLARE(nice);
GST_PLUGIN_STATIC_DECLARE(dtls);
GST_PLUGIN_STATIC_DECLARE(srtp);
GST_PLUGIN_STATIC_DECLARE(sctp);
GST_PLUGIN_STATIC_DECLARE(webrtc);
// The SCTP library bundled in the sctp plugin, linked into the program with it.
int usrsctp_sysctl_set_sctp_max_chunks_on_queue(std::uint32_t value);
}
#endif

namespace crv::webrtc {

namespace gst {

namespace {

void register_linked_plugins() {
#ifdef CRV_GST_STATIC_PLUGINS
  GST_PLUGIN_STATIC_REGISTER(coreelements);
  GST_PLUGIN_STATIC_REGISTER(app);
  GST_PLUGIN_STATIC_REGISTER(rtp);
  GST_PLUGIN_STATIC_REGISTER(rtpmanager);
  GST_PLUGIN_STATIC_REGISTER(nice);
  GST_PLUGIN_STATIC_REGISTER(dtls);
  GST_PLUGIN_STATIC_REGISTER(srtp);
  GST_PLUGIN_STATIC_REGISTER(sctp);
  GST_PLUGIN_STATIC_REGISTER(webrtc);
#endif
}

std::string_view target_for(std::string_view source) {
  return source.starts_with("dtls") ? "crv_webrtc::dtls" : "crv_webrtc";
}

void log_function(GstDebugCategory* category, GstDebugLevel level, const gchar*, const gchar*, gint,
                  GObject*, GstDebugMessage* message, gpointer) {
  if (level > GST_LEVEL_WARNING || level == GST_LEVEL_NONE) return;
  const char* name = gst_debug_category_get_name(category);
  const std::string_view category_name(name != nullptr ? name : "");
  const auto target = target_for(category_name);
  const auto ours = level == GST_LEVEL_ERROR ? log::Level::Error : log::Level::Warn;
  if (!log::enabled(ours, target)) return;
  const gchar* text = gst_debug_message_get(message);
  log::event(ours, target, text != nullptr ? text : "", {{"category", category_name}});
}

}  // namespace

void widen_sctp_receive_queue() {
#ifdef CRV_GST_STATIC_PLUGINS
  usrsctp_sysctl_set_sctp_max_chunks_on_queue(kSctpQueuedMessages);
#endif
}

std::string error_text(const GError* error, std::string_view fallback) {
  if (error == nullptr || error->message == nullptr) return std::string(fallback);
  return error->message;
}

Result<void> initialise() {
  static std::once_flag once;
  static std::optional<Error> failure;
  std::call_once(once, [] {
    GError* error = nullptr;
    if (gst_init_check(nullptr, nullptr, &error) == FALSE) {
      failure = Error(error_text(error, "initialising GStreamer failed"));
      g_clear_error(&error);
      return;
    }
    register_linked_plugins();
    // GStreamer's streaming threads come from GLib's shared pool, which by default keeps two idle
    // threads for 15 s after their work ends: a session's threads end with it instead, so that
    // an agent between sessions holds what it held before the first.
    g_thread_pool_set_max_unused_threads(0);
    // A developer's GST_DEBUG keeps GStreamer's own output; otherwise warnings and errors come
    // to our log.
    if (g_getenv("GST_DEBUG") == nullptr) {
      gst_debug_remove_log_function(gst_debug_log_default);
      gst_debug_set_default_threshold(GST_LEVEL_WARNING);
      gst_debug_add_log_function(log_function, nullptr, nullptr);
    }
    for (const char* element : {"webrtcbin", "rtpbin", "appsrc", "rtph264pay", "rtpopuspay",
                                "nicesrc", "nicesink", "dtlssrtpenc", "srtpenc", "sctpenc"}) {
      GstElementFactory* factory = gst_element_factory_find(element);
      if (factory == nullptr) {
        failure = Error(std::string("the GStreamer element ") + element + " is missing");
        return;
      }
      gst_object_unref(factory);
    }
  });
  if (failure) return fail(*failure);
  return {};
}

void log_bus_message(GstMessage* message) {
  const bool error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
  if (!error && GST_MESSAGE_TYPE(message) != GST_MESSAGE_WARNING) return;
  GError* gerror = nullptr;
  gchar* debug = nullptr;
  if (error) {
    gst_message_parse_error(message, &gerror, &debug);
  } else {
    gst_message_parse_warning(message, &gerror, &debug);
  }
  const char* source = GST_MESSAGE_SRC_NAME(message);
  const std::string_view source_name(source != nullptr ? source : "");
  log::event(error ? log::Level::Error : log::Level::Warn, target_for(source_name),
             error_text(gerror, error ? "pipeline error" : "pipeline warning"),
             {{"element", source_name}, {"debug", debug != nullptr ? debug : ""}});
  g_clear_error(&gerror);
  g_free(debug);
}

namespace {

class GstWebRtcStack final : public WebRtcStack {
 public:
  GstWebRtcStack(boost::asio::any_io_executor executor, async::Clock& clock, StackOptions options)
      : context_{.executor = std::move(executor),
                 .clock = &clock,
                 .liveness = options.liveness,
                 .teardown = {}} {}
  // Pipelines still stopping get a while to finish; one that hangs is left to end with the
  // process rather than hold it.
  ~GstWebRtcStack() override {
    if (!context_.teardown.wait_idle(kTeardownLinger)) {
      log::warn("crv_webrtc", "pipelines still stopping are left behind",
                {{"count", static_cast<std::uint64_t>(context_.teardown.running())}});
    }
  }

  boost::asio::awaitable<Result<std::shared_ptr<PeerConnection>>> create_peer_connection(
      MediaEngine engine, InterceptorChain interceptors, PeerConnectionConfig config,
      std::shared_ptr<PeerConnectionObserver> observer) override {
    return create_gst_peer_connection(context_, std::move(engine), std::move(interceptors),
                                      std::move(config), std::move(observer));
  }

  Result<std::shared_ptr<LocalSampleTrack>> create_sample_track(RtpCodec codec,
                                                                std::string track_id,
                                                                std::string stream_id) override {
    if (!mime_is(codec.mime_type, kMimeTypeH264) && !mime_is(codec.mime_type, kMimeTypeOpus)) {
      return fail("no RTP packetiser for " + codec.mime_type);
    }
    return create_gst_sample_track(std::move(codec), std::move(track_id), std::move(stream_id));
  }

 private:
  static constexpr std::chrono::seconds kTeardownLinger{5};

  StackContext context_;
};

}  // namespace
}  // namespace gst

Result<std::shared_ptr<WebRtcStack>> create_webrtc_stack(boost::asio::any_io_executor executor,
                                                         async::Clock& clock,
                                                         StackOptions options) {
  if (auto ready = gst::initialise(); !ready) return fail(ready.error());
  return std::make_shared<gst::GstWebRtcStack>(std::move(executor), clock, options);
}

}  // namespace crv::webrtc
