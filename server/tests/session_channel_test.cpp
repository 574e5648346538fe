// The channel service, Hello and pairing, and the Control requests, checked
// from outside: a real Server core behind a loopback QUIC listener and test
// Clients that dial it.
#include "server/src/session/session.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "server/src/service.hpp"
#include "server/tests/support/test_client.hpp"
#include "server/tests/support/test_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kernel::messages::AgentState;
using kernel::messages::Control;
using kernel::messages::StreamKind;
using server::session::Bytes;
using server::session::PairingOffer;
using server::session::Server;
using tarvo_test::ClientStream;
using tarvo_test::TempDir;
using tarvo_test::TestClient;
using tarvo_test::TestServer;

// Fixture for tests over real connections: start() seeds the store and listens, client() makes a
// phone, control() connects it, and ask() sends one message and takes the answer.
class SessionChannel : public ::testing::Test {
 protected:
  /// A Server whose store already holds the Clients of `paired`.
  std::unique_ptr<TestServer> start(std::vector<std::string> paired = {},
                                    tarvo_test::ServerSetup setup = {}) {
    // Replaces a seed already in `setup`; a test that needs other contents in the store cannot
    // pass them this way.
    setup.seed = [paired](server::store::Store& s) {
      for (auto& fp : paired) ASSERT_TRUE(s.add_client(fp, "telefon", 1));
    };
    auto ts = std::make_unique<TestServer>(std::move(setup), &dir_, &runtime_);
    ts->listen();
    return ts;
  }

  // The certificate belongs to the directory, so two Clients made with the same name share one
  // fingerprint and count as the same phone.
  std::unique_ptr<TestClient> client(const std::string& name) {
    return std::make_unique<TestClient>(dir_.path() / "clients" / name);
  }

  /// Connects and opens a Control stream.
  ClientStream control(TestServer& ts, TestClient& c) {
    // The Server's fingerprint is passed along for the connection. A stranger gets through here
    // only while a pairing offer is open.
    auto connected = ts.run(c.connect(ts.address(), ts.fingerprint()));
    EXPECT_TRUE(connected) << fmt::format("{:#}", connected.error());
    return open(ts, c, StreamKind::Control);
  }

  ClientStream open(TestServer& ts, TestClient& c, StreamKind kind) {
    auto s = ts.run(c.open(kind));
    EXPECT_TRUE(s) << fmt::format("{:#}", s.error());
    return std::move(*s);
  }

  // Answers carry no link to their request, so this takes the next message that is not a state
  // report. A test must not leave an earlier answer unread. On failure an empty Control is
  // returned and the test goes on.
  Control ask(TestServer& ts, ClientStream& s, const Control& m,
              std::chrono::milliseconds limit = 20s) {
    auto sent = ts.run(s.send(m));
    EXPECT_TRUE(sent) << fmt::format("{:#}", sent.error());
    auto got = ts.run(s.answer(limit));
    EXPECT_TRUE(got) << fmt::format("{:#}", got.error());
    return got ? *got : Control();
  }

  /// Nothing but state reports arrives within `wait`.
  bool silent(TestServer& ts, ClientStream& s, std::chrono::milliseconds wait = 300ms) {
    return !ts.run(s.answer(wait)).ok();
  }

  // Opens the pairing window: until the offer is used, replaced or expires, Clients with unknown
  // certificates get through the handshake.
  Bytes offer(TestServer& ts, std::uint64_t valid_s = 600) {
    Bytes token = Server::new_token();
    ts.run(ts.core().save_offer(PairingOffer{token, "code", server::session::now() + valid_s}));
    return token;
  }

  /// The Server ends the Client's channel within `limit`.
  bool ends(TestServer& ts, TestClient& c, std::chrono::milliseconds limit = 10s) {
    // Watched from a task of its own: a wait for the end that is cut short still gives a reason.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Connection and flag are shared pointers passed as parameters, so the task can still use them
    // should it run on after this function returns.
    auto watch = kernel::runtime::spawn(
        ts.runtime().executor(), [](std::shared_ptr<kernel::quic::Connection> conn,
                                    std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
          (void)co_await conn->closed();
          *ended = true;
        }(c.channel().connection(), ended));
    bool in_time = tarvo_test::eventually([&] { return ended->load(); }, limit);
    // A channel that stayed open would otherwise leave the task waiting on its connection.
    watch.abort();
    return in_time;
  }
  /// A Ping on `s` is answered: its channel is open.
  bool answers(TestServer& ts, ClientStream& s) { return ask(ts, s, Control(Control::Ping{}), 5s) == Control(Control::Pong{}); }

  // Reads the file on disk and not the Server's memory, so it shows what a restart would find.
  nlohmann::json clients_json(TestServer& ts) {
    return nlohmann::json::parse(tarvo_test::read(ts.state_dir() / "clients.json"))["clients"];
  }

  static Control reject(std::uint32_t code, std::string text) {
    return Control(Control::Reject{code, std::move(text)});
  }

  // Outlives every Client and Server of a test.
  kernel::runtime::Runtime runtime_{4};
  TempDir dir_{"session-channel"};
};

// One text covers an invalid, a used and an expired code, so the refusal does not tell which of
// them it was.
const std::string kCodeInvalid = "párovací kód je neplatný, použitý nebo prošlý";

