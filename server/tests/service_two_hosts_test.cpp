// The Service link's work that needs more than loopback, between two hosts:
// the test's own network namespace (the Server's) and a second one behind a
// veth pair. Hole punching toward plain UDP listeners on the candidate
// addresses, and the candidates the Server answers an offer with, beside a
// local network address and the stand-in router's mapping, and a relay that
// cannot be reached. Nothing leaves these namespaces.
#include "server/src/service.hpp"

#include "kernel/src/channel.hpp"
#include "kernel/src/identity.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/service_standin.hpp"
#include "kernel/tests/support/temp_dir.hpp"
#include "server/src/upnp.hpp"
#include "server/tests/support/gateway.hpp"
#include "server/tests/support/netns.hpp"
#include "server/tests/support/service_link.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using kernel::service::Candidate;
using kernel::service::CandidateKind;

/// A bare UDP socket that only listens, made in the calling thread's namespace.
class Listener {
 public:
  struct Datagram {
    ip::udp::endpoint from;
    std::vector<std::uint8_t> bytes;
  };

  explicit Listener(const std::string& address) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0)
      throw std::runtime_error("cannot listen on " + address);
    socklen_t length = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length);
    address_ = ip::udp::endpoint(ip::make_address(address), ntohs(at.sin_port));
  }
  ~Listener() { ::close(fd_); }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  const ip::udp::endpoint& address() const { return address_; }

  /// The next datagram, or nothing when `limit` passes first.
  std::optional<Datagram> receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    std::vector<std::uint8_t> buffer(65536);
    sockaddr_in from{};
    socklen_t length = sizeof from;
    auto n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &length);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
    return Datagram{ip::udp::endpoint(ip::make_address(text), ntohs(from.sin_port)), std::move(buffer)};
  }

 private:
  int fd_ = -1;
  ip::udp::endpoint address_;
};

/// A QUIC version 1 long-header Initial packet (RFC 9000, 17.2.2) at the start.
bool long_header_initial(const std::vector<std::uint8_t>& d) {
  return d.size() >= 5 && (d[0] & 0xc0) == 0xc0 && (d[0] & 0x30) == 0x00 && d[1] == 0 && d[2] == 0 &&
         d[3] == 0 && d[4] == 1;
}

// The Server's QUIC listener on every address of the test's namespace, which
// reaches the second namespace over the pair: 10.200.0.1 here, 10.200.0.2 there.
class TwoHosts : public tarvo_test::netns::Test {
 protected:
  void SetUp() override {
    tarvo_test::netns::Test::SetUp();
    if (IsSkipped()) return;
    neighbour_.emplace("10.200.0.1/24", "10.200.0.2/24");
    ASSERT_EQ(neighbour_->failure(), "");
    runtime_.run();
    identity_ = *kernel::identity::Persistent::load_or_create(dir_.path(), "server");
    auto listener = kernel::channel::Listener::start(runtime_.executor(), ip::udp::endpoint(ip::address_v4::any(), 0),
                                                     identity_, kernel::channel::Pairings{});
    ASSERT_TRUE(listener) << listener.error().full();
    server_.emplace(std::move(*listener));
  }
  void TearDown() override {
    if (server_) close_server();
    runtime_.stop();
    runtime_.join();
  }

  /// Closes the listener; its attempts end with it.
  void close_server() {
    server_->close();
    runtime_.block_on(server_->endpoint()->wait_idle());
    server_.reset();
  }

  std::uint16_t server_port() const { return server_->address()->port(); }

  /// A listener in the second namespace.
  std::unique_ptr<Listener> there() {
    std::unique_ptr<Listener> l;
    neighbour_->run([&] { l = std::make_unique<Listener>("10.200.0.2"); });
    return l;
  }

  void punch(const std::vector<Candidate>& candidates) {
    server::service::punch_nat(runtime_.executor(), server_->endpoint(), candidates);
  }

