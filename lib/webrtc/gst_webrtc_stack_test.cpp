// Our stack against a webrtcbin viewer on this machine: connection, H.264 and Opus, both data
// channels both ways, a PLI to the video track's reader, a lost packet sent again, and the
// liveness watch when the viewer vanishes. Real network and real time: waits are bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <iostream>
#include <mutex>

#include "base/async/task.h"
#include "base/log.h"
#include "capture/frame.h"
#include "capture/synthetic_capturer.h"
#include "encode/openh264_encoder.h"
#include "base/process.h"
#include "webrtc/gst_peer_connection.h"
#include "webrtc/gst_support.h"
#include "webrtc/gst_test_receiver.h"
#include "webrtc/sdp.h"
#include "webrtc/webrtc_stack.h"

// GLib allocates its quark table in a library constructor and keeps it for the process's life;
// the sanitizer build's leak checker would report it. Full stacks let the suppression name the
// constructor and nothing else.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }
// Each line of the returned text is one suppression; only leaks allocated beneath _dl_init, which
// runs library constructors, are hidden.
extern "C" const char* __lsan_default_suppressions() { return "leak:_dl_init\n"; }
#ifdef CRV_GST_STATIC_PLUGINS
// Exported by the statically linked SCTP library; the first test reads it to check the queue limit
// after a channel opens.
extern "C" std::uint32_t usrsctp_sysctl_get_sctp_max_chunks_on_queue();
#endif

namespace crv::webrtc {
namespace {

using namespace std::chrono_literals;
using State = PeerConnectionState;

// Called once for the peer connection and once more for the codecs handed to create_sample_track.
// codecs()[0] is H.264 and codecs()[1] is Opus, by order of registration. The video feedback list
// includes "nack pli" and "ccm fir", so keyframe requests reach the track. The payload types are
// fixed here.
MediaEngine test_engine() {
  MediaEngine engine;
  engine.register_codec(
      {.kind = MediaKind::Video,
       .mime_type = "video/H264",
       .clock_rate = 90000,
       .payload_type = 102,
       .fmtp = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f",
       .feedback = {{"nack", ""}, {"nack", "pli"}, {"ccm", "fir"}}});
  engine.register_codec({.kind = MediaKind::Audio,
                         .mime_type = "audio/opus",
                         .clock_rate = 48000,
                         .channels = 2,
                         .payload_type = 111,
                         .fmtp = "minptime=10;useinbandfec=1;stereo=1"});
  // A failed registration only fails the test; the engine is still returned and the test goes on.
  for (auto uri : {kSdesMidUri, kTransportCcUri}) {
    EXPECT_TRUE(engine.register_header_extension(MediaKind::Video, uri));
  }
  EXPECT_TRUE(engine.register_header_extension(MediaKind::Audio, kTransportCcUri));
  engine.register_feedback(MediaKind::Video, {"transport-cc", ""});
  engine.register_feedback(MediaKind::Audio, {"transport-cc", ""});
  return engine;
}

// Records callbacks in the order they come. The tests read both vectors from the test thread while
// they grow.
struct Recorder : PeerConnectionObserver {
  void on_local_candidate(const LocalIceCandidate& c) override { candidates.push_back(c); }
  void on_connection_state(PeerConnectionState s) override { states.push_back(s); }
  std::vector<LocalIceCandidate> candidates;
  std::vector<PeerConnectionState> states;
};

// Returns each compound unchanged so any later stage still gets it; the count only proves RTCP
// from the viewer passed this stage.
struct CountingStage : RtcpInterceptor {
  std::optional<std::vector<std::uint8_t>> incoming_rtcp(std::vector<std::uint8_t> c) override {
    ++compounds;
    return c;
  }
  std::atomic<int> compounds{0};
};

class GstLoopbackTest : public ::testing::Test {
 protected:
  // The liveness limits: 3 s without RTCP before Disconnected, 5 s for the first RTCP, and 1 s
  // more before Failed. The still-screen and vanish checks depend on these values.
  void SetUp() override {
    auto made = create_webrtc_stack(
        io.get_executor(), clock,
        {.liveness = {
             .disconnected_after = 3000ms, .first_rtcp_within = 5000ms, .failed_after = 1000ms}});
    ASSERT_TRUE(made) << made.error().text();
    stack = *made;
  }

  // Runs the runtime until `done` holds; false after `limit` of real time.
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
    // done() is checked before each 5 ms slice, so a condition that already holds returns at once
    // without running anything. With the default 15 s limit, that is up to about 3000 slices.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      io.restart();
      io.run_for(5ms);
    }
    return true;
  }

