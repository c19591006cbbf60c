// Fakes for the media worker's tests: a clock that moves only when the worker waits, a scripted
// screen behind a capturer factory, a recording encoder, a scripted input desktop and a log
// recorder. Header-only; not part of the library.
//
// The screen is a script of steps shared by every capturer the factory makes, so a script reads
// as what the worker sees turn by turn, whichever capturer it holds.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "base/log.h"
#include "base/log_recorder.h"
#include "crv-agent/media/latency.h"
#include "crv-agent/media/media_platform.h"
#include "crv-agent/media/media_state.h"
#include "crv-agent/media/media_thread.h"

namespace crv::media::testing {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;
using capture::CaptureError;
using capture::CaptureResult;

// Time stands still until the worker waits (a capture time-out, a sleep) or a test moves it.
class FakeWorkerClock final : public WorkerClock {
 public:
  [[nodiscard]] SteadyTime now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  [[nodiscard]] std::chrono::system_clock::time_point system_now() const override {
    std::lock_guard lock(mutex_);
    return system_start_ + (now_ - start_);
  }
  void sleep_for(std::chrono::nanoseconds d) override {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(d);
    now_ += d;
  }
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
  }
  [[nodiscard]] std::chrono::nanoseconds elapsed() const { return now() - start_; }
  [[nodiscard]] std::vector<std::chrono::nanoseconds> sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  const SteadyTime start_ = SteadyTime(std::chrono::hours(1000));
  SteadyTime now_ = start_;
  const std::chrono::system_clock::time_point system_start_{std::chrono::seconds(1'700'000'000)};
  std::vector<std::chrono::nanoseconds> sleeps_;
};

inline capture::MonitorInfo test_monitor(std::uint32_t index) {
  // Wide enough for the latency stamp, low enough to stay cheap.
  if (index == 0) return {"\\\\.\\DISPLAY1", {0, 0, 576, 16}, 0, true};
  return {"\\\\.\\DISPLAY" + std::to_string(index + 1),
          {static_cast<std::int32_t>(576 * index), 0, 640, 24},
          index,
          false};
}

// What a capture call finds.
struct Image {
  std::optional<std::chrono::nanoseconds> after;  // arrival; default: when the wait ends
  bool pointer_moves = true;
};
struct Idle {
  std::chrono::nanoseconds length;  // no new image for this long
};
using Action = std::function<void()>;  // runs when the worker reaches it, uses no turn
using Step = std::variant<Image, Idle, CaptureError, Action>;

// The image id a fake capturer writes into the last four bytes of every image.
inline std::uint32_t image_id(const capture::Frame& frame) {
  std::uint32_t id = 0;
  std::memcpy(&id, frame.data.data() + frame.data.size() - 4, 4);
  return id;
}

// The stamp drawn into a frame: marker cells, then bits 31 .. 0; nullopt without a marker.
inline std::optional<std::uint32_t> read_stamp(const capture::Frame& frame) {
  if (frame.width < kStampCell * kStampCells || frame.height < kStampCell) return std::nullopt;
  const auto white = [&](std::uint32_t cell) {
    return frame.data[std::size_t{cell} * kStampCell * 4] == 255;
  };
  if (!white(0) || white(1)) return std::nullopt;
  std::uint32_t value = 0;
  for (std::uint32_t cell = 2; cell < kStampCells; ++cell)
    value = value << 1 | (white(cell) ? 1 : 0);
  return value;
}

class Screen;

class FakeCapturer final : public capture::Capturer {
 public:
  FakeCapturer(Screen& screen, capture::MonitorInfo info);
  [[nodiscard]] const capture::MonitorInfo& info() const override { return info_; }
  CaptureResult<std::optional<capture::Frame>> capture(std::chrono::nanoseconds timeout) override;
  [[nodiscard]] const capture::CursorState& cursor() const override { return cursor_; }

 private:
  Screen& screen_;
  capture::MonitorInfo info_;
  SteadyTime created_;
  capture::CursorState cursor_;
};

enum class Backend { Duplication, Gdi };

struct CapturerRequest {
  Backend backend;
  std::optional<std::uint32_t> index;
  std::string thread;
  std::chrono::nanoseconds at{0};  // fake time since the test began
  friend bool operator==(const CapturerRequest& a, const CapturerRequest& b) {
    // The thread and the time are checked on their own.
    return a.backend == b.backend && a.index == b.index;
  }
  friend void PrintTo(const CapturerRequest& r, std::ostream* os) {
    *os << (r.backend == Backend::Duplication ? "duplication(" : "gdi(");
    if (r.index) {
      *os << *r.index;
    } else {
      *os << "primary";
    }
    *os << ")";
  }
};

// The scripted screen, the capturer factory and the clock of one test.
class Screen final : public CapturerFactory {
 public:
  explicit Screen(std::shared_ptr<FakeWorkerClock> clock) : clock_(std::move(clock)) {}

  void add(Step step) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(step));
  }
  // What the script does once it has run out: set this flag (the usual end of a worker test),
  // or keep answering "no image" for a session that stops the pipeline itself.
  void stop_when_done(Flag stop) { stop_when_done_ = std::move(stop); }

