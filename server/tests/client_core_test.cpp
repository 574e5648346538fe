// The Client core against the real Server core over loopback QUIC: pairing
// with an issued code, a second Client and a revoked one refused, the mirror
// copy kept equal to the Server's tree, documents written through the Client,
// reconnection after a Server restart and a Preview tunnel to a local web
// server.
#include "kernel/src/client/client.hpp"

#include "kernel/src/client/sync.hpp"
#include "server/src/control/control.hpp"
#include "server/tests/support/pairing.hpp"
#include "server/tests/support/phone.hpp"
#include "server/tests/support/test_server.hpp"
#include "server/tests/support/web_server.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel::client::Command;
using kernel::client::KernelEvent;
using kernel::client::Status;
using kernel::messages::EventKind;
using tarvo_test::Phone;
using tarvo_test::TempDir;
using tarvo_test::TestServer;
using tarvo_test::WebServer;
using tarvo_test::write;
namespace control = server::control;

class ClientCore : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.run();
    write(work() / "README.md", "# Projekt\n");
    write(work() / "docs" / "a.md", "a");
    write(work() / "docs" / "deep" / "b.md", "b");
    write(work() / "data" / "big.md", std::string(6000, 'x'));  // over the document limit below
    write(work() / "data" / "photo.png", std::string(3000, 'p'));  // an image: listed by size only
    start_server();
  }
  void TearDown() override {
    phones_.stop();
    server_.reset();
    runtime_.stop();
    runtime_.join();
  }

  fs::path work() const { return dir_.path() / "work"; }

  void start_server(std::function<void(server::store::Store&)> seed = {}) {
    tarvo_test::ServerSetup setup;
    setup.agent_command = tarvo_test::scenario_command("agent");
    setup.seed = std::move(seed);
    setup.configure = [this](server::settings::Settings& s) {
      s.pairing_address = fmt::format("127.0.0.1:{}", port_);
      s.mirror.document_limit = 4096;
      s.allowed_ports.push_back({web_.port(), web_.port()});
    };
    // A run time of its own, so that a stopped Server leaves nothing behind,
    // as a stopped process would.
    server_ = std::make_unique<TestServer>(std::move(setup), &dir_);
    server_->listen(port_);
  }

  control::Response ask(control::Command c) {
    return server_->run(control::run(server_->shared(), {boost::asio::ip::address_v4::loopback(), port_}, std::move(c)));
  }
  std::string pairing_code() { return tarvo_test::pairing_code(ask(control::command::Pair{600})); }
  std::vector<std::string> authorized() {
    auto answer = ask(control::command::Clients{});
    std::vector<std::string> out;
    if (auto* c = std::get_if<control::response::Clients>(&answer))
      for (auto& client : c->clients) out.push_back(client.fingerprint);
    return out;
  }

  /// A Client core of its own storage, paired with `code` and started.
  Phone& phone(const std::string& name, const std::string& code) { return phones_.add(name, code); }
  void command(Phone& p, Command c) { phones_.command(p, std::move(c)); }
  bool task_ended(Phone& p) { return phones_.task_ended(p); }
  kernel::messages::Hash server_root() { return server_->run(server_->core().scanner.root_hash()); }

  TempDir dir_{"client-core"};
  kernel::runtime::Runtime runtime_{4};
  WebServer web_;
  std::uint16_t port_ = tarvo_test::free_udp_port();
  std::unique_ptr<TestServer> server_;
  tarvo_test::Phones phones_{runtime_, dir_.path() / "phones"};
};

/// Connecting or Retrying: the task is (about to be) dialling.
bool is_dialling(const KernelEvent& e) {
  auto* st = e.get_if<KernelEvent::Status>();
  return st && (std::holds_alternative<Status::Retrying>(st->status.v) ||
                std::holds_alternative<Status::Connecting>(st->status.v));
}

TEST_F(ClientCore, PairsWithAnIssuedCodeAndIsRefusedOnceRevoked) {
  auto code = pairing_code();
  auto& a = phone("a", code);
  ASSERT_TRUE(a.events->status(Status{Status::Connected{}}));
  auto record = a.kernel->storage().pairing();
  ASSERT_TRUE(record && *record);
  EXPECT_FALSE((*record)->token.has_value()) << "the token is dropped after the Welcome";
  EXPECT_EQ((*record)->server_fingerprint, server_->fingerprint());
  EXPECT_EQ(authorized(), std::vector<std::string>{a.kernel->fingerprint()});

  // The code is used up: a second phone with it is refused and gives up.
  auto& b = phone("b", code);
  auto refused_b = b.events->refused();
  ASSERT_TRUE(refused_b);
  EXPECT_TRUE(task_ended(b));
  EXPECT_EQ(authorized(), std::vector<std::string>{a.kernel->fingerprint()});
  EXPECT_EQ(a.events->count(is_dialling), 1u) << "the paired phone keeps its channel (one Connecting)";

  // Revoked: the channel closes, the next handshake is refused, no more tries.
  auto answer = ask(control::command::Revoke{a.kernel->fingerprint()});
  ASSERT_TRUE(std::holds_alternative<control::response::Done>(answer)) << control::to_json(answer);
  auto refused_a = a.events->refused();
  ASSERT_TRUE(refused_a);
  EXPECT_EQ(refused_a->code, static_cast<std::uint32_t>(kernel::messages::ErrorCode::NotAuthorized));
  EXPECT_TRUE(task_ended(a)) << "a refused Client makes no further attempt";
  EXPECT_TRUE(authorized().empty());
}

