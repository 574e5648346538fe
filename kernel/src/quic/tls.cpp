// The TLS configuration (TLS 1.3 only, certificate and key, the peer check,
// ALPN) and one connection's GnuTLS session, which ngtcp2's crypto binding
// drives. The only file of the engine that sees GnuTLS's x509 header.
#include "kernel/src/quic/tls.hpp"

#include "kernel/src/x509_objects.hpp"

#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstring>
#include <string_view>
#include <vector>

namespace kernel::quic {

namespace {

// Ciphers and groups that ngtcp2's GnuTLS binding can drive; TLS 1.3 only.
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305:+AES-128-CCM:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
    "+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

}  // namespace

// Owns the GnuTLS handles that a configuration's sessions borrow. A TlsSession keeps a plain
// pointer to this struct and reads `check` and `alpn` through it during the handshake, not from a
// copy made at the start.
struct TlsConfig::Impl {
  Role role = Role::Server;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  std::shared_ptr<const CertificateCheck> check;
  std::vector<std::string> alpn;
  bool require_client_cert = true;

  // `create` can fail after making only some of the handles, so each is tested before it is freed.
  ~Impl() {
    if (cred) gnutls_certificate_free_credentials(cred);
    if (priority) gnutls_priority_deinit(priority);
  }
};

namespace detail {

namespace {

// Joins the configured names for the message: "a" and "b" become "a, b".
Error no_alpn_error(const TlsConfig::Impl& tls) {
  std::string accepted;
  for (auto& p : tls.alpn) accepted += (accepted.empty() ? "" : ", ") + p;
  return Error::format("protistrana nenabídla aplikační protokol {}", accepted);
}

}  // namespace

// Static functions with the C signatures the libraries call. Each finds its TlsSession through the
// `ngtcp2_crypto_conn_ref`: ngtcp2 passes it directly, GnuTLS keeps it as the session pointer.
struct TlsHooks {
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<TlsSession*>(ref->user_data)->conn_;
  }

  static TlsSession* of(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return ref ? static_cast<TlsSession*>(ref->user_data) : nullptr;
  }

  // A nonzero result makes GnuTLS fail the handshake. The libraries carry only an alert to the
  // caller, so the real reason is left in `refusal_`, where `failure` looks first.
  static int verify_peer(gnutls_session_t session) {
    TlsSession* t = of(session);
    if (!t) return -1;
    unsigned n = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
    if (!certs || n == 0) {
      t->refusal_ = Error("protistrana nepředložila certifikát");
      return -1;
    }
    // A configuration without a check refuses every peer that gets this far; forgetting
    // `set_check` never means accepting.
    const CertificateCheck* check = t->config_->check.get();
    if (!check) {
      t->refusal_ = Error("certifikát protistrany nemá kdo ověřit");
      return -1;
    }
    // Only the first certificate, the peer's own, is judged. Further ones it sent are not looked
    // at.
    auto verdict = check->check({certs[0].data, certs[0].size});
    if (!verdict) {
      t->refusal_ = std::move(verdict).error();
      return -1;
    }
    return 0;
  }

  // GnuTLS lets a ClientHello without ALPN through even when ALPN is mandatory.
  static int require_alpn(gnutls_session_t session, unsigned, unsigned, unsigned,
                          const gnutls_datum_t*) {
    // The session holds a selected protocol only if the peer's offer matched one of ours, so
    // success here is enough and the name needs no comparison.
    gnutls_datum_t selected{};
    if (gnutls_alpn_get_selected_protocol(session, &selected) == 0) return 0;
    if (TlsSession* t = of(session)) t->refusal_ = no_alpn_error(*t->config_);
    return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  }
};

}  // namespace detail

// ---- TLS configuration ----

TlsConfig::TlsConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsConfig::~TlsConfig() = default;

