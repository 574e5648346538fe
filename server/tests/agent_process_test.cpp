/*
 * Starts real child processes through Agent and checks both directions of the line protocol:
 * messages sent become JSON lines on the host's input, and what the host prints comes back as
 * FromAgent messages. The fixture owns the run-time, the Agent and its event receiver; a test
 * calls start, then takes the messages strictly in order, so one left unread shifts each
 * expectation after it. Captured log text is checked as part of the behaviour. Teardown drops the
 * Agent and requires that no marked process is left. The last test does without the fixture,
 * because there the run-time has to end before the Agent.
 */
#include "server/src/agent.hpp"

#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

namespace server::agent {
// GoogleTest finds PrintTo by argument-dependent lookup, so the overload has to sit in the message
// type's namespace; failed comparisons then print the description instead of raw bytes.
void PrintTo(const FromAgent& m, std::ostream* os) { *os << describe(m); }
}  // namespace server::agent

namespace {

namespace fs = std::filesystem;
using namespace server::agent;
using namespace std::chrono_literals;

const std::string kScenario = std::string(TARVO_SOURCE_DIR) + "/server/tests/fixtures/scenario-host.mjs";
const std::string kScripted = std::string(TARVO_SOURCE_DIR) + "/server/tests/fixtures/scripted-host.mjs";
const std::string kConv = "0123456789abcdef0123456789abcdef";

/// Appears on the command line of every host these tests start, so pgrep finds leftovers.
std::string marker() { return fmt::format("tarvo-agent-test-{}", ::getpid()); }

/// How many processes carry our marker (zombies have no command line left and do not count).
int running_hosts() {
  // The bracket keeps the shell that runs pgrep from matching itself.
  std::string m = marker();
  // For pid 42 the pattern is "[t]arvo-agent-test-42": it matches the plain marker but not its own
  // bracketed text.
  FILE* p = ::popen(fmt::format("pgrep -f -c -- '[{}]{}'", m[0], m.substr(1)).c_str(), "r");
  // A count that could not be taken is -1, never 0, so a broken pgrep cannot pass for "no hosts
  // left".
  if (!p) return -1;
  int n = -1;
  // pgrep -c prints 0 when nothing matches although it exits with status 1, so the printed number
  // is the result and the exit status is ignored.
  if (std::fscanf(p, "%d", &n) != 1) n = -1;
  ::pclose(p);
  return n;
}

// Polls every 5 ms. The condition is evaluated before the deadline is looked at, so it runs at
// least once, and a condition that turns true on the last check still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The meaning of `n` depends on the scenario: the exit status for "exit", the number of lines for
// "flood". It travels as text, so ("exit", 3) ends the command line with "exit" "3".
std::vector<std::string> scenario(const std::string& name, int n = 0) {
  return {"node", kScenario, marker(), name, std::to_string(n)};
}

class AgentProcess : public ::testing::Test {
 protected:
  AgentProcess() { rt_.run(); }
  ~AgentProcess() override {
    // The Agent goes first, because dropping it is what kills a host that is still running; only
    // then can the count reach zero. The run-time stays up during the wait and is stopped and
    // joined last.
    agent_.reset();
    EXPECT_TRUE(eventually([] { return running_hosts() == 0; })) << "a host process was left running";
    events_.reset();
    rt_.stop();
    rt_.join();
  }

  void start(std::vector<std::string> command, bool no_approvals = false,
             fs::path dir = fs::temp_directory_path(), fs::path state_dir = {}) {
    auto started = Agent::start(rt_.executor(), std::move(command), std::move(dir), no_approvals,
                                std::move(state_dir));
    // A second start in one test replaces the handle here, so the earlier Agent is destroyed only
    // after the new one has been started.
    agent_ = std::move(started.agent);
    events_.emplace(std::move(started.events));
  }

