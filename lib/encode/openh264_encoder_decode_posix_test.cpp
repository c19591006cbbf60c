// Our software encoder's output through an independent decoder (libavcodec): the stream must be
// decodable from its first unit and give back the picture we put in.
#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "encode/colour_convert.h"
#include "encode/openh264_encoder.h"
#include "encode/video_encoder_test_support.h"

namespace crv::encode {
namespace {

// Each libav free function takes the address of the pointer and nulls it, so the deleter takes its
// argument by value and passes that copy's address.
struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};

// Rows are copied without the decoder's line padding, so a picture compares byte for byte with the
// converter's tightly packed I420 output.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> i420;  // tightly packed Y, U, V
};

class H264Decoder {
 public:
  // If no H.264 decoder is built in or opening fails, context_ stays null and ready() reports
  // false. One thread and low delay let each access unit give its picture back on the same decode
  // call instead of after later ones.
  H264Decoder() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    if (codec == nullptr) return;
    context_.reset(avcodec_alloc_context3(codec));
    context_->thread_count = 1;
    context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context_.get(), codec, nullptr) < 0) context_.reset();
  }
  [[nodiscard]] bool ready() const { return context_ != nullptr; }

  // Feeds one access unit; returns the pictures that came out (none, or one in low-delay mode).
  std::vector<Picture> decode(const std::vector<std::uint8_t>& unit) {
    std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
    // libavcodec may read past the packet's end, so AV_INPUT_BUFFER_PADDING_SIZE zeroed bytes
    // follow the data while size stays the unit's real length; the packet only points at `padded`,
    // which lives until send returns.
    std::vector<std::uint8_t> padded(unit);
    padded.resize(unit.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    packet->data = padded.data();
    packet->size = static_cast<int>(unit.size());
    EXPECT_GE(avcodec_send_packet(context_.get(), packet.get()), 0);
    return receive();
  }
  std::vector<Picture> drain() {
    // A null packet puts the decoder into draining mode and releases any pictures it still holds;
    // no further packets can be sent afterwards.
    avcodec_send_packet(context_.get(), nullptr);
    return receive();
  }

 private:
  std::vector<Picture> receive() {
    std::vector<Picture> out;
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    // Loops until receive returns a negative code (more input needed, or end of stream after
    // draining).
    while (avcodec_receive_frame(context_.get(), frame.get()) >= 0) {
      EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
      Picture p{frame->width, frame->height, {}};
      for (int plane = 0; plane < 3; ++plane) {
        // Chroma planes are half size in each direction; for 640x360 that is 230400 Y bytes and
        // 57600 each for U and V.
        const int w = plane == 0 ? p.width : p.width / 2;
        const int h = plane == 0 ? p.height : p.height / 2;
        for (int y = 0; y < h; ++y) {
          // The row offset is computed in ptrdiff_t so y times linesize cannot overflow int, and
          // only w bytes of each possibly wider row are copied.
          const std::uint8_t* row = frame->data[plane] + std::ptrdiff_t{y} * frame->linesize[plane];
          p.i420.insert(p.i420.end(), row, row + w);
        }
      }
      out.push_back(std::move(p));
      av_frame_unref(frame.get());
    }
    return out;
  }

  std::unique_ptr<AVCodecContext, ContextFree> context_;
};

// Mismatched or empty buffers give 0, which fails any threshold; identical buffers give 99 instead
// of infinity. For an MSE of 1 the result is 10·log10(65025), about 48.1 dB.
double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0;
  double squared = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    squared += d * d;
  }
  const double mse = squared / static_cast<double>(a.size());
  return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

TEST(OpenH264Decode, StreamDecodesToTheSourcePicture) {
  struct Case {
    std::uint32_t width, height;
  };
  for (const Case c : {Case{1280, 720}, Case{641, 361}}) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // The decoder should see the even size: 641x361 gives 640x360.
    const int width = static_cast<int>(c.width & ~1u), height = static_cast<int>(c.height & ~1u);
    H264Decoder decoder;
    ASSERT_TRUE(decoder.ready());
    auto encoder = openh264_encoder_new(30.0f, 20'000);
    ASSERT_TRUE(encoder);

    std::vector<std::vector<std::uint8_t>> sources;  // what the encoder was given, as I420
    std::vector<Picture> decoded;
    // Twelve frames with a keyframe forced at step 6, so decoding must also continue across a
    // mid-stream IDR.
    for (std::uint32_t step = 0; step < 12; ++step) {
      const auto frame = testing::screen_frame(c.width, c.height, step);
      std::vector<std::uint8_t> source(picture_size_420(c.width, c.height));
      ASSERT_TRUE(convert_bgra_to_i420(ConvertPath::Scalar, nullptr, frame.data, frame.stride,
                                       c.width, c.height, source));
      // A forced keyframe in mid-stream must decode as well.
      auto unit = (*encoder)->encode(frame, step == 6);
      ASSERT_TRUE(unit) << unit.error().text();
      // At 20,000 kbit/s a skipped frame is a failure here; it would also shift sources and
      // decoded pictures out of step.
      ASSERT_TRUE(*unit) << "frame " << step << " skipped at a generous bitrate";
      sources.push_back(std::move(source));
      for (auto& p : decoder.decode((*unit)->data)) decoded.push_back(std::move(p));
    }
    for (auto& p : decoder.drain()) decoded.push_back(std::move(p));

    // Every unit must come back as exactly one picture, in order, for the index-by-index PSNR
    // comparison to hold.
    ASSERT_EQ(decoded.size(), sources.size());
    for (std::size_t i = 0; i < decoded.size(); ++i) {
      SCOPED_TRACE("frame " + std::to_string(i));
      EXPECT_EQ(decoded[i].width, width);
      EXPECT_EQ(decoded[i].height, height);
      EXPECT_GT(psnr(decoded[i].i420, sources[i]), 35.0);
    }
  }
}

}  // namespace
}  // namespace crv::encode
