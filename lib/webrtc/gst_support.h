// Internal to the GStreamer implementation (gst_*.cpp only: the GStreamer headers stay out of
// every other translation unit). Owning handles for GLib and GStreamer objects, and the one-time
// set-up of the library.
#pragma once

#include <glib.h>
#include <gst/gst.h>

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace crv::webrtc::gst {

struct ObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) gst_object_unref(object);
  }
};
struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
struct CapsUnref {
  void operator()(GstCaps* caps) const {
    if (caps != nullptr) gst_caps_unref(caps);
  }
};
struct BufferUnref {
  void operator()(GstBuffer* buffer) const {
    if (buffer != nullptr) gst_buffer_unref(buffer);
  }
};
struct ErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};
struct StructureFree {
  void operator()(GstStructure* s) const {
    if (s != nullptr) gst_structure_free(s);
  }
};
struct GFree {
  void operator()(gpointer p) const { g_free(p); }
};

template <typename T>
using Ptr = std::unique_ptr<T, ObjectUnref>;
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, CapsUnref>;
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
using StructurePtr = std::unique_ptr<GstStructure, StructureFree>;
using CharPtr = std::unique_ptr<gchar, GFree>;

// A buffer reference that can be copied (each copy holds its own reference).
class BufferRef {
 public:
  BufferRef() = default;
  explicit BufferRef(GstBuffer* adopted) : buffer_(adopted) {}
  BufferRef(const BufferRef& other)
      : buffer_(other.buffer_ ? gst_buffer_ref(other.buffer_.get()) : nullptr) {}
  BufferRef(BufferRef&&) noexcept = default;
  BufferRef& operator=(BufferRef other) noexcept {
    buffer_ = std::move(other.buffer_);
    return *this;
  }
  [[nodiscard]] GstBuffer* get() const { return buffer_.get(); }
  // A new reference for a call that takes one.
  [[nodiscard]] GstBuffer* ref() const { return gst_buffer_ref(buffer_.get()); }

 private:
  std::unique_ptr<GstBuffer, BufferUnref> buffer_;
};

// gst_init once per process, our log bridge, and a check that the elements we build are there.
Result<void> initialise();

// The SCTP library inside GStreamer's sctp plugin holds at most 512 messages per association
// that wait for their other fragments or for an earlier message of their stream, and while it
// holds them it drops every new chunk, though its 1 MiB receive window is still mostly open. A
// viewer sending many small messages on a lossy path then has nearly all of them dropped; the
// sender only learns of it by retransmission time-outs, so its backlog drains at a few KB/s for
// minutes. With room for more messages than the window can take (4,096: each is accounted at 256
// bytes at least), the window closes first and the sender waits instead.
inline constexpr std::uint32_t kSctpQueuedMessages = 8192;

// Raises that limit. It is a setting of the whole library, reset each time the library starts
// again (when the first association after none is made), so it is raised whenever a data
// channel opens. Only where the library is linked into the program (the Windows build); the
// system's plugin of the Linux build keeps it to itself, and there this does nothing.
void widen_sctp_receive_queue();

// Logs a pipeline's error or warning message; other messages are not logged.
void log_bus_message(GstMessage* message);

// The message of a GError, or `fallback` without one.
std::string error_text(const GError* error, std::string_view fallback);

}  // namespace crv::webrtc::gst
