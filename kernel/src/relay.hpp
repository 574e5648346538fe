// Relay links between the Service's relay and the Server's QUIC endpoint, and
// the transport settings of the Server's listening endpoint.
//
// A relay link has two UDP sockets: the bridge socket on loopback faces the
// QUIC endpoint, which sees the relayed Client as a peer at the bridge's
// address; the relay socket is connected to the relay. Datagrams from the
// relay lose their 8-byte prefix and go from the bridge to the endpoint; the
// endpoint's datagrams to the bridge get the allocation id in front and go to
// the relay.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/quic/quic.hpp"
#include "kernel/src/runtime.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

namespace kernel::relay {

using Address = boost::asio::ip::udp::endpoint;
/// The relay allocation id of one connection offer.
using AllocationId = std::array<std::uint8_t, 8>;

/// The QUIC transport settings of the Server's listening endpoint, which the
/// splice relies on: the transport's defaults (which the Client keeps), with
/// the packet size fixed at 1200 bytes and path-MTU discovery off, so every
/// datagram stays small enough to be relayed with its 8-byte prefix.
quic::TransportSettings transport();

/// Whether a link's relay socket follows the route to the relay.
enum class Follow : std::uint8_t {
  Bound,  ///< stays on the socket bound at the start (the Server's links)
  /// Opened again when the route to the relay leaves from another local
  /// address than the socket's, or a send on it fails (a phone's link: its
  /// network changes under a running channel).
  Route,
};

/// One running relay splice. Dropping it (its last holder) ends both
/// forwarding directions and closes both sockets.
class RelayLink {
 public:
  /// Binds the bridge on 127.0.0.1:0 and the relay socket on the relay's
  /// family, connects the relay socket, sends the first datagram (the id and
  /// one zero byte) when a local target is given, and starts the splice with
  /// the target as the first local peer. Errors name the failed step:
  /// "soket přemostění pro QUIC", "soket přemostění ke Službě",
  /// "připojení na relay {}".
  static boost::asio::awaitable<Result<std::shared_ptr<RelayLink>>> open(
      Address relay, AllocationId allocation, std::optional<Address> local_target,
      Follow follow = Follow::Bound);

  RelayLink(Address bridge, runtime::Task splice)
      : bridge_(std::move(bridge)), splice_(std::move(splice)) {}
  ~RelayLink();
  RelayLink(const RelayLink&) = delete;
  RelayLink& operator=(const RelayLink&) = delete;

  /// The bridge socket's address (127.0.0.1 and the port the system chose).
  const Address& bridge() const { return bridge_; }
  /// The splice task; it has ended once both directions have.
  const runtime::Task& splice() const { return splice_; }
  /// Waits (at most `limit`) until what reached the bridge has gone on to the
  /// relay, so a close sent just before the link is dropped is not lost.
  boost::asio::awaitable<void> drain(runtime::Duration limit) const;

 private:
  Address bridge_;
  runtime::Task splice_;
  std::shared_ptr<boost::asio::ip::udp::socket> bridge_socket_;  ///< set by `open`
};

/// The splice: both forwarding directions until each has ended on a socket
/// error. The local peer follows the source of every datagram the bridge
/// receives; relayed datagrams under 9 bytes, or before any peer is known,
/// are dropped. Nothing is logged.
boost::asio::awaitable<void> run_loop(std::optional<Address> local_peer,
                                      std::shared_ptr<boost::asio::ip::udp::socket> bridge,
                                      std::shared_ptr<boost::asio::ip::udp::socket> relay,
                                      AllocationId allocation);

}  // namespace kernel::relay
