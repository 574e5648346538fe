/*
 * Checks the session layer's shared server state and its control queue, from small helpers up to
 * the queue's flow control. The server tests start a fresh TestServer, write the session, store or
 * agent through their async locks inside small coroutines, and then read the result through the
 * core's own methods, with ts.run driving each awaitable to its end. The queue tests use a
 * ControlQueue without a server. There, dropping one end is part of the test, so who holds a
 * sender or receiver, and until when, decides the outcome.
 */
#include "server/src/session/session.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/run_sync.hpp"
#include "server/tests/support/test_server.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace std::chrono_literals;
using kernel::messages::AgentState;
using kernel::messages::ErrorCode;
using server::session::PairingOffer;
using server::session::Server;
using tarvo_test::TestServer;

TEST(SessionHelpers, TokensAreFreshAndComparedWhole) {
  std::set<server::session::Bytes> seen;
  // The set refuses a duplicate, so insert().second turns false as soon as one of the 50 tokens
  // repeats an earlier one.
  for (int i = 0; i < 50; ++i) {
    auto t = Server::new_token();
    EXPECT_EQ(t.size(), 32u);
    EXPECT_TRUE(seen.insert(t).second);
  }
  auto t = Server::new_token();
  // Here t has 32 bytes and prefix its first 31, so only the length tells them apart. The pair is
  // compared in both orders, because a loop bounded by one argument's length could accept it one
  // way round.
  auto prefix = server::session::Bytes(t.begin(), t.end() - 1);
  auto flipped = t;
  // The difference sits in the last byte, so a comparison that stops short of the full length
  // would wrongly report a match.
  flipped[31] ^= 1;
  EXPECT_TRUE(server::session::tokens_equal(t, t));
  EXPECT_FALSE(server::session::tokens_equal(t, prefix));
  EXPECT_FALSE(server::session::tokens_equal(prefix, t));
  EXPECT_FALSE(server::session::tokens_equal(t, flipped));
  EXPECT_FALSE(server::session::tokens_equal(t, {}));
}

TEST(SessionHelpers, FreeSpaceNowAndDebugTexts) {
  EXPECT_FALSE(server::session::free_space("/no/such/volume/here").has_value());
  EXPECT_TRUE(server::session::free_space("/").has_value());
  auto t = server::session::now();
  // This is only a lower bound, so it relies on the machine's clock being set and rules out zero
  // or a small counter.
  EXPECT_GT(t, 1700000000u);

  server::session::Session s;
  s.fingerprint = std::string(64, 'a');
  s.name = "telefon";
  // Of the 64 fingerprint characters the text keeps 16, and it leaves out the remaining fields,
  // such as the start time.
  EXPECT_EQ(s.debug(), "Session { name: \"telefon\", fingerprint: \"aaaaaaaaaaaaaaaa\", link_kind: Direct }");
  PairingOffer offer{Server::new_token(), "tapair:1:secret", 1234};
  // The token and the pairing code must stay out of debug text; the expiry is the only field
  // printed.
  EXPECT_EQ(offer.debug(), "PairingOffer { expires_unix: 1234 }");
}