TEST_F(SessionChannel, PairingWithTheOfferedTokenAdmitsOnePhoneOnly) {
  auto ts = start();
  auto phone = client("phone");
  tarvo_test::LogCapture logs;
  // The offer has to come before the connection, because without one the new certificate would
  // already fail in the handshake.
  Bytes token = offer(*ts);
  auto s = control(*ts, *phone);
  auto welcome = ask(*ts, s, tarvo_test::hello(token));
  auto* w = welcome.get_if<Control::Welcome>();
  ASSERT_TRUE(w) << welcome.debug();
  EXPECT_EQ(w->version_major, 1u);
  EXPECT_EQ(w->version_minor, 0u);
  EXPECT_EQ(w->link_kind, kernel::messages::LinkKind::Direct);
  // The agent host may still be starting, so the exact state is open; waiting for an approval is
  // the one state that cannot occur yet.
  EXPECT_NE(w->agent_state, AgentState::WaitingForApproval);
  EXPECT_TRUE(w->conversation.empty());
  // The session id is the Unix time of the Hello, within 5 s of the present.
  EXPECT_NEAR(static_cast<double>(w->session_id), static_cast<double>(server::session::now()), 5);

  auto stored = clients_json(*ts);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["fingerprint"], phone->fingerprint());
  EXPECT_EQ(stored[0]["name"], "telefon");
  EXPECT_TRUE(stored[0]["last_connected_unix"].is_number());
  EXPECT_TRUE(ts->core().pairings.contains(phone->fingerprint()));
  // The first successful Hello uses up the offer and closes the window.
  EXPECT_FALSE(ts->core().pairings.pairing_open());
  EXPECT_TRUE(logs.contains("pairing: zapsán Klient " + phone->fingerprint().substr(0, 16)));
  // Neither the token nor the code ever reaches the log.
  std::string hex = kernel::frame::to_hex(token);
  // The offer made by offer() has the literal word "code" as its code. No log line captured here
  // may contain that word, even in another sense.
  for (auto& line : logs.lines()) {
    EXPECT_EQ(line.find(hex), std::string::npos) << line;
    EXPECT_EQ(line.find("code"), std::string::npos) << line;
  }

  // The code is spent: a second new certificate is refused in the handshake.
  auto other = client("other");
  auto refused = ts->run(other->connect(ts->address(), ts->fingerprint()));
  ASSERT_FALSE(refused);
  // The Server records the failed handshake on its own side, possibly after the dialling side has
  // seen the refusal.
  ASSERT_TRUE(tarvo_test::eventually([&] { return !ts->handshake_failures().empty(); }));
  EXPECT_NE(ts->handshake_failures()[0].find("certifikát Klienta není mezi spárovanými"),
            std::string::npos)
      << ts->handshake_failures()[0];
}

TEST_F(SessionChannel, VersionAndTokenRefusalsKeepTheStreamOpen) {
  auto ts = start();
  auto phone = client("phone");
  Bytes token = offer(*ts);
  auto s = control(*ts, *phone);
  tarvo_test::LogCapture logs;
  // The token is valid but the major version is 2. The answer is about the version, so that is
  // checked before the token.
  EXPECT_EQ(ask(*ts, s, tarvo_test::hello(token, 2)), reject(1, "Server mluví verzí 1"));
  EXPECT_TRUE(logs.contains("control: odmítnut Klient s hlavní verzí 2"));

  // Three near misses: one with its first byte inverted, one with the first 31 bytes, one with a
  // zero byte added. A comparison that stopped at the shorter length would accept the last two.
  Bytes wrong = token;
  wrong[0] ^= 0xff;
  Bytes prefix(token.begin(), token.begin() + 31);
  Bytes longer = token;
  longer.push_back(0);
  // A missing token gets the same refusal as a wrong one, on the same stream, which stays usable
  // after each of them.
  for (const auto& bad : {std::optional<Bytes>(wrong), std::optional<Bytes>(prefix),
                          std::optional<Bytes>(longer), std::optional<Bytes>()})
    EXPECT_EQ(ask(*ts, s, tarvo_test::hello(bad)), reject(4, kCodeInvalid));
  EXPECT_TRUE(logs.contains("pairing: odmítnut token od " + phone->fingerprint().substr(0, 16)));

  // An offer whose expiry is now is over: a Hello with its token is refused
  // or meets the window closing, which ends this stranger's channel.
  ts->run(ts->core().save_offer(PairingOffer{token, "code", server::session::now()}));
  // Both outcomes are allowed: the send or the read may fail because the window closed first, but
  // an answer, if there is one, must be the refusal.
  if (ts->run(s.send(tarvo_test::hello(token)))) {
    auto answer = ts->run(s.answer(5s));
    if (answer) {
      EXPECT_EQ(*answer, reject(4, kCodeInvalid));
    }
  }
  // The closing window ends the connection of a Client that has not paired.
  EXPECT_TRUE(ends(*ts, *phone));
  EXPECT_FALSE(ts->core().pairings.contains(phone->fingerprint()));
  // A new channel then pairs with a valid offer.
  ts->run(ts->core().save_offer(PairingOffer{token, "code", server::session::now() + 600}));
  // The same token works once an offer that has not expired carries it, so the earlier refusals
  // did not spoil it.
  auto again = control(*ts, *phone);
  EXPECT_TRUE(ask(*ts, again, tarvo_test::hello(token)).get_if<Control::Welcome>());
}

TEST_F(SessionChannel, OneClientAtATimeUntilItsChannelEnds) {
  auto first = client("first");
  auto second = client("second");
  auto ts = start({first->fingerprint(), second->fingerprint()});
  auto s1 = control(*ts, *first);
  EXPECT_TRUE(ask(*ts, s1, tarvo_test::hello()).get_if<Control::Welcome>());
  auto s2 = control(*ts, *second);
  tarvo_test::LogCapture logs;
  // The name in the text is that of the Client being served. Both are stored as "telefon", so the
  // text alone does not show which is meant.
  EXPECT_EQ(ask(*ts, s2, tarvo_test::hello()), reject(3, "Server obsluhuje zařízení telefon"));
  EXPECT_TRUE(logs.contains("session: odmítnut druhý Klient, obsluhuji telefon"));

  first->close();
  // The Server notices the closed channel in its own time; a Hello sent before that could still be
  // refused.
  ASSERT_TRUE(tarvo_test::eventually([&] { return logs.contains("session: Klient se odpojil"); }));
  EXPECT_FALSE(ts->core().client_foreground);
  // Sent on the stream that was refused: the refusal closed neither the stream nor the channel, so
  // no new connection is needed.
  EXPECT_TRUE(ask(*ts, s2, tarvo_test::hello()).get_if<Control::Welcome>());
}

