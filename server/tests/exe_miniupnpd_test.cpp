// The built executable with UPnP on against the real router daemon, miniupnpd,
// in namespaces of the test's own (support/miniupnpd.hpp): what the router
// holds is read back independently with `upnpc -l` on the LAN host.
#include "server/tests/support/exe.hpp"
#include "server/tests/support/miniupnpd.hpp"
#include "server/tests/support/netns.hpp"

#include "kernel/tests/support/eventually.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace fs = std::filesystem;
namespace router = tarvo_test::miniupnpd;
using namespace std::chrono_literals;
using tarvo_test::demo_env;
using tarvo_test::Exe;

// The servers here listen on this port unless a test gives another, and the router is expected to
// forward the same number outside and inside.
constexpr std::uint16_t kPort = 40000;
// The log targets whose lines the tests look at; "last line" below means the last among these, not
// the last line of the output.
constexpr const char* kTargets = "tarvo|server::upnp";

std::string dump(const std::vector<router::Entry>& entries) {
  std::string out;
  for (auto& e : entries)
    out += fmt::format("{} {}->{}:{} '{}' '{}' {}\n", e.protocol, e.external_port, e.internal_client, e.internal_port,
                       e.description, e.remote_host, e.lease);
  return out;
}

// Compares whole lines, so a message with anything added to it does not count.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Sets up the network for each test but starts no router: every test does that itself, because the
// router's configuration is what the tests vary.
class WithMiniupnpd : public tarvo_test::netns::Test {
 protected:
  void SetUp() override {
    tarvo_test::netns::Test::SetUp();
    // A skip in the base SetUp returns only from that function, so it has to be asked for here, or
    // the network would be built all the same.
    if (IsSkipped()) return;
    if (auto missing = router::missing_programs(); !missing.empty())
      GTEST_SKIP() << "not installed (scripts/setup installs them): " << missing;
    net_.emplace(dir_.path(), routers_);
    // An empty string means success. A fatal failure here keeps the test body from running, while
    // TearDown still runs.
    ASSERT_EQ(net_->failure(), "");
  }
  void TearDown() override {
    // After a skip there is no network, hence the check of `net_`. The logs are read before the
    // reset, which destroys the object they are read through.
    if (net_ && HasFailure())
      for (std::size_t i = 0; i < routers_; ++i) std::cerr << "miniupnpd " << i << " wrote:\n" << net_->router_log(i);
    // The network has to go before the children are counted, or its own processes would be among
    // them.
    net_.reset();
    // Nothing of the router is left behind.
    EXPECT_TRUE(tarvo_test::children_of(::getpid()).empty());
  }

  void start_router(const router::Config& config = {}, std::size_t which = 0) {
    auto failure = net_->start_router(config, which);
    ASSERT_EQ(failure, "");
  }

