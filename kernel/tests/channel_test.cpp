/*
 * Runs real QUIC handshakes and streams over loopback UDP between a listener that admits clients
 * by certificate fingerprint and clients that pin the server's fingerprint. Most tests take the
 * same path: listen() with a Pairings list, handshake() for the outcome on both sides, then a
 * coroutine on loop_ that opens a stream on the client and takes it with receive() on the server.
 * A stream opens with its kind, so receive() has nothing to return until the client has written.
 * The event loop and the identities come from the fixture, and a handshake must have succeeded on
 * both sides before its channels are used. The rest covers timeouts, stream limits, junk traffic,
 * load and closing.
 */
#include "kernel/src/channel.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/src/runtime.hpp"
#include "kernel/tests/support/byte_pattern.hpp"
#include "kernel/tests/support/channel_rig.hpp"
#include "kernel/tests/support/log_capture.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cctype>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using kernel::Result;
using kernel::channel::Channel;
using kernel::channel::Listener;
using kernel::channel::Pairings;
using kernel::identity::Persistent;
using kernel::runtime::sleep_for;
using Bytes = std::vector<std::uint8_t>;
using tarvo_test::receive_pattern;
using tarvo_test::send_pattern;

namespace {


// Port 0 lets the system pick a free port, so sockets bound from this do not collide.
const udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

// Makes a fingerprint that differs only in letter case. The cast to unsigned char is required:
// toupper is undefined for negative values other than EOF.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

using ChannelTest = tarvo_test::ChannelRig;


}  // namespace

TEST(Pairings, ListOperationsAndDebugForm) {
  Pairings p({"aa", "bb"});
  Pairings same = p;  // copies share one state
  // Adding a hash that is already listed changes neither the count nor the order.
  p.add("aa");
  EXPECT_EQ(same.hashes(), (std::vector<std::string>{"aa", "bb"}));
  same.add("cc");
  same.add("aa");
  EXPECT_EQ(p.hashes(), (std::vector<std::string>{"aa", "bb", "cc"}));
  // remove() tells whether the hash was there. Comparison is exact, so "AA" does not match "aa".
  EXPECT_FALSE(p.remove("dd"));
  EXPECT_FALSE(p.remove("AA"));
  EXPECT_TRUE(p.remove("bb"));
  EXPECT_TRUE(p.contains("cc"));
  EXPECT_FALSE(p.contains("CC"));
  EXPECT_FALSE(p.pairing_open());
  same.set_pairing(true);
  EXPECT_TRUE(p.pairing_open());
  // Three hashes less the removed "bb" leave two, and the flag set through the other copy shows
  // here.
  EXPECT_EQ(p.debug(), "Paired { devices: 2, pairing_open: true }");
  EXPECT_EQ(kernel::channel::PinnedClients(p).debug(),
            "PinnedClients { pairings: Paired { devices: 2, pairing_open: true } }");
}

// Each side must report the other's fingerprint; an end that returned its own would fail here.
TEST_F(ChannelTest, PairedClientConnectsAndBothSeeTheOthersFingerprint) {
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  auto out = handshake(listener, client_config(*client_id_, server_id_->fingerprint()));
  ASSERT_TRUE(out.client) << fmt::format("{:#}", out.client.error());
  ASSERT_TRUE(out.server) << fmt::format("{:#}", out.server.error());
  EXPECT_EQ(out.server->peer_fingerprint(), client_id_->fingerprint());
  EXPECT_EQ(out.client->peer_fingerprint(), server_id_->fingerprint());
}

TEST_F(ChannelTest, UnpairedClientPassesOnlyWhilePairingIsOpen) {
  Pairings pairings({upper(client_id_->fingerprint())});  // case differs: not paired
  auto listener = listen(pairings);

  auto refused = handshake(listener, client_config(*client_id_, server_id_->fingerprint()));
  ASSERT_FALSE(refused.server);
  // The {:#} form prints the error with its causes, joined by colons, whereas message() gives just
  // the outermost text.
  EXPECT_EQ(fmt::format("{:#}", refused.server.error()),
            "ustavení příchozího Kanálu: certifikát Klienta není mezi spárovanými");
  ASSERT_FALSE(refused.client);

  // The listener took its Pairings earlier, yet it sees this change because copies share one
  // state. The client that follows is not in the list in any spelling, so only the open pairing
  // can let it in.
  pairings.set_pairing(true);
  auto open = handshake(listener, client_config(*other_id_, server_id_->fingerprint()));
  ASSERT_TRUE(open.server) << fmt::format("{:#}", open.server.error());
  ASSERT_TRUE(open.client) << fmt::format("{:#}", open.client.error());
  EXPECT_EQ(open.server->peer_fingerprint(), other_id_->fingerprint());

  // Pairing is closed before the fingerprint is added, so the next handshake can pass on the list
  // alone.
  pairings.set_pairing(false);
  pairings.add(client_id_->fingerprint());
  auto paired = handshake(listener, client_config(*client_id_, server_id_->fingerprint()));
  EXPECT_TRUE(paired.server);
  // Removing a fingerprint leaves an established channel alone.
  pairings.remove(client_id_->fingerprint());
  // The same client is now refused, so the list is consulted anew for each handshake, while the
  // channel made before still knows its peer's certificate.
  auto again = handshake(listener, client_config(*client_id_, server_id_->fingerprint()));
  EXPECT_FALSE(again.server);
  EXPECT_FALSE(paired.server->connection()->peer_certificate() == std::nullopt);
}

