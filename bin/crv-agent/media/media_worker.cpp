#include "crv-agent/media/media_worker.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "base/log.h"
#include "crv-agent/media/latency.h"

namespace crv::media {
namespace {

using namespace std::chrono_literals;
using capture::CaptureError;
using capture::CaptureResult;
using SteadyTime = std::chrono::steady_clock::time_point;

constexpr auto kDesktopCheckEvery = 500ms;
constexpr auto kKeyframeEvery = 10s;
constexpr auto kStillScreenEvery = 1s;  // a screen that does not change is re-sent this often
constexpr auto kCaptureErrorPause = 100ms;
constexpr auto kAccessLostPause = 200ms;
constexpr auto kShortestCaptureWait = 1ms;
constexpr unsigned kDuplicationRecoveries = 2;  // then GDI
// GDI never reports lost access, so nothing else would take the worker back to duplication once
// the reason for leaving it (a secure desktop prompt, a mode change) has passed. Not where the
// system lacks duplication altogether (Unsupported): that answer does not pass.
constexpr auto kDuplicationRetryEvery = 3s;

std::chrono::nanoseconds frame_interval(float fps) {
  // The configuration keeps fps within 1 .. 60; this keeps a bad value from giving a zero or an
  // endless interval.
  const float bounded = fps >= 1.0f ? std::min(fps, 60.0f) : 1.0f;
  const float seconds = 1.0f / bounded;
  return std::chrono::nanoseconds(std::llround(static_cast<double>(seconds) * 1e9));
}

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

class MediaWorker {
 public:
  MediaWorker(MediaState state, const MediaPlatform& platform)
      : state_(std::move(state)), platform_(platform) {}

  std::optional<MediaState> run() {
    if (!set_up()) return std::nullopt;
    while (!state_.stop->load()) {
      if (turn() == Turn::MoveThread) return std::move(state_);
    }
    log::info(kMediaTarget, "media pipeline stopped", {{"sent", sent_}, {"dropped", dropped_}});
    state_.monitor_out.reset();
    cached_.reset();
    encoder_.reset();
    capturer_.reset();
    return std::nullopt;
  }

 private:
  enum class Turn { Go, MoveThread };
  enum class Backend { Duplication, Gdi };
  struct Opened {
    std::unique_ptr<capture::Capturer> capturer;
    SteadyTime created;  // just before the back end was asked: where its frame times begin
    Backend backend;
  };

  WorkerClock& clock() { return *platform_.clock; }

  // One loop turn; the pipeline's whole timing lives here.
  Turn turn() {
    if (clock().now() - last_desktop_check_ >= kDesktopCheckEvery) {
      last_desktop_check_ = clock().now();
      if (follow_desktop() == Turn::MoveThread) return Turn::MoveThread;
    }

    run_commands();
    if (backend_ == Backend::Gdi && !duplication_lacking_ &&
        clock().now() - last_duplication_try_ >= kDuplicationRetryEvery) {
      retry_duplication();
    }

    // Wait for an image until the next encode is due. Once it is due, a whole interval: a new
    // image is then encoded as soon as it comes, and a still screen does not turn the loop into
    // a poll of the shortest wait.
    const auto left = interval_ - (clock().now() - last_encode_);
    const auto wait = left > std::chrono::nanoseconds::zero()
                          ? std::max<std::chrono::nanoseconds>(left, kShortestCaptureWait)
                          : interval_;
    auto captured = capturer_->capture(wait);
    if (!captured) {
      if (captured.error().kind() == CaptureError::Kind::AccessLost) return recover();
      log::error(kMediaTarget, "capture failed", {{"error", captured.error().text()}});
      clock().sleep_for(kCaptureErrorPause);
      return Turn::Go;
    }
    if (*captured) take_image(std::move(**captured));
    publish_cursor();

    // At most one encode per interval, of the newest image. The cached image again only for a
    // keyframe request, once per second, or every interval when it carries the moving stamp.
    const auto now = clock().now();
    if (now - last_encode_ < interval_ || !cached_) return Turn::Go;
    const bool force = state_.keyframe->exchange(false) || now - last_keyframe_ >= kKeyframeEvery;
    std::uint32_t stamp = capture_ms_;
    if (!new_image_) {
      if (state_.config.latency_stamp) {
        stamp = stamp_time_ms(clock().system_now());
      } else if (!force && now - last_encode_ < kStillScreenEvery) {
        return Turn::Go;
      }
    }
    encode(now, force, stamp);
    return Turn::Go;
  }

