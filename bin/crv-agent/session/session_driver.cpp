#include "crv-agent/session/session_driver.h"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/blocking.h"
#include "base/async/race.h"
#include "base/async/task.h"
#include "base/log.h"
#include "clipboard/clipboard_watcher.h"
#include "crv-agent/lib/log_targets.h"
#include "crv-agent/media/media_pipeline.h"
#include "crv-agent/session/session_tasks.h"

namespace crv {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
namespace event = peer_state_event;

std::string seconds_text(std::chrono::seconds d) { return std::to_string(d.count()) + "s"; }

// Whole unix seconds of the wall clock; a clock before 1970 counts as 0.
std::int64_t wall_seconds(const async::Clock& clock) {
  const auto since =
      std::chrono::floor<std::chrono::seconds>(clock.system_now().time_since_epoch());
  return std::max<std::int64_t>(0, since.count());
}

// The reason an Ended event carries; a text we do not know reads as a closed connection.
EndReason ended_with(const std::string& text) {
  return parse_end_reason(text).value_or(EndReason::Closed);
}

// The session's worker threads. Releasing them joins them, which never happens on the runtime's
// thread: see RunningSession.
struct WorkerThreads {
  WorkerThreads() = default;
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;
  ~WorkerThreads() { release(); }

  // The clipboard and audio threads first, then crv-media, then crv-input: shut, it discards
  // what is queued and ends once it has released every key and button the viewer still holds.
  // Then the next session may start its own (giving the turn back never waits).
  void release() {
    clipboard.reset();
    audio.reset();
    pipeline.reset();
    input.reset();
    if (turn) {
      turn->notify_one();
      turn.reset();
    }
  }
  [[nodiscard]] bool empty() const { return !clipboard && !audio && !pipeline && !input; }
  // The session's end for the viewer's input, before anything else is taken down: whatever is
  // still queued is discarded, what the viewer holds is let go, and nothing more is taken.
  void end_input() const {
    if (input) input->events.shut();
  }

  SharedClipboardWatcher clipboard;
  SharedAudioCapture audio;
  std::optional<media::MediaPipeline> pipeline;
  std::optional<input::InputWorker> input;
  // The services' workers_free, taken while these threads may run.
  std::optional<async::Notify> turn;
};

// Owns worker threads on their way out: dropping it hands their release to the blocking pool,
// so that it also holds when the coroutine that carries it is destroyed without running.
class PooledRelease {
 public:
  PooledRelease(std::unique_ptr<WorkerThreads> threads, boost::asio::thread_pool& pool)
      : threads_(std::move(threads)), pool_(&pool) {}
  PooledRelease(PooledRelease&&) noexcept = default;
  PooledRelease& operator=(PooledRelease&&) = delete;
  ~PooledRelease() {
    if (!threads_ || threads_->empty()) return;
    boost::asio::post(*pool_, [threads = std::move(threads_)]() mutable { threads->release(); });
  }

 private:
  std::unique_ptr<WorkerThreads> threads_;
  boost::asio::thread_pool* pool_;
};

// Waits for aborted tasks to be gone (they hold shares of the clipboard and audio handles and
// senders of the input queue), then lets `threads` go to the pool.
boost::asio::awaitable<void> release_after(std::vector<async::TaskHandle<void>> tasks,
                                           [[maybe_unused]] PooledRelease threads) {
  for (auto& task : tasks) {
    if (task) co_await task.wait();
  }
}

// Everything the start-up builds. shut_down() takes it down in the fixed order, with every join
// awaited on the blocking pool; when the driver is cancelled instead, the destructor aborts the
// tasks and lets a background step join the threads on the pool once the tasks are gone, so the
// input worker still releases the viewer's keys and no join runs on the runtime.
class RunningSession {
 public:
  RunningSession(boost::asio::any_io_executor executor, boost::asio::thread_pool& pool)
      : executor_(std::move(executor)), pool_(pool) {}
  RunningSession(const RunningSession&) = delete;
  RunningSession& operator=(const RunningSession&) = delete;

  ~RunningSession() {
    threads->end_input();
    abort_tasks();
    aborted_.push_back(std::move(audio_sender));
    aborted_.back().abort();
    if (threads->empty()) return;
    boost::asio::co_spawn(
        executor_, release_after(std::move(aborted_), PooledRelease(std::move(threads), pool_)),
        boost::asio::detached);
  }

  boost::asio::awaitable<void> shut_down() {
    threads->end_input();
    abort_tasks();
    // Once they are gone, the driver holds the last shares of the clipboard and audio handles.
    for (auto& task : aborted_) {
      if (task) co_await task.wait();
    }
    co_await async::run_blocking(pool_, [this] { threads->clipboard.reset(); });
    audio_sender.abort();
    if (audio_sender) co_await audio_sender.wait();
    co_await async::run_blocking(pool_, [this] { threads->release(); });
  }

