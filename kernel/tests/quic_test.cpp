// The QUIC engine against what a peer relies on: stream directions that end
// independently, stateless resets after a restart, version negotiation, the
// closing and draining periods, and how often a receiver acknowledges.
#include "kernel/src/quic.hpp"

#include "kernel/tests/support/byte_pattern.hpp"
#include "kernel/tests/support/channel_rig.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using kernel::Result;
using kernel::channel::Channel;
using kernel::channel::Pairings;
using Bytes = std::vector<std::uint8_t>;
using tarvo_test::receive_pattern;
using tarvo_test::send_pattern;

namespace {

using QuicTest = tarvo_test::ChannelRig;

}  // namespace

TEST_F(QuicTest, DroppingTheReadingHalfLeavesWritesGoing) {
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  auto out = handshake(listener, client_config());
  ASSERT_TRUE(out.client && out.server);
  constexpr std::size_t kTotal = 64u << 20;
  auto conn = out.client->connection();
  loop_.run([&]() -> awaitable<void> {
    auto duplex = co_await conn->open_stream();
    const Bytes documents{0x03};
    EXPECT_TRUE(co_await duplex->send->write(documents));
    auto incoming = co_await out.server->receive();
    EXPECT_TRUE(incoming);
    if (!incoming) co_return;
    // The Client stops reading: that says nothing about what it sends.
    duplex->recv.reset();
    auto [sent, received] =
        co_await (send_pattern(*duplex->send, kTotal) && receive_pattern(incoming->reader));
    EXPECT_TRUE(sent);
    EXPECT_EQ(received, kTotal);
    // The other direction is refused, and the Server's writes say so.
    Bytes some(65536, 0x01);
    bool failed = false;
    for (int i = 0; i < 200 && !failed; ++i) failed = !co_await incoming->writer.send_raw(some);
    EXPECT_TRUE(failed);
  }(), 60s);
}

namespace {

/// Echoes every stream of the channel, one stream after the other.
awaitable<void> echo_streams(Channel channel) {
  while (auto in = co_await channel.receive()) {
    while (true) {
      auto b = co_await in->reader.next_bytes();
      if (!b || !*b || !co_await in->writer.send_raw(**b)) break;
    }
  }
}

awaitable<void> accept_all(kernel::channel::Listener& listener) {
  while (auto next = co_await listener.next())
    if (*next) asio::co_spawn(co_await asio::this_coro::executor, echo_streams(std::move(**next)),
                              asio::detached);
}

/// A Server in a child process, so it can be killed the way a crash kills it:
/// no close, no goodbye. Forked before the test starts any thread.
class ServerProcess {
 public:
  /// Forks a Server that waits for its port on `go` (0: any port), listens,
  /// reports the port it got on `ready`, then serves until killed.
  ServerProcess(const kernel::identity::Persistent& identity, const std::string& paired) {
    int go[2], ready[2];
    if (::pipe(go) != 0 || ::pipe(ready) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlive the test
      ::close(go[1]);
      ::close(ready[0]);
      serve(identity, paired, go[0], ready[1]);
      ::_exit(0);
    }
    ::close(go[0]);
    ::close(ready[1]);
    go_ = go[1];
    ready_ = ready[0];
  }
  ~ServerProcess() {
    kill();
    ::close(go_);
    ::close(ready_);
  }

