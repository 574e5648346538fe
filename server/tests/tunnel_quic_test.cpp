// The Preview tunnel over a real QUIC channel on loopback, to a local HTTP-like application.
#include "server/src/tunnel.hpp"

#include "kernel/tests/support/byte_pattern.hpp"
#include "kernel/tests/support/channel_rig.hpp"
#include "server/tests/support/web_server.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kernel::messages::PreviewMsg;
using kernel::messages::StreamKind;
using Bytes = std::vector<std::uint8_t>;
using tarvo_test::LocalApp;
using tarvo_test::read_all;

// A fixture runs the tunnel's serve on the Server end of a real channel while the test drives the
// Client end, and two tests check what crosses in both directions. open() listens, completes the
// handshake, spawns the serving coroutine and opens the Preview stream. The test then writes a
// PreviewOpen frame and its payload, reads the reply with drain() and collects serve's outcome
// with served(). The applications here read to end of stream before answering, so the Client must
// finish its sending side before it waits for a reply.
class TunnelQuic : public tarvo_test::ChannelRig {
 protected:
  /// A channel whose first stream the Server side serves with the tunnel; the
  /// Client's halves of an opened Preview stream.
  kernel::channel::Channel::Opened open(std::uint16_t allowed) {
    listener_.emplace(listen(kernel::channel::Pairings({client_id_->fingerprint()})));
    auto out = handshake(*listener_, client_config());
    EXPECT_TRUE(out.client.ok() && out.server.ok());
    client_.emplace(std::move(*out.client));
    auto settings = std::make_shared<server::settings::Settings>();
    // The range starts and ends at the same port, so just the application's port passes. That port
    // is picked by the kernel and need not fall in the default ranges.
    settings->allowed_ports = {{allowed, allowed}};
    // The Server's end of the channel stays open after the stream, as the channel task keeps it.
    server_.emplace(std::move(*out.server));
    // The lambda captures nothing and takes its inputs as parameters, because a coroutine keeps
    // its parameters in its frame while captures would die with the temporary lambda. The channel
    // is passed by reference and therefore has to stay in server_ until serve is done.
    served_ = asio::co_spawn(
        loop_.executor(),
        [](kernel::channel::Channel& server,
           std::shared_ptr<const server::settings::Settings> settings) -> asio::awaitable<kernel::Result<void>> {
          auto in = co_await server.receive();
          if (!in) co_return std::move(in).error();
          EXPECT_EQ(in->kind, StreamKind::Preview);
          co_return co_await server::tunnel::serve(settings, std::move(in->reader), std::move(in->writer));
        }(*server_, settings),
        asio::use_future);
    auto opened = loop_.run(client_->open(StreamKind::Preview));
    EXPECT_TRUE(opened.ok());
    return std::move(*opened);
  }
  /// Every byte the Server sends on the stream, to its end.
  std::string drain(kernel::stream::Reader& reader) {
    return loop_.run(
        [](kernel::stream::Reader& r) -> asio::awaitable<std::string> {
          std::string out;
          for (;;) {
            auto b = co_await r.next_bytes();
            // A read error and a clean end both return what has arrived so far, so callers must
            // compare content or size to notice a cut stream.
            if (!b.ok() || !*b) co_return out;
            out.append((*b)->begin(), (*b)->end());
          }
        }(reader),
        std::chrono::seconds(120));
  }
  kernel::Result<void> served() {
    EXPECT_EQ(served_.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return served_.get();
  }

  std::optional<kernel::channel::Listener> listener_;
  std::optional<kernel::channel::Channel> client_;
  std::optional<kernel::channel::Channel> server_;
  std::future<kernel::Result<void>> served_;
};

TEST_F(TunnelQuic, AnOpenPortAnswersPreviewOpenedThenTheApplicationsBytes) {
  std::promise<std::string> request;
  LocalApp app("127.0.0.1", [&](tcp::socket& s) {
    request.set_value(read_all(s));
    asio::write(s, asio::buffer(std::string("HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok")));
  });
  auto stream = open(app.port());
  // The request is appended to the PreviewOpen frame and leaves in one write, so serve has to
  // forward bytes that arrive right behind the frame it parses.
  Bytes first = *PreviewMsg(PreviewMsg::PreviewOpen{app.port()}).to_frame();
  const std::string get = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  first.insert(first.end(), get.begin(), get.end());
  ASSERT_TRUE(loop_.run(stream.writer.send_raw(first)).ok());
  ASSERT_TRUE(loop_.run(stream.writer.finish()).ok());
  // read_all in the application returns at end of stream, so this value shows that the Client's
  // finish was carried through to the TCP connection.
  EXPECT_EQ(request.get_future().get(), get);
  EXPECT_EQ(drain(stream.reader), std::string("\x01\x02\xA0", 3) + "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok");
  EXPECT_TRUE(served().ok());
}

TEST_F(TunnelQuic, A64MiBBodyArrivesIntact) {
  constexpr std::size_t kSize = 64u << 20;
  const std::string body = tarvo_test::pattern_text(kSize);
  LocalApp app("127.0.0.1", [&](tcp::socket& s) {
    std::string in = read_all(s);
    asio::write(s, asio::buffer(in));
  });
  auto stream = open(app.port());
  ASSERT_TRUE(loop_.run(stream.writer.send(*PreviewMsg(PreviewMsg::PreviewOpen{app.port()}).to_frame())).ok());
  auto sent = loop_.run(
      [](kernel::stream::Writer& w, const std::string& body) -> asio::awaitable<bool> {
        // Each span takes a full kPiece, so kSize must be a multiple of it: 64 MiB in 1 MiB pieces
        // gives exactly 64 writes.
        constexpr std::size_t kPiece = 1 << 20;
        for (std::size_t at = 0; at < body.size(); at += kPiece) {
          auto piece = std::span(reinterpret_cast<const std::uint8_t*>(body.data()) + at, kPiece);
          if (!(co_await w.send_raw(piece)).ok()) co_return false;
        }
        co_return (co_await w.finish()).ok();
      }(stream.writer, body),
      std::chrono::seconds(120));
  ASSERT_TRUE(sent);
  std::string back = drain(stream.reader);
  ASSERT_EQ(back.size(), kSize + 3);
  EXPECT_EQ(back.substr(0, 3), "\x01\x02\xA0");
  // Comparing to a bool keeps a mismatch from printing two 64 MiB strings. The offset of 3 skips
  // the answer frame checked above.
  EXPECT_TRUE(back.compare(3, kSize, body) == 0);
  EXPECT_TRUE(served().ok());
}

}  // namespace
