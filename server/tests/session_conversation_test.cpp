// The Conversation stream end to end: a Server core behind a loopback QUIC
// listener with the scenario agent host, and a paired test Client.
#include "server/src/session/session.hpp"

#include "kernel/tests/support/log_capture.hpp"
#include "server/tests/support/test_client.hpp"
#include "server/tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <set>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kernel::messages::Control;
using kernel::messages::ConversationId;
using kernel::messages::Conversational;
using kernel::messages::Event;
using kernel::messages::EventKind;
using kernel::messages::StreamKind;
using server::session::Server;
using tarvo_test::ClientStream;
using tarvo_test::NoSyncDisk;
using tarvo_test::TempDir;
using tarvo_test::TestClient;
using tarvo_test::TestServer;
using Msg = Conversational;

class SessionConversation : public ::testing::Test {
 protected:
  /// A Server that knows the phone, with the scenario host logging its input.
  std::unique_ptr<TestServer> start(tarvo_test::ServerSetup setup = {}, bool host = true) {
    if (host) setup.agent_command = tarvo_test::scenario_command("agent", 0, host_log());
    auto seed = setup.seed;
    std::string fp = phone_fingerprint_;
    setup.seed = [seed, fp](server::store::Store& s) {
      ASSERT_TRUE(s.add_client(fp, "telefon", 1));
      if (seed) seed(s);
    };
    auto ts = std::make_unique<TestServer>(std::move(setup), &dir_, &runtime_);
    ts->listen();
    return ts;
  }

  /// The phone, connected and welcomed; its Control stream stays open in `control_`.
  std::unique_ptr<TestClient> connect(TestServer& ts) {
    auto c = std::make_unique<TestClient>(dir_.path() / "phone");
    auto connected = ts.run(c->connect(ts.address(), ts.fingerprint()));
    EXPECT_TRUE(connected) << fmt::format("{:#}", connected.error());
    auto control = ts.run(c->welcome());
    EXPECT_TRUE(control) << fmt::format("{:#}", control.error());
    if (control) control_.emplace(std::move(*control));
    return c;
  }

  ClientStream open(TestServer& ts, TestClient& c, StreamKind kind = StreamKind::Conversation) {
    auto s = ts.run(c.open(kind));
    EXPECT_TRUE(s) << fmt::format("{:#}", s.error());
    return std::move(*s);
  }

  void send(TestServer& ts, ClientStream& s, const Msg& m) {
    auto sent = ts.run(s.send(m));
    ASSERT_TRUE(sent) << fmt::format("{:#}", sent.error());
  }
  Msg next(TestServer& ts, ClientStream& s, std::chrono::milliseconds limit = 30s) {
    auto m = ts.run(s.next<Msg>(limit));
    EXPECT_TRUE(m) << fmt::format("{:#}", m.error());
    return m ? *m : Msg();
  }
  /// Nothing arrives on the stream within `wait`.
  bool silent(TestServer& ts, ClientStream& s, std::chrono::milliseconds wait = 300ms) {
    return !ts.run(s.frame(wait)).ok();
  }
  /// Events until one satisfies `stop` (included); Attached frames are skipped.
  std::vector<Event> until(TestServer& ts, ClientStream& s, const std::function<bool(const Event&)>& stop) {
    std::vector<Event> seen;
    for (;;) {
      auto m = ts.run(s.next<Msg>(60s));
      if (!m) {
        ADD_FAILURE() << "no more events after " << seen.size() << ": " << fmt::format("{:#}", m.error());
        return seen;
      }
      if (m->get_if<Msg::Attached>()) continue;
      auto* e = m->get_if<Event>();
      if (!e) {
        ADD_FAILURE() << "unexpected " << m->debug();
        return seen;
      }
      seen.push_back(*e);
      if (stop(*e)) return seen;
    }
  }
  /// The next Control message that is not a state report.
  Control control_answer(TestServer& ts) {
    auto got = ts.run(control_->answer());
    EXPECT_TRUE(got) << fmt::format("{:#}", got.error());
    return got ? *got : Control();
  }

  std::filesystem::path host_log() const { return dir_.path() / "host.log"; }
  bool host_saw(const std::string& line) const {
    std::istringstream in(tarvo_test::read(host_log()));
    for (std::string l; std::getline(in, l);)
      if (l == line) return true;
    return false;
  }

  bool host_saw_prompt() const {
    return tarvo_test::read(host_log()).find("\"type\":\"prompt\"") != std::string::npos;
  }

  static Msg attached(ConversationId id, std::uint64_t last, bool caught_up) {
    return Msg(Msg::Attached{id, last, caught_up});
  }
  static bool finished(const Event& e) { return e.kind.get_if<EventKind::TurnFinished>() != nullptr; }