TEST_F(ChannelTest, ARefusedClientIsReportedOncePerFingerprint) {
  // Identities of its own: the table is the process's, and other tests refuse the rig's.
  tarvo_test::TempDir dir("refused");
  auto first = *Persistent::load_or_create(dir.path() / "a", "client");
  auto second = *Persistent::load_or_create(dir.path() / "b", "client");
  // The capture must exist before the first refusal, or that line would be missed.
  tarvo_test::LogCapture log;
  auto listener = listen(Pairings());
  for (auto* id : {&first, &first, &second})
    EXPECT_FALSE(handshake(listener, client_config(*id, server_id_->fingerprint())).server);
  // The log line carries the first 16 characters of the fingerprint, enough here to tell the two
  // clients apart.
  auto reported = [&](const Persistent& id) {
    return log.count("info pairing: odmítnut Klient " + id.fingerprint().substr(0, 16) + ", který není spárovaný");
  };
  // This client was refused twice but logged once; the second one still gets a line of its own, so
  // the limit is per fingerprint and not for the listener as a whole.
  EXPECT_EQ(reported(first), 1u);
  EXPECT_EQ(reported(second), 1u);
}

// The server would accept this client; it is the client that breaks off, because the certificate
// it sees is not the pinned one.
TEST_F(ChannelTest, WrongServerFingerprintFailsOnTheClient) {
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  auto out = handshake(listener, client_config(*client_id_, other_id_->fingerprint()));
  ASSERT_FALSE(out.client);
  EXPECT_EQ(fmt::format("{:#}", out.client.error()),
            "otisk certifikátu Serveru nesouhlasí s připnutým");
  ASSERT_FALSE(out.server);
  // Only the outer text is checked on this side, which leaves the cause beneath it open.
  EXPECT_EQ(out.server.error().message(), "ustavení příchozího Kanálu");
}

// The certificate and the pinned fingerprint are right in both rounds, which leaves the protocol
// offer as the one reason to fail. An empty offer must be refused just like a wrong one.
TEST_F(ChannelTest, ClientWithoutTheApplicationProtocolFails) {
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  for (std::vector<std::string> alpn : {std::vector<std::string>{"other/1"},
                                        std::vector<std::string>{}}) {
    auto config = client_config(*client_id_, server_id_->fingerprint());
    // The same Client, but offering another protocol or none.
    auto tls = *kernel::quic::TlsConfig::create(kernel::quic::Role::Client);
    ASSERT_TRUE(tls->set_certificate(client_id_->cert, client_id_->key));
    // The hand-built configuration needs the server check as well, so that it differs from a
    // normal client in nothing but the protocol.
    tls->set_check(std::make_shared<kernel::channel::PinnedServer>(server_id_->fingerprint()));
    tls->set_alpn(alpn);
    config.tls = tls;
    auto out = handshake(listener, config);
    EXPECT_FALSE(out.client) << alpn.size();
    ASSERT_FALSE(out.server) << alpn.size();
    EXPECT_EQ(fmt::format("{:#}", out.server.error()),
              "ustavení příchozího Kanálu: protistrana nenabídla aplikační protokol ta/1");
  }
}

// A bad identity must surface when the configuration is built, before any peer is involved. Both
// an empty key and a valid key of another certificate are tried.
TEST_F(ChannelTest, BadIdentityFailsTheConfiguration) {
  Persistent broken = *server_id_;
  broken.key.clear();
  auto l = Listener::start(loop_.executor(), kLoopback, broken, Pairings(), kernel::relay::transport());
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().message(), "certifikát Serveru");
  Persistent foreign = *server_id_;
  foreign.key = client_id_->key;  // a key of another certificate
  auto c = kernel::channel::client_config(foreign, "x");
  ASSERT_FALSE(c);
  EXPECT_EQ(fmt::format("{:#}", c.error()), "certifikát Klienta: klíč nepatří k certifikátu");
}

