#include "crv-agent/lib/console_prompt.h"

#include "crv-agent/lib/white_space.h"

namespace crv {

Result<std::string> prompt_line(Console& console, std::string_view label, bool echo) {
  if (auto written = console.write(std::string(label) + ": "); !written) {
    return fail(written.error());
  }
  auto line = console.read_line(echo);
  if (!line) return fail(line.error());
  return std::string(trim_white_space(*line));
}

}  // namespace crv
