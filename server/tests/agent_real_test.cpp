// The agent host against the real Claude Code of the locked SDK version
// (installed by scripts/setup under .tools/), driven through the built `tarvo`
// and a paired test Client, with a scripted Messages API on loopback. The
// whole test runs in a network namespace of its own with only `lo`, so
// nothing Claude Code sends can leave the machine.
#include "kernel/src/client/client.hpp"
#include "kernel/src/conversation.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/tests/support/temp_dir.hpp"
#include "server/tests/support/exe.hpp"
#include "server/tests/support/messages_api.hpp"
#include "server/tests/support/netns.hpp"
#include "server/tests/support/pairing.hpp"
#include "server/tests/support/phone.hpp"
#include "server/tests/support/web_server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel::client::Command;
using kernel::client::KernelEvent;
using kernel::client::Status;
using kernel::messages::ConversationId;
using kernel::messages::Event;
using kernel::messages::EventKind;
using nlohmann::json;
using tarvo_test::Asked;
using tarvo_test::Exe;
using tarvo_test::ModelReply;
using tarvo_test::Phone;

const fs::path kClaude = fs::path(TARVO_SOURCE_DIR) / ".tools/claude-code/package/claude";
const fs::path kSdk = fs::path(TARVO_BINARY_DIR) / "agent-host/node_modules/@anthropic-ai/claude-agent-sdk";
/// In the command line of every long tool, so a test finds it among the processes.
const std::string kToolMark = fmt::format("tarvo-real-agent-tool-{}", ::getpid());

/// How Claude Code hands the model a prompt it took up in the middle of a turn.
constexpr std::string_view kTakenUp = "The user sent a new message while you were working:\n";

/// The text of the latest prompt in a request (the user's words, not Claude Code's reminders).
std::string latest_prompt(const json& body) {
  const auto& messages = body["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it).value("role", "") != "user" || !(*it)["content"].is_array()) continue;
    for (auto b = (*it)["content"].rbegin(); b != (*it)["content"].rend(); ++b) {
      if ((*b).value("type", "") != "text") continue;
      auto text = (*b).value("text", "");
      if (text.starts_with(kTakenUp)) {
        text = text.substr(kTakenUp.size());
        return text.substr(0, text.find('\n'));
      }
      if (!text.starts_with("<system-reminder>")) return text;
    }
  }
  return {};
}

/// Whether the model's last answer in a request used the tool `name`.
bool last_used(const json& body, std::string_view name) {
  const auto& messages = body["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if ((*it).value("role", "") != "assistant") continue;
    if (!(*it)["content"].is_array()) return false;
    for (const auto& b : (*it)["content"])
      if (b.value("type", "") == "tool_use" && b.value("name", "") == name) return true;
    return false;
  }
  return false;
}

/// What the agent does in its own turn after a background task ended.
struct OwnTurn {
  /// Reads before it answers; the answer waits until `go` is set, so that a
  /// prompt sent meanwhile is with Claude Code by then.
  std::atomic<bool> reads{false};
  std::atomic<bool> go{false};
};

/// The model: what it does is chosen by the first word of the latest prompt.
ModelReply model(const json& body, const fs::path& work, const OwnTurn& own) {
  Asked a = tarvo_test::asked(body);
  if (a.notification) {
    // Slow, so that a prompt sent meanwhile waits behind this turn.
    auto r = ModelReply::say("Úloha na pozadí doběhla.");
    r.delay = 1500ms;
    if (own.reads) {
      tarvo_test::eventually([&] { return own.go.load(); }, 60s);
      r.tool = "Read";
      r.tool_input = {{"file_path", (work / "README.md").string()}};
    }
    return r;
  }
  // The read done: Claude Code hands over the prompt it took up meanwhile.
  if (a.tool_result && last_used(body, "Read") && a.text.empty()) return ModelReply::say("Přečteno.");
  std::string prompt = latest_prompt(body);
  // A tool's result alone continues the turn; with a prompt beside it (the
  // result Claude Code adds for a tool cut off by a stop) a new turn begins.
  const bool continued = a.tool_result && a.text.empty();
  std::istringstream words(prompt);
  std::string word, arg;
  words >> word >> arg;
  if (word == "WRITE") {
    if (continued) return ModelReply::say("Zapsáno.");
    return ModelReply::use("Write", {{"file_path", (work / (arg + ".txt")).string()}, {"content", "obsah\n"}});
  }
  if (word == "SLOW") {
    if (continued) return ModelReply::say("Doběhlo.");
    return ModelReply::use(
        "Bash", {{"command", fmt::format("node -e 'setTimeout(() => {{}}, 60000)' {}", kToolMark)}, {"description", "dlouhý běh"}});
  }
  if (word == "BG") {
    if (continued) return ModelReply::say("Běží na pozadí.");
    return ModelReply::use("Bash", {{"command", "node -e 'setTimeout(() => {}, 1500)'"},
                                    {"description", "na pozadí"},
                                    {"run_in_background", true}});
  }
  if (a.image) return ModelReply::say("Vidím obrázek.");
  return ModelReply::say("Odpověď: " + prompt);
}

