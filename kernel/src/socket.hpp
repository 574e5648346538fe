// The UDP socket under the QUIC endpoint, shared with the Service link.
//
// The QUIC engine reads and writes through `inner()`; other holders may send a
// datagram of their own from the same port with `send_own`, so that the Service
// sees the address and port a Client will. Received datagrams all go to the
// QUIC engine.
#pragma once

#include "kernel/src/error.hpp"

#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace kernel::socket {

class SocketWithOwnSend {
 public:
  /// Wraps a bound socket and puts it into non-blocking mode.
  static Result<std::shared_ptr<SocketWithOwnSend>> make(boost::asio::ip::udp::socket socket);

  SocketWithOwnSend(const SocketWithOwnSend&) = delete;
  SocketWithOwnSend& operator=(const SocketWithOwnSend&) = delete;

  /// One attempt, without waiting, to send `bytes` as one datagram to `to`
  /// from the socket's own address. A full send buffer gives the would-block
  /// error at once; nothing is retried or queued. The error text is the
  /// operating system's.
  Result<void> send_own(const boost::asio::ip::udp::endpoint& to,
                        std::span<const std::uint8_t> bytes);

  /// The same attempt with the system's error code unchanged.
  boost::system::error_code try_send(const boost::asio::ip::udp::endpoint& to,
                                     std::span<const std::uint8_t> bytes);

  /// Sends `bytes` as datagrams of `segment` bytes each (the last may be
  /// shorter) to `to`, in one system call where the system can segment
  /// (Linux UDP GSO), else one call per datagram. `sent` is how many bytes
  /// went out; a would-block error may come after some did.
  boost::system::error_code send_segments(const boost::asio::ip::udp::endpoint& to,
                                          std::span<const std::uint8_t> bytes,
                                          std::size_t segment, std::size_t& sent);

  /// Receives without waiting into `into`. Where the system coalesces
  /// datagrams of one sender (Linux UDP GRO) several may arrive at once, each
  /// `segment` bytes but the last; otherwise `segment` equals the size.
  boost::system::error_code receive_segments(std::span<std::uint8_t> into,
                                             boost::asio::ip::udp::endpoint& from,
                                             std::size_t& size, std::size_t& segment);

  /// The socket's local address (the actual port when port 0 was bound).
  Result<boost::asio::ip::udp::endpoint> local_address() const;

  /// The real socket. Concurrent sends on it are safe (each is one system
  /// call on a non-blocking socket); only the QUIC engine receives.
  boost::asio::ip::udp::socket& inner() { return inner_; }

  /// "SocketWithOwnSend { inner: <local address> }".
  std::string debug() const;

 private:
  explicit SocketWithOwnSend(boost::asio::ip::udp::socket socket);
  boost::asio::ip::udp::socket inner_;
  std::atomic<bool> gso_{true};  ///< cleared when the system refuses segmentation
};

/// An address as IP and port: "127.0.0.1:4433", "[::1]:4433".
std::string format_address(const boost::asio::ip::udp::endpoint& address);

/// The inverse of `format_address`: a dotted IPv4 address or a bracketed IPv6
/// address, a colon and a decimal port. Host names are refused, never resolved.
Result<boost::asio::ip::udp::endpoint> parse_address(std::string_view text);

/// Worth a datagram or a handshake: a port, and an address that names one
/// host (not unspecified, multicast or the IPv4 broadcast).
bool dialable(const boost::asio::ip::udp::endpoint& address);

}  // namespace kernel::socket
