/*
 * Tests the platform-neutral capture model. It covers the debug form of MonitorRect and the text
 * and debug name of each CaptureError kind. It checks that a CaptureError survives as the payload
 * of a wrapped Error, how windows_error_message formats step, message and code, and how
 * choose_monitor picks a monitor by index or by the primary flag.
 */
#include <gtest/gtest.h>

#include <vector>

#include "capture/capture_error.h"
#include "capture/monitor.h"

namespace crv::capture {
namespace {

TEST(MonitorRect, DebugForm) {
  EXPECT_EQ(to_debug_string({0, 0, 1920, 1080}),
            "MonitorRect { x: 0, y: 0, width: 1920, height: 1080 }");
  EXPECT_EQ(to_debug_string({-1280, -200, 1280, 1024}),
            "MonitorRect { x: -1280, y: -200, width: 1280, height: 1024 }");
}

TEST(CaptureError, TextsAndDebugNames) {
  struct Case {
    CaptureError error;
    const char* text;
    const char* debug_name;
  };
  const Case cases[] = {
      {CaptureError::unsupported("no hardware H.264 encoder"),
       "unsupported on this platform: no hardware H.264 encoder", "Unsupported"},
      {CaptureError::access_lost(), "capture access lost", "AccessLost"},
      {CaptureError::os("AcquireNextFrame: Unspecified error (0x80004005)"),
       "os error: AcquireNextFrame: Unspecified error (0x80004005)", "Os"},
      {CaptureError::monitor_not_found(), "os error: monitor not found", "Os"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug_name(), c.debug_name);
  }
}

TEST(CaptureError, SurvivesAsPayloadOfTheSystemError) {
  // context adds an outer message; chain joins it to the inner text, and find still reaches the
  // CaptureError payload underneath.
  const Error wrapped = CaptureError::access_lost().to_error().context("starting capture");
  EXPECT_EQ(wrapped.chain(), "starting capture: capture access lost");
  const CaptureError* found = wrapped.find<CaptureError>();
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->kind(), CaptureError::Kind::AccessLost);

  const Error os = CaptureError::os("GetDC failed").to_error();
  EXPECT_EQ(os.text(), "os error: GetDC failed");  // no code line: the message carries it
  EXPECT_EQ(*os.find<CaptureError>(), CaptureError::os("GetDC failed"));
}

TEST(WindowsErrorMessage, StepMessageAndCode) {
  struct Case {
    const char* step;
    const char* system_message;
    std::int32_t hresult;
    const char* expected;
  };
  // The cases cover a trailing "\r\n" or space being dropped, an empty message leaving the bare
  // code, and a message of only white space counting as empty; the code prints as eight upper-case
  // hex digits, so 0x1 becomes 0x00000001.
  const Case cases[] = {
      {"EnumOutputs", "Unspecified error\r\n", static_cast<std::int32_t>(0x80004005),
       "EnumOutputs: Unspecified error (0x80004005)"},
      {"CreateDXGIFactory1", "", static_cast<std::int32_t>(0x887A0026),
       "CreateDXGIFactory1: 0x887A0026"},
      {"OpenInputDesktop", "Access is denied. ", static_cast<std::int32_t>(0x80070005),
       "OpenInputDesktop: Access is denied. (0x80070005)"},
      {"ReleaseFrame", " \r\n", 0x1, "ReleaseFrame: 0x00000001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_error_message(c.step, c.system_message, c.hresult), c.expected);
  }
}

TEST(ChooseMonitor, IndexOrPrimaryNeverAFallback) {
  // The third field is the index a request is matched against and the fourth marks the primary;
  // list order differs from index order on purpose.
  const std::vector<MonitorInfo> monitors = {
      {"\\\\.\\DISPLAY2", {-1920, 0, 1920, 1080}, 0, false},
      {"\\\\.\\DISPLAY1", {0, 0, 2560, 1440}, 1, true},
      {"\\\\.\\DISPLAY3", {2560, 0, 1920, 1080}, 2, false},
  };
  const std::vector<MonitorInfo> no_primary = {monitors[0], monitors[2]};
  struct Case {
    const std::vector<MonitorInfo>* list;
    std::optional<std::uint32_t> index;
    std::optional<std::uint32_t> chosen;  // nullopt: "monitor not found"
  };
  // Without an index the primary is chosen; an index only matches the monitor carrying it, so
  // index 2 still finds DISPLAY3 in the two-entry no_primary list, while a missing index or a
  // missing primary never falls back to another monitor.
  const Case cases[] = {
      {&monitors, std::nullopt, 1u},
      {&monitors, 0u, 0u},
      {&monitors, 2u, 2u},
      {&monitors, 3u, std::nullopt},
      {&no_primary, std::nullopt, std::nullopt},
      {&no_primary, 2u, 2u},
  };
  for (const auto& c : cases) {
    auto result = choose_monitor(*c.list, c.index);
    if (c.chosen) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      EXPECT_EQ(result->index, *c.chosen);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text(), "os error: monitor not found");
    }
  }
  // An empty list fails even when no index is asked for.
  EXPECT_FALSE(choose_monitor({}, std::nullopt).has_value());
}

}  // namespace
}  // namespace crv::capture
