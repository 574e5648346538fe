// The QUIC engine against what a peer relies on: stream directions that end
// independently, stateless resets after a restart, version negotiation, the
// closing and draining periods, how often a receiver acknowledges, and
// address validation with Retry tokens.
#include "kernel/src/quic/quic.hpp"

#include "kernel/src/runtime.hpp"
#include "kernel/tests/support/byte_pattern.hpp"
#include "kernel/tests/support/channel_rig.hpp"
#include "kernel/tests/support/eventually.hpp"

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

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <tuple>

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
  auto duplex = loop.run([&]() -> awaitable<kernel::byte_stream::Duplex> {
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
    (void)co_await duplex.send->write(more);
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
  // Version Negotiation packet. A short look for an answer: another probe as
  // a barrier could meet the stateless replies' rate limit instead.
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
    if (duplex) (void)co_await duplex->send->write(kind);
    co_return (co_await client->closed()).message();
  }());
  EXPECT_EQ(reason, "protistrana uzavřela spojení (kód 7)");
  asio::post(strand, [&] {
    relay.stopping = true;
    relay.socket.cancel();
  });
  relayed.get();
}

TEST_F(QuicTest, LettingGoEndsAPeerThatStoppedAnsweringAndSparesOneThatAnswers) {
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  // One Client behind a relay that goes silent both ways, as a phone that
  // lost its network does; one on a path that works.
  std::atomic<bool> vanished{false};
  tarvo_test::UdpRelay relay{udp::socket(loop_.executor(), loopback()), *listener.address(),
                             [&](bool, std::size_t) { return !vanished; }};
  auto strand = asio::make_strand(loop_.executor());
  auto relayed = asio::co_spawn(strand, relay.run(), asio::use_future);
  auto gone = handshake(listener, client_config(), nullptr, relay.socket.local_endpoint());
  auto live = handshake(listener, client_config());
  ASSERT_TRUE(gone.client && gone.server && live.client && live.server);
  // Both quiet for longer than the longest drain: a live peer that said
  // nothing for a while is not taken for gone when it is sent something.
  std::this_thread::sleep_for(1500ms);
  vanished = true;
  listener.endpoint()->let_go_unanswered();

  const Bytes farewell{0x01};
  auto began = std::chrono::steady_clock::now();
  auto [reason, received, still_open] = loop_.run([&]() -> awaitable<std::tuple<std::string, Bytes, bool>> {
    for (auto* c : {&*gone.server, &*live.server}) {
      auto duplex = co_await c->connection()->open_stream();
      EXPECT_TRUE(duplex);
      if (duplex) {
        EXPECT_TRUE(co_await duplex->send->write(farewell));
      }
    }
    auto why = (co_await gone.server->connection()->closed()).message();
    auto in = co_await live.client->connection()->accept_stream();
    Bytes got(1);
    if (in) (void)co_await in->recv->read_some(got);
    // Well past the longest drain, the peer that answers is still there.
    // (The time decides by its own timer: a dropped wait for the close still completes.)
    auto [ended, elapsed] =
        co_await kernel::runtime::select(live.server->connection()->closed(), kernel::runtime::sleep_for(2s));
    if (ended && !elapsed) ADD_FAILURE() << ended->message();
    co_return std::tuple{why, got, elapsed.has_value()};
  }(), 60s);
  EXPECT_EQ(reason, "protistrana přestala odpovídat");
  // The drain is at most a second; the idle timeout would be a minute.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  EXPECT_EQ(received, farewell);
  EXPECT_TRUE(still_open);
  asio::post(strand, [&] {
    relay.stopping = true;
    relay.socket.cancel();
  });
  relayed.get();
}

TEST_F(QuicTest, AReceiverAcknowledgesEachRoundOfReadsOnce) {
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
  // Every datagram of a round of reads is in before an acknowledgement is
  // written, so one covers at least a coalesced batch of up to 54 packets:
  // far fewer than one per two packets (0.5), which in a drained backlog
  // became bursts that overflowed the sender's socket.
  EXPECT_LT(acks * 5, in) << acks << " datagrams sent for " << in << " received";
}

