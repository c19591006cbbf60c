#include "crv-agent/session/test_media.h"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <vector>

#include "base/async/race.h"
#include "base/async/task.h"
#include "capture/frame.h"
#include "capture/synthetic_capturer.h"
#include "encode/openh264_encoder.h"

namespace crv {

namespace {

struct Counters {
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> audio_packets{0};
  std::atomic<std::uint64_t> keyframe_requests{0};
  std::atomic<bool> keyframe{true};
};

boost::asio::awaitable<void> send_video(std::shared_ptr<SessionHandle> session, async::Clock& clock,
                                        TestMediaOptions options,
                                        std::shared_ptr<Counters> counters) {
  auto encoder = encode::openh264_encoder_new(options.fps, options.bitrate_kbps);
  if (!encoder) co_return;
  const auto period = std::chrono::duration_cast<async::Clock::Duration>(
      std::chrono::duration<double>(1.0 / std::max(1.0f, options.fps)));
  auto last = clock.now();
  auto due = last;
  // One image, drawn over for every frame: the sender's own cost stays out of what the bench
  // measures.
  capture::Frame frame{
      .data = std::vector<std::uint8_t>(std::size_t{options.width} * options.height * 4),
      .width = options.width,
      .height = options.height,
      .stride = options.width * 4};
  for (std::uint64_t n = 0;; ++n) {
    capture::draw_synthetic_image(frame.data, options.width, options.height, n);
    frame.timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(period * n);
    auto unit = (*encoder)->encode(frame, counters->keyframe.exchange(false));
    if (unit && *unit) {
      const auto now = clock.now();
      webrtc::Sample sample{
          .data = std::move((*unit)->data), .timestamp = now, .duration = now - last};
      last = now;
      if (co_await session->video_track->write_sample(std::move(sample))) ++counters->frames;
    }
    // Frames are due on a fixed schedule, so encoding time does not lower the frame rate; after
    // a stall the schedule restarts from now instead of sending a burst.
    due += period;
    if (const auto now = clock.now(); due < now) due = now;
    co_await clock.sleep_until(due);
  }
}

boost::asio::awaitable<void> send_audio(std::shared_ptr<SessionHandle> session, async::Clock& clock,
                                        std::shared_ptr<Counters> counters) {
  using namespace std::chrono_literals;
  auto due = clock.now();
  for (;;) {
    // One 20 ms Opus frame of stereo silence.
    webrtc::Sample sample{.data = {0xFC, 0xFF, 0xFE}, .timestamp = clock.now(), .duration = 20ms};
    if (!co_await session->audio_track->write_sample(std::move(sample))) co_return;
    ++counters->audio_packets;
    due += 20ms;
    if (const auto now = clock.now(); due < now) due = now;
    co_await clock.sleep_until(due);
  }
}

boost::asio::awaitable<void> answer_keyframe_requests(std::shared_ptr<SessionHandle> session,
                                                      std::shared_ptr<Counters> counters) {
  for (;;) {
    auto batch = co_await session->video_track->read_rtcp();
    if (!batch) co_return;
    for (const auto& packet : *batch) {
      if (std::holds_alternative<webrtc::rtcp::PictureLossIndication>(packet) ||
          std::holds_alternative<webrtc::rtcp::FullIntraRequest>(packet)) {
        ++counters->keyframe_requests;
        counters->keyframe = true;
      }
    }
  }
}

}  // namespace

boost::asio::awaitable<TestMediaReport> run_test_media(std::shared_ptr<SessionHandle> session,
                                                       async::Clock& clock,
                                                       TestMediaOptions options) {
  TestMediaReport report;
  auto events = session->state_events.take();
  if (!events) {
    report.end = "no state events";
    co_return report;
  }
  auto stop = session->stop.subscribe();
  const auto seen = stop.get().version;
  auto counters = std::make_shared<Counters>();
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<async::TaskHandle<void>> tasks;  // aborted when this returns
  // The recovery under way, as the session driver keeps it.
  std::optional<async::Clock::TimePoint> deadline;
  bool restarted = false;
  for (;;) {
    auto next = co_await async::race(
        async::received(*events), async::changed(stop, seen),
        async::at(clock, deadline.value_or(async::Clock::TimePoint::max())));
    if (next.index() == 1) {
      report.end = "stop";
      break;
    }
    if (next.index() == 2) {
      if (restarted) {
        report.end = "failed";
        break;
      }
      if (auto restart = co_await restart_ice(*session); !restart) {
        report.end = "restart failed: " + restart.error().text();
        break;
      }
      ++report.ice_restarts;
      deadline = clock.now() + options.restart_limit;
      restarted = true;
      continue;
    }
    const auto& event = std::get<0>(next);
    if (!event) {
      report.end = "closed";
      break;
    }
    if (std::holds_alternative<peer_state_event::Disconnected>(*event)) {
      if (options.restart_after && report.connected && !deadline) {
        deadline = clock.now() + *options.restart_after;
        restarted = false;
      }
    } else if (std::holds_alternative<peer_state_event::Connected>(*event)) {
      deadline.reset();
      if (!report.connected) {
        report.connected = true;
        tasks.push_back(async::spawn(executor, send_video(session, clock, options, counters)));
        tasks.push_back(async::spawn(executor, send_audio(session, clock, counters)));
        tasks.push_back(async::spawn(executor, answer_keyframe_requests(session, counters)));
      }
    } else if (std::holds_alternative<peer_state_event::Failed>(*event)) {
      if (!options.restart_after || !report.connected || (deadline && restarted)) {
        report.end = "failed";
        break;
      }
      deadline = clock.now();
      restarted = false;
    } else if (const auto* ended = std::get_if<peer_state_event::Ended>(&*event)) {
      report.end = ended->reason;
      break;
    }
  }
  report.frames = counters->frames;
  report.audio_packets = counters->audio_packets;
  report.keyframe_requests = counters->keyframe_requests;
  co_return report;
}

}  // namespace crv
