/*
 * Tests the control channel of a Server over loopback TCP: an access file in the state directory
 * gives port and token, a client sends the token line and then JSON commands, and each answer is a
 * JSON line. ControlServer starts a Server core with the channel open and talks to it through
 * control::send, or as raw bytes where the exact lines matter. The ControlSend tests run without a
 * Server and put a missing file, a held lock or a small listener in its place. Many messages are
 * compared word for word, so rewording one means changing it here too.
 */
#include "server/src/control/control.hpp"

#include "kernel/src/messages/messages.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/run_sync.hpp"
#include "kernel/tests/support/temp_dir.hpp"
#include "server/src/control/print.hpp"
#include "server/tests/support/qr_decode.hpp"
#include "server/tests/support/test_server.hpp"
#include "server/tests/support/web_server.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace control = server::control;
namespace command = server::control::command;
namespace response = server::control::response;
namespace fs = std::filesystem;
using server::store::AuthorizedClient;
using tarvo_test::TestServer;
/// A QUIC endpoint bound to all addresses, as `tarvo start` binds by default.
const boost::asio::ip::udp::endpoint kAnyAddress(boost::asio::ip::address_v4::any(), 4433);

/// A Server core with its control interface started.
class ControlServer {
 public:
  // The order matters: control::start writes the access file, and port and token are then read
  // back from it, as another process would have to do. The receiver is kept as a member so that a
  // StopRequest has somewhere to arrive and a test can count what is queued.
  explicit ControlServer(tarvo_test::ServerSetup setup = {}) : ts(std::move(setup)) {
    auto [tx, rx] = kernel::runtime::bounded_channel<control::StopRequest>(1);
    stop = std::move(rx);
    auto started = ts.run(control::start(ts.state_dir(), ts.shared(), std::move(tx), kAnyAddress));
    EXPECT_TRUE(started) << fmt::format("{:#}", started.error());
    auto access = control::parse_access(tarvo_test::read(access_file()));
    EXPECT_TRUE(access);
    port = access->port;
    token = access->token;
  }

  fs::path access_file() const { return control::access_path(ts.state_dir()); }

  // Goes through the real sender, which takes port and token from the access file at the time of
  // the call and not from the members here; a test that rewrites the file changes what is sent.
  kernel::Result<control::Response> send(control::Command c) { return ts.run(control::send(ts.state_dir(), c)); }

  /// Connects, sends `bytes`, ends the sending side and returns all the
  /// Server wrote until it closed.
  std::string raw(const std::string& bytes) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The limit of 30 s holds for each recv. When it passes, recv returns -1 and the read loop
    // ends, so a Server that never closes cannot hang the test, and what arrived until then is
    // still returned.
    timeval limit{30, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    std::size_t done = 0;
    while (done < bytes.size()) {
      // A Server that refuses the token may close while bytes are still going out. Without
      // MSG_NOSIGNAL the SIGPIPE would kill the test process; with it send fails, the loop stops
      // and the reading below still takes place.
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string out;
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }

  /// The answer lines of a raw exchange.
  std::vector<std::string> answers(const std::string& bytes) const {
    std::vector<std::string> lines;
    std::istringstream in(raw(bytes));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TestServer ts;
  kernel::runtime::Receiver<control::StopRequest> stop;
  std::uint16_t port = 0;
  std::string token;
};

std::string printed(const control::Response& r) {
  std::ostringstream out;
  EXPECT_TRUE(tarvo::print_response(r, out));
  return out.str();
}

using tarvo_test::mode_of;

TEST(ControlServer, AccessFileIsCompactAndOwnerOnly) {
  tarvo_test::TempDir dir("control");
  // An old file readable by everyone stands where the new one goes.
  tarvo_test::write(dir.path() / "state" / "control.json", "{\"port\":1,\"token\":\"old\"}");
  // The old file's mode matters: writing into it in place would keep 0644, and the check for 0600
  // below would fail.
  fs::permissions(dir.path() / "state" / "control.json", fs::perms(0644));
  tarvo_test::LogCapture log;
  TestServer ts({}, &dir);
  auto [tx, rx] = kernel::runtime::bounded_channel<control::StopRequest>(1);
  ASSERT_TRUE(ts.run(control::start(ts.state_dir(), ts.shared(), std::move(tx), kAnyAddress)));
  auto path = control::access_path(ts.state_dir());
  auto text = tarvo_test::read(path);
  EXPECT_EQ(mode_of(path), 0600u);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '}');
  auto access = control::parse_access(text);
  ASSERT_TRUE(access);
  // Writing the parsed value again gives the same bytes, so the file has no spare spaces, no final
  // newline and no field that parse_access drops.
  EXPECT_EQ(text, control::to_json(*access));
  EXPECT_EQ(access->token.size(), 64u);
  EXPECT_EQ(access->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(access->token, "old");
  EXPECT_TRUE(log.contains(fmt::format("info control: naslouchám na 127.0.0.1:{}", access->port)));
  EXPECT_FALSE(log.contains(access->token));
}

TEST(ControlServer, RawLinesAndAnswers) {
  ControlServer cs;
  tarvo_test::LogCapture log;
  // Eight lines follow the token. The empty one and the one of spaces get no answer, which leaves
  // six, in the order sent. A command may be an array as well as an object, the revoke line of
  // over 10000 bytes shows that the limit on the token line does not hold for commands, and the
  // last line needs no newline because the sending side is shut down after it.
  auto lines = cs.answers(cs.token + "\n" + R"({"command":"pair"})" + "\n\n   \n" + R"(["pair",600])" + "\n" +
                          R"({"command":"launch"})" + "\n" + R"({"command":"clients"})" + "\n" +
                          R"({"command":"revoke","hash":")" + std::string(10000, 'f') + "\"}\n" +
                          R"({"command":"pairing_cancel"})");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0],
            R"({"response":"error","description":"nesrozumitelný příkaz: missing field `validity_s`"})");
  auto pairing = control::parse_response(lines[1]);
  ASSERT_TRUE(pairing) << lines[1];
  EXPECT_EQ(std::get<response::Pairing>(*pairing).expires_in_s, 600u);
  EXPECT_EQ(lines[2].rfind(R"({"response":"error","description":"nesrozumitelný příkaz: unknown variant `launch`)", 0), 0u)
      << lines[2];
  EXPECT_EQ(lines[3], R"({"response":"clients","clients":[]})");
  EXPECT_EQ(lines[4], R"({"response":"error","description":"takový Klient mezi autorizovanými není"})");
  EXPECT_EQ(lines[5], R"({"response":"done","message":"párovací kód zneplatněn"})");
  EXPECT_FALSE(log.contains(cs.token));
  EXPECT_FALSE(log.contains(std::get<response::Pairing>(*pairing).code));
}

