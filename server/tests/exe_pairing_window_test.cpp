// The built `tarvo` in demo mode (UPnP off) with a pairing window open: the
// strangers it lets in are bounded, the oldest giving way, and closed with
// the window; a paired Client's connections are bounded likewise. Test
// Clients of fresh identities dial it over QUIC on loopback.
#include "kernel/src/client/client.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/tests/support/temp_dir.hpp"
#include "server/src/session/session.hpp"
#include "server/tests/support/exe.hpp"
#include "server/tests/support/pairing.hpp"
#include "server/tests/support/phone.hpp"
#include "server/tests/support/test_client.hpp"
#include "server/tests/support/test_server.hpp"
#include "server/tests/support/web_server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel::messages::Control;
using kernel::messages::StreamKind;
using server::session::kMaxClientConnections;
using server::session::kMaxStrangers;
using tarvo_test::ClientStream;
using tarvo_test::Exe;
using tarvo_test::TestClient;

/// One connection of a test Client, watched for its end.
struct Dialed {
  std::unique_ptr<TestClient> client;
  // Empty when the connection or its Control stream could not be made; answers() then returns
  // false.
  std::optional<ClientStream> control;
  // Shared with the watching coroutine, which holds its own reference and sets it from a runtime
  // thread while the test's thread reads it.
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  kernel::runtime::Task watch;

  // Turns false only once the watch has seen the connection end. A dial that never connected has
  // no watch and still counts as open, so dial() reports that failure itself.
  bool open() const { return !*ended; }
};