  // Outlives every Client and Server of a test.
  kernel::runtime::Runtime runtime_{4};
  TempDir dir_{"session-conversation"};
  std::string phone_fingerprint_ = TestClient(dir_.path() / "phone").fingerprint();
  std::optional<ClientStream> control_;
};

/// A seed that makes a conversation with `n` text events and tells its id.
std::function<void(server::store::Store&)> with_events(ConversationId* id, int n) {
  return [id, n](server::store::Store& s) {
    auto made = s.create(1);
    ASSERT_TRUE(made);
    *id = *made;
    for (int i = 1; i <= n; ++i)
      ASSERT_TRUE(s.write_event(*made, EventKind::TextDelta{fmt::format("t{}", i)}, 1));
  };
}

TEST_F(SessionConversation, AttachOnAnEmptyStoreAndNewConversations) {
  auto ts = start();
  auto phone = connect(*ts);
  tarvo_test::LogCapture logs;

  // Answered before any Attach; an empty store lists nothing.
  auto s = open(*ts, *phone);
  send(*ts, s, Msg::ListConversations{3});
  EXPECT_EQ(next(*ts, s), Msg(Msg::ConversationList{3, {}}));

  send(*ts, s, Msg::Attach{});
  auto first = next(*ts, s);
  auto* a = first.get_if<Msg::Attached>();
  ASSERT_TRUE(a) << first.debug();
  EXPECT_EQ(first, attached(a->conversation, 0, false));
  EXPECT_TRUE(silent(*ts, s));

  send(*ts, s, Msg::NewConversation{"Test"});
  auto made = next(*ts, s);
  auto* n = made.get_if<Msg::Attached>();
  ASSERT_TRUE(n) << made.debug();
  EXPECT_NE(n->conversation, a->conversation);
  EXPECT_EQ(made, attached(n->conversation, 0, false));
  EXPECT_EQ(next(*ts, s), Msg(Event{1, EventKind::ConversationTopic{"Test"}}));

  // No topic: only the answer, and the conversation has no events.
  send(*ts, s, Msg::NewConversation{""});
  auto bare = next(*ts, s);
  ASSERT_TRUE(bare.get_if<Msg::Attached>()) << bare.debug();
  EXPECT_EQ(bare.get_if<Msg::Attached>()->last_seq, 0u);
  EXPECT_TRUE(silent(*ts, s));

  // Messages only the Server sends are dropped with a debug line; the stream goes on.
  send(*ts, s, Msg(Event{1, EventKind::TextDelta{"x"}}));
  auto other = open(*ts, *phone);
  send(*ts, other, Msg::ListConversations{4});
  auto list = next(*ts, other);
  auto* l = list.get_if<Msg::ConversationList>();
  ASSERT_TRUE(l) << list.debug();
  EXPECT_EQ(l->request_id, 4u);
  ASSERT_EQ(l->conversation.size(), 3u);
  for (std::size_t i = 1; i < l->conversation.size(); ++i)
    EXPECT_LT(l->conversation[i - 1].id, l->conversation[i].id);
  // The stream answers in order, so once it answered the list the dropped message was logged.
  send(*ts, s, Msg::ListConversations{5});
  EXPECT_TRUE(next(*ts, s).get_if<Msg::ConversationList>());
  EXPECT_TRUE(logs.contains("sem od Klienta nepatří"));
}

// A replay sends the event file's own bytes: over the stream, the Event
// frames of a conversation larger than several batches join up to exactly
// the file, also across an event that the byte limit of a batch falls into
// and events appended while the Server runs.
TEST_F(SessionConversation, ReplaySendsTheStoredFramesAsTheyAre) {
  ConversationId id{};
  tarvo_test::ServerSetup setup;
  setup.store_options.disk = std::make_shared<NoSyncDisk>();
  setup.seed = [&](server::store::Store& s) {
    auto made = s.create(1);
    ASSERT_TRUE(made);
    id = *made;
    for (int i = 1; i <= 400; ++i) {
      std::string text = i == 301 ? std::string(700000, 'a') : i == 302 ? std::string(600000, 'b') : fmt::format("t{}", i);
      ASSERT_TRUE(s.write_event(id, EventKind::TextDelta{std::move(text)}, 1));
    }
  };
  auto ts = start(std::move(setup));
  for (int i = 401; i <= 403; ++i)
    ASSERT_TRUE(ts->run(ts->core().write_and_emit(id, EventKind::ToolStarted{"Read", fmt::format("d{}", i)})));
  const auto file = tarvo_test::read(ts->state_dir() / "conversations" / kernel::frame::to_hex(id) / "events.frames");

  auto phone = connect(*ts);
  for (std::uint64_t after : {0u, 301u}) {
    auto s = open(*ts, *phone);
    send(*ts, s, Msg::Attach{id, after});
    std::string joined;
    std::uint64_t seq = after;
    for (;;) {
      auto f = ts->run(s.frame(60s));
      ASSERT_TRUE(f && *f) << (f ? "the stream ended" : fmt::format("{:#}", f.error()));
      auto m = Msg::from_body((*f)->kind, (*f)->body);
      ASSERT_TRUE(m);
      if (m->get_if<Msg::Attached>()) {
        EXPECT_EQ(*m, attached(id, 403, true));
        break;
      }
      ASSERT_TRUE(m->get_if<Event>()) << m->debug();
      EXPECT_EQ(m->get_if<Event>()->seq, ++seq);
      auto bytes = kernel::frame::write_frame((*f)->kind, (*f)->body);
      joined.append(bytes->begin(), bytes->end());
    }
    EXPECT_EQ(seq, 403u);
    // The events after `after` are the file's tail, byte for byte.
    EXPECT_TRUE(after == 0 ? joined == file : file.ends_with(joined)) << joined.size() << " of " << file.size();
  }
}