  // Runs a join (or anything that may wait) on the pool and awaits it.
  template <typename F>
  boost::asio::awaitable<void> off_runtime(F f) {
    co_await async::run_blocking(pool_, std::move(f));
  }

  std::unique_ptr<WorkerThreads> threads = std::make_unique<WorkerThreads>();

  async::TaskHandle<void> clipboard_forwarder;
  async::TaskHandle<void> audio_sender;
  async::TaskHandle<void> bitrate_controller;
  async::TaskHandle<void> video_sender;
  async::TaskHandle<void> control_handler;
  async::TaskHandle<void> input_channel_reader;
  async::TaskHandle<void> input_waker;
  async::TaskHandle<void> monitor_forwarder;
  async::TaskHandle<void> cursor_forwarder;

  std::optional<async::OneShotReceiver<std::monostate>> send_failed;
  // Kept until the end when no thread took them, so their queues stay open.
  std::optional<async::Sender<std::string>> unused_clipboard_text;
  std::optional<async::BoundedSender<audio::AudioPacket>> unused_audio_packets;

 private:
  // Aborts the tasks in their order; their handles stay until the end.
  void abort_tasks() {
    for (auto* task :
         {&video_sender, &control_handler, &input_channel_reader, &input_waker, &monitor_forwarder,
          &cursor_forwarder, &bitrate_controller, &clipboard_forwarder}) {
      if (!*task) continue;
      task->abort();
      aborted_.push_back(std::move(*task));
    }
  }

