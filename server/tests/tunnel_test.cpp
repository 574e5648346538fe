// The Preview tunnel over in-memory streams, to local TCP applications made by the test.
#include "server/src/tunnel.hpp"

#include "kernel/tests/support/byte_pattern.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "server/tests/support/web_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <functional>
#include <future>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace tunnel = server::tunnel;
using asio::ip::tcp;
using kernel::messages::PreviewMsg;
using kernel::stream::Bytes;
using kernel::stream::Reader;
using kernel::stream::Writer;
using tarvo_test::LocalApp;
using tarvo_test::read_all;

// The tests run the tunnel's serve over in-memory stream halves and check four things: frames
// answered, bytes relayed, the log and serve's final result. start() spawns serve on the runtime
// and keeps the Client's halves; a test then sends a PreviewOpen frame, reads one frame with
// answer(), the raw remainder with rest(), and the outcome with result(). The reading order
// matters, because rest() would swallow an unread answer frame. Local applications run on threads
// of their own and hand what they saw back through promises.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

Bytes open_frame(std::uint16_t port) { return *PreviewMsg(PreviewMsg::PreviewOpen{port}).to_frame(); }

struct Tunnel : ::testing::Test {
  Tunnel() { rt.run(); }

  /// Settings allowing the default ranges and `extra`.
  std::shared_ptr<const server::settings::Settings> settings(std::optional<std::uint16_t> extra = {}) {
    // The default ranges stay in place so that rejection texts can list them, and `extra` adds a
    // one-port range for an application whose port the kernel chose.
    auto s = std::make_shared<server::settings::Settings>();
    s->allowed_ports = server::settings::default_ports();
    if (extra) s->allowed_ports.push_back({*extra, *extra});
    return s;
  }