// A file changed behind the store's back is not sent: the events come from
// memory, as they were stored.
TEST_F(SessionConversation, ReplayFromMemoryWhenTheFileChangedUnderTheStore) {
  ConversationId id{};
  tarvo_test::ServerSetup setup;
  setup.seed = with_events(&id, 10);
  auto ts = start(std::move(setup));
  const auto path = ts->state_dir() / "conversations" / kernel::frame::to_hex(id) / "events.frames";
  const auto size = std::filesystem::file_size(path);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(size, '\x07');
  tarvo_test::LogCapture logs;

  auto phone = connect(*ts);
  auto s = open(*ts, *phone);
  send(*ts, s, Msg::Attach{id, 4});
  for (int i = 5; i <= 10; ++i) EXPECT_EQ(next(*ts, s), Msg(Event{std::uint64_t(i), EventKind::TextDelta{fmt::format("t{}", i)}}));
  EXPECT_EQ(next(*ts, s), attached(id, 10, true));
  EXPECT_TRUE(logs.contains("neodpovídá uloženým událostem"));
}

TEST_F(SessionConversation, ReplayAfterTheCursorAndAfterARestart) {
  ConversationId id{};
  std::vector<kernel::stream::Frame> before;
  {
    tarvo_test::ServerSetup setup;
    setup.seed = with_events(&id, 4);
    auto ts = start(std::move(setup));
    auto phone = connect(*ts);
    auto s = open(*ts, *phone);
    send(*ts, s, Msg::Attach{id, 2});
    EXPECT_EQ(next(*ts, s), Msg(Event{3, EventKind::TextDelta{"t3"}}));
    EXPECT_EQ(next(*ts, s), Msg(Event{4, EventKind::TextDelta{"t4"}}));
    EXPECT_EQ(next(*ts, s), attached(id, 4, true));
    for (std::uint64_t cursor : {4, 9}) {
      send(*ts, s, Msg::Attach{id, cursor});
      EXPECT_EQ(next(*ts, s), attached(id, 4, false)) << cursor;
    }
    // An id the store does not hold: the last conversation instead.
    send(*ts, s, Msg::Attach{ConversationId{0xee}, 0});
    auto replaced = until(*ts, s, [](const Event& e) { return e.seq == 4; });
    EXPECT_EQ(replaced.size(), 4u);
    EXPECT_EQ(next(*ts, s), attached(id, 4, true));

    send(*ts, s, Msg::Attach{id, 0});
    for (int i = 0; i < 5; ++i) {
      auto f = ts->run(s.frame());
      ASSERT_TRUE(f && *f);
      before.push_back(std::move(**f));
    }
  }
  auto ts = start();
  auto phone = connect(*ts);
  auto s = open(*ts, *phone);
  send(*ts, s, Msg::Attach{id, 0});
  for (const auto& expected : before) {
    auto f = ts->run(s.frame());
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->kind, expected.kind);
    EXPECT_EQ((*f)->body, expected.body);
  }
}

TEST_F(SessionConversation, LongHistoriesReplayInBoundedBatches) {
  ConversationId small{}, large{};
  tarvo_test::ServerSetup setup;
  setup.store_options.disk = std::make_shared<NoSyncDisk>();
  setup.seed = [&](server::store::Store& s) {
    with_events(&small, 600)(s);
    auto made = s.create(2);
    ASSERT_TRUE(made);
    large = *made;
    for (int i = 0; i < 6; ++i)
      ASSERT_TRUE(s.write_event(large, EventKind::TextDelta{std::string(300000, 'a' + i)}, 2));
  };
  auto ts = start(std::move(setup));

  // 256 frames at most per hold of the store lock; Attached only in the last batch.
  auto first = ts->run(ts->core().attach(0, small, 0));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->frames.size(), server::session::kReplayBatchFrames);
  EXPECT_EQ(first->last_seq, 256u);
  EXPECT_FALSE(first->finished);
  auto last = ts->run(ts->core().attach(512, small, 0, true));
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->finished);
  EXPECT_EQ(last->frames.size(), 89u);
  // …and about 1 MiB at most: four frames of 300 kB reach it.
  auto big = ts->run(ts->core().attach(0, large, 0));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->frames.size(), 4u);
  EXPECT_EQ(big->last_seq, 4u);
  auto gone = ts->run(ts->core().attach(0, ConversationId{0xee}, 0, true));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().full(), "Konverzace zmizela");

  // Over the stream the batches join up: every event once, then Attached.
  auto phone = connect(*ts);
  auto s = open(*ts, *phone);
  send(*ts, s, Msg::Attach{small, 0});
  auto events = until(*ts, s, [](const Event& e) { return e.seq == 600; });
  ASSERT_EQ(events.size(), 600u);
  for (std::size_t i = 0; i < events.size(); ++i) ASSERT_EQ(events[i].seq, i + 1);
  EXPECT_EQ(next(*ts, s), attached(small, 600, true));
}

