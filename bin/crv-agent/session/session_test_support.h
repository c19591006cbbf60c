// Test helpers for the session: run a coroutine to its end on a test io_context, read what was
// queued for the signaling server, and the offer every stack must produce for a session.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <optional>
#include <vector>

#include "base/async/fake_clock.h"
#include "base/strings.h"
#include "crv-agent/signaling/signaling_writer.h"
#include "webrtc/sdp.h"

namespace crv::testing {

// Runs `task` on `io` until nothing is ready (fake stacks never wait on anything else).
template <typename T>
std::optional<T> run_now(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&out](std::exception_ptr e, T value) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(value));
  });
  async::run_until_idle(io);
  return out;
}

// Every message queued so far.
inline std::vector<Outgoing> drain(OutgoingReceiver& receiver) {
  std::vector<Outgoing> out;
  while (auto message = receiver.try_receive()) out.push_back(std::move(*message));
  return out;
}

// The offer of a session, whichever stack made it: one video section (H.264 on 102 with its
// feedback and the four extensions), then one audio section (Opus on 111 with transport-cc and
// its one extension), both of stream "corvane", then the data channels; all bundled.
inline void expect_session_offer(const std::string& sdp, std::uint32_t video_ssrc,
                                 std::uint32_t audio_ssrc) {
  const auto sections = webrtc::media_sections(sdp);
  ASSERT_EQ(sections.size(), 3u) << sdp;
  const auto& video = sections[0];
  EXPECT_EQ(video.kind, "video");
  EXPECT_EQ(video.payload_types, std::vector<int>{102});
  ASSERT_TRUE(video.rtpmap.contains(102));
  EXPECT_EQ(video.rtpmap.at(102), "H264/90000");
  EXPECT_EQ(video.fmtp.at(102),
            "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
  EXPECT_EQ(video.rtcp_fb.at(102),
            (std::vector<std::string>{"nack", "nack pli", "ccm fir", "transport-cc"}));
  EXPECT_EQ(video.extmaps,
            (std::vector<std::pair<int, std::string>>{
                {1, "urn:ietf:params:rtp-hdrext:sdes:mid"},
                {2, "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id"},
                {3, "urn:ietf:params:rtp-hdrext:sdes:repaired-rtp-stream-id"},
                {4, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}}));
  EXPECT_EQ(video.msids, std::vector<std::string>{"corvane screen"});
  EXPECT_EQ(video.ssrcs, std::vector<std::uint32_t>{video_ssrc});

  const auto& audio = sections[1];
  EXPECT_EQ(audio.kind, "audio");
  EXPECT_EQ(audio.payload_types, std::vector<int>{111});
  ASSERT_TRUE(audio.rtpmap.contains(111));
  EXPECT_EQ(ascii_lower(audio.rtpmap.at(111)), "opus/48000/2");
  EXPECT_EQ(audio.fmtp.at(111), "minptime=10;useinbandfec=1;stereo=1");
  EXPECT_EQ(audio.rtcp_fb.at(111), std::vector<std::string>{"transport-cc"});
  EXPECT_EQ(audio.extmaps,
            (std::vector<std::pair<int, std::string>>{
                {4, "http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01"}}));
  EXPECT_EQ(audio.msids, std::vector<std::string>{"corvane audio"});
  EXPECT_EQ(audio.ssrcs, std::vector<std::uint32_t>{audio_ssrc});

  EXPECT_EQ(sections[2].kind, "application");
  EXPECT_EQ(sections[2].protocol, "UDP/DTLS/SCTP");
  const auto groups = webrtc::session_attributes(sdp, "group");
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0], "BUNDLE " + video.mid + " " + audio.mid + " " + sections[2].mid);
}

}  // namespace crv::testing
