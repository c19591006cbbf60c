// The sending side of the glass-to-glass bench: one peer session of our WebRTC stack whose video
// comes from the agent's media pipeline (worker thread, openh264, latency stamp on) over a
// synthetic screen of the given size and change rate, or over the X display in DISPLAY with
// --screen x11. Signaling as the end-to-end sender's: standard output carries the session's
// signaling messages and {"event": ...} reports, one JSON object per line; standard input takes
// the viewer's sdp.answer and ice.candidate lines, and its end stops the session. A viewer's
// PLI or FIR sets the pipeline's keyframe request, as the agent's session does.
//
//   bench-session-sender [--width 1280] [--height 720] [--fps 30] [--hz 60]
//                        [--bitrate-kbps 8000] [--screen synthetic|x11]
//                        [--first-duration zero|since-start]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "base/async/clock.h"
#include "base/async/queue.h"
#include "base/async/race.h"
#include "base/async/task.h"
#include "base/json.h"
#include "base/log.h"
#include "capture/synthetic_capturer.h"
#include "crv-agent/media/media_pipeline.h"
#include "crv-agent/session/peer_session.h"
#include "crv-agent/session/remote_description.h"
#include "crv-agent/signaling/signaling_messages.h"
#include "webrtc/webrtc_stack.h"

