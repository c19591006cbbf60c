// One peer session of our WebRTC stack playing the test media, for a browser on the other end.
// Standard output carries one JSON object per line: the signaling messages of the session
// (sdp.offer, ice.candidate, exactly as the agent writes them) and {"event": ...} reports of what
// happened here (peer states, data-channel traffic, keyframe requests from the viewer, keyframes
// written). With --restart-after-ms the session recovers from an interruption as the agent's
// does: after that wait it restarts ICE and sends a new sdp.offer. Standard input takes the
// viewer's sdp.answer and ice.candidate messages, one per line; its end stops the session. Both
// data channels echo every message they receive. Log lines go to standard error.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <span>
#include <string>
#include <thread>

#include "base/async/clock.h"
#include "base/async/task.h"
#include "base/log.h"
#include "crv-agent/session/peer_session.h"
#include "crv-agent/session/remote_description.h"
#include "crv-agent/session/test_media.h"
#include "webrtc/webrtc_stack.h"

namespace crv {
namespace {

using namespace std::chrono_literals;

// Every line is written whole from the runtime thread, so reports never interleave.
void report(const Json& value) {
  const auto line = value.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void report_event(std::string_view name, Json fields = Json::object()) {
  fields["event"] = name;
  report(fields);
}

struct StderrSink : log::Sink {
  void write(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
};

// An IDR slice (NAL type 5) anywhere in an Annex B access unit.
bool holds_idr(std::span<const std::uint8_t> unit) {
  for (std::size_t i = 0; i + 3 < unit.size(); ++i) {
    if (unit[i] == 0 && unit[i + 1] == 0 && unit[i + 2] == 1 && (unit[i + 3] & 0x1F) == 5) {
      return true;
    }
  }
  return false;
}

// The session's video track as the test media sees it, reporting what passes: keyframes written
// and the viewer's keyframe requests that reach the track's RTCP reader.
class ObservedTrack final : public webrtc::LocalSampleTrack {
 public:
  explicit ObservedTrack(std::shared_ptr<webrtc::LocalSampleTrack> inner)
      : inner_(std::move(inner)) {}

  const std::string& id() const override { return inner_->id(); }
  const std::string& stream_id() const override { return inner_->stream_id(); }
  const webrtc::RtpCodec& codec() const override { return inner_->codec(); }

  boost::asio::awaitable<Result<void>> write_sample(webrtc::Sample sample) override {
    const bool keyframe = holds_idr(sample.data);
    const auto size = sample.data.size();
    auto written = co_await inner_->write_sample(std::move(sample));
    if (written) {
      ++frames_;
      if (keyframe) report_event("keyframe", {{"frame", frames_}, {"bytes", size}});
    }
    co_return written;
  }

  boost::asio::awaitable<std::vector<std::uint32_t>> ssrcs() override { return inner_->ssrcs(); }

  boost::asio::awaitable<Result<std::vector<webrtc::rtcp::Feedback>>> read_rtcp() override {
    auto batch = co_await inner_->read_rtcp();
    if (batch) {
      for (const auto& packet : *batch) {
        if (const auto* pli = std::get_if<webrtc::rtcp::PictureLossIndication>(&packet)) {
          report_event("pli", {{"mediaSsrc", pli->media_ssrc}});
        } else if (std::holds_alternative<webrtc::rtcp::FullIntraRequest>(packet)) {
          report_event("fir");
        }
      }
    }
    co_return batch;
  }

 private:
  std::shared_ptr<webrtc::LocalSampleTrack> inner_;
  std::uint64_t frames_ = 0;
};

const char* state_name(const PeerStateEvent& event) {
  if (std::holds_alternative<peer_state_event::Connected>(event)) return "connected";
  if (std::holds_alternative<peer_state_event::Disconnected>(event)) return "disconnected";
  if (std::holds_alternative<peer_state_event::Failed>(event)) return "failed";
  return "ended";
}

// Reports each peer state event and passes it on to the test media.
boost::asio::awaitable<void> relay_states(async::Receiver<PeerStateEvent> from,
                                          async::Sender<PeerStateEvent> to) {
  while (auto event = co_await from.receive()) {
    Json fields = {{"state", state_name(*event)}};
    if (const auto* ended = std::get_if<peer_state_event::Ended>(&*event)) {
      fields["reason"] = ended->reason;
    }
    report_event("state", std::move(fields));
    to.send(std::move(*event));
  }
}

std::string as_text(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }

// Greets the viewer once the channel opens, then echoes every message back unchanged.
boost::asio::awaitable<void> echo(std::shared_ptr<webrtc::DataChannel> channel) {
  const std::string label = channel->label();
  for (;;) {
    auto event = co_await channel->events().receive();
    if (!event) co_return;
    if (std::holds_alternative<webrtc::channel_event::Opened>(*event)) {
      report_event("channel", {{"label", label}, {"kind", "open"}});
      const std::string hello = "hello from the sender on " + label;
      auto sent = co_await channel->send({hello.begin(), hello.end()});
      if (!sent) report_event("channel", {{"label", label}, {"kind", "send failed"}});
    } else if (auto* message = std::get_if<webrtc::channel_event::Message>(&*event)) {
      report_event("channel", {{"label", label},
                               {"kind", "message"},
                               {"text", as_text(message->data)},
                               {"string", message->is_string}});
      auto sent = co_await channel->send(std::move(message->data));
      if (!sent) report_event("channel", {{"label", label}, {"kind", "send failed"}});
    } else if (std::holds_alternative<webrtc::channel_event::Closed>(*event)) {
      report_event("channel", {{"label", label}, {"kind", "closed"}});
    } else if (auto* error = std::get_if<webrtc::channel_event::Error>(&*event)) {
      report_event("channel", {{"label", label}, {"kind", "error"}, {"text", error->text}});
    }
  }
}

boost::asio::awaitable<void> write_outgoing(OutgoingReceiver messages) {
  while (auto message = co_await messages.receive()) {
    auto text = serialize_outgoing(*message);
    if (!text) {
      report_event("error", {{"text", text.error().text()}});
      continue;
    }
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

// One signaling line from the viewer: its answer or a candidate.
boost::asio::awaitable<void> apply_line(std::shared_ptr<SessionHandle> session, std::string line) {
  auto message = deserialize_incoming(line);
  if (!message) {
    report_event("error", {{"text", message.error().text()}});
    co_return;
  }
  Result<void> applied;
  if (const auto* answer = std::get_if<incoming::Answer>(&*message)) {
    applied = co_await apply_remote_description(*session->peer_connection, answer->description);
  } else if (const auto* candidate = std::get_if<incoming::Candidate>(&*message)) {
    applied = co_await add_remote_candidate(*session->peer_connection, candidate->candidate);
  } else {
    report_event("error", {{"text", "unexpected message: " + line}});
    co_return;
  }
  if (!applied) report_event("error", {{"text", applied.error().text()}});
}

// Applies the viewer's lines in order; their end stops the session.
boost::asio::awaitable<void> read_signaling(std::shared_ptr<SessionHandle> session,
                                            async::Receiver<std::string> lines) {
  while (auto line = co_await lines.receive()) co_await apply_line(session, std::move(*line));
  report_event("stdin-closed");
  session->stop.set(true);
}

struct Options {
  TestMediaOptions media{.width = 1280, .height = 720, .fps = 30.0f, .bitrate_kbps = 2500};
  webrtc::LivenessLimits liveness;
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  auto number = [](std::string_view text, auto& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
  };
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view name = argv[i];
    const std::string_view value = argv[i + 1];
    std::uint32_t n = 0;
    if (!number(value, n)) return std::nullopt;
    if (name == "--width") {
      options.media.width = n;
    } else if (name == "--height") {
      options.media.height = n;
    } else if (name == "--fps") {
      options.media.fps = static_cast<float>(n);
    } else if (name == "--bitrate-kbps") {
      options.media.bitrate_kbps = n;
    } else if (name == "--disconnected-after-ms") {
      options.liveness.disconnected_after = std::chrono::milliseconds(n);
    } else if (name == "--failed-after-ms") {
      options.liveness.failed_after = std::chrono::milliseconds(n);
    } else if (name == "--restart-after-ms") {
      options.media.restart_after = std::chrono::milliseconds(n);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

boost::asio::awaitable<int> run(const Options& options, async::Clock& clock) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto stack = webrtc::create_webrtc_stack(executor, clock, {.liveness = options.liveness});
  if (!stack) {
    report_event("error", {{"text", stack.error().text()}});
    co_return 1;
  }
  auto [outgoing, outgoing_rx] = async::make_queue<Outgoing>();
  auto writer = async::spawn(executor, write_outgoing(std::move(outgoing_rx)));
  const TicketGrant grant{.session_id = "e2e-session",
                          .expires_at = std::numeric_limits<std::int32_t>::max(),
                          .control = true,
                          .clipboard = true,
                          .audio = true};
  auto made = co_await create_peer_session(**stack, grant, {}, outgoing, false);
  if (!made) {
    report_event("error", {{"text", made.error().text()}});
    co_return 1;
  }
  auto& built = **made;

  // The same session with the video track and the state events observed on the way.
  auto [states, states_rx] = async::make_queue<PeerStateEvent>();
  // Built in place: the handle holds a mutex and cannot move.
  auto session = std::shared_ptr<SessionHandle>(
      new SessionHandle{.session_id = built.session_id,
                        .peer_connection = built.peer_connection,
                        .outgoing = built.outgoing,
                        .stop = std::move(built.stop),
                        .video_track = std::make_shared<ObservedTrack>(built.video_track),
                        .audio_track = built.audio_track,
                        .control_channel = built.control_channel,
                        .input_channel = built.input_channel,
                        .permissions = std::move(built.permissions),
                        .ticket_expiry = std::move(built.ticket_expiry),
                        .state_events = std::move(states_rx),
                        .granted = built.granted,
                        .events = built.events});
  auto relay = async::spawn(executor, relay_states(*built.state_events.take(), std::move(states)));
  auto echo_control = async::spawn(executor, echo(session->control_channel));
  auto echo_input = async::spawn(executor, echo(session->input_channel));

  // Standard input is read on its own thread; each line is applied on the runtime, in order.
  auto [lines, lines_rx] = async::make_queue<std::string>();
  std::thread([lines = std::move(lines)]() mutable {
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.empty()) lines.send(std::move(line));
    }
  }).detach();
  auto signaling = async::spawn(executor, read_signaling(session, std::move(lines_rx)));

  const auto result = co_await run_test_media(session, clock, options.media);
  report_event("end", {{"end", result.end},
                       {"connected", result.connected},
                       {"frames", result.frames},
                       {"audioPackets", result.audio_packets},
                       {"keyframeRequests", result.keyframe_requests},
                       {"iceRestarts", result.ice_restarts}});
  co_await session->peer_connection->close();
  co_return 0;
}

}  // namespace
}  // namespace crv

int main(int argc, char** argv) {
  auto options = crv::parse_options(argc, argv);
  if (!options) {
    std::cerr << "usage: crv-e2e-sender [--width N] [--height N] [--fps N] [--bitrate-kbps N]"
                 " [--disconnected-after-ms N] [--failed-after-ms N] [--restart-after-ms N]\n";
    return 2;
  }
  crv::log::Subscriber subscriber;
  subscriber.filter = crv::log::filter_from_environment(crv::log::kAgentFilter);
  subscriber.sink = std::make_unique<crv::StderrSink>();
  crv::log::install(std::move(subscriber));

  boost::asio::io_context io;
  // Coroutines parked on our queues hold no asio work of their own.
  auto work = boost::asio::make_work_guard(io);
  crv::async::RealClock clock;
  int code = 1;
  boost::asio::co_spawn(io, crv::run(*options, clock), [&](std::exception_ptr e, int result) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& error) {
        std::cerr << "crv-e2e-sender: " << error.what() << "\n";
      }
    }
    code = result;
    io.stop();
  });
  io.run();
  // The standard-input reader may still be blocked; the process ends without waiting for it.
  std::fflush(stdout);
  std::_Exit(code);
}