  /// What `l` got within `limit`: an Initial from the Server's QUIC port, or a failure.
  ::testing::AssertionResult initial_from_the_quic_port(Listener& l, std::chrono::milliseconds limit = 20s) {
    auto got = l.receive(limit);
    if (!got) return ::testing::AssertionFailure() << "nothing reached " << l.address();
    if (got->from != ip::udp::endpoint(ip::make_address("10.200.0.1"), server_port()))
      return ::testing::AssertionFailure() << "from " << got->from << ", not the QUIC port " << server_port();
    if (got->bytes.size() < 1200)
      return ::testing::AssertionFailure() << "only " << got->bytes.size() << " bytes";
    if (!long_header_initial(got->bytes))
      return ::testing::AssertionFailure() << "no long-header Initial: first byte " << int(got->bytes[0]);
    return ::testing::AssertionSuccess();
  }

  static Candidate local(const Listener& l) { return {CandidateKind::Local, l.address()}; }

  tarvo_test::TempDir dir_{"service-punch"};
  std::optional<tarvo_test::netns::Neighbour> neighbour_;
  kernel::runtime::Runtime runtime_{4};
  kernel::identity::Persistent identity_;
  std::optional<kernel::channel::Listener> server_;
};

// Runs first, while no attempt of another test holds a place.
TEST_F(TwoHosts, AtMostThirtyTwoAttemptsRunAtOnce) {
  std::vector<std::unique_ptr<Listener>> targets;
  for (int i = 0; i < 40; ++i) targets.push_back(there());
  // Offers of eight candidates each, one after another.
  for (std::size_t i = 0; i < targets.size(); i += 8) {
    std::vector<Candidate> offer;
    for (std::size_t j = i; j < i + 8; ++j) offer.push_back(local(*targets[j]));
    punch(offer);
  }
  for (std::size_t i = 0; i < 32; ++i) EXPECT_TRUE(initial_from_the_quic_port(*targets[i])) << i;
  for (std::size_t i = 32; i < 40; ++i) EXPECT_FALSE(targets[i]->receive(i == 32 ? 500ms : 0ms)) << i;

  // Once those attempts have ended, new ones go ahead.
  close_server();
  auto listener = kernel::channel::Listener::start(runtime_.executor(), ip::udp::endpoint(ip::address_v4::any(), 0),
                                                   identity_, kernel::channel::Pairings{});
  ASSERT_TRUE(listener);
  server_.emplace(std::move(*listener));
  // An ended attempt gives its place back a moment after its connection is gone.
  std::vector<Listener*> waiting;
  for (std::size_t i = 32; i < 40; ++i) waiting.push_back(targets[i].get());
  for (int round = 0; round < 10 && !waiting.empty(); ++round) {
    std::vector<Candidate> rest;
    for (auto* l : waiting) rest.push_back(local(*l));
    punch(rest);
    std::erase_if(waiting, [&](Listener* l) { return initial_from_the_quic_port(*l, 2s); });
  }
  EXPECT_TRUE(waiting.empty()) << waiting.size() << " never tried";
}

TEST_F(TwoHosts, EachNamespaceListenerGetsAnInitialFromTheQuicPortAndLoopbackNothing) {
  Listener loopback("127.0.0.1"), other_loopback("127.8.9.10"), here("10.200.0.1");
  auto far = there();
  punch({local(loopback), {CandidateKind::Reflexive, far->address()}, local(other_loopback), local(here)});
  EXPECT_TRUE(initial_from_the_quic_port(*far));
  EXPECT_TRUE(initial_from_the_quic_port(here));
  // The attempts started together; the loopback ones would have arrived by now.
  EXPECT_FALSE(loopback.receive(500ms));
  EXPECT_FALSE(other_loopback.receive(0ms));
}

