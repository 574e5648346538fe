// Prompt intake, the agent loop, event storage, state reports and push
// decisions, driven through the Server core with the scenario agent host.
#include "server/src/session/session.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/src/guide.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "server/tests/support/exe.hpp"
#include "server/tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <csignal>
#include <set>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kernel::messages::AgentState;
using kernel::messages::Control;
using kernel::messages::ConversationId;
using kernel::messages::Event;
using kernel::messages::EventKind;
using server::attachments::Draft;
using server::session::Server;
using tarvo_test::TestServer;

/// Everything the core broadcasts, collected by two subscribers.
struct Watch {
  // Both subscriptions begin here, so a test builds its Watch before the prompt or crash whose
  // broadcasts it wants to see in full.
  explicit Watch(Server& core)
      : events(core.events.subscribe()), reports(core.control_frames.subscribe()) {}

  /// The next event, or nothing after `limit`.
  std::optional<std::pair<ConversationId, Event>> event(TestServer& ts, std::chrono::milliseconds limit = 20s) {
    // The outer optional is empty when the limit passes, the inner result when the receive itself
    // fails; both come back as nothing.
    auto got = ts.run(kernel::runtime::with_timeout(events.recv(), limit));
    if (!got || !got->has_value()) return std::nullopt;
    return std::make_pair((*got)->first, *(*got)->second);
  }
  /// Events until one satisfies `stop` (included).
  std::vector<Event> until(TestServer& ts, const std::function<bool(const Event&)>& stop) {
    std::vector<Event> seen;
    for (;;) {
      // The default limit of 20 s applies to one event at a time, so a long but steady run of
      // events does not time out.
      auto e = event(ts);
      if (!e) {
        // A non-fatal failure: the caller goes on with a shorter list, so one that indexes into
        // the result has to check its size first.
        ADD_FAILURE() << "no more events after " << seen.size();
        return seen;
      }
      seen.push_back(e->second);
      if (stop(e->second)) return seen;
    }
  }
  /// The next state report.
  std::optional<Control::ServerState> report(TestServer& ts, std::chrono::milliseconds limit = 20s) {
    auto got = ts.run(kernel::runtime::with_timeout(reports.recv(), limit));
    if (!got || !got->has_value()) return std::nullopt;
    // The decoding steps are dereferenced unchecked, which relies on control_frames carrying
    // well-formed ServerState frames and nothing else.
    auto f = kernel::frame::read_frame(**got);
    auto m = Control::from_body((*f)->kind, (*f)->body);
    return *m->get_if<Control::ServerState>();
  }
  /// State reports until one satisfies `stop`.
  std::optional<Control::ServerState> report_until(
      TestServer& ts, const std::function<bool(const Control::ServerState&)>& stop) {
    for (;;) {
      auto r = report(ts);
      // A timeout leaves the loop too: an empty result means that 20 s passed with no further
      // report before one satisfied `stop`.
      if (!r || stop(*r)) return r;
    }
  }

  kernel::runtime::BroadcastReceiver<server::session::EventEntry> events;
  kernel::runtime::BroadcastReceiver<server::session::Bytes> reports;
};

// Fixture for a Server with a scripted agent host. The runtime, the directory and the fake free
// space belong to the fixture, so a test can take one Server down and start another over the same
// state.
class SessionAgent : public ::testing::Test {
 protected:
  std::unique_ptr<TestServer> start(std::string scenario = "agent", bool demo = false) {
    tarvo_test::ServerSetup setup;
    setup.agent_command = tarvo_test::scenario_command(scenario, 0, host_log());
    setup.demo = demo;
    // The free space is read again at each call, so a test can change free_ while the Server runs.
    setup.options.free_space = [this](const std::filesystem::path&) -> std::optional<std::uint64_t> {
      std::int64_t f = free_.load();
      if (f < 0) return std::nullopt;
      return static_cast<std::uint64_t>(f);
    };
    setup.seed = seed_;
    return std::make_unique<TestServer>(std::move(setup), &dir_, &runtime_);
  }
  std::filesystem::path host_log() const { return dir_.path() / "host.log"; }
  // Returns finished lines only: text after the last newline is left out, so a line the host is
  // still writing is not mistaken for a whole one.
  std::vector<std::string> host_lines() const {
    std::vector<std::string> lines;
    std::string text = tarvo_test::read(host_log()), line;
    for (char c : text) {
      if (c == '\n') lines.push_back(std::exchange(line, {}));
      else line += c;
    }
    return lines;
  }
  // Counts the prompts that really reached the host, as opposed to those the Server still keeps
  // waiting.
  std::size_t prompt_lines() const {
    std::size_t n = 0;
    for (auto& l : host_lines()) n += l.find("\"type\":\"prompt\"") != std::string::npos;
    return n;
  }