  /// A Server with UPnP on, on `kPort`, once its main loop runs.
  /// Sends `signal` and expects the orderly stop: exit 0, the mapping withdrawn last.
  void stops_and_withdraws(Exe& server, int signal) {
    server.signal(signal);
    auto ended = server.wait_exit(60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 0) << server.err();
    // The last line proves the order: nothing more is logged under these targets after the
    // withdrawal. The router's own list is then read as well, so the test does not rest on the
    // Server's word alone.
    auto lines = tarvo_test::log_lines(server.out(), kTargets);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), fmt::format("upnp: mapování portu {} zrušeno", kPort)) << server.out();
    EXPECT_EQ(dump(mappings()), "");
  }
  // Appends `more` to the usual arguments and returns after the "otisk" line is logged. Tests read
  // the UPnP lines straight after this call without waiting again, so the outcome of the mapping
  // must be in the output by then.
  std::unique_ptr<Exe> start_server(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"start", "--state-dir", state_.string(), "--port", std::to_string(kPort)};
    args.insert(args.end(), more.begin(), more.end());
    auto server = std::make_unique<Exe>(args, dir_.path(), demo_env());
    // These waits only record a failure, so the caller gets the Server back even when one of them
    // runs out.
    EXPECT_TRUE(server->wait_until_catching_interrupt()) << server->out() << server->err();
    EXPECT_TRUE(server->wait_for_output("tarvo: server: otisk ")) << server->out();
    return server;
  }

  // Ends the Server through the `stop` subcommand, a second process that finds it by the state
  // directory. It says nothing about the mapping, so it also serves tests where none was made or
  // where the withdrawal fails.
  void stop(Exe& server) {
    auto r = tarvo_test::run_tarvo({"--state-dir", state_.string(), "stop"}, dir_.path());
    EXPECT_EQ(r.out, "Server se ukončuje\n") << r.err;
    auto ended = server.wait_exit(60s);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, 0) << server.err();
  }

  std::vector<router::Entry> mappings(std::size_t which = 0) {
    std::string why;
    // A list that could not be read is recorded as a failure here. The empty vector returned then
    // would otherwise look like a router without mappings.
    auto entries = router::list(&why, which);
    EXPECT_TRUE(entries) << why;
    return entries.value_or(std::vector<router::Entry>{});
  }

  /// The Server's own mapping, as the Parts fix its fields.
  void expect_mapped(std::size_t which = 0) {
    auto entries = mappings(which);
    ASSERT_EQ(entries.size(), 1u) << dump(entries);
    const auto& e = entries[0];
    EXPECT_EQ(e.protocol, "UDP");
    EXPECT_EQ(e.external_port, kPort);
    EXPECT_EQ(e.internal_client, router::kHost);
    EXPECT_EQ(e.internal_port, kPort);
    EXPECT_EQ(e.description, "tarvo");
    EXPECT_EQ(e.remote_host, "");
    // The router reports what is left of an hour, so some time may have passed since the mapping
    // was made: 3501 still passes, 3500 does not.
    EXPECT_GT(e.lease, 3500u);
    EXPECT_LE(e.lease, 3600u);
  }

  static std::string mapped_line(std::size_t which = 0) {
    return fmt::format("upnp: port namapován, zvenčí jsem na {}:{}", router::kWans[which], kPort);
  }
  static std::string found_line(std::size_t which = 0) {
    return fmt::format("upnp: nalezen router {}:{}, mapuji UDP port {}", router::kRouters[which], router::kHttpPort,
                       kPort);
  }

  // SetUp reads this to size the network, so a derived fixture must set it in its constructor.
  std::size_t routers_ = 1;

  // The order of these members matters: `state_` is built from `dir_`, and `net_`, declared last,
  // is destroyed before the directory it was given.
  tarvo_test::TempDir dir_{"exe-miniupnpd"};
  fs::path state_ = dir_.path() / "s";
  std::optional<router::Network> net_;
};

TEST_F(WithMiniupnpd, AVersion2RouterMapsThePortAndStopWithdrawsIt) {
  start_router();
  auto server = start_server();
  auto lines = tarvo_test::log_lines(server->out(), kTargets);
  EXPECT_TRUE(has(lines, found_line())) << server->out();
  EXPECT_TRUE(has(lines, mapped_line())) << server->out();
  expect_mapped();
  // The router was addressed as version 2.
  EXPECT_NE(net_->router_log().find("SOAPAction: urn:schemas-upnp-org:service:WANIPConnection:2#AddPortMapping"),
            std::string::npos);

  stop(*server);
  // Read again, because the withdrawal is logged only during the stop and the earlier lines do not
  // have it.
  lines = tarvo_test::log_lines(server->out(), kTargets);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), fmt::format("upnp: mapování portu {} zrušeno", kPort)) << server->out();
  EXPECT_EQ(dump(mappings()), "");
}

TEST_F(WithMiniupnpd, AVersion1RouterMapsThePortAndCtrlCWithdrawsIt) {
  start_router({.igd_v1 = true});
  auto server = start_server();
  EXPECT_TRUE(has(tarvo_test::log_lines(server->out(), kTargets), mapped_line())) << server->out();
  expect_mapped();
  auto log = net_->router_log();
  EXPECT_NE(log.find("SOAPAction: urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping"), std::string::npos);
  // The version 2 service must not be called even once on a router that was started as version 1.
  EXPECT_EQ(log.find("WANIPConnection:2#"), std::string::npos);

  stops_and_withdraws(*server, SIGINT);
}

TEST_F(WithMiniupnpd, SigtermWithdrawsTheMappingAsCtrlCDoes) {
  start_router();
  auto server = start_server();
  expect_mapped();
  stops_and_withdraws(*server, SIGTERM);
}