/// The processes that carry a Server's run mark ("TARVO_AGENT_RUN=<pid>-…") or the tools' mark.
std::vector<int> leftovers(int server_pid) {
  std::vector<int> found;
  const std::string run = fmt::format("TARVO_AGENT_RUN={}-", server_pid);
  std::error_code ec;
  for (auto& entry : fs::directory_iterator("/proc", ec)) {
    auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    int pid = std::stoi(name);
    if (!tarvo_test::running(pid)) continue;
    auto env = kernel::platform::read_file(entry.path() / "environ");
    auto cmd = kernel::platform::read_file(entry.path() / "cmdline");
    bool marked = env && ("\0" + *env).find(std::string("\0", 1) + run) != std::string::npos;
    if (marked || (cmd && cmd->find(kToolMark) != std::string::npos)) found.push_back(pid);
  }
  return found;
}

/// How many Claude Codes of a Server's run have processes now: each marks
/// everything it starts with a session value of its own.
std::size_t claude_codes(int server_pid) {
  const std::string run = fmt::format("TARVO_AGENT_RUN={}-", server_pid);
  const std::string session = "TARVO_AGENT_SESSION=";
  std::set<std::string> sessions;
  for (int pid : leftovers(server_pid)) {
    auto env = kernel::platform::read_file(fs::path("/proc") / std::to_string(pid) / "environ");
    if (!env) continue;
    std::string all = "\0" + *env;
    if (all.find(std::string("\0", 1) + run) == std::string::npos) continue;
    auto at = all.find(std::string("\0", 1) + session);
    if (at == std::string::npos) continue;
    at += 1 + session.size();
    sessions.insert(all.substr(at, all.find('\0', at) - at));
  }
  return sessions.size();
}

/// Whether a long tool of this test runs.
bool tool_running() {
  std::error_code ec;
  for (auto& entry : fs::directory_iterator("/proc", ec)) {
    auto name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    auto cmd = kernel::platform::read_file(entry.path() / "cmdline");
    if (cmd && cmd->find(kToolMark) != std::string::npos && tarvo_test::running(std::stoi(name))) return true;
  }
  return false;
}

class RealAgent : public tarvo_test::netns::Test {
 protected:
  void SetUp() override {
    tarvo_test::netns::Test::SetUp();
    if (IsSkipped()) return;
    if (!fs::exists(kClaude)) GTEST_SKIP() << "Claude Code is not installed at " << kClaude << " (scripts/setup puts it there)";
    if (!fs::exists(kSdk)) GTEST_SKIP() << "the agent host's SDK is not installed at " << kSdk << " (scripts/setup)";
    fs::create_directories(work_);
    fs::create_directories(home_);
    std::ofstream(work_ / "README.md") << "# Projekt\n";
    runtime_.run();
  }
  void TearDown() override {
    phones_.stop();
    if (server_) {
      int pid = server_->pid();
      server_.reset();
      // A Server killed by the fixture takes nothing of the agent with it.
      for (int left : leftovers(pid)) ::kill(left, SIGKILL);
    }
    runtime_.stop();
    runtime_.join();
  }

