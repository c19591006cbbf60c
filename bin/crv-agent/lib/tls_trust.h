// The certificate authorities that the agent's TLS connections trust: the operating system's.
#pragma once

#include <openssl/types.h>

#include "base/error.h"

namespace crv {

// Adds the system's trusted root certificates to the context's store. Windows: the certificates
// of the "ROOT" system store (OpenSSL's own default paths are not used there: they name a folder
// that any user may be able to create). Linux: OpenSSL's default verify paths.
Result<void> add_system_trust_roots(SSL_CTX* context);

}  // namespace crv
