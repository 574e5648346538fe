#include "kernel/src/service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace kernel::service {

std::optional<boost::asio::ip::address> local_address() {
  namespace ip = boost::asio::ip;
  // Connecting a UDP socket only selects the route; no packet leaves. The
  // target is a documentation address (TEST-NET-1), never really reached.
  boost::asio::io_context io;
  ip::udp::socket socket(io);
  boost::system::error_code ec;
  socket.open(ip::udp::v4(), ec);
  if (ec) return std::nullopt;
  socket.bind(ip::udp::endpoint(ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  socket.connect(ip::udp::endpoint(ip::make_address_v4("192.0.2.1"), 9), ec);
  if (ec) return std::nullopt;
  auto local = socket.local_endpoint(ec);
  if (ec) return std::nullopt;
  return local.address();
}

}  // namespace kernel::service