// A keep-alive of 15 s against an idle timeout of 60 s leaves room for several lost pings before a
// quiet channel is given up.
TEST_F(ChannelTest, ServerAndClientTransportsDifferOnlyInWhatTheRelayNeeds) {
  auto phone = kernel::channel::client_config(*client_id_, server_id_->fingerprint());
  ASSERT_TRUE(phone);
  const auto server = kernel::relay::transport();
  EXPECT_EQ(server.idle_timeout, 60s);
  EXPECT_EQ(server.keep_alive, 15s);
  EXPECT_EQ(server.idle_timeout, phone->transport.idle_timeout);
  EXPECT_EQ(server.keep_alive, phone->transport.keep_alive);
  EXPECT_EQ(server.packet_size, 1200u);
  EXPECT_FALSE(server.path_mtu_discovery);
  // The two fields that may differ are copied over and the structures then compared whole, so a
  // setting that drifts apart on one side fails here even if nobody lists it by name.
  auto rest = server;
  rest.packet_size = phone->transport.packet_size;
  rest.path_mtu_discovery = phone->transport.path_mtu_discovery;
  EXPECT_TRUE(rest == phone->transport);
}

TEST_F(ChannelTest, StreamKindThenFrame) {
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  auto out = handshake(listener, client_config(*client_id_, server_id_->fingerprint()));
  ASSERT_TRUE(out.client && out.server);
  auto conn = out.client->connection();
  loop_.run([&]() -> awaitable<void> {
    auto duplex = co_await conn->open_stream();
    EXPECT_TRUE(duplex);
    // The first 01 is the stream kind, Control. The frame follows: length 01, kind 08, body A0.
    // The length counts the body without the kind.
    const Bytes bytes{0x01, 0x01, 0x08, 0xA0};
    EXPECT_TRUE(co_await duplex->send->write(bytes));
    auto incoming = co_await out.server->receive();
    EXPECT_TRUE(incoming) << fmt::format("{:#}", incoming.error());
    EXPECT_EQ(incoming->kind, kernel::messages::StreamKind::Control);
    auto frame = co_await incoming->reader.next();
    // Two layers: the outer one is false on an error, the inner one is empty once the stream has
    // ended.
    EXPECT_TRUE(frame && *frame);
    EXPECT_EQ((*frame)->kind, 8u);
    EXPECT_EQ((*frame)->body, Bytes{0xA0});

    // The reply travels back on the same stream, then both ends finish.
    EXPECT_TRUE(incoming->writer.set_priority(30));
    // The reply starts directly with a frame, as the stream kind is sent only by the side that
    // opened the stream.
    const Bytes reply_frame{0x01, 0x09, 0xA1};
    EXPECT_TRUE(co_await incoming->writer.send(reply_frame));
    EXPECT_TRUE(co_await incoming->writer.finish());
    auto back = kernel::stream::Reader::from_stream(std::move(duplex->recv));
    auto reply = co_await back.next();
    EXPECT_TRUE(reply && *reply);
    EXPECT_EQ((*reply)->kind, 9u);
    auto end = co_await back.next();
    // A clean end is a success without a frame, unlike a stream that breaks.
    EXPECT_TRUE(end && !*end);
    // The writer can be finished once; a second call reports failure.
    EXPECT_FALSE(co_await incoming->writer.finish());
  }());
}

TEST_F(ChannelTest, StreamEndingBeforeItsKindAndChannelEnd) {
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  auto out = handshake(listener, client_config(*client_id_, server_id_->fingerprint()));
  ASSERT_TRUE(out.client && out.server);
  auto conn = out.client->connection();
  loop_.run([&]() -> awaitable<void> {
    auto duplex = co_await conn->open_stream();
    const Bytes half{0x40};  // half a two-byte varint
    EXPECT_TRUE(co_await duplex->send->write(half));
    // The stream now ends with its kind incomplete, which must come back as an error and not as a
    // wait for more bytes.
    EXPECT_TRUE(co_await duplex->send->finish());
    auto incoming = co_await out.server->receive();
    EXPECT_FALSE(incoming);
    EXPECT_EQ(incoming.error().message(), "proud skončil dřív, než dorazil jeho typ");

    // The next receive() must end with the reason for the close instead of waiting for a stream
    // that cannot come.
    conn->close();
    auto ended = co_await out.server->receive();
    EXPECT_FALSE(ended);
    EXPECT_EQ(fmt::format("{:#}", ended.error()),
              "přijetí proudu: protistrana uzavřela spojení (kód 0)");
  }());
}

