// The whole system: the built `tarvo` in demo mode on a temporary state
// directory (UPnP off), steered by its own subcommands, and a Client core in
// the test process reaching it over QUIC on loopback.
#include "kernel/src/client/client.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/src/guide.hpp"
#include "kernel/src/client/sync.hpp"
#include "kernel/tests/support/temp_dir.hpp"
#include "server/src/store.hpp"
#include "server/tests/support/exe.hpp"
#include "server/tests/support/pairing.hpp"
#include "server/tests/support/phone.hpp"
#include "server/tests/support/test_server.hpp"
#include "server/tests/support/web_server.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel::client::Command;
using kernel::client::KernelEvent;
using kernel::client::Status;
using kernel::messages::Event;
using kernel::messages::EventKind;
using tarvo_test::Exe;
using tarvo_test::Phone;

class WholeSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.run();
    // Preview may reach the test's web server; rescans come every second.
    std::ofstream(config_) << fmt::format(
        R"({{"allowed_ports": [{{"from": {0}, "to": {0}}}], "scan_interval_s": 1}})", web_.port());
  }
  void TearDown() override {
    phones_.stop();
    server_.reset();
    runtime_.stop();
    runtime_.join();
  }

  /// Starts the demo Server on the fixed port and waits for its main loop.
  void start_server() {
    server_ = std::make_unique<Exe>(
        std::vector<std::string>{"--state-dir", state_.string(), "start", "--no-upnp", "--address", "127.0.0.1",
                                 "--port", std::to_string(port_), "--pairing-address",
                                 fmt::format("127.0.0.1:{}", port_), "--config", config_.string()},
        dir_.path(), tarvo_test::demo_env());
    ASSERT_TRUE(server_->wait_until_catching_interrupt()) << server_->out() << server_->err();
  }
  /// `tarvo stop`, then the Server's end. A connected phone closes its
  /// channel on the Server's `Shutdown`, so the stop never waits out its limit.
  void stop_server() {
    auto stopped = remote({"stop"});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    ASSERT_EQ(server_->wait_exit(), 0) << server_->out();
    EXPECT_EQ(server_->out().find("řízené ukončení nestihlo limit"), std::string::npos) << server_->out();
    server_.reset();
  }

  tarvo_test::Ran remote(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state-dir", state_.string()});
    return tarvo_test::run_tarvo(std::move(args), dir_.path());
  }
  /// The code line `tarvo pair` prints.
  std::string pairing_code() { return tarvo_test::pairing_code(remote({"pair"})); }
  std::string clients() {
    auto r = remote({"clients"});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }

  Phone& phone(const std::string& name, const std::string& code) { return phones_.add(name, code); }
  void command(Phone& p, Command c) { phones_.command(p, std::move(c)); }
  bool task_ended(Phone& p) { return phones_.task_ended(p); }
  bool turn_finished(Phone& p, std::uint64_t after) { return tarvo_test::turn_finished(*p.events, after); }
  /// The Server's own mirror hash as `tarvo status` shows it (16 hex digits).
  std::string status_mirror_hash() {
    auto r = remote({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string label = "Otisk zrcadla    : ";
    auto at = r.out.find(label);
    return at == std::string::npos ? std::string() : r.out.substr(at + label.size(), 16);
  }
  std::string copy_hash(Phone& p) {
    auto root = p.kernel->storage().mirror();
    auto nt = kernel::sync::load_not_transferred(root);
    auto local = kernel::sync::local_mirror(root, nt ? *nt : std::map<std::string, std::uint64_t>{});
    return local ? kernel::frame::to_hex(local->root_hash()).substr(0, 16) : std::string();
  }

  kernel::runtime::Runtime runtime_{4};
  tarvo_test::TempDir dir_{"exe-client"};
  fs::path state_ = dir_.path() / "s";
  fs::path config_ = dir_.path() / "config.json";
  tarvo_test::WebServer web_;
  std::uint16_t port_ = tarvo_test::free_udp_port();
  std::unique_ptr<Exe> server_;
  tarvo_test::Phones phones_{runtime_, dir_.path() / "phones"};
};

TEST_F(WholeSystem, PairsConversesCatchesUpAfterARestartAndStopsOnceRevoked) {
  start_server();
  auto code = pairing_code();
  auto& a = phone("a", code);
  ASSERT_TRUE(a.events->status(Status{Status::Connected{}}));
  EXPECT_FALSE((*a.kernel->storage().pairing())->token.has_value()) << "the token goes after the Welcome";
  EXPECT_NE(clients().find(a.kernel->fingerprint().substr(0, 16)), std::string::npos);

  auto& b = phone("b", code);
  ASSERT_TRUE(b.events->refused()) << "a used code lets no second phone in";
  EXPECT_TRUE(task_ended(b));
  EXPECT_EQ(clients().find(b.kernel->fingerprint().substr(0, 16)), std::string::npos);

  // The welcome conversation is attached and replayed; a prompt gets the
  // guide's answer as events in order.
  auto attached = a.events->wait_get<KernelEvent::Attached>();
  ASSERT_TRUE(attached);
  const auto id = attached->conversation;
  ASSERT_TRUE(turn_finished(a, 0));
  auto welcome = *a.kernel->storage().events(id);
  ASSERT_EQ(welcome.size(), 3u);
  EXPECT_EQ(welcome[1].kind, EventKind{EventKind::TextDelta{std::string(kernel::guide::kWelcomeText)}});
  command(a, Command{Command::Prompt{"Co umíš?", false, {}}});
  ASSERT_TRUE(turn_finished(a, 3));
  auto answered = *a.kernel->storage().events(id);
  ASSERT_GT(answered.size(), 5u);
  EXPECT_TRUE(std::holds_alternative<EventKind::PromptAccepted>(answered[3].kind.v));
  EXPECT_EQ(answered.back().kind, EventKind{EventKind::TurnFinished{"Ukázkový režim"}});

  // Restarted: the phone comes back by itself and goes on where it was.
  stop_server();
  ASSERT_TRUE(a.events->wait_for([](const KernelEvent& e) {
    auto* st = e.get_if<KernelEvent::Status>();
    return st && std::holds_alternative<Status::Retrying>(st->status.v);
  }));
  a.events->clear();
  start_server();
  ASSERT_TRUE(a.events->status(Status{Status::Connected{}}, 90s));
  ASSERT_TRUE(a.events->wait_get<KernelEvent::Attached>([&](const auto& x) { return x.conversation == id; }));
  command(a, Command{Command::Prompt{"A dál?", false, {}}});
  ASSERT_TRUE(turn_finished(a, answered.size()));

  // Revoked: refused, and no further attempts.
  auto revoked = remote({"clients", "--revoke", a.kernel->fingerprint()});
  ASSERT_EQ(revoked.status, 0) << revoked.err;
  auto refused = a.events->refused();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->code, static_cast<std::uint32_t>(kernel::messages::ErrorCode::NotAuthorized));
  EXPECT_TRUE(task_ended(a));

  // Every event once, in order, as the Server stored it.
  stop_server();
  auto store = server::store::Store::open(state_);
  ASSERT_TRUE(store) << fmt::format("{:#}", store.error());
  const auto& servers = store->get_mut(id)->events;
  EXPECT_EQ(*a.kernel->storage().events(id), servers);
  EXPECT_GT(servers.size(), answered.size() + 2);
}

