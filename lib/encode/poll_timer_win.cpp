/*
 * Implements PollTimer: the constructor tries a high-resolution waitable timer and otherwise
 * raises the system timer period to 1 ms, sleep waits on that timer or falls back to Sleep(1), and
 * the destructor undoes whichever setup succeeded.
 */
#include "encode/poll_timer_win.h"

#include <timeapi.h>

#include <algorithm>

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace crv::encode {

PollTimer::PollTimer() {
  timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                  TIMER_ALL_ACCESS);
  if (timer_ == nullptr) raised_period_ = timeBeginPeriod(1) == TIMERR_NOERROR;
}

PollTimer::~PollTimer() {
  if (timer_ != nullptr) CloseHandle(timer_);
  if (raised_period_) timeEndPeriod(1);
}

void PollTimer::sleep(std::chrono::microseconds duration) {
  if (timer_ != nullptr) {
    LARGE_INTEGER due;
    // A negative due time is relative; microseconds times 10 gives 100-ns units, so 500 µs becomes
    // -5000, and the floor of 1 keeps a zero sleep from passing 0.
    due.QuadPart = -std::max<LONGLONG>(duration.count() * 10, 1);  // relative, 100-ns units
    if (SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE)) {
      WaitForSingleObject(timer_, INFINITE);
      return;
    }
  }
  Sleep(1);  // the shortest a 1 ms timer period allows
}

}  // namespace crv::encode
