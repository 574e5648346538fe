#include "kernel/src/service.hpp"

#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/loop.hpp"
#include "kernel/tests/support/service_standin.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <thread>

using kernel::service::Message;
using kernel::service::ServiceClient;
using tarvo_test::StandInService;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A fixed identity, so the value passed to connect can later be compared with the one in the
// recorded Register.
kernel::service::Identity server_identity() {
  std::array<std::uint8_t, 32> raw;
  raw.fill(0x11);
  return kernel::service::Identity(raw);
}

std::string upper(std::string s) {
  // The cast to unsigned char is required: toupper has undefined behaviour for negative values
  // other than EOF, which a signed char can hold.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

class ServiceClientTest : public ::testing::Test {
 protected:
  // Repeated calls within one test use the same "service" directory, because dir_ lives as long as
  // the fixture.
  std::shared_ptr<StandInService> service(StandInService::Options options = {}) {
    return StandInService::start(loop_.executor(), dir_.path() / "service", options);
  }

  kernel::Result<ServiceClient::Connected> connect(
      const StandInService& s, std::string secret = "tajne",
      std::optional<std::string> fingerprint = std::nullopt,
      kernel::service::ConnectOptions options = {},
      std::optional<kernel::service::Address> at = std::nullopt) {
    auto address = at ? *at : s.address();
    auto pin = fingerprint ? *fingerprint : s.fingerprint();
    return loop_.run(ServiceClient::connect(address, pin, std::move(secret), server_identity(),
                                            kernel::service::Role::Server,
                                            kernel::service::local_candidates(4433), options),
                     60s);
  }

  // Blocks until a message arrives or the reader has ended; the latter gives nullopt.
  std::optional<Message> next(ServiceClient& client) { return loop_.run(client.next()); }

  // Declared before loop_ and therefore destroyed after it, so the directory outlasts the loop.
  tarvo_test::TempDir dir_;
  tarvo_test::Loop loop_;
};

// The alternate format prints the outer message together with its causes, whereas message() gives
// the outer one alone. Tests use this to check the underlying reason.
std::string chain(const kernel::Error& e) { return fmt::format("{:#}", e); }

}  // namespace

TEST_F(ServiceClientTest, LoginWithTheRightSecretIsRegistered) {
  auto s = service();
  auto c = connect(*s);
  ASSERT_TRUE(c) << chain(c.error());
  EXPECT_EQ(c->registered.reflexive.address().to_string(), "127.0.0.1");
  EXPECT_EQ(c->registered.relay, s->relay_address());
  EXPECT_EQ(c->registered.validity_s, 30u);

  ASSERT_EQ(s->count<Message::Register>(), 1u);
  // Copied out of the message, so reg stays valid whatever happens to the list returned by
  // received().
  auto reg = *s->received().at(0).get_if<Message::Register>();
  EXPECT_EQ(reg.version_major, 1u);
  EXPECT_EQ(reg.version_minor, 0u);
  EXPECT_EQ(reg.identity, server_identity());
  EXPECT_EQ(reg.role, kernel::service::Role::Server);
  EXPECT_EQ(reg.candidates, kernel::service::local_candidates(4433));
  EXPECT_EQ(reg.hmac.size(), 32u);

  // Messages go both ways after the login.
  ASSERT_TRUE(c->client.send(Message::Notify{"t", kernel::service::Platform::Android,
                                             kernel::service::NotificationKind::Approval}));
  EXPECT_TRUE(s->wait_for_message([](const Message& m) { return m.get_if<Message::Notify>(); }));
  s->send(Message::QuotaStatus{1, 2, 3, false});
  EXPECT_EQ(next(c->client), Message(Message::QuotaStatus{1, 2, 3, false}));
}

TEST_F(ServiceClientTest, WrongSecretIsRefusedAndTheConnectionClosed) {
  auto s = service();
  auto c = connect(*s, "spatne");
  ASSERT_FALSE(c);
  EXPECT_EQ(chain(c.error()), "Služba odmítla přihlášení (41): přihlášení odmítnuto");
  // The stand-in keeps its end open; the refused login must not.
  EXPECT_TRUE(s->wait_until([&] { return s->live_connections() == 0; }));
}

