#include "server/src/service.hpp"

#include "kernel/src/channel.hpp"
#include "kernel/src/identity.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/service_standin.hpp"
#include "kernel/tests/support/temp_dir.hpp"
#include "server/tests/support/service_link.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <string>
#include <thread>

using kernel::service::Message;
using tarvo_test::StandInService;
using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

namespace {

kernel::service::Identity client_identity() {
  std::array<std::uint8_t, 32> raw;
  raw.fill(0xab);
  return kernel::service::Identity(raw);
}

// A Server's QUIC listener on loopback and a stand-in Service, on one run time.
class ServiceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.run();
    service_ = StandInService::start(runtime_.executor(), dir_.path() / "service");
    identity_ = *kernel::identity::Persistent::load_or_create(dir_.path(), "server");
    auto listener = kernel::channel::Listener::start(
        runtime_.executor(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0), identity_,
        kernel::channel::Pairings{});
    ASSERT_TRUE(listener) << listener.error().full();
    listener_.emplace(std::move(*listener));
  }
  void TearDown() override {
    // The links' tasks and logins belong to this run time: stopped before it ends.
    for (auto& link : links_) runtime_.block_on(link->stop(2s));
    links_.clear();
    if (listener_) listener_->close();
    service_->stop();
    runtime_.stop();
    runtime_.join();
  }

  std::uint16_t port() const { return listener_->address()->port(); }

  server::service::Settings settings() {
    return tarvo_test::link_settings(*service_, *listener_, identity_.fingerprint());
  }

  /// Starts a link that TearDown stops; null when `start` refused.
  server::service::Link* start(server::service::Settings s) {
    auto started = server::service::start(runtime_.executor(), std::move(s));
    if (!started) return nullptr;
    links_.push_back(std::move(*started));
    return links_.back().get();
  }

  bool logged(const std::string& fragment, std::chrono::milliseconds limit = 20s) {
    return service_->wait_until([&] { return log_.contains(fragment); }, limit);
  }

  tarvo_test::LogCapture log_;
  tarvo_test::TempDir dir_{"service-link"};
  kernel::runtime::Runtime runtime_{4};
  std::shared_ptr<StandInService> service_;
  kernel::identity::Persistent identity_;
  std::optional<kernel::channel::Listener> listener_;
  std::vector<std::shared_ptr<server::service::Link>> links_;
};

TEST_F(ServiceLinkTest, StartRefusesSettingsThatCannotWork) {
  struct Case {
    std::string server_fingerprint, service_fingerprint, error;
  };
  const std::string fp = identity_.fingerprint();
  for (const auto& c : std::vector<Case>{
           {fp.substr(0, 63), "ab", "otisk Serveru není hex: lichý počet číslic (63)"},
           {fp.substr(0, 62) + "zz", "ab", "otisk Serveru není hex: znak 'z' není hexadecimální číslice"},
           {fp.substr(0, 62), "ab", "otisk Serveru nemá 32 bajtů: identita má 31 B, očekává se 32"},
           {fp, "",
            "chybí otisk Služby — bez něj by se Server připojil k čemukoliv, co se za Službu "
            "vydává"},
       }) {
    auto s = settings();
    s.server_fingerprint = c.server_fingerprint;
    s.service_fingerprint = c.service_fingerprint;
    auto started = server::service::start(runtime_.executor(), s);
    ASSERT_FALSE(started);
    if (started) links_.push_back(std::move(*started));
    EXPECT_EQ(started.error().full(), c.error);
  }
  // None of them started a login: the one link that does start is the only one the Service sees.
  ASSERT_TRUE(start(settings()));
  ASSERT_TRUE(logged("služba: přihlášen"));
  EXPECT_EQ(service_->connections(), 1u);
}