TEST_F(WholeSystem, TheMirrorCopyDocumentsAndAPreviewTunnel) {
  start_server();
  auto& p = phone("a", pairing_code());
  ASSERT_TRUE(p.events->wait_for([](const KernelEvent& e) {
    auto* d = e.get_if<KernelEvent::Downloaded>();
    return d && d->byte == 0;
  }));
  const auto guide = state_ / "guide";
  EXPECT_EQ(copy_hash(p), status_mirror_hash());
  EXPECT_EQ(tarvo_test::read(p.kernel->storage().mirror() / "docs" / "login.md"),
            tarvo_test::read(guide / "docs" / "login.md"));

  // Written through the Client: on the Server's disk.
  command(p, Command{Command::WriteDocument{"poznamky.md", {'a', 'h', 'o', 'j'}, {}}});
  auto written = p.events->wait_get<KernelEvent::TwoTextsWithByte>(
      [](const auto& r) { return r.first == "poznamky.md"; });
  ASSERT_TRUE(written);
  EXPECT_EQ(written->byte, 0) << written->second;
  EXPECT_EQ(tarvo_test::read(guide / "poznamky.md"), "ahoj");

  // Changed on the Server: here after the next rescan.
  tarvo_test::write(guide / "docs" / "login.md", "# Změněno na Serveru\n");
  ASSERT_TRUE(tarvo_test::eventually(
      [&] { return tarvo_test::read(p.kernel->storage().mirror() / "docs" / "login.md") == "# Změněno na Serveru\n"; },
      60s));
  ASSERT_TRUE(tarvo_test::eventually([&] { return copy_hash(p) == status_mirror_hash(); }, 60s));

  // Preview: the test's web server through the phone's local port.
  command(p, Command{Command::OpenPreview{web_.port()}});
  auto listening = p.events->wait_get<KernelEvent::TextWithNumber>(
      [](const auto& t) { return !kernel::client::path_taken(KernelEvent{t}); });
  ASSERT_TRUE(listening);
  auto page = tarvo_test::get_page(listening->text);
  ASSERT_TRUE(page) << listening->text;
  EXPECT_TRUE(page->starts_with("HTTP/1.1 200 OK\r\n")) << *page;
  EXPECT_TRUE(page->ends_with(tarvo_test::WebServer::kPage)) << *page;
}

}  // namespace