  bool set_up() {
    if (auto first = platform_.desktop->switch_to_input_desktop()) {
      initial_switch_ok_ = true;
      if (first->kind == capture::DesktopSwitch::Kind::Switched) {
        log::info(kMediaTarget, "capture thread on the input desktop", {{"desktop", first->name}});
      }
    } else {
      warn_desktop_follow_failure(last_follow_error_, first.error());
    }
    if (!state_.timeline.epoch) state_.timeline.epoch = clock().now();

    auto opened = open(Backend::Duplication, std::nullopt);
    if (!opened) {
      log::info(kMediaTarget, "Desktop Duplication unavailable; using GDI",
                {{"error", opened.error().text()}});
      const CaptureError refused = std::move(opened.error());
      opened = open(Backend::Gdi, std::nullopt);
      if (!opened) return fail_set_up(opened.error());
      note_duplication_lacking(refused);
    }
    const capture::MonitorRect rect = opened->capturer->info().rect;
    const MediaConfig& config = state_.config;
    auto chosen = platform_.encoders(config.encoder, rect.width, rect.height, config.fps,
                                     config.bitrate_kbps);
    if (!chosen) return fail_set_up(chosen.error());
    encoder_ = std::move(chosen->encoder);
    log::info(kMediaTarget, "video encoder selected", {{"encoder", chosen->label}});

    adopt(std::move(*opened));
    if (state_.monitor_out) {
      publish_active_monitor(*state_.monitor_out, capturer_->info());
    } else {
      auto [sender, receiver] = async::make_watch(capturer_->info());
      state_.monitor_out.emplace(std::move(sender));
      if (auto reply = std::exchange(state_.reply, std::nullopt)) {
        reply->send(MediaStartReply(std::move(receiver)));
      }
    }
    state_.keyframe->store(true);

    interval_ = frame_interval(config.fps);
    const auto now = clock().now();
    last_encode_ = now - 1s;  // the first image is encoded as soon as it comes
    last_keyframe_ = now;
    last_desktop_check_ = now;
    return true;
  }

  bool fail_set_up(const CaptureError& failure) {
    Error error = failure.to_error();
    if (auto reply = std::exchange(state_.reply, std::nullopt)) {
      reply->send(std::unexpected(std::move(error)));
    } else {
      log::error(kMediaTarget, "restarting capture failed", {{"error", error.text()}});
    }
    return false;
  }

  Turn follow_desktop() {
    auto switched = platform_.desktop->switch_to_input_desktop();
    if (!switched) return desktop_lost(switched.error());
    if (switched->kind != capture::DesktopSwitch::Kind::Switched) return Turn::Go;
    log::info(kMediaTarget, "input desktop changed", {{"desktop", switched->name}});
    const std::uint32_t index = capturer_->info().index;
    auto opened = open(Backend::Duplication, index);
    if (!opened) opened = open(Backend::Duplication, std::nullopt);
    if (opened) {
      replace(std::move(*opened));
    } else {
      log::warn(kMediaTarget, "capture on the new desktop failed",
                {{"error", opened.error().text()}});
    }
    state_.keyframe->store(true);
    recovery_attempts_ = 0;
    return Turn::Go;
  }

  // A thread that once followed the input desktop and cannot any more hands its state to a
  // fresh thread; one that never could keeps going where it is.
  Turn desktop_lost(const std::string& error) {
    if (initial_switch_ok_) {
      log::info(kMediaTarget, "moving capture to a fresh thread for the new desktop",
                {{"reason", error}});
      return Turn::MoveThread;
    }
    warn_desktop_follow_failure(last_follow_error_, error);
    return Turn::Go;
  }

  void run_commands() {
    while (auto command = state_.commands.try_receive()) {
      std::visit(Overloaded{[this](const SetBitrate& c) { set_bitrate(c.kbps); },
                            [this](const SelectMonitor& c) { select_monitor(c.index); }},
                 *command);
    }
  }

