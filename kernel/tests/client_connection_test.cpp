// The Client core's connection task against a small stand-in Server on
// loopback QUIC: pairing and the token, conversation events stored in order
// across a Server restart, the mirror copy's sync, a refusal, a Preview tunnel.
#include "kernel/src/client/client.hpp"

#include "kernel/src/channel.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/mirror/mirror.hpp"
#include "kernel/src/runtime.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/src/client/sync.hpp"
#include "kernel/tests/support/eventually.hpp"
#include "kernel/tests/support/kernel_events.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kernel::client::Command;
using kernel::client::Kernel;
using kernel::client::KernelEvent;
using kernel::client::Status;
using kernel::messages::Control;
using kernel::messages::Conversational;
using kernel::messages::DocumentMsg;
using kernel::messages::Event;
using kernel::messages::EventKind;
using kernel::messages::PreviewMsg;
using kernel::messages::StreamKind;
using tarvo_test::TempDir;
using tarvo_test::write;

// A read error, the end of the stream and a body that does not decode all come back as `nullopt`.
// The serving loops below can therefore use one test as their exit, but a malformed message ends a
// loop just as a closed stream does.
template <typename Msg>
asio::awaitable<std::optional<Msg>> next(kernel::stream::Reader& r) {
  auto f = co_await r.next();
  if (!f || !*f) co_return std::nullopt;
  auto m = Msg::from_body((*f)->kind, (*f)->body);
  if (!m) co_return std::nullopt;
  co_return std::move(*m);
}
// The frame is taken without a check, so `m` must be a message that encodes. The result says
// whether the send went through; the serving code here drops it and notices a departed Client when
// its next read comes back empty.
template <typename Msg>
asio::awaitable<bool> put(kernel::stream::Writer& w, const Msg& m) {
  auto frame = *m.to_frame();
  auto sent = co_await w.send(frame);
  co_return sent.ok();
}

/// A stand-in Server: one conversation, a mirror of a directory, pairing by token.
struct FakeServer {
  kernel::identity::Persistent identity;
  // Taken where serving tasks and the test body may touch the lists at the same time, such as
  // `events`, `paired` and `token`. Several tests fill these fields without it, which works
  // because no Client has been started at that point.
  std::mutex m;
  std::vector<Event> events;  // of the one conversation
  kernel::messages::ConversationId id{};
  // Matches the token that `code_for` puts into a pairing code. The first Client to present it
  // uses it up: `control` clears it and remembers the Client's fingerprint in `paired` instead.
  std::vector<std::uint8_t> token{1, 2, 3};
  std::vector<std::string> paired;
  std::map<kernel::messages::ConversationId, std::vector<Event>> others;  // replayed only
  std::set<std::string> refused;  // documents answered with DocError
  std::set<std::string> corrupt;  // documents served with other bytes than listed
  std::vector<Control> after_welcome;  // reports sent once the Client is welcomed
  std::atomic<int> attaches{0}, replayed{0}, acks{0};
  std::atomic<bool> silent{false};  // Hello goes unanswered
  std::atomic<bool> busy{false};    // Hello answered with AlreadyServing
  std::atomic<bool> mute{false};    // prompts are read but never answered
  std::atomic<int> prompts{0};
  std::atomic<int> hellos{0};
  std::atomic<int> documents_opened{0};
  // Counts down by one with each stream opened and keeps falling below zero, so it must be
  // compared with `> 0` and not tested for being non-zero.
  std::atomic<int> documents_dropped{0};  // so many Documents streams are ended at once
  std::atomic<bool> hang_up{false};       // the Control stream ends right after the Welcome
  fs::path root;
  std::optional<kernel::channel::Listener> listener;
  kernel::runtime::Task accept;
  // Kept apart from `m` so that a task can be registered without regard to who holds the
  // conversation data.
  std::mutex tm;  // tasks are added from the serving tasks' threads
  std::vector<kernel::runtime::Task> tasks;
  void keep(kernel::runtime::Task t) {
    std::lock_guard lock(tm);
    tasks.push_back(std::move(t));
  }
  kernel::runtime::UnboundedSender<int>* poke = nullptr;

  // Built from the directory at each call, so after a test edits files the next call already gives
  // the new root hash. The tests use this for the hash they expect the Client to reach.
  kernel::mirror::Mirror mirror() {
    return *kernel::mirror::Mirror::build(kernel::sync::local_settings(root, {}));
  }

