// The media pipeline on this machine's own screen: under Wine desktop duplication is not
// implemented, so the worker must fall back to GDI by itself and stream what is on screen.
#include <gtest/gtest.h>
#include <wels/codec_api.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <fstream>
#include <string>

#include "capture/monitor_list.h"
#include "capture/painted_window_win.h"
#include "crv-agent/media/media_pipeline.h"
#include "crv-agent/media/media_test_support.h"

namespace crv::media {
namespace {

using capture::testing::PaintedWindow;

// The pictures openh264's own decoder makes of `units`, in order; the last one is returned.
struct Luma {
  int width = 0, height = 0;
  std::vector<std::uint8_t> y;
};

std::optional<Luma> decode_last_picture(const std::vector<encode::EncodedFrame>& units) {
  ISVCDecoder* decoder = nullptr;
  if (WelsCreateDecoder(&decoder) != 0 || decoder == nullptr) return std::nullopt;
  SDecodingParam param{};
  param.sVideoProperty.eVideoBsType = VIDEO_BITSTREAM_AVC;
  std::optional<Luma> out;
  if (decoder->Initialize(&param) == 0) {
    for (const auto& unit : units) {
      unsigned char* planes[3] = {};
      SBufferInfo info{};
      decoder->DecodeFrameNoDelay(unit.data.data(), static_cast<int>(unit.data.size()), planes,
                                  &info);
      if (info.iBufferStatus != 1) continue;
      const auto& buffer = info.UsrData.sSystemBuffer;
      Luma luma{buffer.iWidth, buffer.iHeight, {}};
      for (int row = 0; row < buffer.iHeight; ++row) {
        const unsigned char* line = planes[0] + std::size_t(row) * buffer.iStride[0];
        luma.y.insert(luma.y.end(), line, line + buffer.iWidth);
      }
      out = std::move(luma);
    }
    decoder->Uninitialize();
  }
  WelsDestroyDecoder(decoder);
  return out;
}

// For a decoder outside this process (tests/e2e/gdi_units.test.js): when CRV_GDI_UNITS_OUT names
// a file, the units go there as one Annex B stream, and beside it (name + ".json") what the last
// picture should show: the pattern as blocks of its mean colour, placed in frame coordinates.
// Block means rather than pixels, because the coding is lossy.
void save_units_for_outside_decoder(const std::vector<encode::EncodedFrame>& units,
                                    std::uint32_t frame_width, std::uint32_t frame_height,
                                    int left, int top) {
  const char* path = std::getenv("CRV_GDI_UNITS_OUT");
  if (path == nullptr || *path == '\0') return;
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  for (const auto& unit : units) {
    stream.write(reinterpret_cast<const char*>(unit.data.data()),
                 static_cast<std::streamsize>(unit.data.size()));
  }
  ASSERT_TRUE(stream.flush().good()) << path;

  constexpr int kBlock = 8;
  static_assert(PaintedWindow::kWidth % kBlock == 0 && PaintedWindow::kHeight % kBlock == 0);
  std::string regions;
  for (int by = 0; by < PaintedWindow::kHeight; by += kBlock) {
    for (int bx = 0; bx < PaintedWindow::kWidth; bx += kBlock) {
      int sum[3] = {};  // blue, green, red
      for (int y = by; y < by + kBlock; ++y) {
        for (int x = bx; x < bx + kBlock; ++x) {
          std::uint8_t bgr[3];
          PaintedWindow::colour(x, y, bgr);
          for (int c = 0; c < 3; ++c) sum[c] += bgr[c];
        }
      }
      const auto mean = [&](int c) { return std::to_string(double(sum[c]) / (kBlock * kBlock)); };
      regions += std::string(regions.empty() ? "" : ",\n    ") + "{\"x\": " +
                 std::to_string(left + bx) + ", \"y\": " + std::to_string(top + by) +
                 ", \"width\": " + std::to_string(kBlock) + ", \"height\": " +
                 std::to_string(kBlock) + ", \"rgb\": [" + mean(2) + ", " + mean(1) + ", " +
                 mean(0) + "]}";
    }
  }
  std::ofstream sidecar(std::string(path) + ".json", std::ios::trunc);
  sidecar << "{\n  \"units\": " << units.size() << ",\n  \"width\": " << frame_width
          << ",\n  \"height\": " << frame_height << ",\n  \"pattern\": {\"x\": " << left
          << ", \"y\": " << top << ", \"width\": " << PaintedWindow::kWidth
          << ", \"height\": " << PaintedWindow::kHeight << "},\n  \"regions\": [\n    "
          << regions << "\n  ]\n}\n";
  ASSERT_TRUE(sidecar.flush().good()) << path << ".json";
}

bool under_wine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(MediaPipelineOnThisScreen, StreamsThePaintedScreenFallingBackToGdiWhereNeeded) {
  testing::LogRecorder log;
  auto monitors = capture::list_monitors();
  ASSERT_TRUE(monitors.has_value()) << monitors.error().text();
  auto primary = capture::choose_monitor(*monitors, std::nullopt);
  ASSERT_TRUE(primary.has_value());
  const int left = 40, top = 52;
  PaintedWindow window(primary->rect.x + left, primary->rect.y + top);
  ASSERT_TRUE(window.shown());

  auto [frames_tx, frames_rx] = async::make_bounded_queue<encode::EncodedFrame>(2);
  std::optional<Result<MediaPipeline>> started;
  std::vector<encode::EncodedFrame> units;
  {
    boost::asio::io_context io;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          started.emplace(co_await start_media_pipeline(
              MediaConfig{.fps = 30.0f, .bitrate_kbps = 20000}, std::move(frames_tx)));
          if (!*started) co_return;
          // Several units: the window system may show the pattern a little after the first
          // image, and the encoder sharpens it over a few pictures.
          while (units.size() < 12) {
            PaintedWindow::pump();
            auto unit = co_await frames_rx.receive();
            if (!unit) break;
            units.push_back(std::move(*unit));
          }
          (*started)->stop();
        },
        boost::asio::detached);
    io.run();
  }
  ASSERT_TRUE(started->has_value()) << started->error().text();
  save_units_for_outside_decoder(units, primary->rect.width & ~1u, primary->rect.height & ~1u,
                                 left, top);
  ASSERT_EQ(units.size(), 12u);
  EXPECT_TRUE(units.front().keyframe);
  const auto fallback = log.with("Desktop Duplication unavailable; using GDI");
  if (under_wine()) {
    ASSERT_EQ(fallback.size(), 1u);
    EXPECT_NE(fallback[0].find(
                  "error=\"unsupported on this platform: DuplicateOutput: not implemented\""),
              std::string::npos)
        << fallback[0];
    EXPECT_EQ(log.with("Desktop Duplication is not available; staying on GDI").size(), 1u);
  }