  std::map<std::string, std::string> env(bool key = true) {
    std::map<std::string, std::string> e{{"NO_COLOR", "1"},
                                         {"HOME", home_.string()},
                                         {"ANTHROPIC_BASE_URL", api_.base_url()},
                                         {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                         {"TARVO_CLAUDE", kClaude.string()}};
    if (key) e.emplace("ANTHROPIC_API_KEY", "sk-ant-tarvo-test");
    else e.emplace("ANTHROPIC_API_KEY", "");
    return e;
  }
  void start_server(bool key = true) {
    server_ = std::make_unique<Exe>(
        std::vector<std::string>{"--state-dir", state_.string(), "start", "--no-upnp", "--dir", work_.string(),
                                 "--address", "127.0.0.1", "--port", std::to_string(port_), "--pairing-address",
                                 fmt::format("127.0.0.1:{}", port_)},
        dir_.path(), env(key));
    ASSERT_TRUE(server_->wait_until_catching_interrupt()) << server_->out() << server_->err();
  }
  /// `tarvo stop`, then the Server's end; true when it ended with status 0.
  void stop_server() {
    auto stopped = remote({"stop"});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    ASSERT_EQ(server_->wait_exit(), 0) << server_->out();
  }
  tarvo_test::Ran remote(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state-dir", state_.string()});
    return tarvo_test::run_tarvo(std::move(args), dir_.path(), env());
  }
  std::string pairing_code() { return tarvo_test::pairing_code(remote({"pair"})); }
  /// A paired phone attached to the conversation the Server gives it.
  Phone& phone(const std::string& name) {
    auto& p = phones_.add(name, pairing_code());
    EXPECT_TRUE(p.events->status(Status{Status::Connected{}}));
    auto attached = p.events->wait_get<KernelEvent::Attached>();
    EXPECT_TRUE(attached);
    if (attached) {
      id_ = attached->conversation;
      attached_seq_ = attached->number;
    }
    return p;
  }
  void command(Phone& p, Command c) { phones_.command(p, std::move(c)); }
  void prompt(Phone& p, std::string text, bool plan = false, std::vector<std::vector<std::uint8_t>> files = {}) {
    command(p, Command{Command::Prompt{std::move(text), plan, std::move(files)}});
  }

  /// The conversation's events above `after` the phone has seen, in order.
  std::vector<Event> events_after(Phone& p, std::uint64_t after) {
    std::map<std::uint64_t, Event> by_seq;
    for (auto& e : p.events->seen())
      if (auto* c = e.get_if<KernelEvent::ConversationEvent>(); c && c->conversation == id_ && c->event.seq > after)
        by_seq.emplace(c->event.seq, c->event);
    std::vector<Event> out;
    for (auto& [_, e] : by_seq) out.push_back(e);
    return out;
  }
  /// Waits for an event above `after` of kind T; its sequence number, or 0.
  template <typename T>
  std::optional<Event> wait_event(Phone& p, std::uint64_t after, std::chrono::milliseconds limit = 60s) {
    auto found = p.events->wait_get<KernelEvent::ConversationEvent>(
        [&](const KernelEvent::ConversationEvent& c) {
          return c.conversation == id_ && c.event.seq > after && c.event.kind.template get_if<T>();
        },
        limit);
    if (!found) return std::nullopt;
    return found->event;
  }
  /// Waits for the end of the turn above `after`: TurnFinished, Interrupted or AgentError.
  std::optional<Event> turn_end(Phone& p, std::uint64_t after, std::chrono::milliseconds limit = 60s) {
    auto found = p.events->wait_get<KernelEvent::ConversationEvent>(
        [&](const KernelEvent::ConversationEvent& c) {
          const auto& k = c.event.kind;
          return c.conversation == id_ && c.event.seq > after &&
                 (k.get_if<EventKind::TurnFinished>() || k.get_if<EventKind::Interrupted>() || k.get_if<EventKind::AgentError>());
        },
        limit);
    if (!found) return std::nullopt;
    return found->event;
  }
  /// The "BG" prompt's background task ran and its turn ended; the task's end
  /// then started a turn of Claude Code's own. The number of that first turn's end.
  std::optional<std::uint64_t> background_task_ended(Phone& p) {
    std::uint64_t at = last_seq(p);
    prompt(p, "BG");
    EXPECT_GT(decide(p, at, true), 0u);
    auto end = turn_end(p, at);
    if (!end || !end->kind.get_if<EventKind::TurnFinished>()) {
      ADD_FAILURE() << "the background task's turn did not finish";
      return std::nullopt;
    }
    if (!api_.wait_for([](const std::vector<tarvo_test::ApiRequest>& all) {
          return std::any_of(all.begin(), all.end(), [](const auto& r) { return tarvo_test::asked(r.body).notification; });
        })) {
      ADD_FAILURE() << "Claude Code started no turn of its own";
      return std::nullopt;
    }
    return end->seq;
  }
  /// The agent's own turn is in the conversation, framed as its own: its text
  /// lies between its two notes, never in a prompt's answer, and all else
  /// said is `rest`.
  void expect_own_turn_apart(Phone& p, std::string_view rest) {
    ASSERT_TRUE(tarvo_test::eventually(
        [&] { return texts(events_after(p, 0)).find("Úloha na pozadí doběhla.") != std::string::npos; }));
    auto all = events_after(p, 0);
    auto note = [&](std::string_view text) {
      return std::find_if(all.begin(), all.end(), [&](const Event& e) {
        auto* n = e.kind.get_if<EventKind::SystemNote>();
        return n && n->text == text;
      });
    };
    auto own = note(kernel::conversation::kOwnTurnNote);
    auto own_end = note(kernel::conversation::kOwnTurnEndNote);
    ASSERT_TRUE(own != all.end() && own_end != all.end() && own < own_end) << texts(all);
    EXPECT_EQ(texts({own, own_end}), "Úloha na pozadí doběhla.");
    EXPECT_EQ(texts({all.begin(), own}) + texts({own_end, all.end()}), rest);
  }
  static std::string texts(const std::vector<Event>& events) {
    std::string all;
    for (auto& e : events)
      if (auto* t = e.kind.get_if<EventKind::TextDelta>()) all += t->text;
    return all;
  }
  static std::size_t count_approvals(const std::vector<Event>& events) {
    return static_cast<std::size_t>(std::count_if(events.begin(), events.end(), [](const Event& e) {
      return e.kind.get_if<EventKind::ApprovalRequest>() != nullptr;
    }));
  }
  /// Answers the next approval request above `after`; its sequence number, or 0 when none came.
  std::uint64_t decide(Phone& p, std::uint64_t after, bool allow, bool remember = false) {
    auto asked = wait_event<EventKind::ApprovalRequest>(p, after);
    if (!asked) {
      ADD_FAILURE() << "no approval request after " << after;
      return 0;
    }
    command(p, Command{Command::Decide{asked->kind.get_if<EventKind::ApprovalRequest>()->approval_id, allow, remember}});
    return asked->seq;
  }
  /// The last sequence number of the conversation: as the Server said at the
  /// attach (its replay may still be on the way), or the phone has seen since.
  std::uint64_t last_seq(Phone& p) {
    auto all = events_after(p, 0);
    return std::max(attached_seq_, all.empty() ? 0 : all.back().seq);
  }

  kernel::runtime::Runtime runtime_{4};
  tarvo_test::TempDir dir_{"real-agent"};
  fs::path state_ = dir_.path() / "state";
  fs::path work_ = dir_.path() / "work";
  fs::path home_ = dir_.path() / "home";
  std::uint16_t port_ = tarvo_test::free_udp_port();
  OwnTurn own_;
  tarvo_test::MessagesApi api_{[this](const json& body) { return model(body, work_, own_); }};
  std::unique_ptr<Exe> server_;
  tarvo_test::Phones phones_{runtime_, dir_.path() / "phones"};
  ConversationId id_{};
  std::uint64_t attached_seq_ = 0;
};

TEST_F(RealAgent, TextApprovalsRememberPlanModeAndAnImage) {
  start_server();
  EXPECT_EQ(server_->out().find("ukázkový režim"), std::string::npos) << "an API key counts as logged in";
  auto& p = phone("a");

  // A text turn, with Claude Code's own system prompt.
  std::uint64_t at = last_seq(p);
  prompt(p, "ahoj");
  auto end = turn_end(p, at);
  ASSERT_TRUE(end && end->kind.get_if<EventKind::TurnFinished>()) << server_->out();
  EXPECT_EQ(texts(events_after(p, at)), "Odpověď: ahoj");
  auto first = api_.requests().front().body;
  std::size_t system = 0;
  for (auto& block : first["system"]) system += block.value("text", "").size();
  EXPECT_GT(system, 3000u) << "Claude Code's own system prompt is missing: " << first["system"].dump();

  // Approved: the file is written after the decision, not before.
  at = end->seq;
  prompt(p, "WRITE a");
  auto asked = wait_event<EventKind::ApprovalRequest>(p, at);
  ASSERT_TRUE(asked);
  EXPECT_FALSE(fs::exists(work_ / "a.txt"));
  auto started = events_after(p, at);
  EXPECT_TRUE(std::any_of(started.begin(), started.end(), [&](const Event& e) {
    return e.seq < asked->seq && e.kind.get_if<EventKind::ToolStarted>();
  })) << "the tool start comes before its approval request";
  ASSERT_GT(decide(p, at, true), 0u);
  end = turn_end(p, at);
  ASSERT_TRUE(end && end->kind.get_if<EventKind::TurnFinished>());
  EXPECT_EQ(tarvo_test::read(work_ / "a.txt"), "obsah\n");

  // Denied: no file.
  at = end->seq;
  prompt(p, "WRITE b");
  ASSERT_GT(decide(p, at, false), 0u);
  end = turn_end(p, at);
  ASSERT_TRUE(end);
  EXPECT_FALSE(fs::exists(work_ / "b.txt"));

  // Remembered: Claude Code's own proposal (accept edits for the session) covers the next write ...
  at = end->seq;
  prompt(p, "WRITE c");
  ASSERT_GT(decide(p, at, true, true), 0u);
  end = turn_end(p, at);
  ASSERT_TRUE(end);
  at = end->seq;
  prompt(p, "WRITE d");
  end = turn_end(p, at);
  ASSERT_TRUE(end);
  EXPECT_EQ(count_approvals(events_after(p, at)), 0u);
  EXPECT_TRUE(fs::exists(work_ / "d.txt"));
  // ... but plan mode still asks, and a denial there writes nothing.
  at = end->seq;
  prompt(p, "WRITE e", true);
  ASSERT_GT(decide(p, at, false), 0u);
  end = turn_end(p, at);
  ASSERT_TRUE(end);
  EXPECT_FALSE(fs::exists(work_ / "e.txt"));

  // An image reaches the model as an image block.
  at = end->seq;
  const std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 0, 0, 0, 0x0d, 'I', 'H', 'D', 'R',
                                      0, 0, 0, 1, 0, 0, 0, 1, 8, 6, 0, 0, 0, 0x1f, 0x15, 0xc4, 0x89, 0, 0, 0, 0x0a,
                                      'I', 'D', 'A', 'T', 0x78, 0x9c, 0x63, 0, 1, 0, 0, 5, 0, 1, 0x0d, 0x0a, 0x2d,
                                      0xb4, 0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  prompt(p, "IMAGE", false, {png});
  end = turn_end(p, at);
  ASSERT_TRUE(end);
  EXPECT_EQ(texts(events_after(p, at)), "Vidím obrázek.");
  stop_server();
}

TEST_F(RealAgent, InterruptDuringALongToolEndsTheTurnAndTheTool) {
  start_server();
  auto& p = phone("a");
  std::uint64_t at = last_seq(p);
  prompt(p, "SLOW");
  ASSERT_GT(decide(p, at, true), 0u);
  ASSERT_TRUE(tarvo_test::eventually(tool_running, 30s)) << "the tool never ran";
  auto asked_at = std::chrono::steady_clock::now();
  command(p, Command{Command::Interrupt{}});
  auto end = turn_end(p, at, 10s);
  ASSERT_TRUE(end && end->kind.get_if<EventKind::Interrupted>());
  // Generous for a loaded machine; on an idle one it takes a fraction of a second.
  EXPECT_LT(std::chrono::steady_clock::now() - asked_at, 3s);
  EXPECT_TRUE(tarvo_test::eventually([] { return !tool_running(); }, 5s)) << "the tool outlived the interrupt";
  stop_server();
}

TEST_F(RealAgent, ABackgroundTasksOwnTurnAndAPromptEachKeepTheirAnswer) {
  start_server();
  auto& p = phone("a");
  // Claude Code starts a turn of its own when the task ends; a prompt sent
  // while that turn runs waits behind it.
  auto ended = background_task_ended(p);
  ASSERT_TRUE(ended);
  std::uint64_t at = *ended;
  prompt(p, "druhý");
  auto end = turn_end(p, at);
  ASSERT_TRUE(end && end->kind.get_if<EventKind::TurnFinished>());
  auto turn = events_after(p, at);
  EXPECT_NE(texts(turn).find("Odpověď: druhý"), std::string::npos)
      << "the prompt's turn ended without its answer: " << texts(turn);
  expect_own_turn_apart(p, "Běží na pozadí.Odpověď: druhý");
  at = last_seq(p);
  prompt(p, "třetí");
  end = turn_end(p, at);
  ASSERT_TRUE(end);
  EXPECT_EQ(texts(events_after(p, at)), "Odpověď: třetí");
  stop_server();
}

TEST_F(RealAgent, APromptTakenUpInsideTheAgentsOwnTurnGetsOnlyItsOwnAnswer) {
  // The agent reads before it answers the task's end; a prompt sent as that
  // turn starts is taken up by Claude Code after the read, inside the turn.
  own_.reads = true;
  start_server();
  auto& p = phone("a");
  auto ended = background_task_ended(p);
  ASSERT_TRUE(ended);
  std::uint64_t at = *ended;
  prompt(p, "druhý");
  ASSERT_TRUE(wait_event<EventKind::PromptAccepted>(p, at));
  own_.go = true;
  auto end = turn_end(p, at);
  ASSERT_TRUE(end && end->kind.get_if<EventKind::TurnFinished>()) << server_->out();
  auto requests = api_.requests();
  EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const auto& r) {
    return tarvo_test::asked(r.body).text.starts_with(kTakenUp);
  })) << "Claude Code answered the prompt in a turn apart";
  expect_own_turn_apart(p, "Běží na pozadí.Odpověď: druhý");
  stop_server();
}

