// The built executable against a paired Client that opens streams and reads
// none of them: three connections with 99 Documents streams each asking for a
// 64 MiB document, and 99 Preview tunnels to a local application that writes
// without end. It says no Hello, so no channel holds the Session and every
// connection's streams are served. The Server's resident memory stays within a bound while they
// stall, and falls back once they have closed.
#include "server/tests/support/exe.hpp"
#include "server/tests/support/test_client.hpp"
#include "server/tests/support/web_server.hpp"

#include "kernel/src/identity.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/tests/support/loop.hpp"
#include "kernel/tests/support/sanitizers.hpp"
#include "kernel/tests/support/temp_dir.hpp"
#include "server/src/store.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel::messages::DocumentMsg;
using kernel::messages::PreviewMsg;
using kernel::messages::StreamKind;
using tarvo_test::ClientStream;
using tarvo_test::TestClient;

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::size_t kStreams = 99;

/// Resident memory of a process in bytes.
std::uint64_t rss(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

/// The highest resident figure seen until it has not grown for `quiet`, at most `limit`.
std::uint64_t peak_once_settled(int pid, std::chrono::milliseconds quiet, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::uint64_t peak = rss(pid);
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until && std::chrono::steady_clock::now() - since < quiet) {
    std::this_thread::sleep_for(50ms);
    if (auto now = rss(pid); now > peak + kMiB) {
      peak = now;
      since = std::chrono::steady_clock::now();
    } else {
      peak = std::max(peak, now);
    }
  }
  return peak;
}

/// Waits until the resident figure is at most `bound`; the last figure seen.
std::uint64_t falls_to(int pid, std::uint64_t bound, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::uint64_t now = rss(pid);
  while (now > bound && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    now = rss(pid);
  }
  return now;
}

/// A local application that writes to every connection without end.
class Firehose {
 public:
  Firehose() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io_, accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Firehose() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io_, pour(std::move(socket)), asio::detached);
    }
  }
  static asio::awaitable<void> pour(asio::ip::tcp::socket socket) {
    std::vector<std::uint8_t> chunk(64 * 1024, 0x2a);
    for (;;) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
    }
  }
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

/// The agent host the Server runs instead of Claude Code: not in demo mode,
/// so the working directory is what the phone sees.
std::string scripted_host() {
  return fmt::format(R"("agent_command": ["node", "{}/server/tests/fixtures/scripted-host.mjs"])", TARVO_SOURCE_DIR);
}

class ExeStreamBudget : public ::testing::Test {
 protected:
  void SetUp() override {
    // Its allocator holds freed memory back in quarantine and adds shadow
    // memory: the resident figures would measure the sanitizer, not the Server.
    if (tarvo_test::kAddressSanitizer) GTEST_SKIP() << "resident memory says nothing under AddressSanitizer";
  }
  void start(const std::string& config) {
    fs::create_directories(work_);
    {
      auto store = server::store::Store::open(state_);
      ASSERT_TRUE(store) << store.error().full();
      ASSERT_TRUE(store->add_client(phone_.fingerprint(), "telefon", 1));
    }
    auto id = kernel::identity::Persistent::load_or_create(state_, "server");
    ASSERT_TRUE(id) << id.error().full();
    fingerprint_ = id->fingerprint();
    std::ofstream(dir_.path() / "config.json") << config;
    server_ = std::make_unique<tarvo_test::Exe>(
        std::vector<std::string>{"--state-dir", state_.string(), "start", "--no-upnp", "--address", "127.0.0.1",
                                 "--port", std::to_string(port_), "--dir", work_.string(), "--config",
                                 (dir_.path() / "config.json").string()},
        dir_.path(), std::map<std::string, std::string>{{"NO_COLOR", "1"}, {"TARVO_CLAUDE", "/bin/true"}});
    ASSERT_TRUE(server_->wait_until_catching_interrupt()) << server_->out() << server_->err();
  }

  asio::ip::udp::endpoint address() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

  /// A connection of the paired phone. Without a Hello no channel holds the
  /// Session, so the streams of every connection are served.
  std::unique_ptr<TestClient> connect() {
    auto c = std::make_unique<TestClient>(dir_.path() / "phone");
    auto connected = loop_.run(c->connect(address(), fingerprint_));
    EXPECT_TRUE(connected) << connected.error().full();
    return c;
  }

