/*
 * Builds RTCP packets with the builders, splits them with split_compound and reads them with
 * parse_feedback or parse_generic_nack, so each test also checks that builder and parser agree.
 * Further tests pin down how feedback_by_ssrc routes feedback, the order and stopping rule of
 * InterceptorChain, and how RtpHistory replaces packets across the sequence wrap.
 */
#include "webrtc/rtcp.h"

#include <gtest/gtest.h>

#include "webrtc/interceptor.h"
#include "webrtc/rtp_history.h"
#include "webrtc/stack_support.h"

namespace crv::webrtc::rtcp {
namespace {

TEST(RtcpCompound, SplitsPacketsAndRejectsBrokenHeaders) {
  const auto sr = build_sender_report(7);
  const auto pli = build_pli(1, 2);
  const auto compound = concat({sr, pli});
  auto packets = split_compound(compound);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 2u);
  EXPECT_EQ((*packets)[0].type, kSenderReport);
  EXPECT_EQ((*packets)[1].type, kPayloadFeedback);
  EXPECT_EQ((*packets)[1].count, kFmtPli);

  // Dropping the last byte leaves the PLI's declared length one byte past the end.
  auto cut = compound;
  cut.pop_back();
  EXPECT_FALSE(split_compound(cut)) << "length beyond the end";
  auto bad_version = compound;
  // The version sits in the top two bits of the first byte; 0x40 gives version 1 instead of 2.
  bad_version[0] = 0x40;
  EXPECT_FALSE(split_compound(bad_version));
  auto trailing = compound;
  // A lone extra byte, fewer than the four a header needs, invalidates the whole compound rather
  // than being ignored.
  trailing.push_back(0x80);
  EXPECT_FALSE(split_compound(trailing)) << "bytes too short for a header";
  EXPECT_FALSE(split_compound({}));
}

TEST(RtcpFeedback, ReadsPliFirAndReceiverReportsOnly) {
  const ReceptionReport blocks[] = {{.ssrc = 10, .fraction_lost = 30, .highest_sequence = 5},
                                    {.ssrc = 11, .fraction_lost = 0}};
  const std::uint32_t fir_ssrcs[] = {10, 12};
  const std::uint16_t lost[] = {1};
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packet;
    std::optional<Feedback> expected;
  };
  // The last two cases have valid headers: REMB is a PSFB kind the reader skips, and the cut-short
  // RR announces one report block but carries only 8 body bytes.
  const Case cases[] = {
      {"pli", build_pli(1, 10), PictureLossIndication{.sender_ssrc = 1, .media_ssrc = 10}},
      {"fir", build_fir(1, fir_ssrcs), FullIntraRequest{.sender_ssrc = 1, .ssrcs = {10, 12}}},
      {"rr", build_receiver_report(1, blocks),
       ReceiverReport{.sender_ssrc = 1, .reports = {blocks[0], blocks[1]}}},
      {"rr without blocks", build_receiver_report(1, {}), std::nullopt},
      {"sr", build_sender_report(1), std::nullopt},
      {"nack", build_generic_nack(1, 10, lost), std::nullopt},
      {"remb", build_packet(kPayloadFeedback, kFmtAfb, std::vector<std::uint8_t>(12)),
       std::nullopt},
      {"rr cut short", build_packet(kReceiverReport, 1, std::vector<std::uint8_t>(8)),
       std::nullopt},
  };
  // Every case is split first, so each built packet must also pass as a one-packet compound;
  // front() is that packet.
  for (const auto& c : cases) {
    auto packets = split_compound(c.packet);
    ASSERT_TRUE(packets) << c.name;
    EXPECT_EQ(parse_feedback(packets->front()), c.expected) << c.name;
  }
}