TEST(ControlServer, TokenLine) {
  ControlServer cs;
  {
    tarvo_test::LogCapture log;
    std::string upper = cs.token;
    // The upper-case copy is the same number when read as hexadecimal; its refusal shows that the
    // characters themselves are compared.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(cs.raw(upper + "\n{\"command\":\"status\"}\n"), "");
    // The close that ends raw() can reach the test before the warning is logged, hence the wait.
    EXPECT_TRUE(tarvo_test::eventually([&] { return log.contains("warning control: odmítnut pokus s neplatným tokenem"); }));
  }
  auto lines = cs.answers("  " + cs.token + " \t\r\n{\"command\":\"clients\"}\r\n");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"response":"clients","clients":[]})");
  {
    tarvo_test::LogCapture log;
    EXPECT_EQ(cs.raw(cs.token + "\n"), "");
    EXPECT_EQ(cs.raw(""), "");
    EXPECT_EQ(cs.raw(std::string(5000, 'a') + "\n"), "");  // a token line over 4 KiB is refused
    EXPECT_EQ(log.count("control:"), 1u);
  }
  {
    tarvo_test::LogCapture log;
    // The token is good here and the command breaks the limit: 1048576 + 10 spaces and an x make
    // 1048587 bytes. It gets no answer, just a line in the log.
    EXPECT_EQ(cs.raw(cs.token + "\n" + std::string((1 << 20) + 10, ' ') + "x\n"), "");
    EXPECT_TRUE(tarvo_test::eventually([&] { return log.contains("debug control: příkaz je delší než 1 MiB"); }));
  }
}

