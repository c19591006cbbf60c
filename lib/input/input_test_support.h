// Helpers shared by the input tests.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "input/input_record.h"

namespace crv::input::testing {

// A wheel or button record with the given data and flags, and a key record by scan code.
inline InputRecord mouse_rec(std::int32_t data, std::uint32_t flags) {
  return MouseRecord{0, 0, data, flags};
}
inline InputRecord key_rec(std::uint16_t scan, std::uint32_t flags) {
  return KeyboardRecord{0, scan, flags};
}

// Collects the log lines of the input targets for one scope (any thread may log).
class LogCapture {
 public:
  LogCapture() {
    auto sub = std::make_shared<log::Subscriber>();
    sub->filter = *log::Filter::parse("crv_agent::input=debug,crv_input=debug");
    sub->sink = std::make_unique<Sink>(state_);
    previous_ = log::swap_for_testing(sub);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { log::swap_for_testing(previous_); }

  // Each line without its time stamp: "WARN crv_agent::input: input injection failed ...".
  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(state_->mutex);
    return state_->lines;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  class Sink final : public log::Sink {
   public:
    explicit Sink(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void write(std::string_view line) override {
      std::string_view rest = line.substr(line.find(' '));
      rest.remove_prefix(rest.find_first_not_of(' '));
      if (rest.ends_with('\n')) rest.remove_suffix(1);
      std::lock_guard lock(state_->mutex);
      state_->lines.emplace_back(rest);
    }

   private:
    std::shared_ptr<State> state_;
  };

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::shared_ptr<log::Subscriber> previous_;
};

}  // namespace crv::input::testing