  // Port 0 lets the system choose a free port, which `port()` then reports. A restart passes the
  // earlier port instead, because the Client knows the address from its pairing code and would not
  // find the Server elsewhere.
  void start(asio::any_io_executor ex, std::uint16_t port) {
    kernel::channel::Pairings pairings;
    pairings.set_pairing(true);
    auto l = kernel::channel::Listener::start(ex, {asio::ip::make_address("127.0.0.1"), port},
                                              identity, pairings);
    // The port of a closed listener may take a moment to come free.
    for (int i = 0; !l && i < 100; ++i) {
      // One hundred tries 50 ms apart give the old port about five seconds to come free. This
      // blocks the calling thread, which is the test's own and not one serving the Client.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      l = kernel::channel::Listener::start(ex, {asio::ip::make_address("127.0.0.1"), port}, identity,
                                           pairings);
    }
    // A failed assertion leaves `start` but not the test that called it; `listener` then stays
    // empty and `running()` answers false.
    ASSERT_TRUE(l) << l.error().full();
    listener.emplace(std::move(*l));
    accept = kernel::runtime::spawn(ex, accept_loop(ex));
  }
  // An accept that fails is skipped and the loop goes on; it ends when the listener has nothing
  // more to give. Each channel is served by its own task, so one Client's streams do not hold up
  // the next accept.
  asio::awaitable<void> accept_loop(asio::any_io_executor ex) {
    while (auto c = co_await listener->next()) {
      if (!*c) continue;
      keep(kernel::runtime::spawn(ex, serve(ex, std::move(**c))));
    }
  }
  // The accept loop is ended and joined first, so no new channel can add tasks while the rest are
  // cleared away. `events`, `paired` and the used-up `token` are left as they are, which is why a
  // Client paired earlier is welcomed after a restart without a token.
  void stop(kernel::runtime::Runtime& rt) {
    listener->close();
    accept.abort();
    rt.block_on([](FakeServer* s) -> asio::awaitable<void> { (void)co_await s->accept.join(); }(this));
    // Serving tasks may still start stream tasks: abort until none is left.
    for (;;) {
      // The list is swapped out under the lock and joined outside it. A serving task may be inside
      // `keep` at this moment, and joining it while holding `tm` would deadlock. Tasks it adds
      // meanwhile land in the emptied list and are taken by the next turn.
      std::vector<kernel::runtime::Task> batch;
      {
        std::lock_guard lock(tm);
        batch.swap(tasks);
      }
      if (batch.empty()) break;
      for (auto& t : batch) t.abort();
      rt.block_on([](std::vector<kernel::runtime::Task>* b) -> asio::awaitable<void> {
        for (auto& t : *b) (void)co_await t.join();
      }(&batch));
    }
    // Last, because the tasks joined above may still be using the listener. From here on `port()`
    // must not be called, and `running()` is false so that `TearDown` does not stop the Server
    // twice.
    listener.reset();
  }
  std::uint16_t port() { return listener->address()->port(); }
  bool running() const { return listener.has_value(); }

  // Takes the channel by value, so the channel lives in this coroutine's frame. Streams are handed
  // to tasks of their own: a Documents transfer can go on while Control and Conversation messages
  // are being answered.
  asio::awaitable<void> serve(asio::any_io_executor ex, kernel::channel::Channel chan) {
    auto peer = *chan.peer_fingerprint();
    for (;;) {
      auto in = co_await chan.receive();
      if (!in) co_return;
      auto kind = in->kind;
      // The lambda captures nothing and gets all it needs as parameters. Parameters are copied or
      // moved into the coroutine frame, while captures would stay in the lambda object, which is
      // gone after this turn of the loop although the task runs on.
      auto task = [](FakeServer* s, std::string peer, StreamKind kind,
                     kernel::channel::Channel::Incoming in) -> asio::awaitable<void> {
        if (kind == StreamKind::Control) co_await s->control(peer, in);
        if (kind == StreamKind::Conversation) co_await s->conversation(in);
        if (kind == StreamKind::Documents) co_await s->documents(in);
        if (kind == StreamKind::Preview) co_await s->preview(in);
      };
      keep(kernel::runtime::spawn(ex, task(this, peer, *kind, std::move(*in))));
    }
  }

  // Answers `Hello` and passes over other Control messages. A rejection does not end the stream,
  // so a Client may send another `Hello` on it and be judged afresh.
  asio::awaitable<void> control(std::string peer, kernel::channel::Channel::Incoming& in) {
    while (auto msg = co_await next<Control>(in.reader)) {
      auto* hello = msg->get_if<Control::Hello>();
      if (!hello) continue;
      // Counted before the `silent` and `busy` checks, so tests can see that a `Hello` arrived
      // even when it gets no answer or a rejection.
      ++hellos;
      if (silent) continue;
      if (busy) {
        auto message = Control(Control::Reject{3, "Server už obsluhuje jiného Klienta"});
        co_await put(in.writer, message);
        continue;
      }
      bool ok;
      {
        std::lock_guard lock(m);
        // A known fingerprint is enough by itself; the token matters just for a Client not seen
        // before. Check and update share one lock, so two Clients presenting the same token cannot
        // both be paired.
        ok = std::find(paired.begin(), paired.end(), peer) != paired.end();
        // The last condition matters once the token is used up: it is then an empty list, and a
        // `Hello` carrying an empty token would otherwise compare equal and be paired.
        if (!ok && hello->pairing_token && *hello->pairing_token == token && !token.empty()) {
          paired.push_back(peer);
          token.clear();
          ok = true;
        }
      }
      if (!ok) {
        {
          auto message = Control(Control::Reject{4, "párovací kód je neplatný, použitý nebo prošlý"});
          co_await put(in.writer, message);
        }
        continue;
      }
      Control::Welcome w;
      w.version_major = 1;
      w.preview_targets = {{"web", 3000, {}}};
      {
        auto message = Control(w);
        co_await put(in.writer, message);
      }
      // Copied so that the lock is released before the sends. A coroutine may resume on another
      // thread after `co_await`, and a `std::mutex` has to be unlocked by the thread that locked
      // it. The same pattern of copying, unlocking and then sending recurs in `conversation`.
      std::vector<Control> reports;
      {
        std::lock_guard lock(m);
        reports = after_welcome;
      }
      for (auto& report : reports) co_await put(in.writer, report);
      if (hang_up) co_return;
    }
  }

  // Serves requests and pushes live events in one loop, so a replay and live events cannot
  // interleave on the stream. `sent` is the number of entries of `events` already handed to this
  // stream, which is also the index of the next one to send.
  asio::awaitable<void> conversation(kernel::channel::Channel::Incoming& in) {
    std::uint64_t sent = 0;
    bool other = false;  // attached to one of `others`
    for (;;) {
      // The 20 ms timer makes the loop turn even when the Client is quiet. Tests append to
      // `events` from their own thread without any signal, and this is how such events get
      // noticed.
      auto [msg, tick] = co_await kernel::runtime::select(
          next<Conversational>(in.reader), kernel::runtime::sleep_for(std::chrono::milliseconds(20)));
      // Two layers of optional: the outer one is empty when the timer won, the inner one when the
      // stream has ended. Only the second case ends the task.
      if (msg) {
        if (!*msg) co_return;
        if (auto* a = (*msg)->get_if<Conversational::Attach>()) {
          ++attaches;
          std::vector<Event> replay;
          auto chosen = id;
          std::uint64_t last = 0;
          {
            std::lock_guard lock(m);
            other = a->conversation && others.contains(*a->conversation);
            if (other) chosen = *a->conversation;
            auto& all = other ? others[chosen] : events;
            for (auto& e : all)
              if (e.seq > a->after_seq) replay.push_back(e);
            // The size serves as the last sequence number, which holds because the tests number
            // events from 1 without gaps. Keep to that when adding events by hand.
            last = all.size();
            // Set under the same lock that copied the replay. An event appended before this point
            // is covered by the replay and one appended after it goes out live, so none is sent
            // twice or lost between the two.
            if (!other) sent = events.size();
          }
          replayed += static_cast<int>(replay.size());
          for (auto& e : replay) {
            Conversational message = e;
            co_await put(in.writer, message);
          }
          {
            // Sent after the replayed events, so the Client has received the whole backlog by the
            // time it reads this.
            auto message = Conversational(Conversational::Attached{chosen, last, a->after_seq < last});
            co_await put(in.writer, message);
          }
        } else if (auto* p = (*msg)->get_if<Conversational::Prompt>()) {
          // Counted even when `mute` holds back the answer, so a test can tell that the prompt was
          // read.
          ++prompts;
          std::lock_guard lock(m);
          // The three answers continue the numbering: with two events present they become 3, 4 and
          // 5. They are not sent from here; the live part below picks them up in the same turn, as
          // long as the main conversation is attached.
          auto n = events.size();
          if (!mute) {
            events.push_back({n + 1, EventKind::PromptAccepted{p->text, p->request_id, p->attachment_count}});
            events.push_back({n + 2, EventKind::TextDelta{"odpověď"}});
            events.push_back({n + 3, EventKind::TurnFinished{"hotovo"}});
          }
        }
      }
      // Live events of the main conversation: whatever was added since.
      std::vector<Event> live;
      {
        std::lock_guard lock(m);
        // While one of `others` is attached, nothing of the main conversation is sent and `sent`
        // stays put. Attaching to the main conversation again sets it to the current size, and the
        // gap is filled by the replay.
        for (auto i = sent; !other && i < events.size(); ++i) live.push_back(events[i]);
        if (!other) sent = events.size();
      }
      for (auto& e : live) {
        Conversational message = e;
        co_await put(in.writer, message);
      }
    }
  }

  // Answers one request at a time and in the order they arrive, so a Client that sends many ahead
  // gets its answers in the same order.
  asio::awaitable<void> documents(kernel::channel::Channel::Incoming& in) {
    ++documents_opened;
    // `fetch_sub` returns the value from before the subtraction. Starting from 3, the first three
    // streams see 3, 2 and 1 and end at once; the fourth sees 0 and is served.
    if (documents_dropped.fetch_sub(1) > 0) co_return;
    auto tree = mirror();
    while (auto msg = co_await next<DocumentMsg>(in.reader)) {
      if (msg->get_if<DocumentMsg::MirrorAck>()) ++acks;
      if (auto* h = msg->get_if<DocumentMsg::MirrorHello>()) {
        // Taken afresh at each `MirrorHello`, then kept for the `NodeRequest`s that follow. A pass
        // is thus listed from one state of the tree even if the test changes files in the middle
        // of it.
        tree = mirror();
        DocumentMsg answer = DocumentMsg::MirrorUpToDate{};
        if (h->root_hash != tree.root_hash()) answer = DocumentMsg::MirrorChanged{tree.root_hash()};
        co_await put(in.writer, answer);
      } else if (auto* n = msg->get_if<DocumentMsg::NodeRequest>()) {
        auto items = tree.node_items(n->path, 100);  // small budget: deeper levels unexpanded
        {
          auto message = DocumentMsg(DocumentMsg::Node{n->path, *items});
          co_await put(in.writer, message);
        }
      } else if (auto* d = msg->get_if<DocumentMsg::DocRequest>()) {
        // A refusal is a single `DocError` in place of the usual chunk and end, so the Client must
        // take either shape as the complete answer to one request.
        if (refused.contains(d->path)) {
          auto message = DocumentMsg(DocumentMsg::DocError{8, "změněn"});
          co_await put(in.writer, message);
          continue;
        }
        auto text = tarvo_test::read(root / d->path);
        {
          std::lock_guard lock(m);
          // The bytes change while the listed hash does not. The size sent in `DocEnd` fits the
          // altered text and its hash is the requested one repeated, so the Client can discover
          // the difference only by hashing what it received.
          if (corrupt.contains(d->path)) text += " (jinak)";
        }
        {
          auto message = DocumentMsg(DocumentMsg::DocChunk{0, {text.begin(), text.end()}});
          co_await put(in.writer, message);
        }
        {
          auto message = DocumentMsg(DocumentMsg::DocEnd{d->hash, text.size()});
          co_await put(in.writer, message);
        }
      }
    }
  }

  // The stream begins with framed messages and turns into raw bytes after `PreviewOpened`. From
  // then on `next_bytes` and `send_raw` must be used, since the tunnelled data has no frames.
  asio::awaitable<void> preview(kernel::channel::Channel::Incoming& in) {
    auto open = co_await next<PreviewMsg>(in.reader);
    if (!open) co_return;
    {
      auto message = PreviewMsg(PreviewMsg::PreviewOpened{});
      co_await put(in.writer, message);
    }
    // An echo with a prefix stands in for the local web server.
    while (auto bytes = co_await in.reader.next_bytes()) {
      if (!*bytes) break;
      // The prefix goes on each chunk read, not once per connection. The reply thus shows both
      // that the bytes reached the Server and that they came back through the tunnel.
      std::string reply = "echo:" + std::string((*bytes)->begin(), (*bytes)->end());
      std::span<const std::uint8_t> out(reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size());
      (void)co_await in.writer.send_raw(out);
    }
    (void)co_await in.writer.finish();
  }
};

