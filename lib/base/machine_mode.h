// The process-wide machine flag: true for every `service` command and for an agent started with
// --machine. Stored once by the command line before anything reads it; the first store wins and
// a read before any store gives false. Reads need no lock.
#pragma once

namespace crv {

bool machine_mode();
// Returns false (and changes nothing) when a value was stored before.
bool store_machine_mode(bool value);

namespace testing {
// Tests only: override the stored flag, or forget it so that the next store wins again.
void set_machine_mode_for_testing(bool value);
void reset_machine_mode_for_testing();
}  // namespace testing

}  // namespace crv