// An early error return destroys `impl`, which frees whatever was already allocated.
Result<std::shared_ptr<TlsConfig>> TlsConfig::create(Role role) {
  auto impl = std::make_unique<Impl>();
  impl->role = role;
  const char* err_pos = nullptr;
  int rc = gnutls_priority_init(&impl->priority, kPriority, &err_pos);
  if (rc < 0) return Error(gnutls_strerror(rc));
  rc = gnutls_certificate_allocate_credentials(&impl->cred);
  if (rc < 0) return Error(gnutls_strerror(rc));
  // Without a verify function GnuTLS would accept any certificate.
  gnutls_certificate_set_verify_function(impl->cred, detail::TlsHooks::verify_peer);
  return std::shared_ptr<TlsConfig>(new TlsConfig(std::move(impl)));
}

// Both inputs are parsed and matched before the credentials are touched, so an error up to that
// point leaves the configuration as it was.
Result<void> TlsConfig::set_certificate(std::span<const std::uint8_t> cert_der,
                                        std::span<const std::uint8_t> pkcs8_der) {
  x509_objects::CertAndKey held;
  gnutls_x509_crt_t& crt = held.crt;
  gnutls_x509_privkey_t& key = held.key;
  // `gnutls_datum_t` has no const form; the import only reads the bytes.
  gnutls_datum_t cd{const_cast<unsigned char*>(cert_der.data()),
                    static_cast<unsigned>(cert_der.size())};
  gnutls_datum_t kd{const_cast<unsigned char*>(pkcs8_der.data()),
                    static_cast<unsigned>(pkcs8_der.size())};
  int rc = gnutls_x509_crt_init(&crt);
  if (rc >= 0) rc = gnutls_x509_crt_import(crt, &cd, GNUTLS_X509_FMT_DER);
  if (rc < 0) return Error(gnutls_strerror(rc)).context("certifikát");
  rc = gnutls_x509_privkey_init(&key);
  if (rc >= 0)
    rc = gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr,
                                          GNUTLS_PKCS_PLAIN);
  if (rc < 0) return Error(gnutls_strerror(rc)).context("klíč");
  // GnuTLS loads a key that does not belong to its certificate without a word.
  unsigned char kid[64], cid[64];
  // Each length goes in as the room in its buffer, 64 bytes, and comes back as the size of the id.
  // The sizes are compared before `memcmp`, which then reads only bytes that were written.
  size_t kn = sizeof kid, cn = sizeof cid;
  if (gnutls_x509_privkey_get_key_id(key, 0, kid, &kn) < 0 ||
      gnutls_x509_crt_get_key_id(crt, 0, cid, &cn) < 0 || kn != cn ||
      std::memcmp(kid, cid, kn) != 0)
    return Error("klíč nepatří k certifikátu");
  rc = gnutls_certificate_set_x509_key(impl_->cred, &crt, 1, key);
  if (rc < 0) return Error(gnutls_strerror(rc));
  return success();
}

void TlsConfig::set_check(std::shared_ptr<const CertificateCheck> check) {
  impl_->check = std::move(check);
}
void TlsConfig::set_alpn(std::vector<std::string> protocols) { impl_->alpn = std::move(protocols); }
// Read when a Server session starts, so a change reaches only sessions started later.
void TlsConfig::set_require_client_certificate(bool require) {
  impl_->require_client_cert = require;
}
Role TlsConfig::role() const { return impl_->role; }
const CertificateCheck* TlsConfig::check() const { return impl_->check.get(); }
bool TlsConfig::requires_client_certificate() const { return impl_->require_client_cert; }

// ---- one connection's session ----