  auto luma = decode_last_picture(units);
  ASSERT_TRUE(luma.has_value());
  ASSERT_EQ(luma->width, static_cast<int>(primary->rect.width & ~1u));
  ASSERT_EQ(luma->height, static_cast<int>(primary->rect.height & ~1u));
  // Mean difference from the pattern if it sat (dx, dy) pixels away from where it was painted.
  const auto mean_error = [&](int dx, int dy) {
    int total = 0;
    for (int y = 0; y < PaintedWindow::kHeight; ++y) {
      for (int x = 0; x < PaintedWindow::kWidth; ++x) {
        std::uint8_t bgr[3];
        PaintedWindow::colour(x, y, bgr);
        const int want = ((66 * bgr[2] + 129 * bgr[1] + 25 * bgr[0]) >> 8) + 16;
        total += std::abs(luma->y[std::size_t(top + dy + y) * luma->width + left + dx + x] - want);
      }
    }
    return static_cast<double>(total) / (PaintedWindow::kWidth * PaintedWindow::kHeight);
  };
  // Lossy coding: close, not exact; and clearly closer than the same pattern a pixel off.
  const double in_place = mean_error(0, 0);
  EXPECT_LE(in_place, 4.0);
  for (auto [dx, dy] : {std::pair{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
    EXPECT_LT(2 * in_place, mean_error(dx, dy)) << dx << "," << dy;
  }
}

}  // namespace
}  // namespace crv::media