TEST(SessionCore, AgentStateFollowsHostAndConversations) {
  TestServer ts;
  auto& core = ts.core();
  // Ready first: a late `ready` would clear the reason this test sets below.
  ASSERT_TRUE(ts.agent_ready());
  EXPECT_EQ(ts.run(core.agent_state()), AgentState::Idle);
  // One conversation processing, another with an open approval: waiting wins.
  ts.run([](Server& s) -> boost::asio::awaitable<void> {
    auto store = co_await s.store.lock();
    auto a = *store->create(1);
    auto b = *store->create(1);
    // Setting current is what makes a conversation count as processing. Only a gets it; b stays
    // without a prompt, so later steps can put an approval on either kind.
    store->get_mut(a)->current = kernel::conversation::QueuedPrompt{"p", {}, 1, false};
    store->get_mut(a)->running_since = 1;
    (void)b;
  }(core));
  EXPECT_EQ(ts.run(core.agent_state()), AgentState::Working);
  // An approval counts only in a conversation that is processing a prompt,
  // and only until it expires.
  auto approve = [&](bool in_running, std::uint64_t expires) {
    ts.run([](Server& s, bool in_running, std::uint64_t expires) -> boost::asio::awaitable<void> {
      auto store = co_await s.store.lock();
      for (auto& [id, c] : store->conversations) {
        // Both containers are emptied in each conversation first, so an approval left by an
        // earlier call can't affect the next check.
        c.open_approvals.clear();
        c.approval_expiry.clear();
        // With in_running true this matches a, with false it matches b. The id goes into the open
        // set and the expiry map together, as the two describe the same approval.
        if (c.current.has_value() == in_running) {
          c.open_approvals.insert(7);
          c.approval_expiry[7] = expires;
        }
      }
    }(core, in_running, expires));
  };
  // The approval is still valid for 300 seconds but sits in b, which processes nothing, so the
  // state stays Working because of a.
  approve(false, server::session::now() + 300);
  EXPECT_EQ(ts.run(core.agent_state()), AgentState::Working);
  // Now the approval is in a but expired one second ago, so it no longer counts. Only the next
  // call, in a and unexpired, meets both conditions.
  approve(true, server::session::now() - 1);
  EXPECT_EQ(ts.run(core.agent_state()), AgentState::Working);
  approve(true, server::session::now() + 300);
  EXPECT_EQ(ts.run(core.agent_state()), AgentState::WaitingForApproval);
  // A reason on the handle wins over everything.
  ts.run([](Server& s) -> boost::asio::awaitable<void> {
    auto agent = co_await s.agent.lock();
    agent->mark_unavailable("test");
  }(core));
  // The running prompt and its valid approval are still in the store, so this result shows
  // precedence and not merely an absence of work.
  EXPECT_EQ(ts.run(core.agent_state()), AgentState::Unavailable);
  EXPECT_EQ(ts.run(core.agent_unavailable_reason()), std::optional<std::string>("test"));
}

TEST(SessionCore, HostThatCannotStartIsUnavailable) {
  tarvo_test::ServerSetup setup;
  // The command must be replaced before the setup is moved into TestServer. Nothing waits for
  // readiness in this test, since this host can't become ready.
  setup.agent_command = {"/no/such/agent-host"};
  TestServer ts(std::move(setup));
  EXPECT_EQ(ts.run(ts.core().agent_state()), AgentState::Unavailable);
  EXPECT_TRUE(ts.run(ts.core().agent_unavailable_reason()).has_value());
}

TEST(SessionCore, PairingOfferOpensAndCancelCloses) {
  TestServer ts;
  auto& core = ts.core();
  // The return value tells whether there was an offer to cancel, so calling it with none, or a
  // second time, gives false and is harmless.
  EXPECT_FALSE(ts.run(core.cancel_pairing())) << "no offer was in force";
  EXPECT_FALSE(core.pairings.pairing_open());
  ts.run(core.save_offer(PairingOffer{Server::new_token(), "code", server::session::now() + 600}));
  EXPECT_TRUE(core.pairings.pairing_open());
  EXPECT_TRUE(ts.run(core.cancel_pairing()));
  EXPECT_FALSE(core.pairings.pairing_open());
  EXPECT_FALSE(ts.run(core.cancel_pairing()));
  // The open flag in pairings and the stored offer are separate state. Cancelling has to clear
  // both, so the offer is read directly under its lock.
  EXPECT_FALSE(ts.run([](Server& s) -> boost::asio::awaitable<bool> {
    auto offer = co_await s.pairing_offer.lock();
    co_return offer->has_value();
  }(core)));
}

TEST(SessionCore, ErrorWithoutSessionIsDroppedWithADebugLine) {
  TestServer ts;
  tarvo_test::LogCapture logs;
  ts.run(ts.core().send_error(ErrorCode::AgentUnavailable, "x"));
  EXPECT_TRUE(logs.contains("session: chyba bez Relace, zahazuji"));
}