TEST_F(SessionConversation, RefusedPromptsAndChunksGoToTheControlStream) {
  auto ts = start();
  auto phone = connect(*ts);
  auto s = open(*ts, *phone);
  tarvo_test::LogCapture logs;

  send(*ts, s, Msg::Prompt{"x", 0, 1, false, "sonnet", "huge"});
  EXPECT_EQ(control_answer(*ts), Control(Control::Error{90, "Prompt před Attach"}));
  auto options = ts->run([](Server& s) -> asio::awaitable<server::session::AgentOptions> {
    auto guard = co_await s.agent_options.lock();
    co_return *guard;
  }(ts->core()));
  EXPECT_EQ(options, (server::session::AgentOptions{"sonnet", ""}));
  EXPECT_TRUE(logs.contains("agent: neznámý stupeň úsilí „huge"));
  send(*ts, s, Msg::PromptChunk{1, 0, {1, 2}, true});
  EXPECT_EQ(control_answer(*ts), Control(Control::Error{90, "část přílohy před Attach"}));
  // Ignored while unattached: nothing is stored or answered.
  send(*ts, s, Msg::ApprovalDecision{1, true, false});
  send(*ts, s, Msg::Interrupt{});
  send(*ts, s, Msg::CancelQueuedPrompt{1});
  EXPECT_TRUE(silent(*ts, s));

  send(*ts, s, Msg::Attach{});
  ASSERT_TRUE(next(*ts, s).get_if<Msg::Attached>());
  send(*ts, s, Msg::PromptChunk{99, 0, {1}, true});
  EXPECT_EQ(control_answer(*ts), Control(Control::Error{90, "část přílohy k neznámému Promptu"}));
  EXPECT_TRUE(logs.contains("attachment: část přílohy k neznámému Promptu"));
  send(*ts, s, Msg::Prompt{"look", 1, 6, false, "", ""});
  send(*ts, s, Msg::PromptChunk{6, 0, {'h', 'e', 'l', 'l', 'o'}, true});
  EXPECT_EQ(control_answer(*ts), Control(Control::Error{22, "příloha není obrázek"}));
  EXPECT_TRUE(logs.contains("attachment: příloha není obrázek"));
  EXPECT_TRUE(silent(*ts, s));
}

TEST_F(SessionConversation, AnImageInThreeChunksReachesTheHost) {
  auto ts = start();
  auto phone = connect(*ts);
  auto s = open(*ts, *phone);
  send(*ts, s, Msg::Attach{});
  ASSERT_TRUE(next(*ts, s).get_if<Msg::Attached>());

  kernel::stream::Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  for (int i = 0; i < 5000; ++i) png.push_back(static_cast<std::uint8_t>(i * 7));
  send(*ts, s, Msg::Prompt{"see", 1, 12, false, "", ""});
  std::size_t third = png.size() / 3;
  send(*ts, s, Msg::PromptChunk{12, 0, {png.begin(), png.begin() + third}, false});
  send(*ts, s, Msg::PromptChunk{12, 0, {png.begin() + third, png.begin() + 2 * third}, false});
  send(*ts, s, Msg::PromptChunk{12, 0, {png.begin() + 2 * third, png.end()}, true});
  auto events = until(*ts, s, finished);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().kind, EventKind(EventKind::PromptAccepted{"see", 12, 1}));

  std::string line;
  std::istringstream in(tarvo_test::read(host_log()));
  for (std::string l; std::getline(in, l);)
    if (l.find("\"type\":\"prompt\"") != std::string::npos) line = l;
  auto prompt = nlohmann::json::parse(line);
  ASSERT_EQ(prompt["attachments"].size(), 1u) << line;
  // In the prompt's own directory under attachments/.
  std::filesystem::path file = prompt["attachments"][0].get<std::string>();
  EXPECT_EQ(file.filename(), "12-0.png");
  EXPECT_EQ(file.parent_path().parent_path(), ts->state_dir() / "attachments");
  std::string stored = tarvo_test::read(file);
  EXPECT_EQ(kernel::stream::Bytes(stored.begin(), stored.end()), png);
}