// Members are destroyed in reverse order: the kernel and the Server go before the run time their
// tasks run on, and the temporary directory that holds their files goes last.
class ClientConnection : public ::testing::Test {
 protected:
  TempDir dir;
  kernel::runtime::Runtime rt{4};
  FakeServer server;
  std::shared_ptr<tarvo_test::KernelEvents> events = std::make_shared<tarvo_test::KernelEvents>();
  std::shared_ptr<Kernel> kernel;

  // The Server is already listening when a test body begins, but the kernel is merely opened. Each
  // test sets the Server's switches and data first, then pairs and starts the kernel itself.
  void SetUp() override {
    if (std::getenv("TARVO_TEST_DEBUG")) {
      spdlog::set_level(spdlog::level::debug);
      kernel::log::set_filter([](std::string_view, kernel::log::Level) { return true; });
    }
    server.identity = *kernel::identity::Persistent::load_or_create(dir.path() / "server", "server");
    rt.run();
    server.root = dir.path() / "work";
    write(server.root / "README.md", "# ahoj\n");
    write(server.root / "docs" / "a.md", "a");
    write(server.root / "docs" / "deep" / "b.md", "b");
    server.start(rt.executor(), 0);
    kernel = *Kernel::open(dir.path() / "client");
    // Subscribed before any test can start the kernel, so the record holds its reports from the
    // very first one.
    kernel->subscribe(events);
  }
  // The Client is stopped while the Server still answers, then the Server, and the run time last
  // because both stops use `block_on` on it. Some tests have stopped the kernel or the Server
  // themselves; the Server is checked for that, and the kernel is simply stopped again.
  void TearDown() override {
    rt.block_on(kernel->stop());
    if (server.running()) server.stop(rt);
    rt.stop();
    rt.join();
  }
  std::string code() { return code_for(server); }
  // The listener must be running, since the address is read from it; tests that stop the Server
  // ask for the code first. The token is fixed here and not copied from `s`, so a test can make
  // the two disagree by changing the Server's.
  std::string code_for(FakeServer& s) {
    kernel::messages::PairingCode c;
    c.server_fingerprint = s.identity.fingerprint();
    c.address = fmt::format("127.0.0.1:{}", s.port());
    c.token = {1, 2, 3};
    c.server_name = "PC";
    return *c.encode();
  }
  // For commands expected to be accepted. A refused one records a failure, but the assertion
  // leaves just this helper and the test body carries on.
  void command(Command c) { ASSERT_TRUE(rt.block_on(kernel->command(std::move(c)))); }
  // The storage's cursor for the main conversation. In these tests it equals the sequence number
  // of the last event stored, so 5 means that events 1 to 5 are in.
  std::uint64_t stored() { return *kernel->storage().cursor(server.id); }
};