  ConversationId create(TestServer& ts) {
    // The Server is passed as a parameter, not captured: a coroutine's frame keeps its parameters,
    // while captures stay in the closure object.
    return ts.run([](Server& s) -> asio::awaitable<ConversationId> {
      auto store = co_await s.store.lock();
      co_return *store->create(server::session::now());
    }(ts.core()));
  }
  /// Gives the core a Session whose Control queue the test reads.
  server::session::ControlReceiver session(TestServer& ts) {
    auto q = server::session::ControlQueue::make();
    // The Session is put in place directly, without a Hello or a channel, so what the Server sends
    // to the phone lands in this queue.
    ts.run([](Server& s, server::session::ControlSender tx) -> asio::awaitable<void> {
      auto session = co_await s.session.lock();
      *session = server::session::Session{std::string(64, 'a'), "telefon",
                                          kernel::messages::LinkKind::Direct, std::move(tx), 1, 1};
    }(ts.core(), q.sender));
    // A member of a local object is not moved implicitly on return, hence the explicit move.
    return std::move(q.receiver);
  }
  std::optional<Control> control(TestServer& ts, server::session::ControlReceiver& rx) {
    auto got = ts.run(kernel::runtime::with_timeout(rx.recv(), 20s));
    if (!got || !*got) return std::nullopt;
    auto f = kernel::frame::read_frame(**got);
    return *Control::from_body((*f)->kind, (*f)->body);
  }
  // Success here means that the prompt was dealt with, not that it was accepted: a refusal also
  // returns success, and its reason has to be read from the Control queue.
  void prompt(TestServer& ts, const ConversationId& id, std::string text, std::uint32_t request) {
    auto r = ts.run(ts.core().receive_prompt(id, Draft{std::move(text), {}, request, false}));
    ASSERT_TRUE(r) << fmt::format("{:#}", r.error());
  }
  // A fatal assertion in a helper leaves just the helper; the test itself goes on after the
  // recorded failure.
  void wait_ready(TestServer& ts) { ASSERT_TRUE(ts.agent_ready()); }

  // Outlives every Server of a test.
  kernel::runtime::Runtime runtime_{4};
  tarvo_test::TempDir dir_{"session-agent"};
  // Starts at 2^40 bytes, far above the refusal limit of 2^28. Atomic because the Server may ask
  // for it on a runtime thread while the test writes it.
  std::atomic<std::int64_t> free_{1ll << 40};  ///< -1: unknown
  // Has to be set before start(), which copies it into the setup.
  std::function<void(server::store::Store&)> seed_;
};

// A piece keeps the blank line that ends it, and trailing whitespace is cut from the last piece
// alone. In "a\n\n\nb" the third newline therefore opens the second piece, and "a\n\n" leaves an
// empty last piece. The no-break and em spaces are cut like ordinary ones.
TEST(SessionText, ParagraphsOfDemoAnswers) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V paragraphs;
  } cases[] = {
      {"", {""}},
      {"a\n\n", {"a\n\n", ""}},
      {"a\n\n\nb", {"a\n\n", "\nb"}},
      {"a \n", {"a"}},
      {"A\n\nB", {"A\n\n", "B"}},
      {"x\u00a0\u2003", {"x"}},
  };
  for (auto& c : cases) EXPECT_EQ(server::session::by_paragraphs(c.text), c.paragraphs) << c.text;
}

