#include "kernel/src/socket.hpp"

#include <fmt/format.h>

#ifdef __linux__
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#endif

namespace kernel::socket {

using boost::asio::ip::udp;

SocketWithOwnSend::SocketWithOwnSend(udp::socket socket) : inner_(std::move(socket)) {}

Result<std::shared_ptr<SocketWithOwnSend>> SocketWithOwnSend::make(udp::socket socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return Error(ec.message());
#ifdef __linux__
  // Coalesced receives; a system without UDP GRO simply delivers one by one.
  int on = 1;
  ::setsockopt(socket.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on);
#endif
  return std::shared_ptr<SocketWithOwnSend>(new SocketWithOwnSend(std::move(socket)));
}

boost::system::error_code SocketWithOwnSend::send_segments(const udp::endpoint& to,
                                                           std::span<const std::uint8_t> bytes,
                                                           std::size_t segment, std::size_t& sent) {
  sent = 0;
#ifdef __linux__
  if (bytes.size() > segment && gso_.load(std::memory_order_relaxed)) {
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
    msg.msg_name = const_cast<sockaddr*>(to.data());
    msg.msg_namelen = static_cast<socklen_t>(to.size());
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    while (true) {
      ssize_t n = ::sendmsg(inner_.native_handle(), &msg, MSG_DONTWAIT);
      if (n >= 0) {
        sent = bytes.size();
        return {};
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return boost::asio::error::would_block;
      if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
        gso_.store(false, std::memory_order_relaxed);  // no segmentation here: one by one
        break;
      }
      return boost::system::error_code(errno, boost::system::system_category());
    }
  }
#endif
  while (sent < bytes.size()) {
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
#ifdef __linux__
  msghdr msg{};
  iovec iov{into.data(), into.size()};
  msg.msg_name = from.data();
  msg.msg_namelen = static_cast<socklen_t>(from.capacity());
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(inner_.native_handle(), &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return boost::asio::error::would_block;
    return boost::system::error_code(errno, boost::system::system_category());
  }
  from.resize(msg.msg_namelen);
  size = static_cast<std::size_t>(n);
  segment = size;
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      if (seg > 0) segment = static_cast<std::size_t>(seg);
    }
  }
  return {};
#else
  boost::system::error_code ec;
  size = inner_.receive_from(boost::asio::buffer(into.data(), into.size()), from, 0, ec);
  segment = size;
  return ec;
#endif
}

boost::system::error_code SocketWithOwnSend::try_send(const udp::endpoint& to,
                                                      std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  inner_.send_to(boost::asio::buffer(bytes.data(), bytes.size()), to, 0, ec);
  return ec;
}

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

std::string format_address(const udp::endpoint& address) {
  if (address.address().is_v6())
    return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

}  // namespace kernel::socket
