#include <windows.h>
// after windows.h
#include <wincrypt.h>
// after wincrypt.h, whose macros that clash with OpenSSL's names these headers undo
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/win_error.h"
#include "crv-agent/lib/tls_trust.h"

namespace crv {

Result<void> add_system_trust_roots(SSL_CTX* context) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return fail(last_error("CertOpenSystemStoreW"));
  X509_STORE* trusted = SSL_CTX_get_cert_store(context);
  int added = 0;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x509 = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (x509 == nullptr) continue;  // a certificate OpenSSL cannot read is simply not trusted
    if (X509_STORE_add_cert(trusted, x509) == 1) ++added;
    X509_free(x509);
  }
  CertCloseStore(store, 0);
  if (added == 0) return fail("the system's trusted root certificates could not be read");
  return {};
}

}  // namespace crv
