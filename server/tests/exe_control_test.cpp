// The built executable steered by its own subcommands: `status`, `pair`,
// `clients` and `stop` against a running demo Server, with a test Client
// pairing over real QUIC on loopback.
#include "server/tests/support/exe.hpp"
#include "server/tests/support/pairing.hpp"
#include "server/tests/support/qr_decode.hpp"
#include "server/tests/support/terminal.hpp"
#include "server/tests/support/test_client.hpp"

#include "kernel/src/guide.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>


#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel::messages::Control;
using kernel::messages::Conversational;
using kernel::messages::Event;
using kernel::messages::EventKind;
using kernel::messages::StreamKind;
using tarvo_test::children_of;
using tarvo_test::demo_env;
using tarvo_test::Exe;
using tarvo_test::gone;
using tarvo_test::run_tarvo;
using tarvo_test::split_lines;

/// The text after `label` on the line that begins with it, or empty.
std::string field(const std::string& out, const std::string& label) {
  for (auto& line : split_lines(out))
    if (line.starts_with(label)) return line.substr(label.size());
  return {};
}

/// Waits for `server` to end on a stop request: exit status 0, the request
/// its last log line.
void expect_ended_on_request(Exe& server) {
  auto ended = server.wait_exit(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0) << server.err();
  auto lines = tarvo_test::log_lines(server.out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "server: ukončuji na žádost z CLI") << server.out();
}

class RemoteControl : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.run(); }

  /// A demo Server on the test's state directory whose main loop has begun.
  std::unique_ptr<Exe> start_server(const std::string& address = "127.0.0.1") {
    auto server = std::make_unique<Exe>(
        std::vector<std::string>{"start", "--no-upnp", "--address", address, "--state-dir", state_.string()},
        dir_.path(), demo_env());
    EXPECT_TRUE(server->wait_until_catching_interrupt()) << server->out() << server->err();
    return server;
  }

  tarvo_test::Ran remote(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state-dir", state_.string()});
    return run_tarvo(std::move(args), dir_.path());
  }

  /// `tarvo pair`'s code, decoded; fails the test when the output has none.
  kernel::messages::PairingCode pair() {
    auto line = tarvo_test::pairing_code(remote({"pair"}));
    if (line.empty()) return {};
    auto code = kernel::messages::PairingCode::decode(line);
    EXPECT_TRUE(code) << line;
    if (code) return *code;
    return {};
  }

  /// Connects `client` to the address of `code` (on loopback), pairs with its
  /// token and returns the Control stream after Welcome.
  tarvo_test::ClientStream pair_client(tarvo_test::TestClient& client, const kernel::messages::PairingCode& code) {
    auto port = static_cast<std::uint16_t>(std::stoul(code.address.substr(code.address.rfind(':') + 1)));
    boost::asio::ip::udp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
    auto connected = runtime_.block_on(client.connect(server, code.server_fingerprint));
    EXPECT_TRUE(connected) << fmt::format("{:#}", connected.error());
    auto stream = runtime_.block_on(client.welcome(code.token));
    EXPECT_TRUE(stream) << fmt::format("{:#}", stream.error());
    return std::move(*stream);
  }

  /// Whether `client` gets through the handshake and a Welcome with `code`'s token.
  static boost::asio::awaitable<bool> client_ok(tarvo_test::TestClient& client, boost::asio::ip::udp::endpoint server,
                                                kernel::messages::PairingCode code) {
    auto connected = co_await client.connect(server, code.server_fingerprint);
    if (!connected) co_return false;
    co_return (co_await client.welcome(code.token)).ok();
  }

  /// Whether `client`'s channel ends within `limit`.
  bool closes_within(tarvo_test::TestClient& client, std::chrono::milliseconds limit) {
    return runtime_.block_on(kernel::runtime::with_timeout(client.closed(), limit)).has_value();
  }

  // Outlives every Client of a test.
  kernel::runtime::Runtime runtime_{2};
  tarvo_test::TempDir dir_{"exe-control"};
  fs::path state_ = dir_.path() / "s";
};

