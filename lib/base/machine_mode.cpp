#include "base/machine_mode.h"

#include <atomic>

namespace crv {
namespace {
// -1: not stored yet; 0 / 1: the stored value.
std::atomic<int> g_machine_mode{-1};
}  // namespace

bool machine_mode() { return g_machine_mode.load(std::memory_order_acquire) == 1; }

bool store_machine_mode(bool value) {
  int expected = -1;
  return g_machine_mode.compare_exchange_strong(expected, value ? 1 : 0, std::memory_order_acq_rel);
}

namespace testing {
void set_machine_mode_for_testing(bool value) { g_machine_mode.store(value ? 1 : 0); }
void reset_machine_mode_for_testing() { g_machine_mode.store(-1); }
}  // namespace testing

}  // namespace crv
