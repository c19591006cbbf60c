// The answer of the window's web view to one request for the shell's own origin: the embedded
// asset as the web build wrote it, or 404. The web view gets plain bytes and no
// Content-Encoding, since a response that the host builds with one may reach the page
// undecoded; brotli is only how the executable stores the files.
#pragma once

#include <string>
#include <string_view>

namespace crv::veltrin::webview {

struct WebViewResponse {
  int status = 404;
  std::wstring reason;
  std::wstring headers;  // "Name: value" lines joined by CRLF, as the web view takes them
  std::string body;
};

// `uri` is the full address the web view asked for; `origin` the shell's origin, without a
// trailing "/". The query and fragment are ignored; "/" is the page itself.
WebViewResponse web_view_response(std::string_view uri, std::string_view origin);

}  // namespace crv::veltrin::webview