TEST_F(RealAgent, ARestartedServerResumesTheSameSession) {
  start_server();
  auto& p = phone("a");
  std::uint64_t at = last_seq(p);
  prompt(p, "první");
  auto end = turn_end(p, at);
  ASSERT_TRUE(end);
  stop_server();
  // From here on a Connected can only be the restarted Server's: clearing
  // after the start could drop the one report that was waited for.
  p.events->clear();
  start_server();
  ASSERT_TRUE(p.events->status(Status{Status::Connected{}}, 90s));
  command(p, Command{Command::Attach{id_}});
  ASSERT_TRUE(p.events->wait_get<KernelEvent::Attached>());
  std::size_t before = api_.requests().size();
  prompt(p, "druhý");
  end = turn_end(p, end->seq);
  ASSERT_TRUE(end && end->kind.get_if<EventKind::TurnFinished>());
  auto requests = api_.requests();
  ASSERT_GT(requests.size(), before);
  auto history = requests.back().body["messages"].dump();
  EXPECT_NE(history.find("Odpověď: první"), std::string::npos) << "the session was not resumed: " << history;
  stop_server();
}

TEST_F(RealAgent, StopWhileAToolRunsLeavesNoProcessBehind) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    start_server();
    auto& p = phone(fmt::format("p{}", round));
    std::uint64_t at = last_seq(p);
    prompt(p, "SLOW");
    ASSERT_GT(decide(p, at, true), 0u);
    // The tool runs; now the Server is stopped.
    ASSERT_TRUE(tarvo_test::eventually(tool_running, 30s))
        << server_->out() << "\nlast request: " << api_.requests().back().body["messages"].dump().substr(0, 3000);
    int pid = server_->pid();
    phones_.stop();
    stop_server();
    auto left = leftovers(pid);
    EXPECT_TRUE(left.empty()) << left.size() << " processes of the agent outlived the Server";
    for (int l : left) ::kill(l, SIGKILL);
    server_.reset();
    if (HasFailure()) return;
  }
}

