/*
 * Answers a web view request from the embedded page. A URI outside the origin or an unknown path
 * gives 404, a stream that will not decode gives 500, and a found asset gives 200 with its content
 * type.
 */
#include "crv-veltrin/web_view_response_win.h"

#include <utility>

#include "base/wide.h"
#include "crv-veltrin/web/embedded_assets.h"

namespace crv::veltrin::webview {

WebViewResponse web_view_response(std::string_view uri, std::string_view origin) {
  if (!uri.starts_with(origin)) return {404, L"Not Found", L"", ""};
  std::string path(uri.substr(origin.size()));
  // Drops any query or fragment, so origin + "/?x=1" keeps "/" and then serves "/index.html".
  path = path.substr(0, path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  const auto asset = find_embedded_asset(path);
  if (!asset) return {404, L"Not Found", L"", ""};
  auto body = decode_embedded_asset(*asset);
  if (!body) return {500, L"Internal Server Error", L"", ""};
  return {200, L"OK",
          L"Content-Type: " + widen(asset->content_type) +
              L"\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff",
          std::move(*body)};
}

}  // namespace crv::veltrin::webview
