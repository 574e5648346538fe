// The built executable, run as a user runs it.
#include "server/tests/support/exe.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include <signal.h>

namespace {

namespace fs = std::filesystem;
using tarvo_test::run_tarvo;

// The digest comes from the system's sha256sum tool, not from the project's own code, so the test
// compares the executable's fingerprint with an independent result. The path goes to the shell in
// single quotes, so it must not contain one itself.
std::string sha256sum(const fs::path& file) {
  std::string out;
  if (FILE* p = ::popen(("sha256sum '" + file.string() + "'").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // The tool prints the hex digest, then spaces and the path, so the cut at the first space keeps
  // the digest. With no output, the result is an empty string.
  return out.substr(0, out.find(' '));
}

TEST(Executable, VersionHelpAndCommandLineErrors) {
  tarvo_test::TempDir dir("exe");
  auto version = run_tarvo({"--version"}, dir.path());
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarvo 0.1.0\n");

  // No arguments at all counts as a command line error: status 2, with the usage on stderr and
  // nothing on stdout.
  auto bare = run_tarvo({}, dir.path());
  EXPECT_EQ(bare.status, 2);
  EXPECT_TRUE(bare.out.empty());
  EXPECT_NE(bare.err.find("Usage: tarvo"), std::string::npos);

  // Both rows keep the bad value at index 2, because the loop looks for args[2] in the error text.
  // 70000 is above 65535, the highest port.
  for (auto args : {std::vector<std::string>{"start", "--port", "70000"},
                    std::vector<std::string>{"pair", "--validity", "-1"}}) {
    auto r = run_tarvo(args, dir.path());
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find(args[2]), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "state"));
}

TEST(Executable, FingerprintCreatesTheIdentityOnce) {
  tarvo_test::TempDir dir("exe");
  auto first = run_tarvo({"--state-dir", "s", "fingerprint"}, dir.path());
  ASSERT_EQ(first.status, 0) << first.err;
  std::string fp = sha256sum(dir.path() / "s" / "identity.cert");
  // 64 hex digits are the 256 bits of a SHA-256. The check also stops the test when sha256sum gave
  // nothing, before an empty string is used as the expected fingerprint.
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(first.out, "Identita Serveru vytvořena v s\n" + fp + "\n");
  EXPECT_TRUE(first.err.empty());

  // The option now follows the subcommand, so both positions are covered. The creation line is
  // absent this time, and the same fingerprint shows that the stored identity was loaded.
  auto second = run_tarvo({"fingerprint", "--state-dir", "s"}, dir.path());
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(second.out, fp + "\n");

  // Half an identity is refused and left as it is.
  fs::remove(dir.path() / "s" / "identity.key");
  auto broken = run_tarvo({"--state-dir", "s", "fingerprint"}, dir.path());
  EXPECT_EQ(broken.status, 1);
  EXPECT_TRUE(broken.err.starts_with("Error: identita je neúplná")) << broken.err;
  // A newly made key would not belong to the certificate that is still there, so the failed run
  // must not have written one.
  EXPECT_FALSE(fs::exists(dir.path() / "s" / "identity.key"));
}

TEST(Executable, StartFailsOnBadSettingsBeforeAnythingIsLogged) {
  tarvo_test::TempDir dir("exe");
  auto bad_config = dir.path() / "bad.json";
  // A lone opening brace is incomplete JSON. The file is closed before the run so that the
  // buffered byte is on disk when the executable reads it.
  std::FILE* f = std::fopen(bad_config.c_str(), "w");
  std::fputs("{", f);
  std::fclose(f);
  auto r = run_tarvo({"start", "--no-upnp", "--config", bad_config.string()}, dir.path(), {{"NO_COLOR", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.out.empty()) << "nothing is logged before logging is set up";
  EXPECT_TRUE(r.err.starts_with("Error: konfigurace ")) << r.err;
  EXPECT_NE(r.err.find("\n\nCaused by:\n    "), std::string::npos) << r.err;

  auto missing = run_tarvo({"start", "--no-upnp", "--dir", "nowhere"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("nowhere"), std::string::npos) << missing.err;
}

}  // namespace

namespace {

namespace fs = std::filesystem;

using tarvo_test::children_of;
using tarvo_test::demo_env;
using tarvo_test::gone;

// SIGKILL cannot be caught, so the Server gets no chance to stop its children; they have to end
// without its help.
TEST(Server, AgentHostDiesWithAKilledServer) {
  tarvo_test::TempDir dir("exe");
  tarvo_test::Exe server({"start", "--no-upnp", "--state-dir", (dir.path() / "s").string()}, dir.path(),
                         demo_env());
  ASSERT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();
  // Collected while the Server lives: once it is dead, its children have another parent and can't
  // be found through its pid.
  auto hosts = children_of(server.pid());
  ASSERT_FALSE(hosts.empty()) << "the agent host runs in demo mode too";
  server.signal(SIGKILL);
  server.wait_exit(std::chrono::seconds(30));
  for (int host : hosts) EXPECT_TRUE(gone(host)) << host;
}

TEST(Server, DemoStartLogsInOrderAndStopsOnInterrupt) {
  tarvo_test::TempDir dir("exe");
  auto state = dir.path() / "s";
  // The first run creates the identity and the welcome conversation in the state directory; the
  // second must find them there and log neither creation line.
  for (int run = 0; run < 2; ++run) {
    tarvo_test::Exe server({"start", "--no-upnp", "--state-dir", state.string()}, dir.path(), demo_env());
    ASSERT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();
    // A second Server on the same state directory is refused.
    auto second = tarvo_test::run_tarvo({"start", "--no-upnp", "--state-dir", state.string()}, dir.path(),
                                        demo_env());
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find(state.string()), std::string::npos) << second.err;

    auto hosts = children_of(server.pid());
    server.signal(SIGINT);
    auto status = server.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << server.err();
    for (int host : hosts) EXPECT_TRUE(gone(host)) << host;
    auto lines = tarvo_test::log_lines(server.out(), "tarvo|server::control");
    // The entries are prefixes, since line ends such as ports and fingerprints vary. Run 0 expects
    // 2 + 2 + 8 = 12 lines, run 1 expects 10.
    std::vector<std::string> expected_start = {"server: ukázkový režim — ", "server: místo projektu se zrcadlí průvodce v " + (state / "guide").string()};
    if (run == 0) expected_start.push_back("identity: vytvořena, otisk ");
    if (run == 0) expected_start.push_back("server: naseedována uvítací Konverzace průvodce");
    for (auto l : {"server: UPnP vypnuto přepínačem, port se mapovat nebude",
                   "server: Služba nenakonfigurována, naslouchám jen přímo", "control: naslouchám na 127.0.0.1:",
                   "server: naslouchám na 0.0.0.0:",
                   "server: Pracovní adresář ", "server: otisk ", "server: žádný spárovaný Klient — spusť `",
                   "server: ukončuji (Ctrl-C)"})
      expected_start.push_back(l);
    // Equal sizes keep the indexing below in range and make an extra or missing line fail the
    // test.
    ASSERT_EQ(lines.size(), expected_start.size()) << server.out();
    for (std::size_t i = 0; i < lines.size(); ++i)
      EXPECT_TRUE(lines[i].starts_with(expected_start[i])) << lines[i];
    // Fourth from the end, before the fingerprint, the pairing hint and the shutdown line: index 8
    // of 12 in run 0, 6 of 10 in run 1. Here the whole line must match, not just its start.
    EXPECT_EQ(lines[lines.size() - 4], "server: Pracovní adresář " + (state / "guide").string());
    EXPECT_FALSE(fs::exists(state / "control.json"));
  }
  // Still one after two runs, so the second start did not seed the welcome conversation again.
  int conversations = 0;
  for (auto& e : fs::directory_iterator(state / "conversations")) conversations += e.is_directory();
  EXPECT_EQ(conversations, 1);
  EXPECT_TRUE(fs::exists(state / "guide" / "docs" / "login.md"));
}

TEST(Server, AddressesAndLogFilters) {
  tarvo_test::TempDir dir("exe");
  // An IPv6 address without brackets is a command line error; the first case below passes the same
  // address in brackets and starts.
  auto bad = tarvo_test::run_tarvo({"start", "--no-upnp", "--address", "::1"}, dir.path(), demo_env());
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(bad.err.starts_with("error: --address: adresa „::1\" není IP adresa")) << bad.err;

  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    // Empty means stderr is not checked. The two flags work both ways: false requires that no such
    // line appears.
    std::string err_has;
    bool tarvo_info;
    bool tarvo_warn;
  };
  // In the fifth row the option asks for debug and TARVO_LOG for warn; INFO lines must be absent,
  // so the variable wins over the option.
  const Case cases[] = {
      {{"--address", "[::1]"}, {}, "", true, true},
      {{"--address", "127.0.0.1", "--log", "server::control=debug"}, {}, "", false, false},
      // Nothing left but a level would be missing: the default one applies.
      {{"--address", "127.0.0.1", "--log", "server=loud"}, {}, "ignoring `server=loud`: ", true, true},
      {{"--address", "127.0.0.1", "--log", "server=loud"}, {}, "\nno level left in the log filter: using the default, info\n",
       true, true},
      {{"--address", "127.0.0.1", "--log", "debug"}, {{"TARVO_LOG", "warn"}}, "", false, true},
      {{"--address", "127.0.0.1", "--log", "warn"}, {{"TARVO_LOG", "warn,x=bogus"}}, "", false, true},
  };
  for (auto& c : cases) {
    // All cases share one state directory, so each Server has to exit before the next starts, or
    // the next would be refused.
    std::vector<std::string> args = {"start", "--no-upnp", "--state-dir", (dir.path() / "s").string()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    tarvo_test::Exe server(args, dir.path(), demo_env(c.env));
    ASSERT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();
    server.signal(SIGINT);
    auto status = server.wait_exit(std::chrono::seconds(30));
    ASSERT_TRUE(status) << c.args.back();
    EXPECT_EQ(*status, 0) << server.err();
    auto out = server.out();
    EXPECT_EQ(out.find(" INFO tarvo: ") != std::string::npos, c.tarvo_info) << c.args.back() << "\n" << out;
    EXPECT_EQ(out.find(" WARN tarvo: ") != std::string::npos, c.tarvo_warn) << c.args.back() << "\n" << out;
    if (!c.err_has.empty()) {
      EXPECT_NE(server.err().find(c.err_has), std::string::npos) << server.err();
    }
    // Relies on every row starting with --address, which puts the address at index 1.
    if (c.args[1] == "[::1]") {
      EXPECT_NE(out.find("naslouchám na [::1]:"), std::string::npos) << out;
    }
  }
}

}  // namespace
