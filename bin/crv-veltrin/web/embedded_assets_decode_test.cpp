#include <gtest/gtest.h>

#include <string>

#include "crv-veltrin/web/embedded_assets.h"

namespace crv {
namespace {

std::string decompress(const EmbeddedAsset& a) {
  auto out = decode_embedded_asset(a);
  EXPECT_TRUE(out) << a.path;
  return out.value_or("");
}

TEST(EmbeddedAssetsDecode, EveryAssetIsOneBrotliStreamOfItsSize) {
  for (const EmbeddedAsset& a : embedded_assets()) decompress(a);
}

// The document names the script and the style sheet that the table holds, relative to itself (the
// Linux shell serves it below a secret folder), and carries the content security policy.
TEST(EmbeddedAssetsDecode, TheDocumentLoadsTheEmbeddedBundle) {
  std::string html = decompress(*find_embedded_asset("/index.html"));
  for (const EmbeddedAsset& a : embedded_assets()) {
    if (!a.path.starts_with("/assets/index-")) continue;
    EXPECT_NE(html.find("\"." + std::string(a.path) + "\""), std::string::npos) << a.path;
  }
  EXPECT_NE(html.find("<html lang=\"en\" class=\"dark\">"), std::string::npos);
  EXPECT_NE(html.find("<title>Corvane Veltrin</title>"), std::string::npos);
  EXPECT_NE(html.find("http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'; "
                      "script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
                      "blob:; font-src 'self' data:; connect-src 'self' ipc: "),
            std::string::npos);
  EXPECT_NE(html.find("<div id=\"root\"></div>"), std::string::npos);
}

}  // namespace
}  // namespace crv