TEST_F(TwoHosts, CandidatesAreLocalThenTheMappingThenThePublicAddressEachOnce) {
  // The stand-in router's mapping, known without a search (its answer would
  // come from the pair's address, not from the router's).
  tarvo_test::StandInGateway router;
  auto mapped = std::make_shared<server::upnp::Mapping>(
      server::upnp::Gateway{"127.0.0.1", router.port(), "/ctl/IPConn", std::string(tarvo_test::kWanIpService)}, 4433);
  auto restored = runtime_.block_on(server::upnp::restore(mapped));
  ASSERT_TRUE(restored) << restored.error().full();
  ASSERT_TRUE(mapped->address());
  // A route out makes 10.200.0.1 the computer's local network address.
  ASSERT_EQ(tarvo_test::netns::shell("ip route add default via 10.200.0.2 dev tvh0"), "");
  auto unknown = std::make_shared<server::upnp::Mapping>(server::upnp::Gateway{}, 4433);

  auto at = [](const char* text) { return *kernel::socket::parse_address(text); };
  const Candidate lan{CandidateKind::Local, at("10.200.0.1:4433")}, lo{CandidateKind::Local, at("127.0.0.1:4433")};
  auto reflexive = [&](const char* text) { return Candidate{CandidateKind::Reflexive, at(text)}; };
  struct Case {
    const char* name;
    std::shared_ptr<server::upnp::Mapping> mapping;
    const char* seen;
    std::optional<const char*> bound;
    std::vector<Candidate> answer;
  };
  const Case cases[] = {
      {"guess: the address seen with the QUIC port", nullptr, "198.51.100.7:40000", {}, {lan, lo, reflexive("198.51.100.7:4433")}},
      {"bound", nullptr, "198.51.100.7:40000", "198.51.100.7:50000", {lan, lo, reflexive("198.51.100.7:50000")}},
      {"mapping without a public address yet", unknown, "198.51.100.7:40000", "198.51.100.7:50000",
       {lan, lo, reflexive("198.51.100.7:50000")}},
      {"mapping", mapped, "198.51.100.7:40000", "198.51.100.7:50000",
       {lan, lo, reflexive("203.0.113.9:4433"), reflexive("198.51.100.7:50000")}},
      {"mapping equal to bound", mapped, "198.51.100.7:40000", "203.0.113.9:4433", {lan, lo, reflexive("203.0.113.9:4433")}},
      {"mapping equal to the guess", mapped, "203.0.113.9:40000", {}, {lan, lo, reflexive("203.0.113.9:4433")}},
      {"bound equal to a local one", nullptr, "198.51.100.7:40000", "10.200.0.1:4433", {lan, lo}},
      {"IPv6 guess", nullptr, "[2001:db8::5]:40000", {}, {lan, lo, reflexive("[2001:db8::5]:4433")}},
  };
  for (const auto& c : cases) {
    server::service::Settings s;
    s.data_port = 4433;
    s.mapping = c.mapping;
    std::optional<kernel::service::Address> bound;
    if (c.bound) bound = at(*c.bound);
    EXPECT_EQ(server::service::collect_candidates(s, at(c.seen), bound), c.answer) << c.name;
  }
}

TEST_F(TwoHosts, ARelayThatCannotBeReachedIsLoggedAndTheNextOfferStillGetsItsLink) {
  tarvo_test::LogCapture log;
  auto service = tarvo_test::StandInService::start(runtime_.executor(), dir_.path() / "service");
  auto s = tarvo_test::link_settings(*service, *server_, identity_.fingerprint());
  auto link = server::service::start(runtime_.executor(), s);
  ASSERT_TRUE(link);
  ASSERT_TRUE(service->wait_until([&] { return log.contains("služba: přihlášen"); }));

  // A relay socket never asks for broadcast, so connecting it there fails.
  std::array<std::uint8_t, 32> raw;
  raw.fill(0x5a);
  const kernel::service::Identity phone(raw);
  service->send(kernel::service::Message::ConnectOffer{
      phone, {}, {1, 2, 3, 4, 5, 6, 7, 8}, *kernel::socket::parse_address("255.255.255.255:9")});
  EXPECT_TRUE(service->wait_until([&] {
    return log.contains("warning service: přemostění na Relay selhalo: připojení na relay 255.255.255.255:9: ");
  }));
  auto id = service->offer(phone);
  EXPECT_TRUE(service->wait_until([&] {
    for (auto& d : service->datagrams())
      if (d.bytes.size() == 9 && std::equal(id.begin(), id.end(), d.bytes.begin())) return true;
    return false;
  }));
  EXPECT_TRUE(service->wait_until([&] { return service->count<kernel::service::Message::ConnectAnswer>() == 2; }));
  runtime_.block_on((*link)->stop(2s));
  service->stop();
}

}  // namespace

int main(int argc, char** argv) { return tarvo_test::netns::main(argc, argv); }
