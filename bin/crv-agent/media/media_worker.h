// The media worker: one capture-and-encode generation on its own thread (crv-media-worker). It
// follows the input desktop, owns one capturer and one encoder, captures at the configured frame
// rate, encodes, offers each unit to the session's frame queue without waiting, publishes the
// pointer and the captured monitor, obeys the session's commands and recovers lost capture.
//
// The capturer, the encoder and every object they hold are created, used and destroyed on the
// calling thread; only the ends in MediaState are shared with the session.
#pragma once

#include <optional>
#include <string>

#include "crv-agent/media/media_platform.h"
#include "crv-agent/media/media_state.h"

namespace crv::media {

inline constexpr const char* kMediaTarget = "crv_agent::media";

// Runs one generation until the stop flag is seen (nothing returned) or until the thread cannot
// follow the input desktop any more (the state is returned for a worker on a fresh thread). A
// failed set-up answers the start-up reply, or logs when that was answered before, and ends the
// pipeline.
std::optional<MediaState> run_media_worker(MediaState state, const MediaPlatform& platform);

// WARN "cannot follow the input desktop" unless `error` is the text logged last time.
void warn_desktop_follow_failure(std::optional<std::string>& last, const std::string& error);

// Replaces the channel's value and wakes every reader, also when the monitor is the same.
void publish_active_monitor(async::WatchSender<capture::MonitorInfo>& channel,
                            const capture::MonitorInfo& info);

}  // namespace crv::media
