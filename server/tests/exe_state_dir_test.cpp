// The built executable and its state directory as other local users and a
// new user meet them: owner-only modes for everything the Server writes, a
// warning for a directory open to others, start-up hints that can be
// followed as printed, the Service secret kept off the command line, and a
// state directory inside a git project kept out of it.
#include "server/tests/support/exe.hpp"
#include "server/tests/support/test_client.hpp"

#include "kernel/src/messages/messages.hpp"
#include "kernel/tests/support/eventually.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel::messages::Control;
using kernel::messages::Conversational;
using kernel::messages::EventKind;
using kernel::messages::StreamKind;
using tarvo_test::demo_env;
using tarvo_test::Exe;
using tarvo_test::mode_of;
using tarvo_test::run_tarvo;
using tarvo_test::split_lines;

/// The command quoted in backticks after `before` in `text`, or empty.
std::string quoted_command(const std::string& text, const std::string& before) {
  auto at = text.find(before + "`");
  if (at == std::string::npos) return {};
  at += before.size() + 1;
  return text.substr(at, text.find('`', at) - at);
}

/// The inherited PATH without the directories where a shell would find the
/// built `tarvo`, so that a test decides whether it is on PATH.
std::string path_without_tarvo() {
  const char* inherited = std::getenv("PATH");
  std::string out;
  std::string_view rest = inherited ? inherited : "/usr/bin:/bin";
  while (true) {
    auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    std::error_code ec;
    if (!dir.empty() && !fs::equivalent(fs::path(dir) / "tarvo", tarvo_test::tarvo_exe(), ec))
      out += (out.empty() ? "" : ":") + dir;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

/// Runs `command` through /bin/sh in `cwd`, with `path` as PATH (by default
/// the built `tarvo` first).
tarvo_test::Ran shell(const std::string& command, const fs::path& cwd,
                      std::optional<std::string> path = std::nullopt) {
  kernel::platform::SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", command};
  o.cwd = cwd;
  if (!path) {
    const char* inherited = std::getenv("PATH");
    path = tarvo_test::tarvo_exe().parent_path().string() + ":" + (inherited ? inherited : "/usr/bin:/bin");
  }
  o.env_set = {{"PATH", *path}};
  o.pipe_stdin = false;
  auto child = kernel::platform::spawn(o);
  if (!child) return {-1, {}, child.error().full()};
  auto drain = [](int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) break;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EAGAIN) continue;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
  };
  std::string out = drain(child->stdout_fd);
  std::string err = drain(child->stderr_fd);
  return {kernel::platform::reap(child->pid), out, err};
}

/// Every directory and file below `root` whose mode is not the owner's only.
std::vector<std::string> not_owner_only(const fs::path& root) {
  std::vector<std::string> wrong;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    auto mode = mode_of(it->path());
    bool dir = it->is_directory() && !it->is_symlink();
    if (mode != (dir ? 0700u : 0600u)) wrong.push_back(fmt::format("{} {:o}", it->path().string(), mode));
  }
  return wrong;
}

class StateDirectory : public ::testing::Test {
 protected:
  void SetUp() override { runtime_.run(); }

  std::unique_ptr<Exe> start_server(const fs::path& state, std::vector<std::string> more = {},
                                    std::map<std::string, std::string> env = {}) {
    std::vector<std::string> args{"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir", state.string()};
    args.insert(args.end(), more.begin(), more.end());
    auto server = std::make_unique<Exe>(args, dir_.path(), demo_env(std::move(env)));
    EXPECT_TRUE(server->wait_until_catching_interrupt()) << server->out() << server->err();
    return server;
  }

  static std::optional<int> stop(Exe& server) {
    server.signal(SIGINT);
    return server.wait_exit(30s);
  }

