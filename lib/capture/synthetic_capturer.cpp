/*
 * Makes frames and a pointer that depend only on the frame number, paced by a replaceable clock.
 * capture turns the clock's time into a frame number, waiting for the next one or giving up at the
 * time-out. render then draws that frame with draw_synthetic_image and moves the pointer to the
 * centre of the square. square_at is shared by the drawing and the pointer, so the pointer always
 * sits on the square. last_ and cursor_ carry state from one call to the next.
 */
#include "capture/synthetic_capturer.h"

#include <algorithm>
#include <thread>

namespace crv::capture {
namespace {

using Clock = std::chrono::steady_clock;

// A square that moves 8 pixels per frame along the middle row band; the pointer sits on it.
struct Square {
  std::uint32_t x, y, size;
};

// The square is min(64, w, h) pixels wide and can take w - size + 1 positions, stepping 8 per
// frame. At 1280 x 720 the size is 64 and there are 1217 positions, with y = 328. Frame 200 puts x
// at 1600 % 1217 = 383.
Square square_at(std::uint32_t width, std::uint32_t height, std::uint64_t number) {
  const std::uint32_t size = std::min({64u, width, height});
  const std::uint64_t span = static_cast<std::uint64_t>(width - size) + 1;
  return {static_cast<std::uint32_t>((number * 8) % span), (height - size) / 2, size};
}

std::shared_ptr<const PointerShape> arrow_shape() {
  // A 12 x 12 arrow: white inside a black outline, transparent elsewhere, hot spot at its tip.
  constexpr std::uint32_t kSize = 12;
  auto shape = std::make_shared<PointerShape>();
  shape->id = 0x73796e7468657469;
  shape->width = kSize;
  shape->height = kSize;
  shape->rgba.resize(kSize * kSize * 4);
  for (std::uint32_t y = 0; y < kSize; ++y) {
    // Row y fills x = 0..y, a triangle growing from 1 to 12 pixels. Pixels left unwritten stay
    // zero, so they have alpha 0.
    for (std::uint32_t x = 0; x <= y; ++x) {
      const bool outline = x == 0 || x == y || y == kSize - 1;
      const std::uint8_t v = outline ? 0 : 255;
      std::uint8_t* p = &shape->rgba[(y * kSize + x) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  }
  return shape;
}

}  // namespace

SyntheticClock SyntheticClock::system() {
  return {[] { return Clock::now(); },
          [](Clock::time_point t) { std::this_thread::sleep_until(t); }};
}

MonitorInfo synthetic_monitor() { return {"SYNTHETIC", {0, 0, 1280, 720}, 0, true}; }

std::vector<std::uint8_t> synthetic_image(std::uint32_t width, std::uint32_t height,
                                          std::uint64_t number) {
  std::vector<std::uint8_t> data(static_cast<std::size_t>(width) * height * 4);
  draw_synthetic_image(data, width, height, number);
  return data;
}

void draw_synthetic_image(std::span<std::uint8_t> image, std::uint32_t width, std::uint32_t height,
                          std::uint64_t number) {
  // A buffer that is too small is left untouched without any signal.
  if (image.size() < static_cast<std::size_t>(width) * height * 4) return;
  // Only the low bits matter, since the channel values below wrap at 256 anyway.
  const auto n = static_cast<std::uint32_t>(number);
  const Square sq = square_at(width, height, number);
  std::uint8_t* p = image.data();
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x, p += 4) {
      const bool in_square = x >= sq.x && x < sq.x + sq.size && y >= sq.y && y < sq.y + sq.size;
      if (in_square) {
        p[0] = p[1] = p[2] = 255;
      } else {
        // Outside the square, blue shifts by 3 and green by 1 per frame, while red forms a fixed
        // 16-pixel checkerboard.
        p[0] = static_cast<std::uint8_t>(x + 3 * n);
        p[1] = static_cast<std::uint8_t>(y + n);
        p[2] = static_cast<std::uint8_t>(((x >> 4) ^ (y >> 4)) * 8);
      }
      p[3] = 255;
    }
  }
}

SyntheticCapturer::SyntheticCapturer(MonitorInfo info, std::chrono::nanoseconds frame_period,
                                     SyntheticClock clock)
    : info_(std::move(info)),
      period_(std::max(frame_period, std::chrono::nanoseconds{1})),
      clock_(std::move(clock)),
      created_(clock_.now()) {}

CaptureResult<std::optional<Frame>> SyntheticCapturer::capture(std::chrono::nanoseconds timeout) {
  const auto due_number = [&](Clock::time_point t) -> std::uint64_t {
    // This is the number of whole periods since creation, and 0 at or before creation. For
    // example, 100 ms at a 33,333,333 ns period gives 3.
    return t > created_ ? static_cast<std::uint64_t>((t - created_) / period_) : 0;
  };
  const Clock::time_point now = clock_.now();
  std::uint64_t number = due_number(now);
  // Waiting applies only after a frame has been returned. The first call renders whatever frame is
  // due without waiting.
  if (last_ && number <= *last_) {
    const std::uint64_t next = *last_ + 1;
    const Clock::time_point next_due = created_ + period_ * static_cast<std::int64_t>(next);
    // A negative time-out counts as zero.
    const Clock::time_point deadline = now + std::max(timeout, std::chrono::nanoseconds{0});
    // If the next frame is not due within the time-out, the whole time-out is spent and no image
    // is returned.
    if (next_due > deadline) {
      clock_.sleep_until(deadline);
      return std::nullopt;
    }
    clock_.sleep_until(next_due);
    // A late wake-up skips ahead to the frame now due, but never goes below the next one.
    number = std::max(next, due_number(clock_.now()));
  }
  return render(number);
}

Frame SyntheticCapturer::render(std::uint64_t number) {
  // Recording the number makes the next call wait for a later frame.
  last_ = number;
  Frame frame;
  frame.width = info_.rect.width;
  frame.height = info_.rect.height;
  frame.stride = frame.width * 4;
  frame.data = synthetic_image(frame.width, frame.height, number);

  const Square sq = square_at(frame.width, frame.height, number);
  const auto x = static_cast<std::int32_t>(sq.x + sq.size / 2);
  const auto y = static_cast<std::int32_t>(sq.y + sq.size / 2);
  // The serial rises at most once per frame, whether the pointer moved, became visible or got its
  // first shape.
  bool changed = x != cursor_.x || y != cursor_.y || !cursor_.visible;
  if (!cursor_.shape) {
    cursor_.shape = arrow_shape();
    changed = true;
  }
  if (changed) {
    cursor_.x = x;
    cursor_.y = y;
    cursor_.visible = true;
    ++cursor_.serial;
  }
  frame.timestamp = frame_timestamp(created_, clock_.now());
  return frame;
}

}  // namespace crv::capture