TEST(SessionText, AllowedOptionsAndConversationIds) {
  tarvo_test::LogCapture logs;
  EXPECT_EQ(server::session::allowed("sonnet", server::session::kModels, "model"), "sonnet");
  EXPECT_EQ(server::session::allowed("xhigh", server::session::kEfforts, "stupeň úsilí"), "xhigh");
  EXPECT_EQ(server::session::allowed("", server::session::kEfforts, "stupeň úsilí"), "");
  // Accepted values and the empty one, which stands for no choice, pass without a log line.
  EXPECT_TRUE(logs.lines().empty());
  // The match is exact, so a capital letter is enough to turn the value into the empty one and log
  // it.
  EXPECT_EQ(server::session::allowed("Opus", server::session::kModels, "model"), "");
  EXPECT_TRUE(logs.contains("agent: neznámý model „Opus"));

  // Exactly 32 hexadecimal digits of either case pass. The refused ones have 31, 30 and 34 digits,
  // plus one of the right length with a "g" in it.
  std::string hex(32, 'a');
  EXPECT_TRUE(server::session::conversation_from_hex(hex));
  EXPECT_TRUE(server::session::conversation_from_hex(std::string(32, 'F')));
  EXPECT_FALSE(server::session::conversation_from_hex(hex.substr(1)));
  EXPECT_FALSE(server::session::conversation_from_hex(hex.substr(2)));
  EXPECT_FALSE(server::session::conversation_from_hex(std::string(31, 'a') + "g"));
  EXPECT_FALSE(server::session::conversation_from_hex(hex + "00"));
}

// While "hold" runs, P2 to P9 make eight waiting prompts, and one drop means that seven may wait.
// The oldest waiting prompt goes, not the newcomer.
TEST_F(SessionAgent, NinePromptsWhileTheHostHoldsTheFirst) {
  auto ts = start();
  wait_ready(*ts);
  auto id = create(*ts);
  Watch w(ts->core());
  prompt(*ts, id, "hold", 1);
  for (std::uint32_t i = 2; i <= 9; ++i) prompt(*ts, id, fmt::format("P{}", i), i);
  auto first = w.event(*ts);
  ASSERT_TRUE(first);
  // The first number is the event's place in its conversation; the 1 after the text is the request
  // number given to prompt().
  EXPECT_EQ(first->second, (Event{1, EventKind::PromptAccepted{"hold", 1, 0}}));
  auto dropped = w.event(*ts);
  ASSERT_TRUE(dropped);
  // Waiting prompts store no event of their own, so the drop comes right after the accepted "hold"
  // as event 2.
  EXPECT_EQ(dropped->second, (Event{2, EventKind::PromptDropped{"P2"}}));
  // Nine prompts were received but one was handed over: the host gets the next when the turn has
  // ended.
  ASSERT_TRUE(tarvo_test::eventually([&] { return prompt_lines() == 1; }));

  // The host ends the turn: the next waiting prompt (P3) starts.
  ts->run([](Server& s, std::string c) -> asio::awaitable<void> {
    // The interrupt goes straight to the host, which then ends the held turn with the result
    // "released".
    auto agent = co_await s.agent.lock();
    (void)agent->send(server::agent::ToAgent::Interrupt{c});
  }(ts->core(), server::session::hex(id)));
  auto rest = w.until(*ts, [](const Event& e) { return e.kind.get_if<EventKind::PromptAccepted>(); });
  ASSERT_EQ(rest.size(), 2u);
  EXPECT_EQ(rest[0], (Event{3, EventKind::TurnFinished{"released"}}));
  EXPECT_EQ(rest[1], (Event{4, EventKind::PromptAccepted{"P3", 3, 0}}));
  // P3 is echoed and ends; P4 follows.
  auto more = w.until(*ts, [](const Event& e) { return e.kind.get_if<EventKind::PromptAccepted>(); });
  // P3 was accepted as event 4; its echo and the end of its turn take 5 and 6, so P4 gets 7.
  EXPECT_EQ(more.back(), (Event{7, EventKind::PromptAccepted{"P4", 4, 0}}));
  // "hold" and P3 have surely been written by now. P4's line may still be on its way, so the count
  // is a lower bound.
  EXPECT_GE(prompt_lines(), 2u);
}

