#include "crv-agent/session/session_tasks.h"

namespace crv {

void send_input_event(const async::ThreadSender<input::InputEvent>& events,
                      input::InputEvent event) {}
void send_media_command(const async::ThreadSender<media::MediaCommand>& commands,
                        media::MediaCommand command) {}
std::optional<input::InputEvent> input_event_from_message(const proto::DataBody& body) {
  return std::nullopt;
}
proto::MonitorList build_monitor_list(const capture::MonitorInfo& active,
                                      const SessionServices& services) {
  return {};
}
boost::asio::awaitable<void> run_input_channel_reader(InputChannelReaderInputs inputs) {
  co_return;
}
boost::asio::awaitable<void> run_monitor_forwarder(MonitorForwarderInputs inputs) { co_return; }

}  // namespace crv
