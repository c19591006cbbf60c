// The permissions in force for one session: a watched value written by the signaling run (the
// person's answer, a narrowed ticket) and read by the session's tasks, which also counts how often
// control was taken away. A reader that looks only now and then (the input worker, between two
// injections) learns from the count that control went and came back in between, which the value
// alone cannot tell it. Written on the runtime; read from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/async/watch.h"

namespace crv {

// Seeing the screen is never withheld.
struct EffectivePermissions {
  bool control = false;
  bool clipboard = false;
  bool audio = false;
  bool operator==(const EffectivePermissions&) const = default;
};

// Control as a reader sees it at one moment.
struct ControlState {
  bool permitted = false;
  std::uint64_t withdrawals = 0;  // how often control went from permitted to not, so far
};

class PermissionWatch {
 public:
  // Reads control and its withdrawals; copies share the watch, which they keep alive.
  class ControlReader {
   public:
    [[nodiscard]] ControlState read() const {
      // The value first: a withdrawal is counted before its value is published, so a reader
      // that sees control off also sees the withdrawal in the count.
      const bool permitted = value_.get().value.control;
      return {permitted, withdrawals_->load()};
    }

   private:
    friend class PermissionWatch;
    ControlReader(async::WatchReceiver<EffectivePermissions> value,
                  std::shared_ptr<const std::atomic<std::uint64_t>> withdrawals)
        : value_(std::move(value)), withdrawals_(std::move(withdrawals)) {}

    async::WatchReceiver<EffectivePermissions> value_;
    std::shared_ptr<const std::atomic<std::uint64_t>> withdrawals_;
  };

  explicit PermissionWatch(EffectivePermissions initial)
      : watch_(async::make_watch(initial).first) {}

  // Publishes `value` (readers are woken, also when nothing changed).
  void set(EffectivePermissions value) {
    watch_.modify([&](EffectivePermissions& current) {
      if (current.control && !value.control) withdrawals_->fetch_add(1);
      current = value;
    });
  }
  [[nodiscard]] async::Versioned<EffectivePermissions> get() const { return watch_.get(); }
  [[nodiscard]] async::WatchReceiver<EffectivePermissions> subscribe() const {
    return watch_.subscribe();
  }
  [[nodiscard]] ControlReader control() const { return {watch_.subscribe(), withdrawals_}; }

 private:
  async::WatchSender<EffectivePermissions> watch_;
  std::shared_ptr<std::atomic<std::uint64_t>> withdrawals_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
};

}  // namespace crv