TEST_F(SessionAgent, RefusedPromptsTellTheClientAndStoreNothing) {
  tarvo_test::ServerSetup setup;
  // The command does not exist, so the host cannot start and there is no point in waiting for it
  // to be ready.
  setup.agent_command = {"/no/such/agent-host"};
  TestServer down(std::move(setup), nullptr, &runtime_);
  auto id = create(down);
  auto rx = session(down);
  prompt(down, id, "x", 1);
  auto error = control(down, rx);
  ASSERT_TRUE(error);
  auto* e = error->get_if<Control::Error>();
  ASSERT_TRUE(e) << error->debug();
  EXPECT_EQ(e->code, 10u);
  // The refusal names the command that could not be run, which tells the user what to put right.
  EXPECT_NE(e->description.find("/no/such/agent-host"), std::string::npos) << e->description;
  // The refused prompt must leave the conversation without events, as if it had not been sent.
  EXPECT_TRUE(down.run([](Server& s, ConversationId id) -> asio::awaitable<bool> {
    auto store = co_await s.store.lock();
    co_return store->get_mut(id)->events.empty();
  }(down.core(), id)));
}

TEST_F(SessionAgent, NearlyFullDiskRefusesBelowAQuarterGibibyte) {
  auto ts = start();
  wait_ready(*ts);
  auto id = create(*ts);
  auto rx = session(*ts);
  Watch w(ts->core());
  // One byte below 256 MiB. Dividing by 1048576 gives 255.99, shown rounded down as 255.
  free_ = 268435455;
  prompt(*ts, id, "x", 1);
  EXPECT_EQ(control(*ts, rx), Control(Control::Error{13, "na disku zbývá 255 MB"}));
  // Exactly 268435456 bytes are enough: the refusal applies strictly below the limit.
  free_ = 268435456;
  prompt(*ts, id, "y", 2);
  auto accepted = w.event(*ts);
  ASSERT_TRUE(accepted);
  // The number 1 shows that the refused "x" used up no place in the conversation.
  EXPECT_EQ(accepted->second, (Event{1, EventKind::PromptAccepted{"y", 2, 0}}));
  // Unknown free space does not block prompts.
  free_ = -1;
  prompt(*ts, id, "z", 3);
  // The answer to "y" and the end of its turn may arrive before "z" is accepted, so they are
  // passed over.
  auto more = w.until(*ts, [](const Event& e) {
    auto* a = e.kind.get_if<EventKind::PromptAccepted>();
    return a && a->text == "z";
  });
  EXPECT_FALSE(more.empty());
}

TEST_F(SessionAgent, ApprovalRequestAndToolActivityInStateReports) {
  auto ts = start();
  wait_ready(*ts);
  auto a = create(*ts);
  auto b = create(*ts);
  // The ids may come in either order. Swapping makes b the greater one, which the choice of
  // activity below depends on.
  if (b < a) std::swap(a, b);
  Watch w(ts->core());
  // The running tool of the greatest processing conversation wins, whichever started last.
  prompt(*ts, b, "tool y", 2);
  ASSERT_TRUE(w.report_until(*ts, [](const auto& s) { return s.activity == "y"; }));
  // The smaller conversation starts its tool last; a rule of "latest wins" would now report "x".
  prompt(*ts, a, "tool x", 1);
  // Both tools must be running before the report is requested, or "y" would prove nothing.
  w.until(*ts, [](const Event& e) {
    auto* t = e.kind.get_if<EventKind::ToolStarted>();
    return t && t->name == "x";
  });
  // Requests a fresh report, then reads until 500 ms of silence. The last one counts, since
  // earlier reports may still be queued.
  ts->run(ts->core().report_state());
  std::optional<Control::ServerState> last;
  while (auto r = w.report(*ts, 500ms)) last = r;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->activity, "y");
  EXPECT_EQ(last->agent_state, AgentState::Working);

  auto c = create(*ts);
  prompt(*ts, c, "approval", 3);
  // The approval takes over the reported state, although the last report said Working because of
  // the two tools.
  auto waiting = w.report_until(*ts, [](const auto& s) { return s.pending_approvals == 1; });
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->agent_state, AgentState::WaitingForApproval);
  EXPECT_EQ(waiting->pending_conversation, server::session::hex(c));
  // The report carries 0 even though free_ holds 2^40: the value used to check prompts does not
  // show up in this field.
  EXPECT_EQ(waiting->free_space_b, 0u);
  EXPECT_EQ(waiting->mirror_updated_unix, 0u);
}