TEST_F(ClientConnection, PairsStoresEventsAndCatchesUpAfterARestart) {
  server.id.fill(0x42);
  server.events = {{1, EventKind::TextDelta{"první"}}, {2, EventKind::TextDelta{"druhá"}}};
  ASSERT_TRUE(kernel->pair(code()).ok());
  EXPECT_TRUE((*kernel->storage().pairing())->token.has_value());
  rt.block_on(kernel->start(rt.executor()));
  ASSERT_TRUE(events->status(Status{Status::Connected{}}));
  EXPECT_TRUE(events->wait_for([](auto& e) { return e.template get_if<KernelEvent::PreviewTargets>(); }));
  // The token goes once the Server has welcomed the Client.
  EXPECT_FALSE((*kernel->storage().pairing())->token.has_value());
  // The cursor is read straight after the event is reported, with no further wait. That demands
  // that the kernel stores an event before it tells its subscribers.
  ASSERT_TRUE(events->wait_for([&](auto& e) {
    auto* c = e.template get_if<KernelEvent::ConversationEvent>();
    return c && c->event.seq == 2;
  }));
  EXPECT_EQ(stored(), 2u);

  command(Command{Command::Prompt{"ahoj", false, {}}});
  // The prompt adds three events to the two already there, so number 5 is the `TurnFinished` that
  // closes the turn.
  ASSERT_TRUE(events->wait_for([&](auto& e) {
    auto* c = e.template get_if<KernelEvent::ConversationEvent>();
    return c && c->event.seq == 5;
  }));
  EXPECT_EQ(stored(), 5u);

  // The Server goes away; while it is gone two events happen; it comes back.
  auto port = server.port();
  server.stop(rt);
  {
    std::lock_guard lock(server.m);
    server.events.push_back({6, EventKind::TextDelta{"mezitím"}});
    server.events.push_back({7, EventKind::TurnFinished{"konec"}});
  }
  // Waits until the Client has noticed the loss. After that `clear` drops the first `Connected`,
  // which would otherwise satisfy the wait for the second one below.
  ASSERT_TRUE(events->wait_for([](auto& e) {
    auto* st = e.template get_if<KernelEvent::Status>();
    return st && std::holds_alternative<Status::Retrying>(st->status.v);
  }));
  events->clear();
  server.start(rt.executor(), port);
  ASSERT_TRUE(events->status(Status{Status::Connected{}}, std::chrono::seconds(90)));
  ASSERT_TRUE(events->wait_for([&](auto& e) {
    auto* c = e.template get_if<KernelEvent::ConversationEvent>();
    return c && c->event.seq == 7;
  }));
  auto stored_events = *kernel->storage().events(server.id);
  // Two events at first, three from the prompt and two from the time the Server was away make
  // seven. The loop and the comparison then exclude gaps, duplicates and altered contents.
  ASSERT_EQ(stored_events.size(), 7u);
  for (std::size_t i = 0; i < stored_events.size(); ++i) EXPECT_EQ(stored_events[i].seq, i + 1);
  EXPECT_EQ(stored_events, server.events);
}

TEST_F(ClientConnection, TheMirrorCopyFollowsTheServersTree) {
  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  auto in_sync = [&](const kernel::messages::Hash& h) { return events->in_sync(h); };
  ASSERT_TRUE(in_sync(server.mirror().root_hash()));
  auto copy = kernel->storage().mirror();
  EXPECT_EQ(tarvo_test::read(copy / "docs" / "deep" / "b.md"), "b");
  // Compares root hashes, so a surplus or missing file anywhere in the copy would show, not just
  // the one document read above.
  EXPECT_EQ(kernel::sync::local_mirror(copy, {})->root_hash(), server.mirror().root_hash());

  // Changed, added and removed on the Server; a Sync brings them over.
  write(server.root / "docs" / "a.md", "a2");
  write(server.root / "new.md", "n");
  fs::remove_all(server.root / "docs" / "deep");
  command(Command{Command::Sync{}});
  // The edits have changed the root hash, so the report of the first sync cannot satisfy this wait
  // and the record need not be cleared.
  ASSERT_TRUE(in_sync(server.mirror().root_hash()));
  EXPECT_EQ(tarvo_test::read(copy / "docs" / "a.md"), "a2");
  EXPECT_EQ(tarvo_test::read(copy / "new.md"), "n");
  EXPECT_FALSE(fs::exists(copy / "docs" / "deep"));
}

TEST_F(ClientConnection, ADocumentsStreamThatEndsIsOpenedAgainOnTheSameChannel) {
  // Three streams are ended and the fourth is served, which gives the count of 4 below. A single
  // `Hello` and a single `Connected` show that the channel was not dialled again for it.
  server.documents_dropped = 3;
  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  ASSERT_TRUE(events->in_sync(server.mirror().root_hash()));
  EXPECT_EQ(server.documents_opened, 4);
  EXPECT_EQ(server.hellos, 1) << "the channel stays while its Documents stream is opened again";
  EXPECT_EQ(events->count([](const KernelEvent& e) {
    auto* st = e.get_if<KernelEvent::Status>();
    return st && std::holds_alternative<Status::Connected>(st->status.v);
  }), 1u);
}

