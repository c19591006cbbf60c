// The Linux stand-in for the web view's asset origin and command channel: a loopback HTTP server
// that serves the embedded page below a per-start secret folder ("/<secret>/"), takes UI calls
// as `POST /<secret>/ipc/<command>` with the JSON arguments, and sends "vl:change" as
// server-sent events on `GET /<secret>/events`. Only the page it serves can use it: every
// request must name the secret and the server's own host, and a call must come from the
// server's own origin; anything else is refused.
//
// Threads: the server runs on the executor given to start(); emit() may be called from any
// thread; a command's reply may come from any thread. Destroying the bridge closes its listener
// and its event streams.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crv-veltrin/window_host.h"

namespace crv::veltrin {

// One call from the page: the command name (percent-decoded) and its JSON arguments.
using BridgeCall =
    std::function<void(std::string_view command, std::string_view args_json, CommandReply reply)>;

class HttpBridge {
 public:
  virtual ~HttpBridge() = default;
  // "http://127.0.0.1:<port>/<secret>/".
  virtual std::string page_url() const = 0;
  // Sends `payload` as the event "vl:change" to every open event stream; false when none is open.
  virtual bool emit(std::string payload) = 0;
};

// Listens on 127.0.0.1 with a port from the system and a fresh random secret.
Result<std::unique_ptr<HttpBridge>> start_http_bridge(const boost::asio::any_io_executor& executor,
                                                      BridgeCall call);

// "%7C" to "|" and so on; nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace crv::veltrin
