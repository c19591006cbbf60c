/*
 * Holds at most one agent child record behind a mutex, builds the child's argument list, and
 * quotes arguments for a Windows command line. launch_agent ties these together: it resolves the
 * running executable, starts it with the support-agent arguments and this process's id, and stores
 * the result, or nothing, in the slot. terminate and pid act on whatever launch_agent last stored.
 */
#include "crv-veltrin/agent_child.h"

#include "base/process.h"

namespace crv::veltrin {

void AgentChildSlot::store(AgentChildPtr child) {
  // Declared before the lock, so it is destroyed after the lock is released and the old handles
  // close outside it.
  AgentChildPtr previous;  // its handles close after the lock
  std::lock_guard lock(mutex_);
  previous = std::exchange(child_, std::move(child));
}

void AgentChildSlot::terminate() {
  std::lock_guard lock(mutex_);
  // Moving into the by-value parameter leaves child_ empty, so pid() then gives nullopt and a
  // second terminate() does nothing.
  if (child_) terminate_agent_child(std::move(child_));
}

std::optional<std::uint32_t> AgentChildSlot::pid() const {
  std::lock_guard lock(mutex_);
  if (!child_) return std::nullopt;
  return agent_child_pid(*child_);
}

std::vector<std::string> agent_child_arguments(const std::string& api_url,
                                               const std::string& pipe_name,
                                               std::uint32_t shell_pid) {
  return {"--agent", "--mode",       "support",
          "--api",   api_url,        "--pipe",
          pipe_name, "--parent-pid", std::to_string(shell_pid)};
}

std::string quote_windows_argument(const std::string& arg) {
  // Non-empty text with no blank, tab, newline, vertical tab or quote passes unchanged;
  // backslashes need no care then. Empty text falls through and becomes "".
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  // Backslashes are literal except before a quote: double those, and the run before the
  // closing quote, so the parser halves them back.
  std::string out = "\"";
  // The run of backslashes not yet written, held until the next character shows whether they must
  // be doubled.
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Before a quote, n backslashes become 2n+1: for a\"b, n=1 gives three backslashes and then
      // the quote, giving "a\\\"b".
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + '"';
}

std::string windows_command_line(const std::vector<std::string>& parts) {
  std::string line;
  for (const auto& part : parts) {
    if (!line.empty()) line += ' ';
    line += quote_windows_argument(part);
  }
  return line;
}

// store() runs even when no child was started, so a failed launch empties the slot and closes the
// previous child's handles.
void launch_agent(const std::string& api_url, const std::string& pipe_name, AgentChildSlot& slot) {
  AgentChildPtr child;
  if (const auto exe = current_executable_path()) {
    auto started =
        start_agent_child(*exe, agent_child_arguments(api_url, pipe_name, current_process_id()));
    if (started) child = std::move(*started);
  }
  slot.store(std::move(child));
}

}  // namespace crv::veltrin
