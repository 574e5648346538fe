// The built executable with a Service configured, against the stand-in
// Service on loopback: start-up logs in and asks for the QUIC port's public
// address, answers an offer, and settings that cannot work leave the Server
// serving direct connections only.
#include "server/tests/support/exe.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/tests/support/service_standin.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel::service::Message;
using tarvo_test::demo_env;
using tarvo_test::Exe;
using tarvo_test::StandInService;

class StartWithService : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.run();
    service_ = StandInService::start(runtime_.executor(), dir_.path() / "service");
  }
  void TearDown() override {
    service_->stop();
    runtime_.stop();
    runtime_.join();
  }

  std::vector<std::string> args(std::vector<std::string> more) const {
    std::vector<std::string> a{"start", "--no-upnp", "--address", "127.0.0.1", "--state-dir", state_.string(),
                               "--service", kernel::socket::format_address(service_->address())};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  /// Ends the Server with an interrupt once it handles one; its exit status.
  static std::optional<int> stop(Exe& server) {
    if (!server.wait_until_catching_interrupt()) return std::nullopt;
    server.signal(SIGINT);
    return server.wait_exit(60s);
  }

  /// The text after `prefix` in the first line that starts with it, or empty.
  static std::string after(const std::vector<std::string>& lines, const std::string& prefix) {
    for (auto& l : lines)
      if (l.starts_with(prefix)) return l.substr(prefix.size());
    return {};
  }

  static constexpr const char* kTargets = "tarvo|server::service|server::control";
  tarvo_test::TempDir dir_{"exe-service"};
  fs::path state_ = dir_.path() / "s";
  kernel::runtime::Runtime runtime_{2};
  std::shared_ptr<StandInService> service_;
};

TEST_F(StartWithService, LogsInAndAsksForThePublicAddressOfTheQuicPort) {
  Exe server(args({"--service-fingerprint", service_->fingerprint()}), dir_.path(),
             demo_env({{"TARVO_SERVICE_SECRET", "tajne"}}));
  // The last start-up line and the whole login line; the login may come before or after.
  ASSERT_TRUE(server.wait_for_output(" pair --state-dir " + state_.string() + "`")) << server.out() << server.err();
  ASSERT_TRUE(server.wait_for_output(" (platí pro signalizaci)")) << server.out() << server.err();
  auto lines = tarvo_test::log_lines(server.out(), kTargets);
  auto port = after(lines, "server: naslouchám na 127.0.0.1:");
  ASSERT_FALSE(port.empty()) << server.out();
  EXPECT_TRUE(after(lines, "služba: přihlášen, vidí mě jako 127.0.0.1:").ends_with(" (platí pro signalizaci)"))
      << server.out();

  // The login names the Server by its identity, with the QUIC port among its candidates.
  auto fingerprint = after(lines, "server: otisk ");
  ASSERT_EQ(fingerprint.size(), 64u) << server.out();
  auto registers = service_->received();
  auto reg = std::find_if(registers.begin(), registers.end(), [](auto& m) { return m.template get_if<Message::Register>(); });
  ASSERT_NE(reg, registers.end());
  const auto& r = *reg->get_if<Message::Register>();
  EXPECT_EQ(kernel::frame::to_hex(r.identity.bytes()), fingerprint);
  EXPECT_EQ(r.role, kernel::service::Role::Server);
  const kernel::service::Candidate loopback{kernel::service::CandidateKind::Local,
                                              *kernel::socket::parse_address("127.0.0.1:" + port)};
  EXPECT_NE(std::find(r.candidates.begin(), r.candidates.end(), loopback), r.candidates.end());

  // The address request leaves from the QUIC port, and the Bound answer is taken in.
  EXPECT_TRUE(service_->wait_until([&] {
    for (auto& d : service_->datagrams())
      if (d.bytes.size() == 40 && std::to_string(d.from.port()) == port) return true;
    return false;
  }));
  EXPECT_TRUE(server.wait_for_output("service: veřejná adresa datového portu je 127.0.0.1:" + port)) << server.out();

  // An offer is answered, and its relay link makes its binding.
  std::array<std::uint8_t, 32> phone;
  phone.fill(0x5a);
  auto id = service_->offer(kernel::service::Identity(phone));
  EXPECT_TRUE(service_->wait_until([&] {
    if (service_->count<Message::ConnectAnswer>() != 1) return false;
    for (auto& d : service_->datagrams())
      if (d.bytes.size() == 9 && std::equal(id.begin(), id.end(), d.bytes.begin())) return true;
    return false;
  }));
  EXPECT_TRUE(server.wait_for_output("služba: nabídka spojení od 5a5a5a5a5a5a, přidělení " + kernel::frame::to_hex(id)));

  auto status = stop(server);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << server.err();
  EXPECT_EQ(server.out().find("tajne"), std::string::npos) << "the secret reached the log";
  EXPECT_EQ(server.err().find("tajne"), std::string::npos);
}