  // Trickles candidates both ways until `done` holds.
  bool trickle_until(PeerConnection& pc, Recorder& recorder, testing::TestReceiver& viewer,
                     const std::function<bool()>& done) {
    // `forwarded` lives across calls of the predicate, so each local candidate is passed to the
    // viewer once. take_candidates empties the viewer's list, so its candidates also go across
    // once. The add_ice_candidate results are not checked.
    std::size_t forwarded = 0;
    return run_until([&] {
      for (; forwarded < recorder.candidates.size(); ++forwarded) {
        viewer.add_candidate(*candidate_init(recorder.candidates[forwarded]));
      }
      for (const auto& c : viewer.take_candidates()) {
        boost::asio::co_spawn(io, pc.add_ice_candidate(c), boost::asio::detached);
      }
      return done();
    });
  }

  template <typename T>
  T await(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T value) {
      if (e) std::rethrow_exception(e);
      out.emplace(std::move(value));
    });
    EXPECT_TRUE(run_until([&] { return out.has_value(); }));
    return std::move(*out);
  }

  // The executor given to the stack. Its handlers run only inside run_until's run_for calls, on
  // the test thread, so the flags the coroutines share need no lock.
  boost::asio::io_context io;
  // Keeps the context from running out of work, so run_for spends its whole slice waiting for
  // events instead of returning at once.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  // Real time: the pacing sleeps and the liveness limits pass as wall-clock time.
  async::RealClock clock;
  std::shared_ptr<WebRtcStack> stack;
};

TEST_F(GstLoopbackTest, CarriesMediaChannelsAndFeedbackAndNoticesAVanishedViewer) {
  auto recorder = std::make_shared<Recorder>();
  auto stage = std::make_shared<CountingStage>();
  InterceptorChain chain;
  chain.add(4000, NackResponder{});
  chain.add(10000, ReceiverReports{});
  // The counting stage sees incoming RTCP compounds; the test later expects at least one.
  chain.add(14000, stage);
  auto pc_made =
      await(stack->create_peer_connection(test_engine(), std::move(chain), {}, recorder));
  ASSERT_TRUE(pc_made) << pc_made.error().text();
  auto pc = *pc_made;

  const auto engine = test_engine();
  auto video = stack->create_sample_track(engine.codecs()[0], "screen", "corvane");
  auto audio = stack->create_sample_track(engine.codecs()[1], "audio", "corvane");
  ASSERT_TRUE(video && audio);
  ASSERT_TRUE(await(pc->add_track(*video)));
  ASSERT_TRUE(await(pc->add_track(*audio)));
  auto control = await(pc->create_data_channel("control", {}));
  // Unordered with no retransmissions; these are the options the viewer should report for "input".
  auto input = await(pc->create_data_channel("input", {.ordered = false, .max_retransmits = 0}));
  ASSERT_TRUE(control && input);
  auto offer = await(pc->create_offer());
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_TRUE(await(pc->set_local_description(*offer)));

  // The viewer starts only now and answers the offer already set locally.
  testing::TestReceiver viewer;
  const auto answer = viewer.answer(*offer);
  ASSERT_TRUE(await(pc->set_remote_description(answer)));
  // Read after negotiation, and exactly one SSRC is expected. watch() looks for the resend on this
  // same SSRC.
  const auto video_ssrc = await((*video)->ssrcs());
  ASSERT_EQ(video_ssrc.size(), 1u);

  // Trickle both ways until connected.
  std::size_t forwarded = 0;
  ASSERT_TRUE(run_until([&] {
    for (; forwarded < recorder->candidates.size(); ++forwarded) {
      auto init = candidate_init(recorder->candidates[forwarded]);
      EXPECT_TRUE(init);
      EXPECT_EQ(init->sdp_mline_index, 0) << "one bundled transport";
      viewer.add_candidate(*init);
    }
    for (const auto& c : viewer.take_candidates()) {
      boost::asio::co_spawn(io, pc->add_ice_candidate(c), boost::asio::detached);
    }
    return std::ranges::find(recorder->states, State::Connected) != recorder->states.end();
  })) << "never connected";

  // Media: our encoder's H.264 and Opus silence, paced in real time.
  bool stop = false;
  bool keyframe = false;
  bool still = false;  // a still screen: the image re-sent once a second, no audio
  // Frame n carries a timestamp of 33·n ms, so frame 30 is at 990 ms. The exchange clears the
  // keyframe request as it is used, so one PLI forces one keyframe. When still is set, one frame
  // goes out per second.
  auto feed_video = [&]() -> boost::asio::awaitable<void> {
    auto encoder = encode::openh264_encoder_new(30.0f, 500);
    EXPECT_TRUE(encoder);
    for (std::uint64_t n = 0; !stop; ++n) {
      capture::Frame frame{.data = capture::synthetic_image(320, 240, n),
                           .timestamp = std::chrono::milliseconds(33 * n),
                           .width = 320,
                           .height = 240,
                           .stride = 320 * 4};
      auto unit = (*encoder)->encode(frame, std::exchange(keyframe, false));
      if (unit && *unit) {
        Sample sample{.data = std::move((*unit)->data), .timestamp = clock.now(), .duration = 33ms};
        EXPECT_TRUE(co_await (*video)->write_sample(std::move(sample)));
      }
      co_await clock.sleep(still ? 1000ms : 33ms);
    }
  };
  auto feed_audio = [&]() -> boost::asio::awaitable<void> {
    while (!stop) {
      if (!still) {
        // One silence frame every 20 ms, skipped while the screen is still, so a still screen
        // sends no audio at all.
        Sample silence{.data = {0xFC, 0xFF, 0xFE}, .timestamp = clock.now(), .duration = 20ms};
        EXPECT_TRUE(co_await (*audio)->write_sample(std::move(silence)));
      }
      co_await clock.sleep(20ms);
    }
  };
  int plis = 0;
  int reports = 0;
  // Runs until read_rtcp yields nothing, which the end of the test checks after close. A PLI for
  // the video SSRC asks the encoder for a keyframe.
  auto read_feedback = [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto batch = co_await (*video)->read_rtcp();
      if (!batch) co_return;
      for (const auto& packet : *batch) {
        if (auto* pli = std::get_if<rtcp::PictureLossIndication>(&packet)) {
          EXPECT_EQ(pli->media_ssrc, video_ssrc[0]);
          ++plis;
          keyframe = true;
        }
        if (std::holds_alternative<rtcp::ReceiverReport>(packet)) ++reports;
      }
    }
  };
  auto video_task = async::spawn(io.get_executor(), feed_video());
  auto audio_task = async::spawn(io.get_executor(), feed_audio());
  auto feedback_task = async::spawn(io.get_executor(), read_feedback());
  // At least 10 decoded frames of each kind prove both media paths end to end.
  ASSERT_TRUE(run_until([&] {
    auto s = viewer.snapshot();
    return s.video_frames >= 10 && s.audio_frames >= 10;
  })) << "video "
      << viewer.snapshot().video_frames << ", audio " << viewer.snapshot().audio_frames;
  EXPECT_TRUE(run_until([&] { return reports > 0; })) << "no receiver report reached the track";

  // Data channels both ways, with the options the viewer was told.
  std::vector<DataChannelEvent> control_events;
  // Ends when the event stream ends; the end of the test checks that closing the connection ends
  // it.
  auto read_control = [&]() -> boost::asio::awaitable<void> {
    while (auto event = co_await (*control)->events().receive()) control_events.push_back(*event);
  };
  auto control_task = async::spawn(io.get_executor(), read_control());
  // Both sender channels must be open on the viewer's side, and the control channel must have
  // produced its first event.
  ASSERT_TRUE(run_until([&] {
    return !control_events.empty() && viewer.snapshot().channels.size() == 2 &&
           viewer.snapshot().channels["control"].open && viewer.snapshot().channels["input"].open;
  }));
  EXPECT_EQ(control_events.front(), DataChannelEvent(channel_event::Opened{}));