TEST_F(RemoteControl, StatusPairClientsRevokeAndStop) {
  auto absent = remote({"status"});
  EXPECT_EQ(absent.status, 1);
  EXPECT_EQ(absent.err.substr(0, absent.err.find('\n')),
            "Error: Server neběží nebo běží s jiným adresářem stavu (" + (state_ / "control.json").string() +
                " chybí)")
      << absent.err;

  auto server = start_server();
  auto status = remote({"status"});
  ASSERT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(field(status.out, "Pracovní adresář : "), (state_ / "guide").string()) << status.out;
  EXPECT_EQ(field(status.out, "Konverzací       : "), "1") << status.out;
  EXPECT_EQ(field(status.out, "Relace           : "), "žádná") << status.out;
  std::string server_fp = field(status.out, "Otisk Serveru    : ");

  // A cancelled code lets nobody through any more.
  auto cancelled = pair();
  auto cancel = remote({"pair", "--cancel"});
  EXPECT_EQ(cancel.status, 0) << cancel.err;
  EXPECT_EQ(cancel.out, "párovací kód zneplatněn\n");
  // Nothing left to cancel: said so, and still no failure.
  const std::string nothing_pending = "žádný párovací kód neplatí, není co zneplatnit\n";
  auto again = remote({"pair", "--cancel"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, nothing_pending);
  {
    tarvo_test::TestClient stranger(dir_.path() / "stranger");
    auto port = static_cast<std::uint16_t>(std::stoul(cancelled.address.substr(cancelled.address.rfind(':') + 1)));
    boost::asio::ip::udp::endpoint server(boost::asio::ip::make_address("127.0.0.1"), port);
    EXPECT_FALSE(runtime_.block_on(client_ok(stranger, server, cancelled)));
  }

  auto code = pair();
  EXPECT_EQ(code.server_fingerprint, server_fp);
  EXPECT_EQ(code.token.size(), 32u);
  tarvo_test::TestClient phone(dir_.path() / "phone");
  std::string fp16 = phone.fingerprint().substr(0, 16);
  auto control = pair_client(phone, code);
  // A code that paired a phone is used up.
  EXPECT_EQ(remote({"pair", "--cancel"}).out, nothing_pending);

  // The welcome conversation is the last one: an Attach without an id
  // replays its three events; a prompt gets the guide's answer.
  auto conversation = runtime_.block_on(phone.open(StreamKind::Conversation));
  ASSERT_TRUE(conversation) << fmt::format("{:#}", conversation.error());
  ASSERT_TRUE(runtime_.block_on(conversation->send(Conversational(Conversational::Attach{}))));
  std::vector<EventKind> replayed;
  for (;;) {
    auto m = runtime_.block_on(conversation->next<Conversational>(30s));
    ASSERT_TRUE(m) << fmt::format("{:#}", m.error());
    if (auto* e = m->get_if<Event>()) replayed.push_back(e->kind);
    if (auto* a = m->get_if<Conversational::Attached>()) {
      EXPECT_EQ(a->last_seq, 3u);
      break;
    }
  }
  ASSERT_EQ(replayed.size(), 3u);
  EXPECT_EQ(replayed[0], EventKind(EventKind::PromptAccepted{std::string(kernel::guide::kWelcomePrompt), 0, 0}));
  EXPECT_EQ(replayed[1], EventKind(EventKind::TextDelta{std::string(kernel::guide::kWelcomeText)}));
  EXPECT_EQ(replayed[2], EventKind(EventKind::TurnFinished{std::string(kernel::guide::kWelcomeSummary)}));
  Conversational::Prompt prompt;
  prompt.text = "Co umíš?";
  prompt.request_id = 1;
  ASSERT_TRUE(runtime_.block_on(conversation->send(Conversational(prompt))));
  std::vector<EventKind> answer;
  while (answer.empty() || !answer.back().get_if<EventKind::TurnFinished>()) {
    auto m = runtime_.block_on(conversation->next<Conversational>(60s));
    ASSERT_TRUE(m) << fmt::format("{:#}", m.error());
    if (auto* e = m->get_if<Event>()) answer.push_back(e->kind);
  }
  ASSERT_GE(answer.size(), 3u);
  EXPECT_EQ(answer.front(), EventKind(EventKind::PromptAccepted{"Co umíš?", 1, 0}));
  EXPECT_TRUE(answer[1].get_if<EventKind::TextDelta>());
  EXPECT_EQ(answer.back(), EventKind(EventKind::TurnFinished{"Ukázkový režim"}));

  auto listed = remote({"clients"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  auto rows = split_lines(listed.out);
  ASSERT_EQ(rows.size(), 1u) << listed.out;
  EXPECT_TRUE(rows[0].starts_with(fp16 + "  ")) << rows[0];
  EXPECT_NE(rows[0].find("naposledy před "), std::string::npos) << rows[0];
  EXPECT_TRUE(field(remote({"status"}).out, "Relace           : ").starts_with("telefon (" + fp16 + "), spojení Direct"));

  // The fingerprint as the listing prints it revokes; anything shorter does not.
  auto too_short = remote({"clients", "--revoke", fp16.substr(0, 15)});
  EXPECT_EQ(too_short.status, 1);
  EXPECT_EQ(too_short.err, "Error: takový Klient mezi autorizovanými není\n");
  auto revoked = remote({"clients", "--revoke", fp16});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out, "Klient " + fp16 + " odvolán\n");
  EXPECT_TRUE(closes_within(phone, 20s)) << "revoking ends the Client's connection";
  EXPECT_EQ(remote({"clients"}).out, "Žádný autorizovaný Klient.\n");
  EXPECT_EQ(tarvo_test::read(state_ / "clients.json").find(phone.fingerprint()), std::string::npos);

  auto hosts = children_of(server->pid());
  auto stop = remote({"stop"});
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Server se ukončuje\n");
  ASSERT_NO_FATAL_FAILURE(expect_ended_on_request(*server));
  EXPECT_FALSE(fs::exists(state_ / "control.json"));
  for (int host : hosts) EXPECT_TRUE(gone(host)) << host;
  // The code, the token and the control token never reach the log.
  auto code_text = code.encode();
  ASSERT_TRUE(code_text);
  EXPECT_EQ(server->out().find(code_text->substr(kernel::messages::kPairingPrefix.size(), 40)), std::string::npos);

  auto after = remote({"status"});
  EXPECT_EQ(after.status, 1);
  EXPECT_TRUE(after.err.starts_with("Error: Server neběží")) << after.err;
}

TEST_F(RemoteControl, APairingCodeCarriesTheAddressTheServerIsBoundTo) {
  // A Server bound to one address listens nowhere else, so a code with the
  // local network address would send the phone where nobody answers.
  for (std::string address : {"127.0.0.1", "[::1]"}) {
    auto server = start_server(address);
    ASSERT_TRUE(server->wait_for_output("server: naslouchám na ")) << server->out();
    std::string bound;
    for (auto& line : tarvo_test::log_lines(server->out()))
      if (line.starts_with("server: naslouchám na ")) bound = line.substr(std::string("server: naslouchám na ").size());
    ASSERT_TRUE(bound.starts_with(address + ":")) << server->out();

    auto code = pair();
    EXPECT_EQ(code.address, bound);
    auto at = kernel::socket::parse_address(code.address);
    ASSERT_TRUE(at) << code.address;
    tarvo_test::TestClient phone(dir_.path() / ("phone-" + std::to_string(at->port())));
    EXPECT_TRUE(runtime_.block_on(client_ok(phone, *at, code))) << code.address;

    EXPECT_EQ(remote({"stop"}).status, 0);
    auto ended = server->wait_exit(30s);
    ASSERT_TRUE(ended) << address;
  }
}

TEST_F(RemoteControl, AStateDirectoryInsideTheProjectIsNotServed) {
  // The layout `tarvo start --dir ~/project --state-dir ~/project/.tarvo`,
  // with the guide a demo run left in the state directory.
  const fs::path project = dir_.path() / "project";
  tarvo_test::write(project / "README.md", "# Projekt\n");
  tarvo_test::write(project / ".tarvo" / "guide" / "intro.md", "# Průvodce\n");
  state_ = project / ".tarvo";
  const std::string fixtures = std::string(TARVO_SOURCE_DIR) + "/server/tests/fixtures";
  Exe server({"start", "--no-upnp", "--address", "127.0.0.1", "--dir", project.string(), "--state-dir",
              state_.string(), "--agent", "node", "--agent", fixtures + "/scripted-host.mjs"},
             dir_.path(),
             {{"NO_COLOR", "1"}, {"TARVO_CLAUDE", fixtures + "/fake-claude"}, {"FAKE_CLAUDE_ANSWER", R"({"loggedIn":true})"}});
  ASSERT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();
  ASSERT_EQ(server.out().find("ukázkový režim"), std::string::npos) << server.out();

  tarvo_test::TestClient phone(dir_.path() / "phone");
  auto control = pair_client(phone, pair());
  auto documents = runtime_.block_on(phone.open(StreamKind::Documents));
  ASSERT_TRUE(documents) << fmt::format("{:#}", documents.error());
  using kernel::messages::DocumentMsg;
  ASSERT_TRUE(runtime_.block_on(documents->send(DocumentMsg(DocumentMsg::NodeRequest{""}))));
  auto listed = runtime_.block_on(documents->next<DocumentMsg>(30s));
  ASSERT_TRUE(listed) << fmt::format("{:#}", listed.error());
  const auto* node = listed->get_if<DocumentMsg::Node>();
  ASSERT_NE(node, nullptr) << listed->debug();
  std::vector<std::string> names;
  for (const auto& item : node->items) names.push_back(item.name);
  EXPECT_EQ(names, std::vector<std::string>{"README.md"});

  phone.close();
  EXPECT_EQ(remote({"stop"}).status, 0);
  EXPECT_TRUE(server.wait_exit(30s));
}

TEST_F(RemoteControl, APairingQrCodeScansOnDarkAndLightTerminals) {
  auto server = start_server();
  const std::vector<std::string> args{"--state-dir", state_.string(), "pair"};
  auto screen = tarvo_test::run_on_terminal(args, dir_.path(), {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}});
  ASSERT_TRUE(screen) << "tarvo pair on a pseudo terminal did not end";
  std::string code;
  std::istringstream lines(*screen);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with(kernel::messages::kPairingPrefix)) code = line.substr(0, line.find_first_of("\r\n"));
  ASSERT_FALSE(code.empty()) << *screen;
  for (auto theme : {tarvo_test::kLightOnDark, tarvo_test::kDarkOnLight})
    EXPECT_EQ(tarvo_test::qr_decode(tarvo_test::qr_seen(*screen, theme)), std::vector<std::string>{code})
        << theme.fg << "\n" << *screen;

  // NO_COLOR: the plain drawing, for a light terminal.
  auto plain = tarvo_test::run_on_terminal(args, dir_.path(), {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->find('\x1b'), std::string::npos) << *plain;
  EXPECT_EQ(remote({"stop"}).status, 0);
  EXPECT_TRUE(server->wait_exit(30s));
}

TEST_F(RemoteControl, AClientKeepingItsChannelOpenCostsTheFullLimit) {
  auto server = start_server();
  tarvo_test::TestClient phone(dir_.path() / "phone");
  auto control = pair_client(phone, pair());

  auto stop = remote({"stop"});
  EXPECT_EQ(stop.out, "Server se ukončuje\n");
  std::optional<Control::Shutdown> shutdown;
  while (!shutdown) {
    auto next = runtime_.block_on(control.answer(30s));
    ASSERT_TRUE(next) << next.error().full();
    if (auto* s = next->get_if<Control::Shutdown>()) shutdown = *s;
  }
  EXPECT_EQ(shutdown->reason, "Server byl ukončen uživatelem");

  // The test Client never closes: the Server waits out its limit, then closes.
  auto ended = server->wait_exit(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0) << server->err();
  auto lines = tarvo_test::log_lines(server->out());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "server: ukončuji na žádost z CLI");
  EXPECT_EQ(lines.back(), "server: řízené ukončení nestihlo limit 5s, končím vynuceně") << server->out();
  EXPECT_FALSE(fs::exists(state_ / "control.json"));
  // The close reaches the Client at once, long before its idle timeout (60 s).
  EXPECT_TRUE(closes_within(phone, 20s));
}