TEST_F(SessionChannel, ASecondClientRefusedWithRejectThreeIsServedNothingElse) {
  using kernel::messages::Conversational;
  using kernel::messages::DocumentMsg;
  auto first = client("first");
  auto second = client("second");
  auto ts = start({first->fingerprint(), second->fingerprint()});
  auto s1 = control(*ts, *first);
  EXPECT_TRUE(ask(*ts, s1, tarvo_test::hello()).get_if<Control::Welcome>());
  auto s2 = control(*ts, *second);
  EXPECT_EQ(ask(*ts, s2, tarvo_test::hello()), reject(3, "Server obsluhuje zařízení telefon"));

  tarvo_test::LogCapture logs;
  // Requests are answered in order: a Pong first means the git requests were dropped.
  ASSERT_TRUE(ts->run(s2.send(Control(Control::GitLogRequest{10}))));
  ASSERT_TRUE(ts->run(s2.send(Control(Control::GitOperationRequest{
      kernel::messages::GitOperation::Commit{"cizí", {}}}))));
  ASSERT_TRUE(ts->run(s2.send(Control(Control::ClientState{false}))));
  EXPECT_EQ(ask(*ts, s2, Control(Control::Ping{})), Control(Control::Pong{}));
  EXPECT_FALSE(logs.contains("git: Klient žádá"));
  // The flag was set by the holder's Hello, and the second Client's ClientState{false} must not
  // clear it.
  EXPECT_TRUE(ts->core().client_foreground);

  // Its other streams end unanswered: each is dropped, so a write may already fail.
  auto dropped = [&](StreamKind kind, auto message) {
    // Opens a stream of the given kind, writes one message and expects the stream to end without
    // an answer.
    auto s = open(*ts, *second, kind);
    (void)ts->run(s.send(message));
    auto end = ts->run(s.frame(5s));
    // An orderly end and a read error both count as dropped. The exception is the error saying
    // that nothing arrived: the 5 s ran out with the stream still open.
    bool ended = end.ok() ? !end->has_value() : end.error().full().find("nic nedorazilo") == std::string::npos;
    EXPECT_TRUE(ended) << kernel::messages::name_of(kind) << " was served";
  };
  dropped(StreamKind::Conversation, Conversational(Conversational::Attach{}));
  dropped(StreamKind::Documents, DocumentMsg(DocumentMsg::MirrorHello{}));
  dropped(StreamKind::Preview, kernel::messages::PreviewMsg(kernel::messages::PreviewMsg::PreviewOpen{8080}));

  // An Attach is answered with the replay, ending in `Attached`.
  auto attaches = [&](TestClient& c) {
    auto s = open(*ts, c, StreamKind::Conversation);
    if (!ts->run(s.send(Conversational(Conversational::Attach{})))) return false;
    // The bound keeps a replay that does not reach `Attached` from holding up the test.
    for (int i = 0; i < 16; ++i) {
      auto m = ts->run(s.next<Conversational>());
      if (!m) return false;
      if (m->get_if<Conversational::Attached>()) return true;
    }
    return false;
  };
  // The holder is served all the while.
  EXPECT_TRUE(ask(*ts, s1, Control(Control::GitLogRequest{10})).get_if<Control::GitLog>());
  EXPECT_TRUE(attaches(*first));

  // Once the holder leaves, the second is served after its Hello.
  first->close();
  // The holder's Session has to be gone before the second Client tries again.
  ASSERT_TRUE(tarvo_test::eventually([&] { return logs.contains("session: Klient se odpojil"); }));
  EXPECT_TRUE(ask(*ts, s2, tarvo_test::hello()).get_if<Control::Welcome>());
  // The same stream whose request was dropped before is now served, so the right to be served is
  // looked up per message and not fixed when the stream opens.
  EXPECT_TRUE(ask(*ts, s2, Control(Control::GitLogRequest{10})).get_if<Control::GitLog>());
  EXPECT_TRUE(attaches(*second));
}

TEST_F(SessionChannel, StrangerDuringPairingReachesOnlyHelloAndPing) {
  auto phone = client("phone");
  auto ts = start({phone->fingerprint()});
  auto ps = control(*ts, *phone);
  EXPECT_TRUE(ask(*ts, ps, tarvo_test::hello()).get_if<Control::Welcome>());

  // Opened after the phone has connected: the window lets the stranger through the handshake, but
  // gives it no more than Hello and Ping.
  offer(*ts);
  auto stranger = client("stranger");
  auto ss = control(*ts, *stranger);
  ASSERT_TRUE(ts->run(ss.send(Control(Control::GitLogRequest{10}))));
  // The Pong is the first answer, so the git request before it was passed over in silence.
  EXPECT_EQ(ask(*ts, ss, Control(Control::Ping{})), Control(Control::Pong{}));

  auto docs = open(*ts, *stranger, StreamKind::Documents);
  // The stream is dropped unread, so this write may already be refused.
  (void)ts->run(docs.send(kernel::messages::DocumentMsg(kernel::messages::DocumentMsg::MirrorHello{})));
  // A reset stream and an orderly end are both fine; a frame is not.
  auto end = ts->run(docs.frame());
  EXPECT_TRUE(!end || !end->has_value()) << "the stranger got a Documents answer";

  // A state report reaches the paired Client only.
  Control::ServerState state;
  // A text that the Server's own reports would not contain, so this report can be told from them.
  state.activity = "tajné";
  ts->core().control_frames.send(*Control(state).to_frame());
  // The Server's own reports (its agent host coming up) may come first.
  for (;;) {
    // Reads with next, since answer would pass over the state reports this loop is looking for.
    auto report = ts->run(ps.next<Control>());
    ASSERT_TRUE(report);
    if (*report == Control(state)) break;
    ASSERT_TRUE(report->get_if<Control::ServerState>()) << report->debug();
  }
  // The stranger heard none of it: the next thing it hears answers its own Ping.
  EXPECT_EQ(ask(*ts, ss, Control(Control::Ping{})), Control(Control::Pong{}));
}