TEST(SessionCore, ErrorReachesTheSessionQueueAndAClosedQueueDropsSilently) {
  TestServer ts;
  auto q = server::session::ControlQueue::make();
  // The sender is passed as a copy, so q keeps one of its own besides the one stored in the
  // session.
  ts.run([](Server& s, server::session::ControlSender tx) -> boost::asio::awaitable<void> {
    auto session = co_await s.session.lock();
    *session = server::session::Session{std::string(64, 'b'), "telefon",
                                        kernel::messages::LinkKind::Direct, std::move(tx), 1, 1};
  }(ts.core(), q.sender));
  ts.run(ts.core().send_error(ErrorCode::ServerDiskFull, "plno"));
  auto frame = ts.run(q.receiver.recv());
  ASSERT_TRUE(frame);
  // The result has two layers: the outer one reports a parse failure, the inner one whether a
  // frame was present. Both are checked before the body is decoded.
  auto f = kernel::frame::read_frame(*frame);
  ASSERT_TRUE(f && *f);
  auto msg = kernel::messages::Control::from_body((*f)->kind, (*f)->body);
  ASSERT_TRUE(msg);
  EXPECT_EQ(*msg, kernel::messages::Control(kernel::messages::Control::Error{13, "plno"}));
  { auto drop = std::move(q.receiver); }
  // The receiver has been destroyed at the end of the block above, while the session still holds
  // its sender. Capture starts only now, so the empty log speaks for this second send alone.
  tarvo_test::LogCapture logs;
  ts.run(ts.core().send_error(ErrorCode::ServerDiskFull, "plno"));
  EXPECT_TRUE(logs.lines().empty());
}

TEST(SessionCore, StatusCopiesTheSessionButNotItsQueue) {
  TestServer ts;
  auto& core = ts.core();
  auto idle = ts.run(core.status());
  EXPECT_FALSE(idle.session);
  EXPECT_FALSE(idle.service_since_unix);
  auto q = server::session::ControlQueue::make();
  // The sender is moved, not copied, leaving the session as its only holder. A copy kept in q
  // would hold the queue open, and the last recv below would wait instead of ending.
  ts.run([](Server& s, server::session::ControlSender tx) -> boost::asio::awaitable<void> {
    auto session = co_await s.session.lock();
    *session = server::session::Session{std::string(64, 'c'), "mobil",
                                        kernel::messages::LinkKind::Relay, std::move(tx), 77, 1};
    // The session guard is still held here, so the locks nest as session first, then store.
    auto store = co_await s.store.lock();
    (void)*store->create(1);
    (void)*store->create(1);
  }(core, std::move(q.sender)));
  auto status = ts.run(core.status());
  ASSERT_TRUE(status.session);
  EXPECT_EQ(status.session->name, "mobil");
  EXPECT_EQ(status.session->fingerprint, std::string(64, 'c'));
  EXPECT_EQ(status.session->link_kind, kernel::messages::LinkKind::Relay);
  EXPECT_EQ(status.session->since_unix, 77u);
  // The count is compared with the earlier snapshot, so the test doesn't depend on the store
  // starting empty.
  EXPECT_EQ(status.conversations, idle.conversations + 2);
  // With the Session cleared nothing else holds its queue: it ends.
  ts.run([](Server& s) -> boost::asio::awaitable<void> {
    auto session = co_await s.session.lock();
    session->reset();
  }(core));
  EXPECT_FALSE(ts.run(q.receiver.recv()));
}