TEST_F(RemoteControl, ASecondInterruptDuringTheShutdownEndsAtOnce) {
  auto server = start_server();
  tarvo_test::TestClient phone(dir_.path() / "phone");
  auto control = pair_client(phone, pair());

  server->signal(SIGINT);
  // The farewell has reached the Client: the main loop, and with it the
  // Server's interest in the key, is over.
  bool farewell = false;
  while (!farewell) {
    auto next = runtime_.block_on(control.answer(30s));
    ASSERT_TRUE(next) << next.error().full();
    farewell = next->get_if<Control::Shutdown>() != nullptr;
  }
  server->signal(SIGINT);
  auto ended = server->wait_exit(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 128 + SIGINT) << server->out();
  auto lines = tarvo_test::log_lines(server->out());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "server: ukončuji (Ctrl-C)");
  EXPECT_TRUE(fs::exists(state_ / "control.json")) << "no clean-up after the second key";
}

TEST_F(RemoteControl, TermAndHangUpSignalsStopInOrderAsTheInterruptKeyDoes) {
  // What service managers (systemctl stop, docker stop) and a closed terminal send.
  for (int sig : {SIGTERM, SIGHUP}) {
    const std::string name = sig == SIGTERM ? "SIGTERM" : "SIGHUP";
    auto server = start_server();
    tarvo_test::TestClient phone(dir_.path() / ("phone-" + name));
    auto control = pair_client(phone, pair());
    auto hosts = children_of(server->pid());
    ASSERT_FALSE(hosts.empty());

    server->signal(sig);
    std::optional<Control::Shutdown> shutdown;
    while (!shutdown) {
      auto next = runtime_.block_on(control.answer(30s));
      ASSERT_TRUE(next) << name << ": " << next.error().full();
      if (auto* s = next->get_if<Control::Shutdown>()) shutdown = *s;
    }
    EXPECT_EQ(shutdown->reason, "Server byl ukončen uživatelem") << name;
    phone.close();
    auto ended = server->wait_exit(30s);
    ASSERT_TRUE(ended) << name;
    EXPECT_EQ(*ended, 0) << name << ": " << server->err();
    auto lines = tarvo_test::log_lines(server->out());
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "server: ukončuji (" + name + ")") << server->out();
    EXPECT_FALSE(fs::exists(state_ / "control.json")) << name;
    for (int host : hosts) EXPECT_TRUE(gone(host)) << name << ": " << host;
  }
}