TEST_F(ClientCore, TheMirrorCopyFollowsTheServersTree) {
  auto& p = phone("a", pairing_code());
  ASSERT_TRUE(p.events->in_sync(server_root()));
  const auto copy = p.kernel->storage().mirror();
  EXPECT_EQ(tarvo_test::read(copy / "README.md"), "# Projekt\n");
  EXPECT_EQ(tarvo_test::read(copy / "docs" / "deep" / "b.md"), "b");
  // The large document stays a placeholder until asked for.
  EXPECT_FALSE(fs::exists(copy / "data" / "big.md"));
  auto untransferred = kernel::sync::load_not_transferred(copy);
  ASSERT_TRUE(untransferred);
  EXPECT_EQ(untransferred->at("data/big.md"), 6000u);
  EXPECT_EQ(kernel::sync::local_mirror(copy, *untransferred)->root_hash(), server_root());

  // A document written through the Client lands on the Server's disk.
  command(p, Command{Command::WriteDocument{"docs/new.md", {'n', 'e', 'w'}, {}}});
  auto written = p.events->wait_get<KernelEvent::TwoTextsWithByte>(
      [](const auto& r) { return r.first == "docs/new.md"; });
  ASSERT_TRUE(written);
  EXPECT_EQ(written->byte, 0) << written->second;
  EXPECT_EQ(tarvo_test::read(work() / "docs" / "new.md"), "new");

  // Changed and removed on the Server: the next rescan brings it over.
  write(work() / "docs" / "a.md", "a2");
  fs::remove_all(work() / "docs" / "deep");
  ASSERT_TRUE(server_->run(server_->core().scanner.recompute()).ok());
  ASSERT_TRUE(p.events->in_sync(server_root()));
  EXPECT_EQ(tarvo_test::read(copy / "docs" / "a.md"), "a2");
  EXPECT_EQ(tarvo_test::read(copy / "docs" / "new.md"), "new");
  EXPECT_FALSE(fs::exists(copy / "docs" / "deep"));

  // Placeholders: an image comes on demand into the cache, not the mirror
  // copy; a document over the Server's limit is refused with its reason.
  EXPECT_EQ(untransferred->at("data/photo.png"), 3000u);
  auto photo = kernel::mirror::large_hash(3000);
  command(p, Command{Command::Fetch{"data/photo.png", photo}});
  auto fetched = p.events->wait_get<KernelEvent::Downloaded>([](const auto& d) { return d.byte == 1; });
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->value, photo);
  EXPECT_EQ(fetched->number, 3000u);
  EXPECT_EQ(tarvo_test::read(p.kernel->cached_path("data/photo.png", photo)), std::string(3000, 'p'));
  EXPECT_FALSE(fs::exists(copy / "data" / "photo.png"));

  command(p, Command{Command::Fetch{"data/big.md", kernel::mirror::large_hash(6000)}});
  auto refused = p.events->wait_get<KernelEvent::TwoTextsWithByte>(
      [](const auto& r) { return r.first == "data/big.md"; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->byte, static_cast<std::uint8_t>(kernel::messages::ErrorCode::DocumentTooLarge));
  EXPECT_NE(refused->second.find("4096"), std::string::npos) << refused->second;
}