TEST_F(SessionChannel, AnOfferThatExpiresClosesTheWindowAndItsStrangersOnly) {
  auto phone = client("phone");
  auto ts = start({phone->fingerprint()});
  auto ps = control(*ts, *phone);
  ASSERT_TRUE(ask(*ts, ps, tarvo_test::hello()).get_if<Control::Welcome>());
  tarvo_test::LogCapture logs;

  // A code replaced before its expiry: only the one in force closes the window.
  const std::uint64_t start = server::session::now();
  // The second offer replaces this one, but the moment start + 1 still comes and must do nothing.
  ts->run(ts->core().save_offer(PairingOffer{Server::new_token(), "old", start + 1}));
  ts->run(ts->core().save_offer(PairingOffer{Server::new_token(), "new", start + 3}));
  std::vector<std::unique_ptr<TestClient>> strangers;
  std::vector<ClientStream> streams;
  for (const char* name : {"stranger1", "stranger2"}) {
    strangers.push_back(client(name));
    streams.push_back(control(*ts, *strangers.back()));
    ASSERT_TRUE(answers(*ts, streams.back()));
  }
  const std::chrono::system_clock::time_point first_expiry{std::chrono::seconds(start + 1)};
  // Waits until 1.2 s after `start`: past the old expiry, well before the new one at 3 s. System
  // time is used because offers expire at a Unix time.
  ASSERT_TRUE(tarvo_test::eventually([&] { return std::chrono::system_clock::now() > first_expiry + 200ms; }));
  EXPECT_TRUE(ts->core().pairings.pairing_open());
  // Strangers that came in under the new code survive the expiry of the old one.
  for (auto& s : streams) EXPECT_TRUE(answers(*ts, s));

  for (auto& c : strangers) EXPECT_TRUE(ends(*ts, *c));
  EXPECT_FALSE(ts->core().pairings.pairing_open());
  // The expired offer itself is removed too, not just the window closed.
  EXPECT_FALSE(ts->run([](Server& c) -> asio::awaitable<bool> {
    auto offer = co_await c.pairing_offer.lock();
    co_return offer->has_value();
  }(ts->core())));
  // One line for both strangers, written once: the old expiry added none of its own.
  EXPECT_EQ(logs.count("pairing: párovací kód vypršel, zavírám nespárovaná spojení (2)"), 1u);
  // The paired phone keeps its channel when the window closes.
  EXPECT_TRUE(answers(*ts, ps));
  // With the window closed, an unknown certificate is turned away in the handshake again.
  EXPECT_FALSE(ts->run(client("late")->connect(ts->address(), ts->fingerprint())));
}

// Six connections share one certificate, and the limit for a paired Client is four. The one that
// said Hello is kept although it is the oldest, so of 0 to 5 the numbers 1 and 2 have to go,
// leaving 0, 3, 4 and 5.
TEST_F(SessionChannel, AStrangerPairedOnItsOldestOfSixConnectionsKeepsItAndTheNewestThree) {
  auto ts = start();
  Bytes token = offer(*ts);
  std::vector<std::unique_ptr<TestClient>> phones;
  std::vector<ClientStream> streams;
  for (int i = 0; i < 6; ++i) {
    // The same name each time gives the same certificate, so these are six connections of one
    // phone.
    phones.push_back(client("phone"));
    streams.push_back(control(*ts, *phones.back()));
    // As a stranger the phone may hold all six; the limit takes effect with the pairing.
    ASSERT_TRUE(answers(*ts, streams.back()));
  }
  tarvo_test::LogCapture logs;
  ASSERT_TRUE(ask(*ts, streams[0], tarvo_test::hello(token)).get_if<Control::Welcome>());
  EXPECT_TRUE(ends(*ts, *phones[1]));
  EXPECT_TRUE(ends(*ts, *phones[2]));
  for (int i : {0, 3, 4, 5}) EXPECT_TRUE(answers(*ts, streams[i])) << i;
  // Logged once for each closed connection.
  EXPECT_EQ(logs.count("session: Klient " + phones[0]->fingerprint().substr(0, 16) +
                       " má víc než 4 spojení, zavírám jeho nejstarší"),
            2u);
  // The other connections became paired along with the first, because they carry the same
  // certificate, so closing the window found no stranger.
  EXPECT_EQ(logs.count("zavírám nespárovaná spojení"), 0u) << "no stranger was left";
}

/// Pings written without reading a single answer, in a task of its own,
/// until `limit` bytes are written or a write fails.
class PingFlood {
 public:
  // 48 MiB, meant to be far more than the buffers between both ends can take in, so that reaching
  // it means the Server went on reading.
  static constexpr std::size_t kLimit = 48 << 20;

  // The task keeps a reference to `s`, so the stream has to outlive this object.
  PingFlood(TestServer& ts, ClientStream& s) {
    auto ping = *Control(Control::Ping{}).to_frame();
    while (chunk_.size() + ping.size() <= 64 * 1024) chunk_.insert(chunk_.end(), ping.begin(), ping.end());
    // Started last, because the task reads chunk_ as soon as it runs. The chunk holds whole frames
    // up to 64 KiB, so a completed write ends at a frame boundary.
    task_ = kernel::runtime::spawn(ts.runtime().executor(), run(s));
  }
  ~PingFlood() { task_.abort(); }

  /// Waits until the writes have made no progress for a second (the Server
  /// stopped reading) or the limit is reached; the bytes written.
  std::size_t until_stalled() {
    // Polls every 50 ms, at most 1200 times, which caps the wait at 60 s even if the writes creep
    // on without stalling.
    std::size_t last = written_;
    auto still_since = std::chrono::steady_clock::now();
    for (int i = 0; i < 1200 && written_ < kLimit && !done_; ++i) {
      std::this_thread::sleep_for(50ms);
      if (written_ != last) {
        last = written_;
        still_since = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - still_since > 1s) {
        break;
      }
    }
    // Counts what the stream has taken in, in whole chunks; the Server may have read less.
    return written_;
  }
  /// Waits for the task once the stream is gone (its write then fails).
  void join(TestServer& ts) { (void)ts.run(task_.join()); }

 private:
  asio::awaitable<void> run(ClientStream& s) {
    while (written_ < kLimit) {
      auto w = co_await s.send_raw(chunk_);
      // A write fails once the connection is closed, which is how the task ends after a stall.
      if (!w) break;
      // Added after the write has completed, so a write that hangs leaves the count still, which
      // is what until_stalled looks for.
      written_ += chunk_.size();
    }
    // Set on both ways out, so that until_stalled does not wait a further second for a task that
    // has ended.
    done_ = true;
  }

  Bytes chunk_;
  // Written by the task on a runtime thread and polled by the test thread, hence atomic.
  std::atomic<std::size_t> written_{0};
  std::atomic<bool> done_{false};
  kernel::runtime::Task task_;
};

