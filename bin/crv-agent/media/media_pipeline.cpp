#include "crv-agent/media/media_pipeline.h"

#include <utility>

#include "crv-agent/media/media_worker.h"

namespace crv::media {
namespace {

// Sets the stop flag when the start is abandoned or fails, so that no pipeline runs unowned.
class StopUnlessKept {
 public:
  explicit StopUnlessKept(Flag stop) : stop_(std::move(stop)) {}
  StopUnlessKept(const StopUnlessKept&) = delete;
  StopUnlessKept& operator=(const StopUnlessKept&) = delete;
  ~StopUnlessKept() {
    if (stop_) stop_->store(true);
  }
  void keep() { stop_.reset(); }

 private:
  Flag stop_;
};

}  // namespace

MediaPipeline::MediaPipeline(async::ThreadSender<MediaCommand> commands, Flag keyframe_request,
                             Flag stop, async::WatchReceiver<capture::MonitorInfo> active_monitor,
                             async::WatchReceiver<capture::CursorState> cursor, NamedThread thread)
    : commands_(std::move(commands)),
      keyframe_request_(std::move(keyframe_request)),
      stop_(std::move(stop)),
      active_monitor_(std::move(active_monitor)),
      cursor_(std::move(cursor)),
      thread_(std::move(thread)) {}

MediaPipeline& MediaPipeline::operator=(MediaPipeline&& other) noexcept {
  if (this != &other) {
    stop();
    commands_ = std::move(other.commands_);
    keyframe_request_ = std::move(other.keyframe_request_);
    stop_ = std::move(other.stop_);
    active_monitor_ = std::move(other.active_monitor_);
    cursor_ = std::move(other.cursor_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

MediaPipeline::~MediaPipeline() { stop(); }

void MediaPipeline::stop() {
  if (stop_) stop_->store(true);
  thread_.join();
}

boost::asio::awaitable<Result<MediaPipeline>> start_media_pipeline(
    MediaConfig config, async::BoundedSender<encode::EncodedFrame> frames, MediaPlatform platform) {
  auto [commands_tx, commands_rx] = make_media_commands();
  auto [reply_tx, reply_rx] = async::make_oneshot<MediaStartReply>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto keyframe = std::make_shared<std::atomic<bool>>(true);
  auto [cursor_tx, cursor_rx] = async::make_watch(capture::CursorState{});

  MediaState state{std::move(commands_rx),
                   std::move(reply_tx),
                   std::move(frames),
                   stop,
                   keyframe,
                   std::move(cursor_tx),
                   std::nullopt,
                   config,
                   {}};
  auto thread =
      NamedThread::start("crv-media", media_thread_stack(),
                         [state = std::move(state), platform = std::move(platform)]() mutable {
                           supervise_media_workers(std::move(state), std::move(platform));
                         });
  if (!thread) co_return fail(std::move(thread.error()));

  StopUnlessKept guard(stop);
  auto reply = co_await reply_rx.receive();
  if (!reply) co_return fail("receiving on a closed channel");
  if (!*reply) co_return fail(std::move(reply->error()));
  guard.keep();
  co_return MediaPipeline(std::move(commands_tx), std::move(keyframe), std::move(stop),
                          std::move(**reply), std::move(cursor_rx), std::move(*thread));
}

void supervise_media_workers(MediaState state, MediaPlatform platform) {
  std::optional<MediaState> next(std::move(state));
  while (next) {
    auto handed_back = std::make_shared<std::optional<MediaState>>();
    auto worker = NamedThread::start("crv-media-worker", media_thread_stack(),
                                     [handed_back, state = std::move(*next), &platform]() mutable {
                                       *handed_back = run_media_worker(std::move(state), platform);
                                     });
    next.reset();
    // A thread that cannot be made drops the state with its body: every queue end closes.
    if (!worker) return;
    worker->join();
    next = std::move(*handed_back);
  }
}

}  // namespace crv::media
