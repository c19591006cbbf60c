/*
 * Turns the window's answers into protected rectangles and sends them to the agent from a single
 * coroutine. report stores the newest list under the mutex and wakes the task; the task takes and
 * clears that list, then awaits the whole request before it waits again, so reports made during a
 * send collapse into the last one. The destructor sets stopped and wakes the task, which returns
 * when it next checks that flag; the task holds State by shared_ptr, so the state outlives the
 * sender.
 */
#include "crv-veltrin/window_regions.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <utility>

#include "crv-veltrin/agent_requests.h"

namespace crv::veltrin {
namespace {

// The margin keeps the pointer off the window's edge and its shadow.
constexpr std::int32_t kMargin = 6;

}  // namespace

RegionList region_list(const WindowQueries& window) {
  if (!window.visible.value_or(false)) return {};
  // An unanswered query counts against the window: unknown visibility is treated as hidden and
  // unknown minimised state as minimised.
  if (window.minimized.value_or(true)) return {};
  if (!window.outer) return {};
  const auto& r = *window.outer;
  // Grown by kMargin on every side: outer {100, 200, 440, 620} becomes {94, 194, 452, 632}, and a
  // window at (0, 0) gives negative coordinates (-6, -6).
  return {proto::ScreenRect{r.x - kMargin, r.y - kMargin, r.width + 2 * kMargin,
                            r.height + 2 * kMargin}};
}

struct ProtectedRegionSender::State {
  std::shared_ptr<AgentClient> client;
  async::Notify wake;
  std::mutex mutex;
  std::optional<RegionList> latest;
  bool stopped = false;
};

boost::asio::awaitable<void> ProtectedRegionSender::send_regions(std::shared_ptr<State> state) {
  for (;;) {
    co_await state->wake.notified();
    std::optional<RegionList> regions;
    {
      std::lock_guard lock(state->mutex);
      if (state->stopped) co_return;
      // Taking the list and leaving nullopt means a wake with no new report sends nothing, and
      // each list is sent at most once.
      regions = std::exchange(state->latest, std::nullopt);
    }
    if (!regions) continue;
    proto::IpcBody body = proto::SetProtectedRegions{std::move(*regions)};
    auto sending = send_agent_request(state->client, std::move(body));
    // Awaiting the request before the next wake keeps one request in flight; reports made
    // meanwhile replace each other in latest.
    co_await std::move(sending);
  }
}

ProtectedRegionSender::ProtectedRegionSender(const boost::asio::any_io_executor& executor,
                                             std::shared_ptr<AgentClient> client)
    : state_(std::make_shared<State>()) {
  state_->client = std::move(client);
  boost::asio::co_spawn(executor, send_regions(state_), boost::asio::detached);
}

ProtectedRegionSender::~ProtectedRegionSender() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->wake.notify_one();
}

void ProtectedRegionSender::report(RegionList regions) {
  {
    std::lock_guard lock(state_->mutex);
    state_->latest = std::move(regions);
  }
  state_->wake.notify_one();
}

}  // namespace crv::veltrin