#ifdef CRV_GST_STATIC_PLUGINS
  // The SCTP library started anew with this association's first one and forgot what it was
  // told before: the channel's opening raised its queue limit again.
  EXPECT_EQ(usrsctp_sysctl_get_sctp_max_chunks_on_queue(), gst::kSctpQueuedMessages);
#endif
  auto channels = viewer.snapshot().channels;
  EXPECT_TRUE(channels["control"].ordered);
  EXPECT_EQ(channels["control"].max_retransmits, -1);
  EXPECT_FALSE(channels["input"].ordered);
  EXPECT_EQ(channels["input"].max_retransmits, 0);
  // The viewer sends binary data, which is why its "v1" arrives with is_string false.
  ASSERT_TRUE(await((*control)->send({'c', '1'})));
  ASSERT_TRUE(await((*input)->send({'i', '1'})));
  ASSERT_TRUE(viewer.send("control", "v1"));
  ASSERT_TRUE(run_until([&] {
    auto s = viewer.snapshot();
    return !s.channels["control"].received.empty() && !s.channels["input"].received.empty() &&
           control_events.size() >= 2;
  }));
  EXPECT_EQ(viewer.snapshot().channels["control"].received[0], "c1");
  EXPECT_EQ(viewer.snapshot().channels["input"].received[0], "i1");
  EXPECT_EQ(control_events[1],
            DataChannelEvent(channel_event::Message{.data = {'v', '1'}, .is_string = false}));

  // A keyframe request reaches the video track's reader as a PLI.
  ASSERT_TRUE(run_until([&] {
    // Asked again on every poll, because the video pad may not exist yet and a request may not
    // come back as a PLI.
    viewer.request_keyframe();
    return plis > 0;
  })) << "no PLI";

  // A lost packet is sent again when the viewer reports it.
  viewer.drop_next_packet(video_ssrc[0]);
  // Each poll sends the NACK request again until the resend of the dropped sequence number is
  // seen. Before the drop happens, the call does nothing.
  EXPECT_TRUE(run_until([&] {
    viewer.report_dropped_lost();
    return viewer.snapshot().dropped_came_again;
  })) << "the dropped packet was not sent again";
  // The stage counts incoming RTCP, including the viewer's reports and feedback.
  EXPECT_GT(stage->compounds.load(), 0);

  // A still screen outlasts the silence limits (3 s, then 1 s) without a state change: the
  // viewer's reports follow the once-a-second image.
  const std::size_t before_still = recorder->states.size();
  still = true;
  // The run is expected to use its full 6 s with no state change, which is longer than the 3 s
  // plus 1 s of silence allowed. The viewer still reports because the once-a-second frames keep
  // media flowing.
  EXPECT_FALSE(run_until([&] { return recorder->states.size() != before_still; }, 6s))
      << "reported " << static_cast<int>(recorder->states.back()) << " on a still screen";
  still = false;

  // The viewer vanishes: the stack alone would go on saying "connected".
  const std::size_t before = recorder->states.size();
  // Within the 15 s limit, exactly Disconnected and then Failed must be appended: 3 s of silence,
  // then 1 s more.
  viewer.vanish();
  ASSERT_TRUE(run_until([&] { return recorder->states.back() == State::Failed; }));
  const std::vector<State> after(recorder->states.begin() + static_cast<std::ptrdiff_t>(before),
                                 recorder->states.end());
  EXPECT_EQ(after, (std::vector<State>{State::Disconnected, State::Failed}));

  // Ends the feeding loops at their next turn, before closing.
  stop = true;
  ASSERT_TRUE(await(pc->close()));
  EXPECT_EQ(recorder->states.back(), State::Closed);
  EXPECT_TRUE(run_until([&] { return control_task.is_finished(); })) << "event stream ended";
  EXPECT_TRUE(run_until([&] { return feedback_task.is_finished(); })) << "RTCP reader ended";
  // After close, an ICE restart fails with this exact message.
  auto restart = pc->restart_ice();
  ASSERT_FALSE(restart);
  EXPECT_EQ(restart.error().text(), "the peer connection is closed");
}

