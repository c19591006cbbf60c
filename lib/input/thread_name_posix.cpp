#include <pthread.h>

#include "input/thread_name.h"

namespace crv::input {

void name_current_thread(const std::string& name) {
  // Linux refuses names of 16 bytes or more instead of cutting them.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

std::string current_thread_name() {
  char name[64] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace crv::input