  /// Starts `serve` on the server halves of an in-memory stream; the test
  /// keeps the Client's halves.
  void start(std::shared_ptr<const server::settings::Settings> s) {
    // The halves are crossed: what the Client's send half writes comes out of the server's recv
    // half, and the other way round. Replacing to_server and from_server here lets one test start
    // several tunnels in turn.
    auto [client, server] = kernel::stream::memory_pair(rt.executor());
    to_server.emplace(std::move(client.send));
    from_server.emplace(Reader::from_stream(std::move(client.recv)));
    start(std::move(s), Reader::from_stream(std::move(server.recv)), Writer(std::move(server.send)));
  }
  // This overload takes the server halves directly, for tests that script the incoming side or
  // drop a Client half themselves. Such a test must fill to_server or from_server before using the
  // helpers that dereference them.
  void start(std::shared_ptr<const server::settings::Settings> s, Reader r, Writer w) {
    // The promise is shared because the coroutine outlives this call. The future is taken before
    // the spawn, so result() can wait however early serve ends.
    auto p = std::make_shared<std::promise<kernel::Result<void>>>();
    served = p->get_future();
    kernel::runtime::spawn(rt.executor(),
                           [](auto s, Reader r, Writer w, auto p) -> asio::awaitable<void> {
                             p->set_value(co_await tunnel::serve(std::move(s), std::move(r), std::move(w)));
                           }(std::move(s), std::move(r), std::move(w), p));
  }
  kernel::Result<void> result() {
    EXPECT_EQ(served.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return served.get();
  }
  // A failed ASSERT leaves this helper and not the calling test, which runs on with the failure
  // recorded.
  void send(Bytes b) { ASSERT_TRUE(rt.block_on(to_server->send_raw(b)).ok()); }
  void finish() { ASSERT_TRUE(rt.block_on(to_server->finish()).ok()); }
  // Both a read error and an ended stream give nullopt, so comparing with an expected message also
  // fails when no frame came.
  std::optional<PreviewMsg> answer() {
    auto f = rt.block_on(from_server->next());
    if (!f.ok() || !*f) return std::nullopt;
    auto m = PreviewMsg::from_body((*f)->kind, (*f)->body);
    EXPECT_TRUE(m.ok());
    return *m;
  }
  /// The raw bytes after the answer frame, to the stream's end.
  std::string rest() {
    std::string out;
    for (;;) {
      auto b = rt.block_on(from_server->next_bytes());
      if (!b.ok() || !*b) return out;
      out += text(**b);
    }
  }

  // Declared before the runtime, the capture is destroyed after it, so tunnel coroutines still
  // running at teardown have somewhere to log.
  tarvo_test::LogCapture log;
  kernel::runtime::Runtime rt{2};
  std::optional<Writer> to_server;
  std::optional<Reader> from_server;
  std::future<kernel::Result<void>> served;
};

TEST_F(Tunnel, AStreamEndingBeforeItsFirstFrameEndsQuietly) {
  start(settings());
  finish();
  EXPECT_TRUE(result().ok());
  EXPECT_EQ(rest(), "");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(Tunnel, AFirstFrameOtherThanPreviewOpenGetsNoReply) {
  struct Case {
    Bytes frame;
    std::string error;
  };
  // Two kinds of wrong opening are covered: valid Preview messages that are not PreviewOpen, which
  // share one error, and type 9, which the message parser does not know and reports by number.
  // Either way the error goes into serve's result and the Client reads no bytes.
  const Case cases[] = {
      {*PreviewMsg(PreviewMsg::PreviewOpened{}).to_frame(), "proud Náhledu nezačal zprávou PreviewOpen"},
      {*tunnel::rejection_frame(kernel::messages::ErrorCode::PortNotAllowed, "x"),
       "proud Náhledu nezačal zprávou PreviewOpen"},
      {{0x01, 0x09, 0xA0}, "neznámý typ zprávy Náhledu 9"},
  };
  for (const auto& c : cases) {
    start(settings());
    send(c.frame);
    auto r = result();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.error);
    to_server.reset();
    EXPECT_EQ(rest(), "");
  }
}

TEST_F(Tunnel, APortOutsideTheRangesIsRejectedWithCode30) {
  start(settings());
  send(open_frame(9000));
  auto a = answer();
  ASSERT_TRUE(a);
  // Port 9000 lies one past the last default range, 8000–8999. The rejection names the allowed
  // ranges, and result() is still ok because a refused port is a normal outcome for serve.
  EXPECT_EQ(*a, PreviewMsg(PreviewMsg::PreviewRejected{
                    30, "port 9000 není v povoleném rozsahu Náhledu; Server pouští 3000–3999, 4000–4999, "
                        "5173, 8000–8999"}));
  EXPECT_EQ(rest(), "");  // the sending side is finished
  EXPECT_TRUE(result().ok());
  EXPECT_TRUE(log.contains("warning preview: odmítnut port 9000 mimo povolený rozsah"));
}

TEST_F(Tunnel, AClosedPortIsRejectedWithCode31NamingBothAttempts) {
  start(settings());
  // 3999 is the last port of the range 3000–3999, so it passes the range check and fails at
  // connecting instead. The test relies on nothing listening there.
  send(open_frame(3999));
  auto a = answer();
  ASSERT_TRUE(a);
  // The IPv6 loopback is tried first and IPv4 second, and both failures are joined in that order.
  const std::string expected = "[::1]:3999: Connection refused; 127.0.0.1:3999: Connection refused";
  EXPECT_EQ(*a, PreviewMsg(PreviewMsg::PreviewRejected{31, expected}));
  EXPECT_TRUE(result().ok());
  EXPECT_TRUE(log.contains("info preview: port 3999 nedostupný (" + expected + ")"));
}

TEST_F(Tunnel, EachLoopbackAddressIsTriedInTurn) {
  for (const char* address : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    tarvo_test::LogCapture seen;
    std::promise<std::string> got;
    LocalApp app(address, [&](tcp::socket& s) {
      got.set_value(read_all(s));
      asio::write(s, asio::buffer(std::string("pong")));
    });
    start(settings(app.port()));
    // The bytes right behind PreviewOpen, in the same write, come first.
    Bytes first = open_frame(app.port());
    auto ping = bytes("GET / HTTP/1.1\r\n");
    first.insert(first.end(), ping.begin(), ping.end());
    send(first);
    // The blank line that ends the request travels in a second write, so the application's copy is
    // complete only if the buffered bytes and the later ones are joined in order.
    send(bytes("\r\n"));
    finish();
    EXPECT_EQ(answer(), PreviewMsg(PreviewMsg::PreviewOpened{}));
    EXPECT_EQ(got.get_future().get(), "GET / HTTP/1.1\r\n\r\n");
    // The application answers after the Client ended its side.
    EXPECT_EQ(rest(), "pong");
    EXPECT_TRUE(result().ok());
    // Every resource of a page is a connection of its own: not for the info log.
    EXPECT_TRUE(seen.contains("debug preview: otevřen tunel na port " + std::to_string(app.port())));
    EXPECT_FALSE(seen.contains("nedostupný"));
  }
}

TEST_F(Tunnel, WhenTheApplicationClosesTheClientCanStillSend) {
  std::promise<std::string> got;
  LocalApp app("127.0.0.1", [&](tcp::socket& s) {
    asio::write(s, asio::buffer(std::string("bye")));
    // Ending just the sending side leaves the application able to read. The tunnel must pass this
    // end to the Client without closing the opposite direction, or "late" would be lost.
    s.shutdown(tcp::socket::shutdown_send);
    got.set_value(read_all(s));
  });
  start(settings(app.port()));
  send(open_frame(app.port()));
  EXPECT_EQ(answer(), PreviewMsg(PreviewMsg::PreviewOpened{}));
  EXPECT_EQ(rest(), "bye");  // the Client's receiving direction ended
  send(bytes("late"));
  finish();
  EXPECT_EQ(got.get_future().get(), "late");
  EXPECT_TRUE(result().ok());
}

TEST_F(Tunnel, AFailingStreamClosesTheApplicationsConnection) {
  std::promise<std::string> got;
  // The application never closes by itself: only the tunnel can end this.
  LocalApp app("127.0.0.1", [&](tcp::socket& s) { got.set_value(read_all(s)); });
  auto [client, server] = kernel::stream::memory_pair(rt.executor());
  from_server.emplace(Reader::from_stream(std::move(client.recv)));
  // The scripted half delivers the open frame, then "partial", then the error. The bytes before
  // the failure must still reach the application, and the failure must then close its connection
  // so that read_all returns.
  auto recv = std::make_unique<kernel::stream::ScriptedRecv>(
      std::vector<Bytes>{open_frame(app.port()), bytes("partial")}, kernel::Error("proud byl zrušen"));
  start(settings(app.port()), Reader::from_stream(std::move(recv)), Writer(std::move(server.send)));
  EXPECT_EQ(answer(), PreviewMsg(PreviewMsg::PreviewOpened{}));
  EXPECT_EQ(got.get_future().get(), "partial");
  EXPECT_EQ(rest(), "");
  // A broken stream after the tunnel opened ends serve with success, unlike a wrong first frame.
  EXPECT_TRUE(result().ok());
}

TEST_F(Tunnel, AClientThatStopsReadingEndsBothDirections) {
  std::promise<std::string> got;
  // The application talks without end and never reads: only the tunnel can end this.
  LocalApp app("127.0.0.1", [&](tcp::socket& s) {
    std::string chunk(4096, 'x');
    boost::system::error_code ec;
    while (!ec) asio::write(s, asio::buffer(chunk), ec);
    got.set_value(ec.message());
  });
  auto [client, server] = kernel::stream::memory_pair(rt.executor());
  to_server.emplace(std::move(client.send));
  {
    // The Client reads the answer, then drops its receiving half: writes toward it fail.
    Reader r = Reader::from_stream(std::move(client.recv));
    start(settings(app.port()), Reader::from_stream(std::move(server.recv)), Writer(std::move(server.send)));
    send(open_frame(app.port()));
    auto f = rt.block_on(r.next());
    ASSERT_TRUE(f.ok() && *f);
  }
  // The promise is set only after a write has failed, so getting a value at all shows that the
  // tunnel closed the application's connection.
  EXPECT_FALSE(got.get_future().get().empty());
  EXPECT_TRUE(result().ok());
}

TEST_F(Tunnel, ALargeBodyArrivesIntact) {
  constexpr std::size_t kSize = 8 << 20;
  const std::string body = tarvo_test::pattern_text(kSize);
  LocalApp app("127.0.0.1", [&](tcp::socket& s) {
    std::string in = read_all(s);
    asio::write(s, asio::buffer(in));  // echo
  });
  start(settings(app.port()));
  send(open_frame(app.port()));
  EXPECT_EQ(answer(), PreviewMsg(PreviewMsg::PreviewOpened{}));
  // Writing runs on a second thread so that the test can read the echo at the same time, and
  // neither direction waits for the other to be drained.
  auto writer = std::async(std::launch::async, [&] {
    // 8 MiB is 8388608 bytes, so the loop makes 83 writes of 100000 bytes and a last one of 88608;
    // substr clamps the final piece.
    for (std::size_t at = 0; at < kSize; at += 100000)
      EXPECT_TRUE(rt.block_on(to_server->send_raw(bytes(std::string_view(body).substr(at, 100000)))).ok());
    EXPECT_TRUE(rt.block_on(to_server->finish()).ok());
  });
  std::string echoed = rest();
  writer.get();
  EXPECT_EQ(echoed.size(), kSize);
  EXPECT_TRUE(echoed == body);
  EXPECT_TRUE(result().ok());
}

}  // namespace