// Collects each value of one attribute. "a=ice-ufrag:Xy12\r\n" gives "Xy12". With no line end
// after it, find_first_of returns npos and substr takes the rest of the text. The next search
// starts one past the last match.
std::vector<std::string> attribute_values(std::string_view sdp, std::string_view name) {
  std::vector<std::string> out;
  const std::string prefix = "a=" + std::string(name) + ":";
  for (auto at = sdp.find(prefix); at != std::string_view::npos; at = sdp.find(prefix, at + 1)) {
    const auto start = at + prefix.size();
    out.emplace_back(sdp.substr(start, sdp.find_first_of("\r\n", start) - start));
  }
  return out;
}

// Two ICE restarts of one live session: each offer carries new credentials, our candidates are
// signalled again, and once libnice has checked a new path, media, the data channel and a keyframe
// request come through on the same peer connection.
TEST_F(GstLoopbackTest, IceRestartResumesMediaOnTheSamePeerConnection) {
  auto recorder = std::make_shared<Recorder>();
  auto pc_made = await(stack->create_peer_connection(test_engine(), {}, {}, recorder));
  ASSERT_TRUE(pc_made) << pc_made.error().text();
  auto pc = *pc_made;
  auto video = stack->create_sample_track(test_engine().codecs()[0], "screen", "corvane");
  ASSERT_TRUE(video);
  ASSERT_TRUE(await(pc->add_track(*video)));
  auto control = await(pc->create_data_channel("control", {}));
  ASSERT_TRUE(control);
  auto offer = await(pc->create_offer());
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_TRUE(await(pc->set_local_description(*offer)));
  testing::TestReceiver viewer;
  ASSERT_TRUE(await(pc->set_remote_description(viewer.answer(*offer))));

  // Trickle both ways. The viewer's candidates are kept: a restarted libnice forgets the remote
  // ones, and the viewer (which does not restart itself) sends its candidates again.
  std::size_t forwarded = 0;
  // The viewer's candidates are kept because a restarted libnice forgets the remote ones, and they
  // are added again after each new answer.
  std::vector<IceCandidate> viewer_candidates;
  auto trickle = [&] {
    for (; forwarded < recorder->candidates.size(); ++forwarded) {
      viewer.add_candidate(*candidate_init(recorder->candidates[forwarded]));
    }
    for (auto& c : viewer.take_candidates()) {
      boost::asio::co_spawn(io, pc->add_ice_candidate(c), boost::asio::detached);
      viewer_candidates.push_back(std::move(c));
    }
  };
  ASSERT_TRUE(run_until([&] {
    trickle();
    return std::ranges::find(recorder->states, State::Connected) != recorder->states.end();
  })) << "never connected";

  bool stop = false;
  bool keyframe = false;
  int keyframe_requests = 0;
  auto feed_video = [&]() -> boost::asio::awaitable<void> {
    auto encoder = encode::openh264_encoder_new(30.0f, 500);
    EXPECT_TRUE(encoder);
    for (std::uint64_t n = 0; !stop; ++n) {
      capture::Frame frame{.data = capture::synthetic_image(320, 240, n),
                           .timestamp = std::chrono::milliseconds(33 * n),
                           .width = 320,
                           .height = 240,
                           .stride = 320 * 4};
      auto unit = (*encoder)->encode(frame, std::exchange(keyframe, false));
      if (unit && *unit) {
        Sample sample{.data = std::move((*unit)->data), .timestamp = clock.now(), .duration = 33ms};
        co_await (*video)->write_sample(std::move(sample));
      }
      co_await clock.sleep(33ms);
    }
  };
  auto read_feedback = [&]() -> boost::asio::awaitable<void> {
    while (auto batch = co_await (*video)->read_rtcp()) {
      for (const auto& packet : *batch) {
        if (std::holds_alternative<rtcp::PictureLossIndication>(packet)) {
          ++keyframe_requests;
          keyframe = true;
        }
      }
    }
  };
  auto video_task = async::spawn(io.get_executor(), feed_video());
  auto feedback_task = async::spawn(io.get_executor(), read_feedback());
  ASSERT_TRUE(run_until([&] { return viewer.snapshot().video_frames >= 10; }));
  ASSERT_TRUE(run_until([&] { return viewer.snapshot().channels["control"].open; }));

  // The previous offer's credentials; each round's must differ from them.
  std::string previous = offer->sdp;
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE("restart " + std::to_string(round));
    const std::size_t states_before = recorder->states.size();
    const std::size_t candidates_before = recorder->candidates.size();
    const int requests_before = keyframe_requests;

    // restart_ice only marks the next offer. The new credentials appear in create_offer: at least
    // two m-lines (video and data), all carrying one ufrag and one password because they are
    // bundled.
    ASSERT_TRUE(pc->restart_ice());
    auto reoffer = await(pc->create_offer());
    ASSERT_TRUE(reoffer) << reoffer.error().text();
    const auto ufrags = attribute_values(reoffer->sdp, "ice-ufrag");
    const auto pwds = attribute_values(reoffer->sdp, "ice-pwd");
    ASSERT_GE(ufrags.size(), 2u) << "one per m-line";
    ASSERT_EQ(pwds.size(), ufrags.size());
    EXPECT_EQ(std::ranges::count(ufrags, ufrags[0]), std::ssize(ufrags)) << "one set per bundle";
    EXPECT_EQ(std::ranges::count(pwds, pwds[0]), std::ssize(pwds));
    EXPECT_NE(ufrags[0], attribute_values(previous, "ice-ufrag")[0]);
    EXPECT_NE(pwds[0], attribute_values(previous, "ice-pwd")[0]);
    ASSERT_TRUE(await(pc->set_local_description(*reoffer)));
    // Setting the restarted offer gathers again, so new local candidates must have been signalled.
    EXPECT_GT(recorder->candidates.size(), candidates_before) << "candidates not signalled again";
    previous = reoffer->sdp;

    const auto frames_before = viewer.snapshot().video_frames;
    const auto started = std::chrono::steady_clock::now();
    // The viewer answers without restarting itself. Its old candidates are fed back because the
    // restarted agent dropped them.
    ASSERT_TRUE(await(pc->set_remote_description(viewer.answer(*reoffer))));
    for (const auto& c : viewer_candidates) {
      boost::asio::co_spawn(io, pc->add_ice_candidate(c), boost::asio::detached);
    }
    // Two conditions: the sender got a new keyframe request after the path changed, and 10 more
    // frames were decoded.
    ASSERT_TRUE(run_until([&] {
      trickle();
      return keyframe_requests > requests_before &&
             viewer.snapshot().video_frames >= frames_before + 10;
    })) << "frames "
        << viewer.snapshot().video_frames - frames_before << ", keyframe requests "
        << keyframe_requests - requests_before;
    std::cout << "restart " << round << ": 10 frames after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";

    // The text names the round, so finding it proves this round's message arrived, not the
    // previous one.
    const std::string text = "after restart " + std::to_string(round);
    ASSERT_TRUE(await((*control)->send({text.begin(), text.end()})));
    EXPECT_TRUE(run_until([&] {
      const auto received = viewer.snapshot().channels["control"].received;
      return std::ranges::find(received, text) != received.end();
    })) << "the data channel did not resume";
    // Only states recorded since this round began are checked.
    for (auto i = states_before; i < recorder->states.size(); ++i) {
      EXPECT_NE(recorder->states[i], State::Failed);
      EXPECT_NE(recorder->states[i], State::Closed);
    }
  }

  stop = true;
  ASSERT_TRUE(await(pc->close()));
}

