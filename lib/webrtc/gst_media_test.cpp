// How a GStreamer sample track stamps what it writes, seen at its appsrc's pad in a live
// pipeline of the test's own.
#include "webrtc/gst_media.h"

#include <gst/app/gstappsrc.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "webrtc/gst_support.h"

namespace crv::webrtc::gst {
namespace {

using namespace std::chrono_literals;

// The PTS of every buffer that leaves the appsrc.
struct PtsLog {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<GstClockTime> pts;

  bool wait_for(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 5s, [&] { return pts.size() >= count; });
  }
};

GstPadProbeReturn record_pts(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* log = static_cast<PtsLog*>(data);
  {
    const std::lock_guard lock(log->mutex);
    log->pts.push_back(GST_BUFFER_PTS(gst_pad_probe_info_get_buffer(info)));
  }
  log->changed.notify_all();
  return GST_PAD_PROBE_OK;
}

GstClockTime running_time(GstElement* pipeline) {
  GstClock* clock = gst_element_get_clock(pipeline);
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  return now - gst_element_get_base_time(pipeline);
}

Result<void> write(GstSampleTrack& track, std::chrono::milliseconds duration) {
  boost::asio::io_context io;
  Result<void> written = fail("not written");
  boost::asio::co_spawn(io, track.write_sample(Sample{.data = {1, 2, 3}, .duration = duration}),
                        [&written](std::exception_ptr e, Result<void> r) {
                          written = e ? fail("write threw") : std::move(r);
                        });
  io.run();
  return written;
}

TEST(GstSampleTrack, SamplesAreNeverStampedAheadOfThePipelinesRunningTime) {
  ASSERT_TRUE(initialise());
  Ptr<GstElement> pipeline(gst_pipeline_new("track-test"));
  GstElement* appsrc = gst_element_factory_make("appsrc", "src");
  GstElement* sink = gst_element_factory_make("fakesink", "sink");
  ASSERT_TRUE(pipeline && appsrc && sink);
  g_object_set(appsrc, "is-live", TRUE, "format", GST_FORMAT_TIME, nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline.get()), appsrc, sink, nullptr);
  ASSERT_TRUE(gst_element_link(appsrc, sink));
  PtsLog log;
  GstPad* pad = gst_element_get_static_pad(appsrc, "src");
  gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, record_pts, &log, nullptr);
  gst_object_unref(pad);

  GstSampleTrack track(RtpCodec{.mime_type = "video/H264", .clock_rate = 90000}, "video", "s");
  track.bind(Ptr<GstElement>(GST_ELEMENT(gst_object_ref(appsrc))), 1);
  ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
  ASSERT_NE(gst_element_get_state(pipeline.get(), nullptr, nullptr, 5 * GST_SECOND),
            GST_STATE_CHANGE_FAILURE);

  // The first sample says the next one is 2 s away; the next comes after 50 ms, then two close
  // together, as a video sender's first frames do.
  ASSERT_TRUE(write(track, 2000ms));
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(write(track, 33ms));
  const GstClockTime second_written = running_time(pipeline.get());
  ASSERT_TRUE(write(track, 33ms));
  ASSERT_TRUE(log.wait_for(3));
  gst_element_set_state(pipeline.get(), GST_STATE_NULL);

  const std::lock_guard lock(log.mutex);
  EXPECT_LE(log.pts[0], log.pts[1]);
  EXPECT_LE(log.pts[1], second_written);  // not pts[0] + 2 s
  // A sample that is not late follows the previous one by its duration.
  EXPECT_LE(log.pts[2], log.pts[1] + 33 * GST_MSECOND);
  EXPECT_GE(log.pts[2], log.pts[1]);
}

}  // namespace
}  // namespace crv::webrtc::gst
