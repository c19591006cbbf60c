// Questions on the console for the `register` command: a label on standard output, the answer
// as one line of standard input. Used on the main thread only.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace crv {

class Console {
 public:
  virtual ~Console() = default;
  // Whether standard input is an interactive console rather than a pipe or a file.
  virtual bool input_is_console() = 0;
  // Writes the text to standard output and flushes it.
  virtual Result<void> write(std::string_view text) = 0;
  // One line as UTF-8, line end included; empty at the end of input. With echo false the typed
  // characters are not shown (console input only). Input that is not valid UTF-8 (UTF-16 from a
  // console) is an error.
  virtual Result<std::string> read_line(bool echo) = 0;
};

// The process's standard input and output.
std::unique_ptr<Console> standard_console();

// Prints label + ": ", reads one line and returns it without surrounding white space.
Result<std::string> prompt_line(Console& console, std::string_view label, bool echo = true);

}  // namespace crv