TEST_F(ServiceLinkTest, LoginAsksForThePublicAddressAndCarriesPushNotifications) {
  // Without a link, or before its first login, there is nobody to hand a notification to.
  const std::string nowhere = "upozornění: není kudy — Služba není nakonfigurovaná nebo se ještě nepřihlásil";
  const server::service::Link idle;
  for (const server::service::Link* none : {static_cast<const server::service::Link*>(nullptr), &idle}) {
    EXPECT_FALSE(server::service::can_notify(none));
    server::service::notify(none, "t", 2, kernel::service::NotificationKind::Approval);
    EXPECT_EQ(log_.count(nowhere), none ? 2u : 1u);
  }

  auto* link = start(settings());
  ASSERT_TRUE(link);
  ASSERT_TRUE(logged("info služba: přihlášen, vidí mě jako 127.0.0.1:"));
  EXPECT_TRUE(log_.contains("(platí pro signalizaci)"));
  EXPECT_TRUE(server::service::can_notify(link));
  EXPECT_TRUE(link->logged_in_since());

  // The address request leaves from the QUIC port; the Service answers with Bound.
  ASSERT_TRUE(service_->wait_until([&] {
    for (auto& d : service_->datagrams())
      if (d.bytes.size() == 40 && d.from.port() == port()) return true;
    return false;
  }));
  ASSERT_TRUE(logged(fmt::format("info service: veřejná adresa datového portu je 127.0.0.1:{}", port())));

  // A push decision ends as Notify with the right fields.
  server::service::notify(link, "tok", 2, kernel::service::NotificationKind::Approval);
  server::service::notify(link, "tok2", 7, kernel::service::NotificationKind::Completed);
  EXPECT_TRUE(log_.contains("info notifications: žádost předána Službě"));
  ASSERT_TRUE(service_->wait_until([&] { return service_->count<Message::Notify>() == 2; }));
  std::vector<Message::Notify> got;
  for (auto& m : service_->received())
    if (auto* n = m.get_if<Message::Notify>()) got.push_back(*n);
  EXPECT_EQ(got.at(0), (Message::Notify{"tok", kernel::service::Platform::Android,
                                        kernel::service::NotificationKind::Approval}));
  EXPECT_EQ(got.at(1), (Message::Notify{"tok2", kernel::service::Platform::Ios,
                                        kernel::service::NotificationKind::Completed}));

  // Quota reports and messages that do not belong here are only logged.
  service_->send(Message::QuotaStatus{1, 5 * 1048576 + 1, 0, false});
  ASSERT_TRUE(logged("debug service: zbývá 5 MB"));
  service_->send(Message::QuotaStatus{1, 1048575, 0, false});
  ASSERT_TRUE(logged("debug service: zbývá 0 MB"));
  service_->send(Message::QuotaStatus{1, 1 << 30, 0, true});
  ASSERT_TRUE(logged("warning service: denní kvóta vyčerpána, Relay nefunguje"));
  service_->send(Message::Refresh{});
  ASSERT_TRUE(logged("debug service: Refresh sem nepatří"));
  EXPECT_EQ(service_->connections(), 1u);
}

TEST_F(ServiceLinkTest, StopClosesTheLoginAndEmptiesThePushSlotAndALaterLinkStartsClean) {
  auto* first = start(settings());
  ASSERT_TRUE(first);
  ASSERT_TRUE(logged("služba: přihlášen"));
  ASSERT_TRUE(server::service::can_notify(first));

  runtime_.block_on(first->stop(2s));
  EXPECT_FALSE(server::service::can_notify(first));
  EXPECT_FALSE(first->logged_in_since());
  server::service::notify(first, "t", 2, kernel::service::NotificationKind::Approval);
  EXPECT_TRUE(log_.contains("upozornění: není kudy"));
  // The close went out before stop returned.
  ASSERT_TRUE(service_->wait_until([&] { return service_->live_connections() == 0; }, 2s));
  runtime_.block_on(first->stop(2s));  // a second stop has nothing left to do

  auto* second = start(settings());
  ASSERT_TRUE(second);
  ASSERT_TRUE(service_->wait_until([&] { return log_.count("služba: přihlášen") == 2; }));
  EXPECT_TRUE(server::service::can_notify(second));
  EXPECT_FALSE(server::service::can_notify(first));
}

TEST_F(ServiceLinkTest, ADroppedLinkEndsItsLogin) {
  {
    auto started = server::service::start(runtime_.executor(), settings());
    ASSERT_TRUE(started);
    ASSERT_TRUE(logged("služba: přihlášen"));
    ASSERT_EQ(service_->live_connections(), 1u);
  }
  EXPECT_TRUE(service_->wait_until([&] { return service_->live_connections() == 0; }));
}

// Each run time with a link of its own, one after the other in one process:
// nothing of an ended run time's link is left for the next to trip over.
TEST(ServiceLinkRunTimes, EachRunTimeStopsItsOwnLinkBeforeItEnds) {
  tarvo_test::LogCapture log;
  tarvo_test::TempDir dir{"service-link-runtimes"};
  auto identity = *kernel::identity::Persistent::load_or_create(dir.path(), "server");
  for (int round = 1; round <= 3; ++round) {
    kernel::runtime::Runtime runtime{2};
    runtime.run();
    auto service = StandInService::start(runtime.executor(), dir.path() / fmt::format("service-{}", round));
    auto listener = kernel::channel::Listener::start(
        runtime.executor(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0), identity,
        kernel::channel::Pairings{});
    ASSERT_TRUE(listener);
    auto link = server::service::start(runtime.executor(),
                                       tarvo_test::link_settings(*service, *listener, identity.fingerprint()));
    ASSERT_TRUE(link);
    ASSERT_TRUE(service->wait_until([&] { return log.count("služba: přihlášen") == static_cast<std::size_t>(round); }))
        << "round " << round;
    EXPECT_TRUE(server::service::can_notify(link->get()));
    runtime.block_on((*link)->stop(2s));
    listener->close();
    service->stop();
    runtime.stop();
    runtime.join();
  }
}