  /// The next host message; fails the test after a generous limit instead of hanging.
  FromAgent next() {
    // Two layers can be empty: the outer one when the time limit passes, the inner one when the
    // receiver has no message to give.
    auto got = rt_.block_on(kernel::runtime::with_timeout(events_->recv(), 20s));
    EXPECT_TRUE(got.has_value() && got->has_value()) << "no host message in time";
    // ASSERT macros need a void function, so after the failed EXPECT a stand-alone message is
    // returned; its text shows up in whatever the caller checks next.
    if (!got || !*got) return FromAgent::Unavailable{"<timeout>"};
    return std::move(**got);
  }
  // Consumes one message whatever its kind; anything but text fails the test and yields an empty
  // string.
  std::string next_text() {
    auto m = next();
    auto* t = std::get_if<from_agent::Text>(&m);
    EXPECT_NE(t, nullptr) << describe(m);
    return t ? t->text : "";
  }
  /// The end of the newest host's output: its reason and its generation.
  void expect_host_ended() {
    auto m = next();
    auto* gone = std::get_if<from_agent::Unavailable>(&m);
    // A failed ASSERT leaves only this helper; the test that called it goes on.
    ASSERT_NE(gone, nullptr) << describe(m);
    EXPECT_EQ(gone->reason, kHostEnded);
    // Compared with the Agent's current generation, which is why the tests take this message
    // before they call restart().
    EXPECT_EQ(gone->host, agent_->generation());
  }

