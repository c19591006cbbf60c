#include "webrtc/sdp.h"

#include <gtest/gtest.h>

namespace crv::webrtc {
namespace {

constexpr std::string_view kOffer =
    "v=0\r\n"
    "a=group:BUNDLE video0 audio1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
    "a=mid:video0\r\n"
    "a=rtpmap:102 H264/90000\r\n"
    "a=fmtp:102 "
    "packetization-mode=1;sprop-parameter-sets=Z0LAH9kA,aM4G4g==;profile-level-id=42e01f\r\n"
    "a=ssrc:1111 msid:user1@host-1 webrtctransceiver0\r\n"
    "a=ssrc:1111 cname:user1@host-1\r\n"
    "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=mid:audio1\r\n"
    "a=rtpmap:111 OPUS/48000/2\r\n"
    "a=fmtp:111 minptime=10;useinbandfec=1;stereo=1;sprop-stereo=1;sprop-maxcapturerate=48000\r\n"
    "a=fmtp:112 sprop-stereo=1\r\n"
    "a=ssrc:2222 cname:user1@host-1\r\n";

TEST(Sdp, StripsSpropParametersOnly) {
  const auto sections = media_sections(strip_sprop_parameters(kOffer));
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].fmtp.at(102), "packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(sections[1].fmtp.at(111), "minptime=10;useinbandfec=1;stereo=1");
  EXPECT_FALSE(sections[1].fmtp.contains(112)) << "a line left empty goes";
}

TEST(Sdp, SetsTrackIdsInTheSectionOfEachSsrc) {
  const TrackIds tracks[] = {{1111, "corvane", "screen"}, {2222, "corvane", "audio"}};
  const std::string edited = set_track_ids(kOffer, tracks);
  const auto sections = media_sections(edited);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].msids, std::vector<std::string>{"corvane screen"});
  EXPECT_EQ(sections[0].ssrc_msids, std::vector<std::string>{"corvane screen"});
  EXPECT_EQ(sections[1].msids, std::vector<std::string>{"corvane audio"});
  EXPECT_EQ(sections[0].ssrcs, std::vector<std::uint32_t>{1111});
  EXPECT_NE(edited.find("a=msid:corvane screen\r\na=ssrc:1111 msid:corvane screen\r\n"),
            std::string::npos);
  EXPECT_EQ(session_attributes(edited, "group"), std::vector<std::string>{"BUNDLE video0 audio1"});
  EXPECT_TRUE(edited.ends_with("a=ssrc:2222 cname:user1@host-1\r\n"));
}

}  // namespace
}  // namespace crv::webrtc
