// The built executable as a new user reads it: settings that cannot work
// refused before anything starts, with the option or key named; mistakes in
// the log filter and the configuration file named; log lines coloured only
// on a terminal; an orderly stop that ends without a warning.
#include "server/tests/support/exe.hpp"
#include "server/tests/support/terminal.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarvo_test::Exe;
using tarvo_test::run_tarvo;

const std::string kFingerprint(64, 'a');

/// A Server in demo mode in `dir` with `more` options, stopped by the
/// interrupt key once its main loop runs.
tarvo_test::Ran start_and_stop(const fs::path& dir, std::vector<std::string> more,
                               std::map<std::string, std::string> env = tarvo_test::demo_env()) {
  std::vector<std::string> args = {"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir",
                                   (dir / "state").string(), "--dir", dir.string()};
  args.insert(args.end(), more.begin(), more.end());
  Exe server(args, dir, std::move(env));
  EXPECT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();
  server.signal(SIGINT);
  auto status = server.wait_exit(30s);
  EXPECT_TRUE(status);
  return {status.value_or(-1), server.out(), server.err()};
}

/// The same on a pseudo terminal: what it wrote there, standard output and
/// error together; nothing when it did not end within a minute.
std::optional<std::string> start_and_stop_on_terminal(const fs::path& dir, std::map<std::string, std::string> env) {
  bool interrupted = false;
  return tarvo_test::run_on_terminal(
      {"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir", (dir / "state").string(), "--dir", dir.string()},
      dir, env, [&](const std::string& out, pid_t pid) {
        // The last start-up line: the main loop is about to run.
        if (!interrupted && out.find("žádný spárovaný Klient") != std::string::npos) {
          ::kill(pid, SIGINT);
          interrupted = true;
        }
      });
}

TEST(ExeUserMessages, ServiceSettingsThatCannotWorkAreRefusedBeforeAnythingStarts) {
  tarvo_test::TempDir dir("exe-user-messages");
  const fs::path config = dir.path() / "tarvo.json";
  struct Case {
    std::string file;  ///< the configuration file's text, none when empty
    std::vector<std::string> options;
    std::string named;  ///< what the error must name
  };
  const std::vector<Case> cases = {
      {"", {"--service", "sluzba.example:4433", "--service-fingerprint", kFingerprint}, "--service: adresa Služby"},
      {"", {"--service", "203.0.113.7:4433", "--service-fingerprint", "xyz"}, "--service-fingerprint: otisk Služby"},
      {R"({"service_address": "203.0.113.7", "service_fingerprint": ")" + kFingerprint + "\"}",
       {},
       "klíč service_address v konfiguraci " + config.string()},
      {R"({"service_address": "203.0.113.7:4433", "service_fingerprint": "ABC"})",
       {},
       "klíč service_fingerprint v konfiguraci " + config.string()},
  };
  for (const auto& c : cases) {
    const fs::path state = dir.path() / "state";
    std::vector<std::string> args = {"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir", state.string(),
                                     "--dir", dir.path().string()};
    if (!c.file.empty()) {
      tarvo_test::write(config, c.file);
      args.insert(args.end(), {"--config", config.string()});
    }
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto ran = run_tarvo(args, dir.path(), tarvo_test::demo_env());
    EXPECT_EQ(ran.status, 2) << c.named << "\n" << ran.err;
    EXPECT_NE(ran.err.find(c.named), std::string::npos) << ran.err;
    EXPECT_EQ(ran.out, "") << c.named;  // no log line: nothing started
    EXPECT_FALSE(fs::exists(state)) << c.named;
    fs::remove(config);
  }
  // A good command-line value overrides a bad key of the file.
  tarvo_test::write(config, R"({"service_fingerprint": "xyz"})");
  auto overridden = run_tarvo({"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir",
                               (dir.path() / "state").string(), "--dir", "nowhere", "--config",
                               config.string(), "--service-fingerprint", kFingerprint},
                              dir.path(), tarvo_test::demo_env());
  EXPECT_EQ(overridden.status, 1) << overridden.err;  // it got as far as the working directory
  EXPECT_NE(overridden.err.find("Error: Pracovní adresář nowhere neexistuje"), std::string::npos) << overridden.err;
}

TEST(ExeUserMessages, ConfigurationMistakesNameTheirKey) {
  tarvo_test::TempDir dir("exe-user-messages");
  const fs::path config = dir.path() / "tarvo.json";
  tarvo_test::write(config, R"({"listen_port": 70000})");
  auto refused = run_tarvo({"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir",
                            (dir.path() / "state").string(), "--dir", dir.path().string(), "--config", config.string()},
                           dir.path(), tarvo_test::demo_env());
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Error: konfigurace " + config.string() +
                             " není platný JSON\n\nCaused by:\n    listen_port: invalid value: integer `70000`, "
                             "expected u16\n");
  EXPECT_EQ(refused.out, "");

  // A misspelt key: the start goes on, and the log says which key did nothing.
  tarvo_test::write(config, R"({"listen_prot": 5000})");
  auto started = start_and_stop(dir.path(), {"--config", config.string()});
  EXPECT_EQ(started.status, 0) << started.err;
  auto warned = tarvo_test::log_lines(started.out);
  EXPECT_NE(std::find(warned.begin(), warned.end(),
                      "server: konfigurace " + config.string() + " má neznámý klíč \u201Elisten_prot\", nevšímám si ho"),
            warned.end())
      << started.out;
}