TEST_F(RemoteControl, AStopRightAfterAPhoneWasKilledEndsWithinASecond) {
  using Clock = std::chrono::steady_clock;
  // What a stop costs here without a phone: under load (the suite runs in
  // parallel) everything takes longer, and the bound grows with it.
  auto plain = start_server();
  auto began = Clock::now();
  ASSERT_EQ(remote({"stop"}).status, 0);
  const auto baseline = Clock::now() - began;
  ASSERT_TRUE(plain->wait_exit(30s));

  auto server = start_server();
  auto code = pair().encode();
  ASSERT_TRUE(code);
  // A process of its own, so that its end leaves the channel without a close.
  Exe phone({(dir_.path() / "phone").string(), *code}, dir_.path(), {}, {},
            fs::path(TARVO_BINARY_DIR) / "tarvo_test_phone");
  ASSERT_TRUE(phone.wait_for_output("welcomed\n", 30s)) << phone.err();
  phone.signal(SIGKILL);
  ASSERT_EQ(phone.wait_exit(30s), 128 + SIGKILL);

  began = Clock::now();
  auto stop = remote({"stop"});
  const auto took = Clock::now() - began;
  EXPECT_EQ(stop.status, 0) << stop.err;
  EXPECT_EQ(stop.out, "Server se ukončuje\n");
  auto ended = server->wait_exit(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0) << server->err();
  EXPECT_EQ(server->out().find("řízené ukončení nestihlo limit"), std::string::npos) << server->out();
  // Under a second beyond what a stop costs without a phone, measured just
  // before: the suite runs in parallel on few cores, and a fixed bound on
  // the whole would measure the load. Waiting for the phone would take the
  // shutdown's 5 s limit.
  const auto ms = [](auto d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_LT(took, baseline + 1s) << ms(took) << " ms against " << ms(baseline) << " ms without a phone";
}

/// Whether every thread of `pid` has stopped (a SIGSTOP has taken effect).
bool suspended(int pid) {
  std::error_code ec;
  bool any = false;
  for (auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    const std::string stat = tarvo_test::proc_text(task.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
    any = true;
  }
  return any;
}

TEST_F(RemoteControl, ASuspendedServerKeepsNoSubcommandWaiting) {
  using Clock = std::chrono::steady_clock;
  // A session of its own: a stopped process in a process group that the
  // exit of some other process leaves orphaned gets SIGHUP and SIGCONT from
  // the system, and whatever runs beside the test may be in the test's group.
  auto server = std::make_unique<Exe>(
      std::vector<std::string>{"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir", state_.string()},
      dir_.path(), demo_env(), std::vector<std::string>{"setsid"});
  ASSERT_TRUE(server->wait_until_catching_interrupt()) << server->out() << server->err();
  // Ctrl-Z in the Server's terminal: it still holds the control port, and
  // the system takes connections into its backlog for it.
  auto suspend = [&] {
    server->signal(SIGSTOP);
    for (int i = 0; i < 500 && !suspended(server->pid()); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(suspended(server->pid()));
  };
  auto timed = [&](std::vector<std::string> args) {
    auto began = Clock::now();
    auto r = remote(std::move(args));
    return std::pair{r, Clock::now() - began};
  };
  const auto seconds = [](auto d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); };
  // The limits are 10 s for an answer and 14 s for a stop; the slack is for
  // a loaded machine, and far below waiting for ever.
  const std::string silent =
      "Error: Server s adresářem stavu " + state_.string() +
      " neodpověděl do 10 s; je nejspíš pozastavený (Ctrl-Z, kill -STOP) nebo zaseklý";

  suspend();
  auto [status, status_took] = timed({"status"});
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err, silent + "\n");
  EXPECT_LT(status_took, 10s + 15s) << seconds(status_took) << " s";
  EXPECT_GE(status_took, 9s) << "it waited the limit";
  server->signal(SIGCONT);
  auto answered = remote({"status"});
  EXPECT_EQ(answered.status, 0) << answered.err;
  EXPECT_EQ(field(answered.out, "Konverzací       : "), "1") << answered.out;

  // A stop that reached the suspended Server takes effect once it runs
  // again, as the message says.
  suspend();
  auto [stop, stop_took] = timed({"stop"});
  EXPECT_EQ(stop.status, 1);
  EXPECT_EQ(stop.err, silent + ". Žádost o ukončení k němu ale mohla dojít: až zase poběží, ukončí se\n");
  EXPECT_LT(stop_took, 14s + 15s) << seconds(stop_took) << " s";
  EXPECT_TRUE(tarvo_test::running(server->pid()));
  server->signal(SIGCONT);
  ASSERT_NO_FATAL_FAILURE(expect_ended_on_request(*server));
}

TEST_F(RemoteControl, StopThenStartTenTimesInARow) {
  // `stop` returns once the Server has let go of the state directory, so a
  // start right after it never finds the directory in use.
  std::vector<std::unique_ptr<Exe>> stopped;
  for (int cycle = 0; cycle < 10; ++cycle) {
    auto server = start_server();
    auto stop = remote({"stop"});
    ASSERT_EQ(stop.status, 0) << cycle << ": " << stop.err;
    ASSERT_EQ(stop.out, "Server se ukončuje\n") << cycle;
    EXPECT_FALSE(kernel::platform::lock_held(state_ / "server.lock")) << cycle;
    stopped.push_back(std::move(server));
  }
  auto last = start_server();
  EXPECT_EQ(remote({"stop"}).status, 0);
  stopped.push_back(std::move(last));
  for (auto& server : stopped) {
    auto ended = server->wait_exit(30s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 0) << server->out() << server->err();
  }
}

TEST_F(RemoteControl, TwentyStartsAndStopsOnOneStateDirectory) {
  for (int cycle = 0; cycle < 20; ++cycle) {
    auto server = start_server();
    auto status = remote({"status"});
    EXPECT_EQ(status.status, 0) << cycle << ": " << status.err;
    EXPECT_EQ(field(status.out, "Konverzací       : "), "1") << cycle;
    auto stop = remote({"stop"});
    EXPECT_EQ(stop.out, "Server se ukončuje\n") << cycle << ": " << stop.err;
    auto ended = server->wait_exit(30s);
    ASSERT_TRUE(ended) << cycle;
    ASSERT_EQ(*ended, 0) << cycle << ": " << server->err();
    ASSERT_FALSE(fs::exists(state_ / "control.json")) << cycle;
  }
}

}  // namespace
