#include "crv-agent/session/session_services.h"

namespace crv {

SessionServices system_session_services(async::Clock& clock, boost::asio::thread_pool& blocking) {
  SessionServices services;
  services.clock = &clock;
  services.blocking = &blocking;
  services.media = media::system_media_platform();
  return services;
}

}  // namespace crv