// The Server runs as its own process, while the test Clients and phones run on `runtime_` in this
// one. A test opens a window first, because dial() takes the Server's fingerprint from `code_`,
// and then judges the outcome by the connections' ends and by the Server's log.
class PairingWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.run();
    server_ = std::make_unique<Exe>(
        std::vector<std::string>{"--state-dir", state_.string(), "start", "--no-upnp", "--address", "127.0.0.1",
                                 "--port", std::to_string(port_), "--pairing-address",
                                 fmt::format("127.0.0.1:{}", port_)},
        dir_.path(), tarvo_test::demo_env());
    // The commands and dials that follow need a Server that is already up.
    ASSERT_TRUE(server_->wait_until_catching_interrupt()) << server_->out() << server_->err();
  }
  void TearDown() override {
    for (auto& d : dialed_) {
      // The watches, streams and connections are let go while the runtime still runs; it is
      // stopped last, after the phones and the Server.
      d->watch.abort();
      d->control.reset();
      d->client->close();
    }
    dialed_.clear();
    phones_.stop();
    server_.reset();
    runtime_.stop();
    runtime_.join();
  }

  tarvo_test::Ran remote(std::vector<std::string> args) {
    // The option goes before the subcommand, giving for example `--state-dir <state> pair`; the
    // shared state directory is what ties the command to the running Server.
    args.insert(args.begin(), {"--state-dir", state_.string()});
    return tarvo_test::run_tarvo(std::move(args), dir_.path());
  }
  /// Opens a window with `tarvo pair`: its code, decoded.
  kernel::messages::PairingCode open_window() {
    auto line = tarvo_test::pairing_code(remote({"pair"}));
    if (line.empty()) return {};
    // The printed form is kept as well: a phone is given it to pair with, and the log is searched
    // for it.
    text_ = line;
    auto code = kernel::messages::PairingCode::decode(line);
    // The streamed message is evaluated only when the check fails, so error() is not called on a
    // decoded code.
    EXPECT_TRUE(code) << fmt::format("{:#}", code.error());
    if (code) return *code;
    return {};
  }

  /// A connection of the Client whose identity is `name`, with a Control
  /// stream answering a Ping: once it is back, the Server has registered the
  /// connection, so the connections are registered in the order dialled.
  Dialed& dial(const std::string& name, const std::optional<kernel::stream::Bytes>& token = {}) {
    auto d = std::make_unique<Dialed>();
    // The name picks the identity's directory, so dialling the same name again comes back as the
    // same Client over a new connection.
    d->client = std::make_unique<TestClient>(dir_.path() / "clients" / name);
    auto& c = *d->client;
    const boost::asio::ip::udp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port_);
    auto connected = runtime_.block_on(c.connect(at, code_.server_fingerprint));
    EXPECT_TRUE(connected) << fmt::format("{:#}", connected.error());
    if (connected) {
      // With a token the Client pairs, and the welcome hands back its Control stream. Without one
      // it just opens the stream: a stranger, unless its identity was paired before.
      if (token) {
        auto welcomed = runtime_.block_on(c.welcome(*token));
        EXPECT_TRUE(welcomed) << fmt::format("{:#}", welcomed.error());
        if (welcomed) d->control.emplace(std::move(*welcomed));
      } else {
        auto s = runtime_.block_on(c.open(StreamKind::Control));
        EXPECT_TRUE(s) << fmt::format("{:#}", s.error());
        if (s) d->control.emplace(std::move(*s));
      }
      EXPECT_TRUE(answers(*d)) << name;
      // The coroutine takes its connection and flag as parameters, which are copied into its
      // frame. Captures would be gone once the temporary lambda is destroyed at the end of this
      // statement.
      d->watch = kernel::runtime::spawn(
          runtime_.executor(), [](std::shared_ptr<kernel::quic::Connection> conn,
                                  std::shared_ptr<std::atomic<bool>> ended) -> boost::asio::awaitable<void> {
            (void)co_await conn->closed();
            *ended = true;
          }(c.channel().connection(), d->ended));
    }
    // Kept even after a failure, so that TearDown closes it. The vector holds pointers, so
    // references returned earlier stay valid as it grows.
    dialed_.push_back(std::move(d));
    return *dialed_.back();
  }
  /// A Ping on the connection's Control stream is answered.
  bool answers(Dialed& d) {
    if (!d.control) return false;
    if (!runtime_.block_on(d.control->send(Control(Control::Ping{})))) return false;
    auto got = runtime_.block_on(d.control->answer(5s));
    // The first message back decides: an error or anything but a Pong counts as no answer.
    return got && *got == Control(Control::Pong{});
  }
  static bool all_ended(const std::vector<Dialed*>& group) {
    return std::all_of(group.begin(), group.end(), [](Dialed* d) { return !d->open(); });
  }

  std::vector<std::string> session_log() const { return tarvo_test::log_lines(server_->out(), "server::session"); }
  // Counts lines containing the fragment, not its occurrences.
  std::size_t logged(const std::string& fragment) const {
    auto lines = session_log();
    return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.find(fragment) != std::string::npos;
    }));
  }

  kernel::runtime::Runtime runtime_{4};
  tarvo_test::TempDir dir_{"exe-pairing-window"};
  fs::path state_ = dir_.path() / "s";
  // Chosen before the Server starts, since both its command line and the Clients need it.
  std::uint16_t port_ = tarvo_test::free_udp_port();
  std::unique_ptr<Exe> server_;
  kernel::messages::PairingCode code_;
  std::string text_;
  std::vector<std::unique_ptr<Dialed>> dialed_;
  // Declared after the runtime and the directory, which its initializer uses.
  tarvo_test::Phones phones_{runtime_, dir_.path() / "phones"};
};

