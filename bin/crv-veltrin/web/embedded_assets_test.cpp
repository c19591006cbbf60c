#include "crv-veltrin/web/embedded_assets.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

namespace crv {
namespace {

// The page's own assets: the document, one hashed script, one hashed style sheet, and the font
// subsets as files of their own (not inlined, so each is fetched only when its range is used).
TEST(EmbeddedAssets, HoldThePageItsBundleAndItsFontSubsets) {
  std::map<std::string_view, int> by_type;
  std::string script, style;
  for (const EmbeddedAsset& a : embedded_assets()) {
    ++by_type[a.content_type];
    EXPECT_FALSE(a.brotli.empty()) << a.path;
    if (a.path.starts_with("/assets/index-") && a.path.ends_with(".js")) script = a.path;
    if (a.path.starts_with("/assets/index-") && a.path.ends_with(".css")) style = a.path;
  }
  EXPECT_EQ(by_type["text/html; charset=utf-8"], 1);
  EXPECT_EQ(by_type["text/javascript; charset=utf-8"], 1);
  EXPECT_EQ(by_type["text/css; charset=utf-8"], 1);
  EXPECT_EQ(by_type["font/woff2"], 11);
  EXPECT_EQ(embedded_assets().size(), 14u);
  EXPECT_NE(script, "");
  EXPECT_NE(style, "");

  auto index = find_embedded_asset("/index.html");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->content_type, "text/html; charset=utf-8");
  auto found = find_embedded_asset(script);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, script);
}

TEST(EmbeddedAssets, LookupIsExact) {
  for (std::string_view path : {"", "/", "index.html", "/index.htm", "/index.html?x", "/INDEX.HTML",
                                "/assets/", "/index.html/", "//index.html"}) {
    EXPECT_FALSE(find_embedded_asset(path)) << path;
  }
  // Sorted, so that the lookup finds every entry.
  for (const EmbeddedAsset& a : embedded_assets())
    EXPECT_TRUE(find_embedded_asset(a.path)) << a.path;
}

}  // namespace
}  // namespace crv
