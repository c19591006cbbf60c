#include "crv-agent/signaling/signaling_writer.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/async/fake_clock.h"
#include "base/async/notify.h"
#include "base/async/task.h"
#include "base/async/test_support.h"

namespace crv {
namespace {

namespace out = outgoing;
using async::run_until_idle;

// Records every text; the write numbered `fail_at` (0-based) and every later one fails. While
// `hold` is set, each write waits for a permit of `release`.
class FakeSink final : public SignalingSink {
 public:
  boost::asio::awaitable<Result<void>> send_text(std::string text) override {
    ++calls;
    if (hold) co_await release.notified();
    if (calls > fail_at) co_return fail("connection reset");
    texts.push_back(std::move(text));
    co_return Result<void>();
  }

  std::vector<std::string> texts;
  std::size_t calls = 0;
  std::size_t fail_at = SIZE_MAX;
  bool hold = false;
  async::Notify release;
};

struct Connection {
  boost::asio::io_context io;
  std::shared_ptr<FakeSink> sink = std::make_shared<FakeSink>();
  OutgoingSender sender;
  std::shared_ptr<async::testing::Outcome<Result<void>>> writer;

  Connection() {
    auto [tx, rx] = async::make_queue<Outgoing>();
    sender = std::move(tx);
    // As the run does it: the hello is queued before the writer starts.
    EXPECT_TRUE(send_outgoing(sender, out::HelloSupportHost{"host-1", "secret"}));
    writer = async::testing::start(io, run_signaling_writer(sink, std::move(rx)));
  }
};

const char kHello[] =
    R"({"type":"hello","protocolVersion":1,"kind":"support-host","supportHostId":"host-1",)"
    R"("hostSecret":"secret","agentVersion":"0.1.7"})";

TEST(SignalingWriter, WritesEachMessageInQueueOrderAndEndsWhenTheQueueCloses) {
  Connection c;
  OutgoingSender session = c.sender;  // a second producer, as a session's peer connection
  EXPECT_TRUE(send_outgoing(session, out::SessionAccept{"s1", Grant{true, false, false}}));
  EXPECT_TRUE(send_outgoing(c.sender, out::SupportRefresh{}));
  EXPECT_TRUE(send_outgoing(session, out::SessionEnd{"s1", EndReason::Host}));
  run_until_idle(c.io);
  EXPECT_EQ(c.sink->texts, (std::vector<std::string>{
                               kHello,
                               R"({"type":"session.accept","sessionId":"s1",)"
                               R"("granted":{"control":true,"clipboard":false,"audio":false}})",
                               R"({"type":"support.refresh"})",
                               R"({"type":"session.end","sessionId":"s1","reason":"HOST"})",
                           }));
  EXPECT_FALSE(c.writer->done);

  // Closing the queue still writes what was queued before.
  EXPECT_TRUE(send_outgoing(session, out::SupportRefresh{}));
  session.close();
  c.sender.close();
  run_until_idle(c.io);
  ASSERT_TRUE(c.writer->done);
  ASSERT_TRUE(c.writer->value.has_value());
  EXPECT_TRUE(c.writer->value->has_value());
  EXPECT_EQ(c.sink->texts.size(), 5u);
}

TEST(SignalingWriter, TakesTheNextMessageOnlyAfterTheLastWasFlushed) {
  Connection c;
  c.sink->hold = true;
  EXPECT_TRUE(send_outgoing(c.sender, out::SupportRefresh{}));
  run_until_idle(c.io);
  EXPECT_EQ(c.sink->calls, 1u);
  EXPECT_TRUE(c.sink->texts.empty());

  c.sink->release.notify_one();
  run_until_idle(c.io);
  EXPECT_EQ(c.sink->calls, 2u);
  EXPECT_EQ(c.sink->texts, std::vector<std::string>{kHello});
}

TEST(SignalingWriter, EndsWithTheWriteErrorAndRefusesLaterMessages) {
  Connection c;
  c.sink->fail_at = 1;
  EXPECT_TRUE(send_outgoing(c.sender, out::SupportRefresh{}));
  EXPECT_TRUE(send_outgoing(c.sender, out::SupportRefresh{}));
  run_until_idle(c.io);
  ASSERT_TRUE(c.writer->done);
  ASSERT_FALSE(c.writer->value.value().has_value());
  EXPECT_EQ(c.writer->value->error().text(), "connection reset");
  EXPECT_EQ(c.sink->calls, 2u) << "nothing is written after the failed write";

  EXPECT_FALSE(send_outgoing(c.sender, out::SessionEnd{"s1", EndReason::Host}));
  run_until_idle(c.io);
  EXPECT_EQ(c.sink->texts, std::vector<std::string>{kHello});
}

TEST(SignalingWriter, AbortedWriterDropsWhatIsQueued) {
  boost::asio::io_context io;
  auto sink = std::make_shared<FakeSink>();
  auto [sender, receiver] = async::make_queue<Outgoing>();
  sink->hold = true;
  EXPECT_TRUE(send_outgoing(sender, out::SupportRefresh{}));
  EXPECT_TRUE(send_outgoing(sender, out::SessionEnd{"s1", EndReason::Host}));
  auto writer = async::spawn(io.get_executor(), run_signaling_writer(sink, std::move(receiver)));
  run_until_idle(io);
  EXPECT_EQ(sink->calls, 1u);

  writer.abort();
  run_until_idle(io);
  EXPECT_TRUE(writer.is_finished());
  EXPECT_TRUE(sink->texts.empty());
  EXPECT_FALSE(send_outgoing(sender, out::SupportRefresh{}));
}

}  // namespace
}  // namespace crv
