// Downloads on paths that lose and hold packets end: a receiver whose own
// packets are lost keeps probing until they are answered, so a connection
// that its peer's keep-alives hold open never waits for ever.
#include "kernel/src/quic/quic.hpp"

#include "kernel/src/runtime.hpp"
#include "kernel/tests/support/byte_pattern.hpp"
#include "kernel/tests/support/channel_rig.hpp"
#include "kernel/tests/support/sanitizers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>

namespace asio = boost::asio;
using asio::awaitable;
using asio::ip::udp;
using namespace std::chrono_literals;
using kernel::channel::Pairings;
using Bytes = std::vector<std::uint8_t>;

namespace {

using QuicStall = tarvo_test::ChannelRig;

/// A relay on a strand of its own, stopped when it goes.
class RunningRelay {
 public:
  RunningRelay(tarvo_test::Loop& loop, udp::endpoint server,
               std::function<tarvo_test::Verdict(bool, std::size_t, std::chrono::steady_clock::time_point)> decide)
      : strand_(asio::make_strand(loop.executor())),
        relay_{udp::socket(loop.executor(), {asio::ip::make_address("127.0.0.1"), 0}), server, {},
               std::move(decide)} {
    done_ = asio::co_spawn(strand_, relay_.run(), asio::use_future);
  }
  ~RunningRelay() {
    asio::post(strand_, [this] {
      relay_.stopping = true;
      relay_.socket.cancel();
    });
    done_.get();
  }
  udp::endpoint address() const { return relay_.socket.local_endpoint(); }

 private:
  asio::strand<asio::any_io_executor> strand_;
  tarvo_test::UdpRelay relay_;
  std::future<void> done_;
};

/// Writes `total` bytes of the pattern; `ok` says whether all went.
awaitable<void> push(kernel::stream::Writer& writer, std::size_t total, bool& ok) {
  tarvo_test::WriterStream send(writer);
  ok = co_await tarvo_test::send_pattern(send, total);
}

/// Writes up to `total` bytes until the stream fails, which is no fault here.
awaitable<void> pour(kernel::stream::Writer& writer, std::size_t total) {
  const Bytes chunk(65536, 0x5a);
  for (std::size_t at = 0; at < total; at += chunk.size())
    if (!co_await writer.send_raw(chunk)) co_return;
}

/// Reads until the stream ends or fails; `got` counts the bytes.
awaitable<void> drain(kernel::byte_stream::RecvStream& recv, std::size_t& got) {
  Bytes buf(65536);
  for (;;) {
    auto n = co_await recv.read_some(buf);
    if (!n || *n == 0) co_return;
    got += *n;
  }
}

/// The Server sends `total` bytes of the pattern on a stream the Client
/// opened; what the Client received in order, or nothing when `limit`
/// passed first.
awaitable<std::optional<std::size_t>> download(kernel::channel::Channel& client,
                                               kernel::channel::Channel& server, std::size_t total,
                                               std::chrono::seconds limit) {
  auto conn = client.connection();
  auto duplex = co_await conn->open_stream();
  if (!duplex) co_return std::nullopt;
  const Bytes documents{0x03};
  if (!co_await duplex->send->write(documents)) co_return std::nullopt;
  auto incoming = co_await server.receive();
  if (!incoming) co_return std::nullopt;
  auto reader = kernel::stream::Reader::from_stream(std::move(duplex->recv));
  bool sent = false;
  auto sending = kernel::runtime::spawn(co_await asio::this_coro::executor, push(incoming->writer, total, sent));
  auto got = co_await kernel::runtime::with_timeout(tarvo_test::receive_pattern(reader), limit);
  if (!got) {
    // What a stall leaves waiting ends with the connection.
    conn->close();
  }
  (void)co_await sending.join();
  co_return got;
}

}  // namespace