TEST_F(SessionChannel, APeerThatFloodsWithoutReadingIsNoLongerRead) {
  // The same rule has to hold for a paired Client and for a stranger that has not said Hello.
  for (bool paired : {false, true}) {
    SCOPED_TRACE(paired ? "paired Client" : "stranger let in while pairing is open");
    auto phone = client("phone");
    auto flooder = paired ? client("phone2") : client("stranger");
    std::vector<std::string> known{phone->fingerprint()};
    if (paired) known.push_back(flooder->fingerprint());
    auto ts = start(known);
    // Without an open offer the stranger would not get past the handshake.
    if (!paired) offer(*ts);
    auto fs = control(*ts, *flooder);
    if (paired) {
      ASSERT_TRUE(ask(*ts, fs, tarvo_test::hello()).get_if<Control::Welcome>());
    }

    PingFlood flood(*ts, fs);
    // The Server stops reading once answers back up: the flood stalls far
    // below what it would write otherwise.
    EXPECT_LT(flood.until_stalled(), PingFlood::kLimit);
    // It slows only itself: another Client is answered at once.
    auto ps = control(*ts, *phone);
    EXPECT_EQ(ask(*ts, ps, Control(Control::Ping{})), Control(Control::Pong{}));
    // Closing comes before join: the stalled write fails only once the connection is gone, and
    // join would otherwise wait for it.
    flooder->close();
    flood.join(*ts);
  }
}

TEST_F(SessionChannel, AStalledControlStreamEndsOnTheNewestReport) {
  auto phone = client("phone");
  auto ts = start({phone->fingerprint()});
  auto ps = control(*ts, *phone);
  ASSERT_TRUE(ask(*ts, ps, tarvo_test::hello()).get_if<Control::Welcome>());
  // Unread answers jam the stream; then 300 reports are published.
  PingFlood flood(*ts, ps);
  // The count does not matter here; the call is made to have the stream jammed before the reports
  // are sent.
  flood.until_stalled();
  auto report = [](int i) {
    Control::ServerState state;
    // Four digits with leading zeros make text order equal number order, "r0009" before "r0010",
    // which the sorted check below relies on.
    state.activity = fmt::format("r{:04}", i);
    return Control(std::move(state));
  };
  // Sent straight into the broadcast, faster than the jammed stream can pass them on.
  for (int i = 1; i <= 300; ++i) ts->core().control_frames.send(*report(i).to_frame());

  // Read until the last report: the reports arrive in order, and it is among them.
  auto seen = ts->run([](ClientStream& s) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> seen;
    for (;;) {
      auto f = co_await kernel::runtime::with_timeout(s.reader().next(), 20s);
      // Three ways to stop early: the time limit, a read error and the end of the stream. The list
      // so far is returned, and the checks below judge it.
      if (!f || !*f || !**f) co_return seen;
      // The flood's many Pongs are skipped by their kind, without decoding their bodies.
      if ((**f)->kind == Control(Control::Pong{}).kind()) continue;
      auto m = Control::from_body((**f)->kind, (**f)->body);
      if (!m || !m->get_if<Control::ServerState>()) continue;
      seen.push_back(m->get_if<Control::ServerState>()->activity);
      if (seen.back() == "r0300") co_return seen;
    }
  }(ps));
  ASSERT_FALSE(seen.empty());
  // Reports may be missing in between, since a newer one makes the older ones worthless, but the
  // newest has to arrive.
  EXPECT_EQ(seen.back(), "r0300");
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  phone->close();
  flood.join(*ts);
}

TEST_F(SessionChannel, UnknownStreamKindsAreDroppedAndTheChannelGoesOn) {
  auto phone = client("phone");
  auto ts = start({phone->fingerprint()});
  ASSERT_TRUE(ts->run(phone->connect(ts->address(), ts->fingerprint())));
  tarvo_test::LogCapture logs;
  // Both numbers lie outside the known kinds. Two rounds also show that the first refusal did not
  // end the channel.
  for (std::uint64_t kind : {5u, 0u}) {
    auto odd = ts->run(phone->open_raw(kind));
    ASSERT_TRUE(odd);
    // The stream is dropped unread, so this write may already be refused.
    (void)ts->run(odd->send(Control(Control::Ping{})));
    auto end = ts->run(odd->frame());
    EXPECT_TRUE(!end || !end->has_value());
  }
  EXPECT_TRUE(tarvo_test::eventually([&] { return logs.count("session: odmítnut neznámý typ proudu") == 2; }));
  // A proper stream on the same connection is still served.
  auto s = open(*ts, *phone, StreamKind::Control);
  EXPECT_EQ(ask(*ts, s, Control(Control::Ping{})), Control(Control::Pong{}));
}

TEST_F(SessionChannel, StreamEndingBeforeItsKindEndsTheChannel) {
  auto phone = client("phone");
  auto ts = start({phone->fingerprint()});
  auto s = control(*ts, *phone);
  EXPECT_TRUE(ask(*ts, s, tarvo_test::hello()).get_if<Control::Welcome>());
  tarvo_test::LogCapture logs;
  // Opened below the test client's own open(), which would write the kind.
  auto duplex = ts->run(phone->channel().connection()->open_stream());
  ASSERT_TRUE(duplex);
  kernel::stream::Writer w(std::move(duplex->send));
  // No byte is written before the stream is finished, so the Server meets an end where the kind
  // should be.
  ASSERT_TRUE(ts->run(w.send_raw(Bytes{})));
  ASSERT_TRUE(ts->run(w.finish()));
  // Unlike an unknown kind, a missing one ends the whole channel, and the Session with it.
  ASSERT_TRUE(tarvo_test::eventually([&] { return logs.contains("session: Klient se odpojil"); }));
  EXPECT_TRUE(logs.contains("proud skončil dřív, než dorazil jeho typ"));
}

TEST_F(SessionChannel, AReconnectedPhoneKeepsItsSessionWhenTheOldChannelEnds) {
  auto phone = client("phone");
  auto other = client("other");
  auto ts = start({phone->fingerprint(), other->fingerprint()});
  auto old_stream = control(*ts, *phone);
  EXPECT_TRUE(ask(*ts, old_stream, tarvo_test::hello()).get_if<Control::Welcome>());

  // The same directory means the same certificate. This second connection takes over the Session
  // at its Hello instead of being refused as another device.
  auto again = std::make_unique<TestClient>(dir_.path() / "clients" / "phone");
  auto new_stream = control(*ts, *again);
  EXPECT_TRUE(ask(*ts, new_stream, tarvo_test::hello()).get_if<Control::Welcome>());

  tarvo_test::LogCapture logs;
  phone->close();
  // This line reports a closed channel; "Klient se odpojil" goes with the end of the Session,
  // which must stay with the newer channel.
  ASSERT_TRUE(tarvo_test::eventually([&] { return logs.contains("session: Kanál se uzavřel"); }));
  EXPECT_FALSE(logs.contains("session: Klient se odpojil"));

  auto os = control(*ts, *other);
  // The Session is still taken, so another device is refused although the phone's first channel is
  // gone.
  EXPECT_EQ(ask(*ts, os, tarvo_test::hello()), reject(3, "Server obsluhuje zařízení telefon"));
  ts->run(ts->core().send_error(kernel::messages::ErrorCode::AgentUnavailable, "pryč"));
  // The Session's queue now belongs to the new stream, so errors arrive there.
  EXPECT_EQ(ts->run(new_stream.answer()).value(), Control(Control::Error{10, "pryč"}));
}