  // The back ends' answers: the next requests fail with these errors, in order; requests beyond
  // them open the monitor asked for (Os("monitor not found") for one not in the monitor list).
  void fail_next(Backend backend, CaptureError error) {
    std::lock_guard lock(mutex_);
    failures_[static_cast<int>(backend)].push_back(std::move(error));
  }
  // Makes the next request throw, as a faulty back end might.
  void throw_next() { throw_next_.store(true); }
  std::vector<std::uint32_t> monitors{0, 1};

  [[nodiscard]] std::vector<CapturerRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The time-out of every capture call, in order.
  [[nodiscard]] std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }
  FakeWorkerClock& clock() { return *clock_; }

  CaptureResult<std::unique_ptr<capture::Capturer>> duplication(
      std::optional<std::uint32_t> index) override {
    return open(Backend::Duplication, index);
  }
  CaptureResult<std::unique_ptr<capture::Capturer>> gdi(
      std::optional<std::uint32_t> index) override {
    return open(Backend::Gdi, index);
  }

 private:
  friend class FakeCapturer;

  CaptureResult<std::unique_ptr<capture::Capturer>> open(Backend backend,
                                                         std::optional<std::uint32_t> index) {
    if (throw_next_.exchange(false)) throw std::runtime_error("back end crashed");
    std::unique_lock lock(mutex_);
    requests_.push_back({backend, index, current_thread_name(), clock_->elapsed()});
    auto& failures = failures_[static_cast<int>(backend)];
    if (!failures.empty()) {
      CaptureError error = failures.front();
      failures.pop_front();
      return std::unexpected(error);
    }
    const std::uint32_t wanted = index.value_or(0);
    if (std::find(monitors.begin(), monitors.end(), wanted) == monitors.end()) {
      return std::unexpected(CaptureError::monitor_not_found());
    }
    lock.unlock();
    return std::make_unique<FakeCapturer>(*this, test_monitor(wanted));
  }

  struct Arrival {
    std::uint32_t id;
    bool pointer_moves;
  };
  // The next step for a capture call that may wait `wait`: an image, nothing, or an error.
  CaptureResult<std::optional<Arrival>> next(std::chrono::nanoseconds wait) {
    std::unique_lock lock(mutex_);
    waits_.push_back(wait);
    while (!script_.empty()) {
      Step& step = script_.front();
      if (auto* action = std::get_if<Action>(&step)) {
        Action run = std::move(*action);
        script_.pop_front();
        lock.unlock();
        run();
        lock.lock();
        continue;
      }
      if (auto* error = std::get_if<CaptureError>(&step)) {
        CaptureError failure = *error;
        script_.pop_front();
        return std::unexpected(failure);
      }
      if (auto* idle = std::get_if<Idle>(&step)) {
        const auto spent = std::min(idle->length, wait);
        idle->length -= spent;
        if (idle->length <= 0ns) script_.pop_front();
        clock_->advance(spent);
        return std::nullopt;
      }
      auto& image = std::get<Image>(step);
      const auto after = image.after.value_or(wait);
      if (after > wait) {
        image.after = after - wait;
        clock_->advance(wait);
        return std::nullopt;
      }
      const Arrival arrival{next_id_++, image.pointer_moves};
      script_.pop_front();
      clock_->advance(after);
      return arrival;
    }
    lock.unlock();
    clock_->advance(wait);
    if (stop_when_done_) {
      stop_when_done_->store(true);
    } else {
      std::this_thread::yield();
    }
    return std::nullopt;
  }

  std::shared_ptr<FakeWorkerClock> clock_;
  mutable std::mutex mutex_;
  std::deque<Step> script_;
  std::deque<CaptureError> failures_[2];
  std::atomic<bool> throw_next_{false};
  std::vector<CapturerRequest> requests_;
  std::vector<std::chrono::nanoseconds> waits_;
  Flag stop_when_done_;
  std::uint32_t next_id_ = 1;
};

inline FakeCapturer::FakeCapturer(Screen& screen, capture::MonitorInfo info)
    : screen_(screen), info_(std::move(info)), created_(screen.clock().now()) {}

inline CaptureResult<std::optional<capture::Frame>> FakeCapturer::capture(
    std::chrono::nanoseconds timeout) {
  auto arrival = screen_.next(timeout);
  if (!arrival) return std::unexpected(std::move(arrival.error()));
  if (!*arrival) return std::nullopt;
  capture::Frame frame;
  frame.width = info_.rect.width;
  frame.height = info_.rect.height;
  frame.stride = frame.width * 4;
  frame.data.assign(std::size_t{frame.stride} * frame.height, 0x40);
  std::memcpy(frame.data.data() + frame.data.size() - 4, &(*arrival)->id, 4);
  frame.timestamp = capture::frame_timestamp(created_, screen_.clock().now());
  if ((*arrival)->pointer_moves) {
    ++cursor_.serial;
    cursor_.x = static_cast<std::int32_t>((*arrival)->id);
    cursor_.visible = true;
  }
  return frame;
}

