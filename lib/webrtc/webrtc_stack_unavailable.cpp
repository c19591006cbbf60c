// Stands in for the WebRTC stack in builds without GStreamer (the Windows build until its
// dependency prefix carries the GStreamer stack): every session fails to start with this error.
#include "webrtc/webrtc_stack.h"

namespace crv::webrtc {

Result<std::shared_ptr<WebRtcStack>> create_webrtc_stack(boost::asio::any_io_executor,
                                                         async::Clock&, StackOptions) {
  return fail("the WebRTC stack is not available in this build");
}

}  // namespace crv::webrtc