TEST_F(WithMiniupnpd, AKilledServerLeavesItsMappingAndARestartTakesItBack) {
  start_router();
  auto first = start_server();
  expect_mapped();
  // SIGKILL cannot be caught, so the Server has no chance to withdraw anything. Only the fact that
  // it ended is checked, not its status.
  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait_exit(30s));
  expect_mapped();

  auto second = start_server();
  EXPECT_TRUE(has(tarvo_test::log_lines(second->out(), kTargets), mapped_line())) << second->out();
  expect_mapped();  // one entry: the router renewed it instead of refusing
  stop(*second);
  EXPECT_EQ(dump(mappings()), "");
}

TEST_F(WithMiniupnpd, ARefusedMappingLeavesTheRouterAsItWas) {
  // A deny rule for one port of this host, and another host holding a second port.
  constexpr std::uint16_t kDenied = kPort + 100;
  // Version 1, which the Server has always found.
  start_router({.igd_v1 = true, .rules = {fmt::format("deny {0} {1}/32 {0}", kDenied, router::kHost)}});
  auto [added, out] = router::capture(fmt::format("{} -u {} -e other -a 192.168.1.3 {} {} UDP 3600",
                                                   router::program("upnpc"), router::description_url(), kPort, kPort));
  ASSERT_TRUE(added) << out;
  // Ends before the lease, which changes between readings. The entry must start with this text,
  // hence the comparison of the position with 0.
  const std::string other = fmt::format("UDP {0}->192.168.1.3:{0} 'other' '' ", kPort);
  ASSERT_EQ(dump(mappings()).find(other), 0u);

  struct Case {
    const char* name;
    std::uint16_t port;
    const char* refusal;
  };
  // The first case asks for port 40000, which the other host holds. The second asks for 40100,
  // which is free but denied by the rule, so each case meets its own error code.
  for (const Case& c : {Case{"conflict with another host", kPort, "718 (ConflictInMappingEntry)"},
                        Case{"deny rule", kDenied, "606 (Action not authorized)"}}) {
    SCOPED_TRACE(c.name);
    // Started by hand because start_server is tied to kPort and the port differs between the
    // cases.
    auto server = std::make_unique<Exe>(
        std::vector<std::string>{"start", "--state-dir", state_.string(), "--port", std::to_string(c.port)},
        dir_.path(), demo_env());
    ASSERT_TRUE(server->wait_until_catching_interrupt()) << server->out() << server->err();
    ASSERT_TRUE(server->wait_for_output("tarvo: server: otisk ")) << server->out();
    auto lines = tarvo_test::log_lines(server->out(), kTargets);
    // No Service is set, so no relay is promised.
    EXPECT_TRUE(has(lines, fmt::format("upnp: router odmítl AddPortMapping: chyba {}", c.refusal)))
        << server->out();
    stop(*server);
    // The prefix checked below is shared by the line for a withdrawn mapping and the line for a
    // failed withdrawal, so one test rules out both.
    lines = tarvo_test::log_lines(server->out(), kTargets);
    // Nothing was withdrawn: neither a deletion nor a failed attempt at one.
    for (auto& l : lines) EXPECT_FALSE(l.starts_with("upnp: mapování")) << l;
    auto entries = mappings();
    ASSERT_EQ(entries.size(), 1u) << dump(entries);
    EXPECT_EQ(dump(entries).find(other), 0u) << dump(entries);
  }
  EXPECT_EQ(net_->router_log().find("DeletePortMapping: external port"), std::string::npos) << net_->router_log();
}

TEST_F(WithMiniupnpd, ARouterStoppedMidRunFailsOnlyTheWithdrawal) {
  start_router();
  auto server = start_server();
  expect_mapped();
  net_->stop_router();
  // The stop must still end with status 0: a router that no longer answers may cost the
  // withdrawal, not the orderly exit.
  stop(*server);
  auto lines = tarvo_test::log_lines(server->out(), kTargets);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("upnp: mapování se nepodařilo zrušit: spojení s routerem: ")) << server->out();
}

TEST_F(WithMiniupnpd, ALoopbackServerAsksForNothing) {
  start_router({.igd_v1 = true});
  auto server = start_server({"--address", "127.0.0.1"});
  auto lines = tarvo_test::log_lines(server->out(), kTargets);
  EXPECT_TRUE(has(lines, fmt::format("upnp: Server naslouchá jen na 127.0.0.1, router by port předával na {}, port "
                                     "se mapovat nebude",
                                     router::kHost)))
      << server->out();
  EXPECT_FALSE(has(lines, found_line())) << server->out();
  EXPECT_EQ(dump(mappings()), "");
  stop(*server);
  // An empty list alone would not tell a refused request from none at all, so the router's log is
  // searched for the request itself.
  EXPECT_EQ(net_->router_log().find("AddPortMapping"), std::string::npos) << net_->router_log();
}