// Three conversations cover the cases: one with no turn, one with a running turn and a waiting
// prompt, and one whose prompt brings the host down.
TEST_F(SessionAgent, CrashOnAPromptEndsTheTurnsRestartsAndNotesEveryConversation) {
  auto ts = start();
  wait_ready(*ts);
  auto idle = create(*ts);
  auto held = create(*ts);
  auto crashing = create(*ts);
  Watch w(ts->core());
  tarvo_test::LogCapture logs;
  prompt(*ts, held, "hold", 1);
  prompt(*ts, held, "after", 2);  // waits, and survives the crash
  // The held prompt has to be in the host before the crash, so that its turn is truly running when
  // the host dies.
  ASSERT_TRUE(tarvo_test::eventually([&] { return prompt_lines() == 1; }));
  prompt(*ts, crashing, "crash", 3);
  // Events of different conversations may interleave in any way; the order is checked within one
  // conversation.
  std::map<ConversationId, std::vector<EventKind>> seen;
  for (;;) {
    auto e = w.event(*ts);
    ASSERT_TRUE(e) << "no PromptAccepted of the waiting prompt";
    seen[e->first].push_back(e->second.kind);
    auto* a = e->second.kind.get_if<EventKind::PromptAccepted>();
    // The waiting prompt starts after the notes have gone out, so the lists of all three
    // conversations are complete at this point.
    if (a && a->text == "after") break;
  }
  EventKind failed = EventKind::AgentError{11, "hostitel Agenta skončil"};
  EventKind note = EventKind::SystemNote{"Agent spadl; Server ho spustil znovu."};
  // No turn was running here, so there is the note but no AgentError.
  EXPECT_EQ(seen[idle], (std::vector<EventKind>{note}));
  EXPECT_EQ(seen[crashing], (std::vector<EventKind>{EventKind::PromptAccepted{"crash", 3, 0}, failed, note}));
  EXPECT_EQ(seen[held], (std::vector<EventKind>{EventKind::PromptAccepted{"hold", 1, 0}, failed, note,
                                                 EventKind::PromptAccepted{"after", 2, 0}}));
  EXPECT_TRUE(logs.contains("agent: nedostupný — hostitel Agenta skončil"));
  EXPECT_TRUE(logs.contains("agent: hostitel spuštěn znovu (pokus 1)"));
  // The state is not pinned to Idle, because the prompt "after" may already have made the new host
  // busy.
  EXPECT_TRUE(w.report_until(*ts, [](const auto& s) { return s.agent_state != AgentState::Unavailable; }));
}