  /// The code `tarvo pair` prints for the Server of `state`.
  kernel::messages::PairingCode pair(const fs::path& state) {
    auto r = run_tarvo({"pair", "--state-dir", state.string()}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    for (auto& line : split_lines(r.out))
      if (auto code = kernel::messages::PairingCode::decode(line); code) return *code;
    ADD_FAILURE() << "no pairing code in:\n" << r.out;
    return {};
  }

  kernel::runtime::Runtime runtime_{2};
  tarvo_test::TempDir dir_{"exe-state"};
};

/// What git offers in `project`: untracked files, then what `add --all` would add.
std::string offered_by_git(const fs::path& project) {
  auto r = shell("export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null; "
                 "git status --porcelain --untracked-files=all && git add --all --dry-run",
                 project);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

TEST_F(StateDirectory, TheDefaultOneInAGitProjectIsNeitherOfferedNorShownToThePhone) {
  // `tarvo start` in the project, as the README's examples run it: the
  // state directory is ./state, inside the repository.
  const fs::path project = dir_.path() / "project";
  const fs::path state = project / "state";
  tarvo_test::write(project / "README.md", "# Projekt\n");
  ASSERT_EQ(shell("git init -q", project).status, 0);
  const std::string fixtures = std::string(TARVO_SOURCE_DIR) + "/server/tests/fixtures";
  // Logged in, so that the project and not the guide is served.
  auto start = [&] {
    auto server = std::make_unique<Exe>(
        std::vector<std::string>{"start", "--no-upnp", "--address", "127.0.0.1", "--agent", "node", "--agent",
                                 fixtures + "/scripted-host.mjs"},
        project,
        std::map<std::string, std::string>{{"NO_COLOR", "1"},
                                           {"TARVO_CLAUDE", fixtures + "/fake-claude"},
                                           {"FAKE_CLAUDE_ANSWER", R"({"loggedIn":true})"}});
    EXPECT_TRUE(server->wait_until_catching_interrupt()) << server->out() << server->err();
    return server;
  };
  const std::string only_readme = "?? README.md\nadd 'README.md'\n";

  auto server = start();
  ASSERT_TRUE(fs::exists(state / "identity.key"));
  EXPECT_EQ(offered_by_git(project), only_readme);
  EXPECT_EQ(tarvo_test::read(state / ".gitignore"), "*\n");

  // The phone's view of the repository's changes.
  auto code = pair(state);
  tarvo_test::TestClient phone(dir_.path() / "phone");
  auto port = static_cast<std::uint16_t>(std::stoul(code.address.substr(code.address.rfind(':') + 1)));
  boost::asio::ip::udp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
  ASSERT_TRUE(runtime_.block_on(phone.connect(at, code.server_fingerprint)));
  auto control = runtime_.block_on(phone.welcome(code.token));
  ASSERT_TRUE(control) << control.error().full();
  ASSERT_TRUE(runtime_.block_on(control->send(Control(Control::GitBranchesRequest{}))));
  auto answer = runtime_.block_on(control->answer(30s));
  ASSERT_TRUE(answer) << answer.error().full();
  const auto* branches = answer->get_if<Control::GitBranches>();
  ASSERT_NE(branches, nullptr) << answer->debug();
  EXPECT_EQ(branches->changed, std::vector<std::string>{"README.md"});
  phone.close();
  EXPECT_EQ(stop(*server), 0) << server->err();

  // Written again at a start that misses it; one the user changed stays.
  fs::remove(state / ".gitignore");
  server = start();
  EXPECT_EQ(offered_by_git(project), only_readme);
  EXPECT_EQ(stop(*server), 0) << server->err();
  tarvo_test::write(state / ".gitignore", "*\n!poznamky.md\n");
  server = start();
  EXPECT_EQ(stop(*server), 0) << server->err();
  EXPECT_EQ(tarvo_test::read(state / ".gitignore"), "*\n!poznamky.md\n");

  // `fingerprint`, the other command that makes the directory, leaves it out too.
  const fs::path other = dir_.path() / "other";
  fs::create_directories(other);
  ASSERT_EQ(shell("git init -q", other).status, 0);
  ASSERT_EQ(run_tarvo({"fingerprint"}, other).status, 0);
  ASSERT_TRUE(fs::exists(other / "state" / "identity.key"));
  EXPECT_EQ(offered_by_git(other), "");
}

TEST_F(StateDirectory, OneSharedWithAProjectHidesOnlyTheServersOwnFilesFromGit) {
  // `tarvo start --state-dir .` in a project, as a new user types it, in
  // demo mode and with Claude Code logged in.
  const std::string fixtures = std::string(TARVO_SOURCE_DIR) + "/server/tests/fixtures";
  auto start = [&](const fs::path& project, const std::string& state, bool demo) {
    std::vector<std::string> args{"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir", state};
    std::map<std::string, std::string> env = demo_env();
    if (!demo) {
      args.insert(args.end(), {"--agent", "node", "--agent", fixtures + "/scripted-host.mjs"});
      env = {{"NO_COLOR", "1"}, {"TARVO_CLAUDE", fixtures + "/fake-claude"}, {"FAKE_CLAUDE_ANSWER", R"({"loggedIn":true})"}};
    }
    auto server = std::make_unique<Exe>(args, project, env);
    EXPECT_TRUE(server->wait_until_catching_interrupt()) << server->out() << server->err();
    return server;
  };
  auto new_project = [&](const std::string& name) {
    const fs::path project = dir_.path() / name;
    tarvo_test::write(project / "notes.md", "# Poznámky\n");
    EXPECT_EQ(shell("git init -q", project).status, 0);
    return project;
  };
  const std::string notes_and_ignore = "?? .gitignore\n?? notes.md\nadd '.gitignore'\nadd 'notes.md'\n";
  const std::string warning = "server: adresář stavu . nepatří jen Serveru a .gitignore v něm zůstal, jak byl: git "
                              "může nabídnout ke commitu i klíč identity Serveru; dej Serveru adresář vlastní "
                              "(`--state-dir .tarvo`)";
  auto warnings = [&](const Exe& server) {
    auto lines = tarvo_test::log_lines(server.out());
    return std::count(lines.begin(), lines.end(), warning);
  };

  for (bool demo : {true, false}) {
    SCOPED_TRACE(demo ? "demo mode" : "logged in");
    const fs::path project = new_project(demo ? "demo" : "logged-in");
    auto server = start(project, ".", demo);
    ASSERT_TRUE(fs::exists(project / "identity.key"));
    {
      // A paired phone, so that clients.json is there too.
      auto code = pair(project);
      tarvo_test::TestClient phone(dir_.path() / (demo ? "phone-demo" : "phone"));
      auto port = static_cast<std::uint16_t>(std::stoul(code.address.substr(code.address.rfind(':') + 1)));
      boost::asio::ip::udp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
      ASSERT_TRUE(runtime_.block_on(phone.connect(at, code.server_fingerprint)));
      auto control = runtime_.block_on(phone.welcome(code.token));
      ASSERT_TRUE(control) << control.error().full();
      phone.close();
    }
    ASSERT_TRUE(fs::exists(project / "clients.json"));
    EXPECT_EQ(offered_by_git(project), notes_and_ignore);
    EXPECT_EQ(fs::exists(project / "guide"), demo);
    EXPECT_EQ(stop(*server), 0) << server->err();
    EXPECT_EQ(warnings(*server), 0) << server->out();
    const std::string written = tarvo_test::read(project / ".gitignore");
    EXPECT_NE(written.find("\n/identity.key\n"), std::string::npos) << written;
    // The next start finds its own file and has nothing to say.
    server = start(project, ".", demo);
    EXPECT_EQ(stop(*server), 0) << server->err();
    EXPECT_EQ(warnings(*server), 0) << server->out();
    EXPECT_EQ(tarvo_test::read(project / ".gitignore"), written);
    EXPECT_EQ(offered_by_git(project), notes_and_ignore);
  }

  // The user's own .gitignore stays byte for byte; the key may then be
  // offered, and start-up says so once.
  const fs::path own = new_project("own");
  const std::string users = "node_modules/\r\n*.log";
  tarvo_test::write(own / ".gitignore", users);
  auto server = start(own, ".", true);
  EXPECT_EQ(stop(*server), 0) << server->err();
  EXPECT_EQ(tarvo_test::read(own / ".gitignore"), users);
  EXPECT_EQ(warnings(*server), 1) << server->out();
  EXPECT_NE(offered_by_git(own).find("?? identity.key\n"), std::string::npos);

  // `fingerprint` writes the same.
  const fs::path offline = new_project("offline");
  ASSERT_EQ(run_tarvo({"fingerprint", "--state-dir", "."}, offline).status, 0);
  ASSERT_TRUE(fs::exists(offline / "identity.key"));
  EXPECT_EQ(offered_by_git(offline), notes_and_ignore);

  // A state directory of its own inside the project still ignores all of it.
  const fs::path inside = new_project("inside");
  server = start(inside, ".tarvo", true);
  EXPECT_EQ(stop(*server), 0) << server->err();
  EXPECT_EQ(tarvo_test::read(inside / ".tarvo" / ".gitignore"), "*\n");
  EXPECT_EQ(offered_by_git(inside), "?? notes.md\nadd 'notes.md'\n");
  EXPECT_EQ(warnings(*server), 0) << server->out();
}

TEST_F(StateDirectory, EverythingTheServerWritesIsTheOwnersOnly) {
  // A missing parent too: nothing on the way to the conversations is left open.
  auto state = dir_.path() / "new" / "s";
  auto server = start_server(state);

  // A pairing (clients.json), a prompt with an image (attachments) in the
  // welcome conversation (events.frames), beside the identity, the access
  // file, the lock and the guide.
  auto code = pair(state);
  tarvo_test::TestClient phone(dir_.path() / "phone");
  auto port = static_cast<std::uint16_t>(std::stoul(code.address.substr(code.address.rfind(':') + 1)));
  boost::asio::ip::udp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
  auto connected = runtime_.block_on(phone.connect(at, code.server_fingerprint));
  ASSERT_TRUE(connected) << connected.error().full();
  auto control = runtime_.block_on(phone.welcome(code.token));
  ASSERT_TRUE(control) << control.error().full();
  auto s = runtime_.block_on(phone.open(StreamKind::Conversation));
  ASSERT_TRUE(s);
  ASSERT_TRUE(runtime_.block_on(s->send(Conversational(Conversational::Attach{}))));
  ASSERT_TRUE(runtime_.block_on(s->next<Conversational>()));  // Attached, after the replay below it
  kernel::stream::Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 1, 2, 3};
  ASSERT_TRUE(runtime_.block_on(s->send(Conversational(Conversational::Prompt{"obrázek", 1, 7, false, "", ""}))));
  ASSERT_TRUE(runtime_.block_on(s->send(Conversational(Conversational::PromptChunk{7, 0, png, true}))));
  bool accepted = false;
  for (int i = 0; i < 20 && !accepted; ++i) {
    auto m = runtime_.block_on(s->next<Conversational>());
    ASSERT_TRUE(m) << m.error().full();
    if (auto* e = m->get_if<kernel::messages::Event>()) accepted = e->kind.get_if<EventKind::PromptAccepted>() != nullptr;
  }
  ASSERT_TRUE(accepted);

  for (auto name : {"identity.key", "identity.cert", "clients.json", "control.json", "server.lock"})
    EXPECT_TRUE(fs::exists(state / name)) << name;
  EXPECT_TRUE(fs::is_directory(state / "attachments"));
  EXPECT_FALSE(fs::is_empty(state / "attachments"));
  EXPECT_TRUE(fs::exists(state / "guide" / "docs" / "login.md"));
  EXPECT_EQ(mode_of(dir_.path() / "new"), 0700u);
  EXPECT_EQ(mode_of(state), 0700u);
  EXPECT_EQ(not_owner_only(state), std::vector<std::string>{});

  phone.close();
  auto status = stop(*server);
  EXPECT_EQ(status, 0) << server->err();
  EXPECT_EQ(not_owner_only(state), std::vector<std::string>{});
  EXPECT_EQ(server->out().find("mohou číst i jiní uživatelé"), std::string::npos) << server->out();

  // `fingerprint` on a fresh directory makes it the same way.
  auto offline = dir_.path() / "offline";
  ASSERT_EQ(run_tarvo({"fingerprint", "--state-dir", offline.string()}, dir_.path()).status, 0);
  EXPECT_EQ(mode_of(offline), 0700u);
  EXPECT_EQ(not_owner_only(offline), std::vector<std::string>{});
}

TEST_F(StateDirectory, OneOpenToOthersIsNamedInAWarning) {
  struct Case {
    unsigned mode;
    bool warned;
  };
  for (auto c : {Case{0755, true}, Case{0750, true}, Case{0700, false}}) {
    auto state = dir_.path() / fmt::format("s{:o}", c.mode);
    fs::create_directories(state);
    fs::permissions(state, fs::perms(c.mode));
    auto server = start_server(state);
    EXPECT_EQ(stop(*server), 0);
    auto lines = tarvo_test::log_lines(server->out());
    std::string expected = fmt::format(
        "server: adresář stavu {} mohou číst i jiní uživatelé (práva {:o}); nech ho jen sobě: chmod 700 {}",
        state.string(), c.mode, state.string());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), expected), c.warned ? 1 : 0) << server->out();
    EXPECT_EQ(mode_of(state), c.mode) << "the directory is the user's to change";
  }
}