// Counts the lines logged while it lives.
class LogLines {
 public:
  // Swaps in a subscriber that takes everything from debug level up, and restores the previous one
  // on destruction. Every line goes into one string.
  LogLines() {
    auto sub = std::make_shared<log::Subscriber>();
    sub->filter = *log::Filter::parse("debug");
    sub->sink = std::make_unique<Sink>(this);
    previous_ = log::swap_for_testing(sub);
  }
  ~LogLines() { log::swap_for_testing(previous_); }
  // Counts occurrences, each search starting one past the last match, so "abab" holds "ab" twice.
  [[nodiscard]] int count(std::string_view text) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (auto at = lines_.find(text); at != std::string::npos; at = lines_.find(text, at + 1)) ++n;
    return n;
  }

 private:
  struct Sink final : log::Sink {
    explicit Sink(LogLines* owner) : owner(owner) {}
    void write(std::string_view line) override {
      std::lock_guard lock(owner->mutex_);
      owner->lines_ += line;
    }
    LogLines* owner;
  };
  // Mutable so the const count() can lock it; the sink writes from whatever thread logs.
  mutable std::mutex mutex_;
  std::string lines_;
  std::shared_ptr<log::Subscriber> previous_;
};

TEST_F(GstLoopbackTest, StunOverTlsIsLeftOutWithOneWarningPerSession) {
  LogLines logs;
  // Three STUN-over-TLS URLs over two servers, yet after session k exactly k warnings are
  // expected: one per session, not one per URL.
  PeerConnectionConfig config{
      .ice_servers = {{.urls = {"stuns:a.example", "stuns:b.example:5350"}},
                      {.urls = {"stun:127.0.0.1:3478", "stuns:c.example"}}}};
  for (int session = 1; session <= 2; ++session) {
    auto pc = await(
        stack->create_peer_connection(test_engine(), {}, config, std::make_shared<Recorder>()));
    ASSERT_TRUE(pc) << pc.error().text();
    EXPECT_EQ(logs.count("STUN over TLS is not supported"), session);
    EXPECT_TRUE(await((*pc)->close()));
  }
}

