// The QUIC engine against what a peer relies on: stream directions that end
// independently, stateless resets after a restart, version negotiation, the
// closing and draining periods, and how often a receiver acknowledges.
#include "kernel/src/quic.hpp"

#include "kernel/tests/support/channel_rig.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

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

namespace {

using QuicTest = tarvo_test::ChannelRig;

/// A byte pattern that differs at every offset of a 64 MiB range, so loss,
/// reordering or duplication shows.
std::uint8_t pattern(std::size_t offset) {
  return static_cast<std::uint8_t>((offset * 2654435761u) >> 13);
}

awaitable<bool> send_pattern(kernel::stream::SendStream& s, std::size_t total) {
  Bytes chunk(100000);
  for (std::size_t off = 0; off < total;) {
    std::size_t n = std::min(chunk.size(), total - off);
    for (std::size_t i = 0; i < n; ++i) chunk[i] = pattern(off + i);
    if (auto r = co_await s.write({chunk.data(), n}); !r) {
      ADD_FAILURE() << fmt::format("write at {}: {:#}", off, r.error());
      co_return false;
    }
    off += n;
  }
  co_return static_cast<bool>(co_await s.finish());
}

/// Bytes of the pattern read through `reader` until the stream ends; the
/// count stops at the first byte that differs.
awaitable<std::size_t> receive_pattern(kernel::stream::Reader& reader) {
  std::size_t off = 0;
  while (true) {
    auto got = co_await reader.next_bytes();
    if (!got) {
      ADD_FAILURE() << fmt::format("read at {}: {:#}", off, got.error());
      co_return off;
    }
    if (!*got) co_return off;
    for (std::size_t i = 0; i < (*got)->size(); ++i)
      if ((**got)[i] != pattern(off + i)) co_return off + i;
    off += (*got)->size();
  }
}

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
