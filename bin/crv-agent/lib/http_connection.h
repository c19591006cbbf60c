// The steps the agent's clients (the account API, the updates, and for TLS the signaling
// connection) share before a request is written: the server's name resolved by a deadline, and
// a TLS client that accepts only a certificate for the URL's host.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "crv-agent/lib/network_url.h"

namespace crv {

// The URL's address as it is, else its host name resolved to the addresses it may use
// (`usable_endpoints`); "request timed out while resolving the host name" once `deadline` passes.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_by(
    const boost::asio::any_io_executor& executor, const NetworkUrl& url,
    std::chrono::steady_clock::time_point deadline);

// TLS 1.2 or later with the server's certificate checked against the system's roots and
// `extra_ca_pem` (PEM; empty for none).
Result<std::shared_ptr<boost::asio::ssl::context>> client_tls_context(
    const std::string& extra_ca_pem);

// Makes the connection accept only a certificate for `host`: the address when `address` (it is
// an IP literal), else the name (no partial wildcards, sent as SNI).
void expect_server(SSL* ssl, const std::string& host, bool address);

// The text of a failed handshake; a failed certificate check gives its reason.
std::string tls_handshake_failure(const boost::system::error_code& ec, SSL* ssl);

}  // namespace crv
