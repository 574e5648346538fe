// GnuTLS certificate and key objects held only for the span of one function.
#pragma once

#include <gnutls/x509.h>

namespace kernel::x509_objects {

/// A certificate and a private key, each freed at the end if it was made, so
/// every early return of the code that fills them leaves nothing behind.
struct CertAndKey {
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_privkey_t key = nullptr;

  CertAndKey() = default;
  CertAndKey(const CertAndKey&) = delete;
  CertAndKey& operator=(const CertAndKey&) = delete;
  ~CertAndKey() {
    if (crt) gnutls_x509_crt_deinit(crt);
    if (key) gnutls_x509_privkey_deinit(key);
  }
};

}  // namespace kernel::x509_objects