TEST_F(ServiceLinkTest, FiveOffersLeaveFourRelayLinks) {
  ASSERT_TRUE(start(settings()));
  ASSERT_TRUE(logged(fmt::format("service: veřejná adresa datového portu je 127.0.0.1:{}", port())));

  std::vector<kernel::service::AllocationId> ids;
  auto first_datagrams = [&] {
    std::size_t n = 0;
    for (auto& d : service_->datagrams()) n += d.bytes.size() == 9 && d.bytes[8] == 0 ? 1 : 0;
    return n;
  };
  for (std::size_t i = 1; i <= 5; ++i) {
    ids.push_back(service_->offer(client_identity()));
    ASSERT_TRUE(service_->wait_until([&] {
      return service_->count<Message::ConnectAnswer>() == i && first_datagrams() == i;
    }));
  }
  EXPECT_TRUE(log_.contains(fmt::format("info služba: nabídka spojení od abababababab, přidělení {}",
                                        kernel::frame::to_hex(ids[0]))));
  // The Bound address equals a local candidate, so the answer holds the local ones only.
  for (auto& m : service_->received()) {
    if (auto* a = m.get_if<Message::ConnectAnswer>()) {
      EXPECT_EQ(a->candidates, kernel::service::local_candidates(port()));
    }
  }

  // The link takes the Service's messages in order: once it has read one sent
  // after the fifth offer, that offer's link is in and the first one out.
  service_->send(Message::QuotaStatus{1, 7 * 1048576, 0, false});
  ASSERT_TRUE(logged("debug service: zbývá 7 MB"));

  // A datagram from the Client side of each allocation reaches the QUIC port
  // through its link, except through the first, which was pushed out.
  ip::udp::socket client(runtime_.executor(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const std::vector<std::uint8_t> junk(20, 0x42);
  auto before = listener_->endpoint()->stats().datagrams_received;
  for (auto& id : ids) client.send_to(boost::asio::buffer(junk), service_->client_port(id));
  ASSERT_TRUE(service_->wait_until(
      [&] { return listener_->endpoint()->stats().datagrams_received >= before + 4; }));
  // Nothing follows a dropped datagram to wait for: a short look for a fifth.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(listener_->endpoint()->stats().datagrams_received, before + 4);
}

TEST_F(ServiceLinkTest, OnceTheServerStopsOffersGoUnanswered) {
  auto* link = start(settings());
  ASSERT_TRUE(link);
  ASSERT_TRUE(logged(fmt::format("service: veřejná adresa datového portu je 127.0.0.1:{}", port())));
  auto relayed = [&] {
    std::size_t n = 0;
    for (auto& d : service_->datagrams()) n += d.bytes.size() == 9 && d.bytes[8] == 0 ? 1 : 0;
    return n;
  };
  service_->offer(client_identity());
  ASSERT_TRUE(service_->wait_until(
      [&] { return service_->count<Message::ConnectAnswer>() == 1 && relayed() == 1; }));

  link->decline_offers();
  service_->offer(client_identity());
  ASSERT_TRUE(logged("info služba: nabídka spojení od abababababab bez odpovědi, Server končí"));
  EXPECT_EQ(service_->count<Message::ConnectAnswer>(), 1u);
  EXPECT_EQ(relayed(), 1u) << "a relay link was opened for the declined offer";
  EXPECT_TRUE(server::service::can_notify(link)) << "the login itself stays until stop";
}

TEST_F(ServiceLinkTest, ServiceErrorEndsTheLoginAndANewOneFollowsTenSecondsLater) {
  auto* link = start(settings());
  ASSERT_TRUE(link);
  ASSERT_TRUE(logged("služba: přihlášen"));
  // A relay link of this login forwards to the QUIC port.
  auto id = service_->offer(client_identity());
  ASSERT_TRUE(service_->wait_until([&] {
    for (auto& d : service_->datagrams())
      if (d.bytes.size() == 9 && std::equal(id.begin(), id.end(), d.bytes.begin())) return true;
    return false;
  }));
  ip::udp::socket client(runtime_.executor(), ip::udp::endpoint(ip::make_address("127.0.0.1"), 0));
  const std::vector<std::uint8_t> junk(20, 0x42);
  auto received = [&] { return listener_->endpoint()->stats().datagrams_received; };
  auto before = received();
  client.send_to(boost::asio::buffer(junk), service_->client_port(id));
  ASSERT_TRUE(service_->wait_until([&] { return received() == before + 1; }));

  service_->send(Message::ServiceError{7, "údržba"});
  ASSERT_TRUE(logged("warning service: Služba hlásí chybu (7): údržba"));
  auto ended = std::chrono::steady_clock::now();
  // The ended login leaves no connection behind, and its queue is closed.
  ASSERT_TRUE(service_->wait_until([&] { return service_->live_connections() == 0; }));
  // The connection may close a moment before the writer's queue does.
  EXPECT_TRUE(service_->wait_until([&] {
    server::service::notify(link, "t", 0, kernel::service::NotificationKind::Completed);
    return log_.contains("warning notifications: signalizace ke Službě neběží, žádost zahozena");
  }));
  EXPECT_TRUE(server::service::can_notify(link));
  EXPECT_FALSE(link->logged_in_since());
  // The ended login's relay link is gone.
  client.send_to(boost::asio::buffer(junk), service_->client_port(id));
  // Nothing follows a dropped datagram to wait for: a short look for a second.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(received(), before + 1);

  ASSERT_TRUE(service_->wait_until([&] { return service_->connections() == 2; }, 30s));
  auto pause = std::chrono::steady_clock::now() - ended;
  EXPECT_GE(pause, 9500ms);
  EXPECT_LT(pause, 25s);
  ASSERT_TRUE(service_->wait_until([&] { return log_.count("služba: přihlášen") == 2; }));
}

TEST_F(ServiceLinkTest, AddressesThatCannotBeDialledFailEveryLogin) {
  struct Case {
    const char* address;
    std::string warning;
  };
  for (const auto& c : {Case{"sluzba.example:4433", "warning service: adresa Služby sluzba.example:4433 není platná: "},
                        Case{"[::1]:4433", "warning service: zahájení spojení ke Službě"}}) {
    auto s = settings();
    s.service_address = c.address;
    s.pause = 100ms;
    ASSERT_TRUE(start(s));
    // Every login fails, a pause apart, for ever; the warnings back off:
    // the 1st, 2nd and 4th are warned, the 3rd, 5th, 6th and 7th only debug.
    const std::string debug = "debug" + c.warning.substr(std::string("warning").size());
    EXPECT_TRUE(service_->wait_until([&] { return log_.count(debug) >= 4; })) << c.address;
    auto warned = log_.count(c.warning);
    EXPECT_GE(warned, 3u) << c.address;
    EXPECT_LE(warned, 4u) << c.address;  // the 8th may have come meanwhile
  }
  EXPECT_FALSE(log_.contains("služba: přihlášen"));
}

TEST(ServiceLinkWarnings, BackOffToOneInSixtyFour) {
  std::vector<std::uint64_t> warned;
  for (std::uint64_t n = 1; n <= 300; ++n)
    if (server::service::warned_failure(n)) warned.push_back(n);
  EXPECT_EQ(warned, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 64, 128, 192, 256}));
}