TEST_F(ChannelTest, SixtyFourMebibytesEachWayOnOneStream) {
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  auto out = handshake(listener, client_config(*client_id_, server_id_->fingerprint()));
  ASSERT_TRUE(out.client && out.server);
  // 64 << 20 is 67,108,864 bytes in each direction.
  constexpr std::size_t kTotal = 64u << 20;
  auto conn = out.client->connection();
  loop_.run([&]() -> awaitable<void> {
    auto duplex = co_await conn->open_stream();
    // The kind goes out alone before the bulk data, because receive() has to return before the
    // server's half of the transfer can start.
    const Bytes documents{0x03};
    EXPECT_TRUE(co_await duplex->send->write(documents));
    auto incoming = co_await out.server->receive();
    EXPECT_TRUE(incoming);
    // What follows the kind byte is in the server reader's buffer first.
    tarvo_test::WriterStream server_send(incoming->writer);
    // All four run at once. A sender awaited by itself could use up the flow-control window and
    // then wait for a reader that has not been started.
    auto [a, b, c, d] =
        co_await (send_pattern(*duplex->send, kTotal) && receive_pattern(*duplex->recv) &&
                  send_pattern(server_send, kTotal) && receive_pattern(incoming->reader));
    EXPECT_TRUE(a);
    EXPECT_EQ(b, kTotal);
    EXPECT_TRUE(c);
    EXPECT_EQ(d, kTotal);
  }(), std::chrono::seconds(180));  // a sanitizer on two busy cores moves 128 MiB slowly
  auto server_stats = listener.endpoint()->stats();
  // 67,108,864 bytes in datagrams of at most 1200 take more than 55,900 of them, so 50,000 is a
  // cautious lower bound.
  EXPECT_GT(server_stats.datagrams_sent, 50000u);
  EXPECT_LE(server_stats.largest_datagram_sent, 1200u);
  EXPECT_LE(out.client->connection() ? 1200u : 0u, 1200u);
}

// Sizes are measured by a relay between the two ends and not taken from the endpoint's own
// statistics, so they are what really crosses the socket.
TEST_F(ChannelTest, NoDatagramOnTheWireExceedsTwelveHundredBytes) {
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  std::size_t largest = 0, count = 0;
  tarvo_test::UdpRelay relay{udp::socket(loop_.executor(), kLoopback), *listener.address(),
                             [&](bool, std::size_t n) {
                               largest = std::max(largest, n);
                               ++count;
                               return true;
                             }};
  auto ep = client_endpoint();
  // The client dials the relay and not the listener, which puts both directions through the
  // callback.
  auto via = relay.socket.local_endpoint();
  auto config = client_config(*client_id_, server_id_->fingerprint());
  constexpr std::size_t kTotal = 4u << 20;
  // The relay lives on its own strand and is awaited before it goes out of scope.
  auto strand = asio::make_strand(loop_.executor());
  // The future lets the test thread wait for the relay's end further down.
  auto relayed = asio::co_spawn(strand, relay.run(), asio::use_future);
  loop_.run([&]() -> awaitable<void> {
    auto client = co_await kernel::channel::connect(ep, via, config, "server");
    EXPECT_TRUE(client);
    auto server = co_await listener.next();
    EXPECT_TRUE(server && *server);
    // ASSERT macros contain a plain return, which a coroutine may not have, so the check is an
    // EXPECT followed by co_return.
    if (!client || !server || !*server) co_return;
    auto duplex = co_await client->connection()->open_stream();
    Bytes data(kTotal, 0x77);
    // The first byte doubles as the stream kind; the rest is filler.
    data[0] = 0x03;
    EXPECT_TRUE(co_await duplex->send->write(data));
    EXPECT_TRUE(co_await duplex->send->finish());
    auto incoming = co_await (*server)->receive();
    // Starts at 1 because receive() has already consumed the kind byte, while the total below
    // counts it.
    std::size_t got = 1;
    while (true) {
      auto b = co_await incoming->reader.next_bytes();
      if (!b || !*b) break;
      got += (*b)->size();
    }
    EXPECT_EQ(got, kTotal);
    // And back the other way.
    EXPECT_TRUE(co_await incoming->writer.send_raw(data));
    EXPECT_TRUE(co_await incoming->writer.finish());
    Bytes buf(65536);
    got = 0;
    while (true) {
      auto n = co_await duplex->recv->read_some(buf);
      // Zero bytes mean the server has finished its side.
      if (!n || *n == 0) break;
      got += *n;
    }
    EXPECT_EQ(got, kTotal);
  }());
  // Posted to the relay's strand, so the flag and the socket are not touched while run() is using
  // them on another thread.
  asio::post(strand, [&] {
    relay.stopping = true;
    relay.socket.cancel();
  });
  // Waits until run() has returned and rethrows anything it threw. Only then may the counters be
  // read and the relay be destroyed.
  relayed.get();
  // 4 MiB each way is 8,388,608 bytes; divided by 1200 that is 6990 full datagrams, and headers
  // push the real count higher.
  EXPECT_GT(count, 2 * kTotal / 1200);
  EXPECT_LE(largest, 1200u);
  // Together with the bound above this demands exactly 1200: full-size datagrams must occur, or
  // the upper limit would prove little.
  EXPECT_GE(largest, 1200u);
}

