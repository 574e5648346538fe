// The built executable with UPnP on, inside a network namespace of the test's
// own with the stand-in router: start-up maps the QUIC port, `tarvo stop`
// withdraws the mapping, and so does a start that fails after mapping.
#include "server/tests/support/exe.hpp"
#include "server/tests/support/gateway.hpp"
#include "server/tests/support/netns.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo_test::demo_env;
using tarvo_test::Exe;

class StartWithRouter : public tarvo_test::netns::Test {
 protected:
  /// The QUIC port from "server: naslouchám na 0.0.0.0:<q>", or empty.
  static std::string quic_port(const std::vector<std::string>& lines) {
    const std::string prefix = "server: naslouchám na 0.0.0.0:";
    // The first matching line wins. The port stays text because the tests paste it into expected
    // log lines and XML elements.
    for (auto& l : lines)
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    return {};
  }

  // An absent line gives lines.size(), one past the last real index. So a missing "nalezen router"
  // or "port namapován" line fails the order checks below, and equality with lines.size() asserts
  // absence.
  static std::size_t index_of(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
  }

  static constexpr const char* kTargets = "tarvo|server::upnp|server::control";
  tarvo_test::TempDir dir_{"exe-upnp"};
  // Built from dir_, so it must stay declared after it. The directory is only named here, not
  // created.
  fs::path state_ = dir_.path() / "s";
};

TEST_F(StartWithRouter, MapsTheQuicPortAndWithdrawsItOnStop) {
  // Declared before the server and so destroyed after it: the router is still there when the
  // stopping server sends its last request.
  tarvo_test::StandInGateway router;
  Exe server({"start", "--state-dir", state_.string()}, dir_.path(), demo_env());
  ASSERT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();
  ASSERT_TRUE(server.wait_for_output("tarvo: server: otisk ")) << server.out();

  // A snapshot of the output so far, cut down to kTargets. It is taken again after the exit,
  // because the withdrawal is logged during shutdown.
  auto lines = tarvo_test::log_lines(server.out(), kTargets);
  std::string q = quic_port(lines);
  ASSERT_FALSE(q.empty()) << server.out();
  auto found = index_of(lines, fmt::format("upnp: nalezen router 127.0.0.1:{}, mapuji UDP port {}", router.port(), q));
  auto mapped = index_of(lines, "upnp: port namapován, zvenčí jsem na 203.0.113.9:" + q);
  auto control = static_cast<std::size_t>(
      std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("control: naslouchám"); }) -
      lines.begin());
  EXPECT_LT(found, mapped) << server.out();
  EXPECT_LT(mapped, control) << "the mapping is settled before the control interface opens\n" << server.out();
  EXPECT_EQ(index_of(lines, "server: UPnP vypnuto přepínačem, port se mapovat nebude"), lines.size());
  EXPECT_NE(router.last_request("AddPortMapping").find("<NewExternalPort>" + q + "</NewExternalPort>"),
            std::string::npos);

  auto stop = tarvo_test::run_tarvo({"--state-dir", state_.string(), "stop"}, dir_.path());
  EXPECT_EQ(stop.out, "Server se ukončuje\n") << stop.err;
  // The withdrawal is part of shutdown, so the router's record and the final log lines are read
  // after the process has ended.
  auto ended = server.wait_exit(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0) << server.err();
  auto actions = router.actions();
  ASSERT_FALSE(actions.empty());
  // Being last matters: a mapping added again after the withdrawal would outlive the server.
  EXPECT_EQ(actions.back(), "DeletePortMapping");
  EXPECT_NE(router.last_request("DeletePortMapping").find("<NewExternalPort>" + q + "</NewExternalPort>"),
            std::string::npos);
  lines = tarvo_test::log_lines(server.out(), kTargets);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "upnp: mapování portu " + q + " zrušeno") << server.out();
  EXPECT_FALSE(fs::exists(state_ / "control.json"));
}

TEST_F(StartWithRouter, AStartThatFailsAfterMappingWithdrawsIt) {
  tarvo_test::StandInGateway router;
  // A directory where the access file goes: the control interface cannot start.
  fs::create_directories(state_ / "control.json");
  // This start ends by itself, so its whole output is at hand without waiting for the process or
  // signalling it.
  auto r = tarvo_test::run_tarvo({"start", "--state-dir", state_.string()}, dir_.path(), demo_env());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: zápis " + (state_ / "control.json").string())) << r.err;
  auto lines = tarvo_test::log_lines(r.out, kTargets);
  std::string mapped_prefix = "upnp: port namapován, zvenčí jsem na 203.0.113.9:";
  auto mapped = std::find_if(lines.begin(), lines.end(), [&](auto& l) { return l.starts_with(mapped_prefix); });
  ASSERT_NE(mapped, lines.end()) << r.out;
  // The port is cut from the mapping line, which ties the withdrawal expected below to the mapping
  // that was really made.
  std::string q = mapped->substr(mapped_prefix.size());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "upnp: mapování portu " + q + " zrušeno") << r.out;
  auto actions = router.actions();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), "DeletePortMapping");
}

TEST_F(StartWithRouter, NoUpnpSendsNothing) {
  tarvo_test::StandInGateway router;
  Exe server({"start", "--no-upnp", "--state-dir", state_.string()}, dir_.path(), demo_env());
  ASSERT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();
  // Sent after the wait above, because an interrupt that arrives before the handler is installed
  // would kill the process and spoil the exit status.
  server.signal(SIGINT);
  auto ended = server.wait_exit(60s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0);
  // No search and no action: the option must stop discovery too, not just the mapping request.
  EXPECT_TRUE(router.searches().empty());
  EXPECT_TRUE(router.actions().empty());
}

}  // namespace

// The namespace support supplies main in place of gtest's stock one, as the fixture's tests run
// inside a network namespace.
int main(int argc, char** argv) { return tarvo_test::netns::main(argc, argv); }
