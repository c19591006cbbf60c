#include "crv-agent/session/lock_workstation.h"

#include <windows.h>

#include <boost/asio/post.hpp>

#include "base/log.h"
#include "base/win_error.h"

namespace crv {

void lock_workstation(boost::asio::thread_pool& pool) {
  boost::asio::post(pool, [] {
    if (LockWorkStation()) return;
    const DWORD code = GetLastError();  // before anything else can overwrite it
    log::warn("crv_agent::session", "LockWorkStation failed",
              {{"error", hresult_error("LockWorkStation", hresult_from_win32(code)).text()}});
  });
}

}  // namespace crv