  /// Lives longer than the run-time threads, which may log until they are joined.
  tarvo_test::LogCapture log;
  // Members are destroyed in reverse order, so the receiver and the Agent can never outlive the
  // run-time declared before them.
  kernel::runtime::Runtime rt_{2};
  std::unique_ptr<Agent> agent_;
  std::optional<EventReceiver> events_;
};

TEST_F(AgentProcess, HostGetsExactLinesItsDirectoryAndTheApprovalsFlag) {
  tarvo_test::TempDir tmp("agent");
  const auto& dir = tmp.path();
  for (bool flag : {true, false}) {
    start(scenario("echo"), flag, dir);
    auto ready = next();
    ASSERT_TRUE(std::holds_alternative<from_agent::Ready>(ready)) << describe(ready);
    // The echo scenario packs a JSON object into the version field to report what the process sees
    // of its surroundings.
    auto info = nlohmann::json::parse(std::get<from_agent::Ready>(ready).version);
    // The temporary directory may be reached through a symbolic link, while a process reports its
    // resolved working directory, hence canonical().
    EXPECT_EQ(info["cwd"], fs::canonical(dir).string());
    EXPECT_EQ(info["no_approvals"], flag ? "1" : "0");

    // The text holds a line feed, quotes, a tab and a two-byte letter. The first three must arrive
    // escaped, so that the message stays on one line, and the letter as its raw bytes C5 BE.
    ASSERT_TRUE(agent_->send(ToAgent::Prompt{.conversation = kConv, .request_id = 7, .text = "a\nb \"q\"\tž"}).ok());
    ASSERT_TRUE(agent_->send(ToAgent::Approval{3, true, false}).ok());
    ASSERT_TRUE(agent_->send(ToAgent::Shutdown{}).ok());
    EXPECT_EQ(next_text(), "{\"type\":\"prompt\",\"conversation\":\"" + kConv +
                               "\",\"request_id\":7,\"text\":\"a\\nb \\\"q\\\"\\t\xc5\xbe\","
                               "\"attachments\":[],\"plan\":false}");
    EXPECT_EQ(next_text(), "{\"type\":\"approval\",\"approval_id\":3,\"allow\":true,\"remember\":false}");
    EXPECT_EQ(next_text(), "{\"type\":\"shutdown\"}");
    expect_host_ended();
    EXPECT_TRUE(eventually([&] { return log.contains("info agent: hostitel skončil"); }));
    // After shutdown the writer is gone: nothing more is taken.
    EXPECT_TRUE(eventually([&] { return !agent_->is_alive(); }));
    auto r = agent_->send(ToAgent::Shutdown{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "hostitel Agenta neodpovídá");
    agent_.reset();
  }
}

TEST_F(AgentProcess, HostDoesNotInheritTheServiceSecret) {
  ::setenv("TARVO_SERVICE_SECRET", "tajne", 1);
  ::setenv("TARVO_TEST_KEPT", "kept", 1);
  // `${VAR-none}` yields "none" only when the variable is unset; an empty value would print
  // nothing. "none kept" therefore shows that the secret was removed rather than blanked, and that
  // the rest of the environment was passed on.
  start({"/bin/sh", "-c",
         R"(printf '{"type":"ready","version":"%s %s"}\n' "${TARVO_SERVICE_SECRET-none}" "$TARVO_TEST_KEPT"; exec sleep 30)",
         marker()});
  // Once ready has arrived the host has its own copy of the environment. Both variables are unset
  // before the first assertion that can leave the test, so they do not leak into later ones.
  auto ready = next();
  ::unsetenv("TARVO_SERVICE_SECRET");
  ::unsetenv("TARVO_TEST_KEPT");
  ASSERT_TRUE(std::holds_alternative<from_agent::Ready>(ready)) << describe(ready);
  EXPECT_EQ(std::get<from_agent::Ready>(ready).version, "none kept");
}

TEST_F(AgentProcess, MessageThatCannotBeEncodedIsSkipped) {
  start(scenario("echo"));
  ASSERT_TRUE(std::holds_alternative<from_agent::Ready>(next()));
  // The byte FF never occurs in UTF-8. send still reports success, since it only takes the
  // message; the failed encoding shows in the log alone, and the next message goes through.
  ASSERT_TRUE(agent_->send(ToAgent::Interrupt{"\xff"}).ok());
  ASSERT_TRUE(agent_->send(ToAgent::Interrupt{"ok"}).ok());
  EXPECT_EQ(next_text(), "{\"type\":\"interrupt\",\"conversation\":\"ok\"}");
  EXPECT_TRUE(log.contains("error agent: zprávu nelze zakódovat: pole \"conversation\" není platné UTF-8"));
}

TEST_F(AgentProcess, ExitWithStatusThreeGivesOneUnavailableAndAWarning) {
  start(scenario("exit", 3));
  EXPECT_EQ(next(), FromAgent(FromAgent::Ready{"v"}));
  EXPECT_EQ(next_text(), "bye");
  expect_host_ended();
  // The end of the output waits for the exit: the loop can tell the host is gone.
  EXPECT_TRUE(agent_->host_exited());
  EXPECT_TRUE(eventually([&] { return log.contains("warning agent: hostitel skončil se stavem 3"); }));
  // Counted before the restart: the next host runs the same scenario and exits with 3 too.
  EXPECT_EQ(log.count("agent: hostitel skončil se stavem 3"), 1u);
  // What follows the one unavailable message is the next host's ready, nothing else.
  ASSERT_TRUE(agent_->restart());
  EXPECT_EQ(next(), FromAgent(FromAgent::Ready{"v"}));
}

TEST_F(AgentProcess, MalformedLinesAreLoggedAndSkipped) {
  start(scenario("malformed"));
  EXPECT_EQ(next(), FromAgent(FromAgent::Ready{"ok"}));
  // The end of the output closes the last line, so text without a final LF is still delivered.
  EXPECT_EQ(next_text(), "last line without LF");
  expect_host_ended();
  // Five bad lines; the blank ones before them are neither decoded nor logged.
  EXPECT_EQ(log.count("warning agent: nesrozumitelný řádek ("), 5u);
  // The log tells what was refused: a repeated "type" key, the type "Ready" where only "ready" is
  // known, and port 70000, above the 65535 that 16 bits can hold.
  EXPECT_TRUE(log.contains("\"type\" je uveden dvakrát"));
  EXPECT_TRUE(log.contains("): {\"type\":\"Ready\",\"version\":\"v\"}"));
  EXPECT_TRUE(log.contains("\"port\":70000"));
}

TEST_F(AgentProcess, InvalidUtf8EndsReadingWhileTheProcessRuns) {
  start(scenario("invalid-utf8"));
  EXPECT_EQ(next_text(), "before");
  // Here the message marks the end of reading, not of the process: the checks below still find the
  // host running and the Agent taking messages.
  expect_host_ended();
  EXPECT_EQ(running_hosts(), 1);
  EXPECT_TRUE(agent_->is_alive());
  // Dropping the handle kills it (checked when the fixture ends).
}

TEST_F(AgentProcess, ErrorOutputIsLoggedLineByLine) {
  start(scenario("stderr"));
  EXPECT_EQ(next(), FromAgent(FromAgent::Ready{"v"}));
  expect_host_ended();
  EXPECT_TRUE(eventually([&] { return log.contains("info agent: last noise without LF"); }));
  auto lines = log.lines();
  // Trailing line feeds are cut so that whole entries can be compared, including the empty one
  // below.
  for (auto& l : lines)
    if (l.ends_with('\n')) l.pop_back();
  auto first = std::find(lines.begin(), lines.end(), "info agent: first noise");
  ASSERT_NE(first, lines.end()) << fmt::format("{}", fmt::join(lines, "\n"));
  // Guards the dereference below in case "first noise" was the last entry.
  ASSERT_NE(first + 1, lines.end());
  // An empty line of error output is logged as an empty entry, unlike blank lines on standard
  // output, which are skipped.
  EXPECT_EQ(*(first + 1), "info agent: ");
}

TEST_F(AgentProcess, ErrorOutputThatIsNotUtf8IsNoLongerRead) {
  start(scenario("stderr-invalid"));
  // The host is not left blocked on a full pipe that nobody reads.
  EXPECT_EQ(next(), FromAgent(FromAgent::Ready{"v"}));
  EXPECT_TRUE(log.contains("info agent: visible"));
  EXPECT_FALSE(log.contains("hidden"));
}

TEST_F(AgentProcess, AThousandLinesAtOnceAllArriveInOrder) {
  start(scenario("flood", 1000));
  // Let the host finish and exit while nobody reads: the queue fills, the rest waits.
  ASSERT_TRUE(eventually([&] { return log.contains("info agent: hostitel skončil"); }));
  // ASSERT stops at the first gap; with EXPECT each further round could wait out the 20 s limit of
  // next().
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(next_text(), std::to_string(i));
  expect_host_ended();
}

TEST_F(AgentProcess, StartFailuresLeaveTheAgentUnavailable) {
  tarvo_test::TempDir tmp("agent-plain");
  auto not_executable = tmp.path() / "plain";
  // A file created through a stream gets no execute permission, so starting it fails with
  // "Permission denied" although it exists.
  std::ofstream(not_executable) << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> command;
    std::string reason;
  };
  // An empty command, a program that is not found, and a file that exists but may not be executed.
  // The last two reasons name the program and carry the system's error text.
  const Case cases[] = {
      {{}, "prázdný příkaz pro hostitele Agenta"},
      {{"tarvo-no-such-host", "x"}, "spuštění hostitele Agenta (tarvo-no-such-host): No such file or directory"},
      {{not_executable.string()},
       fmt::format("spuštění hostitele Agenta ({}): Permission denied", not_executable.string())},
  };
  for (const auto& c : cases) {
      // A failed start still hands back an Agent, which reports the reason and refuses messages.
      start(c.command);
    ASSERT_TRUE(agent_->unavailable().has_value());
    EXPECT_EQ(*agent_->unavailable(), c.reason);
    EXPECT_TRUE(log.contains("warning agent: hostitele nelze spustit: " + c.reason));
    EXPECT_FALSE(agent_->has_host());
    EXPECT_FALSE(agent_->is_alive());
    // Without any host the error says "neběží" (not running); a host whose writer has ended gives
    // "neodpovídá" (not responding) instead.
    auto r = agent_->send(ToAgent::Shutdown{});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().full(), "hostitel Agenta neběží");
  }
}

