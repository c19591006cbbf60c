// The session's media pipeline: the thread crv-media supervises one crv-media-worker at a time,
// starting the next worker on a fresh thread when capture must follow a new input desktop. The
// session talks to it only through the handle's queues, flags and channels; encoded units arrive
// on the frame queue the session passes in.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "base/async/queue.h"
#include "base/async/thread_queue.h"
#include "base/async/watch.h"
#include "base/error.h"
#include "crv-agent/media/media_platform.h"
#include "crv-agent/media/media_state.h"
#include "crv-agent/media/media_thread.h"

namespace crv::media {

// A running pipeline. Destroying it (or stop()) sets the stop flag and waits for crv-media,
// which ends within one capture wait, pause or recovery of its worker; every end the pipeline
// held (frame queue, cursor and active-monitor channels) is closed by then.
class MediaPipeline {
 public:
  MediaPipeline(async::ThreadSender<MediaCommand> commands, Flag keyframe_request, Flag stop,
                async::WatchReceiver<capture::MonitorInfo> active_monitor,
                async::WatchReceiver<capture::CursorState> cursor, NamedThread thread);
  MediaPipeline(MediaPipeline&&) noexcept = default;
  MediaPipeline& operator=(MediaPipeline&& other) noexcept;
  MediaPipeline(const MediaPipeline&) = delete;
  MediaPipeline& operator=(const MediaPipeline&) = delete;
  ~MediaPipeline();

  // Commands are carried out in order early in the worker's next loop turn; never waits.
  bool send_command(MediaCommand command) { return commands_.send(command); }
  [[nodiscard]] const async::ThreadSender<MediaCommand>& commands() const { return commands_; }
  // Set it to make the next encoded unit a keyframe (within one frame interval).
  [[nodiscard]] const Flag& keyframe_request() const { return keyframe_request_; }
  [[nodiscard]] const async::WatchReceiver<capture::MonitorInfo>& active_monitor() const {
    return active_monitor_;
  }
  [[nodiscard]] const async::WatchReceiver<capture::CursorState>& cursor() const { return cursor_; }

  // Sets the stop flag and waits for crv-media to end; once done, later calls do nothing.
  void stop();

 private:
  async::ThreadSender<MediaCommand> commands_;
  Flag keyframe_request_;
  Flag stop_;
  async::WatchReceiver<capture::MonitorInfo> active_monitor_;
  async::WatchReceiver<capture::CursorState> cursor_;
  NamedThread thread_;
};

// Starts crv-media and waits (without blocking the runtime) until the first worker has opened a
// capturer and an encoder. Fails with that worker's set-up error (its CaptureError kept), with
// "receiving on a closed channel" when the thread ended without answering, or with the system's
// error when the thread could not be made. Cancelled while waiting, it stops the pipeline and
// lets the thread end by itself.
boost::asio::awaitable<Result<MediaPipeline>> start_media_pipeline(
    MediaConfig config, async::BoundedSender<encode::EncodedFrame> frames,
    MediaPlatform platform = system_media_platform());

// Body of crv-media: one worker thread at a time until a worker returns no state.
void supervise_media_workers(MediaState state, MediaPlatform platform);

}  // namespace crv::media