TEST(ControlQueue, ANewerReportReplacesTheUnwrittenOneAndAnswersKeepTheirOrder) {
  using server::session::Bytes;
  auto q = server::session::ControlQueue::make();
  EXPECT_TRUE(q.sender.send_report({1}));
  EXPECT_TRUE(q.sender.send({100}));
  // Each of these 89 reports overwrites the waiting one in its slot, so 90 ends up ahead of answer
  // 100 although it was sent later.
  for (int i = 2; i <= 90; ++i) EXPECT_TRUE(q.sender.send_report({static_cast<std::uint8_t>(i)}));
  EXPECT_TRUE(q.sender.send({101}));
  // One report waits, the newest, in the place of the first; the answers follow.
  std::vector<Bytes> got;
  for (int i = 0; i < 3; ++i) got.push_back(*tarvo_test::run_sync(q.receiver.recv()));
  EXPECT_EQ(got, (std::vector<Bytes>{{90}, {100}, {101}}));
  // Once written, the next report queues anew.
  EXPECT_TRUE(q.sender.send_report({91}));
  EXPECT_EQ(tarvo_test::run_sync(q.receiver.recv()), std::optional<Bytes>(Bytes{91}));
  // The last sender gone: the queue ends after what it holds.
  EXPECT_TRUE(q.sender.send({102}));
  { auto drop = std::move(q.sender); }
  // Dropping the sender doesn't discard queued data: 102 is still delivered, and only the
  // following recv returns nullopt.
  EXPECT_EQ(tarvo_test::run_sync(q.receiver.recv()), std::optional<Bytes>(Bytes{102}));
  EXPECT_EQ(tarvo_test::run_sync(q.receiver.recv()), std::nullopt);
}

TEST(ControlQueue, RoomOnceTheBacklogIsWrittenOrTheWriterGone) {
  using server::session::Bytes;
  using server::session::kControlBacklog;
  kernel::runtime::Runtime rt(2);
  auto q = server::session::ControlQueue::make();
  // A wait that hasn't finished after 50 ms counts as no room, so a full backlog gives false
  // instead of hanging the test.
  auto room = [&] {
    return rt.block_on(kernel::runtime::with_timeout(q.sender.wait_room(), 50ms));
  };
  // One such frame fits in the backlog but two exceed it. With a backlog of 100, each is 51 bytes
  // and two make 102.
  const Bytes half(kControlBacklog / 2 + 1, 7);
  EXPECT_TRUE(q.sender.send(half));
  EXPECT_TRUE(room());
  EXPECT_TRUE(q.sender.send(half));
  EXPECT_EQ(q.sender.unwritten(), 2 * half.size());
  EXPECT_FALSE(room());
  // Reports do not count; a frame counts until the writer asks for the next.
  EXPECT_TRUE(q.sender.send_report({1}));
  // This hands out the first half, which still counts as unwritten. The second recv retires it,
  // leaving one half counted while the report waits uncounted.
  EXPECT_TRUE(rt.block_on(q.receiver.recv()));
  EXPECT_FALSE(room());
  EXPECT_TRUE(rt.block_on(q.receiver.recv()));
  EXPECT_EQ(q.sender.unwritten(), half.size());
  EXPECT_TRUE(room());
  // A waiter is woken by the writer's progress.
  EXPECT_TRUE(q.sender.send(half));
  // The second half, already handed out, and the one just queued fill the backlog again, so this
  // wait starts with no room. The next recv returns the report and retires the second half, which
  // lets the waiter finish; otherwise join would block.
  auto waiting = kernel::runtime::spawn(rt.executor(), q.sender.wait_room());
  EXPECT_TRUE(rt.block_on(q.receiver.recv()));
  EXPECT_TRUE(rt.block_on(q.receiver.recv()));
  (void)rt.block_on(waiting.join());
  // A writer gone leaves nothing to wait for.
  EXPECT_TRUE(q.sender.send(half));
  EXPECT_TRUE(q.sender.send(half));
  { auto drop = std::move(q.receiver); }
  // Three halves are still counted at this point, yet the wait ends at once because the receiver
  // is gone. Room therefore doesn't promise delivery: the send that follows returns false.
  EXPECT_TRUE(room());
  EXPECT_FALSE(q.sender.send({1}));
}

}  // namespace