  /// Starts listening on `port` and waits until it does; its actual port.
  std::uint16_t start(std::uint16_t port) {
    if (::write(go_, &port, sizeof port) != sizeof port) return 0;
    pollfd p{ready_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return 0;
    std::uint16_t got = 0;
    if (::read(ready_, &got, sizeof got) != sizeof got) return 0;
    return got;
  }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  static void serve(const kernel::identity::Persistent& identity, const std::string& paired,
                    int go, int ready) {
    std::uint16_t port = 0;
    if (::read(go, &port, sizeof port) != sizeof port) return;
    asio::io_context io;
    udp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    auto listener = kernel::channel::Listener::start(io.get_executor(), at, identity,
                                                     Pairings({paired}), kernel::relay::transport());
    if (!listener) return;
    std::uint16_t actual = listener->address()->port();
    if (::write(ready, &actual, sizeof actual) != sizeof actual) return;
    asio::co_spawn(io, accept_all(*listener), asio::detached);
    io.run();
  }

  pid_t pid_ = -1;
  int go_ = -1, ready_ = -1;
};

}  // namespace

TEST(QuicRestart, ARestartedServerResetsTheChannelsOfItsFormerLife) {
  tarvo_test::TempDir dir;
  auto server_id = *kernel::identity::Persistent::load_or_create(dir.path() / "s", "server");
  auto client_id = *kernel::identity::Persistent::load_or_create(dir.path() / "c", "client");
  ServerProcess first(server_id, client_id.fingerprint());
  ServerProcess second(server_id, client_id.fingerprint());
  std::uint16_t port = first.start(0);
  ASSERT_NE(port, 0);

  tarvo_test::Loop loop;  // threads only after both forks
  auto ep = tarvo_test::loopback_endpoint(loop.executor());
  auto config = *kernel::channel::client_config(client_id, server_id.fingerprint());
  config.transport.keep_alive = 0ms;  // the Client speaks only when the test says so
  udp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  auto channel = loop.run(kernel::channel::connect(ep, server, config, "server"));
  ASSERT_TRUE(channel) << fmt::format("{:#}", channel.error());
  auto duplex = loop.run([&]() -> awaitable<kernel::stream::Duplex> {
    auto d = co_await channel->connection()->open_stream();
    const Bytes ping{0x01, 0x2a};
    EXPECT_TRUE(co_await d->send->write(ping));
    Bytes b(8);
    auto n = co_await d->recv->read_some(b);
    EXPECT_TRUE(n && *n == 1 && b[0] == 0x2a);
    co_return std::move(*d);
  }());

  first.kill();
  ASSERT_EQ(second.start(port), port);
  // The next packet the Client sends is answered with a reset, long before
  // the idle timeout (a minute) would have ended the channel.
  auto reason = loop.run([&]() -> awaitable<std::string> {
    const Bytes more{0x2b};
    co_await duplex.send->write(more);
    co_return (co_await channel->connection()->closed()).message();
  }(), 20s);
  EXPECT_EQ(reason, "protistrana spojení nezná (bezstavový reset)");
}

TEST_F(QuicTest, AnInitialOfAnUnknownVersionGetsVersionNegotiation) {
  auto listener = listen(Pairings());
  udp::socket probe(loop_.executor(), loopback());
  const Bytes dcid{1, 2, 3, 4, 5, 6, 7, 8}, scid{9, 10, 11, 12, 13};
  auto initial_of = [&](std::uint32_t version, std::size_t size) {
    Bytes initial(size, 0x55);
    initial[0] = 0xc0;
    for (int i = 0; i < 4; ++i) initial[std::size_t(1 + i)] = std::uint8_t(version >> (24 - 8 * i));
    initial[5] = static_cast<std::uint8_t>(dcid.size());
    std::copy(dcid.begin(), dcid.end(), initial.begin() + 6);
    initial[14] = static_cast<std::uint8_t>(scid.size());
    std::copy(scid.begin(), scid.end(), initial.begin() + 15);
    return initial;
  };
  // Reserved for exercising negotiation; draft 29, version 2's draft and
  // version 2, which ngtcp2 knows but our handshake does not complete.
  for (std::uint32_t version : {0x1a2a3a4au, 0xff00001du, 0x709a50c4u, 0x6b3343cfu}) {
    SCOPED_TRACE(fmt::format("version {:#x}", version));
    probe.send_to(asio::buffer(initial_of(version, 1200)), *listener.address());
    auto reply = loop_.run(tarvo_test::receive_one(probe, 10000ms));
    ASSERT_TRUE(reply);
    // Long header, version 0, the Client's ids swapped, then the versions spoken.
    Bytes expected{0x00, 0x00, 0x00, 0x00, 5, 9, 10, 11, 12, 13, 8, 1, 2, 3, 4, 5, 6, 7, 8,
                   0x00, 0x00, 0x00, 0x01};
    ASSERT_EQ(reply->size(), 1 + expected.size());
    EXPECT_TRUE((*reply)[0] & 0x80);
    EXPECT_EQ(Bytes(reply->begin() + 1, reply->end()), expected);
  }

  // A datagram below the minimum Initial size is not answered, nor is a
  // Version Negotiation packet.
  probe.send_to(asio::buffer(initial_of(0x1a2a3a4a, 600)), *listener.address());
  EXPECT_FALSE(loop_.run(tarvo_test::receive_one(probe, 300ms)));
  probe.send_to(asio::buffer(initial_of(0, 1200)), *listener.address());
  EXPECT_FALSE(loop_.run(tarvo_test::receive_one(probe, 300ms)));
}

TEST_F(QuicTest, ALostCloseIsRepeatedToTheNextLatePacket) {
  auto t = kernel::relay::transport();
  t.keep_alive = 0ms;
  auto listener = listen(Pairings({client_id_->fingerprint()}), t);
  // Once armed, the relay drops what the Server sends until a Client datagram
  // has passed after a drop: a lost close, then the Client's next packet.
  std::atomic<bool> armed{false};
  std::atomic<int> dropped{0};
  tarvo_test::UdpRelay relay{udp::socket(loop_.executor(), loopback()), *listener.address(),
                             [&](bool from_server, std::size_t) {
                               if (armed && from_server) {
                                 ++dropped;
                                 return false;
                               }
                               if (armed && dropped > 0) armed = false;
                               return true;
                             }};
  auto strand = asio::make_strand(loop_.executor());
  auto relayed = asio::co_spawn(strand, relay.run(), asio::use_future);
  auto config = client_config();
  config.transport.keep_alive = 0ms;
  auto out = handshake(listener, config, nullptr, relay.socket.local_endpoint());
  ASSERT_TRUE(out.client && out.server);

  armed = true;
  out.server->connection()->close(7);
  auto client = out.client->connection();
  auto reason = loop_.run([&]() -> awaitable<std::string> {
    co_await out.server->connection()->closed();
    while (dropped == 0) co_await kernel::runtime::sleep_for(5ms);
    // The Client, not knowing, goes on; the Server still remembers the
    // connection and repeats its close instead of resetting it.
    auto duplex = co_await client->open_stream();
    const Bytes kind{0x01};
    if (duplex) co_await duplex->send->write(kind);
    co_return (co_await client->closed()).message();
  }());
  EXPECT_EQ(reason, "protistrana uzavřela spojení (kód 7)");
  asio::post(strand, [&] {
    relay.stopping = true;
    relay.socket.cancel();
  });
  relayed.get();
}

TEST_F(QuicTest, AReceiverAcknowledgesEverySecondPacket) {
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  auto ep = client_endpoint();
  auto out = handshake(listener, client_config(), ep);
  ASSERT_TRUE(out.client && out.server);
  constexpr std::size_t kTotal = 16u << 20;
  auto before = ep->stats();
  auto conn = out.client->connection();
  loop_.run([&]() -> awaitable<void> {
    auto duplex = co_await conn->open_stream();
    const Bytes documents{0x03};
    EXPECT_TRUE(co_await duplex->send->write(documents));
    auto incoming = co_await out.server->receive();
    EXPECT_TRUE(incoming);
    if (!incoming) co_return;
    auto client_reader = kernel::stream::Reader::from_stream(std::move(duplex->recv));
    tarvo_test::WriterStream server_send(incoming->writer);
    auto [sent, received] =
        co_await (send_pattern(server_send, kTotal) && receive_pattern(client_reader));
    EXPECT_TRUE(sent);
    EXPECT_EQ(received, kTotal);
  }(), 60s);
  auto after = ep->stats();
  auto in = after.datagrams_received - before.datagrams_received;
  auto acks = after.datagrams_sent - before.datagrams_sent;
  EXPECT_GT(in, kTotal / 1200);
  // An acknowledgement at least for every second packet, also inside a
  // coalesced batch of up to 54 packets, not once per read or round of reads.
  // Some of the Server's datagrams ask for none: the handshake's, and its own
  // acknowledgements of the Client's, which go alone whenever a flush finds
  // its congestion window full. How often that happens depends on how the
  // threads are scheduled (up to 2 % of the datagrams under ThreadSanitizer):
  // 5 % of slack. Acknowledging every third packet would still fail.
  EXPECT_GE(acks * 2 + in / 20, in) << acks << " datagrams sent for " << in << " received";
}
