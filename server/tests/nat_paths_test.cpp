// The phone reaching the real `tarvo` across two NAT routers, all in network
// namespaces the test makes: the Server on a LAN behind router 1, the phone
// behind router 2, the stand-in Service on the public side between them, and
// a second phone on the Server's LAN. Both routers masquerade with nftables;
// the phone's router either keeps a source port for every destination
// (punching works) or picks a random one per destination. In the second
// case only the relay works: the Server punches toward the port the Service
// saw, and the phone's router takes its ports toward the Service from a range
// of their own, so no port toward the Server can be the one punched toward by
// chance. Over each path a prompt is answered and the mirror copy fetched,
// and the phone comes back by itself within 3 s of the restarted Server's
// login at the Service.
//
//   192.168.1.20 Server ─┐                              ┌─ 10.0.2.20 phone
//   192.168.1.30 LAN phone ┴ router 1 ── public ── router 2
//                 192.168.1.1 / 198.51.100.2   198.51.100.1 (Service)   203.0.113.2 / 10.0.2.1
//                                              203.0.113.1
#include "kernel/src/client/client.hpp"

#include "kernel/tests/support/eventually.hpp"
#include "kernel/tests/support/sanitizers.hpp"
#include "kernel/tests/support/service_standin.hpp"
#include "kernel/tests/support/temp_dir.hpp"
#include "server/tests/support/exe.hpp"
#include "server/tests/support/nat.hpp"
#include "server/tests/support/netns.hpp"
#include "server/tests/support/pairing.hpp"
#include "server/tests/support/phone.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel::client::Command;
using kernel::client::KernelEvent;
using kernel::client::PathTaken;
using kernel::client::Status;
using tarvo_test::Exe;
using tarvo_test::Phone;
using tarvo_test::StandInService;
using tarvo_test::nat::Host;
using tarvo_test::nat::Mapping;

/// When the first log line holding `fragment` was written, by its own UTC
/// timestamp (`2026-12-17T07:47:21.281202Z …`); nothing when no line holds it.
std::optional<std::chrono::system_clock::time_point> logged_at(const std::string& out, const std::string& fragment) {
  auto at = out.find(fragment);
  if (at == std::string::npos) return std::nullopt;
  auto line = out.rfind('\n', at);
  line = line == std::string::npos ? 0 : line + 1;
  std::tm tm{};
  long micros = 0;
  if (std::sscanf(out.c_str() + line, "%4d-%2d-%2dT%2d:%2d:%2d.%6ldZ", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &micros) != 7)
    return std::nullopt;
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::microseconds(micros);
}

constexpr std::uint16_t kPort = 4433;
const std::string kServerPublic = "198.51.100.2:4433";
const std::string kServerLan = "192.168.1.20:4433";
const std::string kService = "198.51.100.1";

/// When the phone heard each Welcome (it reports Connected on it), taken as
/// the event is emitted rather than when the test looks.
class WelcomeClock : public kernel::client::Subscriber {
 public:
  using Time = std::chrono::steady_clock::time_point;
  void on_event(KernelEvent e) override {
    auto* st = e.get_if<KernelEvent::Status>();
    if (!st || !std::holds_alternative<Status::Connected>(st->status.v)) return;
    std::lock_guard lock(m_);
    times_.push_back(std::chrono::steady_clock::now());
  }
  std::optional<Time> first_since(Time since) {
    std::lock_guard lock(m_);
    for (auto t : times_)
      if (t >= since) return t;
    return std::nullopt;
  }

 private:
  std::mutex m_;
  std::vector<Time> times_;
};

/// A Client core on a run time whose threads live in `host`'s namespace.
struct NatPhone {
  std::unique_ptr<kernel::runtime::Runtime> runtime;
  Phone phone;
  std::shared_ptr<WelcomeClock> welcomes = std::make_shared<WelcomeClock>();
};

