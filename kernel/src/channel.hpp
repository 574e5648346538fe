// Pinned QUIC channels between the Server and a Client.
//
// Neither side trusts an authority: the Server lets a Client certificate
// through when its fingerprint is among the paired ones or while pairing is
// open; the Client accepts exactly the Server certificate whose fingerprint it
// was given. The QUIC plumbing is kernel::quic; this module holds the faces
// the rest of the system uses.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/identity.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/quic/quic.hpp"
#include "kernel/src/relay.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/src/stream.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kernel::channel {

/// The application protocol of the Client protocol.
inline constexpr std::string_view kAlpn = "ta/1";

/// The paired fingerprints and whether pairing is open.
struct PairingState {
  std::vector<std::string> devices;  ///< lowercase hex fingerprints, in the order added
  bool pairing_open = false;
};

/// A shared handle to the paired fingerprints: copies share one state. Every
/// operation takes a blocking readers-writer lock only for its own duration;
/// the certificate check of each handshake reads it.
class Pairings {
 public:
  /// A new state with `devices` and pairing closed.
  explicit Pairings(std::vector<std::string> devices = {});

  /// Appends `fingerprint` unless an equal one is present.
  void add(const std::string& fingerprint);
  /// Removes every equal entry; true when the list got shorter.
  bool remove(std::string_view fingerprint);
  void set_pairing(bool open);
  bool pairing_open() const;
  /// A copy of the list.
  std::vector<std::string> hashes() const;
  /// Whether `fingerprint` is paired (exact byte comparison), under the read lock.
  bool contains(std::string_view fingerprint) const;

  /// "Paired { devices: <count>, pairing_open: <bool> }" — never the fingerprints.
  std::string debug() const;

 private:
  friend class PinnedClients;
  struct Shared {
    mutable std::shared_mutex lock;
    PairingState state;
  };
  std::shared_ptr<Shared> shared_;
};

/// The command that pairs a phone, as a refusal's log line tells the user to run it.
inline constexpr std::string_view kPairCommand = "tarvo pair";

/// The Server's check of Client certificates.
class PinnedClients final : public quic::CertificateCheck {
 public:
  explicit PinnedClients(Pairings pairings, std::string pair_command = std::string(kPairCommand))
      : pairings(std::move(pairings)), pair_command(std::move(pair_command)) {}
  /// Passes while pairing is open or when the fingerprint is paired; else
  /// "certifikát Klienta není mezi spárovanými".
  Result<void> check(std::span<const std::uint8_t> der) const override;
  std::string debug() const override;

  Pairings pairings;
  std::string pair_command;
};

/// The Client's check of the Server certificate.
class PinnedServer final : public quic::CertificateCheck {
 public:
  explicit PinnedServer(std::string expected) : expected(std::move(expected)) {}
  /// Passes only the certificate whose fingerprint equals `expected`; else
  /// "otisk certifikátu Serveru nesouhlasí s připnutým".
  Result<void> check(std::span<const std::uint8_t> der) const override;
  std::string debug() const override;

  std::string expected;
};

/// The certificate chain (one certificate) and PKCS#8 key an end presents.
struct Chain {
  std::vector<identity::Bytes> certs;
  identity::Bytes key;
};
Chain chain(const identity::Persistent& identity);

/// The Server's configuration: Client certificates checked by `PinnedClients`
/// over `pairings` (a refusal names `pair_command`), ALPN "ta/1", the
/// transport's default settings.
Result<quic::ServerConfig> server_config(const identity::Persistent& identity,
                                         const Pairings& pairings,
                                         std::string pair_command = std::string(kPairCommand));
/// The Client's configuration: the Server certificate pinned to `expected`.
Result<quic::ClientConfig> client_config(const identity::Persistent& identity,
                                         std::string expected);

/// One QUIC connection with a peer.
class Channel {
 public:
  explicit Channel(std::shared_ptr<quic::Connection> connection)
      : connection_(std::move(connection)) {}

  /// The fingerprint of the peer's certificate; nothing when it presented none.
  std::optional<std::string> peer_fingerprint() const;

  struct Incoming {
    std::optional<messages::StreamKind> kind;  ///< none for an unknown kind number
    stream::Writer writer;
    stream::Reader reader;
  };
  /// Waits for the next stream the peer opens and reads its kind. Fails with
  /// "přijetí proudu" once the channel has ended, or with "proud skončil dřív,
  /// než dorazil jeho typ".
  boost::asio::awaitable<Result<Incoming>> receive();

  struct Opened {
    stream::Writer writer;
    stream::Reader reader;
  };
  /// Opens a stream of `kind` toward the peer and writes its kind integer at
  /// once, so the peer learns of the stream. Fails with "otevření proudu".
  boost::asio::awaitable<Result<Opened>> open(messages::StreamKind kind);

  const std::shared_ptr<quic::Connection>& connection() const { return connection_; }

 private:
  std::shared_ptr<quic::Connection> connection_;
};

/// The Server's listening QUIC endpoint and the socket under it.
class Listener {
 public:
  /// Builds the server configuration, binds `address` and starts the endpoint
  /// with `transport` (the Server's own settings unless a test says otherwise);
  /// a refused Client's log line names `pair_command`.
  static Result<Listener> start(boost::asio::any_io_executor executor,
                                const boost::asio::ip::udp::endpoint& address,
                                const identity::Persistent& identity, const Pairings& pairings,
                                quic::TransportSettings transport = relay::transport(),
                                std::string pair_command = std::string(kPairCommand));

  /// The local address, with the actual port when port 0 was asked for.
  Result<boost::asio::ip::udp::endpoint> address() const;

  /// The next incoming connection once its handshake has ended: the Channel,
  /// an error "ustavení příchozího Kanálu" when the handshake failed, or
  /// nothing once the endpoint is closed.
  boost::asio::awaitable<std::optional<Result<Channel>>> next();

  /// Stops accepting and closes every connection of the endpoint.
  void close();

  const std::shared_ptr<quic::Endpoint>& endpoint() const { return endpoint_; }
  const std::shared_ptr<socket::SocketWithOwnSend>& socket() const { return socket_; }

 private:
  Listener(std::shared_ptr<quic::Endpoint> endpoint,
           std::shared_ptr<socket::SocketWithOwnSend> socket)
      : endpoint_(std::move(endpoint)), socket_(std::move(socket)) {}
  std::shared_ptr<quic::Endpoint> endpoint_;
  std::shared_ptr<socket::SocketWithOwnSend> socket_;
};

/// Dials a Server from `endpoint` (the Client's own, or the Server's for
/// outgoing attempts) and wraps the connection as a Channel.
boost::asio::awaitable<Result<Channel>> connect(std::shared_ptr<quic::Endpoint> endpoint,
                                                boost::asio::ip::udp::endpoint address,
                                                quic::ClientConfig config,
                                                std::string server_name);

}  // namespace kernel::channel
