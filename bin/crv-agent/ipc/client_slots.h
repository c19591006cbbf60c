// Which clients a pipe server keeps at once. A pipe serves at most a bound of clients, and one
// user (account) fewer than that, so that one user cannot lock the others out. While the pipe is
// full, a client that has sent no complete frame for a while (nothing at all, or only part of
// one) makes way for a new one: of the user who holds the most clients, the one quiet longest.
// Used on the runtime thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/async/clock.h"

namespace crv::ipc {

// The shell holds one connection (two for a moment while it reconnects) and a desktop's other
// clients a few more; 16 leaves a user room for several tools and reconnects. 64 lets four users
// hold their whole share, and keeps what idle connections cost (about 13 KiB each) near 1 MiB.
inline constexpr std::size_t kMaxPipeClients = 64;
inline constexpr std::size_t kMaxClientsPerUser = 16;
// As long as a frame may take to arrive.
inline constexpr std::chrono::seconds kQuietBeforeMakingWay{10};

struct ClientBounds {
  std::size_t max_clients = kMaxPipeClients;
  std::size_t max_per_user = kMaxClientsPerUser;
  async::Clock::Duration quiet_limit = kQuietBeforeMakingWay;
};

class ClientSlots {
 public:
  struct Decision {
    bool admitted = false;
    // The connection that made way for this one (its make_way has been called).
    std::optional<std::uint64_t> made_way;
    // Why it was not admitted.
    const char* refusal = nullptr;
  };

  explicit ClientSlots(ClientBounds bounds) : bounds_(bounds) {}

  // Decides about `connection` of `user`, come at `now`. An admitted connection holds its slot
  // until release(). One that makes way has its slot freed at once and `make_way` called.
  Decision admit(std::uint64_t connection, std::string user, async::Clock::TimePoint now,
                 std::function<void()> make_way);
  // The connection has sent a complete frame.
  void frame_arrived(std::uint64_t connection, async::Clock::TimePoint now);
  // The connection has ended; nothing happens for one that made way before.
  void release(std::uint64_t connection);
  [[nodiscard]] std::size_t size() const { return slots_.size(); }

 private:
  struct Slot {
    std::string user;
    async::Clock::TimePoint quiet_since;
    std::function<void()> make_way;
  };
  [[nodiscard]] std::size_t clients_of(const std::string& user) const;

  ClientBounds bounds_;
  std::map<std::uint64_t, Slot> slots_;
};

}  // namespace crv::ipc