TEST_F(GstLoopbackTest, RemoteCandidatesAreCheckedAndFoundByMid) {
  auto made =
      await(stack->create_peer_connection(test_engine(), {}, {}, std::make_shared<Recorder>()));
  ASSERT_TRUE(made) << made.error().text();
  auto pc = *made;
  auto video = stack->create_sample_track(test_engine().codecs()[0], "screen", "corvane");
  ASSERT_TRUE(video);
  ASSERT_TRUE(await(pc->add_track(*video)));
  ASSERT_TRUE(await(pc->create_data_channel("control", {})));
  auto offer = await(pc->create_offer());
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_TRUE(await(pc->set_local_description(*offer)));
  // Two sections, video and data; cases below use index 2 and mids to hit both.
  const auto sections = media_sections(offer->sdp);
  ASSERT_EQ(sections.size(), 2u);

  const std::string host = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host";
  struct Case {
    std::string candidate;
    std::optional<std::uint16_t> index;
    std::optional<std::string> mid;
    std::string error;  // empty: taken
  };
  // In order, the accepted cases: index 0 with an empty mid, an "a="-prefixed line with extensions
  // at index 1, and the second section's mid. The failures are matched by a part of their message:
  // unknown mid, neither index nor mid, index 2 past the two sections, port 70000 above 65535, a
  // missing type, no "candidate:" prefix, and an extension without a value.
  const Case cases[] = {
      {host, 0, "", ""},
      {"a=" + host + " generation 0 ufrag Ab+/ network-id 1", 1, std::nullopt, ""},
      {host, std::nullopt, sections[1].mid, ""},
      {host, std::nullopt, "nope", "no media section has the mid \"nope\""},
      {host, std::nullopt, std::nullopt, "the candidate names neither an m-line index nor a mid"},
      {host, 2, std::nullopt, "the candidate's m-line index 2 names no media section"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 70000 typ host", 0, std::nullopt, "invalid port"},
      {"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ", 0, std::nullopt, "lacks fields"},
      {"1 1 udp 2122260223 127.0.0.1 50000 typ host", 0, std::nullopt, "does not begin with"},
      {host + " generation", 0, std::nullopt, "an extension lacks its value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    auto added = await(pc->add_ice_candidate(
        IceCandidate{.candidate = c.candidate, .sdp_mid = c.mid, .sdp_mline_index = c.index}));
    if (c.error.empty()) {
      EXPECT_TRUE(added) << added.error().text();
    } else {
      ASSERT_FALSE(added);
      EXPECT_NE(added.error().text().find(c.error), std::string::npos) << added.error().text();
    }
  }
  EXPECT_TRUE(await(pc->close()));
}

