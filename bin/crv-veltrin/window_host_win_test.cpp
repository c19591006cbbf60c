#include <gtest/gtest.h>
#include <windows.h>

#include "crv-veltrin/window_host.h"

namespace crv::veltrin {
namespace {

// Drives the host through its life from inside set-up, as the shell would.
class TestApp final : public ShellApp {
 public:
  explicit TestApp(std::function<Result<void>(WindowHost&)> on_setup)
      : on_setup_(std::move(on_setup)) {}
  Result<void> setup(WindowHost& host) override { return on_setup_(host); }
  void on_second_instance() override { ++second_starts; }
  void on_exit() override { ++exits; }
  void on_main_window_event(WindowEvent event) override { events.push_back(event); }
  void dispatch(std::string_view, std::string_view, CommandReply reply) override {
    reply(std::unexpected(std::string("unused")));
  }

  int second_starts = 0;
  int exits = 0;
  std::vector<WindowEvent> events;

 private:
  std::function<Result<void>(WindowHost&)> on_setup_;
};

HWND main_window() { return FindWindowW(L"CorvaneVeltrinMain", nullptr); }

TEST(WindowHostWin, WindowLifeFromSetupToExit) {
  WindowQueries seen;
  bool emitted = false;
  TestApp* self = nullptr;
  TestApp app([&](WindowHost& host) -> Result<void> {
    EXPECT_FALSE(host.main_window_exists());
    if (auto created = host.create_main_window(); !created) return created;
    EXPECT_TRUE(host.main_window_exists());
    seen = host.query_main_window();
    emitted = host.emit_state_change("{}");  // handed on even before a page exists
    host.set_always_on_top(true);
    // A second start hands over to this shell and ends.
    auto second = create_window_host(*self);
    EXPECT_TRUE(second && *second == nullptr);
    PostMessageW(main_window(), WM_CLOSE, 0, 0);
    return {};
  });
  self = &app;
  auto host = create_window_host(app);
  ASSERT_TRUE(host && *host);
  EXPECT_EQ((*host)->run(), 0);

  EXPECT_EQ(seen.visible, true);
  EXPECT_EQ(seen.minimized, false);
  ASSERT_TRUE(seen.outer);
  const UINT dpi = GetDpiForSystem();
  EXPECT_EQ(seen.outer->width, static_cast<std::uint32_t>(MulDiv(440, dpi, 96)));
  EXPECT_EQ(seen.outer->height, static_cast<std::uint32_t>(MulDiv(620, dpi, 96)));
  EXPECT_TRUE(emitted);
  EXPECT_EQ(app.second_starts, 1);
  EXPECT_EQ(app.exits, 1);
  EXPECT_FALSE((*host)->main_window_exists());
  EXPECT_EQ(main_window(), nullptr);
}

TEST(WindowHostWin, FailedSetupEndsWith101) {
  TestApp app([](WindowHost&) -> Result<void> { return std::unexpected(Error("no window")); });
  auto host = create_window_host(app);
  ASSERT_TRUE(host && *host);
  EXPECT_EQ((*host)->run(), 101);
  EXPECT_EQ(app.exits, 0);
}

}  // namespace
}  // namespace crv::veltrin