TEST(ControlServer, WrongTokenGivesNoAnswer) {
  ControlServer cs;
  auto path = cs.access_file();
  tarvo_test::write(path, control::to_json(control::Access{cs.port, std::string(64, '0')}));
  auto r = cs.send(command::Status{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{"Server odpověď neposlal"});
}

TEST(ControlServer, StatusAnswer) {
  ControlServer cs;
  auto r = cs.send(command::Status{});
  ASSERT_TRUE(r) << r.error().full();
  auto& s = std::get<response::Status>(*r);
  EXPECT_EQ(s.working_dir, cs.ts.work_dir().string());
  EXPECT_EQ(s.server_fingerprint, cs.ts.fingerprint());
  EXPECT_FALSE(s.session);
  EXPECT_FALSE(s.service);
  EXPECT_EQ(s.conversations, 0u);
  EXPECT_EQ(s.mirror_hash.size(), 64u);
  EXPECT_TRUE(s.free_space_b);
  auto text = printed(*r);
  EXPECT_NE(text.find("Relace           : žádná\n"), std::string::npos) << text;
}

TEST(ControlServer, PairIssuesACodeAndOpensPairing) {
  ControlServer cs;
  // The Server reads the clock between these two readings, so the expiry lies from before + 600 to
  // after + 600. With readings of 1000 and 1001, both 1600 and 1601 pass.
  auto before = server::session::now();
  auto r = cs.send(command::Pair{600});
  auto after = server::session::now();
  ASSERT_TRUE(r) << r.error().full();
  auto& p = std::get<response::Pairing>(*r);
  EXPECT_EQ(p.expires_in_s, 600u);
  auto code = kernel::messages::PairingCode::decode(p.code);
  ASSERT_TRUE(code) << code.error().full();
  EXPECT_EQ(code->version, 1u);
  EXPECT_EQ(code->server_fingerprint, cs.ts.fingerprint());
  EXPECT_EQ(code->token.size(), 32u);
  EXPECT_GE(code->expires_unix, before + 600);
  EXPECT_LE(code->expires_unix, after + 600);
  EXPECT_TRUE(code->secret.empty());
  EXPECT_EQ(code->service_fingerprint, "");
  // Only the port is compared: the endpoint is bound to all addresses, so the host part depends on
  // the machine. The last colon is taken, as the host may contain colons itself.
  EXPECT_EQ(code->address.substr(code->address.rfind(':')), ":4433");
  // The printed drawing reads back as the printed code.
  auto text = printed(*r);
  EXPECT_NE(text.find("Platnost: 10 min — kód lze použít jednou."), std::string::npos);
  EXPECT_EQ(tarvo_test::qr_decode(tarvo_test::qr_modules(p.qr)), std::vector<std::string>{p.code});

  auto offer = cs.ts.run([](std::shared_ptr<server::session::Server> s)
                             -> boost::asio::awaitable<std::optional<server::session::PairingOffer>> {
    auto guard = co_await s->pairing_offer.lock();
    co_return *guard;
  }(cs.ts.shared()));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->token, code->token);
  EXPECT_EQ(offer->code, p.code);
  EXPECT_EQ(offer->expires_unix, code->expires_unix);
  EXPECT_TRUE(cs.ts.core().pairings.pairing_open());

  // The requested validity is brought into a range from 30 s to one hour: 5 is raised to 30, and
  // 10000 is lowered to 3600, printed as 1 h 0 min. A new Pair is accepted while an earlier code
  // is still open.
  for (auto [asked, shown] : {std::pair<std::uint64_t, const char*>{5, "Platnost: 30 s"}, {10000, "Platnost: 1 h 0 min"}}) {
    auto again = cs.send(command::Pair{asked});
    ASSERT_TRUE(again);
    EXPECT_NE(printed(*again).find(shown), std::string::npos) << asked;
  }
  auto cancel = cs.send(command::PairingCancel{});
  ASSERT_TRUE(cancel);
  EXPECT_EQ(std::get<response::Done>(*cancel).message, "párovací kód zneplatněn");
  EXPECT_FALSE(cs.ts.core().pairings.pairing_open());
}

TEST(ControlServer, ClientsAndRevoke) {
  const std::string fp = "0123456789abcdef" + std::string(48, 'a');
  tarvo_test::ServerSetup setup;
  setup.seed = [&](server::store::Store& store) {
    ASSERT_TRUE(store.add_client(fp, "telefon Jany", 1700000000));
    ASSERT_TRUE(store.add_client(std::string(64, 'b'), "tablet", 1700000001));
  };
  ControlServer cs(std::move(setup));
  auto list = cs.send(command::Clients{});
  ASSERT_TRUE(list);
  auto& clients = std::get<response::Clients>(*list).clients;
  ASSERT_EQ(clients.size(), 2u);
  EXPECT_EQ(clients[0].fingerprint, fp);
  EXPECT_NE(printed(*list).find("0123456789abcdef  telefon Jany     spárováno "), std::string::npos);

  // The 16 characters that the list prints are not enough to revoke by; the whole fingerprint is
  // needed. The refusal travels as a successful exchange holding alternative 4, and print_response
  // turns that into a failure with the Server's text.
  auto prefix = cs.send(command::Revoke{fp.substr(0, 16)});
  ASSERT_TRUE(prefix);
  EXPECT_EQ(prefix->index(), 4u);
  std::ostringstream out;
  auto refused = tarvo::print_response(*prefix, out);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().full(), "takový Klient mezi autorizovanými není");

  auto revoked = cs.send(command::Revoke{fp});
  ASSERT_TRUE(revoked);
  EXPECT_EQ(printed(*revoked), "Klient 0123456789abcdef odvolán\n");
  auto file = tarvo_test::read(cs.ts.state_dir() / "clients.json");
  EXPECT_EQ(file.find(fp), std::string::npos);
  EXPECT_NE(file.find(std::string(64, 'b')), std::string::npos);
  EXPECT_FALSE(cs.ts.core().pairings.contains(fp));
}