TEST_F(SessionChannel, ErrorsStillReachAStreamWhoseLoopEnded) {
  auto phone = client("phone");
  auto ts = start({phone->fingerprint()});
  auto s = control(*ts, *phone);
  EXPECT_TRUE(ask(*ts, s, tarvo_test::hello()).get_if<Control::Welcome>());
  // Ends the sending half alone. The Server's read loop stops, but the other direction can still
  // carry messages to the phone.
  ASSERT_TRUE(ts->run(s.finish()));
  // The Session still holds the queue: the error is written after the loop's end.
  ts->run(ts->core().send_error(kernel::messages::ErrorCode::ServerDiskFull, "plno"));
  EXPECT_EQ(ts->run(s.answer()).value(), Control(Control::Error{13, "plno"}));
}

TEST_F(SessionChannel, RevokingAClientClosesItsConnectionAndShutsItOut) {
  auto phone = client("phone");
  auto ts = start({phone->fingerprint()});
  auto s = control(*ts, *phone);
  EXPECT_TRUE(ask(*ts, s, tarvo_test::hello()).get_if<Control::Welcome>());

  // A fingerprint that is not stored gives false, not an error, and leaves the connected phone
  // alone.
  EXPECT_EQ(ts->run(ts->core().revoke_client(std::string(64, 'f'))).value(), false);
  EXPECT_EQ(ts->run(ts->core().revoke_client(phone->fingerprint())).value(), true);
  // Returns when the Server has closed the connection. The flag, the file and the Session are then
  // checked without polling, so they have to be settled by that time.
  ts->run(phone->closed());
  EXPECT_FALSE(ts->core().client_foreground);
  EXPECT_TRUE(clients_json(*ts).empty());
  EXPECT_FALSE(ts->run([](Server& c) -> asio::awaitable<bool> {
    auto session = co_await c.session.lock();
    co_return session->has_value();
  }(ts->core())));

  auto again = client("phone");
  // With its entry gone and no offer open, the phone counts as an unknown certificate and fails in
  // the handshake.
  EXPECT_FALSE(ts->run(again->connect(ts->address(), ts->fingerprint())));
}

TEST_F(SessionChannel, FarewellTellsTheClientAndTheHost) {
  auto phone = client("phone");
  auto host_log = dir_.path() / "host.log";
  tarvo_test::ServerSetup setup;
  // The scenario host writes what it receives to this file, which is how the test sees the
  // shutdown message.
  setup.agent_command = tarvo_test::scenario_command("echo", 0, host_log);
  auto ts = start({phone->fingerprint()}, std::move(setup));
  auto s = control(*ts, *phone);
  EXPECT_TRUE(ask(*ts, s, tarvo_test::hello()).get_if<Control::Welcome>());
  ts->run(ts->core().farewell("Server byl ukončen uživatelem"));
  // Read after farewell has returned: the message must have been sent before the Server let go of
  // the channel.
  EXPECT_EQ(ts->run(s.answer()).value(), Control(Control::Shutdown{"Server byl ukončen uživatelem"}));
  EXPECT_TRUE(ts->core().stopping);
  // Polled, because the host writes its log from a process of its own.
  EXPECT_TRUE(tarvo_test::eventually(
      [&] { return tarvo_test::read(host_log).find("{\"type\":\"shutdown\"}") != std::string::npos; }));
}

TEST_F(SessionChannel, PushTokenIsStoredAndTheAnswerSaysWhetherAServiceCarriesIt) {
  auto phone = client("phone");
  auto ts = start({phone->fingerprint()});
  auto s = control(*ts, *phone);
  // No Hello came before this: a paired certificate is enough for the token to be taken. The
  // answer is false because nobody could deliver a notification.
  EXPECT_EQ(ask(*ts, s, Control(Control::PushToken{"t", 2})),
            Control(Control::PushState{false, "Server nemá nakonfigurovanou Službu, upozornění nemá kdo poslat"}));
  // The token is stored in spite of that answer, ready for when a service is set up.
  auto stored = clients_json(*ts);
  EXPECT_EQ(stored[0]["push_token"], "t");
  EXPECT_EQ(stored[0]["push_platform"], 2);

  tarvo_test::LogCapture logs;
  // Without a link the request ends in a log line and goes no further.
  server::service::notify(nullptr, "t", 2, kernel::service::NotificationKind::Approval);
  EXPECT_TRUE(logs.contains("upozornění: není kudy — Služba není nakonfigurovaná nebo se ještě nepřihlásil"));

  // A link that has logged in, as far as the Server core can tell.
  auto link = std::make_shared<server::service::Link>();
  // A link alone does not change the answer: it has no sender yet, which is the state before its
  // login.
  ts->shared()->set_service_link(link);
  EXPECT_EQ(ask(*ts, s, Control(Control::PushToken{"t", 2})),
            Control(Control::PushState{false, "Server nemá nakonfigurovanou Službu, upozornění nemá kdo poslat"}));
  auto [tx, rx] = kernel::runtime::unbounded_channel<kernel::service::Message>();
  // Installing a sender stands in for the login; from here on the answer is true with an empty
  // reason.
  link->sender().replace(tx);
  EXPECT_EQ(ask(*ts, s, Control(Control::PushToken{"t", 2})), Control(Control::PushState{true, ""}));
  server::service::notify(link.get(), "t", 2, kernel::service::NotificationKind::Approval);
  EXPECT_TRUE(logs.contains("notifications: žádost předána Službě"));
  // Read without waiting, since notify has queued the message by the time it returns.
  auto queued = rx.try_recv();
  ASSERT_TRUE(queued);
  EXPECT_EQ(*queued, kernel::service::Message(kernel::service::Message::Notify{
                         "t", kernel::service::Platform::Android, kernel::service::NotificationKind::Approval}));
  // Platform 2 became Android above, while 7 comes out as Ios.
  server::service::notify(link.get(), "u", 7, kernel::service::NotificationKind::Completed);
  EXPECT_EQ(std::get<kernel::service::Message::Notify>(rx.try_recv()->v).platform,
            kernel::service::Platform::Ios);
  { auto gone = std::move(rx); }
  // The receiver was destroyed in the block above, so the send fails. The request is dropped with
  // a log line and not kept for later.
  server::service::notify(link.get(), "t", 2, kernel::service::NotificationKind::Completed);
  EXPECT_TRUE(logs.contains("notifications: signalizace ke Službě neběží, žádost zahozena"));
}