TEST(ExeUserMessages, LogFilterMistakesAreNamedAndWarningMeansWarn) {
  tarvo_test::TempDir dir("exe-user-messages");
  const std::string names_nothing =
      "neither a level (off, error, warn, info, debug or trace) nor a target the Server logs under\n";
  // `warning` is warn; the variable's word that names nothing is said, and
  // the variable is ignored.
  auto warning = start_and_stop(dir.path(), {"--log", "warning"}, tarvo_test::demo_env({{"TARVO_LOG", "nonsense"}}));
  EXPECT_EQ(warning.status, 0) << warning.err;
  EXPECT_EQ(warning.err, "ignoring TARVO_LOG: `nonsense` is " + names_nothing);
  EXPECT_NE(warning.out.find(" WARN tarvo: server: žádný spárovaný Klient"), std::string::npos) << warning.out;
  EXPECT_EQ(warning.out.find(" INFO "), std::string::npos) << warning.out;

  // Nothing valid left: the default level, so start-up logs what it logs
  // without --log (the ports aside: each run has its own, so none is
  // taken meanwhile).
  auto nonsense = start_and_stop(dir.path(), {"--port", "0", "--log", "nonsense"});
  EXPECT_EQ(nonsense.status, 0) << nonsense.err;
  EXPECT_EQ(nonsense.err, "ignoring `nonsense`: " + names_nothing +
                              "no level left in the log filter: using the default, info\n");
  EXPECT_NE(nonsense.out.find(" WARN tarvo: server: žádný spárovaný Klient"), std::string::npos) << nonsense.out;
  auto plain = start_and_stop(dir.path(), {"--port", "0"});
  EXPECT_EQ(plain.err, "");
  auto shape = [](const std::string& out) {
    auto lines = tarvo_test::log_lines(out, "tarvo|server::control");
    for (auto& line : lines) line = std::regex_replace(line, std::regex("127\\.0\\.0\\.1:[0-9]+"), "127.0.0.1:N");
    return lines;
  };
  EXPECT_EQ(shape(nonsense.out), shape(plain.out)) << nonsense.out << "\n" << plain.out;

  // A misspelt target is named; the level before it still applies.
  auto misspelt = start_and_stop(dir.path(), {"--log", "warn,server::sesion=debug"});
  EXPECT_EQ(misspelt.status, 0) << misspelt.err;
  EXPECT_EQ(misspelt.err,
            "ignoring `server::sesion=debug`: `server::sesion` is not a target the Server logs under\n");
  EXPECT_NE(misspelt.out.find(" WARN tarvo: server: žádný spárovaný Klient"), std::string::npos) << misspelt.out;
  EXPECT_EQ(misspelt.out.find(" INFO "), std::string::npos) << misspelt.out;
}

TEST(ExeUserMessages, LogLinesAreColouredOnlyOnATerminal) {
  tarvo_test::TempDir dir("exe-user-messages");
  const fs::path log = dir.path() / "tarvo.log";
  // `tarvo start … > tarvo.log`, with NO_COLOR empty, which allows colour.
  {
    Exe server({"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir", (dir.path() / "state").string(),
                "--dir", dir.path().string()},
               dir.path(), tarvo_test::demo_env({{"NO_COLOR", ""}}),
               {"sh", "-c", "exec \"$0\" \"$@\" > '" + log.string() + "'"});
    // The shell may catch the interrupt itself until it has run tarvo: the
    // last start-up line comes from tarvo.
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until &&
         tarvo_test::read(log).find("žádný spárovaný Klient") == std::string::npos;)
      std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(server.wait_until_catching_interrupt()) << tarvo_test::read(log) << server.err();
    server.signal(SIGINT);
    EXPECT_EQ(server.wait_exit(30s), 0) << server.err();
  }
  const std::string written = tarvo_test::read(log);
  EXPECT_NE(written.find(" INFO tarvo: server: otisk "), std::string::npos) << written;
  EXPECT_EQ(written.find('\x1b'), std::string::npos) << written;

  auto env = tarvo_test::demo_env({{"TERM", "xterm-256color"}});
  env["NO_COLOR"] = "";
  auto coloured = start_and_stop_on_terminal(dir.path(), env);
  ASSERT_TRUE(coloured) << "tarvo start on a pseudo terminal did not end";
  EXPECT_NE(coloured->find("\x1b[33m WARN\x1b[0m"), std::string::npos) << *coloured;
  env["NO_COLOR"] = "1";
  auto plain = start_and_stop_on_terminal(dir.path(), env);
  ASSERT_TRUE(plain) << "tarvo start on a pseudo terminal did not end";
  EXPECT_NE(plain->find(" WARN tarvo: server: žádný spárovaný Klient"), std::string::npos) << *plain;
  EXPECT_EQ(plain->find('\x1b'), std::string::npos) << *plain;
}

