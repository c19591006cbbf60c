/*
 * Checks the SDP helpers against one two-section offer and two case tables. sprop stripping and
 * track-id rewriting are verified by reading the result back with media_sections, candidate checks
 * by a substring of the error text, and m-line placement by the index chosen.
 */
#include "webrtc/sdp.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace crv::webrtc {
namespace {

// Section 0 has an a=ssrc msid line but no a=msid, section 1 only a cname line; pt 111 mixes sprop
// with other parameters, and pt 112's fmtp line holds nothing but sprop.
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
  // The sprop parameter in the middle goes and its neighbours are rejoined with a single ';'.
  EXPECT_EQ(sections[0].fmtp.at(102), "packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(sections[1].fmtp.at(111), "minptime=10;useinbandfec=1;stereo=1");
  // The pt 112 line held only sprop-stereo, so the whole line is gone rather than left as
  // "a=fmtp:112 ".
  EXPECT_FALSE(sections[1].fmtp.contains(112)) << "a line left empty goes";
}

TEST(Sdp, SetsTrackIdsInTheSectionOfEachSsrc) {
  const TrackIds tracks[] = {{1111, "corvane", "screen"}, {2222, "corvane", "audio"}};
  const std::string edited = set_track_ids(kOffer, tracks);
  const auto sections = media_sections(edited);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].msids, std::vector<std::string>{"corvane screen"});
  EXPECT_EQ(sections[0].ssrc_msids, std::vector<std::string>{"corvane screen"});
  // Section 1 had no msid at all, so an a=msid line is added before its a=ssrc:2222 line while its
  // cname line stays unchanged.
  EXPECT_EQ(sections[1].msids, std::vector<std::string>{"corvane audio"});
  EXPECT_EQ(sections[0].ssrcs, std::vector<std::uint32_t>{1111});
  // The inserted a=msid line sits directly before the rewritten a=ssrc line, and the offer's CRLF
  // is kept.
  EXPECT_NE(edited.find("a=msid:corvane screen\r\na=ssrc:1111 msid:corvane screen\r\n"),
            std::string::npos);
  EXPECT_EQ(session_attributes(edited, "group"), std::vector<std::string>{"BUNDLE video0 audio1"});
  EXPECT_TRUE(edited.ends_with("a=ssrc:2222 cname:user1@host-1\r\n"));
}

TEST(Sdp, RemoteCandidatesFollowTheCandidateGrammar) {
  struct Case {
    std::string_view candidate;
    std::string_view error;  // empty: valid
  };
  // Valid cases cover an upper-case transport, the "a=" prefix, raddr and rport followed by
  // extensions, an IPv6 address, and a host name with raddr but no rport; the trailing-space case
  // fails through an empty last field.
  const Case cases[] = {
      {"candidate:1 1 UDP 2122260223 192.0.2.1 50000 typ host", ""},
      {"a=candidate:1 1 udp 2122260223 192.0.2.1 50000 typ host", ""},
      {"candidate:842163049 1 udp 1677729535 203.0.113.7 51234 typ srflx raddr 0.0.0.0 rport 0 "
       "generation 0 ufrag Ab+/ network-cost 999",
       ""},
      {"candidate:3 1 tcp 1518280447 2001:db8::1 9 typ host tcptype active", ""},
      {"candidate:4 2 udp 41885439 e0c3a1b2-1c2d.local 60000 typ relay raddr 192.0.2.1", ""},
      {"", "does not begin with"},
      {"candidate 1 1 udp 1 192.0.2.1 5000 typ host", "does not begin with"},
      {"candidate:1 1 udp 1 192.0.2.1 5000 typ", "lacks fields"},
      {"candidate:1  1 udp 1 192.0.2.1 5000 typ host", "separated by one space"},
      {"candidate:1 1 udp 1 192.0.2.1 5000 typ host ", "separated by one space"},
      {"candidate:a-b 1 udp 1 192.0.2.1 5000 typ host", "invalid foundation"},
      {"candidate:1 0 udp 1 192.0.2.1 5000 typ host", "invalid component id"},
      {"candidate:1 257 udp 1 192.0.2.1 5000 typ host", "invalid component id"},
      {"candidate:1 1 u\"dp 1 192.0.2.1 5000 typ host", "invalid transport"},
      {"candidate:1 1 udp 4294967296 192.0.2.1 5000 typ host", "invalid priority"},
      {"candidate:1 1 udp -1 192.0.2.1 5000 typ host", "invalid priority"},
      {"candidate:1 1 udp 1 192.0.2.1/24 5000 typ host", "invalid address"},
      {"candidate:1 1 udp 1 192.0.2.1 65536 typ host", "invalid port"},
      {"candidate:1 1 udp 1 192.0.2.1 5000 type host", "invalid candidate type"},
      {"candidate:1 1 udp 1 192.0.2.1 5000 typ srflx raddr", "invalid related address"},
      {"candidate:1 1 udp 1 192.0.2.1 5000 typ srflx rport x", "invalid related port"},
      {"candidate:1 1 udp 1 192.0.2.1 5000 typ host generation", "lacks its value"},
  };
  // Errors are matched by a substring of their text, so each case names only the reason it
  // expects.
  for (const Case& c : cases) {
    const auto checked = check_ice_candidate(c.candidate);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.candidate << ": " << checked.error().text();
    } else {
      ASSERT_FALSE(checked) << c.candidate;
      EXPECT_NE(checked.error().text().find(c.error), std::string::npos)
          << c.candidate << ": " << checked.error().text();
    }
  }
}

TEST(Sdp, ACandidateWithoutAnIndexIsPlacedByItsMid) {
  const std::vector<std::string> mids = {"video0", "audio1", "2"};
  struct Case {
    std::optional<std::uint16_t> index;
    std::optional<std::string> mid;
    std::optional<std::uint16_t> mline;  // none: refused
  };
  // With three mids index 3 is out of range; mid "2" is matched as a string and happens to sit at
  // position 2; with neither index nor mid the call fails.
  const Case cases[] = {
      {0, "audio1", 0},  // the index wins
      {2, std::nullopt, 2},
      {3, std::nullopt, std::nullopt},
      {std::nullopt, "audio1", 1},
      {std::nullopt, "2", 2},
      {std::nullopt, "3", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto mline = candidate_mline(c.index, c.mid, mids);
    // The Result is turned into an optional so refused cases compare equal to nullopt; 999 and
    // "(none)" only label the failure message.
    EXPECT_EQ(mline ? std::optional(*mline) : std::nullopt, c.mline)
        << c.index.value_or(999) << " " << c.mid.value_or("(none)");
  }
}

}  // namespace
}  // namespace crv::webrtc