// A channel the viewer opens itself is named in the log once; what the viewer sends on it reaches
// nothing, and the agent's own channel goes on working. The channel stays open: closed, its stream
// would be free for the next one.
TEST_F(GstLoopbackTest, AChannelTheViewerOpensIsIgnored) {
  LogLines logs;
  auto recorder = std::make_shared<Recorder>();
  auto made = await(stack->create_peer_connection(test_engine(), {}, {}, recorder));
  ASSERT_TRUE(made) << made.error().text();
  auto pc = *made;
  auto control = await(pc->create_data_channel("control", {}));
  ASSERT_TRUE(control);
  auto offer = await(pc->create_offer());
  ASSERT_TRUE(offer) << offer.error().text();
  ASSERT_TRUE(await(pc->set_local_description(*offer)));
  testing::TestReceiver viewer;
  ASSERT_TRUE(await(pc->set_remote_description(viewer.answer(*offer))));
  ASSERT_TRUE(trickle_until(*pc, *recorder, viewer,
                            [&] { return viewer.snapshot().channels["control"].open; }))
      << "never connected";

  std::vector<DataChannelEvent> events;
  auto read_control = [&]() -> boost::asio::awaitable<void> {
    while (auto event = co_await (*control)->events().receive()) events.push_back(*event);
  };
  auto reader = async::spawn(io.get_executor(), read_control());
  // The viewer's own channel, announced in band, which the stack must log and otherwise ignore.
  viewer.open_channel("side door");
  const std::string warning =
      "WARN crv_webrtc: ignoring a data channel the remote side opened label=\"side door\"";
  // Sends are retried because send() returns false until the channel is open. The loop ends at the
  // first warning.
  ASSERT_TRUE(run_until([&] {
    viewer.send("side door", "knock");
    return logs.count(warning) > 0;
  })) << "the viewer's channel went unnoticed";
  // A hundred more messages must not produce a second warning, as checked below.
  for (int i = 0; i < 100; ++i) viewer.send("side door", "knock");

  ASSERT_TRUE(viewer.send("control", "v1"));
  ASSERT_TRUE(run_until([&] { return events.size() >= 2; }));
  // Exactly the opening and the one message: nothing sent on "side door" reaches the agent's
  // channel.
  EXPECT_EQ(events, (std::vector<DataChannelEvent>{
                        channel_event::Opened{},
                        channel_event::Message{.data = {'v', '1'}, .is_string = false}}));
  EXPECT_EQ(logs.count(warning), 1);
  EXPECT_FALSE(viewer.snapshot().channels["side door"].closed);
  viewer.vanish();
  EXPECT_TRUE(await(pc->close()));
}

// Weak references to a pipeline, every element in it and every pad of those: what of them is
// still alive, by name.
class PipelineWatch {
 public:
  // Only objects present at construction are watched; anything added to the pipeline later is not.
  explicit PipelineWatch(GstElement* pipeline) {
    watch(GST_OBJECT(pipeline));
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      watch(GST_OBJECT(element));
      GstIterator* pads = gst_element_iterate_pads(element);
      GValue pad = G_VALUE_INIT;
      while (gst_iterator_next(pads, &pad) == GST_ITERATOR_OK) {
        watch(GST_OBJECT(g_value_get_object(&pad)));
        g_value_reset(&pad);
      }
      g_value_unset(&pad);
      gst_iterator_free(pads);
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }
  ~PipelineWatch() {
    // Each GWeakRef lives on the heap, so its address stays put while the vector grows, and is
    // cleared here before it is freed.
    for (auto& [ref, name] : refs_) g_weak_ref_clear(ref.get());
  }
  PipelineWatch(const PipelineWatch&) = delete;
  PipelineWatch& operator=(const PipelineWatch&) = delete;

  [[nodiscard]] std::vector<std::string> alive() const {
    std::vector<std::string> out;
    for (const auto& [ref, name] : refs_) {
      // g_weak_ref_get gives a strong reference or null; the Ptr drops that reference at the end
      // of the check.
      if (gst::Ptr<GstObject> object(static_cast<GstObject*>(g_weak_ref_get(ref.get()))); object) {
        out.push_back(name);
      }
    }
    return out;
  }

 private:
  void watch(GstObject* object) {
    auto ref = std::make_unique<GWeakRef>();
    g_weak_ref_init(ref.get(), object);
    // The path is taken when watching starts, so a finalized object is still reported under the
    // name it had.
    gst::CharPtr name(gst_object_get_path_string(object));
    refs_.emplace_back(std::move(ref), name.get());
  }
  std::vector<std::pair<std::unique_ptr<GWeakRef>, std::string>> refs_;
};

