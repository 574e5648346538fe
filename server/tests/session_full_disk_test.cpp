// A Server core whose state directory's volume is full: a small tmpfs in a
// private mount namespace, filled up while the phone is connected over QUIC.
#include "server/src/session/session.hpp"

#include "kernel/tests/support/log_capture.hpp"
#include "server/tests/support/small_volume.hpp"
#include "server/tests/support/test_client.hpp"
#include "server/tests/support/test_server.hpp"

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kernel::messages::Control;
using kernel::messages::Conversational;
using kernel::messages::Event;
using kernel::messages::EventKind;
using kernel::messages::StreamKind;
using tarvo_test::ClientStream;
using tarvo_test::TempDir;
using tarvo_test::TestClient;
using tarvo_test::TestServer;
using tarvo_test::volume::SmallVolume;
using Msg = Conversational;

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!volume_.failure().empty()) GTEST_SKIP() << "no small volume: " << volume_.failure();
  }

  std::unique_ptr<TestServer> start(bool demo = false) {
    tarvo_test::ServerSetup setup;
    setup.agent_command = tarvo_test::scenario_command("agent");
    setup.demo = demo;
    // The volume is small, but the free-space check must let prompts through
    // to the store: this is about writes that fail.
    setup.options.free_space = [](const std::filesystem::path&) -> std::optional<std::uint64_t> {
      return std::uint64_t{1} << 40;
    };
    std::string fp = phone_fingerprint_;
    setup.seed = [fp](server::store::Store& s) { ASSERT_TRUE(s.add_client(fp, "telefon", 1)); };
    auto ts = std::make_unique<TestServer>(std::move(setup), &dir_, &runtime_);
    ts->listen();
    return ts;
  }

  /// The phone on a new channel; its Control stream is `control`.
  std::unique_ptr<TestClient> connect(TestServer& ts, std::optional<ClientStream>& control) {
    auto c = std::make_unique<TestClient>(dir_.path() / "phone");
    auto connected = ts.run(c->connect(ts.address(), ts.fingerprint()));
    EXPECT_TRUE(connected) << fmt::format("{:#}", connected.error());
    auto welcomed = ts.run(c->welcome());
    EXPECT_TRUE(welcomed) << fmt::format("{:#}", welcomed.error());
    if (welcomed) control.emplace(std::move(*welcomed));
    return c;
  }

  ClientStream attached(TestServer& ts, TestClient& c) {
    auto s = ts.run(c.open(StreamKind::Conversation));
    EXPECT_TRUE(s) << fmt::format("{:#}", s.error());
    send(ts, *s, Msg::Attach{});
    auto a = next(ts, *s);
    EXPECT_TRUE(a.get_if<Msg::Attached>()) << a.debug();
    return std::move(*s);
  }

  void send(TestServer& ts, ClientStream& s, const Msg& m) {
    auto sent = ts.run(s.send(m));
    ASSERT_TRUE(sent) << fmt::format("{:#}", sent.error());
  }
  Msg next(TestServer& ts, ClientStream& s) {
    auto m = ts.run(s.next<Msg>(30s));
    EXPECT_TRUE(m) << fmt::format("{:#}", m.error());
    return m ? *m : Msg();
  }
  Control answer(TestServer& ts, ClientStream& control) {
    auto got = ts.run(control.answer(30s));
    EXPECT_TRUE(got) << fmt::format("{:#}", got.error());
    return got ? *got : Control();
  }
  /// Events up to a finished turn.
  std::vector<Event> turn(TestServer& ts, ClientStream& s) {
    std::vector<Event> seen;
    for (int i = 0; i < 100; ++i) {
      auto m = next(ts, s);
      auto* e = m.get_if<Event>();
      if (!e) break;
      seen.push_back(*e);
      if (e->kind.get_if<EventKind::TurnFinished>()) break;
    }
    return seen;
  }
  static bool unstored(const Control& c) {
    auto* e = c.get_if<Control::Error>();
    return e && e->code == 13 && e->description.starts_with("Prompt nelze uložit: ");
  }

  kernel::runtime::Runtime runtime_{4};
  TempDir dir_{"full-disk"};
  SmallVolume volume_{dir_.path(), 4 << 20};
  std::string phone_fingerprint_ = TestClient(dir_.path() / "phone").fingerprint();
};

TEST_F(FullDisk, ThePhoneIsWelcomedAndAnUnstoredPromptIsAnError) {
  auto ts = start();
  std::optional<ClientStream> first_control;
  auto first = connect(*ts, first_control);
  auto before = attached(*ts, *first);
  ASSERT_TRUE(volume_.fill());
  tarvo_test::LogCapture logs;

  // The connection time cannot be saved: logged, and the phone is let in all the same.
  std::optional<ClientStream> control;
  auto phone = connect(*ts, control);
  ASSERT_TRUE(control);
  EXPECT_TRUE(logs.contains("session: čas připojení nelze uložit"));

  auto s = attached(*ts, *phone);
  send(*ts, s, Msg::Prompt{"hello", 0, 1, false, "", ""});
  EXPECT_PRED1(unstored, answer(*ts, *control));
  EXPECT_TRUE(logs.contains("conversation: Prompt nelze uložit"));
  // Nothing of it is left waiting, and the stream serves on.
  send(*ts, s, Msg::ListConversations{2});
  auto list = next(*ts, s);
  ASSERT_TRUE(list.get_if<Msg::ConversationList>()) << list.debug();

  // With room again, the next prompt runs, numbered right after what was stored.
  volume_.free();
  send(*ts, s, Msg::Prompt{"again", 0, 3, false, "", ""});
  auto events = turn(*ts, s);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0], (Event{1, EventKind::PromptAccepted{"again", 3, 0}}));
  EXPECT_EQ(events[2].seq, 3u);
  EXPECT_TRUE(events[2].kind.get_if<EventKind::TurnFinished>());
}

TEST_F(FullDisk, ADemoAnswerThatCannotBeStoredIsAnError) {
  auto ts = start(true);
  std::optional<ClientStream> control;
  auto phone = connect(*ts, control);
  auto s = attached(*ts, *phone);
  ASSERT_TRUE(volume_.fill());
  send(*ts, s, Msg::Prompt{"ahoj", 0, 1, false, "", ""});
  EXPECT_PRED1(unstored, answer(*ts, *control));
  send(*ts, s, Msg::ListConversations{2});
  EXPECT_TRUE(next(*ts, s).get_if<Msg::ConversationList>());
}

}  // namespace

int main(int argc, char** argv) { return tarvo_test::volume::main(argc, argv); }
