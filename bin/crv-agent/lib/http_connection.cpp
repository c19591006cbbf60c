#include "crv-agent/lib/http_connection.h"

#include <openssl/x509_vfy.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crv-agent/lib/tls_trust.h"

namespace crv {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve_by(
    const asio::any_io_executor& executor, const NetworkUrl& url,
    std::chrono::steady_clock::time_point deadline) {
  const auto port = static_cast<unsigned short>(std::stoul(url.port));
  if (url.address) co_return std::vector<tcp::endpoint>{{*url.address, port}};
  auto resolver = std::make_shared<tcp::resolver>(executor);
  asio::steady_timer watchdog(executor);
  watchdog.expires_at(deadline);
  auto expired = std::make_shared<bool>(false);
  watchdog.async_wait([resolver, expired](const error_code& ec) {
    if (ec) return;
    *expired = true;
    resolver->cancel();
  });
  error_code ec;
  auto results = co_await resolver->async_resolve(url.host, url.port,
                                                  asio::redirect_error(asio::use_awaitable, ec));
  watchdog.cancel();
  if (*expired) co_return fail("request timed out while resolving the host name");
  if (ec) co_return fail("resolving " + url.host + " failed: " + ec.message());
  co_return usable_endpoints(url, results);
}

Result<std::shared_ptr<ssl::context>> client_tls_context(const std::string& extra_ca_pem) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context->set_verify_mode(ssl::verify_peer);
  if (auto roots = add_system_trust_roots(context->native_handle()); !roots) {
    return fail(roots.error());
  }
  if (!extra_ca_pem.empty()) {
    error_code ec;
    context->add_certificate_authority(asio::buffer(extra_ca_pem), ec);
    if (ec) return fail("adding a trusted certificate failed: " + ec.message());
  }
  return context;
}

void expect_server(SSL* ssl, const std::string& host, bool address) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (address) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
}

std::string tls_handshake_failure(const error_code& ec, SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return std::string("TLS handshake failed: certificate verify failed: ") +
           X509_verify_cert_error_string(verify);
  }
  return "TLS handshake failed: " + ec.message();
}

}  // namespace crv