TEST_F(StateDirectory, StartUpHintsWorkAsPrinted) {
  // The hints name the `tarvo` on PATH only when that is this very
  // executable, else the path it was started by.
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  fs::create_symlink(tarvo_test::tarvo_exe(), bin / "tarvo");
  const std::string exe = tarvo_test::tarvo_exe().string();
  const std::string s = (dir_.path() / "s").string();
  const auto odd = dir_.path() / "můj 'stav'";
  struct Case {
    std::optional<fs::path> state;  ///< none: the default
    fs::path program;
    bool on_path;  ///< `bin`, and with it this executable, first on PATH
    std::string hint;
    fs::path from;  ///< a directory the hint works in
  };
  const Case cases[] = {
      {std::nullopt, exe, true, "tarvo pair", dir_.path()},
      {fs::path("s"), exe, true, "tarvo pair --state-dir " + s, "/"},
      {odd, exe, true, "tarvo pair --state-dir '" + dir_.path().string() + "/můj '\\''stav'\\'''", "/"},
      {fs::path("s"), exe, false, exe + " pair --state-dir " + s, "/"},
      {fs::path("s"), bin / "tarvo", false, "bin/tarvo pair --state-dir " + s, dir_.path()},
  };
  int run = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.hint);
    const std::string path = c.on_path ? bin.string() + ":" + path_without_tarvo() : path_without_tarvo();
    auto env = demo_env({{"PATH", path}});
    std::vector<std::string> args{"start", "--no-upnp", "--address", "127.0.0.1"};
    if (c.state) args.insert(args.end(), {"--state-dir", c.state->string()});
    Exe server(args, dir_.path(), env, {}, c.program);
    ASSERT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();
    // Written before the Server waits for the key, but read by the test's
    // own thread, which may not have got to it yet.
    const std::string printed = "server: žádný spárovaný Klient — spusť ";
    ASSERT_TRUE(server.wait_for_output(printed)) << server.out();
    auto hint = quoted_command(server.out(), printed);
    EXPECT_EQ(hint, c.hint) << server.out();

    // A phone that is not paired is refused with the same advice.
    std::string port, fingerprint;
    for (const auto& line : tarvo_test::log_lines(server.out())) {
      if (line.starts_with("server: naslouchám na 127.0.0.1:")) port = line.substr(line.rfind(':') + 1);
      if (line.starts_with("server: otisk ")) fingerprint = line.substr(std::string("server: otisk ").size());
    }
    ASSERT_FALSE(port.empty()) << server.out();
    {
      tarvo_test::TestClient stranger(dir_.path() / fmt::format("stranger{}", run++));
      boost::asio::ip::udp::endpoint at(boost::asio::ip::make_address("127.0.0.1"),
                                        static_cast<std::uint16_t>(std::stoul(port)));
      (void)runtime_.block_on(stranger.connect(at, fingerprint));
      EXPECT_TRUE(server.wait_for_output("spáruj ho znovu (`" + c.hint + "`)")) << server.out();
    }

    // Followed as printed, with the PATH the Server had.
    auto paired = shell(hint, c.from, path);
    EXPECT_EQ(paired.status, 0) << hint << "\n" << paired.err;
    EXPECT_NE(paired.out.find(kernel::messages::kPairingPrefix), std::string::npos) << paired.out;

    // A second Server on the same directory points at the first's stop.
    Exe second(args, dir_.path(), env, {}, c.program);
    EXPECT_EQ(second.wait_exit(), 1);
    auto stop_hint = quoted_command(second.err(), "ukonči ho (");
    const auto word = c.hint.substr(0, c.hint.find(" pair"));
    EXPECT_EQ(stop_hint, word + " stop" + c.hint.substr(word.size() + std::string(" pair").size())) << second.err();
    auto stopped = shell(stop_hint, c.from, path);
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    EXPECT_EQ(server.wait_exit(30s), 0) << server.out();
  }
}

