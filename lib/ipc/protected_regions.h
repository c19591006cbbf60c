// The screen rectangles that pipe clients declare protected (the shell's own window), one list
// per pipe connection, published as one immutable concatenation so that the input threads can
// read it without waiting for the pipe tasks.
//
// Threads: writers are the pipe tasks on the runtime, readers the input worker threads; every
// method may be called from any thread. The handle is cheap to copy and copies share the store.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace crv::ipc {

struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  bool operator==(const ScreenRect&) const = default;
};

using RegionList = std::vector<ScreenRect>;

class ProtectedRegions {
 public:
  // A store of its own, empty (tests and the process-wide instance).
  ProtectedRegions();

  // The process-wide store, created once on first use by whichever thread comes first.
  static ProtectedRegions instance();

  // Replaces the connection's list; an empty list removes the connection's entry. Publishes a
  // new concatenation (ascending connection number, each list in its own order) on every call.
  void set_client_protected_regions(std::uint64_t connection, RegionList regions);

  // The current concatenation. The caller keeps it as long as it likes; later updates publish a
  // new list and leave this one unchanged.
  std::shared_ptr<const RegionList> snapshot() const;

 private:
  struct Clients {
    std::mutex mutex;
    std::map<std::uint64_t, RegionList> lists;  // never holds an empty list
  };
  struct Published {
    mutable std::shared_mutex lock;
    std::shared_ptr<const RegionList> list;
  };

  std::shared_ptr<Clients> clients_;
  std::shared_ptr<Published> published_;
};

}  // namespace crv::ipc
