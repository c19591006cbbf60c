#include "crv-agent/ipc/client_slots.h"

#include <tuple>
#include <utility>

namespace crv::ipc {

std::size_t ClientSlots::clients_of(const std::string& user) const {
  std::size_t n = 0;
  for (const auto& [connection, slot] : slots_) n += slot.user == user ? 1 : 0;
  return n;
}

ClientSlots::Decision ClientSlots::admit(std::uint64_t connection, std::string user,
                                         async::Clock::TimePoint now,
                                         std::function<void()> make_way) {
  Decision decision;
  if (clients_of(user) >= bounds_.max_per_user) {
    decision.refusal = "too many clients of its user";
    return decision;
  }
  if (slots_.size() >= bounds_.max_clients) {
    // Of the quiet ones: most clients of their user first, then quiet longest.
    auto chosen = slots_.end();
    std::tuple<std::size_t, async::Clock::Duration> chosen_rank{};
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      const auto quiet = now - it->second.quiet_since;
      if (quiet < bounds_.quiet_limit) continue;
      const std::tuple rank{clients_of(it->second.user), quiet};
      if (chosen == slots_.end() || rank > chosen_rank) {
        chosen = it;
        chosen_rank = rank;
      }
    }
    if (chosen == slots_.end()) {
      decision.refusal = "too many clients";
      return decision;
    }
    decision.made_way = chosen->first;
    const auto close = std::move(chosen->second.make_way);
    slots_.erase(chosen);
    if (close) close();
  }
  slots_.emplace(connection, Slot{std::move(user), now, std::move(make_way)});
  decision.admitted = true;
  return decision;
}

void ClientSlots::frame_arrived(std::uint64_t connection, async::Clock::TimePoint now) {
  if (const auto it = slots_.find(connection); it != slots_.end()) it->second.quiet_since = now;
}

void ClientSlots::release(std::uint64_t connection) { slots_.erase(connection); }

}  // namespace crv::ipc