TEST_F(ClientConnection, AChannelLostSoonAfterItsWelcomeBacksOffFurther) {
  server.hang_up = true;
  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  // Welcomed every time, and still each wait is longer than the last.
  ASSERT_TRUE(events->status(Status{Status::Retrying{3}}));
  EXPECT_GE(server.hellos, 3);
  EXPECT_EQ(events->count([](const KernelEvent& e) {
    auto* st = e.get_if<KernelEvent::Status>();
    return st && st->status == Status{Status::Retrying{1}};
  }), 1u);
}

// Each file holds its own number, so an answer credited to the wrong request would be visible: if
// the refusal at 070 shifted the rest by one, 071.md would not contain "obsah 71".
TEST_F(ClientConnection, ARefusedDocumentAmongManyShiftsNoOtherAnswer) {
  // More documents than requests go ahead, one refused in the middle.
  for (int i = 0; i < 150; ++i) write(server.root / "many" / fmt::format("{:03}.md", i), fmt::format("obsah {}", i));
  server.refused = {"many/070.md"};
  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  // Refused on every pass: the passes end without the copy in sync.
  ASSERT_TRUE(tarvo_test::eventually([&] { return server.acks >= 8; }, std::chrono::seconds(60)));
  auto copy = kernel->storage().mirror();
  for (int i = 0; i < 150; ++i) {
    auto name = fmt::format("{:03}.md", i);
    if (i == 70)
      EXPECT_FALSE(fs::exists(copy / "many" / name));
    else
      EXPECT_EQ(tarvo_test::read(copy / "many" / name), fmt::format("obsah {}", i)) << name;
  }
}

TEST_F(ClientConnection, StopEndsATaskWaitingForASilentServer) {
  server.silent = true;
  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  // Makes sure the task is really waiting for an answer to its `Hello`; stopping earlier would
  // test a Client that is still dialling.
  ASSERT_TRUE(tarvo_test::eventually([&] { return server.hellos > 0; }, std::chrono::seconds(60)));
  // Well below the Welcome limit the task would otherwise wait out.
  ASSERT_TRUE(rt.block_on(kernel::runtime::with_timeout(kernel->stop(), std::chrono::seconds(20))));
  EXPECT_TRUE(events->status(Status{Status::Idle{}}));
  // Once stopped, the kernel turns commands down instead of queueing them for a task that no
  // longer runs.
  EXPECT_FALSE(rt.block_on(kernel->command(Command{Command::Sync{}})));
}

TEST_F(ClientConnection, TheServerSeesAStoppedClientGoAtOnce) {
  // The host app stops its own run time right after the stop: the close
  // must be out by then, or the Server waits out its idle timeout.
  ASSERT_TRUE(kernel->pair(code()).ok());
  // The pairing is stored in the client directory, so each new kernel opened there finds it. The
  // first round uses up the token; later rounds are welcomed by the fingerprint.
  for (int round = 0; round < 5; ++round) {
    kernel::runtime::Runtime app{2};
    app.run();
    // A kernel's tasks belong to the run time it was started on: each run
    // time gets a kernel of its own, gone before the run time is.
    kernel = *Kernel::open(dir.path() / "client");
    kernel->subscribe(events);
    events->clear();
    app.block_on(kernel->start(app.executor()));
    // The result is kept and asserted further down, after the kernel is gone. An assertion here
    // would leave the test at once and destroy `app` while the kernel still had tasks on it.
    bool connected = events->status(Status{Status::Connected{}});
    app.block_on(kernel->stop());
    kernel.reset();
    ASSERT_TRUE(connected) << "round " << round;
    app.stop();
    app.join();
    EXPECT_TRUE(tarvo_test::eventually([&] { return server.listener->endpoint()->stats().connections == 0; },
                                       std::chrono::seconds(5)))
        << "round " << round;
  }
  // `TearDown` stops whatever `kernel` points to, so it needs an object again. This one is not
  // started.
  kernel = *Kernel::open(dir.path() / "client");
}

TEST_F(ClientConnection, ARefusedClientStopsTrying) {
  server.token = {9, 9};  // the code's token is not the Server's
  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  // Code 4 is what `control` sends for a token it does not accept. Unlike the `busy` rejection,
  // with code 3, it must end the attempts, so no `Retrying` may appear in the whole record.
  ASSERT_TRUE(events->wait_for([](auto& e) {
    auto* st = e.template get_if<KernelEvent::Status>();
    auto* r = st ? std::get_if<Status::Refused>(&st->status.v) : nullptr;
    return r && r->code == 4;
  }));
  // The task ends on its own: no command is taken any more.
  EXPECT_TRUE(tarvo_test::eventually([&] { return !rt.block_on(kernel->command(Command{Command::Sync{}})); }));
  for (auto& e : events->seen()) {
    auto* st = e.get_if<KernelEvent::Status>();
    EXPECT_FALSE(st && std::holds_alternative<Status::Retrying>(st->status.v));
  }
}

TEST_F(ClientConnection, APreviewTunnelForwardsALocalConnection) {
  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  ASSERT_TRUE(events->status(Status{Status::Connected{}}));
  command(Command{Command::OpenPreview{3000}});
  std::string local;
  // The kernel reports the opened tunnel as the remote port together with the local address to
  // connect to. The address is copied out inside the predicate while the event is at hand.
  ASSERT_TRUE(events->wait_for([&](auto& e) {
    auto* t = e.template get_if<KernelEvent::TextWithNumber>();
    if (t && t->number == 3000) local = t->text;
    return t && t->number == 3000;
  }));
  auto address = kernel::socket::parse_address(local);
  ASSERT_TRUE(address);
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({address->address(), address->port()});
  asio::write(s, asio::buffer(std::string("GET /")));
  // Ten bytes: "echo:" and "GET /" have five each. `asio::read` waits until the buffer is full, so
  // the size must match the expected reply exactly.
  std::string got(10, '\0');
  asio::read(s, asio::buffer(got));
  EXPECT_EQ(got, "echo:GET /");
}

