// The QUIC engine: one UDP socket, many connections, TLS 1.3 on GnuTLS and
// QUIC on ngtcp2. Nothing of either library shows through this header.
//
// An Endpoint owns the socket's receive side and every connection made on it:
// it routes each datagram by connection id, accepts new Clients when it has a
// server configuration, and dials out from the same port. All QUIC state of an
// endpoint lives on one strand; the public operations below may be called from
// any thread and hop onto that strand themselves.
//
// Streams are bidirectional only. Each is handed out as the two halves of
// `kernel::byte_stream` (`RecvStream`, `SendStream`), so the frame reader and writer
// run over them unchanged. ngtcp2 has no stream priorities: the engine's own
// scheduler sends data of higher-priority streams first, round robin among
// equals.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/src/byte_stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kernel::quic {

using Bytes = std::vector<std::uint8_t>;
using Address = boost::asio::ip::udp::endpoint;

/// Transport settings of one connection. ngtcp2 starts every limit at zero,
/// so the stream and window limits here are what both ends announce.
struct TransportSettings {
  std::chrono::milliseconds idle_timeout{60000};  ///< silence after which a connection ends
  std::chrono::milliseconds keep_alive{15000};    ///< ping after this much quiet; 0 for none
  std::size_t packet_size = 1200;                 ///< largest datagram sent and asked for
  bool path_mtu_discovery = false;                ///< probe for larger packets
  /// A handshake that has not completed by then is given up, so attempts that
  /// go nowhere do not hold a slot for the whole idle timeout.
  std::chrono::milliseconds handshake_timeout{10000};
  std::uint64_t max_streams_bidi = 100;               ///< streams the peer may have open
  std::uint64_t stream_window = 1 << 20;              ///< initial receive window per stream
  std::uint64_t max_stream_window = 16 << 20;         ///< auto-tuning ceiling per stream
  std::uint64_t connection_window = 4 << 20;          ///< initial receive window per connection
  std::uint64_t max_connection_window = 32 << 20;     ///< auto-tuning ceiling per connection
  /// Bytes all streams of a connection may hold unsent or unacknowledged, or
  /// held back for their next writes, so a peer that opens many streams and
  /// reads none cannot make the buffers grow with their number. Each stream
  /// may still hold a little beyond it, so none is starved.
  std::uint64_t send_budget = 4 << 20;

  bool operator==(const TransportSettings&) const = default;
};

/// A check of the peer's certificate, made inside every handshake. The
/// handshake signature is still verified by TLS, so passing the check means
/// the peer holds the certificate's key.
class CertificateCheck {
 public:
  virtual ~CertificateCheck() = default;
  /// Passes or refuses the peer's end-entity certificate (DER). A refusal's
  /// text becomes the reason the handshake failed.
  virtual Result<void> check(std::span<const std::uint8_t> der) const = 0;
  /// The check as a debug record.
  virtual std::string debug() const = 0;
};

enum class Role { Server, Client };

/// The TLS side of one role: certificate, key, peer check and application
/// protocols. Built once, then shared read-only by every connection using it.
class TlsConfig {
 public:
  /// A TLS 1.3-only configuration with the cipher suites QUIC can use.
  static Result<std::shared_ptr<TlsConfig>> create(Role role);
  ~TlsConfig();
  TlsConfig(const TlsConfig&) = delete;
  TlsConfig& operator=(const TlsConfig&) = delete;

  /// The certificate this end presents (DER) and its PKCS#8 DER key; fails when
  /// TLS cannot use them or the key does not belong to the certificate.
  Result<void> set_certificate(std::span<const std::uint8_t> cert_der,
                               std::span<const std::uint8_t> pkcs8_der);
  /// The check of the peer's certificate. A Server asks for one and fails a
  /// Client that has none, unless told not to ask.
  void set_check(std::shared_ptr<const CertificateCheck> check);
  /// Server only: whether Clients must present a certificate (the default).
  /// Without the request no Client certificate is asked for or checked.
  void set_require_client_certificate(bool require);
  /// The application protocols offered (Client) or accepted (Server); a peer
  /// that offers none of them fails the handshake.
  void set_alpn(std::vector<std::string> protocols);

  Role role() const;
  const CertificateCheck* check() const;
  bool requires_client_certificate() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit TlsConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct ServerConfig {
  std::shared_ptr<TlsConfig> tls;
  TransportSettings transport;
  /// What the endpoint's stateless reset tokens are derived from. A secret
  /// that outlives the process lets a restarted endpoint end its former
  /// connections at once; empty for a random one per endpoint.
  Bytes reset_secret;
  /// Handshakes with addresses that have not yet answered, held at once;
  /// beyond that a new Client is first sent a Retry, which costs it a round
  /// trip but holds nothing here until it comes back (0: always a Retry).
  std::size_t retry_above = 16;
};

/// A reset secret derived from long-lived key material (an identity's private
/// key); the key cannot be recovered from it.
Bytes reset_secret_from(std::span<const std::uint8_t> key_material);

/// Retry tokens: what a Server hands a new Client so that its next Initial
/// proves it receives at the address it sends from. Sealed (AEAD) with a
/// random secret of this holder, bound to the Client's address and both
/// connection ids, and valid for `kLifetime`.
class RetryTokens {
 public:
  static constexpr std::chrono::seconds kLifetime{10};
  using Clock = std::chrono::steady_clock;