TEST_F(SessionAgent, CrashesWhileIdleRestartThreeTimesThenTheServerGivesUp) {
  auto ts = start();
  wait_ready(*ts);
  auto a = create(*ts);
  auto b = create(*ts);
  Watch w(ts->core());
  tarvo_test::LogCapture logs;
  auto kill_host = [&] {
    // The pid is asked for before each kill, since a restarted host is another process.
    int pid = ts->run([](Server& s) -> asio::awaitable<int> {
      auto agent = co_await s.agent.lock();
      co_return agent->host_pid();
    }(ts->core()));
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  };
  auto is_state = [](AgentState want) {
    // `want` is captured by value: the returned predicate outlives the argument it was made from.
    return [want](const Control::ServerState& s) { return s.agent_state == want; };
  };
  EventKind note = EventKind::SystemNote{"Agent spadl; Server ho spustil znovu."};

  for (int crash = 1; crash <= 3; ++crash) {
    SCOPED_TRACE(crash);
    kill_host();
    // Seeing Unavailable first ensures that the Idle awaited below comes from the new host and not
    // from a report still queued.
    ASSERT_TRUE(w.report_until(*ts, is_state(AgentState::Unavailable)));
    // The note in every conversation, and nothing else.
    std::map<ConversationId, std::vector<Event>> seen;
    for (int i = 0; i < 2; ++i) {
      auto e = w.event(*ts);
      ASSERT_TRUE(e);
      seen[e->first].push_back(e->second);
    }
    // The event number equals the crash number: after the second crash the note is event 2, so
    // nothing else was stored in between.
    EXPECT_EQ(seen[a], (std::vector<Event>{Event{static_cast<std::uint64_t>(crash), note}}));
    EXPECT_EQ(seen[b], (std::vector<Event>{Event{static_cast<std::uint64_t>(crash), note}}));
    // The new host's ready brings the phone back to Idle.
    ASSERT_TRUE(w.report_until(*ts, is_state(AgentState::Idle)));
    EXPECT_TRUE(logs.contains(fmt::format("agent: hostitel spuštěn znovu (pokus {})", crash)));
    // The next kill should hit a host that is up, not one still starting.
    wait_ready(*ts);
  }

  // The fourth crash uses up the patience: the host is not started again.
  kill_host();
  ASSERT_TRUE(tarvo_test::eventually([&] { return logs.contains("agent: hostitel padá opakovaně, vzdávám to"); }));
  auto last = w.report_until(*ts, is_state(AgentState::Unavailable));
  ASSERT_TRUE(last);
  EXPECT_FALSE(w.event(*ts, 500ms)) << "no note after the last crash";
  EXPECT_EQ(ts->run(ts->core().agent_state()), AgentState::Unavailable);
  // Three restarts left three notes; giving up adds none.
  for (const auto& id : {a, b})
    EXPECT_EQ(ts->run([](Server& s, ConversationId id) -> asio::awaitable<std::size_t> {
      auto store = co_await s.store.lock();
      co_return store->get_mut(id)->events.size();
    }(ts->core(), id)), 3u);
  // A prompt now is refused with the host's reason.
  auto rx = session(*ts);
  prompt(*ts, a, "x", 1);
  // The code is 10, as for a host that could not be started, while a turn cut off by a crash ends
  // with 11.
  EXPECT_EQ(control(*ts, rx), Control(Control::Error{10, "hostitel Agenta skončil"}));
}

TEST_F(SessionAgent, PushDecisionsFollowTheForegroundFlag) {
  // One paired Client with a push token, which is the one device counted in the log line below.
  seed_ = [](server::store::Store& s) {
    ASSERT_TRUE(s.add_client(std::string(64, 'b'), "telefon", 1));
    ASSERT_TRUE(s.set_push(std::string(64, 'b'), "tok", 2));
  };
  auto ts = start();
  wait_ready(*ts);
  auto id = create(*ts);
  tarvo_test::LogCapture logs;
  ts->core().client_foreground = true;
  ASSERT_TRUE(ts->run(ts->core().write_and_emit(id, EventKind::TurnFinished{"x"})));
  // The end of a turn maps to a Completed notification, held back while the user is looking at the
  // app.
  EXPECT_TRUE(logs.contains("notifications: Completed se neposílá, uživatel se dívá"));
  ts->core().client_foreground = false;
  ASSERT_TRUE(ts->run(ts->core().write_and_emit(id, EventKind::ApprovalRequest{1, "d", 5})));
  EXPECT_TRUE(logs.contains("notifications: posílám Approval na 1 zařízení"));
  // The decision to send stands even without a service to carry it; the delivery then stops with
  // its own log line.
  EXPECT_TRUE(logs.contains("upozornění: není kudy — Služba není nakonfigurovaná nebo se ještě nepřihlásil"));
  ASSERT_TRUE(ts->run(ts->core().write_and_emit(id, EventKind::TextDelta{"t"})));
  // Still the two lines from above: a TextDelta does not lead to a push decision at all.
  EXPECT_EQ(logs.count("notifications:"), 2u);
  // Writing to a conversation that was not created fails and does not create it.
  auto missing = ts->run(ts->core().write_and_emit(ConversationId{}, EventKind::TextDelta{"t"}));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().full().find("neexistuje"), std::string::npos);
}

