#include "kernel/src/relay.hpp"

#include "kernel/src/socket.hpp"
#include "kernel/tests/support/loop.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>

using kernel::relay::Address;
using kernel::relay::AllocationId;
using kernel::relay::RelayLink;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

namespace {

/// A blocking loopback UDP socket with a receive time limit, on the test's thread.
class Udp {
 public:
  explicit Udp(std::uint16_t port = 0) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Udp() { ::close(fd_); }
  bool bound() const { return bound_; }
  Address address() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return Address(boost::asio::ip::make_address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port));
  }
  void send_to(const Address& to, const Bytes& bytes) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(to.port());
    a.sin_addr.s_addr = htonl(to.address().to_v4().to_uint());
    ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  /// One datagram and its source; none after the time limit.
  std::optional<std::pair<Bytes, Address>> receive(std::chrono::milliseconds limit = 5s) {
    timeval tv{static_cast<time_t>(limit.count() / 1000),
               static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes buf(65536);
    sockaddr_in a{};
    socklen_t n = sizeof a;
    auto got = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&a), &n);
    if (got < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(got));
    return std::pair{buf, Address(boost::asio::ip::make_address_v4(ntohl(a.sin_addr.s_addr)),
                                  ntohs(a.sin_port))};
  }

 private:
  int fd_;
  bool bound_ = false;
};

Bytes cat(const AllocationId& id, const Bytes& payload) {
  Bytes out(id.begin(), id.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

TEST(RelayLink, SplicesBothWaysWithThePrefix) {
  tarvo_test::Loop loop;
  Udp relay, endpoint, other;
  AllocationId id{1, 2, 3, 4, 5, 6, 7, 8};
  auto link = loop.run(RelayLink::open(relay.address(), id, endpoint.address()));
  ASSERT_TRUE(link) << fmt::format("{:#}", link.error());
  auto bridge = (*link)->bridge();
  EXPECT_EQ(bridge.address().to_string(), "127.0.0.1");

  // The first datagram: exactly the id and one zero byte.
  auto first = relay.receive();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, cat(id, {0}));
  auto link_address = first->second;

  // Endpoint to relay: n bytes become n + 8, the id in front.
  Bytes packet(1200, 0xab);
  endpoint.send_to(bridge, packet);
  auto up = relay.receive();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->first, cat(id, packet));
  EXPECT_EQ(up->second, link_address);

  // Relay to endpoint: the first 8 bytes go, whatever they hold; 8 or fewer carry nothing.
  relay.send_to(link_address, Bytes(8, 9));
  relay.send_to(link_address, Bytes{1, 1, 1});
  relay.send_to(link_address, Bytes{9, 9, 9, 9, 9, 9, 9, 9, 42});
  auto down = endpoint.receive();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->first, Bytes{42});
  EXPECT_EQ(down->second, bridge);

  // The local peer follows the bridge's last source.
  other.send_to(bridge, Bytes{7});
  ASSERT_TRUE(relay.receive());
  relay.send_to(link_address, cat(id, {5, 6}));
  auto moved = other.receive();
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->first, (Bytes{5, 6}));
  // Nothing went to the old peer: once it speaks again, the first datagram
  // it gets is the one sent after.
  endpoint.send_to(bridge, Bytes{8});
  ASSERT_TRUE(relay.receive());
  relay.send_to(link_address, cat(id, {9}));
  auto back = endpoint.receive();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, Bytes{9});

  // Dropping the link frees its ports.
  auto bridge_port = bridge.port();
  link = kernel::Error("dropped");
  bool freed = false;
  for (int i = 0; i < 500 && !freed; ++i) {
    freed = Udp(bridge_port).bound();
    if (!freed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(freed);
}

TEST(RelayLink, WithoutALocalTargetNothingIsSentOrDeliveredFirst) {
  tarvo_test::Loop loop;
  Udp relay, endpoint;
  AllocationId id{};
  auto link = loop.run(RelayLink::open(relay.address(), id, std::nullopt));
  ASSERT_TRUE(link);
  // No peer yet: relayed datagrams are dropped until the bridge hears from one.
  endpoint.send_to((*link)->bridge(), Bytes{1});
  auto up = relay.receive();
  ASSERT_TRUE(up);
  EXPECT_EQ(up->first, cat(id, {1}));  // the first the relay gets: nothing was sent before
  relay.send_to(up->second, cat(id, {2}));
  auto down = endpoint.receive();
  ASSERT_TRUE(down);
  EXPECT_EQ(down->first, Bytes{2});
}

TEST(RelayLink, AnIpv6RelayGetsAnIpv6Socket) {
  tarvo_test::Loop loop;
  auto link = loop.run(RelayLink::open(*kernel::socket::parse_address("[::1]:9"), {}, std::nullopt));
  // Where IPv6 is off the bind fails with its context; where it is on the link opens.
  if (!link) {
    EXPECT_EQ(link.error().message(), "soket přemostění ke Službě");
  }
}