TEST_F(SessionConversation, PromptsWithOneRequestIdKeepTheirOwnImages) {
  auto ts = start();
  auto phone = connect(*ts);
  auto s = open(*ts, *phone);
  send(*ts, s, Msg::Attach{});
  ASSERT_TRUE(next(*ts, s).get_if<Msg::Attached>());
  auto image = [](std::uint8_t fill) {
    kernel::stream::Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    png.resize(64, fill);
    return png;
  };
  // A Client started again numbers its requests from 1 once more.
  for (std::uint8_t fill : {1, 2}) {
    send(*ts, s, Msg::Prompt{"see", 1, 1, false, "", ""});
    send(*ts, s, Msg::PromptChunk{1, 0, image(fill), true});
  }
  // Another stream ends in the middle of its prompt 1: one image done, one half.
  {
    auto other = open(*ts, *phone);
    send(*ts, other, Msg::Attach{});
    // The events so far come first.
    for (auto m = next(*ts, other); !m.get_if<Msg::Attached>(); m = next(*ts, other)) ASSERT_TRUE(m.get_if<Event>());
    send(*ts, other, Msg::Prompt{"half", 2, 1, false, "", ""});
    send(*ts, other, Msg::PromptChunk{1, 0, image(3), true});
    send(*ts, other, Msg::PromptChunk{1, 1, image(4), false});
    ASSERT_TRUE(ts->run(other.finish()));
  }
  int turns = 0;
  until(*ts, s, [&](const Event& e) { return finished(e) && ++turns == 2; });

  std::vector<std::string> paths;
  std::istringstream in(tarvo_test::read(host_log()));
  for (std::string l; std::getline(in, l);)
    if (l.find("\"type\":\"prompt\"") != std::string::npos) {
      auto prompt = nlohmann::json::parse(l);
      ASSERT_EQ(prompt["attachments"].size(), 1u) << l;
      paths.push_back(prompt["attachments"][0].get<std::string>());
    }
  ASSERT_EQ(paths.size(), 2u);
  for (std::uint8_t fill : {1, 2}) {
    auto want = image(fill);
    EXPECT_EQ(tarvo_test::read(paths[fill - 1]), std::string(want.begin(), want.end())) << paths[fill - 1];
  }
  // Only the ended stream's own files went: the two sent images stay.
  auto stored = [&] {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(ts->state_dir() / "attachments"))
      if (e.is_regular_file()) out.insert(e.path().string());
    return out;
  };
  EXPECT_TRUE(tarvo_test::eventually([&] { return stored() == std::set<std::string>(paths.begin(), paths.end()); }))
      << fmt::format("{}", fmt::join(stored(), ", "));
}

TEST_F(SessionConversation, ApprovalsInterruptsAndCancelledPrompts) {
  auto ts = start();
  auto phone = connect(*ts);
  auto s = open(*ts, *phone);
  send(*ts, s, Msg::Attach{});
  ASSERT_TRUE(next(*ts, s).get_if<Msg::Attached>());

  // Recorded although approval 7 is not open, and passed on to the host.
  send(*ts, s, Msg::ApprovalDecision{7, true, false});
  EXPECT_EQ(next(*ts, s), Msg(Event{1, EventKind::ApprovalResolved{7, true}}));
  ASSERT_TRUE(tarvo_test::eventually(
      [&] { return host_saw(R"({"type":"approval","approval_id":7,"allow":true,"remember":false})"); }));

  // A waiting prompt cancelled by its request id never starts.
  send(*ts, s, Msg::Prompt{"hold", 0, 1, false, "", ""});
  EXPECT_EQ(next(*ts, s), Msg(Event{2, EventKind::PromptAccepted{"hold", 1, 0}}));
  send(*ts, s, Msg::Prompt{"later", 0, 2, false, "", ""});
  send(*ts, s, Msg::Prompt{"kept", 0, 3, false, "", ""});
  send(*ts, s, Msg::CancelQueuedPrompt{2});
  send(*ts, s, Msg::CancelQueuedPrompt{42});
  // The live host ends the held turn itself when interrupted.
  send(*ts, s, Msg::Interrupt{});
  auto events = until(*ts, s, [](const Event& e) { return e.seq == 4; });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (Event{3, EventKind::TurnFinished{"released"}}));
  EXPECT_EQ(events[1], (Event{4, EventKind::PromptAccepted{"kept", 3, 0}}));
  ASSERT_TRUE(tarvo_test::eventually([&] {
    std::string log = tarvo_test::read(host_log());
    return log.find(R"("type":"interrupt")") != std::string::npos;
  }));
  EXPECT_EQ(tarvo_test::read(host_log()).find("later"), std::string::npos);
}