  std::vector<async::TaskHandle<void>> aborted_;
  boost::asio::any_io_executor executor_;
  boost::asio::thread_pool& pool_;
};

// Waits for the first Connected; an end reason when the session ends before it.
boost::asio::awaitable<std::optional<EndReason>> wait_for_connected(
    async::Receiver<PeerStateEvent>& events, const async::WatchReceiver<bool>& stop,
    std::uint64_t stop_seen, async::Clock& clock, std::chrono::seconds limit) {
  const auto deadline = clock.now() + limit;
  for (;;) {
    auto next = co_await async::race(async::received(events), async::at(clock, deadline),
                                     async::changed(stop, stop_seen));
    if (next.index() == 1) co_return EndReason::IceTimeout;
    if (next.index() == 2) co_return EndReason::User;
    auto& item = std::get<0>(next);
    if (!item) co_return EndReason::Internal;
    if (std::holds_alternative<event::Connected>(*item)) co_return std::nullopt;
    if (std::holds_alternative<event::Failed>(*item)) co_return EndReason::IceFailed;
    if (auto* ended = std::get_if<event::Ended>(&*item)) co_return ended_with(ended->reason);
    // Disconnected: keep waiting for the same deadline.
  }
}

boost::asio::awaitable<std::optional<Result<media::MediaPipeline>>> start_media(
    media::MediaConfig config, async::BoundedSender<encode::EncodedFrame> frames,
    media::MediaPlatform platform) {
  co_return co_await media::start_media_pipeline(config, std::move(frames), std::move(platform));
}

// The start-up once connected: the workers, then the session's tasks. An end reason when the media
// or the input start fails; what was started is then stopped again.
boost::asio::awaitable<std::optional<EndReason>> start_session(RunningSession& run,
                                                               SessionHandle& session,
                                                               const MediaSettings& settings,
                                                               const SessionServices& services,
                                                               const SessionLimits& limits) {
  auto& clock = *services.clock;
  const auto executor = co_await boost::asio::this_coro::executor;

  // The session before may still be joining its threads (after a local end its task finishes
  // by itself): its input worker's last releases must not land among this viewer's input.
  async::Notify workers_free = services.workers_free;
  if (!workers_free.try_take()) {
    log::info(kSessionTarget, "waiting for the previous session's workers to stop",
              {{"session", session.session_id}});
    auto turn = co_await async::race(async::notified(workers_free),
                                     async::after(clock, limits.previous_workers));
    if (turn.index() == 1) {
      log::error(kSessionTarget, "starting media pipeline failed",
                 {{"error", "the previous session's workers did not stop within " +
                                seconds_text(limits.previous_workers)}});
      co_return EndReason::CaptureFailed;
    }
  }
  run.threads->turn.emplace(std::move(workers_free));

  auto [frames_tx, frames_rx] = async::make_bounded_queue<encode::EncodedFrame>(2);
  const media::MediaConfig config{settings.fps, settings.bitrate_kbps, settings.encoder,
                                  settings.latency_stamp};
  // A media thread that never answers must not hold the session forever.
  auto started = co_await (start_media(config, std::move(frames_tx), services.media) ||
                           clock.sleep(limits.media_start));
  std::optional<Result<media::MediaPipeline>> pipeline;
  if (started.index() == 0) {
    pipeline = std::move(std::get<0>(started));
  } else {
    pipeline.emplace(
        fail("the media thread did not answer within " + seconds_text(limits.media_start)));
  }
  if (!*pipeline) {
    log::error(kSessionTarget, "starting media pipeline failed",
               {{"error", pipeline->error().text()}});
    co_return EndReason::CaptureFailed;
  }
  auto& threads = *run.threads;
  threads.pipeline.emplace(std::move(**pipeline));
  pipeline.reset();
  auto& media = *threads.pipeline;

  const capture::MonitorInfo monitor = media.active_monitor().get().value;
  // Read by the worker before each injection: the viewer's input stops reaching the desktop as
  // soon as the local user takes control away (even when given back before the worker looks) or
  // the session is being stopped, whatever queue or task it is still in.
  input::InputPermit permit = [control = session.permissions.control(),
                               stop = session.stop.subscribe()] {
    const ControlState now = control.read();
    return input::InputControl{.permitted = now.permitted && !stop.get().value,
                               .withdrawals = now.withdrawals};
  };
  auto input = services.start_input
                   ? services.start_input(monitor.rect, std::move(permit))
                   : input::start_input_worker(monitor.rect, std::move(permit), services.input);
  if (!input) {
    log::error(kSessionTarget, "starting input worker failed", {{"error", input.error().text()}});
    co_await run.off_runtime([&threads] { threads.pipeline.reset(); });
    co_return EndReason::Internal;
  }
  threads.input.emplace(std::move(*input));
  const auto& input_events = threads.input->events;

  auto [text_tx, text_rx] = async::make_queue<std::string>();
  if (session.granted.clipboard) {
    auto watcher = services.clipboard
                       ? clipboard::start_clipboard_watcher(std::move(text_tx), services.clipboard)
                       : clipboard::start_clipboard_watcher(std::move(text_tx));
    if (watcher) {
      threads.clipboard = std::make_shared<clipboard::ClipboardWatcher>(std::move(*watcher));
    } else {
      log::warn(kSessionTarget, "clipboard sync unavailable", {{"error", watcher.error().text()}});
    }
  } else {
    run.unused_clipboard_text.emplace(std::move(text_tx));
  }
  run.clipboard_forwarder = async::spawn(
      executor, run_clipboard_forwarder({std::move(text_rx), session.permissions.subscribe(),
                                         session.control_channel}));

  auto [packets_tx, packets_rx] =
      async::make_bounded_queue<audio::AudioPacket>(audio::kPacketQueueCapacity);
  if (settings.audio && session.granted.audio) {
    auto capture = audio::start_audio_capture(std::move(packets_tx), services.audio);
    if (capture) {
      threads.audio = std::make_shared<audio::AudioCapture>(std::move(*capture));
    } else {
      log::warn(kSessionTarget, "audio capture unavailable", {{"error", capture.error().text()}});
    }
  } else {
    run.unused_audio_packets.emplace(std::move(packets_tx));
  }
  const auto audio_ssrcs = co_await session.audio_track->ssrcs();
  const std::uint32_t audio_ssrc = audio_ssrcs.empty() ? 0 : audio_ssrcs.front();
  run.audio_sender = async::spawn(
      executor, run_audio_sender({std::move(packets_rx), session.audio_track, audio_ssrc, &clock}));

  const auto video_ssrcs = co_await session.video_track->ssrcs();
  const std::uint32_t video_ssrc = video_ssrcs.empty() ? 0 : video_ssrcs.front();
  auto [failed_tx, failed_rx] = async::make_oneshot<std::monostate>();
  run.send_failed.emplace(std::move(failed_rx));

  const std::uint32_t kbps = settings.bitrate_kbps;
  run.bitrate_controller = async::spawn(
      executor,
      run_bitrate_controller({media.commands(), media.keyframe_request(), kbps, kbps,
                              bitrate_floor_kbps(kbps), session.video_track, video_ssrc, &clock}));
  run.video_sender =
      async::spawn(executor, run_video_sender({std::move(frames_rx), session.video_track,
                                               std::move(failed_tx), video_ssrc, &clock}));
  async::Notify cursor_reset;
  run.control_handler = async::spawn(
      executor,
      run_control_handler({input_events, media.commands(), media.keyframe_request(),
                           media.active_monitor(), session.permissions.subscribe(), cursor_reset,
                           threads.clipboard, threads.audio, session.control_channel, &services}));
  run.input_channel_reader =
      async::spawn(executor, run_input_channel_reader({input_events, session.input_channel,
                                                       session.permissions.subscribe()}));
  run.input_waker =
      async::spawn(executor, run_input_waker({input_events, session.permissions.subscribe()}));
  run.monitor_forwarder =
      async::spawn(executor, run_monitor_forwarder({input_events, session.control_channel,
                                                    media.active_monitor(), &services}));
  run.cursor_forwarder = async::spawn(
      executor,
      run_cursor_forwarder({session.control_channel, session.input_channel, media.cursor(),
                            media.active_monitor(), cursor_reset, &clock}));
  co_return std::nullopt;
}

// Fires `grace` after the latest ticket expiry. It re-reads the expiry whenever it changes and
// the wall clock after every wait, and waits on the monotonic clock in between.
class TicketTimer {
 public:
  TicketTimer(async::WatchReceiver<std::int64_t> expiry, async::Clock& clock,
              std::chrono::seconds grace)
      : expiry_(std::move(expiry)), clock_(clock), grace_(grace) {}

