// Names the calling thread so that debuggers and process listings show which worker it is.
#pragma once

#include <string>

namespace crv::input {

// Best effort: a system without thread names leaves the thread unnamed.
void name_current_thread(const std::string& name);
// The calling thread's name; empty when it has none or it cannot be read.
std::string current_thread_name();

}  // namespace crv::input