TEST_F(SessionConversation, InterruptWithoutAHostEndsTheTurnHere) {
  // A host that answers no interrupt: its own end of the turn would race the
  // one made here.
  tarvo_test::ServerSetup setup;
  setup.agent_command = tarvo_test::scenario_command("agent", 1, host_log());
  auto ts = start(std::move(setup), false);
  auto phone = connect(*ts);
  auto s = open(*ts, *phone);
  send(*ts, s, Msg::Attach{});
  ASSERT_TRUE(next(*ts, s).get_if<Msg::Attached>());
  send(*ts, s, Msg::Prompt{"hold", 0, 1, false, "", ""});
  EXPECT_EQ(next(*ts, s), Msg(Event{1, EventKind::PromptAccepted{"hold", 1, 0}}));
  ASSERT_TRUE(tarvo_test::eventually([&] { return host_saw_prompt(); }));
  // Its `ready` may come after the prompt and would clear the mark set below.
  ASSERT_TRUE(ts->agent_ready());
  // The host is marked unavailable while still running: the turn is ended locally.
  ts->run([](Server& s) -> asio::awaitable<void> {
    auto agent = co_await s.agent.lock();
    agent->mark_unavailable("testovací důvod");
  }(ts->core()));
  send(*ts, s, Msg::Interrupt{});
  EXPECT_EQ(next(*ts, s), Msg(Event{2, EventKind::Interrupted{}}));
  EXPECT_TRUE(ts->run([](Server& s) -> asio::awaitable<bool> {
    auto store = co_await s.store.lock();
    co_return !store->get_mut(*store->last)->current.has_value();
  }(ts->core())));
}

TEST_F(SessionConversation, APromptAfterTheHostsInputEndedIsRefusedNotQueued) {
  // This host takes `shutdown` and runs on: its input has ended, yet no
  // Unavailable comes to tell the Server.
  tarvo_test::ServerSetup setup;
  setup.agent_command = tarvo_test::scenario_command("ignore-shutdown");
  auto ts = start(std::move(setup), false);
  auto phone = connect(*ts);
  auto s = open(*ts, *phone);
  send(*ts, s, Msg::Attach{});
  ASSERT_TRUE(next(*ts, s).get_if<Msg::Attached>());
  auto alive = [&] {
    return ts->run([](Server& s) -> asio::awaitable<bool> {
      auto agent = co_await s.agent.lock();
      co_return agent->is_alive();
    }(ts->core()));
  };
  ts->run([](Server& s) -> asio::awaitable<void> {
    auto agent = co_await s.agent.lock();
    (void)agent->send(server::agent::ToAgent::Shutdown{});
  }(ts->core()));
  ASSERT_TRUE(tarvo_test::eventually([&] { return !alive(); }));

  send(*ts, s, Msg::Prompt{"x", 0, 1, false, "", ""});
  EXPECT_EQ(control_answer(*ts), Control(Control::Error{10, "Agent není k dispozici"}));
  EXPECT_TRUE(silent(*ts, s));
  EXPECT_TRUE(ts->run([](Server& s) -> asio::awaitable<bool> {
    auto store = co_await s.store.lock();
    co_return store->get_mut(*store->last)->queue.empty();
  }(ts->core())));
}

TEST_F(SessionConversation, PromptsQueuedWhileTurnsEndAllRun) {
  // Each prompt waits behind the one before while the host ends that one's
  // turn: a turn that ends as a prompt joins the queue must not leave that
  // prompt refused as though the host were gone.
  auto ts = start();
  auto phone = connect(*ts);
  auto s = open(*ts, *phone);
  send(*ts, s, Msg::Attach{});
  ASSERT_TRUE(next(*ts, s).get_if<Msg::Attached>());
  // Two at a time: the second waits in the queue, which never fills.
  for (std::uint32_t round = 0; round < 100; ++round) {
    send(*ts, s, Msg::Prompt{fmt::format("a{}", round), 0, 2 * round + 1, false, "", ""});
    send(*ts, s, Msg::Prompt{fmt::format("b{}", round), 0, 2 * round + 2, false, "", ""});
    int turns = 0;
    until(*ts, s, [&](const Event& e) { return finished(e) && ++turns == 2; });
    ASSERT_EQ(turns, 2) << "round " << round;
  }
}

