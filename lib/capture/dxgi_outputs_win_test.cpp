#include "capture/dxgi_outputs_win.h"

#include <gtest/gtest.h>

#include <iostream>

#include "capture/monitor_list.h"

namespace crv::capture {
namespace {

TEST(DxgiOutputs, ListsTheAttachedOutputsInIndexOrder) {
  auto records = enumerate_outputs();
  ASSERT_TRUE(records.has_value()) << records.error().text();
  auto monitors = list_monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().text();
  ASSERT_EQ(monitors->size(), records->size());

  for (std::size_t i = 0; i < records->size(); ++i) {
    const OutputRecord& r = (*records)[i];
    std::cout << "output " << r.info.index << " " << r.info.name << " "
              << to_debug_string(r.info.rect) << (r.info.primary ? " primary" : "") << "\n";
    EXPECT_EQ(r.info.index, i);
    EXPECT_EQ(r.info, (*monitors)[i]);
    EXPECT_EQ(r.info.primary, r.info.rect.x == 0 && r.info.rect.y == 0);
    EXPECT_FALSE(r.info.name.empty());
    EXPECT_NE(r.adapter, nullptr);
    ASSERT_NE(r.output, nullptr);
    DXGI_OUTPUT_DESC desc{};
    ASSERT_TRUE(SUCCEEDED(r.output->GetDesc(&desc)));
    EXPECT_TRUE(desc.AttachedToDesktop);
  }
}

}  // namespace
}  // namespace crv::capture