class NatPaths : public tarvo_test::netns::Test {
 protected:
  void SetUp() override {
    tarvo_test::netns::Test::SetUp();
    if (IsSkipped()) return;
    if (std::system("nft --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is not installed (scripts/setup)";
  }
  void TearDown() override {
    for (auto& p : phones_) stop(*p);
    phones_.clear();
    server_.reset();
    if (service_) service_->stop();
    if (service_runtime_) {
      service_runtime_->stop();
      service_runtime_->join();
    }
    service_.reset();
  }

  /// The hosts, links, routes and routers; the phone's router maps by `phone_side`.
  void build(Mapping phone_side) {
    for (Host* h : {&pub_, &r1_, &server_host_, &lan_, &r2_, &phone_host_})
      ASSERT_EQ(h->failure(), "") << h->name();
    using tarvo_test::nat::link;
    ASSERT_EQ(link(pub_, "t1", "198.51.100.1/24", r1_, "r1w", "198.51.100.2/24"), "");
    ASSERT_EQ(link(pub_, "t2", "203.0.113.1/24", r2_, "r2w", "203.0.113.2/24"), "");
    ASSERT_EQ(link(r1_, "r1s", "", server_host_, "s0", "192.168.1.20/24"), "");
    ASSERT_EQ(link(r1_, "r1l", "", lan_, "l0", "192.168.1.30/24"), "");
    ASSERT_EQ(link(r2_, "r2p", "10.0.2.1/24", phone_host_, "p0", "10.0.2.20/24"), "");
    ASSERT_EQ(r1_.sh("ip link add br0 type bridge && ip link set r1s master br0 && ip link set r1l master br0 "
                     "&& ip addr add 192.168.1.1/24 dev br0 && ip link set br0 up"),
              "");
    ASSERT_EQ(pub_.sh("sysctl -qw net.ipv4.ip_forward=1"), "");
    ASSERT_EQ(r1_.sh("ip route add default via 198.51.100.1"), "");
    ASSERT_EQ(r2_.sh("ip route add default via 203.0.113.1"), "");
    ASSERT_EQ(server_host_.sh("ip route add default via 192.168.1.1"), "");
    ASSERT_EQ(lan_.sh("ip route add default via 192.168.1.1"), "");
    ASSERT_EQ(phone_host_.sh("ip route add default via 10.0.2.1"), "");
    ASSERT_EQ(tarvo_test::nat::route_and_masquerade(r1_, "r1w", Mapping::EndpointIndependent, kService), "");
    ASSERT_EQ(tarvo_test::nat::route_and_masquerade(r2_, "r2w", phone_side, kService), "");
    // Only the links made here, in every namespace.
    using Links = std::set<std::string>;
    EXPECT_EQ(pub_.links(), (Links{"lo", "t1", "t2"}));
    EXPECT_EQ(r1_.links(), (Links{"lo", "r1w", "r1s", "r1l", "br0"}));
    EXPECT_EQ(r2_.links(), (Links{"lo", "r2w", "r2p"}));
    EXPECT_EQ(server_host_.links(), (Links{"lo", "s0"}));
    EXPECT_EQ(lan_.links(), (Links{"lo", "l0"}));
    EXPECT_EQ(phone_host_.links(), (Links{"lo", "p0"}));

    pub_.run([&] {
      service_runtime_ = std::make_unique<kernel::runtime::Runtime>(2);
      service_runtime_->run();
      service_ = StandInService::start(service_runtime_->executor(), dir_.path() / "service", {}, kService);
    });
  }

  /// Starts `tarvo` in the Server's namespace and waits for its main loop
  /// and, unless the Service is gone, its login there.
  void start_server(bool logs_in = true) {
    const auto logins = service_->count<kernel::service::Message::Register>();
    server_host_.run([&] {
      server_ = std::make_unique<Exe>(
          std::vector<std::string>{"--state-dir", state_.string(), "start", "--no-upnp", "--port",
                                   std::to_string(kPort), "--service",
                                   kernel::socket::format_address(service_->address()), "--service-fingerprint",
                                   service_->fingerprint()},
          dir_.path(), tarvo_test::demo_env({{"TARVO_SERVICE_SECRET", "tajne"}}));
    });
    ASSERT_TRUE(server_->wait_until_catching_interrupt()) << server_->out() << server_->err();
    if (!logs_in) return;
    ASSERT_TRUE(service_->wait_until([&] { return service_->count<kernel::service::Message::Register>() > logins; }))
        << server_->out();
    // The stand-in answers Registered as it records the login.
    registered_at_ = std::chrono::steady_clock::now();
    ASSERT_TRUE(server_->wait_for_output("service: veřejná adresa datového portu je " + kServerPublic, 30s))
        << server_->out();
  }
  /// The phone's router behind `router` maps the Service apart: the phone's
  /// address request reaches the relay port from there, and all that came
  /// from there came from the range kept for the Service.
  void mapped_apart_toward_service(const std::string& router) {
    auto from_router = [&] {
      auto all = service_->datagrams();
      std::erase_if(all, [&](const auto& d) { return d.from.address().to_string() != router; });
      return all;
    };
    ASSERT_TRUE(service_->wait_until([&] {
      auto got = from_router();
      return std::any_of(got.begin(), got.end(), [](const auto& d) {
        return d.bytes.size() == 40 &&
               std::all_of(d.bytes.begin(), d.bytes.begin() + 8, [](std::uint8_t b) { return b == 0; });
      });
    })) << "no address request from " << router;
    for (const auto& d : from_router())
      EXPECT_TRUE(tarvo_test::nat::kTowardService.holds(d.from.port())) << kernel::socket::format_address(d.from);
  }
  tarvo_test::Ran remote(std::vector<std::string> args) {
    args.insert(args.begin(), {"--state-dir", state_.string()});
    tarvo_test::Ran r;
    server_host_.run([&] { r = tarvo_test::run_tarvo(std::move(args), dir_.path()); });
    return r;
  }
  void stop_server() {
    auto stopped = remote({"stop"});
    ASSERT_EQ(stopped.status, 0) << stopped.err;
    ASSERT_EQ(server_->wait_exit(), 0) << server_->out();
    server_.reset();
  }
  /// Restarts the Server while the phone away from home waits for it: the
  /// phone is welcomed again within 3 s of the Server's login at the Service.
  void restart_server_for(NatPhone& p) {
    stop_server();
    ASSERT_TRUE(p.phone.events->wait_for([](const KernelEvent& e) {
      auto* st = e.get_if<KernelEvent::Status>();
      return st && std::holds_alternative<Status::Retrying>(st->status.v);
    }, 30s));
    p.phone.events->clear();
    const auto restarting = std::chrono::steady_clock::now();
    start_server();
    ASSERT_TRUE(p.phone.events->status(Status{Status::Connected{}}, 60s));
    // The clock hears the event after the recorder that woke us.
    std::optional<WelcomeClock::Time> welcomed;
    ASSERT_TRUE(tarvo_test::eventually(
        [&] { return (welcomed = p.welcomes->first_since(restarting)).has_value(); }, 5s));
    const auto took = *welcomed - registered_at_;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    RecordProperty("login_to_welcome_ms", std::to_string(ms));
    EXPECT_LT(took, 3s) << ms << " ms from the Server's login to the phone's Welcome";
  }
  std::string pairing_code() { return tarvo_test::pairing_code(remote({"pair"})); }

  static kernel::dial::Options dial_options() {
    kernel::dial::Options o;
    o.limit = 10s;
    o.relay_after = 1s;
    o.login.login_limit = 4s;
    o.result_wait = 5s;
    return o;
  }
  /// A phone in `host` on storage `name`, paired with `code` and started.
  NatPhone& phone(Host& host, const std::string& name, const std::string& code) {
    auto p = std::make_unique<NatPhone>();
    host.run([&] {
      p->runtime = std::make_unique<kernel::runtime::Runtime>(2);
      p->runtime->run();
    });
    auto opened = kernel::client::Kernel::open(dir_.path() / name);
    EXPECT_TRUE(opened) << fmt::format("{:#}", opened.error());
    p->phone.kernel = *opened;
    p->phone.kernel->subscribe(p->phone.events);
    p->phone.kernel->subscribe(p->welcomes);
    EXPECT_TRUE(p->phone.kernel->pair(code));
    p->phone.kernel->set_dial_options(dial_options());
    start(*p);
    phones_.push_back(std::move(p));
    return *phones_.back();
  }
  void start(NatPhone& p) { p.runtime->block_on(p.phone.kernel->start(p.runtime->executor())); }
  void stop(NatPhone& p) {
    if (!p.phone.kernel) return;
    p.runtime->block_on(p.phone.kernel->stop());
  }
  void command(NatPhone& p, Command c) { ASSERT_TRUE(p.runtime->block_on(p.phone.kernel->command(std::move(c)))); }

  /// The next path report that is not `Unreachable` (or exactly `want`).
  static std::optional<KernelEvent::TextWithNumber> path_report(NatPhone& p, std::optional<PathTaken> want = {}) {
    return p.phone.events->wait_get<KernelEvent::TextWithNumber>(
        [&](const auto& r) {
          auto taken = kernel::client::path_taken(KernelEvent{r});
          return taken && (want ? *taken == *want : *taken != PathTaken::Unreachable);
        },
        60s);
  }
  /// A prompt answered and the mirror copy in sync with the Server's guide.
  void prompt_and_fetch(NatPhone& p) {
    auto& events = *p.phone.events;
    ASSERT_TRUE(events.wait_for([](const KernelEvent& e) {
      auto* d = e.get_if<KernelEvent::Downloaded>();
      return d && d->byte == 0;
    }, 60s));
    EXPECT_EQ(tarvo_test::read(p.phone.kernel->storage().mirror() / "docs" / "login.md"),
              tarvo_test::read(state_ / "guide" / "docs" / "login.md"));
    auto attached = events.wait_get<KernelEvent::Attached>();
    ASSERT_TRUE(attached);
    const auto before = attached->number;
    command(p, Command{Command::Prompt{"Co umíš?", false, {}}});
    EXPECT_TRUE(tarvo_test::turn_finished(events, before));
  }
  /// A third router on the public side (192.0.2.2, mapping by `mapping`)
  /// with a network of its own, 10.0.3.0/24, for the phone to move to.
  void second_network(Mapping mapping) {
    ASSERT_EQ(r3_.failure(), "");
    using tarvo_test::nat::link;
    ASSERT_EQ(link(pub_, "t3", "192.0.2.1/24", r3_, "r3w", "192.0.2.2/24"), "");
    ASSERT_EQ(r3_.sh("ip route add default via 192.0.2.1"), "");
    ASSERT_EQ(tarvo_test::nat::route_and_masquerade(r3_, "r3w", mapping, kService), "");
  }
  /// The phone leaves its network (the link and its address go) for the
  /// third router's, and its application says so.
  void move_phone(NatPhone& p) {
    ASSERT_EQ(tarvo_test::nat::link(r3_, "r3p", "10.0.3.1/24", phone_host_, "p1", "10.0.3.20/24"), "");
    ASSERT_EQ(phone_host_.sh("ip link del p0 && ip route add default via 10.0.3.1"), "");
    p.phone.kernel->network_changed();
  }
  /// The third router's public address changes, its mappings with it; the
  /// phone is not told.
  void renumber_router3() {
    ASSERT_EQ(r3_.sh("ip addr del 192.0.2.2/24 dev r3w && ip addr add 192.0.2.3/24 dev r3w && "
                     "ip route add default via 192.0.2.1"),
              "");
  }
  /// A prompt sent right after a change is answered once within 10 s, and
  /// the stored copy of the conversation has every event once, in order.
  void answered_once_after_change(NatPhone& p, const kernel::messages::ConversationId& conversation,
                                  const std::string& text) {
    auto& events = *p.phone.events;
    const auto before = *p.phone.kernel->storage().cursor(conversation);
    const auto changed = std::chrono::steady_clock::now();
    command(p, Command{Command::Prompt{text, false, {}}});
    ASSERT_TRUE(events.wait_for([&](const KernelEvent& e) {
      auto* c = e.get_if<KernelEvent::ConversationEvent>();
      return c && c->event.seq > before && std::holds_alternative<kernel::messages::EventKind::TurnFinished>(c->event.kind.v);
    }, 30s));
    EXPECT_LT(std::chrono::steady_clock::now() - changed, 10s);
    auto stored = p.phone.kernel->storage().events(conversation);
    ASSERT_TRUE(stored);
    std::size_t accepted = 0;
    for (std::size_t i = 0; i < stored->size(); ++i) {
      EXPECT_EQ((*stored)[i].seq, i + 1);
      auto* a = std::get_if<kernel::messages::EventKind::PromptAccepted>(&(*stored)[i].kind.v);
      if (a && a->text == text) ++accepted;
    }
    EXPECT_EQ(accepted, 1u) << text;
  }
  /// Dials that outlast a handshake's own 10 s limit, as the phone's usual
  /// 20 s do, so every attempt has ended with its cause when no path works.
  static void wait_for_every_attempt(NatPhone& p) {
    auto o = dial_options();
    o.limit = 11s;
    p.phone.kernel->set_dial_options(o);
  }
  /// The reason given when no path works: "Server je nedostupný" and a part
  /// per path down to its innermost cause. The Server's own addresses went
  /// unanswered (router 1 lets nothing in), the Service's part ends in
  /// `service_cause` when given, and the Service's own address is named as
  /// such and never reads as a stranger posing as the Server.
  static void names_each_path(const std::string& text, const std::string& service_at,
                              std::optional<std::string> service_cause) {
    const std::string head = "Server je nedostupný: ";
    ASSERT_TRUE(text.starts_with(head)) << text;
    std::vector<std::string> parts;
    for (std::size_t at = head.size(); at <= text.size();) {
      auto end = std::min(text.find("; ", at), text.size());
      parts.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    auto part = [&](const std::string& start) {
      return std::find_if(parts.begin(), parts.end(), [&](const auto& p) { return p.starts_with(start); });
    };
    for (const auto& server_at : {kServerPublic, kServerLan})
      EXPECT_NE(std::find(parts.begin(), parts.end(), "přímo " + server_at + ": ustavení spojení vypršelo"),
                parts.end())
          << text;
    auto service = part("Služba: ");
    ASSERT_NE(service, parts.end()) << text;
    if (service_cause) {
      EXPECT_TRUE(service->ends_with(": " + *service_cause)) << text;
    }
    // Named as the Service's, never as a path to the Server.
    EXPECT_EQ(part("přímo " + service_at + ": "), parts.end()) << text;
    if (auto record = part("adresa Služby " + service_at + ": "); record != parts.end()) {
      EXPECT_EQ(record->find("odpověděl někdo jiný než Server"), std::string::npos) << text;
    }
    for (const auto& p : parts) {
      if (p.starts_with("do ") && p.ends_with(" s se nic nespojilo")) continue;
      const auto colon = p.rfind(": ");
      EXPECT_TRUE(colon != std::string::npos && colon > 0 && colon + 2 < p.size()) << p << "\n" << text;
    }
  }
  static std::size_t welcomes(NatPhone& p) {
    return p.phone.events->count([](const KernelEvent& e) {
      auto* ph = e.get_if<KernelEvent::Phase>();
      return ph && ph->phase == static_cast<std::uint8_t>(kernel::client::PhaseByte::Welcomed);
    });
  }
  static std::size_t refusals(NatPhone& p) {
    return p.phone.events->count([](const KernelEvent& e) {
      auto* st = e.get_if<KernelEvent::Status>();
      return st && std::holds_alternative<Status::Refused>(st->status.v);
    });
  }

  tarvo_test::TempDir dir_{"nat-paths"};
  fs::path state_ = dir_.path() / "state";
  Host pub_{"public"}, r1_{"router1"}, server_host_{"server"}, lan_{"lan"}, r2_{"router2"}, phone_host_{"phone"};
  Host r3_{"router3"};
  std::unique_ptr<kernel::runtime::Runtime> service_runtime_;
  std::shared_ptr<StandInService> service_;
  std::unique_ptr<Exe> server_;
  /// When the stand-in last saw the Server log in.
  std::chrono::steady_clock::time_point registered_at_;
  std::vector<std::unique_ptr<NatPhone>> phones_;
};

TEST_F(NatPaths, EndpointIndependentMappingOnBothSidesGivesAPunchedChannel) {
  build(Mapping::EndpointIndependent);
  start_server();
  auto& p = phone(phone_host_, "phone", pairing_code());
  ASSERT_TRUE(p.phone.events->status(Status{Status::Connected{}}, 60s));
  auto report = path_report(p);
  ASSERT_TRUE(report);
  EXPECT_EQ(kernel::client::path_taken(KernelEvent{*report}), PathTaken::Punched) << report->text;
  EXPECT_EQ(report->text, kServerPublic);
  prompt_and_fetch(p);

  // After a restart the phone comes back by itself, again not through the relay.
  restart_server_for(p);
  report = path_report(p);
  ASSERT_TRUE(report);
  EXPECT_NE(kernel::client::path_taken(KernelEvent{*report}), PathTaken::Relayed) << report->text;
  EXPECT_EQ(report->text, kServerPublic);
  prompt_and_fetch(p);
  EXPECT_EQ(refusals(p), 0u);
}

TEST_F(NatPaths, ARandomPortPerDestinationLeavesTheRelay) {
  build(Mapping::AddressDependent);
  start_server();
  auto& p = phone(phone_host_, "phone", pairing_code());
  ASSERT_TRUE(p.phone.events->status(Status{Status::Connected{}}, 60s));
  auto report = path_report(p);
  ASSERT_TRUE(report);
  EXPECT_EQ(kernel::client::path_taken(KernelEvent{*report}), PathTaken::Relayed) << report->text;
  EXPECT_EQ(report->text, kernel::socket::format_address(service_->relay_address()));
  mapped_apart_toward_service("203.0.113.2");
  prompt_and_fetch(p);

  restart_server_for(p);
  report = path_report(p);
  ASSERT_TRUE(report);
  EXPECT_EQ(kernel::client::path_taken(KernelEvent{*report}), PathTaken::Relayed) << report->text;
  prompt_and_fetch(p);
  EXPECT_EQ(refusals(p), 0u);
}

TEST_F(NatPaths, WithTheServiceGoneTheLanStillConnectsAndTheFarPhoneHearsWhy) {
  build(Mapping::EndpointIndependent);
  start_server();
  // Both phones pair while the Service is there (the Server serves one at a time).
  auto& near = phone(lan_, "near", pairing_code());
  ASSERT_TRUE(near.phone.events->status(Status{Status::Connected{}}, 60s));
  auto report = path_report(near);
  ASSERT_TRUE(report);
  EXPECT_EQ(report->text, kServerLan);
  stop(near);
  auto& far = phone(phone_host_, "far", pairing_code());
  ASSERT_TRUE(far.phone.events->status(Status{Status::Connected{}}, 60s));
  stop(far);
  wait_for_every_attempt(far);
  const auto service_at = kernel::socket::format_address(service_->address());

  // The Server gone, the Service there and logging the phone in: its own
  // address answers with its own certificate. The stopped Server has logged
  // out, so the Service says it is not there instead of passing the request on.
  stop_server();
  far.phone.events->clear();
  start(far);
  auto why = path_report(far, PathTaken::Unreachable);
  ASSERT_TRUE(why);
  names_each_path(why->text, service_at, "Server není přihlášen");
  stop(far);

  service_->stop();
  start_server(false);
  near.phone.events->clear();
  start(near);
  ASSERT_TRUE(near.phone.events->status(Status{Status::Connected{}}, 60s));
  report = path_report(near);
  ASSERT_TRUE(report);
  EXPECT_EQ(kernel::client::path_taken(KernelEvent{*report}), PathTaken::Direct) << report->text;
  EXPECT_EQ(report->text, kServerLan);
  prompt_and_fetch(near);
  stop(near);

  far.phone.events->clear();
  start(far);
  why = path_report(far, PathTaken::Unreachable);
  ASSERT_TRUE(why);
  names_each_path(why->text, service_at, "Služba nedokončila přihlášení do 4 s");
  EXPECT_TRUE(far.phone.events->status(Status{Status::Retrying{1}}, 30s));
  EXPECT_FALSE(far.phone.events->status(Status{Status::Connected{}}, 1s));
  EXPECT_EQ(refusals(far), 0u);
  EXPECT_EQ(refusals(near), 0u);
}

// On the move: the phone walks to another NAT mid-conversation, then that
// router's public address changes. Its punched channel dies each time; a
// prompt sent just after is answered once, over a channel punched anew.
TEST_F(NatPaths, APunchedPhoneThatMovesIsBackAndAnsweredWithinSeconds) {
  build(Mapping::EndpointIndependent);
  second_network(Mapping::EndpointIndependent);
  start_server();
  auto& p = phone(phone_host_, "phone", pairing_code());
  ASSERT_TRUE(p.phone.events->status(Status{Status::Connected{}}, 60s));
  auto report = path_report(p);
  ASSERT_TRUE(report);
  ASSERT_EQ(kernel::client::path_taken(KernelEvent{*report}), PathTaken::Punched) << report->text;
  prompt_and_fetch(p);
  const auto conversation = p.phone.events->wait_get<KernelEvent::Attached>()->conversation;

  p.phone.events->clear();
  move_phone(p);
  answered_once_after_change(p, conversation, "Po přesunu");
  EXPECT_GE(welcomes(p), 1u);
  // The Server's public address is known by now: dialled directly once the
  // Service has had the Server punch toward the phone's new network.
  report = path_report(p);
  ASSERT_TRUE(report);
  EXPECT_NE(kernel::client::path_taken(KernelEvent{*report}), PathTaken::Relayed) << report->text;
  EXPECT_EQ(report->text, kServerPublic);

  p.phone.events->clear();
  renumber_router3();
  answered_once_after_change(p, conversation, "Po nové adrese");
  EXPECT_GE(welcomes(p), 1u);
  EXPECT_EQ(refusals(p), 0u);
}

// A relayed channel follows the phone: the relay socket is opened again from
// the new network and the prompt sent after the move is answered once.
TEST_F(NatPaths, ARelayedPhoneThatMovesIsAnsweredWithinSeconds) {
  build(Mapping::AddressDependent);
  second_network(Mapping::AddressDependent);
  start_server();
  auto& p = phone(phone_host_, "phone", pairing_code());
  ASSERT_TRUE(p.phone.events->status(Status{Status::Connected{}}, 60s));
  auto report = path_report(p);
  ASSERT_TRUE(report);
  ASSERT_EQ(kernel::client::path_taken(KernelEvent{*report}), PathTaken::Relayed) << report->text;
  mapped_apart_toward_service("203.0.113.2");
  prompt_and_fetch(p);
  const auto conversation = p.phone.events->wait_get<KernelEvent::Attached>()->conversation;

  move_phone(p);
  answered_once_after_change(p, conversation, "Po přesunu přes relay");
  mapped_apart_toward_service("192.0.2.2");
  renumber_router3();
  answered_once_after_change(p, conversation, "Po nové adrese přes relay");
  EXPECT_EQ(refusals(p), 0u);
}

class NatStops : public NatPaths {
 protected:
  /// Stops with the phone connected over `path`, each soon after the phone
  /// came (while the Server's hole-punching attempts toward it still run):
  /// every stop ends within 1 s, well before the 5 s limit or a punch's
  /// handshake timeout. Under a sanitizer the process's end also holds its
  /// leak check of the whole heap, a few hundred milliseconds on a loaded
  /// machine: 2 s there.
  void stops_at_once(Mapping phone_side, PathTaken path) {
    const auto limit = tarvo_test::kSanitized ? 2s : 1s;
    build(phone_side);
    start_server();
    auto& p = phone(phone_host_, "phone", pairing_code());
    std::string took_ms;
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(p.phone.events->status(Status{Status::Connected{}}, 60s)) << round;
      auto report = path_report(p);
      ASSERT_TRUE(report) << round;
      ASSERT_EQ(kernel::client::path_taken(KernelEvent{*report}), path) << round << ": " << report->text;
      if (phone_side == Mapping::AddressDependent && round == 0) mapped_apart_toward_service("203.0.113.2");
      // Once punched toward, the Server's public address the phone keeps
      // would be dialled directly next round; forgotten, every round punches.
      if (path == PathTaken::Punched) fs::remove(p.phone.kernel->storage().partition() / "server_addresses");
      // A stop waits for the agent host to end, and a host still starting
      // (node's own start takes over a second on a loaded machine) ends only
      // once it is up. What is timed here is the punches' share, so the host
      // has answered first; the punches still run, well inside their timeout.
      ASSERT_TRUE(tarvo_test::eventually(
          [&] {
            const auto out = server_->out();
            return out.find("agent: hostitel připraven") != std::string::npos ||
                   out.find("agent: nedostupný") != std::string::npos;
          },
          30s))
          << round << "\n" << server_->out();
      auto stopped = remote({"stop"});
      ASSERT_EQ(stopped.status, 0) << stopped.err;
      ASSERT_EQ(server_->wait_exit(), 0) << server_->out();
      // From the Server taking the request to its end: the start of the
      // `tarvo stop` process in its namespace is no part of the stop.
      const auto ended = std::chrono::system_clock::now();
      const auto began = logged_at(server_->out(), "server: ukončuji na žádost z CLI");
      ASSERT_TRUE(began) << server_->out();
      const auto took = ended - *began;
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
      took_ms += (round ? " " : "") + std::to_string(ms);
      EXPECT_LT(took, limit) << round << ": " << ms << " ms\n" << server_->out();
      EXPECT_EQ(server_->out().find("nestihlo limit"), std::string::npos) << server_->out();
      server_.reset();
      p.phone.events->clear();
      start_server();
    }
    RecordProperty("stop_ms", took_ms);
  }
};

TEST_F(NatStops, AStopWithAPunchedPhoneEndsAtOnce) {
  stops_at_once(Mapping::EndpointIndependent, PathTaken::Punched);
}

TEST_F(NatStops, AStopWithARelayedPhoneEndsAtOnce) {
  stops_at_once(Mapping::AddressDependent, PathTaken::Relayed);
}

}  // namespace

int main(int argc, char** argv) { return tarvo_test::netns::main(argc, argv); }