TEST(ControlServer, FailedRevokeKeepsTheClient) {
  const std::string fp(64, 'c');
  tarvo_test::ServerSetup setup;
  setup.seed = [&](server::store::Store& store) { ASSERT_TRUE(store.add_client(fp, "telefon", 1700000000)); };
  ControlServer cs(std::move(setup));
  // The list cannot be saved: its temporary file's name is taken by a directory.
  fs::create_directory(cs.ts.state_dir() / "clients.new");
  auto r = cs.send(command::Revoke{fp});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->index(), 4u);
  // A failed save must leave the memory as it was too: the listing and the pairings both still
  // hold the client. Otherwise it would be shut out now and let in again once the list is read
  // from disk.
  auto again = cs.send(command::Clients{});
  ASSERT_TRUE(again);
  ASSERT_EQ(std::get<response::Clients>(*again).clients.size(), 1u);
  EXPECT_TRUE(cs.ts.core().pairings.contains(fp));
}

TEST(ControlServer, StopIsAnsweredThenRequestedOnce) {
  ControlServer cs;
  // Nothing takes the request off the channel, so the Server keeps running and can be asked again.
  // The second Stop gets the same answer although the channel, with its capacity of 1, is already
  // full.
  for (int i = 0; i < 2; ++i) {
    auto r = cs.send(command::Stop{});
    ASSERT_TRUE(r) << r.error().full();
    EXPECT_EQ(printed(*r), "Server se ukončuje\n");
  }
  EXPECT_EQ(cs.stop.size(), 1u);
}

TEST(ControlSend, Failures) {
  tarvo_test::TempDir dir("control");
  auto path = control::access_path(dir.path());
  auto missing = tarvo_test::run_sync(control::send(dir.path(), command::Status{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain(),
            (std::vector<std::string>{
                fmt::format("Server neběží nebo běží s jiným adresářem stavu ({} chybí)", path.string()),
                "No such file or directory"}));

  // 70000 is above 65535, the largest value of a 16-bit port. The text has 26 characters, so the
  // column in the message is that of the closing brace and not that of the number, which stands at
  // columns 9 to 13.
  tarvo_test::write(path, R"({"port":70000,"token":"x"})");
  auto bad = tarvo_test::run_sync(control::send(dir.path(), command::Status{}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().chain(),
            (std::vector<std::string>{fmt::format("{} není platný JSON", path.string()),
                                      "invalid value: integer `70000`, expected u16 at line 1 column 26"}));

  const std::uint16_t port = tarvo_test::free_tcp_port();
  tarvo_test::write(path, control::to_json(control::Access{port, "x"}));
  auto nobody = tarvo_test::run_sync(control::send(dir.path(), command::Status{}));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), fmt::format("Server na 127.0.0.1:{} neodpovídá", port));
  EXPECT_EQ(nobody.error().chain().size(), 2u);
}

TEST(ControlSend, TheWaitForTheEndFollowsTheStateDirectoryLock) {
  using namespace std::chrono_literals;
  tarvo_test::TempDir dir("control");
  // No Server has ever run here.
  EXPECT_TRUE(tarvo_test::run_sync(control::wait_ended(dir.path(), 0ms)));

  auto held = kernel::platform::lock_file(control::lock_path(dir.path()));
  ASSERT_TRUE(held && *held);
  auto still = tarvo_test::run_sync(control::wait_ended(dir.path(), 1s));
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().full(),
            fmt::format("Server s adresářem stavu {} se ukončuje, ale ani po 1 s neskončil", dir.path().string()));
  // Nothing was taken from the holder by looking.
  EXPECT_TRUE(kernel::platform::lock_held(control::lock_path(dir.path())));
  // Counted from `since`: a stop whose answer took its time has that much less left.
  auto late = tarvo_test::run_sync(control::wait_ended(dir.path(), 60s, std::chrono::steady_clock::now() - 60s));
  // With 60 s allowed and a start 60 s ago nothing is left, so the wait fails at once, while its
  // message still names the full 60 s.
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().full(),
            fmt::format("Server s adresářem stavu {} se ukončuje, ale ani po 60 s neskončil", dir.path().string()));

  // Let go while the wait runs: it ends then, long before its limit.
  std::thread holder([fd = **held] {
    std::this_thread::sleep_for(200ms);
    ::close(fd);
  });
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(tarvo_test::run_sync(control::wait_ended(dir.path(), 60s)));
  // 30 s is far above the 200 ms until the release and well below the limit of 60 s, so a slow
  // machine passes and a wait that runs to its limit does not.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 30s);
  holder.join();
}

