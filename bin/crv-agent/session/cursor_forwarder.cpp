// The viewer draws the pointer itself: this task sends each pointer image once per session on
// "control" and the pointer's position on "input" after every change, pacing the updates so a
// burst of pointer movement collapses into one message with the latest state.
#include <algorithm>
#include <chrono>
#include <optional>
#include <unordered_set>

#include "base/async/race.h"
#include "crv-agent/session/session_tasks.h"

namespace crv {
namespace {

// Larger images (more than 128 x 128 pixels) would cost too much on the reliable channel; the
// viewer keeps its previous image instead.
constexpr std::size_t kMaxShapeBytes = 65'536;
// At most about 125 updates a second.
constexpr auto kPause = std::chrono::nanoseconds(8'000'000);

// A pixel coordinate relative to the monitor's top-left corner as 0..65535 over its extent.
std::uint32_t to_wire_position(std::int32_t pixel, std::uint32_t extent) {
  if (pixel < 0) return 0;
  const std::uint64_t last = std::max<std::uint64_t>(extent > 0 ? extent - 1 : 0, 1);
  const std::uint64_t clamped = std::min<std::uint64_t>(static_cast<std::uint64_t>(pixel), last);
  return static_cast<std::uint32_t>(clamped * 65535 / last);
}

}  // namespace

boost::asio::awaitable<void> run_cursor_forwarder(CursorForwarderInputs inputs) {
  std::unordered_set<std::uint64_t> sent_shape_ids;
  std::optional<std::uint64_t> last_shape_id;
  // The all-zero state the watch starts with is no pointer yet; anything published is.
  std::uint64_t seen = 0;

  for (;;) {
    auto woken = co_await async::race(async::changed(inputs.cursor, seen),
                                      async::notified(inputs.cursor_reset));
    if (woken.index() == 0) {
      if (!std::get<0>(woken)) co_return;  // the media pipeline has stopped
    } else {
      // The viewer lost its images (a refresh): send the current one in full again.
      sent_shape_ids.clear();
      last_shape_id.reset();
    }

    const auto current = inputs.cursor.get();
    seen = current.version;
    const capture::CursorState& state = current.value;
    const capture::MonitorRect rect = inputs.active_monitor.get().value.rect;

    if (const auto& shape = state.shape; shape && last_shape_id != shape->id) {
      std::optional<proto::CursorShape> message;
      if (sent_shape_ids.contains(shape->id)) {
        message = proto::CursorShape{.id = shape->id,
                                     .width = shape->width,
                                     .height = shape->height,
                                     .hot_x = shape->hot_x,
                                     .hot_y = shape->hot_y,
                                     .rgba = {}};
      } else if (shape->rgba.size() <= kMaxShapeBytes) {
        message = proto::CursorShape{.id = shape->id,
                                     .width = shape->width,
                                     .height = shape->height,
                                     .hot_x = shape->hot_x,
                                     .hot_y = shape->hot_y,
                                     .rgba = shape->rgba};
      }
      if (message) {
        // Named apart from the co_await: g++ 12 destroys temporaries of one twice.
        auto bytes = proto::encode_data_message({.seq = 0, .body = std::move(*message)});
        // Only an image the viewer has received counts as sent; a failed one goes again in full.
        if (co_await inputs.control_channel->send(std::move(bytes))) {
          sent_shape_ids.insert(shape->id);
          last_shape_id = shape->id;
        }
      }
    }

    const proto::CursorPosition position{.x = to_wire_position(state.x, rect.width),
                                         .y = to_wire_position(state.y, rect.height),
                                         .visible = state.visible};
    // Its result does not matter: the next update corrects a position that did not go out.
    auto bytes = proto::encode_data_message({.seq = 0, .body = position});
    (void)co_await inputs.input_channel->send(std::move(bytes));

    co_await inputs.clock->sleep(kPause);
  }
}

}  // namespace crv
