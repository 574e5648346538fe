// A Client that reaches the Server only through the Service's relay: the
// Server core behind its loopback QUIC listener, the Service link logged in to
// the stand-in Service, and a test Client dialling the stand-in's port for
// each allocation. All on loopback.
#include "server/src/service.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/service_standin.hpp"
#include "server/src/session/session.hpp"
#include "server/tests/support/test_client.hpp"
#include "server/tests/support/test_server.hpp"
#include "server/tests/support/service_link.hpp"

#include <gtest/gtest.h>

#include <map>
#include <regex>

namespace {

using namespace std::chrono_literals;
using kernel::messages::Control;
using kernel::messages::Event;
using kernel::messages::EventKind;
using kernel::messages::StreamKind;
using Msg = kernel::messages::Conversational;
using tarvo_test::ClientStream;
using tarvo_test::StandInService;
using tarvo_test::TestClient;
using tarvo_test::TestServer;

class RelayedClient : public ::testing::Test {
 protected:
  void SetUp() override {
    tarvo_test::ServerSetup setup;
    setup.agent_command = tarvo_test::scenario_command("agent");
    server_ = std::make_unique<TestServer>(std::move(setup), &dir_, &runtime_);
    server_->listen();
    service_ = StandInService::start(runtime_.executor(), dir_.path() / "service");

    auto s = tarvo_test::link_settings(*service_, server_->listener(), server_->fingerprint());
    auto started = server::service::start(runtime_.executor(), std::move(s));
    ASSERT_TRUE(started);
    link_ = std::move(*started);
    server_->shared()->set_service_link(link_);
    ASSERT_TRUE(logged("service: veřejná adresa datového portu je"));
  }
  void TearDown() override {
    phone_.reset();
    if (link_) runtime_.block_on(link_->stop(2s));
    service_->stop();
    server_.reset();
  }

  bool logged(const std::string& fragment) {
    return service_->wait_until([&] { return log_.contains(fragment); });
  }

  /// Offers the phone to the Server and waits until its relay link has made its binding.
  kernel::service::AllocationId offer() {
    auto raw = *kernel::frame::from_hex(phone_fingerprint_);
    auto id = service_->offer(*kernel::service::Identity::from_bytes(raw));
    EXPECT_TRUE(service_->wait_until([&] {
      for (auto& d : service_->datagrams())
        if (d.bytes.size() >= 8 && std::equal(id.begin(), id.end(), d.bytes.begin())) return true;
      return false;
    }));
    return id;
  }

  /// The phone dials the Server through allocation `id` and sends Hello.
  Control connect(const kernel::service::AllocationId& id, std::optional<kernel::stream::Bytes> token = {}) {
    phone_ = std::make_unique<TestClient>(dir_.path() / "phone");
    auto connected = server_->run(phone_->connect(service_->client_port(id), server_->fingerprint()));
    EXPECT_TRUE(connected) << fmt::format("{:#}", connected.error());
    if (!connected) return Control();
    control_.emplace(open(StreamKind::Control));
    return ask(tarvo_test::hello(std::move(token)));
  }

  ClientStream open(StreamKind kind) {
    auto s = server_->run(phone_->open(kind));
    EXPECT_TRUE(s) << fmt::format("{:#}", s.error());
    return std::move(*s);
  }

  template <typename M>
  void send(ClientStream& s, const M& m) {
    auto sent = server_->run(s.send(m));
    ASSERT_TRUE(sent) << fmt::format("{:#}", sent.error());
  }

  Control ask(const Control& m) {
    send(*control_, m);
    auto got = server_->run(control_->answer());
    EXPECT_TRUE(got) << fmt::format("{:#}", got.error());
    return got ? *got : Control();
  }

  /// The peer address of the latest channel the Server logged.
  std::string peer_seen() {
    static const std::regex line(R"(session: spojení od (\S+) \(otisk)");
    std::string seen;
    for (auto& l : log_.lines()) {
      std::smatch m;
      if (std::regex_search(l, m, line)) seen = m[1];
    }
    return seen;
  }