namespace crv {
namespace {

using namespace std::chrono_literals;

void report_event(std::string_view name, Json fields = Json::object()) {
  fields["event"] = name;
  const auto line = fields.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

struct StderrSink : log::Sink {
  void write(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
};

struct Options {
  std::uint32_t width = 1280;
  std::uint32_t height = 720;
  std::uint32_t fps = 30;
  std::uint32_t hz = 60;  // how often the synthetic screen changes
  std::uint32_t kbps = 8000;
  bool x11 = false;
  bool first_duration_from_start = false;  // see send_video
};

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return std::nullopt;
    const std::string_view name = argv[i];
    const std::string_view value = argv[i + 1];
    if (name == "--first-duration") {
      if (value != "zero" && value != "since-start") return std::nullopt;
      options.first_duration_from_start = value == "since-start";
      continue;
    }
    if (name == "--screen") {
      if (value != "synthetic" && value != "x11") return std::nullopt;
      options.x11 = value == "x11";
      continue;
    }
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec != std::errc{} || end != value.data() + value.size() || n == 0) return std::nullopt;
    if (name == "--width") {
      options.width = n;
    } else if (name == "--height") {
      options.height = n;
    } else if (name == "--fps") {
      options.fps = n;
    } else if (name == "--hz") {
      options.hz = n;
    } else if (name == "--bitrate-kbps") {
      options.kbps = n;
    } else {
      return std::nullopt;
    }
  }
  return options;
}

class SyntheticScreens final : public media::CapturerFactory {
 public:
  explicit SyntheticScreens(const Options& o)
      : info_{"SYNTHETIC", {0, 0, o.width, o.height}, 0, true},
        period_(std::chrono::nanoseconds(1'000'000'000) / o.hz) {}
  capture::CaptureResult<std::unique_ptr<capture::Capturer>> duplication(
      std::optional<std::uint32_t>) override {
    return std::make_unique<capture::SyntheticCapturer>(info_, period_);
  }
  capture::CaptureResult<std::unique_ptr<capture::Capturer>> gdi(
      std::optional<std::uint32_t> index) override {
    return duplication(index);
  }

 private:
  capture::MonitorInfo info_;
  std::chrono::nanoseconds period_;
};

boost::asio::awaitable<void> write_outgoing(OutgoingReceiver messages) {
  while (auto message = co_await messages.receive()) {
    auto text = serialize_outgoing(*message);
    if (!text) continue;
    std::fwrite(text->data(), 1, text->size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
}

boost::asio::awaitable<void> read_signaling(std::shared_ptr<SessionHandle> session,
                                            async::Receiver<std::string> lines) {
  while (auto line = co_await lines.receive()) {
    auto message = deserialize_incoming(*line);
    if (!message) continue;
    Result<void> applied;
    if (const auto* answer = std::get_if<incoming::Answer>(&*message)) {
      applied = co_await apply_remote_description(*session->peer_connection, answer->description);
    } else if (const auto* candidate = std::get_if<incoming::Candidate>(&*message)) {
      applied = co_await add_remote_candidate(*session->peer_connection, candidate->candidate);
    }
    if (!applied) report_event("error", {{"text", applied.error().text()}});
  }
  session->stop.set(true);
}

// The pipeline's units onto the video track, timed by their arrival. The stack stamps the first
// sample with the pipeline's running time and each later one by adding the durations, and its
// send path holds a sample until that time: a first duration that counted the wait for the first
// unit would hold back every frame of the session by that wait. So the first duration is zero,
// unless --first-duration since-start asks for that hold-back, to show it.
boost::asio::awaitable<void> send_video(std::shared_ptr<SessionHandle> session,
                                        async::Receiver<encode::EncodedFrame> frames,
                                        async::Clock& clock, bool first_duration_from_start) {
  std::optional<async::Clock::TimePoint> last;
  if (first_duration_from_start) last = clock.now();
  std::uint64_t written = 0;
  while (auto unit = co_await frames.receive()) {
    const auto now = clock.now();
    webrtc::Sample sample{
        .data = std::move(unit->data), .timestamp = now, .duration = now - last.value_or(now)};
    last = now;
    if (!co_await session->video_track->write_sample(std::move(sample))) co_return;
    if (++written == 1) report_event("first-frame");
  }
}

boost::asio::awaitable<void> answer_keyframe_requests(std::shared_ptr<SessionHandle> session,
                                                      media::Flag keyframe) {
  for (;;) {
    auto batch = co_await session->video_track->read_rtcp();
    if (!batch) co_return;
    for (const auto& packet : *batch) {
      if (std::holds_alternative<webrtc::rtcp::PictureLossIndication>(packet) ||
          std::holds_alternative<webrtc::rtcp::FullIntraRequest>(packet)) {
        keyframe->store(true);
      }
    }
  }
}

boost::asio::awaitable<int> run(const Options& options, async::Clock& clock) {
  const auto executor = co_await boost::asio::this_coro::executor;
  auto stack = webrtc::create_webrtc_stack(executor, clock, {});
  if (!stack) {
    report_event("error", {{"text", stack.error().text()}});
    co_return 1;
  }
  auto [outgoing, outgoing_rx] = async::make_queue<Outgoing>();
  auto writer = async::spawn(executor, write_outgoing(std::move(outgoing_rx)));
  const TicketGrant grant{.session_id = "bench-session",
                          .expires_at = std::numeric_limits<std::int32_t>::max(),
                          .control = true,
                          .clipboard = false,
                          .audio = false};
  auto made = co_await create_peer_session(**stack, grant, {}, outgoing, false);
  if (!made) {
    report_event("error", {{"text", made.error().text()}});
    co_return 1;
  }
  std::shared_ptr<SessionHandle> session = *made;
  auto states = session->state_events.take();

  auto [lines, lines_rx] = async::make_queue<std::string>();
  std::thread([lines = std::move(lines)]() mutable {
    for (std::string line; std::getline(std::cin, line);) {
      if (!line.empty()) lines.send(std::move(line));
    }
  }).detach();
  auto signaling = async::spawn(executor, read_signaling(session, std::move(lines_rx)));
  auto stop = session->stop.subscribe();
  const auto seen = stop.get().version;

  std::optional<media::MediaPipeline> pipeline;
  std::vector<async::TaskHandle<void>> tasks;
  int code = 0;
  for (;;) {
    auto next = co_await async::race(async::received(*states), async::changed(stop, seen));
    if (next.index() == 1) break;
    auto& event = std::get<0>(next);
    if (!event) break;
    report_event("state", {{"index", event->index()}});
    if (std::holds_alternative<peer_state_event::Connected>(*event) && !pipeline) {
      media::MediaPlatform platform = media::system_media_platform();
      if (!options.x11) platform.capturers = std::make_shared<SyntheticScreens>(options);
      auto [frames_tx, frames_rx] = async::make_bounded_queue<encode::EncodedFrame>(2);
      // Awaited with named arguments only: g++ 12 destroys temporaries of a co_await twice.
      const media::MediaConfig config{static_cast<float>(options.fps), options.kbps,
                                      encode::EncoderPreference::Software, true};
      auto starting =
          media::start_media_pipeline(config, std::move(frames_tx), std::move(platform));
      auto started = co_await std::move(starting);
      if (!started) {
        report_event("error", {{"text", started.error().text()}});
        code = 1;
        break;
      }
      pipeline.emplace(std::move(*started));
      tasks.push_back(async::spawn(executor, send_video(session, std::move(frames_rx), clock,
                                                        options.first_duration_from_start)));
      tasks.push_back(
          async::spawn(executor, answer_keyframe_requests(session, pipeline->keyframe_request())));
    } else if (!std::holds_alternative<peer_state_event::Connected>(*event) &&
               !std::holds_alternative<peer_state_event::Disconnected>(*event)) {
      break;
    }
  }
  if (pipeline) pipeline->stop();
  co_await session->peer_connection->close();
  co_return code;
}

}  // namespace
}  // namespace crv

int main(int argc, char** argv) {
  auto options = crv::parse_options(argc, argv);
  if (!options) {
    std::cerr
        << "usage: bench-session-sender [--width N] [--height N] [--fps N] [--hz N]"
           " [--bitrate-kbps N] [--screen synthetic|x11] [--first-duration zero|since-start]\n";
    return 2;
  }
  crv::log::Subscriber subscriber;
  subscriber.filter = crv::log::filter_from_environment(crv::log::kAgentFilter);
  subscriber.sink = std::make_unique<crv::StderrSink>();
  crv::log::install(std::move(subscriber));

  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  crv::async::RealClock clock;
  int code = 1;
  boost::asio::co_spawn(io, crv::run(*options, clock), [&](std::exception_ptr, int result) {
    code = result;
    io.stop();
  });
  io.run();
  std::fflush(stdout);
  std::_Exit(code);
}