TEST_F(SessionChannel, ClientStateSetsTheForegroundFlag) {
  auto phone = client("phone");
  auto ts = start({phone->fingerprint()});
  auto s = control(*ts, *phone);
  EXPECT_TRUE(ask(*ts, s, tarvo_test::hello()).get_if<Control::Welcome>());
  // A Hello counts as the app being in the foreground until the phone says otherwise.
  EXPECT_TRUE(ts->core().client_foreground);
  ASSERT_TRUE(ts->run(s.send(Control(Control::ClientState{false}))));
  // ClientState has no answer. Messages of a stream are handled in order, so the Pong shows that
  // the state has been taken in.
  EXPECT_EQ(ask(*ts, s, Control(Control::Ping{})), Control(Control::Pong{}));
  EXPECT_FALSE(ts->core().client_foreground);
}

TEST_F(SessionChannel, GitRequestsWithTheirLimitsAndFallbacks) {
  auto phone = client("phone");
  auto ts = start({phone->fingerprint()});
  auto s = control(*ts, *phone);

  // Outside a repository: empty answers, never an error.
  auto log = ask(*ts, s, Control(Control::GitLogRequest{0}));
  ASSERT_TRUE(log.get_if<Control::GitLog>()) << log.debug();
  EXPECT_TRUE(log.get_if<Control::GitLog>()->commits.empty());
  tarvo_test::LogCapture logs;
  auto detail = ask(*ts, s, Control(Control::GitCommitRequest{"xyz"}));
  // An id that cannot be read comes back with empty details; the reason goes to the log.
  EXPECT_EQ(detail, Control(Control::GitCommit{"xyz", {}, 0}));
  EXPECT_TRUE(logs.contains("git: detail xyz nelze přečíst"));
  EXPECT_TRUE(logs.contains("xyz není otisk commitu"));

  // Name and email are set in the repository, so the commits do not depend on the machine's git
  // settings. Sixty commits exceed the default of 50, and the quotes allow for spaces in the path.
  std::string script = fmt::format(
      "cd '{}' && git init -q -b main && git config user.email t@t && git config user.name T && "
      "for i in $(seq 1 60); do git commit -q --allow-empty -m \"c$i\"; done",
      ts->work_dir().string());
  ASSERT_EQ(std::system(script.c_str()), 0);
  auto fifty = ask(*ts, s, Control(Control::GitLogRequest{0}));
  ASSERT_TRUE(fifty.get_if<Control::GitLog>());
  // A request for 0 gets the default of 50 out of the 60 commits.
  EXPECT_EQ(fifty.get_if<Control::GitLog>()->commits.size(), 50u);
  EXPECT_EQ(fifty.get_if<Control::GitLog>()->branch, "main");
  auto all = ask(*ts, s, Control(Control::GitLogRequest{1000}));
  // A request for 1000 is met with the 60 there are.
  EXPECT_EQ(all.get_if<Control::GitLog>()->commits.size(), 60u);

  auto branches = ask(*ts, s, Control(Control::GitBranchesRequest{}));
  ASSERT_TRUE(branches.get_if<Control::GitBranches>());
  EXPECT_EQ(branches.get_if<Control::GitBranches>()->branches.size(), 1u);

  auto op = ask(*ts, s, Control(Control::GitOperationRequest{
                             kernel::messages::GitOperation::SwitchBranch{"nowhere"}}));
  ASSERT_TRUE(op.get_if<Control::GitOperationResult>());
  // A failed operation is still answered with a result, marked as unsuccessful, and not with an
  // Error.
  EXPECT_FALSE(op.get_if<Control::GitOperationResult>()->success);
  EXPECT_TRUE(logs.contains("git: Klient žádá SwitchBranch { branch: \"nowhere\" }"));
  EXPECT_TRUE(logs.contains("git: SwitchBranch { branch: \"nowhere\" } neprovedeno"));

  auto skills = ask(*ts, s, Control(Control::SkillsRequest{false, false}));
  ASSERT_TRUE(skills.get_if<Control::SkillsState>());
  // Asking for the state must not write anything into the project.
  EXPECT_FALSE(std::filesystem::exists(ts->work_dir() / ".claude"));
  // The first flag asks for the installation, which creates the directory.
  auto installed = ask(*ts, s, Control(Control::SkillsRequest{true, false}));
  ASSERT_TRUE(installed.get_if<Control::SkillsState>());
  EXPECT_TRUE(std::filesystem::exists(ts->work_dir() / ".claude"));
}

TEST_F(SessionChannel, MessagesOnlyTheServerSendsAreIgnored) {
  auto phone = client("phone");
  auto ts = start({phone->fingerprint()});
  auto s = control(*ts, *phone);
  tarvo_test::LogCapture logs;
  ASSERT_TRUE(ts->run(s.send(Control(Control::Shutdown{"x"}))));
  Bytes junk{0x01, 0x30, 0xa0};  // kind 48 with an empty map: no Control message
  ASSERT_TRUE(ts->run(s.send_raw(junk)));
  // Neither message was answered or ended the stream: the first thing to come back is the Pong.
  EXPECT_EQ(ask(*ts, s, Control(Control::Ping{})), Control(Control::Pong{}));
  EXPECT_TRUE(logs.contains("control: Shutdown { reason: \"x\" } sem od Klienta nepatří"));
  EXPECT_TRUE(logs.contains("neznámý typ řídicí zprávy 48"));
}