TEST_F(AgentProcess, AtMostThreeRestartsInTheHandlesLife) {
  start(scenario("exit", 1));
  // The reason is set by hand to see that restarts leave it in place.
  agent_->mark_unavailable("spadl");
  // Four hosts run in all, the first and three restarted ones, and each gives ready, "bye" and its
  // end.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    EXPECT_EQ(next(), FromAgent(FromAgent::Ready{"v"}));
    EXPECT_EQ(next_text(), "bye");
    expect_host_ended();
    ASSERT_TRUE(agent_->restart());
    EXPECT_TRUE(log.contains(fmt::format("info agent: hostitel spuštěn znovu (pokus {})", attempt)));
    // In the second round a restarted host's ready has already been received and the reason still
    // stands: only mark_ready() below clears it.
    EXPECT_EQ(agent_->unavailable(), "spadl");  // until the new host's ready
  }
  EXPECT_EQ(next(), FromAgent(FromAgent::Ready{"v"}));
  EXPECT_EQ(next_text(), "bye");
  expect_host_ended();
  // The fourth request is refused before anything is started, so the counter stays at 3 and no
  // fourth attempt is logged.
  EXPECT_FALSE(agent_->restart());
  EXPECT_TRUE(log.contains("warning agent: hostitel padá opakovaně, vzdávám to"));
  EXPECT_EQ(agent_->restarts(), 3u);
  EXPECT_FALSE(log.contains("(pokus 4)"));
  agent_->mark_ready();
  EXPECT_FALSE(agent_->unavailable().has_value());
}