TEST(ExeUserMessages, UnreadableDirectoriesAreNamedWithTheWayOut) {
  // Root reads every directory: the Server runs as nobody, or as the user
  // the test runs as when that is not root.
  std::vector<std::string> launcher;
  if (::geteuid() == 0) launcher = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  tarvo_test::TempDir dir("exe-user-messages");
  const fs::path root = fs::canonical(dir.path());
  const fs::path state = root / "state", project = root / "project", config = root / "tarvo.json";
  tarvo_test::write(project / "README.md", "# Projekt\n");
  tarvo_test::write(project / "docs" / "private" / "a.md", "x");
  tarvo_test::write(config, R"({"excluded_paths": ["logs"]})");
  fs::create_directories(state);
  for (const auto& p : {root, project, project / "docs", state}) fs::permissions(p, fs::perms(0755));
  if (::geteuid() == 0 && ::chown(state.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot hand the state directory to nobody";
  auto run = [&](const fs::path& working, std::vector<std::string> more) {
    std::vector<std::string> args = {"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir", state.string(),
                                     "--dir", working.string()};
    args.insert(args.end(), more.begin(), more.end());
    // Logged in: in demo mode the guide would be scanned instead.
    const std::string fixtures = std::string(TARVO_SOURCE_DIR) + "/server/tests/fixtures";
    args.insert(args.end(), {"--agent", "node", fixtures + "/scripted-host.mjs"});
    Exe exe(args, root,
            {{"NO_COLOR", "1"}, {"TARVO_CLAUDE", fixtures + "/fake-claude"}, {"FAKE_CLAUDE_ANSWER", R"({"loggedIn":true})"}},
            launcher);
    auto status = exe.wait_exit();
    return tarvo_test::Ran{status.value_or(-1), exe.out(), exe.err()};
  };

  fs::permissions(project, fs::perms::none);
  auto whole = run(project, {});
  EXPECT_EQ(whole.status, 1) << whole.err;
  EXPECT_TRUE(whole.err.starts_with("Error: Pracovní adresář " + project.string() + " nelze číst\n")) << whole.err;
  EXPECT_EQ(whole.out, "") << whole.out;  // refused before anything started
  fs::permissions(project, fs::perms(0755));

  fs::permissions(project / "docs" / "private", fs::perms::none);
  // A list in the file replaces the defaults: the hint gives the whole list to write.
  const std::string replaces = "; zadaný seznam nahrazuje výchozí, napiš proto celý: \"excluded_paths\": ";
  for (const auto& [more, where] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{},
            "do excluded_paths konfiguračního souboru (JSON, předá se přes --config)" + replaces +
                R"(["node_modules", ".git", "dist", "build", "target", "vendor", ".venv", ".next", "coverage", )"
                R"("__pycache__", "private"])"},
           {{"--config", config.string()},
            "do excluded_paths v konfiguraci " + config.string() + replaces + R"(["logs", "private"])"}}) {
    auto sub = run(project, more);
    EXPECT_EQ(sub.status, 1) << sub.err;
    EXPECT_NE(sub.err.find("adresář " + (project / "docs" / "private").string() +
                           " nelze číst; aby ho Server vynechal, přidej \u201Eprivate\" " + where + "\n"),
              std::string::npos)
        << sub.err;
  }
  fs::permissions(project / "docs" / "private", fs::perms(0755));
}

TEST(ExeUserMessages, AnOrderlyStopEndsWithoutAWarning) {
  tarvo_test::TempDir dir("exe-user-messages");
  const fs::path state = dir.path() / "state";
  tarvo_test::write(dir.path() / "project" / "README.md", "# Projekt\n");
  const std::string fixtures = std::string(TARVO_SOURCE_DIR) + "/server/tests/fixtures";
  Exe server({"start", "--no-upnp", "--address", "127.0.0.1", "--dir", (dir.path() / "project").string(),
              "--state-dir", state.string(), "--agent", "node", "--agent", fixtures + "/scripted-host.mjs"},
             dir.path(),
             {{"NO_COLOR", "1"}, {"TARVO_CLAUDE", fixtures + "/fake-claude"},
              {"FAKE_CLAUDE_ANSWER", R"({"loggedIn":true})"}});
  ASSERT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();
  ASSERT_TRUE(server.wait_for_output("agent: hostitel připraven")) << server.out();
  auto stop = run_tarvo({"stop", "--state-dir", state.string()}, dir.path());
  EXPECT_EQ(stop.status, 0) << stop.err;
  auto ended = server.wait_exit(30s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0) << server.err();
  const std::string out = server.out();
  auto stopping = out.find("server: ukončuji na žádost z CLI");
  ASSERT_NE(stopping, std::string::npos) << out;
  EXPECT_EQ(out.find(" WARN ", stopping), std::string::npos) << out.substr(stopping);
  EXPECT_EQ(out.find(" ERROR ", stopping), std::string::npos) << out.substr(stopping);
}

}  // namespace
