#include "capture/output_enumeration.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crv::capture {
namespace {

OutputDesc output(std::wstring_view name, std::int32_t left, std::int32_t top, std::int32_t right,
                  std::int32_t bottom, bool attached = true) {
  OutputDesc d;
  std::copy(name.begin(), name.end(), d.device_name.begin());
  d.left = left;
  d.top = top;
  d.right = right;
  d.bottom = bottom;
  d.attached_to_desktop = attached;
  return d;
}

// Adapters holding outputs, with one call that can be made to fail.
struct FakeSource {
  struct Record {
    MonitorInfo info;
    std::size_t adapter;
    std::size_t output;
  };
  enum class Step { None, Adapter, Output, Describe, Record };

  std::vector<std::vector<OutputDesc>> adapters;
  Step failing = Step::None;
  std::size_t failing_adapter = 0;
  std::size_t failing_output = 0;

  bool fails(Step step, std::size_t a, std::size_t o = 0) const {
    return failing == step && failing_adapter == a && failing_output == o;
  }
  CaptureResult<std::optional<std::size_t>> adapter(std::uint32_t n) {
    if (fails(Step::Adapter, n)) return std::unexpected(CaptureError::os("EnumAdapters1: x"));
    if (n >= adapters.size()) return std::nullopt;
    return std::size_t{n};
  }
  CaptureResult<std::optional<std::pair<std::size_t, std::size_t>>> output(std::size_t& a,
                                                                           std::uint32_t n) {
    if (fails(Step::Output, a, n)) return std::unexpected(CaptureError::os("EnumOutputs: x"));
    if (n >= adapters[a].size()) return std::nullopt;
    return std::pair{a, std::size_t{n}};
  }
  CaptureResult<OutputDesc> describe(std::pair<std::size_t, std::size_t>& o) {
    if (fails(Step::Describe, o.first, o.second)) {
      return std::unexpected(CaptureError::os("IDXGIOutput::GetDesc: x"));
    }
    return adapters[o.first][o.second];
  }
  CaptureResult<Record> record(std::size_t&, std::pair<std::size_t, std::size_t>& o,
                               MonitorInfo info) {
    if (fails(Step::Record, o.first, o.second)) {
      return std::unexpected(CaptureError::os("IDXGIOutput1 cast: x"));
    }
    return Record{std::move(info), o.first, o.second};
  }
};

TEST(EnumerateOutputs, NumbersAttachedOutputsOverAllAdapters) {
  FakeSource source;
  source.adapters = {
      {output(L"\\\\.\\DISPLAY1", 0, 0, 1920, 1080),
       output(L"\\\\.\\DISPLAY2", 1920, 0, 3840, 1080, /*attached=*/false),
       output(L"\\\\.\\DISPLAY3", 1920, 0, 3200, 1024)},
      {},  // an adapter without outputs
      {output(L"\\\\.\\DISPLAY4", -1280, -200, 0, 824)},
  };
  auto records = enumerate_outputs_from(source);
  ASSERT_TRUE(records.has_value()) << records.error().text();
  ASSERT_EQ(records->size(), 3u);
  const MonitorInfo expected[] = {
      {"\\\\.\\DISPLAY1", {0, 0, 1920, 1080}, 0, true},
      {"\\\\.\\DISPLAY3", {1920, 0, 1280, 1024}, 1, false},
      {"\\\\.\\DISPLAY4", {-1280, -200, 1280, 1024}, 2, false},
  };
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ((*records)[i].info, expected[i]) << i;
  EXPECT_EQ((*records)[1].output, 2u);  // the record holds the output it describes
  EXPECT_EQ((*records)[2].adapter, 2u);
}

TEST(EnumerateOutputs, DeviceNames) {
  struct Case {
    std::wstring name;
    std::string expected;
  };
  const Case cases[] = {
      // 32 units without a NUL are taken whole.
      {L"\\\\.\\DISPLAY123456789012345678901", "\\\\.\\DISPLAY123456789012345678901"},
      {std::wstring(L"\\\\.\\DISPLAY1\0junk", 17), "\\\\.\\DISPLAY1"},
      {std::wstring(L"A") + wchar_t(0xD800) + L"B", "A\uFFFDB"},  // lone surrogate
      {std::wstring(L"\xD83D\xDDA5"), "\U0001F5A5"},              // a pair, as UTF-16 units
      {L"", ""},
  };
  for (const auto& c : cases) {
    ASSERT_LE(c.name.size(), 32u);
    EXPECT_EQ(monitor_from_output(output(c.name, 0, 0, 1, 1), 0).name, c.expected);
  }
}

TEST(EnumerateOutputs, NoAttachedOutputGivesAnEmptyList) {
  FakeSource source;
  source.adapters = {{output(L"\\\\.\\DISPLAY1", 0, 0, 800, 600, false)}};
  auto records = enumerate_outputs_from(source);
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty());
}

TEST(EnumerateOutputs, AnyFailureReturnsTheErrorAlone) {
  using Step = FakeSource::Step;
  struct Case {
    Step step;
    std::size_t adapter, output;
    const char* text;
  };
  const Case cases[] = {
      {Step::Adapter, 1, 0, "os error: EnumAdapters1: x"},
      {Step::Output, 1, 0, "os error: EnumOutputs: x"},
      {Step::Describe, 0, 1, "os error: IDXGIOutput::GetDesc: x"},
      {Step::Record, 1, 0, "os error: IDXGIOutput1 cast: x"},
  };
  for (const auto& c : cases) {
    FakeSource source;
    source.adapters = {{output(L"A", 0, 0, 10, 10), output(L"B", 10, 0, 20, 10)},
                       {output(L"C", 20, 0, 30, 10)}};
    source.failing = c.step;
    source.failing_adapter = c.adapter;
    source.failing_output = c.output;
    auto records = enumerate_outputs_from(source);
    ASSERT_FALSE(records.has_value()) << c.text;
    EXPECT_EQ(records.error().text(), c.text);
  }
}

}  // namespace
}  // namespace crv::capture