TEST_F(StartWithService, AStartThatFailsAfterTheLinkStartedEndsItAndExitsCleanly) {
  // The control interface's access file cannot be written: start-up fails after the link started.
  fs::create_directories(state_ / "control.json" / "in-the-way");
  Exe server(args({"--service-fingerprint", service_->fingerprint()}), dir_.path(),
             demo_env({{"TARVO_SERVICE_SECRET", "tajne"}}));
  auto status = server.wait_exit(60s);
  ASSERT_TRUE(status) << server.out() << server.err();
  EXPECT_EQ(*status, 1) << server.out() << server.err();
  EXPECT_NE(server.err().find("control.json"), std::string::npos) << server.err();
  // Whether or not the login got through first, none is left open at the Service.
  EXPECT_TRUE(service_->wait_until([&] { return service_->live_connections() == 0; }, 10s));
}

TEST_F(StartWithService, StatusShowsTheLoginAndASilentServiceIsNoticedInSeconds) {
  Exe server(args({"--service-fingerprint", service_->fingerprint()}), dir_.path(),
             demo_env({{"TARVO_SERVICE_SECRET", "tajne"}}));
  ASSERT_TRUE(server.wait_for_output(" (platí pro signalizaci)")) << server.out() << server.err();
  auto status = [&] {
    auto r = tarvo_test::run_tarvo({"--state-dir", state_.string(), "status"}, dir_.path());
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  };
  const std::string line = "Služba           : " + kernel::socket::format_address(service_->address());
  EXPECT_NE(status().find(line + ", přihlášen před "), std::string::npos) << status();

  // The Service stops answering without a word, as when it is killed.
  const auto silenced = std::chrono::steady_clock::now();
  runtime_.stop();
  runtime_.join();
  ASSERT_TRUE(server.wait_for_output("service: Služba spojení uzavřela", 30s)) << server.out();
  EXPECT_LT(std::chrono::steady_clock::now() - silenced, 15s);
  EXPECT_NE(status().find(line + ", nepřihlášen\n"), std::string::npos) << status();
  auto lines = tarvo_test::log_lines(server.out(), kTargets);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l == "service: Služba spojení uzavřela"; }),
            1)
      << server.out();

  auto ended = stop(server);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, 0) << server.err();
}

TEST_F(StartWithService, SettingsThatCannotWorkLeaveOnlyDirectConnections) {
  struct Case {
    std::vector<std::string> more;
    std::map<std::string, std::string> env;
    std::string line;
  };
  const Case cases[] = {
      {{"--service-fingerprint", service_->fingerprint()}, {}, "server: adresa Služby je zadaná, ale chybí sdílené tajemství"},
      {{},
       {{"TARVO_SERVICE_SECRET", "tajne"}},
       "server: ke Službě se nepřipojím — chybí otisk Služby — bez něj by se Server připojil k čemukoliv, co se za "
       "Službu vydává"},
  };
  for (auto& c : cases) {
    Exe server(args(c.more), dir_.path(), demo_env(c.env));
    ASSERT_TRUE(server.wait_until_catching_interrupt()) << server.out() << server.err();
    auto status = stop(server);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0) << server.err();
    auto lines = tarvo_test::log_lines(server.out(), kTargets);
    auto warned = std::find(lines.begin(), lines.end(), c.line);
    auto control = std::find_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("control: naslouchám"); });
    EXPECT_NE(warned, lines.end()) << server.out();
    EXPECT_LT(warned, control) << "decided before the control interface opens\n" << server.out();
    EXPECT_EQ(server.out().find("tajne"), std::string::npos);
  }
  EXPECT_EQ(service_->connections(), 0u);
}

}  // namespace