namespace detail {

// GnuTLS gives no name for a code it does not know; 200 would read "TLS výstraha 200 (?)".
std::string alert_text(std::uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return fmt::format("TLS výstraha {} ({})", alert, name ? name : "?");
}

// `ref_` carries this object's own address, which is why the session can't be moved.
TlsSession::TlsSession() {
  ref_.get_conn = &TlsHooks::get_conn;
  ref_.user_data = this;
}

// `session_` is set by the first GnuTLS call, so a later failure leaves it allocated until `reset`
// or the destructor frees it.
Result<void> TlsSession::start(TlsConfig& config, Role role, ngtcp2_conn* conn,
                               const std::string* server_name) {
  const auto& tls = config.impl();
  config_ = &tls;
  role_ = role;
  conn_ = conn;
  bool server = role == Role::Server;
  // QUIC does not use TLS's EndOfEarlyData message, so the session is told to leave it out.
  int rc = gnutls_init(&session_, (server ? GNUTLS_SERVER : GNUTLS_CLIENT) |
                                      GNUTLS_NO_END_OF_EARLY_DATA);
  if (rc < 0) return Error(gnutls_strerror(rc));
  rc = gnutls_priority_set(session_, tls.priority);
  if (rc < 0) return Error(gnutls_strerror(rc));
  rc = server ? ngtcp2_crypto_gnutls_configure_server_session(session_)
              : ngtcp2_crypto_gnutls_configure_client_session(session_);
  if (rc != 0) return Error("TLS nelze napojit na QUIC");
  // This must be the reference, not `this`: ngtcp2's binding reads the session pointer as an
  // `ngtcp2_crypto_conn_ref`, and `TlsHooks::of` unwraps the same type.
  gnutls_session_set_ptr(session_, &ref_);
  rc = gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, tls.cred);
  if (rc < 0) return Error(gnutls_strerror(rc));
  std::vector<gnutls_datum_t> protocols;
  for (auto& p : tls.alpn)
    protocols.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())),
                         static_cast<unsigned>(p.size())});
  if (!protocols.empty()) {
    rc = gnutls_alpn_set_protocols(session_, protocols.data(),
                                   static_cast<unsigned>(protocols.size()),
                                   GNUTLS_ALPN_MANDATORY);
    if (rc < 0) return Error(gnutls_strerror(rc));
  }
  if (server) {
    gnutls_certificate_server_set_request(
        session_, tls.require_client_cert ? GNUTLS_CERT_REQUIRE : GNUTLS_CERT_IGNORE);
    // The hook runs after the ClientHello has been processed, when the ALPN choice is already
    // made.
    gnutls_handshake_set_hook_function(session_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST,
                                       TlsHooks::require_alpn);
  } else if (server_name && !server_name->empty()) {
    rc = gnutls_server_name_set(session_, GNUTLS_NAME_DNS, server_name->data(),
                                server_name->size());
    if (rc < 0) return Error(gnutls_strerror(rc));
  }
  return success();
}

// Copies the bytes, because GnuTLS's datum belongs to the session and would dangle after `reset`.
std::optional<Bytes> TlsSession::peer_certificate() const {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session_, &n);
  if (certs && n > 0) return Bytes(certs[0].data, certs[0].data + certs[0].size);
  return std::nullopt;
}

// An empty list counts as agreed whatever was selected. Otherwise one entry must equal the
// selection byte for byte: with "a" and "b" configured and "b" selected, the second pass turns the
// result true.
bool TlsSession::alpn_agreed() const {
  gnutls_datum_t selected{};
  bool alpn_ok = config_->alpn.empty();
  if (gnutls_alpn_get_selected_protocol(session_, &selected) == 0) {
    std::string_view got(reinterpret_cast<const char*>(selected.data), selected.size);
    for (auto& p : config_->alpn) alpn_ok = alpn_ok || p == got;
  }
  return alpn_ok;
}

// The most specific reason wins. A Client that gets the same ALPN alert falls through to the
// alert's text, since the list of accepted protocols is the Server's to name.
Error TlsSession::failure(std::uint8_t alert) const {
  if (refusal_) return *refusal_;
  if (alert == GNUTLS_A_NO_APPLICATION_PROTOCOL && role_ == Role::Server)
    return no_alpn_error(*config_);
  return Error::format("ustavení TLS selhalo: {}", alert_text(alert));
}

// May be called repeatedly: the cleared pointer keeps the destructor from freeing the session
// twice. `refusal_` stays, so `failure` can still explain the handshake afterwards.
void TlsSession::reset() {
  conn_ = nullptr;
  if (session_) gnutls_deinit(session_);
  session_ = nullptr;
}

}  // namespace detail

}  // namespace kernel::quic