TEST_F(AgentProcess, FailedRestartLeavesNoHost) {
  tarvo_test::TempDir tmp("agent-host");
  auto script = tmp.path() / "host.sh";
  // A wrapper script can be deleted between start and restart, which node itself cannot. `exec`
  // puts node in the shell's place and "$@" hands on the remaining arguments.
  std::ofstream(script) << "#!/bin/sh\nexec node \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  auto command = scenario("exit", 1);
  command[0] = script.string();
  start(command);
  EXPECT_EQ(next(), FromAgent(FromAgent::Ready{"v"}));
  EXPECT_EQ(next_text(), "bye");
  expect_host_ended();
  // Removed only after the first host has ended, so that the restart is what meets the missing
  // file.
  fs::remove(script);
  EXPECT_FALSE(agent_->restart());
  std::string reason = fmt::format("spuštění hostitele Agenta ({}): No such file or directory", script.string());
  EXPECT_TRUE(log.contains("warning agent: znovuspuštění selhalo: " + reason));
  EXPECT_EQ(agent_->unavailable(), reason);
  EXPECT_FALSE(agent_->has_host());
  auto r = agent_->send(ToAgent::Shutdown{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().full(), "hostitel Agenta neběží");
  // An attempt that fails to start a host counts as a restart too.
  EXPECT_EQ(agent_->restarts(), 1u);
}

TEST_F(AgentProcess, WritingToADeadHostFailsWithoutHarmAndNothingPassesToItsSuccessor) {
  start(scenario("crash-after", 1));
  EXPECT_EQ(next(), FromAgent(FromAgent::Ready{"v"}));
  ASSERT_TRUE(agent_->send(ToAgent::Interrupt{"first"}).ok());
  EXPECT_EQ(next_text(), "{\"type\":\"interrupt\",\"conversation\":\"first\"}");
  expect_host_ended();
  // The first sends may still be taken; the write to the dead pipe then ends the writer.
  ASSERT_TRUE(eventually([&] { return !agent_->send(ToAgent::Interrupt{"lost"}).ok(); }));
  auto r = agent_->send(ToAgent::Interrupt{"lost"});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "hostitel Agenta neodpovídá");
  EXPECT_FALSE(agent_->is_alive());

  ASSERT_TRUE(agent_->restart());
  EXPECT_EQ(next(), FromAgent(FromAgent::Ready{"v"}));
  ASSERT_TRUE(agent_->send(ToAgent::Interrupt{"second"}).ok());
  // This host ends after one message as well, so a "lost" handed over from its predecessor would
  // appear here in place of "second".
  EXPECT_EQ(next_text(), "{\"type\":\"interrupt\",\"conversation\":\"second\"}");
  expect_host_ended();
}

