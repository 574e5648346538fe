/*
 * Wraps a UDP socket so that a run of equally sized datagrams can go out or come in with one
 * system call where the platform allows it, and converts socket addresses to and from text. The
 * factory makes the socket non-blocking before wrapping it, and the send and receive paths then
 * report a busy socket as would_block instead of waiting. Batched sending falls back to single
 * datagrams, and both single and fallback sends go through the same non-throwing call. The address
 * helpers at the end hold no state.
 */
#include "kernel/src/socket.hpp"

#include <fmt/format.h>

#include "kernel/src/platform.hpp"

#include <cerrno>

namespace kernel::socket {

using boost::asio::ip::udp;

SocketWithOwnSend::SocketWithOwnSend(udp::socket socket) : inner_(std::move(socket)) {}

Result<std::shared_ptr<SocketWithOwnSend>> SocketWithOwnSend::make(udp::socket socket) {
  boost::system::error_code ec;
  // Must come before any send: on a blocking socket a full send buffer would stall the calling
  // thread, and would_block would never be reported.
  socket.non_blocking(true, ec);
  if (ec) return Error(ec.message());
  // Coalesced receives; a system without them simply delivers one by one.
  platform::enable_udp_coalescing(socket.native_handle());
  return std::shared_ptr<SocketWithOwnSend>(new SocketWithOwnSend(std::move(socket)));
}

// Cuts `bytes` into datagrams of `segment` bytes, the last possibly shorter. `segment` must be
// above zero, because the loop advances by it. On would_block, `sent` tells how far it got, so a
// caller can resume from that offset.
boost::system::error_code SocketWithOwnSend::send_segments(const udp::endpoint& to,
                                                           std::span<const std::uint8_t> bytes,
                                                           std::size_t segment, std::size_t& sent) {
  sent = 0;
  // Data that fits in one datagram gains nothing from batching and goes straight to the loop.
  // Relaxed order is enough, as the flag guards no other data.
  if (bytes.size() > segment && gso_.load(std::memory_order_relaxed)) {
    int err = 0;
    switch (platform::send_segmented(inner_.native_handle(), to.data(), to.size(), bytes, segment, err)) {
      case platform::BatchSend::Sent:
        sent = bytes.size();
        return {};
      case platform::BatchSend::WouldBlock:
        return boost::asio::error::would_block;
      case platform::BatchSend::Unsupported:
        gso_.store(false, std::memory_order_relaxed);  // no segmentation here: one by one
        break;
      case platform::BatchSend::Failed:
        return boost::system::error_code(err, boost::system::system_category());
    }
  }
  while (sent < bytes.size()) {
    // With 3000 bytes and a segment of 1200 this gives 1200, 1200 and then 600.
    std::size_t n = std::min(segment, bytes.size() - sent);
    auto ec = try_send(to, bytes.subspan(sent, n));
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return ec;
    // Any other failure loses this datagram as the network would.
    sent += n;
  }
  return {};
}

boost::system::error_code SocketWithOwnSend::receive_segments(std::span<std::uint8_t> into,
                                                              udp::endpoint& from,
                                                              std::size_t& size,
                                                              std::size_t& segment) {
  // The kernel writes the raw address into the endpoint's storage, so the full capacity is offered
  // here and the real length is set by `resize` after success.
  std::size_t from_len = from.capacity();
  int err = platform::receive_coalesced(inner_.native_handle(), into, from.data(), from_len, size, segment);
  if (err == EAGAIN) return boost::asio::error::would_block;
  if (err != 0) return boost::system::error_code(err, boost::system::system_category());
  from.resize(from_len);
  return {};
}

boost::system::error_code SocketWithOwnSend::try_send(const udp::endpoint& to,
                                                      std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  inner_.send_to(boost::asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  return ec;
}

// Unlike `send_segments`, this reports every failure to the caller, a full send buffer included.
Result<void> SocketWithOwnSend::send_own(const udp::endpoint& to,
                                         std::span<const std::uint8_t> bytes) {
  if (auto ec = try_send(to, bytes)) return Error(ec.message());
  return success();
}

Result<udp::endpoint> SocketWithOwnSend::local_address() const {
  boost::system::error_code ec;
  auto address = inner_.local_endpoint(ec);
  if (ec) return Error(ec.message());
  return address;
}

std::string SocketWithOwnSend::debug() const {
  auto address = local_address();
  return fmt::format("SocketWithOwnSend {{ inner: {} }}",
                     address ? format_address(*address) : "?");
}

// IPv6 gets brackets so that its own colons can't be confused with the one before the port.
std::string format_address(const udp::endpoint& address) {
  if (address.address().is_v6())
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

Result<udp::endpoint> parse_address(std::string_view text) {
  auto invalid = [&] { return Error::format("neplatná adresa soketu \"{}\"", text); };
  // The last colon splits host from port: "[::1]:4433" gives "[::1]" and "4433". An IPv6 address
  // without brackets ends up in the IPv4 parser and is refused.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid();
  std::string_view host = text.substr(0, colon), port_text = text.substr(colon + 1);
  bool v6 = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (v6) host = host.substr(1, host.size() - 2);
  // Five digits at most keep the sum below from overflowing; 99999 still gets through and is
  // caught by the range check.
  if (port_text.empty() || port_text.size() > 5) return invalid();
  unsigned port = 0;
  for (char c : port_text) {
    if (c < '0' || c > '9') return invalid();
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return invalid();
  boost::system::error_code ec;
  std::string host_text(host);
  boost::asio::ip::address address;
  if (v6) {
    auto a = boost::asio::ip::make_address_v6(host_text, ec);
    // A scope id would name a local interface; the text form has none.
    if (!ec && a.scope_id() == 0) address = a;
    else ec = boost::asio::error::invalid_argument;
  } else {
    address = boost::asio::ip::make_address_v4(host_text, ec);
  }
  if (ec) return invalid();
  return udp::endpoint(address, static_cast<std::uint16_t>(port));
}

bool dialable(const udp::endpoint& address) {
  const auto ip = address.address();
  if (address.port() == 0 || ip.is_unspecified() || ip.is_multicast()) return false;
  return !(ip.is_v4() && ip.to_v4() == boost::asio::ip::address_v4::broadcast());
}

}  // namespace kernel::socket
