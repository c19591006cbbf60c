#include "crv-agent/session/session_tasks.h"

namespace crv {

boost::asio::awaitable<void> run_video_sender(VideoSenderInputs inputs) { co_return; }
boost::asio::awaitable<void> run_audio_sender(AudioSenderInputs inputs) { co_return; }
boost::asio::awaitable<void> run_clipboard_forwarder(ClipboardForwarderInputs inputs) {
  co_return;
}

}  // namespace crv
