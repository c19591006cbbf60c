// Test helper: the lines logged while it lives, by any thread.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace crv::testing {

// Records the lines that `filter` lets through, each without its time stamp:
// "WARN crv_agent::media: switching monitor failed monitor=7 error=...".
class LogRecorder {
 public:
  explicit LogRecorder(std::string_view filter) {
    auto subscriber = std::make_shared<log::Subscriber>();
    subscriber->filter = *log::Filter::parse(filter);
    subscriber->sink = std::make_unique<Sink>(this);
    previous_ = log::swap_for_testing(subscriber);
  }
  ~LogRecorder() { log::swap_for_testing(previous_); }
  LogRecorder(const LogRecorder&) = delete;
  LogRecorder& operator=(const LogRecorder&) = delete;

  [[nodiscard]] std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // The lines whose message is `message`.
  [[nodiscard]] std::vector<std::string> with(const std::string& message) const {
    std::vector<std::string> out;
    for (auto& line : lines()) {
      const auto at = line.find(": ");
      if (at != std::string::npos && line.compare(at + 2, message.size(), message) == 0 &&
          (line.size() == at + 2 + message.size() || line[at + 2 + message.size()] == ' ')) {
        out.push_back(line);
      }
    }
    return out;
  }

 private:
  class Sink final : public log::Sink {
   public:
    explicit Sink(LogRecorder* owner) : owner_(owner) {}
    void write(std::string_view line) override {
      line.remove_prefix(std::min(line.find(' '), line.size()));
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      while (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      std::lock_guard lock(owner_->mutex_);
      owner_->lines_.emplace_back(line);
    }

   private:
    LogRecorder* owner_;
  };

  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::shared_ptr<log::Subscriber> previous_;
};

}  // namespace crv::testing
