#include "crv-agent/session/session_services.h"

#include "capture/monitor_list.h"
#include "crv-agent/service/control_pipe.h"
#include "crv-agent/session/lock_workstation.h"

namespace crv {

SessionServices system_session_services(async::Clock& clock, boost::asio::thread_pool& blocking) {
  SessionServices services;
  services.clock = &clock;
  services.blocking = &blocking;
  services.media = media::system_media_platform();
  // input, clipboard (null: the desktop's) and audio keep the machine's defaults.
  services.list_monitors = [] { return capture::list_monitors(); };
  services.lock_workstation = [pool = &blocking] { lock_workstation(*pool); };
  services.request_ctrl_alt_del = [] { request_ctrl_alt_del(); };
  return services;
}

}  // namespace crv