/// A conversation event of `id` with number `seq` was reported.
auto event_of(const kernel::messages::ConversationId& id, std::uint64_t seq) {
  // Captures by value, which copies the conversation id as well even though it came in as a
  // reference. The predicate may therefore outlive the caller's variable.
  return [=](const KernelEvent& e) {
    auto* c = e.get_if<KernelEvent::ConversationEvent>();
    return c && c->conversation == id && c->event.seq == seq;
  };
}
// Looks at the phase alone and not at which conversation caught up. A test that attaches again has
// to clear the record first, or the earlier report would match.
bool caught_up(const KernelEvent& e) {
  auto* p = e.get_if<KernelEvent::Phase>();
  return p && p->phase == static_cast<std::uint8_t>(kernel::client::PhaseByte::CaughtUp);
}

TEST_F(ClientConnection, TheFirstAttachReplaysTheHistoryOnce) {
  server.id.fill(0x42);
  for (std::uint64_t i = 1; i <= 5; ++i) server.events.push_back({i, EventKind::TextDelta{fmt::format("t{}", i)}});
  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  ASSERT_TRUE(events->wait_for(caught_up));
  EXPECT_EQ(stored(), 5u);
  // One attach, five events replayed and five reported: a second attach, or a replay from zero
  // after the events were stored, would raise one of these counts.
  EXPECT_EQ(server.attaches, 1);
  EXPECT_EQ(server.replayed, 5);
  EXPECT_EQ(events->count([](const KernelEvent& e) { return e.get_if<KernelEvent::ConversationEvent>(); }), 5u);
}

TEST_F(ClientConnection, AnotherConversationsReplayIsFiledUnderIt) {
  server.id.fill(0x42);
  server.events = {{1, EventKind::TextDelta{"A1"}}, {2, EventKind::TextDelta{"A2"}}};
  kernel::messages::ConversationId b{};
  b.fill(0x43);
  std::vector<Event> bs;
  // Both conversations number their events from 1, and B is longer than A. Filing by number alone
  // would mix them, and asking for B with A's cursor of 2 would lose B1 and B2.
  for (std::uint64_t i = 1; i <= 8; ++i) bs.push_back({i, EventKind::TextDelta{fmt::format("B{}", i)}});
  server.others[b] = bs;
  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  ASSERT_TRUE(events->wait_for(caught_up));
  events->clear();

  command(Command{Command::Attach{b}});
  ASSERT_TRUE(events->wait_for(caught_up));
  EXPECT_EQ(*kernel->storage().events(server.id), server.events);
  EXPECT_EQ(*kernel->storage().events(b), bs);
  for (std::uint64_t i = 1; i <= 8; ++i) EXPECT_EQ(events->count(event_of(b, i)), 1u) << i;
  // The record was cleared before the attach, so an event of A found here would have been replayed
  // or filed wrongly during the switch.
  EXPECT_EQ(events->count([&](const KernelEvent& e) {
    auto* c = e.get_if<KernelEvent::ConversationEvent>();
    return c && c->conversation != b;
  }), 0u);

  // And back: A's events stay where they are, nothing is replayed twice.
  events->clear();
  command(Command{Command::Attach{server.id}});
  ASSERT_TRUE(events->wait_for(caught_up));
  EXPECT_EQ(*kernel->storage().events(server.id), server.events);
  EXPECT_EQ(*kernel->storage().events(b), bs);
}

TEST_F(ClientConnection, CommandsGivenWhileRetryingReachTheNextChannel) {
  server.id.fill(0x42);
  server.busy = true;  // turned away until the third back-off (2 s) has begun
  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  // The order matters: the prompt is given while no channel exists, and the Server begins to
  // welcome Clients only after that. Clearing `busy` first could let the prompt go out over a live
  // channel and prove nothing.
  ASSERT_TRUE(events->status(Status{Status::Retrying{3}}));
  command(Command{Command::Prompt{"bez spojení", false, {}}});
  server.busy = false;
  ASSERT_TRUE(events->status(Status{Status::Connected{}}));
  ASSERT_TRUE(events->wait_for([&](const KernelEvent& e) {
    auto* c = e.get_if<KernelEvent::ConversationEvent>();
    auto* accepted = c ? std::get_if<EventKind::PromptAccepted>(&c->event.kind.v) : nullptr;
    return accepted && accepted->text == "bez spojení";
  }));
}

/// The texts of the reports of commands not delivered, in order.
std::vector<std::string> undelivered(tarvo_test::KernelEvents& events) {
  std::vector<std::string> texts;
  for (const auto& e : events.seen())
    if (auto* t = e.get_if<KernelEvent::TextWithByte>();
        t && t->byte == static_cast<std::uint8_t>(kernel::messages::ErrorCode::InternalError))
      texts.push_back(t->text);
  return texts;
}

TEST_F(ClientConnection, CommandsThatNeverWentOutAreReportedWhenTheTaskEnds) {
  ASSERT_TRUE(kernel->pair(code()).ok());
  // After `pair`, because the code is made from the running listener's port. With the Server gone,
  // neither command below can leave the Client.
  server.stop(rt);
  rt.block_on(kernel->start(rt.executor()));  // dials a Server that is gone
  command(Command{Command::Prompt{"a", false, {}}});
  command(Command{Command::Sync{}});
  rt.block_on(kernel->stop());
  // Two commands give three reports: one for each in the order given, then the total of 2.
  EXPECT_EQ(undelivered(*events), (std::vector<std::string>{"příkaz, který se k Serveru nedostal: prompt „a“",
                                                            "příkaz, který se k Serveru nedostal: synchronizace",
                                                            "příkazy, které se k Serveru nedostaly: 2"}));
}

TEST_F(ClientConnection, APromptReadButNeverAnsweredIsReportedAsPerhapsCarriedOut) {
  server.mute = true;
  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  ASSERT_TRUE(events->status(Status{Status::Connected{}}));
  command(Command{Command::Prompt{"bez odpovědi", false, {}}});
  // Waits until the Server has read the prompt. From the Client's side it has been sent but not
  // confirmed, so the report must say that its fate is unknown, unlike the wording for commands
  // that never left.
  ASSERT_TRUE(tarvo_test::eventually([&] { return server.prompts == 1; }, std::chrono::seconds(30)));
  rt.block_on(kernel->stop());
  EXPECT_EQ(undelivered(*events),
            std::vector<std::string>{"příkaz, o kterém nevím, zda k Serveru došel: prompt „bez odpovědi“"});
}