TEST(ControlSend, AServerThatTakesTheCommandButNeverAnswersIsGivenUp) {
  // A stand-in that reads whatever comes and holds every connection open,
  // as a stuck Server does.
  tarvo_test::TempDir dir("control");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  tarvo_test::write(control::access_path(dir.path()),
                    control::to_json(control::Access{acceptor.local_endpoint().port(), "t"}));
  // Each accepted socket is kept for the whole test. If it closed, the sender would see the
  // connection end and fail at once instead of running into its time limit.
  std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> held;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    for (;;) {
      auto socket =
          std::make_shared<boost::asio::ip::tcp::socket>(co_await acceptor.async_accept(boost::asio::use_awaitable));
      held.push_back(socket);
      auto buffer = std::make_shared<boost::asio::streambuf>();
      // The buffer has no size limit, so this read goes on until the sender closes. The handler is
      // there to own the socket and the buffer, which must outlive the read.
      boost::asio::async_read(*socket, *buffer, [socket, buffer](auto, auto) {});
    }
  }, boost::asio::detached);
  // Both at once: the one limit holds for each.
  auto status = boost::asio::co_spawn(io, control::send(dir.path(), command::Status{}), boost::asio::use_future);
  auto stop = boost::asio::co_spawn(io, control::send(dir.path(), command::Stop{}), boost::asio::use_future);
  std::thread runner([&] { io.run(); });
  const std::string silent = fmt::format(
      "Server s adresářem stavu {} neodpověděl do 10 s; je nejspíš pozastavený (Ctrl-Z, kill -STOP) nebo zaseklý",
      dir.path().string());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  ASSERT_EQ(status.wait_until(until), std::future_status::ready);
  ASSERT_EQ(stop.wait_until(until), std::future_status::ready);
  auto r = status.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), std::vector<std::string>{silent});
  r = stop.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(),
            std::vector<std::string>{silent + ". Žádost o ukončení k němu ale mohla dojít: až zase poběží, ukončí se"});
  // The accept loop does not end by itself, so io.run() would not return without this. held is
  // read after the join, when the other thread no longer adds to it.
  io.stop();
  runner.join();
  EXPECT_EQ(held.size(), 2u);
}

TEST(ControlSend, AnswerThatDoesNotDecode) {
  // A stand-in that takes two lines and answers with something else.
  tarvo_test::TempDir dir("control");
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  tarvo_test::write(control::access_path(dir.path()),
                    control::to_json(control::Access{acceptor.local_endpoint().port(), "t"}));
  std::string received;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> {
    auto socket = co_await acceptor.async_accept(boost::asio::use_awaitable);
    // async_read_until may read past its delimiter and keeps everything in the buffer. As nothing
    // is consumed, the second call searches from the start again, and received holds both lines
    // even if they came in one piece.
    boost::asio::streambuf buffer;
    co_await boost::asio::async_read_until(socket, buffer, "\n", boost::asio::use_awaitable);
    co_await boost::asio::async_read_until(socket, buffer, "}\n", boost::asio::use_awaitable);
    received.assign(boost::asio::buffers_begin(buffer.data()), boost::asio::buffers_end(buffer.data()));
    // No newline ends this answer; the socket closes as the coroutine finishes. The temporary
    // string lives until the whole co_await expression is done, so the buffer over it stays valid
    // during the write.
    co_await boost::asio::async_write(socket, boost::asio::buffer(std::string("{\"response\":\"ok\"}")),
                                      boost::asio::use_awaitable);
  }, boost::asio::detached);
  auto f = boost::asio::co_spawn(io, control::send(dir.path(), command::Clients{}), boost::asio::use_future);
  // One connection and one send are all the work there is, so run() returns when both have
  // finished, and get() does not block.
  io.run();
  auto r = f.get();
  EXPECT_EQ(received, "t\n{\"command\":\"clients\"}\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "odpověď Serveru není srozumitelná");
  EXPECT_EQ(r.error().chain().at(1).rfind("unknown variant `ok`", 0), 0u);
}

}  // namespace