TEST_F(SessionAgent, DemoModeAnswersFromTheGuideWithItsPauses) {
  auto ts = start("agent", true);
  // There is no wait for the host: demo answers are made in the Server, as the prompt count of 0
  // at the end confirms.
  auto id = create(*ts);
  Watch w(ts->core());
  auto began = std::chrono::steady_clock::now();
  prompt(*ts, id, "ahoj", 5);
  auto events = w.until(*ts, [](const Event& e) { return e.kind.get_if<EventKind::TurnFinished>(); });
  auto took = std::chrono::steady_clock::now() - began;
  auto paragraphs = server::session::by_paragraphs(kernel::guide::reply_to_prompt("ahoj", false));
  // One event per paragraph, plus the accepted prompt and the end of the turn.
  ASSERT_EQ(events.size(), paragraphs.size() + 2);
  EXPECT_EQ(events.front().kind, EventKind(EventKind::PromptAccepted{"ahoj", 5, 0}));
  for (std::size_t i = 0; i < paragraphs.size(); ++i)
    EXPECT_EQ(events[i + 1].kind, EventKind(EventKind::TextDelta{paragraphs[i]}));
  EXPECT_EQ(events.back().kind, EventKind(EventKind::TurnFinished{"Ukázkový režim"}));
  // For three paragraphs this would be 3160 ms. It is a lower bound alone, so a slow machine
  // cannot fail the test.
  EXPECT_GE(took, 2500ms + 220ms * paragraphs.size());
  EXPECT_EQ(prompt_lines(), 0u);
}

TEST_F(SessionAgent, ConversationsSurviveARestartOfTheServer) {
  ConversationId id;
  std::vector<Event> before;
  {
    // The inner scope destroys the first Server before the second opens the same directory.
    auto ts = start();
    wait_ready(*ts);
    id = create(*ts);
    Watch w(ts->core());
    prompt(*ts, id, "one", 1);
    w.until(*ts, [](const Event& e) { return e.kind.get_if<EventKind::TurnFinished>(); });
    before = ts->run([](Server& s, ConversationId id) -> asio::awaitable<std::vector<Event>> {
      auto store = co_await s.store.lock();
      co_return store->get_mut(id)->events;
    }(ts->core(), id));
  }
  auto ts = start();
  auto after = ts->run([](Server& s, ConversationId id) -> asio::awaitable<std::vector<Event>> {
    auto store = co_await s.store.lock();
    co_return store->get_mut(id)->events;
  }(ts->core(), id));
  EXPECT_EQ(after, before);
  // Accepted prompt, echo and end of turn. Without this count two empty lists would also pass as
  // equal.
  EXPECT_EQ(before.size(), 3u);
}

// The host gets time to end what the agent started before it is killed,
// and whatever still carries the run's mark goes too, also outside the tree.
TEST_F(SessionAgent, FarewellWaitsForTheHostThenEndsEveryMarkedProcess) {
  tarvo_test::ServerSetup setup;
  setup.agent_command = tarvo_test::scenario_command("slow-shutdown", 600, host_log());
  TestServer ts(std::move(setup), &dir_, &runtime_);
  int left = 0;
  // The host logs "left " and the pid of a process it leaves behind; the pid starts after those
  // five characters. Waiting for it keeps the farewell from coming too early.
  ASSERT_TRUE(tarvo_test::eventually([&] {
    for (auto& line : host_lines())
      if (line.starts_with("left ")) left = std::stoi(line.substr(5));
    return left > 0;
  }));
  // Checks the starting point, without which the final check would pass for a process that was not
  // there.
  ASSERT_TRUE(tarvo_test::running(left));
  auto started = std::chrono::steady_clock::now();
  ts.run(ts.core().farewell("konec"));
  auto took = std::chrono::steady_clock::now() - started;
  // Asked once, without polling: the host must have ended by the time farewell returns.
  bool host_gone = ts.run([](Server& s) -> asio::awaitable<bool> {
    auto agent = co_await s.agent.lock();
    co_return agent->host_exited();
  }(ts.core()));
  EXPECT_TRUE(host_gone) << "the farewell returned before the host had ended";
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, server::agent::kHostExitLimit + 1s);
  // This one is polled, as the end of a process outside the tree may show a moment later.
  EXPECT_TRUE(tarvo_test::eventually([&] { return !tarvo_test::running(left); }))
      << "a process the host left behind outlived the farewell";
}

}  // namespace
