/*
 * Checks that feedback is added once to each codec of the chosen kind. Also checks that header
 * extension ids follow the URI order and that the seventeenth distinct URI is refused.
 */
#include "webrtc/media_engine.h"

#include <gtest/gtest.h>

namespace crv::webrtc {
namespace {

TEST(MediaEngine, FeedbackGoesToEveryCodecOfTheKindOnce) {
  MediaEngine engine;
  engine.register_codec({.kind = MediaKind::Video,
                         .mime_type = "video/H264",
                         .payload_type = 102,
                         .feedback = {{"nack", ""}}});
  engine.register_codec({.kind = MediaKind::Audio, .mime_type = "audio/opus", .payload_type = 111});
  // The H264 codec already has plain nack, so only pli is appended to it.
  engine.register_feedback(MediaKind::Video, {"nack", ""});
  engine.register_feedback(MediaKind::Video, {"nack", "pli"});
  // Audio feedback touches only the opus codec.
  engine.register_feedback(MediaKind::Audio, {"transport-cc", ""});
  EXPECT_EQ(engine.codecs()[0].feedback,
            (std::vector<RtcpFeedback>{{"nack", ""}, {"nack", "pli"}}));
  EXPECT_EQ(engine.codecs()[1].feedback, (std::vector<RtcpFeedback>{{"transport-cc", ""}}));
}

TEST(MediaEngine, HeaderExtensionIdsFollowTheUriAndTheSeventeenthIsRefused) {
  MediaEngine engine;
  ASSERT_TRUE(engine.register_header_extension(MediaKind::Video, kSdesMidUri));
  ASSERT_TRUE(engine.register_header_extension(MediaKind::Video, kTransportCcUri));
  // The audio entry reuses id 2 from the video registration; the repeat on the next line adds
  // nothing.
  ASSERT_TRUE(engine.register_header_extension(MediaKind::Audio, kTransportCcUri));
  ASSERT_TRUE(engine.register_header_extension(MediaKind::Audio, kTransportCcUri));
  EXPECT_EQ(engine.header_extensions(MediaKind::Video),
            (std::vector<HeaderExtension>{{MediaKind::Video, std::string(kSdesMidUri), 1},
                                          {MediaKind::Video, std::string(kTransportCcUri), 2}}));
  EXPECT_EQ(engine.header_extensions(MediaKind::Audio),
            (std::vector<HeaderExtension>{{MediaKind::Audio, std::string(kTransportCcUri), 2}}));
  // Fourteen more URIs bring the distinct count to exactly 16.
  for (int i = 3; i <= 16; ++i) {
    ASSERT_TRUE(
        engine.register_header_extension(MediaKind::Video, "urn:example:" + std::to_string(i)));
  }
  // The seventeenth URI fails. The audio kind makes no difference, since the limit counts URIs.
  EXPECT_FALSE(engine.register_header_extension(MediaKind::Audio, "urn:example:17"));
  EXPECT_TRUE(engine.register_header_extension(MediaKind::Audio, "urn:example:16"))
      << "a known URI is no new extension";
}

}  // namespace
}  // namespace crv::webrtc