TEST_F(ClientCore, ADocumentGoneSinceTheScanCostsOneRequestNotTheChannel) {
  // Listed by the Server's last scan, then deleted before the phone asks.
  write(work() / "gone.md", "soon gone");
  ASSERT_TRUE(server_->run(server_->core().scanner.recompute()).ok());
  fs::remove(work() / "gone.md");
  auto on_disk = [&] { return kernel::mirror::Mirror::build(server_->core().scanner.settings())->root_hash(); };
  auto connected = [](const KernelEvent& e) {
    auto* st = e.get_if<KernelEvent::Status>();
    return st && std::holds_alternative<Status::Connected>(st->status.v);
  };

  auto& p = phone("a", pairing_code());
  ASSERT_TRUE(p.events->in_sync(on_disk(), 30s));
  EXPECT_FALSE(fs::exists(p.kernel->storage().mirror() / "gone.md"));
  EXPECT_EQ(server_root(), on_disk());
  EXPECT_EQ(p.events->count(connected), 1u);

  // A document fetched on demand that vanished: refused as changed, and the
  // copy follows the rescan it caused.
  p.events->clear();
  fs::remove(work() / "data" / "photo.png");
  command(p, Command{Command::Fetch{"data/photo.png", kernel::mirror::large_hash(3000)}});
  auto refused = p.events->wait_get<KernelEvent::TwoTextsWithByte>(
      [](const auto& r) { return r.first == "data/photo.png"; });
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->second, "data/photo.png se od výpisu změnil");
  EXPECT_EQ(refused->byte, static_cast<std::uint8_t>(kernel::messages::ErrorCode::DocumentChanged));
  ASSERT_TRUE(p.events->in_sync(on_disk(), 30s));
  EXPECT_FALSE(kernel::sync::load_not_transferred(p.kernel->storage().mirror())->contains("data/photo.png"));

  // A round trip more on the same channel: nothing took it down meanwhile.
  p.events->clear();
  command(p, Command{Command::Sync{}});
  ASSERT_TRUE(p.events->in_sync(on_disk(), 30s));
  EXPECT_EQ(p.events->count(connected), 0u) << "one channel, welcomed once";
  EXPECT_EQ(p.events->count(is_dialling), 0u);
}

TEST_F(ClientCore, EmptyDirectoriesArePartOfTheCopy) {
  fs::create_directories(work() / "empty");
  fs::create_directories(work() / "docs" / "deep" / "empty" / "emptier");
  fs::create_directories(work() / "only" / "dirs" / "inside");
  write(work() / "emptied" / "x.md", "x");
  ASSERT_TRUE(server_->run(server_->core().scanner.recompute()).ok());
  auto& p = phone("a", pairing_code());
  const auto copy = p.kernel->storage().mirror();
  ASSERT_TRUE(p.events->in_sync(server_root(), 30s));
  for (const char* d : {"empty", "docs/deep/empty/emptier", "only/dirs/inside"})
    EXPECT_TRUE(fs::is_directory(copy / d)) << d;

  // Emptied, filled again and removed while the phone watches.
  struct Step {
    const char* what;
    std::function<void()> change;
    std::function<bool()> copied;
  };
  const std::vector<Step> steps = {
      {"emptied", [&] { fs::remove(work() / "emptied" / "x.md"); },
       [&] { return fs::is_directory(copy / "emptied") && fs::is_empty(copy / "emptied"); }},
      {"filled", [&] { write(work() / "docs" / "deep" / "empty" / "emptier" / "y.md", "y"); },
       [&] { return fs::exists(copy / "docs" / "deep" / "empty" / "emptier" / "y.md"); }},
      {"a file becomes an empty directory", [&] {
         fs::remove(work() / "docs" / "a.md");
         fs::create_directories(work() / "docs" / "a.md");
       },
       [&] { return fs::is_directory(copy / "docs" / "a.md"); }},
      {"removed", [&] { fs::remove_all(work() / "only"); }, [&] { return !fs::exists(copy / "only"); }},
  };
  for (const auto& step : steps) {
    p.events->clear();
    step.change();
    ASSERT_TRUE(server_->run(server_->core().scanner.recompute()).ok());
    ASSERT_TRUE(p.events->in_sync(server_root(), 30s)) << step.what;
    EXPECT_TRUE(step.copied()) << step.what;
  }
}

