#include <gtest/gtest.h>

#include <thread>

#include "capture/input_desktop.h"

namespace crv::capture {
namespace {

TEST(InputDesktop, ASecondSwitchIsNotNeeded) {
  // A thread of its own: the slot and the attachment belong to the thread.
  std::thread([] {
    const std::optional<std::string> before = current_desktop_name();
    ASSERT_TRUE(before.has_value());
    auto first = switch_to_input_desktop();
    ASSERT_TRUE(first.has_value()) << first.error();
    if (first->kind == DesktopSwitch::Kind::Switched) {
      EXPECT_EQ(current_desktop_name(), first->name);
    }
    auto second = switch_to_input_desktop();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->kind, DesktopSwitch::Kind::NoSwitchNeeded);
    EXPECT_TRUE(second->name.empty());
  }).join();
}

}  // namespace
}  // namespace crv::capture