TEST(QuicRetryToken, OnlyTheAddressAndIdItWasIssuedForPassWhileFresh) {
  using kernel::quic::RetryTokens;
  const RetryTokens tokens, other;
  const auto t0 = RetryTokens::Clock::now();
  const udp::endpoint client(asio::ip::make_address("192.0.2.7"), 4433);
  const Bytes odcid{1, 2, 3, 4, 5, 6, 7, 8, 9}, scid(16, 0x5a);
  const auto token = tokens.issue(client, odcid, scid, t0);
  ASSERT_FALSE(token.empty());
  auto passed = tokens.check(token, client, scid, t0 + 9s);
  ASSERT_TRUE(passed) << passed.error().full();
  EXPECT_EQ(*passed, odcid);
  const udp::endpoint v6(asio::ip::make_address("2001:db8::7"), 4433);
  EXPECT_TRUE(tokens.check(tokens.issue(v6, odcid, scid, t0), v6, scid, t0));
  EXPECT_TRUE(tokens.issue(client, Bytes(21, 1), scid, t0).empty());

  auto with = [&](auto change) {
    Bytes t = token;
    change(t);
    return t;
  };
  struct Case {
    const char* what;
    Bytes token;
    udp::endpoint from;
    Bytes dcid;
    RetryTokens::Clock::time_point at;
    const RetryTokens* by;
  };
  const Case cases[] = {
      {"a flipped bit", with([](Bytes& t) { t[t.size() / 2] ^= 1; }), client, scid, t0, &tokens},
      {"cut short", with([](Bytes& t) { t.pop_back(); }), client, scid, t0, &tokens},
      {"only its first byte", with([](Bytes& t) { t.resize(1); }), client, scid, t0, &tokens},
      {"empty", {}, client, scid, t0, &tokens},
      {"another kind of token", with([](Bytes& t) { t[0] = 0x36; }), client, scid, t0, &tokens},
      {"another port", token, udp::endpoint(client.address(), 4434), scid, t0, &tokens},
      {"another address", token, udp::endpoint(asio::ip::make_address("192.0.2.8"), 4433), scid, t0,
       &tokens},
      {"another connection id", token, client, Bytes(16, 0x5b), t0, &tokens},
      {"an over-long connection id", token, client, Bytes(21, 0x5a), t0, &tokens},
      {"expired", token, client, scid, t0 + RetryTokens::kLifetime + 1s, &tokens},
      {"another Server's secret", token, client, scid, t0, &other},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.by->check(c.token, c.from, c.dcid, c.at)) << c.what;
}

namespace {

/// Sits between one Client and the Server and meddles with what follows a
/// Retry: alters the token the Client repeats, or sends the Client's
/// datagrams on from another port, as a spoofer holding a stolen token would.
class RetryRelay {
 public:
  enum class Mode { Pass, AlterToken, OtherPort };

  RetryRelay(udp::endpoint server, Mode mode) : mode_(mode) {
    front_ = open_socket();
    up_[0] = open_socket();
    up_[1] = open_socket();
    server_ = to_sockaddr(server);
    thread_ = std::thread([this] { run(); });
  }
  ~RetryRelay() {
    stopping_ = true;
    thread_.join();
    for (int fd : {front_, up_[0], up_[1]}) ::close(fd);
  }

  udp::endpoint address() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(front_, reinterpret_cast<sockaddr*>(&a), &len);
    return {asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
  }
  int retries_seen() const { return retries_; }

 private:
  static int open_socket() {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) std::abort();
    return fd;
  }
  static sockaddr_in to_sockaddr(const udp::endpoint& e) {
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(e.port());
    out.sin_addr.s_addr = htonl(e.address().to_v4().to_uint());
    return out;
  }