/// Holds the task that emits a matching event inside `on_event` until released.
class Holding : public kernel::client::Subscriber {
 public:
  explicit Holding(std::function<bool(const KernelEvent&)> match) : match_(std::move(match)) {}
  void on_event(KernelEvent e) override {
    // Events that do not match return before the lock, so other tasks can go on reporting while
    // one is held.
    if (!match_(e)) return;
    std::unique_lock lock(m_);
    holding_ = true;
    cv_.notify_all();
    // Blocks the thread itself and does not merely suspend a coroutine, so the emitting task
    // cannot take another step until `release`. The predicate also covers a release that came
    // before the event.
    cv_.wait(lock, [&] { return released_; });
    passed_ = true;
    cv_.notify_all();
  }
  /// Waits until a task is held here.
  bool holding() { return wait([&] { return holding_; }); }
  /// Lets the task go and waits until it has left `on_event`.
  bool release() {
    {
      std::lock_guard lock(m_);
      released_ = true;
      cv_.notify_all();
    }
    // If nothing was ever held there is nothing to wait for and this is true at once. Otherwise it
    // waits for `passed_`. Calling it a second time is harmless, which the `Release` guard below
    // relies on.
    return wait([&] { return passed_ || !holding_; });
  }

 private:
  // Gives the predicate's value after at most 30 seconds, so a hold that does not come about fails
  // the test's assertion instead of hanging it.
  bool wait(const std::function<bool()>& done) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, std::chrono::seconds(30), done);
  }
  std::function<bool(const KernelEvent&)> match_;
  std::mutex m_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
  bool passed_ = false;
};

// Two holds bring about an order that would otherwise depend on timing. With the new channel and
// the prompt both ready when the task resumes, a prompt taken while the old channel is being left
// must be carried over to the new one.
TEST_F(ClientConnection, ACommandTakenInTheStepThatLeavesAChannelGoesOnTheNext) {
  server.id.fill(0x42);
  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  ASSERT_TRUE(events->wait_for(caught_up));
  ASSERT_TRUE(events->in_sync(server.mirror().root_hash()));
  // The channel dialled after a network change is held back as it reports
  // its path, and the connection task as it reports a Preview port; a prompt
  // is given meanwhile. Let go, the task takes the new channel and the
  // prompt in one step.
  auto dialled = std::make_shared<Holding>([](const KernelEvent& e) { return kernel::client::path_taken(e).has_value(); });
  auto task = std::make_shared<Holding>([](const KernelEvent& e) {
    auto* t = e.get_if<KernelEvent::TextWithNumber>();
    return t && t->number == 3000;
  });
  // A failed assertion returns from the test at once. The destructor then lets both tasks go;
  // without it `TearDown` would wait for a kernel whose tasks are still blocked in `on_event`.
  struct Release {
    Holding& a;
    Holding& b;
    ~Release() {
      a.release();
      b.release();
    }
  } release{*dialled, *task};
  // Subscribed once the first channel is settled, so that the path report of that connection does
  // not trigger the hold meant for the second.
  kernel->subscribe(dialled);
  kernel->subscribe(task);
  kernel->network_changed();
  ASSERT_TRUE(dialled->holding());
  command(Command{Command::OpenPreview{3000}});
  ASSERT_TRUE(task->holding());
  command(Command{Command::Prompt{"v tom kroku", false, {}}});
  // The new channel is let go first so that it can be ready by the time the connection task wakes
  // up and looks at what has arrived.
  ASSERT_TRUE(dialled->release());
  ASSERT_TRUE(task->release());

  // Counter 2 marks the second channel. Its welcome shows that the task really moved over and did
  // not answer the prompt on the old one.
  ASSERT_TRUE(events->wait_for([](const KernelEvent& e) {
    auto* ph = e.get_if<KernelEvent::Phase>();
    return ph && ph->counter == 2 && ph->phase == static_cast<std::uint8_t>(kernel::client::PhaseByte::Welcomed);
  }, std::chrono::seconds(30)));
  EXPECT_TRUE(events->wait_for([](const KernelEvent& e) {
    auto* c = e.get_if<KernelEvent::ConversationEvent>();
    auto* accepted = c ? std::get_if<EventKind::PromptAccepted>(&c->event.kind.v) : nullptr;
    return accepted && accepted->text == "v tom kroku";
  }, std::chrono::seconds(30)));
  // Exactly one prompt at the Server and no report of an undelivered one: the command was neither
  // lost in the change nor sent on both channels.
  EXPECT_EQ(server.prompts, 1);
  EXPECT_EQ(undelivered(*events), std::vector<std::string>{});
}

TEST_F(ClientConnection, APairingChangeLeavesTheOldServerFirst) {
  server.id.fill(0x42);
  server.events = {{1, EventKind::TextDelta{"od prvního"}}};
  FakeServer second;
  second.identity = *kernel::identity::Persistent::load_or_create(dir.path() / "second", "server");
  second.root = dir.path() / "work2";
  write(second.root / "DRUHY.md", "2");
  second.id.fill(0x77);
  second.events = {{1, EventKind::TextDelta{"od druhého"}}};
  second.start(rt.executor(), 0);
  // `second` is local to this test, while its tasks run on the fixture's run time and hold a
  // pointer to it. The guard is declared after it and so runs first, also when an assertion ends
  // the test early.
  struct StopAtEnd {
    FakeServer& s;
    kernel::runtime::Runtime& rt;
    ~StopAtEnd() {
      if (s.running()) s.stop(rt);
    }
  } stop_second{second, rt};

  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  ASSERT_TRUE(events->wait_for(event_of(server.id, 1)));
  ASSERT_TRUE(events->in_sync(server.mirror().root_hash()));
  // Empties the record so that the checks after the change see just what was reported from here
  // on.
  events->clear();

  ASSERT_TRUE(kernel->pair(code_for(second)).ok());
  // The first Server hears the Client go; its later events stay with it.
  {
    std::lock_guard lock(server.m);
    // Added after the new pairing was made. The Client must not take it in any more, which the
    // count of zero for event 2 confirms at the end.
    server.events.push_back({2, EventKind::TextDelta{"pozdě"}});
  }
  ASSERT_TRUE(events->wait_for(event_of(second.id, 1)));
  ASSERT_TRUE(events->in_sync(second.mirror().root_hash()));
  EXPECT_TRUE(tarvo_test::eventually([&] { return server.listener->endpoint()->stats().connections == 0; },
                                     std::chrono::seconds(30)));
  auto known = kernel->storage().known_conversations();
  ASSERT_TRUE(known.ok());
  // The new pairing replaces what was stored for the old one: the first conversation is no longer
  // known, and the first Server's README.md is gone from the copy.
  EXPECT_EQ(*known, std::vector<kernel::messages::ConversationId>{second.id});
  EXPECT_FALSE(fs::exists(kernel->storage().mirror() / "README.md"));
  EXPECT_EQ(events->count(event_of(server.id, 2)), 0u);

  // Forgotten while connected: the second Server is left too.
  ASSERT_TRUE(kernel->forget_pairing().ok());
  EXPECT_TRUE(events->status(Status{Status::Unpaired{}}));
  EXPECT_TRUE(tarvo_test::eventually([&] { return second.listener->endpoint()->stats().connections == 0; },
                                     std::chrono::seconds(30)));
}