// A closed peer connection gives back everything it made: its pipeline, webrtcbin and every
// element and pad in them are finalized, and with them go the threads and sockets of webrtcbin,
// libnice and the streams. A session as the agent has one: both tracks and both channels, media
// flowing, and a viewer that opens channels of its own. Its tracks may outlive it (the session
// holds them until its end).
TEST_F(GstLoopbackTest, AClosedPeerConnectionLeavesNothingBehind) {
  const auto engine = test_engine();
  std::vector<std::shared_ptr<LocalSampleTrack>> tracks;
  // A whole agent-like session. The watch is placed on the pipeline just before close, and the
  // tracks are handed out so they outlive the connection.
  auto run_session = [&](std::optional<PipelineWatch>& watch) {
    auto recorder = std::make_shared<Recorder>();
    InterceptorChain chain;
    chain.add(4000, NackResponder{});
    auto made = await(stack->create_peer_connection(test_engine(), std::move(chain), {}, recorder));
    ASSERT_TRUE(made) << made.error().text();
    auto pc = *made;
    auto video = stack->create_sample_track(engine.codecs()[0], "screen", "corvane");
    auto audio = stack->create_sample_track(engine.codecs()[1], "audio", "corvane");
    ASSERT_TRUE(video && audio);
    ASSERT_TRUE(await(pc->add_track(*video)));
    ASSERT_TRUE(await(pc->add_track(*audio)));
    auto control = await(pc->create_data_channel("control", {}));
    auto input = await(pc->create_data_channel("input", {}));
    ASSERT_TRUE(control && input);
    auto offer = await(pc->create_offer());
    ASSERT_TRUE(offer) << offer.error().text();
    ASSERT_TRUE(await(pc->set_local_description(*offer)));
    testing::TestReceiver viewer;
    ASSERT_TRUE(await(pc->set_remote_description(viewer.answer(*offer))));
    ASSERT_TRUE(trickle_until(*pc, *recorder, viewer, [&] {
      return viewer.snapshot().channels["control"].open;
    })) << "never connected";

    auto encoder = encode::openh264_encoder_new(30.0f, 500);
    ASSERT_TRUE(encoder);
    std::uint64_t n = 0;
    // Each poll encodes one frame and writes one audio sample, with nested awaits, until 5 video
    // frames are decoded.
    ASSERT_TRUE(run_until([&] {
      capture::Frame frame{.data = capture::synthetic_image(320, 240, n),
                           .timestamp = std::chrono::milliseconds(33 * n),
                           .width = 320,
                           .height = 240,
                           .stride = 320 * 4};
      ++n;
      if (auto unit = (*encoder)->encode(frame, false); unit && *unit) {
        await((*video)->write_sample(
            {.data = std::move((*unit)->data), .timestamp = clock.now(), .duration = 33ms}));
      }
      await((*audio)->write_sample(
          {.data = {0xFC, 0xFF, 0xFE}, .timestamp = clock.now(), .duration = 20ms}));
      return viewer.snapshot().video_frames >= 5;
    }));
    // Twenty viewer-opened channels; the control send after them shows the agent's own channel
    // still works.
    for (int i = 0; i < 20; ++i) viewer.open_channel("side door " + std::to_string(i));
    ASSERT_TRUE(await((*control)->send({'c'})));
    ASSERT_TRUE(run_until([&] { return !viewer.snapshot().channels["control"].received.empty(); }));
    watch.emplace(gst::pipeline_for_testing(*pc));
    tracks = {*video, *audio};
    ASSERT_TRUE(await(pc->close()));
  };

  // What the process holds once the threads of what ended have gone (a streaming thread waits
  // half a second for more work): the same twice, 600 ms apart.
  auto settled_usage = [&] {
    std::optional<ProcessUsage> last;
    std::optional<ProcessUsage> now;
    run_until([&] {
      last = std::exchange(now, current_process_usage().value_or(ProcessUsage{}));
      run_until([] { return false; }, 600ms);
      return last == now;
    });
    return *now;
  };

  // One session first: what GStreamer makes once for the whole process is made by then.
  std::optional<PipelineWatch> watch;
  // The first session makes GStreamer's process-wide objects, so the baseline taken after it holds
  // them already.
  run_session(watch);
  const ProcessUsage before = settled_usage();

  run_session(watch);
  // The watch now holds the second session's pipeline, since emplace replaced the first.
  ASSERT_TRUE(watch);
  // While the tracks are held, their appsrcs (and their pads) are all that is left.
  std::vector<std::string> alive;
  EXPECT_TRUE(run_until([&] {
    alive = watch->alive();
    return std::ranges::all_of(alive, [](const std::string& name) {
      return name.find("/GstAppSrc:") != std::string::npos;
    });
  })) << alive.size() << " outlived the close, among them " << alive.front();
  // Two tracks, each an appsrc with its one source pad: 4 objects.
  EXPECT_EQ(alive.size(), 4u);
  // Dropping the tracks must leave nothing of the pipeline alive.
  tracks.clear();
  EXPECT_TRUE(run_until([&] {
    alive = watch->alive();
    return alive.empty();
  })) << alive.size() << " outlived the tracks, among them " << alive.front();
  const ProcessUsage after = settled_usage();
  // Descriptors and threads must return exactly to the baseline taken after the first session.
  EXPECT_EQ(after.handles, before.handles) << "descriptors";
  EXPECT_EQ(after.threads, before.threads) << "threads";
}

}  // namespace
}  // namespace crv::webrtc