  /// Flips the last byte of the token of the Initial opening `p`, if it has one.
  static void alter_token(std::uint8_t* p, std::size_t n) {
    if (n < 7 || (p[0] & 0xf0) != 0xc0) return;  // a long-header Initial
    std::size_t at = 6 + p[5];
    if (at >= n) return;
    at += 1 + p[at];
    if (at >= n) return;
    std::size_t width = std::size_t(1) << (p[at] >> 6);
    if (at + width > n) return;
    std::uint64_t length = p[at] & 0x3f;
    for (std::size_t i = 1; i < width; ++i) length = length << 8 | p[at + i];
    if (length == 0 || at + width + length > n) return;
    p[at + width + length - 1] ^= 0x01;
  }

  void run() {
    std::uint8_t buf[2048];
    sockaddr_in client{};
    while (!stopping_) {
      pollfd fds[3] = {{front_, POLLIN, 0}, {up_[0], POLLIN, 0}, {up_[1], POLLIN, 0}};
      if (::poll(fds, 3, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client;
        auto n = ::recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client), &len);
        if (n > 0) {
          bool after = retries_ > 0;
          if (after && mode_ == Mode::AlterToken) alter_token(buf, std::size_t(n));
          int up = after && mode_ == Mode::OtherPort ? up_[1] : up_[0];
          ::sendto(up, buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&server_), sizeof server_);
        }
      }
      for (int i : {1, 2}) {
        if (!(fds[i].revents & POLLIN)) continue;
        auto n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) continue;
        if ((buf[0] & 0xf0) == 0xf0) ++retries_;  // a long-header Retry
        ::sendto(front_, buf, std::size_t(n), 0, reinterpret_cast<sockaddr*>(&client), sizeof client);
      }
    }
  }

  Mode mode_;
  int front_ = -1, up_[2] = {-1, -1};
  sockaddr_in server_{};
  std::atomic<int> retries_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace

TEST_F(QuicTest, AClientFollowsARetryAndOnlyItsOwnTokenFromItsOwnAddressPasses) {
  // A Server that sends every new Client a Retry.
  auto config = *kernel::channel::server_config(*server_id_, Pairings({client_id_->fingerprint()}));
  config.transport = kernel::relay::transport();
  config.retry_above = 0;
  auto socket = *kernel::socket::SocketWithOwnSend::make(udp::socket(loop_.executor(), loopback()));
  auto server = *kernel::quic::Endpoint::create(loop_.executor(), socket, config);
  auto client_config = this->client_config();
  client_config.transport.handshake_timeout = 10000ms;

  {
    RetryRelay relay(*server->local_address(), RetryRelay::Mode::Pass);
    auto ep = client_endpoint();
    // Named, not a structured binding: clang 14 cannot capture those in the lambdas below.
    auto both = loop_.run([&]() -> awaitable<std::tuple<
        Result<std::shared_ptr<kernel::quic::Connection>>,
        std::optional<Result<std::shared_ptr<kernel::quic::Connection>>>>> {
      co_return co_await (ep->connect(relay.address(), client_config, "server") && server->accept());
    }());
    auto& client = std::get<0>(both);
    auto& accepted = std::get<1>(both);
    ASSERT_TRUE(client) << client.error().full();
    ASSERT_TRUE(accepted && *accepted) << (accepted ? accepted->error().full() : "nothing accepted");
    // One, or one per copy of the first Initial when the Client repeated it
    // before the Retry reached it.
    EXPECT_GE(relay.retries_seen(), 1);
    EXPECT_GE(server->stats().retries_sent, 1u);
    // The connection carries data both ways like any other.
    auto server_conn = **accepted;
    auto echoed = loop_.run([&]() -> awaitable<Bytes> {
      auto d = co_await (*client)->open_stream();
      const Bytes hello{0x01, 0x2a};
      (void)co_await d->send->write(hello);
      auto in = co_await server_conn->accept_stream();
      Bytes b(8);
      auto n = co_await in->recv->read_some(b);
      (void)co_await in->send->write(std::span<const std::uint8_t>(b.data(), n ? *n : 0));
      Bytes back(8);
      auto m = co_await d->recv->read_some(back);
      back.resize(m ? *m : 0);
      co_return back;
    }());
    EXPECT_EQ(echoed, (Bytes{0x01, 0x2a}));
    // Gone before the refusals below count the Server's connections.
    (*client)->close();
    server_conn->close();
    ASSERT_TRUE(tarvo_test::eventually([&] { return server->stats().connections == 0; }));
  }

  for (auto mode : {RetryRelay::Mode::AlterToken, RetryRelay::Mode::OtherPort}) {
    SCOPED_TRACE(mode == RetryRelay::Mode::AlterToken ? "altered token" : "other port");
    RetryRelay relay(*server->local_address(), mode);
    auto before = server->stats();
    auto t0 = std::chrono::steady_clock::now();
    auto client = loop_.run(client_endpoint()->connect(relay.address(), client_config, "server"));
    ASSERT_FALSE(client);
    // Refused at once, not left to time out.
    EXPECT_EQ(client.error().message(), "protistrana ukončila spojení s chybou QUIC 0xb");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_GE(relay.retries_seen(), 1);
    EXPECT_EQ(server->stats().connections, before.connections);
  }
  server->close();
}