  RetryTokens();  ///< with a new random secret

  /// A token for `client`, whose first Initial went to `original_dcid` and
  /// which is told to come back to `retry_scid`. Empty when an id is longer
  /// than QUIC allows.
  Bytes issue(const Address& client, std::span<const std::uint8_t> original_dcid,
              std::span<const std::uint8_t> retry_scid, Clock::time_point now) const;
  /// The original destination id a token from `client`, arriving on an
  /// Initial sent to `dcid`, was issued for. Fails when the token is not one
  /// of ours, was issued to another address or id, or has expired.
  Result<Bytes> check(std::span<const std::uint8_t> token, const Address& client,
                      std::span<const std::uint8_t> dcid, Clock::time_point now) const;

 private:
  Bytes secret_;
};

struct ClientConfig {
  std::shared_ptr<TlsConfig> tls;
  TransportSettings transport;
};

namespace detail {
class EndpointCore;
class Conn;
}  // namespace detail

class Endpoint;

/// One established connection. Holding it (or any of its streams) keeps the
/// connection open; dropping the last holder closes it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<detail::Conn> conn, std::shared_ptr<Endpoint> endpoint);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// The peer's end-entity certificate (DER) as seen in the handshake.
  const std::optional<Bytes>& peer_certificate() const;
  /// The peer's address when the handshake completed.
  const Address& remote_address() const;

  /// Waits for the next stream the peer opens. Fails once the connection has
  /// ended, with the reason it ended.
  boost::asio::awaitable<Result<byte_stream::Duplex>> accept_stream();
  /// Opens a stream (waits while the peer's stream limit is reached). The peer
  /// learns of it with the first byte written.
  boost::asio::awaitable<Result<byte_stream::Duplex>> open_stream();

  /// Closes the connection with an application error code (0: no error).
  void close(std::uint64_t code = 0);
  /// Waits until the connection has ended and gives the reason.
  boost::asio::awaitable<Error> closed();

 private:
  std::shared_ptr<detail::Conn> conn_;
  std::shared_ptr<Endpoint> endpoint_;
};

/// Counters of an endpoint, for tests and diagnostics.
struct EndpointStats {
  std::uint64_t datagrams_received = 0;
  std::uint64_t datagrams_sent = 0;
  std::uint64_t largest_datagram_sent = 0;
  std::uint64_t datagrams_dropped = 0;  ///< not routable or not acceptable
  std::uint64_t retries_sent = 0;       ///< Retry packets asking a Client to prove its address
  std::uint64_t connections = 0;        ///< currently known to the endpoint
};

/// A QUIC endpoint on one UDP socket. Both roles share it: with a server
/// configuration it accepts Clients; `connect` dials out from the same port.
class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  /// Starts the endpoint on an open, bound socket. The engine puts the socket
  /// into non-blocking mode and is the only reader of it.
  static Result<std::shared_ptr<Endpoint>> create(boost::asio::any_io_executor executor,
                                                  std::shared_ptr<socket::SocketWithOwnSend> socket,
                                                  std::optional<ServerConfig> server);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  /// The next incoming connection whose handshake has ended, in the order
  /// they ended: the connection, or the reason its handshake failed. Nothing
  /// once the endpoint is closed.
  boost::asio::awaitable<std::optional<Result<std::shared_ptr<Connection>>>> accept();

  /// Dials `remote` and completes the handshake (on the Client, until the
  /// Server has confirmed it, so a refused certificate is not mistaken for
  /// success).
  boost::asio::awaitable<Result<std::shared_ptr<Connection>>> connect(Address remote,
                                                                       ClientConfig config,
                                                                       std::string server_name);

  /// The socket's local address.
  Result<Address> local_address() const;
  /// The socket under the endpoint.
  const std::shared_ptr<socket::SocketWithOwnSend>& socket() const { return socket_; }

  /// Closes every connection and stops accepting; `accept` then gives nothing.
  void close();
  /// Waits until the endpoint has no connection.
  boost::asio::awaitable<void> wait_idle();
  /// From now on, a connection whose peer has left what it was sent
  /// unanswered for a short drain (three probe timeouts, within 250 ms to
  /// 1 s), and been silent meanwhile, is closed: a stop waiting for the
  /// peers to close does not wait out the idle timeout of one that is gone.
  /// A peer that answers is not touched.
  void let_go_unanswered();

  EndpointStats stats() const;

 private:
  Endpoint(std::shared_ptr<detail::EndpointCore> core,
           std::shared_ptr<socket::SocketWithOwnSend> socket);
  std::shared_ptr<detail::EndpointCore> core_;
  std::shared_ptr<socket::SocketWithOwnSend> socket_;
};

}  // namespace kernel::quic