TEST_F(SessionConversation, ApprovalDecisionWithoutAHostIsStoredThenEndsTheStream) {
  tarvo_test::ServerSetup setup;
  setup.agent_command = {"/no/such/agent-host"};
  auto ts = start(std::move(setup), false);
  tarvo_test::LogCapture logs;
  auto phone = connect(*ts);
  auto s = open(*ts, *phone);
  send(*ts, s, Msg::Attach{});
  auto a = next(*ts, s);
  ASSERT_TRUE(a.get_if<Msg::Attached>());
  auto watching = open(*ts, *phone);
  send(*ts, watching, Msg::Attach{a.get_if<Msg::Attached>()->conversation, 0});
  ASSERT_TRUE(next(*ts, watching).get_if<Msg::Attached>());
  // Stored and broadcast first; the stream that asked may end before it forwards it.
  send(*ts, s, Msg::ApprovalDecision{3, false, true});
  EXPECT_EQ(next(*ts, watching), Msg(Event{1, EventKind::ApprovalResolved{3, false}}));
  auto end = ts->run(s.frame(10s));
  if (end) EXPECT_FALSE(*end) << "the stream should end";
  else EXPECT_NE(end.error().full(), "nic nedorazilo včas");
  ASSERT_TRUE(tarvo_test::eventually([&] { return logs.contains("hostitel Agenta neběží"); }));
}

TEST_F(SessionConversation, AClientThatStopsReadingCatchesUpFromTheStore) {
  tarvo_test::ServerSetup setup;
  setup.store_options.disk = std::make_shared<NoSyncDisk>();
  auto ts = start(std::move(setup));
  auto phone = connect(*ts);
  tarvo_test::LogCapture logs;
  auto reading = open(*ts, *phone);
  send(*ts, reading, Msg::NewConversation{""});
  auto made = next(*ts, reading);
  ASSERT_TRUE(made.get_if<Msg::Attached>());
  ConversationId id = made.get_if<Msg::Attached>()->conversation;
  auto stalled = open(*ts, *phone);
  send(*ts, stalled, Msg::Attach{id, 0});
  EXPECT_EQ(next(*ts, stalled), attached(id, 0, false));
  auto elsewhere = open(*ts, *phone);
  send(*ts, elsewhere, Msg::NewConversation{""});
  ASSERT_TRUE(next(*ts, elsewhere).get_if<Msg::Attached>());

  // 8 KiB lines: the transport holds about 5 MiB of one stream unread, so
  // 6000 of them leave more than the broadcast's 4096 entries behind it.
  constexpr std::uint64_t kLines = 6000;
  send(*ts, reading, Msg::Prompt{"flood 6000 8192", 0, 1, false, "", ""});
  auto live = until(*ts, reading, finished);
  ASSERT_EQ(live.size(), kLines + 2);
  for (std::size_t i = 0; i < live.size(); ++i) ASSERT_EQ(live[i].seq, i + 1);

  auto caught_up = until(*ts, stalled, finished);
  ASSERT_EQ(caught_up.size(), kLines + 2);
  for (std::size_t i = 0; i < caught_up.size(); ++i) {
    ASSERT_EQ(caught_up[i].seq, i + 1);
    ASSERT_EQ(caught_up[i], live[i]);
  }
  // The replay from the store ends as an Attach does; nothing is repeated after it.
  EXPECT_EQ(next(*ts, stalled), attached(id, kLines + 2, true));
  EXPECT_TRUE(silent(*ts, stalled));
  EXPECT_TRUE(logs.contains("conversation: proud zaostal o "));
  // A stream attached to another conversation got none of it.
  EXPECT_TRUE(silent(*ts, elsewhere));
}

}  // namespace