/// A disk whose next flush, once armed, waits until the test lets it go
/// (with success or a failure); after 30 s it goes on by itself.
class GatedDisk final : public server::store::Disk {
 public:
  // Holds a single flush: sync clears the flag when it begins to wait, and later flushes go
  // through until the next call.
  void arm() {
    std::lock_guard lock(m_);
    armed_ = true;
  }
  /// Waits until the armed flush has begun.
  bool entered() {
    std::unique_lock lock(m_);
    // False after 30 s, so a flush that does not come fails the test instead of hanging it.
    return cv_.wait_for(lock, 30s, [&] { return waiting_; });
  }
  /// True while the flush is held (not yet let go, not timed out).
  bool holding() {
    std::lock_guard lock(m_);
    return waiting_;
  }
  void release(bool fail) {
    std::lock_guard lock(m_);
    fail_ = fail;
    released_ = true;
    // Two kinds of waiters share the condition variable, so all are woken and each checks its own
    // predicate.
    cv_.notify_all();
  }
  kernel::Result<void> sync(int fd) override {
    std::unique_lock lock(m_);
    // A flush that is not armed goes to the real disk, so seeding the store and the first Hello
    // are not held up.
    if (!armed_) return Disk::sync(fd);
    armed_ = false;
    waiting_ = true;
    cv_.notify_all();
    // The wait gives up the mutex, which lets holding() and release() in while the flush is held.
    cv_.wait_for(lock, 30s, [&] { return released_; });
    // Both flags are reset so that the disk can be armed again; fail_ stays for the next line.
    waiting_ = released_ = false;
    if (fail_) return kernel::Error("zařízení neodpovídá");
    // A held flush does not reach the device even on success; it merely reports that it did.
    return kernel::success();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool armed_ = false, waiting_ = false, released_ = false, fail_ = false;
};

// Holds a flush at the disk and checks that the Server goes on answering: first for two event
// appends, one stored and one failing, then for the Client list saved by a Hello.
TEST(SessionStoreFlush, OneWorkerAnswersPingsWhileAFlushWaitsOnTheDevice) {
  // One worker: were the flush made on it, nothing else could run meanwhile.
  kernel::runtime::Runtime runtime(1);
  TempDir dir("session-flush");
  auto disk = std::make_shared<GatedDisk>();
  // Made before the Server, because the seed needs its fingerprint.
  TestClient phone(dir.path() / "phone");
  kernel::messages::ConversationId id{};
  tarvo_test::ServerSetup setup;
  setup.store_options.disk = disk;
  setup.seed = [&](server::store::Store& s) {
    ASSERT_TRUE(s.add_client(phone.fingerprint(), "telefon", 1));
    // Keeps the id for the test body; the seed runs before the first event is written.
    id = *s.create(1);
  };
  TestServer ts(std::move(setup), &dir, &runtime);
  ts.listen();
  ASSERT_TRUE(ts.run(phone.connect(ts.address(), ts.fingerprint())));
  auto opened = ts.run(phone.open(StreamKind::Control));
  ASSERT_TRUE(opened);
  ClientStream control = std::move(*opened);
  ASSERT_TRUE(ts.run(control.send(tarvo_test::hello())));
  ASSERT_TRUE(ts.run(control.answer()));
  // Subscribed before the first append, so that the broadcast of that append can be caught.
  auto events = ts.core().events.subscribe();

  // Needs an armed flush that is under way or about to begin, and leaves it held; the caller lets
  // it go.
  auto ping_while_held = [&] {
    ASSERT_TRUE(disk->entered());
    ASSERT_TRUE(ts.run(control.send(Control(Control::Ping{}))));
    auto pong = ts.run(control.answer());
    ASSERT_TRUE(pong) << fmt::format("{:#}", pong.error());
    EXPECT_EQ(*pong, Control(Control::Pong{}));
    // Still held after the Pong, which also rules out that the flush went on by itself after its
    // 30 s.
    EXPECT_TRUE(disk->holding()) << "the Pong came only after the flush";
    // Broadcast only once stored.
    EXPECT_TRUE(events.try_recv().is_empty());
  };

  // An event append: stored, then broadcast; a failed one: reported, not broadcast.
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failed flush" : "flush");
    // Armed before the write starts, or the flush could slip through to the real disk.
    disk->arm();
    std::promise<kernel::Result<kernel::messages::Event>> written;
    // The write runs as a task of its own, because running it from here would block this thread
    // until the flush ends, and this thread has to release it. `written` is taken by reference and
    // lives until get() below has returned.
    kernel::runtime::spawn(runtime.executor(), [](std::shared_ptr<Server> s, kernel::messages::ConversationId id,
                                                  std::promise<kernel::Result<kernel::messages::Event>>& out)
                                                   -> asio::awaitable<void> {
      kernel::messages::EventKind note = kernel::messages::EventKind::SystemNote{"poznámka"};
      out.set_value(co_await s->write_and_emit(id, std::move(note)));
    }(ts.shared(), id, written));
    ping_while_held();
    disk->release(fail);
    // Waits for the write to finish. The broadcast precedes the return, so the try_recv after it
    // needs no wait.
    auto result = written.get_future().get();
    auto got = events.try_recv();
    if (fail) {
      ASSERT_FALSE(result);
      // The disk's own error reaches the caller, and nobody else hears of the event.
      EXPECT_EQ(result.error().full(), "zařízení neodpovídá");
      EXPECT_TRUE(got.is_empty());
    } else {
      ASSERT_TRUE(result) << fmt::format("{:#}", result.error());
      EXPECT_EQ(result->seq, 1u);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->first, id);
      EXPECT_EQ(*got->second, *result);
    }
  }
  // One event after two appends: the failed one was not kept in memory either, so the conversation
  // matches what is stored.
  EXPECT_EQ(ts.run([](Server& s, kernel::messages::ConversationId id) -> asio::awaitable<std::size_t> {
              auto store = co_await s.store.lock();
              co_return store->get_mut(id)->events.size();
            }(ts.core(), id)),
            1u);

  // The Client list saved by a Hello (on a second Control stream).
  disk->arm();
  // The first stream has to stay free for the Pings, so the Hello goes over another stream of the
  // same connection.
  auto second = ts.run(phone.open(StreamKind::Control));
  ASSERT_TRUE(second);
  ASSERT_TRUE(ts.run(second->send(tarvo_test::hello())));
  // The Hello's own answer waits for the flush, while the other stream still gets its Pong.
  ping_while_held();
  disk->release(false);
  auto welcome = ts.run(second->answer());
  ASSERT_TRUE(welcome) << fmt::format("{:#}", welcome.error());
  EXPECT_TRUE(welcome->get_if<Control::Welcome>());
  phone.close();
}

}  // namespace