  void set_bitrate(std::uint32_t kbps) {
    if (auto done = encoder_->set_bitrate(kbps); !done) {
      log::warn(kMediaTarget, "changing bitrate failed",
                {{"kbps", kbps}, {"error", done.error().text()}});
    }
  }

  void select_monitor(std::uint32_t index) {
    if (index == capturer_->info().index) return;
    auto opened = open(Backend::Duplication, index);
    if (!opened) {
      log::warn(kMediaTarget, "switching monitor failed",
                {{"monitor", index}, {"error", opened.error().text()}});
      return;
    }
    replace(std::move(*opened));
    state_.keyframe->store(true);
    log::info(kMediaTarget, "switched monitor", {{"monitor", index}});
  }

  Turn recover() {
    ++access_lost_;
    if (access_lost_ == 1 || access_lost_ % 100 == 0) {
      log::warn(kMediaTarget, "capture access lost; recreating",
                {{"monitor", capturer_->info().index}, {"times", access_lost_}});
    }
    clock().sleep_for(kAccessLostPause);

    if (auto switched = platform_.desktop->switch_to_input_desktop(); !switched) {
      if (desktop_lost(switched.error()) == Turn::MoveThread) return Turn::MoveThread;
    } else if (switched->kind == capture::DesktopSwitch::Kind::Switched) {
      log::info(kMediaTarget, "input desktop changed", {{"desktop", switched->name}});
      recovery_attempts_ = 0;  // duplication deserves its tries on the new desktop
    }

    ++recovery_attempts_;
    const std::uint32_t index = capturer_->info().index;
    CaptureResult<Opened> opened = std::unexpected(CaptureError::access_lost());
    if (recovery_attempts_ <= kDuplicationRecoveries) {
      opened = open(Backend::Duplication, index);
      if (!opened) opened = open(Backend::Duplication, std::nullopt);
    } else {
      if (recovery_attempts_ == kDuplicationRecoveries + 1) {
        log::info(kMediaTarget, "switching to GDI capture",
                  {{"desktop", platform_.desktop->current_desktop_name().value_or("")}});
      }
      opened = open(Backend::Gdi, index);
    }
    if (opened) {
      // The last image stays and may be sent again until the new capturer delivers one; its
      // pointer goes out as soon as its serial differs from the one sent last.
      adopt(std::move(*opened));
      publish_active_monitor(*state_.monitor_out, capturer_->info());
    } else {
      log::error(kMediaTarget, "recreating capturer failed", {{"error", opened.error().text()}});
    }
    state_.keyframe->store(true);
    return Turn::Go;
  }

  // Back to duplication of the same output once it can be made again. Installed as after a
  // recovery: the last image stays until the new capturer delivers one, and its pointer (with
  // the shape GDI never has) goes out at the next turn.
  void retry_duplication() {
    const std::uint32_t index = capturer_->info().index;
    auto opened = open(Backend::Duplication, index);
    last_duplication_try_ = clock().now();
    if (!opened) {
      note_duplication_lacking(opened.error());
      return;
    }
    adopt(std::move(*opened));
    published_serial_.reset();
    publish_active_monitor(*state_.monitor_out, capturer_->info());
    state_.keyframe->store(true);
    log::info(kMediaTarget, "switching back to Desktop Duplication", {{"monitor", index}});
  }

  // Each try costs a device creation, a visible stall where that is slow; a system that lacks
  // duplication answers the same every time, so its answer ends the retries while on GDI.
  void note_duplication_lacking(const CaptureError& refused) {
    if (refused.kind() != CaptureError::Kind::Unsupported || duplication_lacking_) return;
    duplication_lacking_ = true;
    log::info(kMediaTarget, "Desktop Duplication is not available; staying on GDI",
              {{"error", refused.text()}});
  }

  CaptureResult<Opened> open(Backend backend, std::optional<std::uint32_t> index) {
    const SteadyTime before = clock().now();
    auto capturer = backend == Backend::Duplication ? platform_.capturers->duplication(index)
                                                    : platform_.capturers->gdi(index);
    if (!capturer) return std::unexpected(std::move(capturer.error()));
    return Opened{std::move(*capturer), before, backend};
  }