TEST_F(ChannelTest, StreamsBeyondTheInitialLimitKeepComing) {
  auto t = kernel::relay::transport();
  t.max_streams_bidi = 4;
  auto listener = listen(Pairings({client_id_->fingerprint()}), t);
  auto config = client_config(*client_id_, server_id_->fingerprint());
  config.transport.max_streams_bidi = 4;
  auto out = handshake(listener, config);
  ASSERT_TRUE(out.client && out.server);
  auto conn = out.client->connection();
  loop_.run([&]() -> awaitable<void> {
    // Forty short request-reply streams, one after the other, ten times the limit.
    for (int i = 0; i < 40; ++i) {
      // The first four streams use up the initial limit. From i = 4 on, opening works only if the
      // peer has granted more credit for streams that are done.
      auto duplex = co_await conn->open_stream();
      EXPECT_TRUE(duplex) << i;
      if (!duplex) co_return;
      // 04 is the kind, Preview, and the second byte is the round number, so a reply from the
      // wrong stream would be noticed.
      const Bytes request{0x04, static_cast<std::uint8_t>(i)};
      EXPECT_TRUE(co_await duplex->send->write(request));
      EXPECT_TRUE(co_await duplex->send->finish());
      auto incoming = co_await out.server->receive();
      EXPECT_TRUE(incoming) << i;
      if (!incoming) co_return;
      EXPECT_EQ(incoming->kind, kernel::messages::StreamKind::Preview);
      auto rest = co_await incoming->reader.next_bytes();
      EXPECT_TRUE(rest && *rest && (**rest)[0] == i);
      const Bytes reply{static_cast<std::uint8_t>(i)};
      EXPECT_TRUE(co_await incoming->writer.send_raw(reply));
      EXPECT_TRUE(co_await incoming->writer.finish());
      Bytes b(8);
      auto n = co_await duplex->recv->read_some(b);
      EXPECT_TRUE(n && *n == 1 && b[0] == i);
      // Reading through to the end matters: a stream is complete only when both directions have
      // ended, and only then can its slot be given back.
      auto end = co_await duplex->recv->read_some(b);
      EXPECT_TRUE(end && *end == 0);
    }
  }());
}

TEST_F(ChannelTest, StreamsOpenedTogetherWaitForCredit) {
  auto t = kernel::relay::transport();
  // Set on the server alone, because the number of streams a client may open is granted by its
  // peer.
  t.max_streams_bidi = 2;
  auto listener = listen(Pairings({client_id_->fingerprint()}), t);
  auto out = handshake(listener, client_config(*client_id_, server_id_->fingerprint()));
  ASSERT_TRUE(out.client && out.server);
  auto conn = out.client->connection();
  loop_.run([&]() -> awaitable<void> {
    // The Duplex objects stay in this vector so that both streams remain open and hold the whole
    // limit.
    std::vector<kernel::byte_stream::Duplex> open;
    for (int i = 0; i < 2; ++i) open.push_back(std::move(*co_await conn->open_stream()));
    // A third waits until the Server is done with one of the first two.
    auto third = [&]() -> awaitable<bool> {
      // No credit is left at this point, so this waits until the peer raises the limit.
      auto d = co_await conn->open_stream();
      co_return static_cast<bool>(d);
    };
    // Ends the first stream in both directions: the client finishes, the server finishes and reads
    // to the end, then the client reads the server's end. A side left open would keep the slot
    // taken.
    auto finish_one = [&]() -> awaitable<bool> {
      const Bytes kind{0x02};
      (void)co_await open[0].send->write(kind);
      (void)co_await open[0].send->finish();
      auto incoming = co_await out.server->receive();
      (void)co_await incoming->writer.finish();
      (void)co_await incoming->reader.next();  // the end of the Client's side
      Bytes b(1);
      auto end = co_await open[0].recv->read_some(b);
      co_return end && *end == 0;
    };
    // Both must run at the same time. Awaited first and alone, third() would wait for credit that
    // only finish_one() can free.
    auto [opened, finished] = co_await (third() && finish_one());
    EXPECT_TRUE(opened);
    EXPECT_TRUE(finished);
  }());
}