TEST_F(StateDirectory, TheServiceSecretFromTheEnvironmentAFileOrTheCommandLine) {
  auto file = dir_.path() / "secret";
  tarvo_test::write(file, "ze-souboru\n");
  ::chmod(file.c_str(), 0600);
  // The agent host writes down the environment it was given, whole before it
  // appears under its name.
  auto host = dir_.path() / "host.sh";
  tarvo_test::write(host, "#!/bin/sh\nenv > \"$0.part\" && mv \"$0.part\" \"$0.env\"\nexec cat\n");
  ::chmod(host.c_str(), 0700);
  const std::string warning =
      "server: tajemství Služby z --secret si může přečíst každý místní uživatel ve výpisu procesů; předávej ho "
      "raději v proměnné TARVO_SERVICE_SECRET nebo souborem přes --secret-file";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string secret;
    bool warned;
  };
  const Case cases[] = {
      {{}, {{"TARVO_SERVICE_SECRET", "z-prostredi"}}, "z-prostredi", false},
      {{"--secret-file", file.string()}, {}, "ze-souboru", false},
      {{"--secret-file", file.string()}, {{"TARVO_SERVICE_SECRET", "z-prostredi"}}, "ze-souboru", false},
      {{"--secret", "z-radku"}, {{"TARVO_SERVICE_SECRET", "z-prostredi"}}, "z-radku", true},
  };
  int run = 0;
  for (auto& c : cases) {
    auto state = dir_.path() / fmt::format("s{}", run++);
    auto args = c.args;
    args.insert(args.end(), {"--agent", host.string()});
    auto server = start_server(state, args, c.env);
    EXPECT_EQ(pair(state).secret, kernel::stream::Bytes(c.secret.begin(), c.secret.end()));
    ASSERT_TRUE(tarvo_test::eventually([&] { return fs::exists(host.string() + ".env"); }, 60s))
        << "the agent host never started";
    auto env = tarvo_test::read(host.string() + ".env");
    EXPECT_NE(env.find("PATH="), std::string::npos);
    EXPECT_EQ(env.find("TARVO_SERVICE_SECRET"), std::string::npos) << "the agent host inherited the secret";
    fs::remove(host.string() + ".env");
    EXPECT_EQ(stop(*server), 0) << server->err();
    auto lines = tarvo_test::log_lines(server->out());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), warning), c.warned ? 1 : 0) << server->out();
    EXPECT_EQ(server->out().find(c.secret), std::string::npos) << "the secret reached the log";
  }

  // A file that cannot give a secret ends the start before anything is logged.
  tarvo_test::write(dir_.path() / "empty", "\n");
  struct Failure {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const Failure failures[] = {
      {{"--secret-file", (dir_.path() / "missing").string()}, 1,
       "Error: čtení tajemství Služby z " + (dir_.path() / "missing").string()},
      {{"--secret-file", (dir_.path() / "empty").string()}, 1,
       "Error: soubor " + (dir_.path() / "empty").string() + " s tajemstvím Služby je prázdný"},
      {{"--secret-file", file.string(), "--secret", "x"}, 2, "--secret"},
  };
  for (auto& f : failures) {
    std::vector<std::string> args{"start", "--no-upnp", "--state-dir", (dir_.path() / "bad").string()};
    args.insert(args.end(), f.args.begin(), f.args.end());
    auto r = run_tarvo(args, dir_.path(), demo_env());
    EXPECT_EQ(r.status, f.status) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find(f.message), std::string::npos) << r.err;
  }
}

}  // namespace
