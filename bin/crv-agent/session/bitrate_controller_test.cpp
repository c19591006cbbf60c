#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/async/fake_clock.h"
#include "base/async/test_support.h"
#include "crv-agent/lib/log_capture.h"
#include "crv-agent/session/peer_session.h"
#include "crv-agent/session/session_tasks.h"
#include "webrtc/fake_stack.h"

namespace crv {
namespace {

using namespace std::chrono_literals;
using webrtc::rtcp::Feedback;
using webrtc::rtcp::FullIntraRequest;
using webrtc::rtcp::PictureLossIndication;
using webrtc::rtcp::ReceiverReport;

constexpr std::uint32_t kVideoSsrc = 0x1111;
constexpr std::uint32_t kAudioSsrc = 0x2222;

Feedback report(std::uint8_t fraction_lost, std::uint32_t ssrc = kVideoSsrc) {
  return ReceiverReport{.sender_ssrc = 9,
                        .reports = {{.ssrc = ssrc, .fraction_lost = fraction_lost}}};
}

// The controller of one session, with the viewer's RTCP played by the test.
class Controller {
 public:
  explicit Controller(std::uint32_t start_kbps, std::uint32_t configured_kbps = 8000) {
    rtcp_ = *track_->take_rtcp_sender();
    auto [commands, receiver] = media::make_media_commands();
    commands_.emplace(std::move(receiver));
    done_ = async::testing::start(
        io_, run_bitrate_controller({.media_commands = std::move(commands),
                                     .keyframe_request = keyframe,
                                     .start_kbps = start_kbps,
                                     .max_kbps = configured_kbps,
                                     .min_kbps = bitrate_floor_kbps(configured_kbps),
                                     .video_track = track_,
                                     .video_ssrc = kVideoSsrc,
                                     .clock = &clock}));
    async::run_until_idle(io_);
  }

  // Taken off the media queue after each batch, where a newer bitrate would replace a waiting one.
  void receive(std::vector<Feedback> batch) {
    rtcp_.send(std::move(batch));
    async::run_until_idle(io_);
    while (auto command = commands_->try_receive()) {
      sent_.push_back(std::get<media::SetBitrate>(*command).kbps);
    }
  }
  // The bitrates sent to the media worker since the last call.
  std::vector<std::uint32_t> bitrates() { return std::exchange(sent_, {}); }
  void close_track() {
    rtcp_.close();
    async::run_until_idle(io_);
  }
  [[nodiscard]] bool done() const { return done_->done; }

  async::FakeClock clock;
  media::Flag keyframe = std::make_shared<std::atomic<bool>>(false);

 private:
  boost::asio::io_context io_;
  std::shared_ptr<webrtc::FakeSampleTrack> track_ =
      std::make_shared<webrtc::FakeSampleTrack>(video_codec(), "screen", "corvane");
  async::Sender<webrtc::RtcpBatch> rtcp_;
  std::optional<async::ThreadReceiver<media::MediaCommand>> commands_;
  std::vector<std::uint32_t> sent_;
  std::shared_ptr<async::testing::Outcome<void>> done_;
};

TEST(BitrateController, FloorIsAQuarterOfTheConfiguredRateButNotBelow500) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {8000, 2000}, {2003, 500}, {1000, 500}, {300, 300}, {0, 0}, {4'000'000'000, 1'000'000'000}};
  for (const auto& [configured, floor] : cases) {
    EXPECT_EQ(bitrate_floor_kbps(configured), floor) << configured;
  }
}

