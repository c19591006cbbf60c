// The tasks of a running session, spawned by the session driver once the workers run and
// aborted when the session ends: the control-channel handler, the input channel reader, the
// input worker's waker and the monitor forwarder, the cursor forwarder, the video, audio and
// clipboard senders, and the video bitrate controller. Each runs on the agent's runtime and talks
// to the worker threads only through the queues, flags and watched values it is handed; none of
// them fails.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "audio/loopback.h"
#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/async/queue.h"
#include "base/async/thread_queue.h"
#include "base/async/watch.h"
#include "capture/cursor.h"
#include "capture/monitor.h"
#include "clipboard/clipboard_watcher.h"
#include "crv-agent/media/media_state.h"
#include "crv-agent/session/peer_session.h"
#include "crv-agent/session/session_services.h"
#include "crv-proto/data_message.h"
#include "encode/video_encoder.h"
#include "input/input_event.h"
#include "input/input_queue.h"
#include "webrtc/data_channel.h"
#include "webrtc/sample_track.h"

namespace crv {

// Shared by the driver and the control handler; the thread stops with the last share.
using SharedClipboardWatcher = std::shared_ptr<clipboard::ClipboardWatcher>;
using SharedAudioCapture = std::shared_ptr<audio::AudioCapture>;

// Never waits; an event for a worker that has gone, or beyond what its queue holds, is dropped.
void send_input_event(const input::InputSender& events, input::InputEvent event);
void send_media_command(const async::ThreadSender<media::MediaCommand>& commands,
                        media::MediaCommand command);

// The input event of an input body, or none for any other body or a value out of range.
std::optional<input::InputEvent> input_event_from_message(const proto::DataBody& body);

// Every output that `list_monitors` finds (the active one alone when listing fails) with the
// active monitor's index as active_id.
proto::MonitorList build_monitor_list(const capture::MonitorInfo& active,
                                      const SessionServices& services);

struct ControlHandlerInputs {
  input::InputSender input_events;
  async::ThreadSender<media::MediaCommand> media_commands;
  media::Flag keyframe_request;
  async::WatchReceiver<capture::MonitorInfo> active_monitor;
  async::WatchReceiver<EffectivePermissions> permissions;
  async::Notify cursor_reset;  // copies share the one permit
  SharedClipboardWatcher clipboard;  // none without clipboard sync
  SharedAudioCapture audio;          // none without audio capture
  std::shared_ptr<webrtc::DataChannel> control_channel;
  const SessionServices* services = nullptr;
};
boost::asio::awaitable<void> run_control_handler(ControlHandlerInputs inputs);

struct InputChannelReaderInputs {
  input::InputSender input_events;
  std::shared_ptr<webrtc::DataChannel> input_channel;
  async::WatchReceiver<EffectivePermissions> permissions;
};
boost::asio::awaitable<void> run_input_channel_reader(InputChannelReaderInputs inputs);

struct InputWakerInputs {
  input::InputSender input_events;
  async::WatchReceiver<EffectivePermissions> permissions;
};
// Wakes the input worker at every change of the session's permissions, whichever road it came by
// (the person's answer, a narrowed ticket), while the session runs and whatever its channels do:
// the worker then looks at control again and, after a withdrawal, lets go of what the viewer
// holds without waiting for more input. Ends when the permissions' writer goes.
boost::asio::awaitable<void> run_input_waker(InputWakerInputs inputs);

struct MonitorForwarderInputs {
  input::InputSender input_events;
  std::shared_ptr<webrtc::DataChannel> control_channel;
  async::WatchReceiver<capture::MonitorInfo> active_monitor;
  const SessionServices* services = nullptr;
};
boost::asio::awaitable<void> run_monitor_forwarder(MonitorForwarderInputs inputs);

struct CursorForwarderInputs {
  std::shared_ptr<webrtc::DataChannel> control_channel;
  std::shared_ptr<webrtc::DataChannel> input_channel;
  async::WatchReceiver<capture::CursorState> cursor;
  async::WatchReceiver<capture::MonitorInfo> active_monitor;
  async::Notify cursor_reset;  // copies share the one permit
  async::Clock* clock = nullptr;
};
boost::asio::awaitable<void> run_cursor_forwarder(CursorForwarderInputs inputs);

struct VideoSenderInputs {
  async::Receiver<encode::EncodedFrame> frames;
  std::shared_ptr<webrtc::LocalSampleTrack> video_track;
  // Fired when the sender gives up; released unfired when it ends any other way.
  async::OneShotSender<std::monostate> send_failed;
  std::uint32_t video_ssrc = 0;
  async::Clock* clock = nullptr;
};
boost::asio::awaitable<void> run_video_sender(VideoSenderInputs inputs);

struct AudioSenderInputs {
  async::Receiver<audio::AudioPacket> packets;
  std::shared_ptr<webrtc::LocalSampleTrack> audio_track;
  std::uint32_t audio_ssrc = 0;
  async::Clock* clock = nullptr;
};
boost::asio::awaitable<void> run_audio_sender(AudioSenderInputs inputs);

struct ClipboardForwarderInputs {
  async::Receiver<std::string> local_text;
  async::WatchReceiver<EffectivePermissions> permissions;
  std::shared_ptr<webrtc::DataChannel> control_channel;
};
boost::asio::awaitable<void> run_clipboard_forwarder(ClipboardForwarderInputs inputs);

struct BitrateControllerInputs {
  async::ThreadSender<media::MediaCommand> media_commands;
  media::Flag keyframe_request;
  std::uint32_t start_kbps = 0;
  std::uint32_t max_kbps = 0;
  std::uint32_t min_kbps = 0;
  std::shared_ptr<webrtc::LocalSampleTrack> video_track;
  std::uint32_t video_ssrc = 0;
  async::Clock* clock = nullptr;
};
// min(configured, max(configured / 4, 500)).
std::uint32_t bitrate_floor_kbps(std::uint32_t configured_kbps);
boost::asio::awaitable<void> run_bitrate_controller(BitrateControllerInputs inputs);

}  // namespace crv