  tarvo_test::LogCapture log_;
  kernel::runtime::Runtime runtime_{4};
  tarvo_test::TempDir dir_{"service-relay"};
  std::string phone_fingerprint_ = TestClient(dir_.path() / "phone").fingerprint();
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<StandInService> service_;
  std::unique_ptr<TestClient> phone_;
  std::optional<ClientStream> control_;
  std::shared_ptr<server::service::Link> link_;
};

TEST_F(RelayedClient, PairsAttachesAndHasItsPushNotificationSentThroughTheService) {
  EXPECT_TRUE(server::service::can_notify(link_.get()));

  // Pairing through the first allocation.
  auto token = server::session::Server::new_token();
  server_->run(server_->core().save_offer(
      server::session::PairingOffer{token, "code", server::session::now() + 600}));
  auto first = offer();
  auto welcome = connect(first, token);
  auto* w = welcome.get_if<Control::Welcome>();
  ASSERT_TRUE(w) << welcome.debug();
  EXPECT_EQ(w->link_kind, kernel::messages::LinkKind::Direct);
  EXPECT_TRUE(server_->core().pairings.contains(phone_fingerprint_));

  // The Server saw the bridge of the relay link, neither the phone nor the stand-in.
  auto peer = peer_seen();
  ASSERT_TRUE(peer.starts_with("127.0.0.1:")) << peer;
  EXPECT_NE(peer, kernel::socket::format_address(*phone_->local_address()));
  EXPECT_NE(peer, kernel::socket::format_address(service_->client_port(first)));
  EXPECT_NE(peer, kernel::socket::format_address(server_->address()));
  control_.reset();
  phone_->close();
  ASSERT_TRUE(logged("session: Klient se odpojil"));

  // The paired phone comes back through a second allocation and is served.
  auto second = offer();
  welcome = connect(second);
  ASSERT_TRUE(welcome.get_if<Control::Welcome>()) << welcome.debug();
  EXPECT_NE(peer_seen(), peer);
  EXPECT_EQ(ask(Control(Control::PushToken{"tok", 2})), Control(Control::PushState{true, ""}));
  send(*control_, Control(Control::ClientState{false}));
  EXPECT_EQ(ask(Control(Control::Ping{})), Control(Control::Pong{}));

  // A finished turn (with more than a datagram of text) while the phone is in
  // the background becomes one Notify at the Service.
  auto conversation = open(StreamKind::Conversation);
  send(conversation, Msg(Msg::Attach{}));
  auto attached = server_->run(conversation.next<Msg>());
  ASSERT_TRUE(attached && attached->get_if<Msg::Attached>());
  send(conversation, Msg(Msg::Prompt{"flood 8 3000", 0, 1, false, "", ""}));
  std::size_t text = 0;
  for (;;) {
    auto m = server_->run(conversation.next<Msg>(60s));
    ASSERT_TRUE(m) << fmt::format("{:#}", m.error());
    auto* e = m->get_if<Event>();
    if (!e) continue;
    if (auto* t = e->kind.get_if<EventKind::TextDelta>()) text += t->text.size();
    if (e->kind.get_if<EventKind::TurnFinished>()) break;
  }
  EXPECT_EQ(text, 8u * 3000);
  ASSERT_TRUE(service_->wait_until([&] { return service_->count<kernel::service::Message::Notify>() == 1; }));
  // Length 10, kind 12, {1: "tok", 2: 2 (Android), 3: 1 (Completed)}.
  const std::vector<std::uint8_t> notify{0x0a, 0x0c, 0xa3, 0x01, 0x63, 't', 'o', 'k', 0x02, 0x02, 0x03, 0x01};
  auto frames = service_->frames();
  EXPECT_EQ(std::count(frames.begin(), frames.end(), notify), 1);

  // What the relay got from each link: the binding first, then prefixed QUIC
  // datagrams of at most 1200 bytes.
  std::map<kernel::service::AllocationId, std::vector<std::vector<std::uint8_t>>> by_link;
  for (auto& d : service_->datagrams()) {
    if (d.from.port() == server_->address().port()) continue;  // the address request
    ASSERT_GE(d.bytes.size(), 8u);
    kernel::service::AllocationId id;
    std::copy_n(d.bytes.begin(), 8, id.begin());
    ASSERT_TRUE(id == first || id == second) << kernel::frame::to_hex(id);
    by_link[id].push_back(d.bytes);
  }
  for (auto& id : {first, second}) {
    auto& got = by_link[id];
    ASSERT_GT(got.size(), 3u);
    std::vector<std::uint8_t> binding(id.begin(), id.end());
    binding.push_back(0);
    EXPECT_EQ(got.front(), binding);
    for (std::size_t i = 1; i < got.size(); ++i) {
      EXPECT_GT(got[i].size(), 8u) << i;
      EXPECT_LE(got[i].size(), 1208u) << i;
    }
  }
}

}  // namespace
