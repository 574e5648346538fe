// A new user's first runs of the built executable: the agent host that comes
// with the build and with an install, the port a restart keeps, and what the
// subcommands say while a Server is still starting.
#include "server/tests/support/exe.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo_test::children_of;
using tarvo_test::demo_env;
using tarvo_test::Exe;
using tarvo_test::run_tarvo;

// Both come from macros set at compile time. The build directory gives what is run and installed,
// the source directory the fixtures and the files the build is compared with.
const fs::path kBuild = TARVO_BINARY_DIR;
const fs::path kSource = TARVO_SOURCE_DIR;

/// What `command` prints on standard output (its standard error dropped).
std::string output_of(const std::string& command) {
  std::string out;
  // The command goes through the shell, so callers put single quotes around the paths in it. If
  // popen fails the result is empty, and the exit status from pclose is dropped, so callers judge
  // success by the text or by the files left behind.
  if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
    // fread returns 0 at the end of the output and on an error, and either ends the loop.
    // Appending by count rather than as a C string keeps NUL bytes.
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

/// The environment of a user whose `claude` (a stand-in on PATH) says it is logged in.
std::map<std::string, std::string> logged_in_env(const fs::path& bin) {
  // A link that is already there makes create_symlink fail into `ec`, which is not looked at, so a
  // second call for the same directory still returns the environment.
  fs::create_directories(bin);
  std::error_code ec;
  fs::create_symlink(kSource / "server/tests/fixtures/fake-claude", bin / "claude", ec);
  // `bin` goes before the inherited PATH, so `claude` resolves to the link, while other programs
  // such as `node` are still found in the directories behind it.
  return {{"NO_COLOR", "1"},
          {"PATH", bin.string() + ":" + std::getenv("PATH")},
          {"FAKE_CLAUDE_ANSWER", R"({"loggedIn":true})"}};
}

/// The command line of process `pid`, its words joined by spaces.
std::string command_line(int pid) {
  // The kernel ends each argument with a NUL, so "node\0/x/index.mjs\0" becomes "node /x/index.mjs
  // " with a space at the end. That is why the caller searches the text instead of comparing it
  // whole.
  std::string raw = tarvo_test::read("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

/// The port of "server: naslouchám na 127.0.0.1:<port>", 0 when not logged.
std::uint16_t listening_port(const std::string& out) {
  std::smatch m;
  if (!std::regex_search(out, m, std::regex(R"(server: naslouchám na 127\.0\.0\.1:(\d+))"))) return 0;
  return static_cast<std::uint16_t>(std::stoul(m[1]));
}

/// Stops `server` by the interrupt key and expects an orderly end.
void stop(Exe& server) {
  // Call this only once the server catches the interrupt: before its handler is in place, SIGINT
  // would end the process by default and there would be no exit status 0.
  server.signal(SIGINT);
  auto ended = server.wait_exit(30s);
  // An ASSERT returns from this helper alone, and the calling test runs on. It has to come before
  // `*ended`, which holds nothing if the 30 seconds ran out.
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0) << server.out() << server.err();
}

TEST(FirstRun, TheExecutablesTargetBringsTheAgentHostWithItsSdk) {
  // The target scripts/run builds: its inputs include the agent host's copy.
  std::smatch target;
  // The target's name is taken from the script itself, so the graph check below follows the target
  // that users really build.
  std::string run = tarvo_test::read(kSource / "scripts/run");
  ASSERT_TRUE(std::regex_search(run, target, std::regex(R"(--target (\w+))"))) << run;
  EXPECT_EQ(target[1], "tarvo");
  // Skipping leaves the whole test, so with another generator the start of the server further down
  // is not tried either.
  if (!fs::exists(kBuild / "build.ninja")) GTEST_SKIP() << "the target graph is read from ninja";
  std::string inputs = output_of("ninja -C '" + kBuild.string() + "' -t inputs " + std::string(target[1]));
  // The newline in the needle ties the match to the end of a line: an input that merely has
  // "agent_host" in the middle of its path does not count.
  EXPECT_NE(inputs.find("agent_host\n"), std::string::npos) << inputs;
  const fs::path host = kBuild / "agent-host";
  EXPECT_TRUE(fs::exists(host / "node_modules/@anthropic-ai/claude-agent-sdk/package.json"));
  // With the lock beside it, the missing-SDK advice (`npm ci` there) works.
  EXPECT_EQ(tarvo_test::read(host / "package-lock.json"), tarvo_test::read(kSource / "agent-host/package-lock.json"));

  tarvo_test::TempDir dir("first-run");
  fs::create_directories(dir.path() / "project");
  Exe server({"start", "--no-upnp", "--address", "127.0.0.1", "--dir", (dir.path() / "project").string(),
              "--state-dir", (dir.path() / "s").string()},
             dir.path(), logged_in_env(dir.path() / "bin"));
  ASSERT_TRUE(server.wait_for_output("agent: hostitel připraven")) << server.out() << server.err();
  ASSERT_TRUE(server.wait_until_catching_interrupt());
  EXPECT_EQ(server.out().find("ukázkový režim"), std::string::npos) << server.out();
  EXPECT_EQ(server.out().find("Chybí Claude Agent SDK"), std::string::npos) << server.out();
  auto status = run_tarvo({"status", "--state-dir", (dir.path() / "s").string()}, dir.path());
  EXPECT_EQ(status.status, 0) << status.err;
  // The needle spans two lines, so "Idle" must end its line and the "Relace" line must follow
  // directly. Anything added after "Idle" fails the check.
  EXPECT_NE(status.out.find("Stav Agenta      : Idle\nRelace"), std::string::npos) << status.out;
  stop(server);
}

TEST(FirstRun, AnInstalledTarvoFindsItsAgentHostAndACopyAloneSaysWhereItLooked) {
  tarvo_test::TempDir dir("first-run");
  const fs::path prefix = dir.path() / "prefix", project = dir.path() / "project";
  fs::create_directories(project);
  // Neither the exit status nor the error output of the install is seen here, so the two file
  // checks below decide whether it worked.
  auto install = output_of("cmake --install '" + kBuild.string() + "' --prefix '" + prefix.string() + "'");
  ASSERT_TRUE(fs::exists(prefix / "bin/tarvo")) << install;
  ASSERT_TRUE(fs::exists(prefix / "lib/tarvo/agent-host/node_modules/@anthropic-ai/claude-agent-sdk/package.json"));

  {
    // The server of this block and the copied one below share the state directory "s", so this one
    // must have ended before the other starts.
    Exe server({"start", "--no-upnp", "--address", "127.0.0.1", "--dir", project.string(), "--state-dir",
                (dir.path() / "s").string()},
               dir.path(), logged_in_env(dir.path() / "bin"), {}, prefix / "bin/tarvo");
    ASSERT_TRUE(server.wait_for_output("agent: hostitel připraven")) << server.out() << server.err();
    ASSERT_TRUE(server.wait_until_catching_interrupt());
    // The host is known to be ready by now, so it is among the server's children. The path is
    // compared as text: joining paths does not fold "bin/..", so the needle has the same unfolded
    // form as the command line.
    std::string hosts;
    for (int pid : children_of(server.pid())) hosts += command_line(pid) + "\n";
    EXPECT_NE(hosts.find("node " + (prefix / "bin/../lib/tarvo/agent-host/index.mjs").string()), std::string::npos)
        << hosts;
    stop(server);
  }

  // The executable copied alone: one clear reason, no stack trace, no restarts.
  const fs::path copy = dir.path() / "copy";
  fs::create_directories(copy);
  fs::copy_file(prefix / "bin/tarvo", copy / "tarvo");
  Exe server({"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir", (dir.path() / "s").string()},
             dir.path(), demo_env(), {}, copy / "tarvo");
  ASSERT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();
  // Taking the last line demands that the reason is also the final thing logged during start-up.
  // It names the path beside the copied executable, which shows where the host was looked for.
  auto lines = tarvo_test::log_lines(server.out());
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("server: Agent není k dispozici — spuštění hostitele Agenta (node): hostitel "
                                       "Agenta " + (copy / "agent-host/index.mjs").string() + " neexistuje"))
      << lines.back();
  EXPECT_NE(lines.back().find("--agent"), std::string::npos) << lines.back();
  stop(server);
  // These checks come after the stop, so they cover the whole life of the process, its shutdown
  // included.
  EXPECT_EQ(server.out().find("node:internal"), std::string::npos) << server.out();
  EXPECT_EQ(server.out().find("vzdávám"), std::string::npos) << server.out();
  EXPECT_EQ(server.out().find("hostitel spuštěn znovu"), std::string::npos) << server.out();
}

TEST(FirstRun, ARestartListensOnThePortOfTheFirstStart) {
  tarvo_test::TempDir dir("first-run");
  const fs::path state = dir.path() / "s";
  // Runs one full start and stop and returns everything the server printed. The state directory
  // outlives each run, which is what carries the port to the next one.
  auto run = [&](std::vector<std::string> more = {}) {
    std::vector<std::string> args{"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir", state.string()};
    args.insert(args.end(), more.begin(), more.end());
    auto server = std::make_unique<Exe>(args, dir.path(), demo_env());
    // EXPECT, because the lambda returns a string and an ASSERT works only in a function returning
    // void.
    EXPECT_TRUE(server->wait_until_catching_interrupt()) << server->out() << server->err();
    stop(*server);
    return server->out();
  };
  const std::uint16_t first = listening_port(run());
  // Without this check two runs that logged no port would both give 0 and pass as equal below.
  ASSERT_NE(first, 0);
  EXPECT_EQ(tarvo_test::read(state / "server.port"), std::to_string(first) + "\n");
  auto again = run();
  EXPECT_EQ(listening_port(again), first) << again;
  EXPECT_EQ(again.find("spárovat znovu"), std::string::npos) << again;

  // A port given on the command line is used and not kept.
  auto given = run({"--port", "0"});
  EXPECT_NE(listening_port(given), 0);
  EXPECT_EQ(tarvo_test::read(state / "server.port"), std::to_string(first) + "\n");

  // Taken meanwhile: another port, a warning, and that one kept from now on.
  boost::asio::io_context io;
  // The constructor binds at once, so the io_context never has to run. The socket lives to the end
  // of the test and so holds the port during the whole next run.
  boost::asio::ip::udp::socket taken(io, {boost::asio::ip::make_address("127.0.0.1"), first});
  auto moved = run();
  const std::uint16_t second = listening_port(moved);
  EXPECT_NE(second, 0);
  EXPECT_NE(second, first);
  // The reason in brackets and the program path before " pair" can differ between machines, so
  // only the fixed text around them is matched, together with the old port and the state
  // directory.
  auto warned = tarvo_test::log_lines(moved);
  EXPECT_TRUE(std::any_of(warned.begin(), warned.end(), [&](const std::string& l) {
    return l.starts_with("server: port " + std::to_string(first) + " z minulého běhu nelze použít (") &&
           l.find("telefony spárované bez Služby je třeba spárovat znovu (`") != std::string::npos &&
           l.find(" pair --state-dir " + state.string() + "`)") != std::string::npos;
  })) << moved;
  EXPECT_EQ(tarvo_test::read(state / "server.port"), std::to_string(second) + "\n");
}

TEST(FirstRun, AConfigurationFilesPortZeroKeepsThePortAsNoPortDoes) {
  tarvo_test::TempDir dir("first-run");
  const fs::path state = dir.path() / "s", config = dir.path() / "tarvo.json";
  tarvo_test::write(config, R"({"listen_port": 0})");
  // Unlike `--port 0` in the test above, which leaves server.port alone, a zero in the
  // configuration file must have the chosen port saved and then used again.
  auto run = [&] {
    Exe server({"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir", state.string(), "--config",
                config.string()},
               dir.path(), demo_env());
    EXPECT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();
    stop(server);
    return server.out();
  };
  const std::uint16_t first = listening_port(run());
  ASSERT_NE(first, 0);
  EXPECT_EQ(tarvo_test::read(state / "server.port"), std::to_string(first) + "\n");
  auto again = run();
  EXPECT_EQ(listening_port(again), first) << again;
}

TEST(FirstRun, SubcommandsSayTheServerIsStartingAndTheFirstScanIsLogged) {
  tarvo_test::TempDir dir("first-run");
  const fs::path state = dir.path() / "s", project = dir.path() / "project";
  // Spreads 20 notes over four directories, five in each: i = 7 gives d3/n7.md. The same 20 must
  // appear in the scan's log line at the end.
  for (int i = 0; i < 20; ++i) tarvo_test::write(project / fmt::format("d{}/n{}.md", i % 4, i), "# poznámka\n");
  // The login probe's stand-in holds start-up until the test lets it go.
  const fs::path release = dir.path() / "release", probe = dir.path() / "slow-claude";
  tarvo_test::write(probe, "#!/bin/sh\nwhile [ ! -e '" + release.string() +
                               "' ]; do sleep 0.05; done\nprintf '{\"loggedIn\":true}'\n");
  // The script is started as a program, so it needs the execute bit.
  fs::permissions(probe, fs::perms::owner_all);
  auto env = demo_env();
  env["TARVO_CLAUDE"] = probe.string();
  Exe server({"start", "--no-upnp", "--address", "127.0.0.1", "--dir", project.string(), "--state-dir",
              state.string(), "--agent", "node", (kSource / "server/tests/fixtures/scripted-host.mjs").string()},
             dir.path(), env);

  auto remote = [&](std::string command) {
    return run_tarvo({command, "--state-dir", state.string()}, dir.path());
  };
  const std::string starting =
      "Error: Server s adresářem stavu " + state.string() + " se teprve spouští (nebo právě končí); zkus to za chvíli\n";
  // Until the Server holds its state directory, nothing runs there.
  tarvo_test::Ran status;
  // Retries only while the answer is that no Server runs. Any other answer ends the loop, and
  // after 30 seconds the last answer is kept, so the checks below report it.
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    status = remote("status");
    if (status.err != starting && status.err.starts_with("Error: Server neběží")) continue;
    break;
  }
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.err, starting);
  auto pair = remote("pair");
  EXPECT_EQ(pair.status, 1);
  EXPECT_EQ(pair.err, starting);
  // An access file an earlier, killed run left behind does not change that.
  tarvo_test::write(state / "control.json", R"({"port":1,"token":"old"})");
  EXPECT_EQ(remote("status").err, starting);

  // Creating the file is the signal. The script looks for it every 0.05 s, then prints the login
  // answer and lets start-up go on.
  tarvo_test::write(release, "");
  ASSERT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();
  EXPECT_EQ(remote("status").status, 0);
  auto lines = tarvo_test::log_lines(server.out(), "tarvo|server::documents");
  auto at = [&](const std::string& start) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
  };
  auto began = at("documents: prohledávám " + project.string());
  auto done = at("documents: prohledáno za ");
  auto listening = at("server: naslouchám na ");
  // `at` gives lines.end() when nothing matches, so these two must hold before the iterators are
  // compared and `*done` is read. Comparing iterators of one vector compares places in the log:
  // the scan begins, then ends, then the Server listens.
  ASSERT_NE(began, lines.end()) << server.out();
  ASSERT_NE(done, lines.end()) << server.out();
  EXPECT_LT(began, done);
  EXPECT_LT(done, listening);
  EXPECT_TRUE(std::regex_match(*done, std::regex(R"(documents: prohledáno za \d+\.\d s: 20 dokumentů, přečteno 0 MB)")))
      << *done;
  stop(server);
}

}  // namespace
