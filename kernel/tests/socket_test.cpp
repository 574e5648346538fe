/*
 * Checks which UDP endpoints can be dialled, by running a table of address and port pairs through
 * one predicate.
 */
#include "kernel/src/socket.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Loopback counts as one host. Port 0, the unspecified addresses, multicast in both families and
// the IPv4 broadcast address do not qualify.
TEST(Socket, AnAddressIsDialableWhenItNamesOneHostAndAPort) {
  struct Case {
    const char* address;
    std::uint16_t port;
    bool dialable;
  } cases[] = {
      {"192.0.2.7", 4433, true},   {"2001:db8::7", 4433, true}, {"127.0.0.1", 4433, true},
      {"::1", 4433, true},         {"192.0.2.7", 0, false},     {"0.0.0.0", 4433, false},
      {"::", 4433, false},         {"224.0.0.251", 5353, false}, {"ff02::1", 4433, false},
      {"255.255.255.255", 4433, false},
  };
  for (const auto& c : cases) {
    const boost::asio::ip::udp::endpoint e(boost::asio::ip::make_address(c.address), c.port);
    EXPECT_EQ(kernel::socket::dialable(e), c.dialable) << c.address << " port " << c.port;
  }
}

}  // namespace