TEST_F(PairingWindow, TheNewestEightStrangersStayAndAPhoneStillPairsWhichClosesThem) {
  code_ = open_window();
  std::vector<Dialed*> strangers;
  for (int i = 0; i < 20; ++i) strangers.push_back(&dial(fmt::format("stranger{}", i)));
  // With a limit of 8, strangers 0 to 11 must go and 12 to 19 stay.
  const std::vector<Dialed*> oldest(strangers.begin(), strangers.end() - kMaxStrangers);
  const std::vector<Dialed*> newest(strangers.end() - kMaxStrangers, strangers.end());
  // The Server closes connections in its own time, so the ends are waited for; the newest are
  // checked only afterwards.
  ASSERT_TRUE(tarvo_test::eventually([&] { return all_ended(oldest); })) << server_->out();
  for (auto* d : newest) {
    EXPECT_TRUE(d->open());
    EXPECT_TRUE(answers(*d));
  }
  // One line for each stranger that gave way, naming it.
  EXPECT_EQ(logged("pairing: nespárovaných spojení je víc než 8, zavírám nejstarší od "), oldest.size());
  for (auto* d : oldest)
    EXPECT_EQ(logged("zavírám nejstarší od " + d->client->fingerprint().substr(0, 16)), 1u);

  // The phone sends its Hello right after its handshake: the newest, it is
  // not the one to give way.
  auto& phone = phones_.add("phone", text_);
  ASSERT_TRUE(phone.events->status(kernel::client::Status{kernel::client::Status::Connected{}}, 30s));
  // The phone arrives as one more unpaired connection, so the oldest of these may give way to it
  // before the pairing closes the rest. The lines about giving way are therefore counted before it
  // dials.
  ASSERT_TRUE(tarvo_test::eventually([&] { return all_ended(newest); })) << server_->out();
  EXPECT_EQ(logged("pairing: Klient spárován, zavírám nespárovaná spojení"), 1u);
  auto clients = remote({"clients"});
  EXPECT_NE(clients.out.find(phone.kernel->fingerprint().substr(0, 16)), std::string::npos) << clients.out;
  // The phone itself stayed connected.
  EXPECT_EQ(logged("session: Klient se odpojil"), 0u) << server_->out();
  EXPECT_EQ(server_->out().find(text_), std::string::npos) << "the code reached the log";
}

TEST_F(PairingWindow, CancellingTheWindowClosesItsStrangersButNotThePairedClient) {
  code_ = open_window();
  auto& paired = dial("paired", code_.token);
  ASSERT_TRUE(paired.control) << server_->out();

  // The first window was used up by the pairing, so the strangers need another.
  code_ = open_window();
  std::vector<Dialed*> strangers;
  // Three are well under the limit, so none gives way to another and only the cancelling can close
  // them.
  for (int i = 0; i < 3; ++i) strangers.push_back(&dial(fmt::format("stranger{}", i)));
  auto cancelled = remote({"pair", "--cancel"});
  ASSERT_EQ(cancelled.status, 0) << cancelled.err;
  ASSERT_TRUE(tarvo_test::eventually([&] { return all_ended(strangers); })) << server_->out();
  // The count in the line covers the strangers alone, not the paired Client.
  EXPECT_EQ(logged("pairing: párování zrušeno, zavírám nespárovaná spojení (3)"), 1u) << server_->out();
  EXPECT_TRUE(paired.open());
  EXPECT_TRUE(answers(paired));

  // The window is shut: a new stranger is refused in the handshake.
  TestClient late(dir_.path() / "clients" / "late");
  const boost::asio::ip::udp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port_);
  // Connected directly and not with dial(), which would report the expected refusal as a failure.
  EXPECT_FALSE(runtime_.block_on(late.connect(at, code_.server_fingerprint)));
}

TEST_F(PairingWindow, APairedClientKeepsItsNewestFourConnections) {
  code_ = open_window();
  std::vector<Dialed*> connections{&dial("phone", code_.token)};
  ASSERT_TRUE(connections[0]->control) << server_->out();
  // No token this time: the identity paired by the first connection is enough.
  for (int i = 1; i < 6; ++i) connections.push_back(&dial("phone"));
  // Six connections with a limit of 4 leave the first two to close, the one that did the pairing
  // among them.
  const std::vector<Dialed*> oldest(connections.begin(), connections.end() - kMaxClientConnections);
  ASSERT_TRUE(tarvo_test::eventually([&] { return all_ended(oldest); })) << server_->out();
  for (auto it = connections.end() - kMaxClientConnections; it != connections.end(); ++it) {
    EXPECT_TRUE((*it)->open());
    EXPECT_TRUE(answers(**it));
  }
  EXPECT_EQ(logged(fmt::format("session: Klient {} má víc než 4 spojení, zavírám jeho nejstarší",
                               connections[0]->client->fingerprint().substr(0, 16))),
            oldest.size());
}

}  // namespace