// What the fake encoder saw and what it answers.
struct EncodeCall {
  std::chrono::nanoseconds at;  // fake time since the test began
  bool force = false;
  std::uint32_t image = 0;
  std::uint32_t width = 0;
  std::chrono::nanoseconds timestamp{0};
  std::optional<std::uint32_t> stamp;
};
enum class Reply { Unit, Skip, Fail };

struct EncoderRecord {
  std::mutex mutex;
  std::vector<EncodeCall> calls;
  std::deque<Reply> replies;  // then Unit
  std::vector<std::uint32_t> bitrates;
  std::deque<std::optional<CaptureError>> bitrate_answers;  // then success
  struct Created {
    encode::EncoderPreference preference;
    std::uint32_t width, height;
    float fps;
    std::uint32_t kbps;
  };
  std::vector<Created> created;
  std::optional<CaptureError> fail_create;
};

class FakeEncoder final : public encode::VideoEncoder {
 public:
  FakeEncoder(std::shared_ptr<EncoderRecord> record, std::shared_ptr<FakeWorkerClock> clock)
      : record_(std::move(record)), clock_(std::move(clock)) {}

  CaptureResult<std::optional<encode::EncodedFrame>> encode(const capture::Frame& frame,
                                                            bool force) override {
    std::lock_guard lock(record_->mutex);
    record_->calls.push_back({clock_->elapsed(), force, image_id(frame), frame.width,
                              frame.timestamp, read_stamp(frame)});
    Reply reply = Reply::Unit;
    if (!record_->replies.empty()) {
      reply = record_->replies.front();
      record_->replies.pop_front();
    }
    if (reply == Reply::Fail) return std::unexpected(CaptureError::os("ProcessInput: device lost"));
    if (reply == Reply::Skip) return std::nullopt;
    encode::EncodedFrame unit;
    unit.data = {0, 0, 0, 1, static_cast<std::uint8_t>(force ? 0x65 : 0x41)};
    unit.timestamp = frame.timestamp;
    unit.keyframe = force;
    return unit;
  }
  CaptureResult<void> set_bitrate(std::uint32_t kbps) override {
    std::lock_guard lock(record_->mutex);
    record_->bitrates.push_back(kbps);
    if (record_->bitrate_answers.empty()) return {};
    std::optional<CaptureError> error = record_->bitrate_answers.front();
    record_->bitrate_answers.pop_front();
    if (error) return std::unexpected(*error);
    return {};
  }

 private:
  std::shared_ptr<EncoderRecord> record_;
  std::shared_ptr<FakeWorkerClock> clock_;
};

inline constexpr const char* kFakeEncoderLabel = "Fake H.264";

// The input desktop: scripted answers, then "no switch needed".
class FakeDesktop final : public DesktopFollower {
 public:
  using Answer = std::expected<capture::DesktopSwitch, std::string>;
  void add(Answer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  static Answer switched(std::string name) {
    return capture::DesktopSwitch{capture::DesktopSwitch::Kind::Switched, std::move(name)};
  }
  static Answer stays() { return capture::DesktopSwitch{}; }
  static Answer fails(std::string error) { return std::unexpected(std::move(error)); }

  Answer switch_to_input_desktop() override {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (answers_.empty()) return stays();
    Answer answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  std::optional<std::string> current_desktop_name() override { return "Winlogon"; }
  [[nodiscard]] int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  int calls_ = 0;
};

// Everything a worker runs on, faked.
struct FakePlatform {
  std::shared_ptr<FakeWorkerClock> clock = std::make_shared<FakeWorkerClock>();
  std::shared_ptr<Screen> screen = std::make_shared<Screen>(clock);
  std::shared_ptr<EncoderRecord> encoder = std::make_shared<EncoderRecord>();
  std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();

  [[nodiscard]] MediaPlatform platform() const {
    auto record = encoder;
    auto fake_clock = clock;
    EncoderFactory encoders = [record, fake_clock](
                                  encode::EncoderPreference preference, std::uint32_t width,
                                  std::uint32_t height, float fps,
                                  std::uint32_t kbps) -> CaptureResult<encode::ChosenEncoder> {
      std::lock_guard lock(record->mutex);
      record->created.push_back({preference, width, height, fps, kbps});
      if (record->fail_create) return std::unexpected(*record->fail_create);
      return encode::ChosenEncoder{std::make_unique<FakeEncoder>(record, fake_clock),
                                   kFakeEncoderLabel};
    };
    return {screen, std::move(encoders), desktop, clock};
  }
  [[nodiscard]] std::vector<EncodeCall> encodes() const {
    std::lock_guard lock(encoder->mutex);
    return encoder->calls;
  }
};

// The crv_agent::media lines logged while it lives, without their time.
struct LogRecorder : crv::testing::LogRecorder {
  LogRecorder() : crv::testing::LogRecorder("crv_agent::media=trace") {}
};

}  // namespace crv::media::testing
