#include "crv-agent/session/remote_description.h"

#include <gtest/gtest.h>

#include "crv-agent/session/session_test_support.h"
#include "webrtc/fake_stack.h"

namespace crv {
namespace {

using testing::run_now;

TEST(RemoteDescription, AppliesTheViewersAnswerAndCandidates) {
  boost::asio::io_context io;
  webrtc::FakeWebRtcStack stack;
  auto pc_made = *run_now(io, stack.create_peer_connection({}, {}, {}, nullptr));
  ASSERT_TRUE(pc_made);
  auto& pc = **pc_made;
  auto* fake = stack.last().get();

  ASSERT_TRUE(*run_now(io, apply_remote_description(pc, {R"({"sdp":"v=0\r\n","type":"answer"})"})));
  EXPECT_EQ(fake->remote_description,
            (webrtc::SessionDescription{.type = webrtc::SdpType::Answer, .sdp = "v=0\r\n"}));
  auto unknown = *run_now(io, apply_remote_description(pc, {R"({"sdp":"v=0","type":"Answer"})"}));
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().text().starts_with("unknown variant `Answer`"))
      << unknown.error().text();

  ASSERT_TRUE(*run_now(io, add_remote_candidate(pc, {R"({"candidate":""})"})));
  EXPECT_TRUE(fake->remote_candidates.empty()) << "an empty candidate touches nothing";
  ASSERT_TRUE(*run_now(
      io,
      add_remote_candidate(
          pc,
          {R"({"candidate":"candidate:1 1 udp 1 192.0.2.9 5000 typ host","sdpMid":"0","sdpMLineIndex":0})"})));
  ASSERT_EQ(fake->remote_candidates.size(), 1u);
  EXPECT_EQ(fake->remote_candidates[0],
            (webrtc::IceCandidate{.candidate = "candidate:1 1 udp 1 192.0.2.9 5000 typ host",
                                  .sdp_mid = "0",
                                  .sdp_mline_index = 0,
                                  .username_fragment = std::nullopt}));

  stack.failures->fail(webrtc::FakeOp::AddIceCandidate, "refused");
  auto refused = *run_now(io, add_remote_candidate(pc, {R"({"candidate":"candidate:2"})"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "refused");
}

}  // namespace
}  // namespace crv