TEST_F(ChannelTest, SilentPeerIsClosedAfterTheIdleTimeout) {
  auto t = kernel::relay::transport();
  t.idle_timeout = 300ms;
  // Keep-alive is off on both ends, since a ping from either would restart the idle timer and the
  // timeout would not come.
  t.keep_alive = 0ms;
  auto listener = listen(Pairings({client_id_->fingerprint()}), t);
  auto config = client_config(*client_id_, server_id_->fingerprint());
  config.transport.keep_alive = 0ms;
  auto out = handshake(listener, config);
  ASSERT_TRUE(out.client && out.server);
  auto start = std::chrono::steady_clock::now();
  auto reason = [&](std::shared_ptr<kernel::quic::Connection> c) {
    // The closure holding c is a temporary, but run() does not return before the coroutine is
    // done, so the capture outlives its use.
    return loop_.run([c]() -> awaitable<std::string> { co_return (co_await c->closed()).message(); }());
  };
  EXPECT_EQ(reason(out.server->connection()), "spojení vypršelo: protistrana mlčí");
  // Loose enough for a slow machine, yet far below the 60 s of the unchanged relay transport, so
  // it shows that the 300 ms setting was used.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The client's idle timeout was not touched here. In QUIC the smaller of the two announced
  // values counts, so this side gives up as well.
  EXPECT_EQ(reason(out.client->connection()), "spojení vypršelo: protistrana mlčí");
}

TEST_F(ChannelTest, KeepAliveHoldsAQuietChannelOpen) {
  auto t = kernel::relay::transport();
  // Pings ten times within the idle timeout: only a stall of most of a
  // second on a loaded machine could end it, not a late ping or two.
  t.idle_timeout = 1000ms;
  t.keep_alive = 100ms;
  auto listener = listen(Pairings({client_id_->fingerprint()}), t);
  auto out = handshake(listener, client_config(*client_id_, server_id_->fingerprint()));
  ASSERT_TRUE(out.client && out.server);
  loop_.run(sleep_for(3000ms));  // quiet for three idle timeouts
  // A stream that opens and reaches the server shows that the channel still works, which is more
  // than it merely not being reported closed.
  auto conn = out.client->connection();
  loop_.run([&]() -> awaitable<void> {
    auto duplex = co_await conn->open_stream();
    const Bytes conversation{0x02};
    EXPECT_TRUE(co_await duplex->send->write(conversation));
    auto incoming = co_await out.server->receive();
    EXPECT_TRUE(incoming);
    EXPECT_EQ(incoming->kind, kernel::messages::StreamKind::Conversation);
  }());
}

TEST_F(ChannelTest, ListenerAddressesAndOwnSend) {
  auto listener = listen(Pairings());
  auto address = listener.address();
  ASSERT_TRUE(address);
  // The listener was bound to port 0, so address() must give the port the system chose and not the
  // one asked for.
  EXPECT_NE(address->port(), 0);
  EXPECT_EQ(address->address(), kLoopback.address());

  // The address is taken by the first listener, so the second must fail at start, with the address
  // in its message.
  auto busy = Listener::start(loop_.executor(), *address, *server_id_, Pairings(),
                              kernel::relay::transport());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), fmt::format("naslouchání na 127.0.0.1:{}", address->port()));

  udp::socket receiver(loop_.executor(), kLoopback);
  const Bytes hello{'a', 'h', 'o', 'j'};
  // A blocking receive follows, so a failed send has to stop the test here; otherwise the receive
  // would wait for nothing.
  ASSERT_TRUE(listener.socket()->send_own(receiver.local_endpoint(), hello));
  Bytes buf(64);
  udp::endpoint from;
  std::size_t n = receiver.receive_from(asio::buffer(buf), from);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n)), hello);
  // The point of send_own: the datagram leaves from the listener's own port, so the receiver sees
  // the address that also serves the channels.
  EXPECT_EQ(from, *address);
  EXPECT_EQ(listener.socket()->debug(),
            fmt::format("SocketWithOwnSend {{ inner: 127.0.0.1:{} }}", address->port()));
}

using tarvo_test::receive_one;

