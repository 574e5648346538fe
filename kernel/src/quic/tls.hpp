// The TLS side of one QUIC connection: a GnuTLS session driven by ngtcp2's
// crypto binding. Private to the engine.
#pragma once
#ifndef TARVO_INSIDE_QUIC
#error "kernel/src/quic/tls.hpp is private to kernel/src/quic/"
#endif

#include "kernel/src/quic/quic.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <optional>
#include <string>

namespace kernel::quic::detail {

/// One connection's TLS session. ngtcp2 and GnuTLS's callbacks reach it
/// through the reference it holds, so it stays where it was made: it is
/// neither copied nor moved.
class TlsSession {
 public:
  TlsSession();
  ~TlsSession() { reset(); }
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  /// Starts the session of `role` with `config` (which must outlive it) for
  /// the ngtcp2 connection `conn`; a Client names `server_name` unless empty.
  Result<void> start(TlsConfig& config, Role role, ngtcp2_conn* conn,
                     const std::string* server_name);
  /// What ngtcp2 takes as the TLS native handle.
  void* native() const { return session_; }
  /// The peer's end-entity certificate (DER) as seen in the handshake.
  std::optional<Bytes> peer_certificate() const;
  /// Whether the protocol agreed on is one the configuration offers or accepts.
  bool alpn_agreed() const;
  /// Why our side failed the handshake with `alert`: our own check's
  /// refusal, a Client that offered none of a Server's protocols, or the
  /// alert itself.
  Error failure(std::uint8_t alert) const;
  /// Ends the session; the ngtcp2 connection must be gone first.
  void reset();

 private:
  friend struct TlsHooks;  ///< GnuTLS's and ngtcp2's callbacks

  const TlsConfig::Impl* config_ = nullptr;
  Role role_ = Role::Server;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t session_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::optional<Error> refusal_;
};

/// A TLS alert as a reason names it.
std::string alert_text(std::uint8_t alert);

}  // namespace kernel::quic::detail