TEST(BitrateController, OneReportMovesTheBitrateByItsLoss) {
  struct Case {
    std::uint32_t start;
    std::uint8_t fraction_lost;
    std::optional<std::uint32_t> sent;  // none: the bitrate holds
  };
  const Case cases[] = {
      {8000, 255, 5600},         {8000, 30, 5600},        {8000, 26, 5600},  // x 0.7
      {8000, 25, 7200},          {8000, 6, 7200},                            // x 0.9
      {8000, 5, std::nullopt},   {8000, 3, std::nullopt},                    // hold
      {5600, 2, 6098},           {5600, 0, 6098},                            // x 1.08 + 50
      {8000, 0, std::nullopt},                                               // at the ceiling
      {7500, 0, 8000},           {2500, 30, 2000},                           // clamped
      {2000, 255, std::nullopt},                                             // at the floor
      {3333, 26, 2333},          {3333, 2, 3649},                            // fractions dropped
  };
  for (const auto& c : cases) {
    Controller controller(c.start);
    controller.receive({report(c.fraction_lost)});
    const auto want = c.sent ? std::vector<std::uint32_t>{*c.sent} : std::vector<std::uint32_t>{};
    EXPECT_EQ(controller.bitrates(), want)
        << "from " << c.start << " with fraction lost " << int{c.fraction_lost};
  }
}

TEST(BitrateController, LogsEachChangeAndFollowsItsOwnBitrate) {
  testing::LogCapture log;
  Controller controller(8000);
  for (int i = 0; i < 5; ++i) controller.receive({report(30)});
  // 1920 is below the floor; at the floor nothing changes.
  EXPECT_EQ(controller.bitrates(), (std::vector<std::uint32_t>{5600, 3920, 2744, 2000}));
  EXPECT_EQ(
      log.count("DEBUG crv_agent::session: video bitrate adjusted kbps=5600 fraction_lost=30\n"), 1)
      << log.text();
  EXPECT_EQ(log.count("video bitrate adjusted"), 4);
}

TEST(BitrateController, RaisesAtMostOnceASecondCountingRaisesCutByTheCeiling) {
  Controller controller(8000);
  controller.receive({report(0)});  // clamped to 8000: nothing sent, but the second starts
  controller.receive({report(30)});
  EXPECT_EQ(controller.bitrates(), std::vector<std::uint32_t>{5600});

  controller.clock.advance(999ms);
  controller.receive({report(0)});
  EXPECT_TRUE(controller.bitrates().empty()) << "within the second of the clamped raise";

  controller.clock.advance(1ms);
  controller.receive({report(0), report(0)});  // two reports of the same second
  controller.clock.advance(500ms);
  controller.receive({report(2)});
  EXPECT_EQ(controller.bitrates(), std::vector<std::uint32_t>{6098});

  // A decrease does not delay the next raise once the second is over.
  controller.clock.advance(500ms);
  controller.receive({report(30)});
  controller.receive({report(0)});
  EXPECT_EQ(controller.bitrates(), (std::vector<std::uint32_t>{4268, 4659}));
}

TEST(BitrateController, ActsOnTheVideoStreamsFeedbackOnly) {
  Controller controller(8000);
  controller.receive({ReceiverReport{
      .sender_ssrc = 9,
      .reports = {{.ssrc = kAudioSsrc, .fraction_lost = 255}, {.ssrc = 7, .fraction_lost = 255}}}});
  EXPECT_TRUE(controller.bitrates().empty());
  EXPECT_FALSE(controller.keyframe->load());

  // A compound with a picture-loss indication and a report: both take effect.
  controller.receive({PictureLossIndication{.sender_ssrc = 9, .media_ssrc = kVideoSsrc},
                      ReceiverReport{.sender_ssrc = 9,
                                     .reports = {{.ssrc = kAudioSsrc, .fraction_lost = 0},
                                                 {.ssrc = kVideoSsrc, .fraction_lost = 30}}}});
  EXPECT_TRUE(controller.keyframe->exchange(false));
  EXPECT_EQ(controller.bitrates(), std::vector<std::uint32_t>{5600});

  controller.receive({FullIntraRequest{.sender_ssrc = 9, .ssrcs = {kVideoSsrc}}});
  EXPECT_TRUE(controller.keyframe->load());
}

TEST(BitrateController, EndsWhenTheTracksRtcpEnds) {
  Controller controller(8000);
  EXPECT_FALSE(controller.done());
  controller.close_track();
  EXPECT_TRUE(controller.done());
}

}  // namespace
}  // namespace crv