TEST(RtcpFeedback, GenericNackListsEveryLostNumber) {
  // The numbers cross the wrap from 65535 to 0 and leave gaps wider than 16, the reach of one FCI
  // bitmask, so the round trip needs several FCI entries.
  const std::uint16_t lost[] = {65534, 65535, 0, 3, 17, 40};
  const auto packet = build_generic_nack(1, 9, lost);
  auto packets = split_compound(packet);
  ASSERT_TRUE(packets);
  auto nack = parse_generic_nack(packets->front());
  ASSERT_TRUE(nack);
  EXPECT_EQ(nack->media_ssrc, 9u);
  EXPECT_EQ(nack->lost, std::vector<std::uint16_t>(std::begin(lost), std::end(lost)));
}

TEST(RtcpFeedback, GoesToEveryTrackItNames) {
  const ReceptionReport blocks[] = {{.ssrc = 10}, {.ssrc = 20}};
  const auto compound =
      concat({build_receiver_report(1, blocks), build_pli(1, 20), build_sender_report(5)});
  // The receiver report counts for both of its block SSRCs and the sender report for none, so SSRC
  // 20 collects the RR and then the PLI, in packet order.
  const auto routed = feedback_by_ssrc(compound);
  ASSERT_EQ(routed.size(), 2u);
  EXPECT_EQ(routed[0].first, 10u);
  EXPECT_EQ(routed[0].second.size(), 1u);
  EXPECT_EQ(routed[1].first, 20u);
  ASSERT_EQ(routed[1].second.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<PictureLossIndication>(routed[1].second[1]));
}

// A stage that records its turn and hands the compound on or consumes it.
struct Stage : RtcpInterceptor {
  Stage(std::vector<int>& order, int id, bool consume) : order(order), id(id), consume(consume) {}
  // Logs its id on every call; a consuming stage returns nullopt, which the test expects to end
  // the chain.
  std::optional<std::vector<std::uint8_t>> incoming_rtcp(std::vector<std::uint8_t> c) override {
    order.push_back(id);
    if (consume) return std::nullopt;
    return c;
  }
  std::vector<int>& order;
  int id;
  bool consume;
};

TEST(InterceptorChain, RunsStagesInAscendingPositionAndStopsWhenOneConsumes) {
  std::vector<int> order;
  InterceptorChain chain;
  chain.add(300, std::make_shared<Stage>(order, 3, false));
  chain.add(100, std::make_shared<Stage>(order, 1, false));
  chain.add(200, NackResponder{});
  // NackResponder at 200 logs nothing, so only stages 1 and 3 appear; 3 appearing shows the
  // compound passed through it.
  EXPECT_TRUE(chain.incoming_rtcp({1, 2, 3, 4}));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));

  order.clear();
  chain.add(100, std::make_shared<Stage>(order, 9, true));  // replaces position 100
  EXPECT_FALSE(chain.incoming_rtcp({1, 2, 3, 4}));
  EXPECT_EQ(order, (std::vector<int>{9}));
  EXPECT_NE(chain.find<NackResponder>(), nullptr);
  EXPECT_EQ(chain.find<SenderReports>(), nullptr);
}

TEST(RtpHistory, KeepsTheLastPacketsAcrossTheWrap) {
  RtpHistory<int> history(1000);  // rounded up to 1024
  EXPECT_EQ(history.capacity(), 1024u);
  for (int i = 0; i < 2048; ++i) history.record(static_cast<std::uint16_t>(65000 + i), i);
  ASSERT_NE(history.find(static_cast<std::uint16_t>(65000 + 2047)), nullptr);
  EXPECT_EQ(*history.find(static_cast<std::uint16_t>(65000 + 2047)), 2047);
  EXPECT_EQ(*history.find(static_cast<std::uint16_t>(65000 + 1024)), 1024);
  // Record 1023 shares slot (65000 + 1023) & 1023 with record 2047, exactly 1024 numbers later,
  // which overwrote it.
  EXPECT_EQ(history.find(static_cast<std::uint16_t>(65000 + 1023)), nullptr) << "overwritten";
  // The last number written is 65000 + 2047 = 67047, which wraps to 1511, so 2000 was never
  // recorded and its slot holds another number.
  EXPECT_EQ(history.find(2000), nullptr) << "never sent";
}

}  // namespace
}  // namespace crv::webrtc::rtcp