TEST_F(ClientConnection, AServerThatIsNotThePairedOneIsRefused) {
  // The Server's state was reset: it answers with a new identity.
  auto code_of_old = code();
  auto port = server.port();
  server.stop(rt);
  server.identity = *kernel::identity::Persistent::load_or_create(dir.path() / "reset", "server");
  server.start(rt.executor(), port);
  ASSERT_TRUE(kernel->pair(code_of_old).ok());
  rt.block_on(kernel->start(rt.executor()));
  auto refused = events->refused();
  ASSERT_TRUE(refused);
  // The Client decides this itself by comparing fingerprints. The text has to mention "otisk", the
  // fingerprint, so that the user can tell this refusal from a rejected token.
  EXPECT_EQ(refused->code, static_cast<std::uint32_t>(kernel::messages::ErrorCode::NotAuthorized));
  EXPECT_NE(refused->text.find("otisk"), std::string::npos) << refused->text;
  EXPECT_TRUE(tarvo_test::eventually([&] { return !rt.block_on(kernel->command(Command{Command::Sync{}})); }));
  // A Server with another identity is not a passing fault, so the Client must give up without a
  // single retry.
  EXPECT_EQ(events->count([](const KernelEvent& e) {
    auto* st = e.get_if<KernelEvent::Status>();
    return st && std::holds_alternative<Status::Retrying>(st->status.v);
  }), 0u);
}

TEST_F(ClientConnection, TheCopyIsInSyncOnlyWhenItsRootIsTheServers) {
  {
    std::lock_guard lock(server.m);
    server.corrupt = {"docs/a.md"};  // arrives with other bytes than its listed hash
  }
  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  ASSERT_TRUE(tarvo_test::eventually([&] { return server.acks >= 1; }, std::chrono::seconds(60)));
  // A second pass, asked for: the first one's reports are out by its end.
  command(Command{Command::Sync{}});
  ASSERT_TRUE(tarvo_test::eventually([&] { return server.acks >= 2; }, std::chrono::seconds(60)));
  command(Command{Command::Sync{}});
  ASSERT_TRUE(tarvo_test::eventually([&] { return server.acks >= 3; }, std::chrono::seconds(60)));
  // Being in sync is reported in two ways, as a `Downloaded` with byte 0 and as the `InSync`
  // phase. Both are counted, because neither may appear while a document fails its hash.
  auto in_sync_reports = [&] {
    return events->count([](const KernelEvent& e) {
      auto* d = e.get_if<KernelEvent::Downloaded>();
      auto* p = e.get_if<KernelEvent::Phase>();
      return (d && d->byte == 0) || (p && p->phase == static_cast<std::uint8_t>(kernel::client::PhaseByte::InSync));
    });
  };
  EXPECT_EQ(in_sync_reports(), 0u);

  {
    std::lock_guard lock(server.m);
    server.corrupt.clear();
  }
  command(Command{Command::Sync{}});
  // The tree has not changed, so this is the same root hash as before. The wait still proves
  // something: the count above was zero, so the report must come from a pass made after the damage
  // was lifted.
  EXPECT_TRUE(events->in_sync(server.mirror().root_hash()));
}

TEST_F(ClientConnection, ServerReportsReachTheApplicationAndAShutdownClosesTheChannel) {
  using kernel::client::ReportByte;
  // `control` sends these in the order listed, straight after the `Welcome`. `Shutdown` stands
  // last because the Client closes the channel when it gets it.
  server.after_welcome = {
      Control(Control::ServerState{kernel::messages::AgentState::WaitingForApproval, 2, 0, 0, "Bash", ""}),
      Control(Control::ConnectionInfo{kernel::messages::LinkKind::Relay}),
      Control(Control::PushState{true, "zapnuto"}),
      Control(Control::Shutdown{"Server byl ukončen uživatelem"}),
  };
  ASSERT_TRUE(kernel->pair(code()).ok());
  rt.block_on(kernel->start(rt.executor()));
  auto state = events->wait_get<KernelEvent::TwoTextsWithByte>(
      [](const auto& t) { return t.byte == kernel::client::kServerStateByte; });
  ASSERT_TRUE(state);
  // The state arrives as texts: the name of the agent state and the number after it, 2, written as
  // a string.
  EXPECT_EQ(*state, (KernelEvent::TwoTextsWithByte{"WaitingForApproval", "2", kernel::client::kServerStateByte}));
  auto bytes = [&](std::uint8_t byte) {
    return events->wait_get<KernelEvent::TextWithByte>([&](const auto& t) { return t.byte == byte; });
  };
  EXPECT_EQ(bytes(static_cast<std::uint8_t>(ReportByte::LinkRelay)),
            (KernelEvent::TextWithByte{"Relay", static_cast<std::uint8_t>(ReportByte::LinkRelay)}));
  EXPECT_EQ(bytes(static_cast<std::uint8_t>(ReportByte::PushSupported)),
            (KernelEvent::TextWithByte{"zapnuto", static_cast<std::uint8_t>(ReportByte::PushSupported)}));
  EXPECT_EQ(bytes(static_cast<std::uint8_t>(ReportByte::Shutdown)),
            (KernelEvent::TextWithByte{"Server byl ukončen uživatelem", 0}));
  // The Client closes at once instead of keeping the channel alive; it then
  // dials again (the Server here stays and welcomes it once more).
  EXPECT_TRUE(events->wait_for([](auto& e) {
    auto* st = e.template get_if<KernelEvent::Status>();
    return st && std::holds_alternative<Status::Retrying>(st->status.v);
  }));
}

}  // namespace
