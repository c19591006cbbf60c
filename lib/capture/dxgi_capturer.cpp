/*
 * Implements DxgiCapturer's capture rules over a DesktopDuplication. Each capture call acquires
 * one frame and updates the pointer position and shape in cursor_. It copies the desktop image
 * when the image changed or no frame has been delivered yet. Every acquired frame is released
 * before the call answers. The serial in cursor_ rises at most once per call, and delivered_
 * records that a frame reached the caller.
 */
#include "capture/dxgi_capturer.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "base/log.h"

namespace crv::capture {

std::uint32_t duplication_timeout_ms(std::chrono::nanoseconds timeout) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
  // Negative and sub-millisecond time-outs become 0, a poll; 1500us truncates to 1 ms and 999us to
  // 0.
  if (ms <= 0) return 0;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(ms, std::numeric_limits<std::uint32_t>::max()));
}

DxgiCapturer::DxgiCapturer(MonitorInfo info, std::unique_ptr<DesktopDuplication> duplication)
    : info_(std::move(info)),
      created_(std::chrono::steady_clock::now()),
      duplication_(std::move(duplication)) {}

CaptureResult<std::optional<Frame>> DxgiCapturer::capture(std::chrono::nanoseconds timeout) {
  auto acquired = duplication_->acquire(duplication_timeout_ms(timeout));
  if (!acquired) return std::unexpected(std::move(acquired.error()));
  if (!*acquired) return std::nullopt;  // time-out: nothing to release
  const DuplicationFrameInfo& frame = **acquired;

  const bool moved =
      frame.last_mouse_update_time != 0 &&
      update_pointer_position(cursor_, frame.pointer_x, frame.pointer_y, frame.pointer_visible);
  const bool new_shape =
      frame.pointer_shape_buffer_size != 0 && read_pointer_shape(frame.pointer_shape_buffer_size);
  if (moved && !new_shape) ++cursor_.serial;  // a new shape has raised it already

  // The first image is taken even when only the pointer moved, so the viewer has a picture.
  CaptureResult<std::optional<Frame>> result = std::nullopt;
  if (frame.has_desktop_image && (frame.last_present_time != 0 || !delivered_)) {
    auto image = duplication_->copy_image();
    if (image) {
      const auto timestamp = frame_timestamp(created_, std::chrono::steady_clock::now());
      const std::uint32_t width = image->width;
      const std::uint32_t height = image->height;
      result = Frame{std::move(image->data), timestamp, width, height, width * 4};
    } else {
      result = std::unexpected(std::move(image.error()));
    }
  }

  // The frame goes back whatever happened; an image of a frame that could not be released is
  // not trusted.
  if (auto released = duplication_->release_frame(); !released) {
    return std::unexpected(std::move(released.error()));
  }
  // delivered_ is set only after a successful release, so when the release fails the next
  // unchanged desktop is still copied.
  if (result && *result) delivered_ = true;
  return result;
}

bool DxgiCapturer::read_pointer_shape(std::uint32_t size) {
  shape_buffer_.resize(size);
  auto read = duplication_->read_pointer_shape(shape_buffer_);
  if (!read) {
    log::debug(kDxgiTarget, "GetFramePointerShape failed", {{"error", read.error()}});
    return false;
  }
  // Only the smaller of the buffer length and required_size is converted, so the span never runs
  // past the buffer and holds no more than the bytes the read reported.
  const std::size_t usable = std::min<std::size_t>(shape_buffer_.size(), read->required_size);
  auto shape = convert_pointer_shape(read->info, std::span(shape_buffer_).first(usable));
  // False when the conversion gave nothing or store_pointer_shape stored nothing, and then the
  // caller counts no new shape.
  return shape && store_pointer_shape(cursor_, std::move(*shape));
}

}  // namespace crv::capture