  // Installs a capturer; the old one is destroyed here.
  void adopt(Opened opened) {
    capturer_ = std::move(opened.capturer);
    capturer_origin_ = opened.created - *state_.timeline.epoch;
    if (opened.backend == Backend::Gdi && backend_ != Backend::Gdi) {
      last_duplication_try_ = clock().now();
    }
    backend_ = opened.backend;
  }

  // A new capturer after a monitor switch or a desktop change: nothing of the old one's image or
  // pointer is sent again.
  void replace(Opened opened) {
    adopt(std::move(opened));
    cached_.reset();
    new_image_ = false;
    published_serial_.reset();
    publish_active_monitor(*state_.monitor_out, capturer_->info());
  }

  void take_image(capture::Frame frame) {
    // Onto the pipeline's time base, which never runs backwards, whatever the capturer did.
    frame.timestamp = std::max(state_.timeline.last, capturer_origin_ + frame.timestamp);
    state_.timeline.last = frame.timestamp;
    cached_ = std::move(frame);
    new_image_ = true;
    capture_ms_ = stamp_time_ms(clock().system_now());
    recovery_attempts_ = 0;
  }

  void publish_cursor() {
    const capture::CursorState& cursor = capturer_->cursor();
    if (published_serial_ == cursor.serial) return;
    state_.cursor_out.set(cursor);
    published_serial_ = cursor.serial;
  }

  void encode(SteadyTime now, bool force, std::uint32_t stamp) {
    if (state_.config.latency_stamp) draw_latency_stamp(*cached_, stamp);
    last_encode_ = now;
    auto result = encoder_->encode(*cached_, force);
    new_image_ = false;
    bool keyframe_out = false;
    if (!result) {
      log::error(kMediaTarget, "encode failed", {{"error", result.error().text()}});
    } else if (*result) {
      keyframe_out = (*result)->keyframe;
      if (keyframe_out) last_keyframe_ = now;
      offer(std::move(**result));
    }
    // A request holds until a keyframe has come out: an encoder that skipped the frame or
    // failed is asked again at the next encode.
    if (force && !keyframe_out) state_.keyframe->store(true);
  }

  void offer(encode::EncodedFrame unit) {
    if (state_.frames.try_send(std::move(unit)) == async::TrySend::sent) {
      ++sent_;
      return;
    }
    // Full or closed: a dropped unit breaks the viewer's chain of references.
    ++dropped_;
    state_.keyframe->store(true);
  }

  MediaState state_;
  const MediaPlatform& platform_;

  std::unique_ptr<capture::Capturer> capturer_;
  Backend backend_ = Backend::Duplication;
  SteadyTime last_duplication_try_{};            // while on GDI
  bool duplication_lacking_ = false;             // no more tries from GDI
  std::chrono::nanoseconds capturer_origin_{0};  // its creation on the pipeline's time base
  std::unique_ptr<encode::VideoEncoder> encoder_;
  std::optional<capture::Frame> cached_;
  bool new_image_ = false;
  std::uint32_t capture_ms_ = 0;
  std::chrono::nanoseconds interval_{0};
  SteadyTime last_encode_{};
  SteadyTime last_keyframe_{};
  SteadyTime last_desktop_check_{};
  std::optional<std::uint64_t> published_serial_;
  unsigned recovery_attempts_ = 0;
  std::uint64_t access_lost_ = 0;
  std::uint64_t sent_ = 0;
  std::uint64_t dropped_ = 0;
  bool initial_switch_ok_ = false;
  std::optional<std::string> last_follow_error_;
};

}  // namespace

std::optional<MediaState> run_media_worker(MediaState state, const MediaPlatform& platform) {
  return MediaWorker(std::move(state), platform).run();
}

void warn_desktop_follow_failure(std::optional<std::string>& last, const std::string& error) {
  if (last == error) return;
  log::warn(kMediaTarget, "cannot follow the input desktop", {{"error", error}});
  last = error;
}

void publish_active_monitor(async::WatchSender<capture::MonitorInfo>& channel,
                            const capture::MonitorInfo& info) {
  channel.set(info);
}

}  // namespace crv::media
