#include "crv-agent/media/media_pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "crv-agent/media/media_test_support.h"

namespace crv::media {
namespace {

using namespace testing;  // the fakes
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Runs `body` as a coroutine on a private io_context until it has ended.
template <typename F>
void run_coroutine(F body) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(body), boost::asio::detached);
  io.run();
}

Result<MediaPipeline> start(async::BoundedSender<encode::EncodedFrame> frames,
                            const FakePlatform& fakes) {
  std::optional<Result<MediaPipeline>> result;
  run_coroutine([&]() -> boost::asio::awaitable<void> {
    result.emplace(co_await start_media_pipeline({}, std::move(frames), fakes.platform()));
  });
  return std::move(*result);
}

// Waits for the next value after `since`; nullopt once the channel closed without one.
std::optional<async::Versioned<capture::MonitorInfo>> next_monitor(
    const async::WatchReceiver<capture::MonitorInfo>& channel, std::uint64_t since) {
  std::optional<async::Versioned<capture::MonitorInfo>> out;
  run_coroutine([&]() -> boost::asio::awaitable<void> { out = co_await channel.changed(since); });
  return out;
}

void wait_until_closed(const async::WatchReceiver<capture::MonitorInfo>& channel) {
  std::uint64_t seen = 0;
  while (auto next = next_monitor(channel, seen)) seen = next->version;
}

// What is left on the frame queue once every sender has gone.
std::size_t drain_until_closed(async::Receiver<encode::EncodedFrame>& frames) {
  std::size_t n = 0;
  run_coroutine([&]() -> boost::asio::awaitable<void> {
    while (co_await frames.receive()) ++n;
  });
  return n;
}

TEST(MediaPipelineTest, NextWorkerRunsOnAFreshThreadWithTheSessionsEnds) {
  FakePlatform fakes;
  LogRecorder log;
  fakes.desktop->add(FakeDesktop::stays());
  fakes.desktop->add(FakeDesktop::fails("OpenInputDesktop: Access is denied. (0x80070005)"));
  fakes.desktop->add(FakeDesktop::switched("Winlogon"));
  fakes.screen->add(Image{0ns});
  auto [frames_tx, frames_rx] = async::make_bounded_queue<encode::EncodedFrame>(2);

  auto pipeline = start(std::move(frames_tx), fakes);
  ASSERT_TRUE(pipeline.has_value()) << pipeline.error().text();
  EXPECT_EQ(pipeline->active_monitor().get().value, test_monitor(0));
  // The second worker publishes its monitor on the channel the session already holds.
  const auto published = next_monitor(pipeline->active_monitor(), 0);
  ASSERT_TRUE(published.has_value());
  EXPECT_EQ(published->value, test_monitor(0));
  pipeline->stop();

  EXPECT_TRUE(pipeline->active_monitor().is_closed());
  EXPECT_TRUE(pipeline->cursor().is_closed());
  EXPECT_EQ(drain_until_closed(frames_rx), 1u);  // the first worker's one image
  const auto requests = fakes.screen->requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r, (CapturerRequest{Backend::Duplication, std::nullopt}));
    EXPECT_THAT(r.thread, StartsWith("crv-media-worke"));  // Linux keeps 15 bytes of a name
  }
  ASSERT_EQ(fakes.encoder->created.size(), 2u);
  EXPECT_EQ(fakes.encoder->created[1].kbps, 8000u);
  EXPECT_THAT(
      log.lines(),
      ElementsAre("INFO crv_agent::media: video encoder selected encoder=\"Fake H.264\"",
                  "INFO crv_agent::media: moving capture to a fresh thread for the new desktop "
                  "reason=\"OpenInputDesktop: Access is denied. (0x80070005)\"",
                  "INFO crv_agent::media: capture thread on the input desktop desktop=\"Winlogon\"",
                  "INFO crv_agent::media: video encoder selected encoder=\"Fake H.264\"",
                  "INFO crv_agent::media: media pipeline stopped sent=0 dropped=0"));
}

TEST(MediaPipelineTest, LaterWorkerThatCannotStartEndsThePipeline) {
  FakePlatform fakes;
  LogRecorder log;
  fakes.desktop->add(FakeDesktop::stays());
  fakes.desktop->add(FakeDesktop::fails("OpenInputDesktop: Access is denied. (0x80070005)"));
  fakes.screen->add(Image{0ns});
  fakes.screen->add([&] {
    fakes.screen->fail_next(Backend::Duplication, CaptureError::unsupported("no DXGI 1.2"));
    fakes.screen->fail_next(Backend::Gdi, CaptureError::os("BitBlt: no desktop"));
  });
  auto [frames_tx, frames_rx] = async::make_bounded_queue<encode::EncodedFrame>(2);

  auto pipeline = start(std::move(frames_tx), fakes);
  ASSERT_TRUE(pipeline.has_value());
  wait_until_closed(pipeline->active_monitor());
  EXPECT_EQ(drain_until_closed(frames_rx), 1u);
  pipeline->stop();  // joins crv-media: every channel has been closed by then
  EXPECT_TRUE(pipeline->cursor().is_closed());

  EXPECT_THAT(log.with("restarting capture failed"),
              ElementsAre("ERROR crv_agent::media: restarting capture failed error=\"os error: "
                          "BitBlt: no desktop\""));
  EXPECT_THAT(log.with("media pipeline stopped"), ::testing::IsEmpty());
}

TEST(MediaPipelineTest, StartFailsWithTheSetUpErrorOrWhenTheThreadEndsWithoutAnswer) {
  const CaptureError no_gdi = CaptureError::os("BitBlt: no desktop");
  struct Case {
    const char* name;
    bool throws;
    std::string error;
  };
  for (const Case& c : {Case{"set-up error", false, "os error: BitBlt: no desktop"},
                        Case{"no answer", true, "receiving on a closed channel"}}) {
    SCOPED_TRACE(c.name);
    FakePlatform fakes;
    if (c.throws) {
      fakes.screen->throw_next();
    } else {
      fakes.screen->fail_next(Backend::Duplication, CaptureError::unsupported("no DXGI 1.2"));
      fakes.screen->fail_next(Backend::Gdi, no_gdi);
    }
    auto [frames_tx, frames_rx] = async::make_bounded_queue<encode::EncodedFrame>(2);

    auto pipeline = start(std::move(frames_tx), fakes);

    ASSERT_FALSE(pipeline.has_value());
    EXPECT_EQ(pipeline.error().text(), c.error);
    if (!c.throws) {
      EXPECT_THAT(pipeline.error().find<CaptureError>(), ::testing::Pointee(no_gdi));
    }
    EXPECT_EQ(drain_until_closed(frames_rx), 0u);  // the pipeline let go of the queue
  }
}

}  // namespace
}  // namespace crv::media