class TwoMiniupnpd : public WithMiniupnpd {
 protected:
  // The constructor runs before SetUp, which is where the number of routers is read.
  TwoMiniupnpd() { routers_ = 2; }
};

/// How often the router's log shows its description fetched from the LAN host.
std::size_t fetches(const std::string& log) {
  std::size_t n = 0;
  // Moving one past each match keeps find from returning the same one for ever.
  for (std::size_t at = 0; (at = log.find(": GET /rootDesc.xml ", at)) != std::string::npos; ++at) ++n;
  return n;
}

TEST_F(TwoMiniupnpd, TheServerMapsOnTheOneRouterThatCanWhicheverAnswersFirst) {
  // Router 1 maps (version 1); router 0 describes version 2 only, or refuses every mapping.
  const router::Config refusing{.igd_v1 = true, .rules = {"deny 0-65535 0.0.0.0/0 0-65535"}};
  const std::string refused_line =
      "upnp: router odmítl AddPortMapping: chyba 606 (Action not authorized) — zkusím další router";
  struct Case {
    const char* name;
    router::Config unusable;
    std::size_t first;  ///< the router that answers first; the other one is paused until it has
  };
  // Two kinds of unusable router, each answering first and second. The empty configuration leaves
  // `igd_v1` off, which gives the version 2 router.
  const Case cases[] = {
      {"version 2 only, first", {}, 0},
      {"version 2 only, second", {}, 1},
      {"refusing, first", refusing, 0},
      {"refusing, second", refusing, 1},
  };
  // Router 1 is started once and serves all four cases, while router 0 is started with a new
  // configuration in each.
  start_router({.igd_v1 = true}, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_router(c.unusable, 0);
    const std::size_t second = 1 - c.first;
    // Router 1 keeps running from case to case, so its log already holds older fetches. The wait
    // below looks for a change from this count, not for a count above zero.
    const std::size_t before = fetches(net_->router_log(c.first));
    // Paused before the Server starts, or the second router could be the first to answer.
    net_->pause_router(second);
    Exe server({"start", "--state-dir", state_.string(), "--port", std::to_string(kPort)}, dir_.path(), demo_env());
    // Once the Server has the first answer, the other router answers too.
    const bool answered =
        tarvo_test::eventually([&] { return fetches(net_->router_log(c.first)) != before; }, 60s);
    // Resumed before the result is checked, so a failed wait does not leave the router paused when
    // the test is torn down.
    net_->resume_router(second);
    ASSERT_TRUE(answered) << "the Server never fetched the first router's description\n" << server.out();
    ASSERT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();
    ASSERT_TRUE(server.wait_for_output("tarvo: server: otisk ")) << server.out();

    auto lines = tarvo_test::log_lines(server.out(), kTargets);
    EXPECT_TRUE(has(lines, found_line(1))) << server.out();
    EXPECT_TRUE(has(lines, mapped_line(1))) << server.out();
    // A version 2 router is never found under version 1; a refusing one answering first is tried and given up.
    EXPECT_EQ(has(lines, found_line(0)), c.unusable.igd_v1 && c.first == 0) << server.out();
    // True in the "refusing, first" case alone. When the refusing router answers second, the
    // Server already has its mapping on router 1 and never tries router 0.
    EXPECT_EQ(has(lines, refused_line), c.unusable.igd_v1 && c.first == 0) << server.out();
    EXPECT_EQ(dump(mappings(0)), "");
    expect_mapped(1);

    stop(server);
    lines = tarvo_test::log_lines(server.out(), kTargets);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), fmt::format("upnp: mapování portu {} zrušeno", kPort)) << server.out();
    EXPECT_EQ(dump(mappings(1)), "");
    // Router 0 is read after the stop too: neither the attempt nor the withdrawal may leave
    // anything on it.
    EXPECT_EQ(dump(mappings(0)), "");
  }
}

}  // namespace

// The namespace support takes the place of gtest's stock main, and what it returns becomes the
// exit status.
int main(int argc, char** argv) { return tarvo_test::netns::main(argc, argv); }
