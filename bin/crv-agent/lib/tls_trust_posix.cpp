#include <openssl/ssl.h>

#include "crv-agent/lib/tls_trust.h"

namespace crv {

Result<void> add_system_trust_roots(SSL_CTX* context) {
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    return fail("loading the system's trusted certificates failed");
  }
  return {};
}

}  // namespace crv
