// For the encoder tests and benchmarks: synthetic screen images, an Annex B reader and a log
// recorder. Header-only; not part of the library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/log.h"
#include "capture/frame.h"

namespace crv::encode::testing {

// A desktop-like BGRA image: a gradient background, a window with text-like strokes and a
// second window that moves with `step`, as when someone drags it. Deterministic.
inline capture::Frame screen_frame(std::uint32_t width, std::uint32_t height, std::uint32_t step,
                                   std::chrono::nanoseconds timestamp = {}) {
  capture::Frame f;
  f.width = width;
  f.height = height;
  f.stride = width * 4;
  f.timestamp = timestamp;
  f.data.resize(std::size_t{f.stride} * height);
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::uint8_t* p = f.data.data() + std::size_t{y} * f.stride + std::size_t{x} * 4;
    p[0] = b;
    p[1] = g;
    p[2] = r;
    p[3] = 255;
  };
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      put(x, y, static_cast<std::uint8_t>(120 + y * 100 / (height + 1)),
          static_cast<std::uint8_t>(60 + x * 80 / (width + 1)), 40);
    }
  }
  // A white document window with dark "text" lines.
  const std::uint32_t wx = width / 8, wy = height / 8, ww = width / 2, wh = height / 2;
  for (std::uint32_t y = wy; y < wy + wh && y < height; ++y) {
    for (std::uint32_t x = wx; x < wx + ww && x < width; ++x) {
      const std::uint32_t ly = (y - wy) % 14;
      const bool ink = ly >= 4 && ly < 10 && ((x * 7 + (y - wy) / 14 * 13) % 11) < 6;
      const std::uint8_t v = ink ? 30 : 250;
      put(x, y, v, v, v);
    }
  }
  // A moving orange window with a title bar.
  const std::uint32_t mw = width / 4 + 1, mh = height / 4 + 1;
  const std::uint32_t mx = (step * 8) % (width - mw / 2 + 1);
  const std::uint32_t my = height / 2 + (step * 3) % (height / 3 + 1);
  for (std::uint32_t y = my; y < my + mh && y < height; ++y) {
    for (std::uint32_t x = mx; x < mx + mw && x < width; ++x) {
      if (y - my < 12) {
        put(x, y, 120, 60, 20);
      } else {
        put(x, y, 20, static_cast<std::uint8_t>(140 + (x - mx) % 60), 240);
      }
    }
  }
  return f;
}

struct NalUnit {
  std::uint8_t type = 0;
  std::span<const std::uint8_t> bytes;  // from the NAL header on, without the start code
};

// Splits an Annex B stream at its start codes (00 00 01, or 00 00 00 01). Bytes before the
// first start code make the result empty: they mean the stream is not Annex B.
inline std::vector<NalUnit> annexb_nal_units(std::span<const std::uint8_t> data) {
  std::vector<NalUnit> units;
  std::vector<std::pair<std::size_t, std::size_t>> starts;  // (start code, payload)
  for (std::size_t i = 0; i + 2 < data.size(); ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      const std::size_t code = (i > 0 && data[i - 1] == 0) ? i - 1 : i;
      starts.emplace_back(code, i + 3);
      i += 2;
    }
  }
  if (starts.empty() || starts.front().first != 0) return {};
  for (std::size_t k = 0; k < starts.size(); ++k) {
    const std::size_t begin = starts[k].second;
    const std::size_t end = k + 1 < starts.size() ? starts[k + 1].first : data.size();
    if (begin >= end) continue;
    units.push_back(
        {static_cast<std::uint8_t>(data[begin] & 0x1F), data.subspan(begin, end - begin)});
  }
  return units;
}

// Records every line logged while it lives (all targets, debug and up), with a zero time.
class LogCapture {
 public:
  LogCapture() {
    auto sub = std::make_shared<log::Subscriber>();
    sub->filter = *log::Filter::parse("debug");
    sub->sink = std::make_unique<Sink>(&lines_);
    sub->now = [] { return std::chrono::system_clock::time_point{}; };
    previous_ = log::swap_for_testing(sub);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() { log::swap_for_testing(previous_); }

  [[nodiscard]] const std::string& lines() const { return lines_; }
  [[nodiscard]] bool contains(std::string_view text) const {
    return lines_.find(text) != std::string::npos;
  }

 private:
  class Sink final : public log::Sink {
   public:
    explicit Sink(std::string* out) : out_(out) {}
    void write(std::string_view line) override { *out_ += line; }

   private:
    std::string* out_;
  };
  std::string lines_;
  std::shared_ptr<log::Subscriber> previous_;
};

}  // namespace crv::encode::testing