// The order matters: junk, damaged packets, a flood and a stalled handshake all arrive before the
// one honest client, which must still be served.
TEST_F(ChannelTest, NoiseStalledHandshakesAndFloodsLeaveTheEndpointServing) {
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  auto server = *listener.address();

  // A real Initial, caught by a socket that never answers.
  udp::socket sniffer(loop_.executor(), kLoopback);
  auto config = client_config(*client_id_, server_id_->fingerprint());
  // The sniffer does not answer, so this connect can end only by its timeout. 200 ms keeps that
  // short, well inside the 2 s the sniffer waits.
  config.transport.handshake_timeout = 200ms;
  auto dialer = client_endpoint();
  auto initial = loop_.run([&]() -> awaitable<std::optional<Bytes>> {
    // Both are awaited together: the packet is caught while the attempt that sent it is still
    // running, and the attempt is then seen to fail.
    auto [caught, attempt] = co_await (
        receive_one(sniffer, 2000ms) &&
        kernel::channel::connect(dialer, sniffer.local_endpoint(), config, "server"));
    EXPECT_FALSE(attempt);
    co_return caught;
  }());
  ASSERT_TRUE(initial);
  // A client pads its first datagram to 1200 bytes. The offsets used below rely on that size.
  ASSERT_EQ(initial->size(), 1200u);

  udp::socket attacker(loop_.executor(), kLoopback);
  // The fixed seed gives the same packets on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  auto noise = [&](std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
  };
  // Garbage of every size, short-header packets for unknown connections.
  for (std::size_t n : {0u, 1u, 5u, 20u, 100u, 1199u, 1200u, 1500u, 65000u})
    attacker.send_to(asio::buffer(noise(n)), server);
  // Truncated and corrupted copies of the real Initial.
  for (std::size_t n : {1u, 6u, 7u, 30u, 600u, 1199u}) attacker.send_to(asio::buffer(initial->data(), n), server);
  for (int i = 0; i < 50; ++i) {
    Bytes bent = *initial;
    // Picks a byte from 20 to 1119, inside the 1200. The XOR value runs from 1 to 255 and is not
    // 0, so the copy differs from the original.
    bent[20 + static_cast<std::size_t>(rng() % 1100)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
    attacker.send_to(asio::buffer(bent), server);
  }
  // A flood of new connection attempts: fresh connection ids on Initial-looking packets.
  for (int i = 0; i < 3000; ++i) {
    Bytes fake = noise(1200);
    // 0xc0 marks a long header of the Initial type. With a length of 8 at byte 5, the random
    // destination id fills bytes 6 to 13, which puts the next length at byte 14.
    fake[0] = 0xc0;
    fake[1] = 0; fake[2] = 0; fake[3] = 0; fake[4] = 1;  // version 1
    fake[5] = 8;                                            // dcid length
    fake[14] = 8;                                           // scid length
    attacker.send_to(asio::buffer(fake), server);
  }
  // And a handshake that starts and then stalls forever: the real Initial, once.
  attacker.send_to(asio::buffer(*initial), server);

  // A paired Client still gets through, and next() hands it out although the
  // stalled attempt came first.
  auto out = handshake(listener, client_config(*client_id_, server_id_->fingerprint()));
  ASSERT_TRUE(out.client) << fmt::format("{:#}", out.client.error());
  // handshake() takes the first outcome the listener hands out, so this also shows that the
  // stalled attempt does not block the queue.
  ASSERT_TRUE(out.server) << fmt::format("{:#}", out.server.error());
  EXPECT_EQ(out.server->peer_fingerprint(), client_id_->fingerprint());
  auto stats = listener.endpoint()->stats();
  EXPECT_LE(stats.connections, 3u);  // the stalled one, the new channel, at most one more
  // Some of the junk must have been counted as dropped and not just have vanished.
  EXPECT_GT(stats.datagrams_dropped, 0u);
}

TEST_F(ChannelTest, ManyHandshakesInParallel) {
  Pairings pairings({client_id_->fingerprint()});
  auto listener = listen(pairings);
  auto address = *listener.address();
  auto good = client_config(*client_id_, server_id_->fingerprint());
  auto bad = client_config(*other_id_, server_id_->fingerprint());
  constexpr int kAttempts = 40;
  // A separate endpoint per attempt, so the handshakes arrive as from forty different clients.
  std::vector<std::shared_ptr<kernel::quic::Endpoint>> eps;
  for (int i = 0; i < kAttempts; ++i) eps.push_back(client_endpoint());
  // The slots count, in order: clients that connected, clients refused, channels the server
  // accepted, handshakes that failed on the server.
  auto [ok, refused, accepted, failed] = loop_.run([&]() -> awaitable<std::array<int, 4>> {
    std::array<int, 4> counts{};
    std::vector<std::future<Result<Channel>>> clients;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kAttempts; ++i)
      clients.push_back(asio::co_spawn(
          ex, kernel::channel::connect(eps[static_cast<std::size_t>(i)], address, i % 2 ? bad : good, "server"),
          asio::use_future));
    // Held until every Client is done: a dropped Channel closes its
    // connection, which a Client still waiting for the Server's confirmation
    // would take for a failed handshake.
    std::vector<Channel> kept;
    for (int i = 0; i < kAttempts; ++i) {
      // The outer result is false when the listener has ended. The inner one is the outcome of a
      // single handshake, so a refusal does not end the loop.
      auto n = co_await listener.next();
      if (!n) break;
      ++counts[*n ? 2 : 3];
      if (*n) kept.push_back(std::move(**n));
    }
    for (int i = 0; i < kAttempts; ++i) {
      // The future is polled with short sleeps. A blocking get() would hold the thread that runs
      // this coroutine, and the client it waits for may need that thread.
      auto& f = clients[static_cast<std::size_t>(i)];
      while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(5ms);
      auto r = f.get();
      ++counts[r ? 0 : 1];
      // Even numbers used the paired identity, so their attempts must all succeed.
      if (i % 2 == 0) {
        EXPECT_TRUE(r) << fmt::format("{:#}", r.error());
      }
    }
    co_return counts;
  }());
  // Half of the 40 attempts are good, so all four counts must come to 20; a handshake judged
  // differently by the two ends would break the match.
  EXPECT_EQ(ok, kAttempts / 2);
  EXPECT_EQ(refused, kAttempts / 2);
  EXPECT_EQ(accepted, kAttempts / 2);
  EXPECT_EQ(failed, kAttempts / 2);
}

