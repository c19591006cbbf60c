#include "webrtc/gst_ice_restart.h"

#include <gtest/gtest.h>

#include <cctype>

namespace crv::webrtc::gst {
namespace {

TEST(GstIceRestart, EveryCredentialLineOfTheBundleIsReplacedAndNothingElse) {
  const std::string offer =
      "v=0\r\n"
      "o=- 1 0 IN IP4 0.0.0.0\r\n"
      "s=-\r\n"
      "a=ice-ufrag:oldufrag\r\n"
      "a=ice-pwd:oldpasswordoldpassword00\r\n"
      "a=ice-options:trickle\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
      "a=ice-ufrag:oldufrag\r\n"
      "a=ice-pwd:oldpasswordoldpassword00\r\n"
      "a=ice-ufragment:not-a-credential\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=ice-ufrag:oldufrag\n"
      "a=ice-pwd:oldpasswordoldpassword00";
  const std::string expected =
      "v=0\r\n"
      "o=- 1 0 IN IP4 0.0.0.0\r\n"
      "s=-\r\n"
      "a=ice-ufrag:NEWufrag\r\n"
      "a=ice-pwd:new+pwd/new+pwd/new+pwd/\r\n"
      "a=ice-options:trickle\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n"
      "a=ice-ufrag:NEWufrag\r\n"
      "a=ice-pwd:new+pwd/new+pwd/new+pwd/\r\n"
      "a=ice-ufragment:not-a-credential\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "a=ice-ufrag:NEWufrag\n"
      "a=ice-pwd:new+pwd/new+pwd/new+pwd/";
  const auto replaced =
      replace_ice_credentials(offer, {.ufrag = "NEWufrag", .pwd = "new+pwd/new+pwd/new+pwd/"});
  EXPECT_EQ(replaced, expected);
  EXPECT_EQ(first_ice_ufrag(replaced), "NEWufrag");
  EXPECT_EQ(first_ice_ufrag("v=0\r\na=ice-ufragment:x\r\n"), std::nullopt);
}

TEST(GstIceRestart, FreshCredentialsAreLongEnoughAndDrawnFromTheIceAlphabet) {
  const auto a = random_ice_credentials();
  const auto b = random_ice_credentials();
  EXPECT_EQ(a.ufrag.size(), 8u);
  EXPECT_EQ(a.pwd.size(), 24u);
  EXPECT_NE(a.ufrag + a.pwd, b.ufrag + b.pwd);
  for (char c : a.ufrag + a.pwd + b.ufrag + b.pwd) {
    EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/') << c;
  }
}

}  // namespace
}  // namespace crv::webrtc::gst
