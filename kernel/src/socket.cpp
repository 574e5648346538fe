#include "kernel/src/socket.hpp"

#include <fmt/format.h>

namespace kernel::socket {

using boost::asio::ip::udp;

SocketWithOwnSend::SocketWithOwnSend(udp::socket socket) : inner_(std::move(socket)) {}

Result<std::shared_ptr<SocketWithOwnSend>> SocketWithOwnSend::make(udp::socket socket) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return Error(ec.message());
  return std::shared_ptr<SocketWithOwnSend>(new SocketWithOwnSend(std::move(socket)));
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