namespace {

/// Writes until a write fails, counting what the stream took: 64 KiB, then
/// what a reservation of 16 KiB grants, in turn.
awaitable<void> write_until_refused(kernel::stream::Writer writer,
                                    std::shared_ptr<std::atomic<std::uint64_t>> taken) {
  const Bytes chunk(65536, 0x5a);
  for (bool reserving = false;; reserving = !reserving) {
    std::size_t n = chunk.size();
    if (reserving) {
      auto room = co_await writer.reserve(16384);
      if (!room) co_return;
      n = std::min(n, *room);
    }
    if (!co_await writer.send_raw(std::span(chunk.data(), n))) co_return;
    *taken += n;
  }
}

/// Polls `value` until it has not changed for `quiet`, at most `limit`.
std::uint64_t settled(const std::atomic<std::uint64_t>& value, std::chrono::milliseconds quiet,
                      std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::uint64_t last = value;
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
    if (value != last) {
      last = value;
      since = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - since >= quiet) {
      break;
    }
  }
  return last;
}

}  // namespace

TEST_F(QuicTest, StreamsThePeerDoesNotReadShareOneBudgetAndAllGoOnOnceItReads) {
  auto transport = kernel::relay::transport();
  transport.send_budget = 1 << 20;
  auto listener = listen(Pairings({client_id_->fingerprint()}), transport);
  auto out = handshake(listener, client_config());
  ASSERT_TRUE(out.client && out.server);
  constexpr std::size_t kStreams = 40;
  auto taken = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<kernel::channel::Channel::Opened> phone;
  std::vector<kernel::stream::Writer> reserved;
  loop_.run([&]() -> awaitable<void> {
    for (std::size_t i = 0; i < kStreams; ++i) {
      auto opened = co_await out.client->open(kernel::messages::StreamKind::Documents);
      EXPECT_TRUE(opened);
      if (!opened) co_return;
      phone.push_back(std::move(*opened));
      auto in = co_await out.server->receive();
      EXPECT_TRUE(in);
      if (!in) co_return;
      asio::co_spawn(co_await asio::this_coro::executor,
                     write_until_refused(std::move(in->writer), taken), asio::detached);
    }
  }(), 20s);
  ASSERT_EQ(phone.size(), kStreams);

  // The peer reads nothing: what it lets in (its 4 MiB connection window),
  // the budget, and a little per stream; not 4 MiB for every stream.
  const std::uint64_t stalled = settled(*taken, 500ms, 10s);
  const std::uint64_t window = kernel::relay::transport().connection_window;
  EXPECT_LE(stalled, window + transport.send_budget + kStreams * 128 * 1024) << stalled;

  loop_.run([&]() -> awaitable<void> {
    // A small answer on another stream is still taken while the budget is
    // spent (it goes once the peer's window opens again).
    auto opened = co_await out.client->open(kernel::messages::StreamKind::Control);
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    auto in = co_await out.server->receive();
    EXPECT_TRUE(in);
    if (!in) co_return;
    const Bytes pong(200, 0x01);
    EXPECT_TRUE(co_await in->writer.send_raw(pong));
    // Room held back waits for the budget instead of being granted.
    auto none = co_await in->writer.reserve(1 << 20, false);
    EXPECT_TRUE(none);
    if (none) {
      EXPECT_LE(*none, 16384u);
    }
    reserved.push_back(std::move(in->writer));
    phone.push_back(std::move(*opened));
  }(), 10s);

  // Once the peer reads, every stream gets its turn.
  std::vector<std::uint64_t> received(phone.size(), 0);
  constexpr std::uint64_t kEach = 256 * 1024;
  std::atomic<std::size_t> reading{0};
  bool all = loop_.run([&]() -> awaitable<bool> {
    auto ex = co_await asio::this_coro::executor;
    auto done = std::make_shared<std::atomic<std::size_t>>(0);
    for (std::size_t i = 0; i < kStreams; ++i)
      asio::co_spawn(ex, [&, i, done]() -> awaitable<void> {
        ++reading;
        struct Leave {
          std::atomic<std::size_t>& n;
          ~Leave() { --n; }
        } leave{reading};
        while (received[i] < kEach) {
          auto b = co_await phone[i].reader.next_view();
          if (!b || !*b) co_return;
          received[i] += (*b)->size();
        }
        ++*done;
        // Keeps reading, so the others are not held up by this one.
        while (true) {
          auto b = co_await phone[i].reader.next_view();
          if (!b || !*b) co_return;
        }
      }, asio::detached);
    asio::steady_timer timer(ex);
    for (int i = 0; i < 400 && *done < kStreams; ++i) {
      timer.expires_after(50ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    // A waiting reservation is granted once there is room.
    auto room = co_await reserved.front().reserve(1 << 20);
    EXPECT_TRUE(room && *room >= 16384u);
    co_return *done == kStreams;
  }(), 30s);
  EXPECT_TRUE(all);
  out.server->connection()->close();
  out.client->connection()->close();
  // The readers lean on this test's locals until they see the close.
  for (int i = 0; i < 800 && reading > 0; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(reading, 0u);
}

namespace {

/// Reads `recv` until it ends, holding `keep` meanwhile.
awaitable<void> read_to_end(std::unique_ptr<kernel::byte_stream::RecvStream> recv, [[maybe_unused]] std::shared_ptr<int> keep) {
  std::array<std::uint8_t, 64> buf;
  while (auto n = co_await recv->read_some(buf))
    if (*n == 0) break;
}

/// Takes connections until the listener closes, holding `keep` meanwhile.
awaitable<void> accept_to_end(kernel::channel::Listener listener, [[maybe_unused]] std::shared_ptr<int> keep) {
  while (auto next = co_await listener.next()) {
  }
}

/// Comes back once whatever was asked of `endpoint` before has been taken on
/// its strand: a call it refuses at once queues behind those.
awaitable<void> behind_earlier_calls(kernel::quic::Endpoint& endpoint) {
  kernel::quic::ClientConfig none;
  auto refused = co_await endpoint.connect(*endpoint.local_address(), none, "x");
  EXPECT_FALSE(refused);
}

}  // namespace

// Tasks waiting on open connections (for bytes, for the next connection) hold
// them in their frames while the engine holds their waits. A run time that
// ends there frees the endpoints, the connections and those tasks.
TEST_F(QuicTest, ARunTimeEndingWithConnectionsOpenFreesThemAndTheTasksWaitingOnThem) {
  std::weak_ptr<kernel::quic::Endpoint> server_endpoint, client_endpoint;
  std::weak_ptr<kernel::quic::Connection> server_connection, client_connection;
  auto keep = std::make_shared<int>(0);
  std::weak_ptr<int> frames = keep;
  {
    kernel::runtime::Runtime rt(2);
    auto ex = rt.executor();
    rt.block_on([&]() -> awaitable<void> {
      auto listener = kernel::channel::Listener::start(ex, loopback(), *server_id_,
                                                       Pairings({client_id_->fingerprint()}));
      EXPECT_TRUE(listener);
      if (!listener) co_return;
      auto client_ep = tarvo_test::loopback_endpoint(ex);
      auto [client, server] = co_await (
          client_ep->connect(*listener->address(), client_config(), "server") && listener->next());
      EXPECT_TRUE(client && server && *server);
      if (!client || !server || !*server) co_return;
      auto opened = co_await (*client)->open_stream();
      EXPECT_TRUE(opened);
      if (!opened) co_return;
      const Bytes hello{0x01};
      EXPECT_TRUE(co_await opened->send->write(hello));
      auto in = co_await (*server)->connection()->accept_stream();
      EXPECT_TRUE(in);
      if (!in) co_return;
      std::array<std::uint8_t, 1> got;
      EXPECT_TRUE(co_await in->recv->read_some(got));

      auto server_ep = listener->endpoint();
      server_endpoint = server_ep;
      client_endpoint = client_ep;
      server_connection = (*server)->connection();
      client_connection = *client;
      // Started from this strand, each task has asked for its wait when
      // `co_spawn` returns.
      auto here = co_await asio::this_coro::executor;
      asio::co_spawn(here, read_to_end(std::move(in->recv), keep), asio::detached);
      asio::co_spawn(here, read_to_end(std::move(opened->recv), keep), asio::detached);
      asio::co_spawn(here, accept_to_end(std::move(*listener), keep), asio::detached);
      co_await behind_earlier_calls(*server_ep);
      co_await behind_earlier_calls(*client_ep);
    }());
    keep.reset();
    ASSERT_FALSE(frames.expired());
  }
  EXPECT_TRUE(frames.expired());
  EXPECT_TRUE(server_connection.expired());
  EXPECT_TRUE(client_connection.expired());
  EXPECT_TRUE(server_endpoint.expired());
  EXPECT_TRUE(client_endpoint.expired());
}

// A stream's end may come alone, without data, while the reader waits.
TEST_F(QuicTest, AnEndThatComesAloneEndsTheWaitingRead) {
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  auto out = handshake(listener, client_config());
  ASSERT_TRUE(out.client && out.server);
  auto strand = asio::make_strand(loop_.executor());
  loop_.run(asio::co_spawn(strand, [&]() -> awaitable<void> {
    auto opened = co_await out.client->connection()->open_stream();
    EXPECT_TRUE(opened);
    if (!opened) co_return;
    const Bytes hello{0x01};
    EXPECT_TRUE(co_await opened->send->write(hello));
    auto in = co_await out.server->connection()->accept_stream();
    EXPECT_TRUE(in);
    if (!in) co_return;
    std::array<std::uint8_t, 8> buf;
    auto first = co_await in->recv->read_some(buf);
    EXPECT_TRUE(first && *first == 1);
    // The read is asked for first; the end follows once the engine has it.
    auto [end, finished] = co_await (in->recv->read_some(buf) && [&]() -> awaitable<Result<void>> {
      co_await behind_earlier_calls(*listener.endpoint());
      co_return co_await opened->send->finish();
    }());
    EXPECT_TRUE(finished);
    EXPECT_TRUE(end && *end == 0);
  }, asio::use_awaitable));
}