TEST_F(AgentProcess, HostThatIgnoresShutdownIsKilledWhenTheHandleGoes) {
  start(scenario("ignore-shutdown"));
  EXPECT_EQ(next(), FromAgent(FromAgent::Ready{"v"}));
  ASSERT_TRUE(agent_->send(ToAgent::Shutdown{}).ok());
  // Sending Shutdown ends the writer whether or not the host obeys: the Agent stops being alive
  // while the process still runs.
  EXPECT_TRUE(eventually([&] { return !agent_->is_alive(); }));
  EXPECT_EQ(agent_->send(ToAgent::Shutdown{}).error().message(), "hostitel Agenta neodpovídá");
  EXPECT_EQ(running_hosts(), 1);
  // The pid has to be read before the handle is dropped.
  int pid = agent_->host_pid();
  agent_.reset();
  EXPECT_TRUE(eventually([&] { return running_hosts() == 0; }));
  // Signal 0 delivers nothing and only asks whether the pid exists. It succeeds for a zombie,
  // which running_hosts() would miss, so -1 shows that the process was also reaped.
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) == -1; })) << "killed and reaped, not left a zombie";
}

// The scripted host that other tests use in place of the real one.
TEST_F(AgentProcess, ScriptedHostAnswersPromptsWithApproval) {
  start({"node", kScripted, marker()}, false);
  auto ready = next();
  ASSERT_TRUE(std::holds_alternative<from_agent::Ready>(ready)) << describe(ready);
  ASSERT_TRUE(agent_->send(ToAgent::Prompt{.conversation = kConv, .request_id = 1, .text = "ahoj"}).ok());
  EXPECT_TRUE(next_text().ends_with("ahoj\n"));
  auto request = next();
  auto* ask = std::get_if<from_agent::ApprovalRequest>(&request);
  ASSERT_NE(ask, nullptr) << describe(request);
  EXPECT_EQ(ask->conversation, kConv);
  // The answer repeats the id from the request, which is how the host matches it to the waiting
  // tool.
  ASSERT_TRUE(agent_->send(ToAgent::Approval{ask->approval_id, true, false}).ok());
  auto tool = next();
  ASSERT_TRUE(std::holds_alternative<from_agent::ToolStart>(tool)) << describe(tool);
  auto end = next();
  ASSERT_TRUE(std::holds_alternative<from_agent::ToolEnd>(end)) << describe(end);
  EXPECT_EQ(std::get<from_agent::ToolEnd>(end).exit_code, 0);
  // Taken only to keep the sequence: the text after the tool comes before the end of the turn.
  next_text();
  auto turn = next();
  ASSERT_TRUE(std::holds_alternative<from_agent::TurnEnd>(turn)) << describe(turn);

  // A turn waiting for approval stops on interrupt.
  ASSERT_TRUE(agent_->send(ToAgent::Prompt{.conversation = kConv, .request_id = 2, .text = "x"}).ok());
  next_text();
  ASSERT_TRUE(std::holds_alternative<from_agent::ApprovalRequest>(next()));
  ASSERT_TRUE(agent_->send(ToAgent::Interrupt{kConv}).ok());
  // Interrupted comes in place of the tool messages and the turn's end.
  EXPECT_EQ(next(), FromAgent(FromAgent::Interrupted{kConv}));

  ASSERT_TRUE(agent_->send(ToAgent::Shutdown{}).ok());
  expect_host_ended();
}

TEST_F(AgentProcess, ScriptedHostWithoutApprovalsRunsTheToolAtOnce) {
  // With approvals off, ToolStart must follow the text directly, with no ApprovalRequest between
  // them.
  start({"node", kScripted, marker(), "--claude", "claude"}, true);
  ASSERT_TRUE(std::holds_alternative<from_agent::Ready>(next()));
  ASSERT_TRUE(agent_->send(ToAgent::Prompt{.conversation = kConv, .request_id = 1, .text = "t", .model = "opus"}).ok());
  EXPECT_NE(next_text().find("opus"), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<from_agent::ToolStart>(next()));
  EXPECT_TRUE(std::holds_alternative<from_agent::ToolEnd>(next()));
  next_text();
  EXPECT_TRUE(std::holds_alternative<from_agent::TurnEnd>(next()));
}