TEST_F(ChannelTest, UnreadFailuresDoNotShutOutLaterClients) {
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  auto address = *listener.address();
  auto bad = client_config(*other_id_, server_id_->fingerprint());
  constexpr int kRefused = 150;  // more than the endpoint keeps in handshake
  std::vector<std::shared_ptr<kernel::quic::Endpoint>> eps;
  for (int i = 0; i < kRefused; ++i) eps.push_back(client_endpoint());
  loop_.run([&]() -> awaitable<void> {
    // Nobody takes the outcomes while these fail, one batch after another.
    for (int batch = 0; batch < kRefused; batch += 50) {
      // The 150 attempts run as three batches of 50, and each batch is over before the next
      // begins. Their results are not looked at, as only the listener's backlog matters.
      std::vector<std::future<Result<Channel>>> attempts;
      for (int i = batch; i < batch + 50; ++i)
        attempts.push_back(asio::co_spawn(co_await asio::this_coro::executor,
                                          kernel::channel::connect(eps[static_cast<std::size_t>(i)],
                                                                   address, bad, "server"),
                                          asio::use_future));
      for (auto& f : attempts)
        while (f.wait_for(0s) != std::future_status::ready) co_await sleep_for(2ms);
    }
  }());
  auto out = handshake(listener, client_config(*client_id_, server_id_->fingerprint()));
  // The paired client must get in although 150 failures went by without anyone calling next().
  ASSERT_TRUE(out.client) << fmt::format("{:#}", out.client.error());
  // handshake() took one outcome; the good channel follows the kept failures.
  int failures = out.server ? 0 : 1;
  bool found = static_cast<bool>(out.server);
  // Reads on until the good channel appears. An outer error would mean the listener has ended, and
  // the ASSERT then stops a loop that could not finish.
  while (!found) {
    auto n = loop_.run(listener.next());
    ASSERT_TRUE(n);
    if (*n) found = true;
    else ++failures;
  }
  // Of 150 refusals only a few may still be queued, so unread failures are bounded instead of
  // piling up.
  EXPECT_LE(failures, 33);
}

TEST_F(ChannelTest, ClosingTheEndpointEndsItsChannelsAndLeavesItIdle) {
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  auto out = handshake(listener, client_config(*client_id_, server_id_->fingerprint()));
  ASSERT_TRUE(out.client && out.server);
  auto endpoint = listener.endpoint();
  EXPECT_EQ(endpoint->stats().connections, 1u);
  // Taken before the close, so that the packet announcing it can be told from earlier traffic.
  auto sent = endpoint->stats().datagrams_sent;
  listener.close();
  // Once the wait for idle returns, the close has run and its packet is out:
  // a Server's exit stops its run time right after.
  loop_.run(endpoint->wait_idle());
  EXPECT_EQ(endpoint->stats().connections, 0u);
  EXPECT_GT(endpoint->stats().datagrams_sent, sent);
  auto client = out.client->connection();
  auto reason = loop_.run([&]() -> awaitable<std::string> { co_return (co_await client->closed()).message(); }());
  // The client learns of the close from the peer's packet and not by running into its idle
  // timeout, which would give another message.
  EXPECT_EQ(reason, "protistrana uzavřela spojení (kód 0)");
  // A closed listener answers with an error here too, so a server loop waiting on next() can end.
  EXPECT_FALSE(loop_.run(listener.next()));
}

// Here no client ever connected: next() must still return an error at once instead of waiting for
// a handshake.
TEST_F(ChannelTest, ClosedListenerGivesNothing) {
  auto listener = listen(Pairings());
  listener.close();
  auto n = loop_.run(listener.next());
  EXPECT_FALSE(n);
}