TEST_F(RealAgent, AServerKilledDuringAToolTakesTheAgentAlongAndItsTurnIsClosedAtTheRestart) {
  start_server();
  auto& p = phone("a");
  std::uint64_t at = last_seq(p);
  prompt(p, "první");
  auto end = turn_end(p, at);
  ASSERT_TRUE(end);
  at = end->seq;
  prompt(p, "SLOW");
  ASSERT_GT(decide(p, at, true), 0u);
  ASSERT_TRUE(tarvo_test::eventually(tool_running, 30s)) << "the tool never ran";
  int killed = server_->pid();
  phones_.stop();
  server_->signal(SIGKILL);
  server_->wait_exit();
  // Claude Code and its tool end with the Server, however it ended.
  EXPECT_TRUE(tarvo_test::eventually([&] { return leftovers(killed).empty(); }, 10s))
      << leftovers(killed).size() << " processes of the agent outlived the killed Server";
  for (int l : leftovers(killed)) ::kill(l, SIGKILL);

  start_server();
  const ConversationId before = id_;
  auto& q = phone("b");
  ASSERT_EQ(id_, before) << "a new phone attaches to the last conversation";
  ASSERT_TRUE(q.events->wait_for([&](const KernelEvent& e) {
    auto* c = e.get_if<KernelEvent::ConversationEvent>();
    return c && c->conversation == id_ && c->event.seq == attached_seq_;
  }));
  // Every accepted prompt has one end, no tool runs and nothing waits for an answer.
  auto stored = events_after(q, 0);
  std::size_t accepted = 0, ends = 0, started = 0, finished = 0;
  std::set<std::uint32_t> asked;
  for (auto& e : stored) {
    const auto& k = e.kind;
    if (k.get_if<EventKind::PromptAccepted>()) ++accepted;
    if (k.get_if<EventKind::TurnFinished>() || k.get_if<EventKind::Interrupted>() || k.get_if<EventKind::AgentError>()) {
      EXPECT_EQ(ends, accepted - 1) << "a turn with two ends";
      ++ends;
    }
    if (k.get_if<EventKind::ToolStarted>()) ++started;
    if (k.get_if<EventKind::ToolFinished>()) ++finished;
    if (auto* r = k.get_if<EventKind::ApprovalRequest>()) asked.insert(r->approval_id);
    if (auto* r = k.get_if<EventKind::ApprovalResolved>()) asked.erase(r->approval_id);
  }
  EXPECT_EQ(accepted, 2u);
  EXPECT_EQ(ends, accepted);
  EXPECT_EQ(started, finished);
  EXPECT_TRUE(asked.empty());
  auto* cut = stored.back().kind.get_if<EventKind::AgentError>();
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->description, kernel::conversation::kCutTurnReason);

  // The session goes on, with one Claude Code on it.
  at = last_seq(q);
  prompt(q, "třetí");
  end = turn_end(q, at);
  ASSERT_TRUE(end && end->kind.get_if<EventKind::TurnFinished>()) << server_->out();
  EXPECT_EQ(texts(events_after(q, at)), "Odpověď: třetí");
  EXPECT_EQ(claude_codes(server_->pid()), 1u);
  EXPECT_FALSE(tool_running());
  stop_server();
}

TEST_F(RealAgent, WithoutAKeyTheServerStartsInDemoMode) {
  start_server(false);
  EXPECT_TRUE(server_->wait_for_output("server: ukázkový režim — Claude Code na počítači není přihlášený."))
      << server_->out();
  stop_server();
}

}  // namespace

int main(int argc, char** argv) { return tarvo_test::netns::main(argc, argv); }