TEST_F(ServiceLinkTest, WithoutARelayPortTheAddressIsOnlyGuessed) {
  service_->set_options({.relay = false});
  ASSERT_TRUE(start(settings()));
  ASSERT_TRUE(logged("debug service: neohlásila relay port, veřejná adresa zůstane odhadem"));
  // The guess, the address seen with the QUIC port, is the local 127.0.0.1 one here.
  service_->offer(client_identity());
  ASSERT_TRUE(service_->wait_for_message([&](const Message& m) {
    auto* a = m.get_if<Message::ConnectAnswer>();
    return a && a->candidates == kernel::service::local_candidates(port());
  }));
  for (auto& d : service_->datagrams()) EXPECT_NE(d.bytes.size(), 40u) << "an address request went out";
  EXPECT_FALSE(log_.contains("service: veřejná adresa datového portu je"));
}

TEST(ServicePunch, OnlyAddressesThatCanLeadToAClientAreTried) {
  struct Case {
    const char* address;
    bool tried;
  };
  for (auto c : std::vector<Case>{{"127.0.0.1:4433", false},
                                  {"127.8.9.10:4433", false},
                                  {"[::1]:4433", false},
                                  {"[::ffff:127.0.0.1]:4433", true},
                                  {"192.168.1.20:4433", true},
                                  {"203.0.113.5:4433", true},
                                  {"[2001:db8::5]:4433", true},
                                  {"0.0.0.0:4433", false},
                                  {"[::]:4433", false},
                                  {"224.0.0.1:4433", false},
                                  {"[ff02::1]:4433", false},
                                  {"255.255.255.255:4433", false},
                                  {"192.168.1.20:0", false}}) {
    auto address = kernel::socket::parse_address(c.address);
    ASSERT_TRUE(address) << c.address;
    EXPECT_EQ(server::service::punch_target(*address), c.tried) << c.address;
  }
}

}  // namespace