TEST_F(QuicStall, ADownloadThroughLossHoldAndSilenceEndsEveryTime) {
  constexpr std::size_t kTotal = 32u << 20;
  // A stall never ends; a download that ends does so in about 2 s here.
  // Under a sanitizer each takes several times as long: fewer of them, and
  // more time for each, still tell the two apart.
  const int runs = tarvo_test::kSanitized ? 5 : 20;
  const auto limit = tarvo_test::kSanitized ? 40s : 10s;
  auto listener = listen(Pairings({client_id_->fingerprint()}));
  for (int run = 0; run < runs; ++run) {
    tarvo_test::StallPath path;
    RunningRelay relay(loop_, *listener.address(), std::ref(path));
    auto out = handshake(listener, client_config(), nullptr, relay.address());
    ASSERT_TRUE(out.client && out.server) << "run " << run;
    auto began = std::chrono::steady_clock::now();
    auto got = loop_.run(download(*out.client, *out.server, kTotal, limit), 120s);
    ASSERT_TRUE(got) << "run " << run << " stalled after " << path.relayed() << " bytes from the Server";
    EXPECT_EQ(*got, kTotal) << "run " << run;
    EXPECT_GT(path.relayed(), 16'000'000u) << "the path's hold came after the whole download";
    RecordProperty("run_" + std::to_string(run) + "_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - began)
                                      .count()));
    out.client->connection()->close();
  }
}

// A receiver's acknowledgements ask for none in return, but after a few of
// them a PING goes along, and that packet is in flight. When all of them are
// lost, a probe must follow: were no timer set for them, a receiver whose
// congestion window they fill could send nothing but more of them, and the
// credit that would let the sender go on never leaves.
TEST_F(QuicStall, AReceiverWhoseAcknowledgementsAreLostProbes) {
  auto t = kernel::relay::transport();
  t.keep_alive = 0ms;
  auto listener = listen(Pairings({client_id_->fingerprint()}), t);
  // First the Client's datagrams are lost, then, once enough of its
  // acknowledgements went astray, the Server's too. What the Client sends
  // after that can only come from its own timers.
  enum Phase { Open, ClientLost, Silent };
  std::atomic<int> phase{Open};
  std::atomic<std::uint64_t> from_server{0};
  std::atomic<int> lost{0}, after_silence{0};
  RunningRelay relay(loop_, *listener.address(), [&](bool server, std::size_t size, auto) {
    if (server) {
      from_server += size;
      if (phase == Open && from_server > (1u << 20)) phase = ClientLost;
      return tarvo_test::Verdict{phase == Silent ? tarvo_test::Verdict::Drop : tarvo_test::Verdict::Pass};
    }
    if (phase == ClientLost && ++lost >= 8) phase = Silent;
    else if (phase == Silent) ++after_silence;
    return tarvo_test::Verdict{phase == Open ? tarvo_test::Verdict::Pass : tarvo_test::Verdict::Drop};
  });
  auto config = client_config();
  config.transport.keep_alive = 0ms;
  // Windows far above what is sent, so no credit update is in flight: the
  // Client's packets in flight are acknowledgements and their PINGs only.
  config.transport.stream_window = 64u << 20;
  config.transport.connection_window = 64u << 20;
  auto out = handshake(listener, config, nullptr, relay.address());
  ASSERT_TRUE(out.client && out.server);
  auto sent_meanwhile = loop_.run([&]() -> awaitable<int> {
    auto conn = out.client->connection();
    auto duplex = co_await conn->open_stream();
    EXPECT_TRUE(duplex);
    if (!duplex) co_return -1;
    const Bytes documents{0x03};
    EXPECT_TRUE(co_await duplex->send->write(documents));
    auto incoming = co_await out.server->receive();
    EXPECT_TRUE(incoming);
    if (!incoming) co_return -1;
    auto ex = co_await asio::this_coro::executor;
    std::size_t received = 0;
    auto sending = kernel::runtime::spawn(ex, pour(incoming->writer, 8u << 20));
    auto receiving = kernel::runtime::spawn(ex, drain(*duplex->recv, received));
    for (int i = 0; i < 1000 && phase != Silent; ++i) co_await kernel::runtime::sleep_for(10ms);
    EXPECT_EQ(phase.load(), Silent) << "the Client never lost 8 datagrams";
    // What was received but not yet acknowledged is acknowledged within the
    // 25 ms acknowledgement delay; after that only a probe sends anything.
    // Probes back off from a few tens of milliseconds: the next seconds hold several.
    co_await kernel::runtime::sleep_for(300ms);
    int acknowledged = after_silence;
    co_await kernel::runtime::sleep_for(2700ms);
    int sent = after_silence - acknowledged;
    // Neither end hears the other any more: both are closed here.
    conn->close();
    out.server->connection()->close();
    (void)co_await receiving.join();
    (void)co_await sending.join();
    co_return sent;
  }(), 60s);
  EXPECT_GT(sent_meanwhile, 0) << "the Client sent no probe once its acknowledgements were lost";
}