TEST_F(ClientCore, CatchesUpByItselfAfterAServerRestart) {
  auto& p = phone("a", pairing_code());
  ASSERT_TRUE(p.events->status(Status{Status::Connected{}}));
  auto attached = p.events->wait_get<KernelEvent::Attached>();
  ASSERT_TRUE(attached);
  const auto id = attached->conversation;
  command(p, Command{Command::Prompt{"ahoj", false, {}}});
  ASSERT_TRUE(p.events->wait_for([&](const KernelEvent& e) {
    auto* c = e.get_if<KernelEvent::ConversationEvent>();
    return c && c->conversation == id && std::holds_alternative<EventKind::TurnFinished>(c->event.kind.v);
  }));
  ASSERT_TRUE(p.events->in_sync(server_root()));
  const auto before = *p.kernel->storage().cursor(id);
  ASSERT_GE(before, 3u);

  // The Server goes; while it is away a document changes and its
  // conversation gains an event; then it comes back on the same port.
  server_.reset();
  ASSERT_TRUE(p.events->wait_for(is_dialling));
  write(work() / "docs" / "a.md", "changed while away");
  p.events->clear();
  start_server([&](server::store::Store& store) {
    ASSERT_TRUE(store.write_event(id, EventKind::TextDelta{"mezitím"}, 1));
  });
  ASSERT_TRUE(p.events->status(Status{Status::Connected{}}, 90s));
  EXPECT_TRUE(p.events->wait_for([](const KernelEvent& e) {
    auto* ph = e.get_if<KernelEvent::Phase>();
    return ph && ph->counter == 2 && ph->phase == 1;
  }));
  ASSERT_TRUE(p.events->in_sync(server_root()));
  EXPECT_EQ(tarvo_test::read(p.kernel->storage().mirror() / "docs" / "a.md"), "changed while away");

  command(p, Command{Command::Prompt{"znovu", false, {}}});
  ASSERT_TRUE(tarvo_test::turn_finished(*p.events, before + 1));
  // Stored once each, in order, as the Server stored them.
  auto mine = *p.kernel->storage().events(id);
  auto servers = server_->run([](std::shared_ptr<server::session::Server> s, kernel::messages::ConversationId id)
                                  -> asio::awaitable<std::vector<kernel::messages::Event>> {
    auto store = co_await s->store.lock();
    co_return store->get_mut(id)->events;
  }(server_->shared(), id));
  EXPECT_EQ(mine, servers);
  ASSERT_GT(mine.size(), before);
  EXPECT_EQ(mine[before], (kernel::messages::Event{before + 1, EventKind::TextDelta{"mezitím"}}));
}

TEST_F(ClientCore, EachConversationsReplayIsStoredUnderItsOwnId) {
  // Two conversations on the Server: A with 2 events, B (written last) with 8.
  kernel::messages::ConversationId a{}, b{};
  server_.reset();
  start_server([&](server::store::Store& store) {
    a = *store.create(1);
    for (int i = 1; i <= 2; ++i) ASSERT_TRUE(store.write_event(a, EventKind::TextDelta{fmt::format("A{}", i)}, 1));
    b = *store.create(2);
    for (int i = 1; i <= 8; ++i) ASSERT_TRUE(store.write_event(b, EventKind::TextDelta{fmt::format("B{}", i)}, 2));
    ASSERT_TRUE(store.write_event(a, EventKind::TextDelta{"A3"}, 3));  // A is the last written
  });
  auto& p = phone("a", pairing_code());
  auto caught_up = [](const KernelEvent& e) {
    auto* ph = e.get_if<KernelEvent::Phase>();
    return ph && ph->phase == static_cast<std::uint8_t>(kernel::client::PhaseByte::CaughtUp);
  };
  // No conversation remembered: the Server's last one, replayed once.
  ASSERT_TRUE(p.events->wait_for(caught_up));
  auto first = p.events->wait_get<KernelEvent::Attached>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->conversation, a);
  EXPECT_EQ(p.events->count([](const KernelEvent& e) { return e.get_if<KernelEvent::ConversationEvent>(); }), 3u);
  p.events->clear();

  command(p, Command{Command::Attach{b}});
  ASSERT_TRUE(p.events->wait_for(caught_up));
  auto mine_a = *p.kernel->storage().events(a);
  auto mine_b = *p.kernel->storage().events(b);
  ASSERT_EQ(mine_a.size(), 3u);
  ASSERT_EQ(mine_b.size(), 8u);
  EXPECT_EQ(mine_b.back().kind, EventKind{EventKind::TextDelta{"B8"}});
  EXPECT_EQ(p.events->count([&](const KernelEvent& e) {
    auto* c = e.get_if<KernelEvent::ConversationEvent>();
    return c && c->conversation == b;
  }), 8u);
  EXPECT_EQ(p.events->count([&](const KernelEvent& e) {
    auto* c = e.get_if<KernelEvent::ConversationEvent>();
    return c && c->conversation != b;
  }), 0u);
}

TEST_F(ClientCore, APreviewTunnelReachesALocalWebServer) {
  auto& p = phone("a", pairing_code());
  ASSERT_TRUE(p.events->status(Status{Status::Connected{}}));
  command(p, Command{Command::OpenPreview{web_.port()}});
  auto listening = p.events->wait_get<KernelEvent::TextWithNumber>(
      [](const auto& t) { return !kernel::client::path_taken(KernelEvent{t}); });
  ASSERT_TRUE(listening);
  EXPECT_EQ(listening->number, web_.port());
  auto page = tarvo_test::get_page(listening->text);
  ASSERT_TRUE(page) << listening->text;
  EXPECT_TRUE(page->starts_with("HTTP/1.1 200 OK\r\n")) << *page;
  EXPECT_TRUE(page->ends_with(WebServer::kPage)) << *page;
}

}  // namespace
