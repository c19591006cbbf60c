// Window `main` as a protected region at the agent, so that the remote pointer stays out of
// it: the window's outer rectangle grown by 6 pixels, or nothing while it is hidden or
// minimised. Reports go through one sender that keeps only the latest list: a report made
// while another is in flight is sent after it, and a stale rectangle never overtakes a newer one.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "agent-client/agent_client.h"
#include "base/async/notify.h"
#include "crv-proto/ipc_message.h"
#include "crv-veltrin/window_host.h"

namespace crv::veltrin {

using RegionList = std::vector<proto::ScreenRect>;

// The list for these answers: empty when a query failed or the window is hidden or minimised.
RegionList region_list(const WindowQueries& window);

// One task sends SetProtectedRegions with the latest list each time a report arrives; failures
// are only logged (DEBUG "agent request failed") and never retried.
class ProtectedRegionSender {
 public:
  // Starts the sending task on `executor`; it ends when the sender is destroyed.
  ProtectedRegionSender(const boost::asio::any_io_executor& executor,
                        std::shared_ptr<AgentClient> client);
  ~ProtectedRegionSender();
  ProtectedRegionSender(const ProtectedRegionSender&) = delete;
  ProtectedRegionSender& operator=(const ProtectedRegionSender&) = delete;

  // Replaces the pending list; returns at once. Any thread.
  void report(RegionList regions);

 private:
  struct State;
  static boost::asio::awaitable<void> send_regions(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace crv::veltrin
