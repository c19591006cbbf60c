/*
 * Checks web_view_response against the web build's output. Every embedded asset, asked for by its
 * full address under the shell's origin, must come back 200 with the built bytes, its content
 * type, nosniff and no Content-Encoding. A table of addresses checks that the origin's root, query
 * and fragment forms give the page and that everything else gives 404.
 */
#include "crv-veltrin/web_view_response_win.h"

#include <gtest/gtest.h>

#include "base/wide.h"
#include "crv-veltrin/web/embedded_assets.h"
#include "crv-veltrin/web_view_test_support_win.h"

namespace crv::veltrin::webview {
namespace {

constexpr std::string_view kOrigin = "https://veltrin.localhost";

// Every asset reaches the web view as the very file of the web build, with its type and without
// any content encoding.
TEST(WebViewResponseWin, EveryAssetIsTheBuiltFileWithoutContentEncoding) {
  // An empty asset list would let the loop below pass without checking anything.
  ASSERT_FALSE(embedded_assets().empty());
  for (const EmbeddedAsset& asset : embedded_assets()) {
    SCOPED_TRACE(asset.path);
    const auto response =
        web_view_response(std::string(kOrigin) + std::string(asset.path), kOrigin);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.reason, L"OK");
    EXPECT_TRUE(response.body == testing::built_web_file(asset.path));
    const std::string headers = narrow(response.headers);
    EXPECT_NE(headers.find("Content-Type: " + std::string(asset.content_type)), std::string::npos)
        << headers;
    EXPECT_EQ(headers.find("Content-Encoding"), std::string::npos) << headers;
    EXPECT_NE(headers.find("X-Content-Type-Options: nosniff"), std::string::npos) << headers;
  }
}

TEST(WebViewResponseWin, PathsOfTheOrigin) {
  const std::string page = testing::built_web_file("/index.html");
  // Every 200 row names the page itself, so each is compared with index.html; the same path on
  // another host is 404.
  const struct {
    std::string uri;
    int status;
  } cases[] = {
      {"https://veltrin.localhost", 200},
      {"https://veltrin.localhost/", 200},
      {"https://veltrin.localhost/index.html", 200},
      {"https://veltrin.localhost/index.html?x=1#top", 200},
      {"https://veltrin.localhost/?x", 200},
      {"https://veltrin.localhost/missing.js", 404},
      {"https://veltrin.localhost/assets/", 404},
      {"https://other.localhost/index.html", 404},
  };
  for (const auto& c : cases) {
    const auto response = web_view_response(c.uri, kOrigin);
    EXPECT_EQ(response.status, c.status) << c.uri;
    EXPECT_TRUE(c.status != 200 || response.body == page) << c.uri;
    if (c.status == 404) {
      EXPECT_EQ(response.body, "") << c.uri;
    }
  }
}

}  // namespace
}  // namespace crv::veltrin::webview