// The real host, with a fake of the SDK in place of Claude Code: every line
// it writes passes the strict reader, and a turn with an approval goes through.
TEST_F(AgentProcess, RealHostRunsATurnWithApprovalThroughTheSdk) {
  const std::string host_dir = std::string(TARVO_SOURCE_DIR) + "/agent-host";
  tarvo_test::TempDir temp("agent-real");
  const fs::path& dir = temp.path();
  // `env` sets both variables for this host alone and leaves the test's own environment untouched.
  // The state directory lies inside the temporary one, so it goes away with it.
  start({"env", "TARVO_AGENT_HOST_TEST_SDK=" + host_dir + "/test/fake-sdk.mjs",
         "TARVO_CLAUDE=" + host_dir + "/test/fixtures/fake-claude", "node", host_dir + "/index.mjs", marker()},
        false, dir, dir / "state");
  auto ready = next();
  ASSERT_TRUE(std::holds_alternative<from_agent::Ready>(ready)) << describe(ready);
  EXPECT_TRUE(std::get<from_agent::Ready>(ready).version.starts_with("tarvo-agent-host "));

  ASSERT_TRUE(agent_->send(ToAgent::Prompt{.conversation = kConv, .request_id = 1, .text = "ahoj"}).ok());
  // Text comes in pieces as the SDK streams it; `m` is the message after them.
  FromAgent m;
  // Joins text messages until another kind arrives and leaves that one in `m`, so it must be
  // checked there and not fetched again. A timeout yields Unavailable, which ends the loop too.
  auto text_then = [&] {
    std::string text;
    for (m = next(); std::holds_alternative<from_agent::Text>(m); m = next())
      text += std::get<from_agent::Text>(m).text;
    return text;
  };
  EXPECT_EQ(text_then(), "Ahoj! ahoj");
  EXPECT_EQ(m, FromAgent(FromAgent::ToolStart{kConv, "Read", "README.md"}));
  auto ask = next();
  auto* request = std::get_if<from_agent::ApprovalRequest>(&ask);
  ASSERT_NE(request, nullptr) << describe(ask);
  EXPECT_EQ(request->description, "Read: README.md");
  EXPECT_EQ(request->expires_in_s, 600u);
  ASSERT_TRUE(agent_->send(ToAgent::Approval{request->approval_id, true, false}).ok());
  EXPECT_EQ(next(), FromAgent(FromAgent::ToolEnd{kConv, 0, "# Projekt\nŘádek dvě"}));
  // The blank line parts the text after the tool from the text before it.
  EXPECT_EQ(text_then(), "\n\nHotovo.");
  EXPECT_EQ(m, FromAgent(FromAgent::TurnEnd{kConv, "Hotovo za 1 s (kroků: 2)"}));

  ASSERT_TRUE(agent_->send(ToAgent::Shutdown{}).ok());
  // The session file is read only after the host's output has ended, so the host has had its
  // chance to write it.
  expect_host_ended();
  EXPECT_FALSE(log.contains("nesrozumitelný řádek"));
  // The session id is kept for the next host.
  auto stored = tarvo_test::read(dir / "state" / "agent-sessions.json");
  EXPECT_NE(stored.find(kConv), std::string::npos) << stored;
}

}  // namespace

namespace {

TEST(AgentRunTimeEnd, HostStillRunningWhenTheRunTimeEndsIsKilled) {
  // Declared outside the block so that the handle outlives the run-time.
  std::unique_ptr<Agent> agent;
  {
    kernel::runtime::Runtime rt{2};
    rt.run();
    auto started = Agent::start(rt.executor(), scenario("ignore-shutdown"), fs::temp_directory_path(), false);
    agent = std::move(started.agent);
    // Waiting for ready makes sure that the host is up before the run-time goes.
    auto ready = rt.block_on(kernel::runtime::with_timeout(started.events.recv(), 20s));
    ASSERT_TRUE(ready && *ready);
    EXPECT_EQ(running_hosts(), 1);
  }
  // Checked while the handle still exists, so the end of the run-time must have killed the host,
  // not the Agent's destructor.
  EXPECT_TRUE(eventually([] { return running_hosts() == 0; }));
  // Dropping the handle after its run-time is gone must work as well.
  agent.reset();
}

}  // namespace
