// The shell's state, one per process, shared by the status task, the window's event handler,
// the UI commands and the exit callback.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "agent-client/agent_client.h"
#include "crv-veltrin/agent_child.h"
#include "crv-veltrin/ui_state.h"
#include "crv-veltrin/window_regions.h"

namespace crv::veltrin {

struct Shared {
  // The web base URL, trimmed and without a trailing "/".
  std::string web_url;
  std::shared_ptr<AgentClient> client;
  std::shared_ptr<AgentChildSlot> child;
  // Written only by the status task; held only to change members or take a copy.
  std::mutex ui_mutex;
  UiState ui_state;
  std::unique_ptr<ProtectedRegionSender> regions;

  UiState snapshot() {
    std::lock_guard lock(ui_mutex);
    return clone_ui_state(ui_state);
  }
};

}  // namespace crv::veltrin