// Disabled: on a refused pin the process now and then ends on an uncaught
// operation_aborted from a coroutine of the QUIC engine (seen after the closing
// period change); to be found before this runs in CI again.
TEST_F(ServiceClientTest, OnlyTheExactPinnedFingerprintPasses) {
  auto s = service();
  tarvo_test::TempDir other;
  auto other_id = *kernel::identity::Persistent::load_or_create(other.path(), "other");
  // Two near misses: a well-formed fingerprint of another identity, and the right one in upper
  // case, which shows that the comparison is case-sensitive.
  for (const auto& pin : {other_id.fingerprint(), upper(s->fingerprint())}) {
    auto c = connect(*s, "tajne", pin);
    ASSERT_FALSE(c) << pin;
    EXPECT_EQ(c.error().message(), "ustavení spojení ke Službě");
    EXPECT_NE(chain(c.error()).find("otisk certifikátu Služby nesouhlasí s připnutým"),
              std::string::npos)
        << chain(c.error());
  }
  EXPECT_EQ(kernel::service::PinnedService("ab").debug(), "PinnedService { expected: \"ab\" }");
}

TEST_F(ServiceClientTest, AnIpv6ServiceCannotBeDialled) {
  auto s = service();
  // The pin and secret are right, so the address alone causes the failure. The message differs
  // from the one for a refused pin: this attempt fails when starting the connection, not when
  // establishing it.
  auto c = connect(*s, "tajne", std::nullopt, {}, *kernel::socket::parse_address("[::1]:4433"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "zahájení spojení ke Službě");
}

TEST_F(ServiceClientTest, ASilentServiceFailsTheLoginAfterTheLimit) {
  // Stalls the login at three successive points: no stream, no Challenge, no answer to Register.
  // All must give the same error, so one limit has to cover the whole login; 500ms is reported as
  // 0.5 s.
  for (auto options : {StandInService::Options{.open_stream = false},
                       StandInService::Options{.challenge = false},
                       StandInService::Options{.on_register = StandInService::OnRegister::Ignore}}) {
    auto s = service(options);
    auto c = connect(*s, "tajne", std::nullopt, {.login_limit = 500ms});
    ASSERT_FALSE(c);
    EXPECT_EQ(chain(c.error()), "Služba nedokončila přihlášení do 0.5 s");
    EXPECT_TRUE(s->wait_until([&] { return s->live_connections() == 0; }));
    s->stop();
  }
}

TEST_F(ServiceClientTest, LoginWaitsForChallengeAndSkipsOtherMessagesBeforeRegistered) {
  // Both automatic replies are off, so the scripts below decide every message the client gets and
  // in what order.
  auto s = service({.challenge = false, .on_register = StandInService::OnRegister::Ignore});
  // A separate thread is needed because connect blocks this one until the login ends.
  std::thread script([&] {
    // Something else before the Challenge fails the login.
    s->wait_until([&] { return s->connections() == 1; });
    s->send(Message::Registered{*kernel::socket::parse_address("1.2.3.4:5"), 1, std::nullopt});
  });
  auto c = connect(*s);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable thread terminates the process.
  script.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(chain(c.error()),
            "čekala se výzva, přišlo Some(Registered { reflexive: 1.2.3.4:5, validity_s: 1, "
            "relay: None })");

  std::thread script2([&] {
    // connections() also counts the failed first attempt, so the second login is number 2.
    s->wait_until([&] { return s->connections() == 2; });
    s->send(Message::Challenge{});
    // The first login failed before sending a Register, so a count of 1 means this one has sent
    // its own. Waiting here ensures QuotaStatus arrives while the client expects Registered.
    s->wait_until([&] { return s->count<Message::Register>() == 1; });
    s->send(Message::QuotaStatus{1, 2, 3, false});
    s->send(Message::Registered{*kernel::socket::parse_address("1.2.3.4:5"), 1, std::nullopt});
  });
  c = connect(*s);
  script2.join();
  ASSERT_TRUE(c) << chain(c.error());
  EXPECT_EQ(kernel::socket::format_address(c->registered.reflexive), "1.2.3.4:5");
}

TEST_F(ServiceClientTest, ReaderTakesFramesHoweverTheyArrive) {
  auto s = service();
  auto c = connect(*s);
  ASSERT_TRUE(c) << chain(c.error());
  Message bound = Message::Bound{*kernel::socket::parse_address("203.0.113.7:52000")};
  Message refresh = Message::Refresh{};
  Message quota = Message::QuotaStatus{5, 6, 7, true};

  // Split over several writes: delivered once, whole.
  s->send_split(*bound.to_frame(), 3);
  EXPECT_EQ(next(c->client), bound);
  // Three frames in one write, in order.
  Bytes three;
  // Joins the encoded frames into one buffer, so the reader must find the frame boundaries itself.
  for (auto& m : {bound, refresh, quota}) {
    auto f = *m.to_frame();
    three.insert(three.end(), f.begin(), f.end());
  }
  s->send_raw(three);
  EXPECT_EQ(next(c->client), bound);
  EXPECT_EQ(next(c->client), refresh);
  EXPECT_EQ(next(c->client), quota);
  // Kind 9 is skipped silently; the next frame is delivered.
  s->send_raw(*kernel::frame::write_frame(9, Bytes{0xa0}));
  s->send(refresh);
  EXPECT_EQ(next(c->client), refresh);
  // A body of exactly 64 KiB is read; one byte more ends the reader.
  s->send_raw(tarvo_test::frame_with_body(11, 65536));
  auto big = next(c->client);
  ASSERT_TRUE(big && big->get_if<Message::ServiceError>());
  // The 65536-byte body holds 7 bytes of encoding besides the text: 65536 - 7 = 65529.
  EXPECT_EQ(big->get_if<Message::ServiceError>()->description.size(), 65529u);
  // Sent ahead of the oversized frame and still delivered; the refresh sent behind it is lost, and
  // next gives nullopt instead.
  s->send(quota);
  s->send_raw(tarvo_test::frame_with_body(11, 65537));
  s->send(refresh);
  EXPECT_EQ(next(c->client), quota);
  EXPECT_EQ(next(c->client), std::nullopt);
}

TEST_F(ServiceClientTest, RefreshAfterEachPeriodAndSendFailsOnceTheWriterEnded) {
  auto s = service();
  auto c = connect(*s, "tajne", std::nullopt, {.refresh_period = 300ms});
  ASSERT_TRUE(c) << chain(c.error());
  // No refresh accompanies the login; the first is due one full period later.
  EXPECT_EQ(s->count<Message::Refresh>(), 0u);
  EXPECT_TRUE(s->wait_until([&] { return s->count<Message::Refresh>() >= 2; }));

  s->close_latest();
  EXPECT_EQ(next(c->client), std::nullopt);
  // The writer notices on its next write; from then on sends fail.
  kernel::Result<void> sent = kernel::success();
  // Stops at the first failed send, or after 500 tries of 10ms, about 5 s, so a writer that never
  // ends fails the test instead of hanging it.
  for (int i = 0; i < 500 && sent; ++i) {
    sent = c->client.send(Message::Refresh{});
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(sent);
  EXPECT_EQ(chain(sent.error()), "signalizace už neběží");
  EXPECT_TRUE(c->client.sender().is_closed());
}

TEST_F(ServiceClientTest, DroppingTheClientClosesItsConnection) {
  auto s = service();
  {
    auto c = connect(*s, "tajne", std::nullopt, {.refresh_period = 100ms});
    ASSERT_TRUE(c) << chain(c.error());
    EXPECT_EQ(s->live_connections(), 1u);
  }
  EXPECT_TRUE(s->wait_until([&] { return s->live_connections() == 0; }));
  // Counted once the connection is gone, so refreshes sent during its life belong to the baseline.
  auto refreshes = s->count<Message::Refresh>();
  // Nothing marks a refresh that never comes: three periods give one its chance.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s->count<Message::Refresh>(), refreshes);
}

TEST_F(ServiceClientTest, TheSecretNeverReachesTheLog) {
  const std::string secret = "velmi-tajne-heslo-42";
  tarvo_test::LogCapture log;
  auto s = service({.secret = secret});
  ASSERT_TRUE(connect(*s, secret));
  // The wrong secret contains the right one, so the same search would also find a refused secret
  // in the log.
  EXPECT_FALSE(connect(*s, secret + "x"));
  // Covers the secret being logged as a hex dump of its bytes, which the plain text search would
  // miss.
  auto hex = kernel::frame::to_hex(
      std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
  for (auto& line : log.lines()) {
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_EQ(line.find(hex), std::string::npos) << line;
  }
}