  /// Once the stalled streams settle, the Server has grown by at most 64 MiB
  /// over `idle`; after `close` ends them, at most 32 MiB remain.
  void stays_bounded(std::uint64_t idle, const std::function<void()>& close) {
    const int pid = server_->pid();
    const std::uint64_t peak = peak_once_settled(pid, 1500ms, 20s);
    EXPECT_LE(peak, idle + 64 * kMiB) << "idle " << idle / kMiB << " MiB, stalled " << peak / kMiB << " MiB";
    close();
    // What the streams freed goes back to the system a little after the close.
    const std::uint64_t after = falls_to(pid, idle + 4 * kMiB, 10s);
    EXPECT_LE(after, idle + 32 * kMiB) << "idle " << idle / kMiB << " MiB, after the close " << after / kMiB << " MiB";
    fmt::print("resident: idle {:.1f} MiB, stalled {:.1f} MiB, after the close {:.1f} MiB\n", double(idle) / kMiB,
               double(peak) / kMiB, double(after) / kMiB);
  }

  tarvo_test::TempDir dir_{"exe-stream-budget"};
  fs::path state_ = dir_.path() / "state", work_ = dir_.path() / "work";
  TestClient phone_{dir_.path() / "phone"};
  std::uint16_t port_ = tarvo_test::free_udp_port();
  std::string fingerprint_;
  std::unique_ptr<tarvo_test::Exe> server_;
  tarvo_test::Loop loop_;
};

TEST_F(ExeStreamBudget, UnreadDocumentStreamsOfThreeConnectionsStayWithinTheirBudget) {
  fs::create_directories(work_);
  tarvo_test::write_pattern_file(work_ / "big.png", 64 * kMiB);
  start(fmt::format(R"({{"scan_interval_s": 3600, {}}})", scripted_host()));
  if (HasFatalFailure()) return;
  const int pid = server_->pid();

  std::vector<std::unique_ptr<TestClient>> connections;
  connections.push_back(connect());
  auto hash = loop_.run(tarvo_test::listed_hash(*connections.front(), "big.png"));
  ASSERT_TRUE(hash);
  // Taken once what the connection itself needs has settled.
  const std::uint64_t idle = peak_once_settled(pid, 500ms, 20s);

  connections.push_back(connect());
  connections.push_back(connect());
  std::vector<ClientStream> unread;
  auto asked = loop_.run([&]() -> asio::awaitable<kernel::Result<void>> {
    const DocumentMsg ask(DocumentMsg::DocRequest{"big.png", *hash, 0});
    for (auto& c : connections)
      for (std::size_t i = 0; i < kStreams; ++i) {
        auto s = co_await c->open(StreamKind::Documents);
        if (!s) co_return std::move(s).error();
        if (auto sent = co_await s->send(ask); !sent) co_return std::move(sent).error();
        unread.push_back(std::move(*s));
      }
    co_return kernel::success();
  }(), 60s);
  ASSERT_TRUE(asked) << asked.error().full();

  stays_bounded(idle, [&] {
    unread.clear();
    for (auto& c : connections) c->close();
  });
}

TEST_F(ExeStreamBudget, TunnelsToAnApplicationThatWritesWithoutEndReadItOnlyAsThePhoneTakesIt) {
  Firehose app;
  start(fmt::format(R"({{"scan_interval_s": 3600, "allowed_ports": [{{"from": {0}, "to": {0}}}], {1}}})", app.port(),
                    scripted_host()));
  if (HasFatalFailure()) return;
  const int pid = server_->pid();
  auto phone = connect();
  // Taken once what the connection itself needs has settled.
  const std::uint64_t idle = peak_once_settled(pid, 500ms, 20s);

  std::vector<ClientStream> unread;
  auto opened = loop_.run([&]() -> asio::awaitable<kernel::Result<void>> {
    const PreviewMsg open(PreviewMsg::PreviewOpen{app.port()});
    for (std::size_t i = 0; i < kStreams; ++i) {
      auto s = co_await phone->open(StreamKind::Preview);
      if (!s) co_return std::move(s).error();
      if (auto sent = co_await s->send(open); !sent)
        co_return std::move(sent).error();
      unread.push_back(std::move(*s));
    }
    // Only the first answers get through: the tunnels opened first fill what
    // the phone lets in before the later ones say they are open.
    auto answer = co_await unread.front().next<PreviewMsg>();
    if (!answer) co_return std::move(answer).error();
    if (!answer->get_if<PreviewMsg::PreviewOpened>()) co_return kernel::Error(answer->debug());
    co_return kernel::success();
  }(), 60s);
  ASSERT_TRUE(opened) << opened.error().full();

  stays_bounded(idle, [&] {
    unread.clear();
    phone->close();
  });
}

}  // namespace