  struct Source {
    using value_type = std::monostate;
    TicketTimer* timer;
    std::optional<value_type> poll() { return timer->poll(); }
    boost::asio::awaitable<void> ready() { return timer->ready(); }
  };
  Source source() { return {this}; }

 private:
  std::optional<std::monostate> poll() {
    if (wake_at_ && clock_.now() < *wake_at_ && expiry_.get().version <= seen_) {
      return std::nullopt;
    }
    const auto [expiry, version] = expiry_.get();
    seen_ = version;
    const std::int64_t grace = grace_.count();
    const std::int64_t end = expiry > std::numeric_limits<std::int64_t>::max() - grace
                                 ? std::numeric_limits<std::int64_t>::max()
                                 : expiry + grace;
    const std::int64_t now = wall_seconds(clock_);
    if (end <= now) {
      log::warn(kSessionTarget, "session ticket was not renewed in time");
      return std::monostate{};
    }
    const auto monotonic = clock_.now();
    const auto room =
        std::chrono::floor<std::chrono::seconds>(async::Clock::TimePoint::max() - monotonic);
    const std::uint64_t left = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(now);
    wake_at_ = left >= static_cast<std::uint64_t>(room.count())
                   ? async::Clock::TimePoint::max()
                   : monotonic + std::chrono::seconds(left);
    return std::nullopt;
  }

  boost::asio::awaitable<void> ready() {
    if (expiry_.is_closed()) {
      co_await clock_.sleep_until(*wake_at_);
    } else {
      co_await (clock_.sleep_until(*wake_at_) || expiry_.ready(seen_));
    }
  }

  async::WatchReceiver<std::int64_t> expiry_;
  async::Clock& clock_;
  std::chrono::seconds grace_;
  std::uint64_t seen_ = 0;
  std::optional<async::Clock::TimePoint> wake_at_;
};

// Supervises the running session until one of its sources ends it.
boost::asio::awaitable<EndReason> supervise(RunningSession& run, SessionHandle& session,
                                            async::Receiver<PeerStateEvent>& events,
                                            const async::WatchReceiver<bool>& stop,
                                            std::uint64_t stop_seen, async::Clock& clock,
                                            const SessionLimits& limits) {
  TicketTimer ticket(session.ticket_expiry.subscribe(), clock, limits.ticket_grace);
  std::optional<async::Clock::TimePoint> deadline;  // of the recovery under way
  bool restarted = false;
  for (;;) {
    auto next = co_await async::race(
        async::received(events),
        async::at(clock, deadline.value_or(async::Clock::TimePoint::max())),
        async::changed(stop, stop_seen), async::replied(*run.send_failed), ticket.source());
    switch (next.index()) {
      case 0: {
        auto& item = std::get<0>(next);
        if (!item) co_return EndReason::Closed;
        if (std::holds_alternative<event::Connected>(*item)) {
          if (deadline) {
            deadline.reset();
            log::info(kSessionTarget, "connection recovered", {{"session", session.session_id}});
          }
        } else if (std::holds_alternative<event::Disconnected>(*item)) {
          if (!deadline) {
            log::info(kSessionTarget, "connection interrupted; waiting to recover",
                      {{"session", session.session_id}});
            deadline = clock.now() + limits.recover;
            restarted = false;
          }
        } else if (std::holds_alternative<event::Failed>(*item)) {
          if (deadline && restarted) co_return EndReason::IceFailed;
          deadline = clock.now();
          restarted = false;
        } else {
          co_return ended_with(std::get<event::Ended>(*item).reason);
        }
        break;
      }
      case 1: {
        if (restarted) co_return EndReason::IceFailed;
        log::info(kSessionTarget, "restarting ICE", {{"session", session.session_id}});
        if (auto restart = co_await restart_ice(session); !restart) {
          log::warn(kSessionTarget, "ICE restart failed",
                    {{"session", session.session_id}, {"error", restart.error().text()}});
          co_return EndReason::IceFailed;
        }
        deadline = clock.now() + limits.restart;
        restarted = true;
        break;
      }
      case 2:
        co_return EndReason::User;
      case 3:
        co_return EndReason::SendFailed;
      default:
        co_return EndReason::TicketExpired;
    }
  }
}

// Closes the peer connection, owning what it uses so that its caller may stop waiting for it.
// When the caller gave up on it, it reports how the close ended once it has.
boost::asio::awaitable<Result<void>> close_connection(
    std::shared_ptr<webrtc::PeerConnection> peer_connection, std::string session_id,
    std::shared_ptr<const bool> given_up, async::Clock& clock, async::Clock::TimePoint started) {
  auto closing = peer_connection->close();
  auto closed = co_await std::move(closing);
  if (*given_up) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - started);
    if (closed) {
      log::info(kSessionTarget, "peer connection closed late",
                {{"session", session_id}, {"ms", static_cast<std::int64_t>(took.count())}});
    } else {
      log::warn(kSessionTarget, "closing peer connection failed",
                {{"session", session_id}, {"error", closed.error().text()}});
    }
  }
  co_return closed;
}

}  // namespace

