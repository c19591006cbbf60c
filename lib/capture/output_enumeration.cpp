#include "capture/output_enumeration.h"

#include <algorithm>
#include <string_view>

#include "base/wide.h"

namespace crv::capture {

MonitorInfo monitor_from_output(const OutputDesc& desc, std::uint32_t index) {
  const auto end = std::ranges::find(desc.device_name, L'\0');
  const std::wstring_view name(desc.device_name.data(),
                               static_cast<std::size_t>(end - desc.device_name.begin()));
  // An inverted rectangle is not a monitor anyone can see; read it as empty.
  const auto extent = [](std::int32_t from, std::int32_t to) {
    return to > from ? static_cast<std::uint32_t>(static_cast<std::int64_t>(to) - from) : 0u;
  };
  MonitorInfo info;
  info.name = narrow(name);
  info.rect = {desc.left, desc.top, extent(desc.left, desc.right), extent(desc.top, desc.bottom)};
  info.index = index;
  info.primary = desc.left == 0 && desc.top == 0;
  return info;
}

}  // namespace crv::capture
