// Helpers shared by the input tests.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/log_recorder.h"
#include "input/input_record.h"
#include "input/recording_input_sink.h"

namespace crv::input::testing {

// A wheel or button record with the given data and flags, and a key record by scan code.
inline InputRecord mouse_rec(std::int32_t data, std::uint32_t flags) {
  return MouseRecord{0, 0, data, flags};
}
inline InputRecord key_rec(std::uint16_t scan, std::uint32_t flags) {
  return KeyboardRecord{0, scan, flags};
}

// The log lines of the input targets while it lives, without their time.
struct LogCapture : crv::testing::LogRecorder {
  LogCapture() : crv::testing::LogRecorder("crv_agent::input=debug,crv_input=debug") {}
};

// A sink whose injections the test can hold, so that events pile up in the queue behind one
// being injected, as they do when the viewer sends faster than the desktop takes them.
class HeldSink {
 public:
  explicit HeldSink(InputRecording& recording) {
    recording.set_answer([this](std::span<const InputRecord> records) {
      std::unique_lock lock(mutex_);
      ++entered_;
      changed_.notify_all();
      changed_.wait(lock, [this] { return !holding_; });
      return static_cast<std::uint32_t>(records.size());
    });
  }
  // Never leaves an injection waiting for a test that has ended.
  ~HeldSink() { let_go(); }
  HeldSink(const HeldSink&) = delete;
  HeldSink& operator=(const HeldSink&) = delete;

  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    changed_.notify_all();
  }
  // Waits until the nth injection has begun.
  void wait_entered(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool holding_ = false;
  int entered_ = 0;
};

}  // namespace crv::input::testing