TEST_F(SessionConversation, APromptSentAgainIsStoredAndRunOnce) {
  tarvo_test::LogCapture logs;
  auto ts = start();
  auto phone = connect(*ts);
  auto s = open(*ts, *phone);
  send(*ts, s, Msg::Attach{});
  auto first = next(*ts, s);
  ASSERT_TRUE(first.get_if<Msg::Attached>());
  const ConversationId id = first.get_if<Msg::Attached>()->conversation;
  kernel::stream::Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  png.resize(64, 5);
  // What a Client sends again after losing the channel before the answers.
  auto resend = [&](ClientStream& on) {
    send(*ts, on, Msg::Prompt{"hold", 0, 1, false, "", ""});
    send(*ts, on, Msg::Prompt{"later", 1, 2, false, "", ""});
    send(*ts, on, Msg::PromptChunk{2, 0, png, true});
    send(*ts, on, Msg::ApprovalDecision{7, true, false});
  };

  resend(s);
  EXPECT_EQ(next(*ts, s), Msg(Event{1, EventKind::PromptAccepted{"hold", 1, 0}}));
  EXPECT_EQ(next(*ts, s), Msg(Event{2, EventKind::ApprovalResolved{7, true}}));
  // Sent again on the same stream: the answers already given come again, in
  // order, and the waiting prompt and its image are taken once.
  resend(s);
  EXPECT_EQ(next(*ts, s), Msg(Event{1, EventKind::PromptAccepted{"hold", 1, 0}}));
  EXPECT_EQ(next(*ts, s), Msg(Event{2, EventKind::ApprovalResolved{7, true}}));
  EXPECT_TRUE(silent(*ts, s));

  // The same Client on a second channel, caught up, sends it all once more.
  auto again = std::make_unique<TestClient>(dir_.path() / "phone");
  ASSERT_TRUE(ts->run(again->connect(ts->address(), ts->fingerprint())));
  auto control = ts->run(again->welcome());
  ASSERT_TRUE(control);
  auto s2 = open(*ts, *again);
  send(*ts, s2, Msg::Attach{id, 2});
  EXPECT_EQ(next(*ts, s2), attached(id, 2, false));
  resend(s2);
  EXPECT_EQ(next(*ts, s2), Msg(Event{1, EventKind::PromptAccepted{"hold", 1, 0}}));
  EXPECT_EQ(next(*ts, s2), Msg(Event{2, EventKind::ApprovalResolved{7, true}}));

  // The held turn ends; the waiting prompt runs once, with its one image.
  send(*ts, s2, Msg::Interrupt{});
  auto events = until(*ts, s2, [](const Event& e) { return e.seq > 4 && finished(e); });
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], (Event{3, EventKind::TurnFinished{"released"}}));
  EXPECT_EQ(events[1], (Event{4, EventKind::PromptAccepted{"later", 2, 1}}));
  for (const auto& e : events) EXPECT_FALSE(e.kind.get_if<EventKind::PromptAccepted>() && e.seq != 4) << e.seq;
  EXPECT_TRUE(silent(*ts, s2));

  auto count = [&](const std::string& what) {
    std::string log = tarvo_test::read(host_log());
    std::size_t n = 0;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(R"("type":"prompt")"), 2u);
  EXPECT_EQ(count(R"("text":"later")"), 1u);
  EXPECT_EQ(count(R"("type":"approval")"), 1u);
  EXPECT_FALSE(logs.contains("attachment:"));
  auto stored = ts->run([](Server& c, ConversationId id) -> asio::awaitable<std::size_t> {
    auto guard = co_await c.store.lock();
    co_return guard->get_mut(id)->events.size();
  }(ts->core(), id));
  EXPECT_EQ(stored, events.back().seq);
}

TEST_F(SessionConversation, APromptSentAgainAfterARestartIsNotRunAgainUnlessAnotherClientSendsIt) {
  ConversationId id{};
  {
    auto ts = start();
    auto phone = connect(*ts);
    auto s = open(*ts, *phone);
    send(*ts, s, Msg::Attach{});
    id = next(*ts, s).get_if<Msg::Attached>()->conversation;
    send(*ts, s, Msg::Prompt{"echo me", 0, 3, false, "", ""});
    until(*ts, s, finished);
  }
  // The accepted prompts are known again from the stored events, with the
  // Client that sent them.
  std::uint64_t last = 0;
  {
    auto ts = start();
    auto phone = connect(*ts);
    auto s = open(*ts, *phone);
    send(*ts, s, Msg::Attach{id, 0});
    auto replayed = until(*ts, s, finished);
    ASSERT_TRUE(next(*ts, s).get_if<Msg::Attached>());
    send(*ts, s, Msg::Prompt{"echo me", 0, 3, false, "", ""});
    EXPECT_EQ(next(*ts, s), Msg(replayed.front()));
    EXPECT_TRUE(silent(*ts, s));
    // The same request id with another text is a new prompt of a restarted Client.
    send(*ts, s, Msg::Prompt{"echo you", 0, 3, false, "", ""});
    auto more = until(*ts, s, finished);
    ASSERT_FALSE(more.empty());
    EXPECT_EQ(more.front().kind, EventKind(EventKind::PromptAccepted{"echo you", 3, 0}));
    last = more.back().seq;
    control_.reset();
  }
  // Another Client's prompt with the same request id and text is its own.
  const std::string tablet_fingerprint = TestClient(dir_.path() / "tablet").fingerprint();
  tarvo_test::ServerSetup setup;
  setup.seed = [&](server::store::Store& st) { ASSERT_TRUE(st.add_client(tablet_fingerprint, "tablet", 1)); };
  auto ts = start(std::move(setup));
  auto tablet = std::make_unique<TestClient>(dir_.path() / "tablet");
  ASSERT_TRUE(ts->run(tablet->connect(ts->address(), ts->fingerprint())));
  auto tablet_control = ts->run(tablet->welcome());
  ASSERT_TRUE(tablet_control) << fmt::format("{:#}", tablet_control.error());
  auto t = open(*ts, *tablet);
  send(*ts, t, Msg::Attach{id, last});
  ASSERT_TRUE(next(*ts, t).get_if<Msg::Attached>());
  send(*ts, t, Msg::Prompt{"echo me", 0, 3, false, "", ""});
  auto own = until(*ts, t, finished);
  ASSERT_FALSE(own.empty());
  EXPECT_EQ(own.front(), (Event{last + 1, EventKind::PromptAccepted{"echo me", 3, 0}}));
}
