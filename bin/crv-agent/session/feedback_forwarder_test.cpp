#include "crv-agent/session/feedback_forwarder.h"

#include <gtest/gtest.h>

#include "webrtc/rtcp.h"

namespace crv {
namespace {

namespace rtcp = webrtc::rtcp;

TEST(FeedbackForwarder, LetsOnlyPliFirAndReportsWithBlocksThrough) {
  const rtcp::ReceptionReport block[] = {{.ssrc = 7, .fraction_lost = 12}};
  const std::uint32_t fir_ssrc[] = {7};
  const std::uint16_t lost[] = {100, 101};
  const auto rr = rtcp::build_receiver_report(1, block);
  const auto empty_rr = rtcp::build_receiver_report(1, {});
  const auto sr = rtcp::build_sender_report(1);
  const auto pli = rtcp::build_pli(1, 7);
  const auto fir = rtcp::build_fir(1, fir_ssrc);
  const auto nack = rtcp::build_generic_nack(1, 7, lost);
  const auto remb =
      rtcp::build_packet(rtcp::kPayloadFeedback, rtcp::kFmtAfb, std::vector<std::uint8_t>(12));
  const auto twcc = rtcp::build_packet(rtcp::kTransportFeedback, rtcp::kFmtTransportCc,
                                       std::vector<std::uint8_t>(16));
  const auto sdes = rtcp::build_packet(rtcp::kSourceDescription, 1, std::vector<std::uint8_t>(8));
  const auto bye = rtcp::build_packet(rtcp::kBye, 1, std::vector<std::uint8_t>(4));
  struct Case {
    const char* name;
    std::vector<std::uint8_t> compound;
    std::optional<std::vector<std::uint8_t>> kept;
  };
  const Case cases[] = {
      {"sender report and receiver report", rtcp::concat({sr, rr}), rr},
      {"only a NACK", nack, std::nullopt},
      {"receiver report without blocks", rtcp::concat({empty_rr, sdes}), std::nullopt},
      {"PLI and FIR keep their order", rtcp::concat({rr, sdes, fir, remb, pli}),
       rtcp::concat({rr, fir, pli})},
      {"transport-wide feedback, REMB, BYE", rtcp::concat({twcc, remb, bye}), std::nullopt},
      {"malformed", {0x80, 0xC9, 0x00, 0x09}, std::nullopt},
  };
  FeedbackForwarder forwarder;
  for (const auto& c : cases) {
    EXPECT_EQ(filter_feedback(c.compound), c.kept) << c.name;
    EXPECT_EQ(forwarder.incoming_rtcp(c.compound), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace crv