boost::asio::awaitable<void> run_session_task(MediaSettings settings,
                                              std::shared_ptr<SessionHandle> session,
                                              std::uint64_t generation,
                                              async::Sender<SessionEnded> session_ends,
                                              const SessionServices& services,
                                              SessionLimits limits) {
  const std::string session_id = session->session_id;
  const EndReason reason = co_await run_session(*session, settings, services, limits);
  log::info(kAgentTarget, "session finished",
            {{"session", session_id}, {"reason", end_reason_code(reason)}});
  co_await close_peer_connection(*session, *services.clock, limits.peer_operation);
  session_ends.send(SessionEnded{session_id, generation, reason});
}

boost::asio::awaitable<EndReason> run_session(SessionHandle& session, const MediaSettings& settings,
                                              const SessionServices& services,
                                              SessionLimits limits) {
  auto& clock = *services.clock;

  auto taken = session.state_events.take();
  if (!taken) co_return EndReason::Internal;
  async::Receiver<PeerStateEvent> events = std::move(*taken);
  const async::WatchReceiver<bool> stop = session.stop.subscribe();
  const std::uint64_t stop_seen = stop.get().version;

  if (auto ended = co_await wait_for_connected(events, stop, stop_seen, clock, limits.connect)) {
    co_return *ended;
  }

  RunningSession run(co_await boost::asio::this_coro::executor, *services.blocking);
  if (auto failed = co_await start_session(run, session, settings, services, limits)) {
    co_return *failed;
  }
  const EndReason reason = co_await supervise(run, session, events, stop, stop_seen, clock, limits);
  co_await run.shut_down();
  co_return reason;
}

boost::asio::awaitable<void> close_peer_connection(SessionHandle& session, async::Clock& clock,
                                                   std::chrono::seconds limit) {
  session.stop.set(true);
  if (!session.peer_connection) co_return;
  // A task of its own: the stack may stop its media in a call that cancellation cannot stop,
  // and the caller must not wait for one that hangs past the limit.
  auto given_up = std::make_shared<bool>(false);
  const auto executor = co_await boost::asio::this_coro::executor;
  auto body =
      close_connection(session.peer_connection, session.session_id, given_up, clock, clock.now());
  auto closing = async::spawn(executor, std::move(body));
  // A close once begun runs to its end, also when this wait is cancelled.
  struct LetRun {
    async::TaskHandle<Result<void>>& task;
    ~LetRun() { task.detach(); }
  } let_run{closing};
  auto first = co_await async::race(async::finished(closing), async::after(clock, limit));
  if (first.index() == 1 && !closing.is_finished()) {
    log::warn(kSessionTarget, "closing peer connection failed",
              {{"error", "the peer connection did not close within " + seconds_text(limit)}});
    *given_up = true;
    co_return;
  }
  auto closed = co_await closing.join();
  if (!closed) {
    log::warn(kSessionTarget, "closing peer connection failed", {{"error", closed.error().text()}});
  }
}

}  // namespace crv
