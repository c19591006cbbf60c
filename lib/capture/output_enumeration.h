// The rules that turn the system's display outputs into the monitor list: which outputs are
// listed, how they are numbered over all adapters and how name and rectangle are read. Written
// once over a Source so that the Windows enumeration and the tests walk the same loop.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "capture/capture_error.h"
#include "capture/monitor.h"

namespace crv::capture {

// What enumeration reads of an output's description.
struct OutputDesc {
  std::array<wchar_t, 32> device_name{};  // UTF-16 units; NUL-terminated unless all 32 are used
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool attached_to_desktop = false;
};

// The MonitorInfo of an attached output that is the `index`-th listed one.
MonitorInfo monitor_from_output(const OutputDesc& desc, std::uint32_t index);

// A Source walks adapters and their outputs:
//   CaptureResult<std::optional<Adapter>> adapter(std::uint32_t n);   // nullopt: no more
//   CaptureResult<std::optional<Output>> output(Adapter&, std::uint32_t n);
//   CaptureResult<OutputDesc> describe(Output&);
//   CaptureResult<Record> record(Adapter&, Output&, MonitorInfo);
// Outputs not attached to the desktop are dropped without an index. Any failure drops the
// records collected so far and returns the error alone.
template <typename Source>
auto enumerate_outputs_from(Source& source) -> CaptureResult<std::vector<typename Source::Record>> {
  std::vector<typename Source::Record> records;
  for (std::uint32_t a = 0;; ++a) {
    auto adapter = source.adapter(a);
    if (!adapter) return std::unexpected(std::move(adapter.error()));
    if (!*adapter) return records;
    for (std::uint32_t o = 0;; ++o) {
      auto output = source.output(**adapter, o);
      if (!output) return std::unexpected(std::move(output.error()));
      if (!*output) break;
      auto desc = source.describe(**output);
      if (!desc) return std::unexpected(std::move(desc.error()));
      if (!desc->attached_to_desktop) continue;
      auto record =
          source.record(**adapter, **output,
                        monitor_from_output(*desc, static_cast<std::uint32_t>(records.size())));
      if (!record) return std::unexpected(std::move(record.error()));
      records.push_back(std::move(*record));
    }
  }
}

}  // namespace crv::capture
