// The media pipeline's data model: its settings, the commands the session sends it, the one
// start-up reply, and the state that moves from one worker thread to the next.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "base/async/oneshot.h"
#include "base/async/queue.h"
#include "base/async/thread_queue.h"
#include "base/async/watch.h"
#include "base/error.h"
#include "capture/cursor.h"
#include "capture/monitor.h"
#include "encode/encoder_preference.h"
#include "encode/video_encoder.h"

namespace crv::media {

struct MediaConfig {
  float fps = 30.0f;  // 1 .. 60
  std::uint32_t bitrate_kbps = 8000;
  encode::EncoderPreference encoder = encode::EncoderPreference::Auto;
  bool latency_stamp = false;
};

// Capture the output with this MonitorInfo::index.
struct SelectMonitor {
  std::uint32_t index = 0;
  friend bool operator==(const SelectMonitor&, const SelectMonitor&) = default;
};
// A new target bitrate for the encoder, in kbit/s.
struct SetBitrate {
  std::uint32_t kbps = 0;
  friend bool operator==(const SetBitrate&, const SetBitrate&) = default;
};
using MediaCommand = std::variant<SelectMonitor, SetBitrate>;

// The commands from the session to the pipeline's workers. The viewer picks monitors as often as
// it likes and the bitrate may move faster than a worker turns, so only the newest command of each
// kind waits: at most one monitor choice and one bitrate.
inline std::pair<async::ThreadSender<MediaCommand>, async::ThreadReceiver<MediaCommand>>
make_media_commands() {
  return async::make_thread_queue<MediaCommand>(
      [](const MediaCommand& command) { return command.index(); });
}

// The running pipeline's active-monitor channel, or why it did not start. The error keeps the
// failing step's CaptureError (Error::find<capture::CaptureError>()).
using MediaStartReply = std::expected<async::WatchReceiver<capture::MonitorInfo>, Error>;

using Flag = std::shared_ptr<std::atomic<bool>>;

// The time base of EncodedFrame::timestamp across capturers and worker threads: a capturer
// counts from its own creation, the session's frames from the pipeline's start, never backwards.
struct FrameTimeline {
  std::optional<std::chrono::steady_clock::time_point> epoch;  // set by the first worker
  std::chrono::nanoseconds last{0};
};

// Everything that survives the move from one worker thread to the next. The worker never waits
// on any of these ends.
struct MediaState {
  async::ThreadReceiver<MediaCommand> commands;
  // Present until the first worker has answered.
  std::optional<async::OneShotSender<MediaStartReply>> reply;
  async::BoundedSender<encode::EncodedFrame> frames;  // capacity 2
  Flag stop;                                          // set by the session to end the pipeline
  Flag keyframe;  // set by anyone who wants the next unit to be a keyframe
  async::WatchSender<capture::CursorState> cursor_out;
  // Absent until the first worker creates the channel.
  std::optional<async::WatchSender<capture::MonitorInfo>> monitor_out;
  MediaConfig config;
  FrameTimeline timeline;
};

}  // namespace crv::media
