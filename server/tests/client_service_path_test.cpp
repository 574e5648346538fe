// The Client core reaching the Server core through the stand-in Service, all
// on loopback: a pairing code that carries the Service, the login as role
// Client, the Server's candidates passed on and dialled, the relay as a path
// of its own, the path reported, and what the application hears when no
// path leads to the Server.
#include "kernel/src/client/client.hpp"

#include "kernel/src/client/dial.hpp"
#include "kernel/tests/support/service_standin.hpp"
#include "server/src/control/control.hpp"
#include "server/src/service.hpp"
#include "server/tests/support/pairing.hpp"
#include "server/tests/support/phone.hpp"
#include "server/tests/support/service_link.hpp"
#include "server/tests/support/test_server.hpp"
#include "server/tests/support/web_server.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kernel::client::Command;
using kernel::client::KernelEvent;
using kernel::client::PathChoice;
using kernel::client::PathTaken;
using kernel::client::Status;
using tarvo_test::Phone;
using tarvo_test::StandInService;
using tarvo_test::TempDir;
using tarvo_test::TestServer;
using tarvo_test::write;
namespace control = server::control;

kernel::dial::Options quick() {
  kernel::dial::Options o;
  o.limit = 8s;
  o.relay_after = 300ms;
  o.login.login_limit = 3s;
  o.result_wait = 3s;
  return o;
}

class ServicePath : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime_.run();
    write(work() / "README.md", "# Projekt\n");
    write(work() / "data" / "photo.png", std::string(3000, 'p'));  // listed by size only
    service_ = StandInService::start(runtime_.executor(), dir_.path() / "service");
    tarvo_test::ServerSetup setup;
    setup.agent_command = tarvo_test::scenario_command("agent");
    setup.configure = [this](server::settings::Settings& s) {
      s.service_address = kernel::socket::format_address(service_->address());
      s.service_fingerprint = service_->fingerprint();
      s.secret = "tajne";
    };
    server_ = std::make_unique<TestServer>(std::move(setup), &server_dir_);
    server_->listen();
    auto link = tarvo_test::link_settings(*service_, server_->listener(), server_->fingerprint());
    auto started = server::service::start(server_->runtime().executor(), std::move(link));
    ASSERT_TRUE(started);
    link_ = std::move(*started);
    server_->shared()->set_service_link(link_);
    ASSERT_TRUE(service_->wait_until([&] { return service_->count<kernel::service::Message::Register>() >= 1; }));
  }
  void TearDown() override {
    for (auto& p : phones_)
      if (p.kernel) runtime_.block_on(p.kernel->stop());
    phones_.clear();
    // The link's task and login run on the Server's run time: stopped before it ends.
    if (link_) server_->runtime().block_on(link_->stop(2s));
    link_.reset();
    service_->stop();
    server_.reset();
    runtime_.stop();
    runtime_.join();
  }

  fs::path work() const { return server_dir_.path() / "work"; }

  std::string pairing_code() {
    return tarvo_test::pairing_code(
        server_->run(control::run(server_->shared(), server_->address(), control::command::Pair{600})));
  }

  bool serving() {
    return server_->run([](std::shared_ptr<server::session::Server> s) -> boost::asio::awaitable<bool> {
      auto guard = co_await s->session.lock();
      co_return guard->has_value();
    }(server_->shared()));
  }

  /// A phone on storage `name`, paired with `code`, dialling by `choice`.
  Phone& phone(const std::string& name, const std::string& code, PathChoice choice) {
    Phone p;
    auto opened = kernel::client::Kernel::open(dir_.path() / name);
    EXPECT_TRUE(opened) << fmt::format("{:#}", opened.error());
    p.kernel = *opened;
    p.kernel->subscribe(p.events);
    EXPECT_TRUE(p.kernel->pair(code));
    p.kernel->set_path_choice(choice);
    p.kernel->set_dial_options(quick());
    runtime_.block_on(p.kernel->start(runtime_.executor()));
    phones_.push_back(std::move(p));
    return phones_.back();
  }
  void command(Phone& p, Command c) { ASSERT_TRUE(runtime_.block_on(p.kernel->command(std::move(c)))); }

  static std::optional<KernelEvent::TextWithNumber> path_report(Phone& p, std::optional<PathTaken> want = {}) {
    return p.events->wait_get<KernelEvent::TextWithNumber>([&](const auto& r) {
      auto taken = kernel::client::path_taken(KernelEvent{r});
      return taken && (!want || *taken == *want);
    }, 30s);
  }

  TempDir dir_{"service-path"};
  TempDir server_dir_{"service-path-server"};
  kernel::runtime::Runtime runtime_{4};
  std::shared_ptr<StandInService> service_;
  std::unique_ptr<TestServer> server_;
  std::shared_ptr<server::service::Link> link_;
  std::deque<Phone> phones_;
};

bool refused(const KernelEvent& e) {
  auto* st = e.get_if<KernelEvent::Status>();
  return st && std::holds_alternative<Status::Refused>(st->status.v);
}

TEST_F(ServicePath, EachPathCarriesAPromptAndAFetch) {
  const auto code = pairing_code();
  ASSERT_NE(kernel::messages::PairingCode::decode(code)->address, fmt::format("127.0.0.1:{}", server_->address().port()))
      << "the code carries the Service's address, not the Server's";
  struct Case {
    PathChoice choice;
    PathTaken taken;
  };
  // The Server is on this computer: its loopback candidate is the punched one.
  const Case cases[] = {{PathChoice::Automatic, PathTaken::Punched}, {PathChoice::Relay, PathTaken::Relayed}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.choice));
    const auto this_code = n == 0 ? code : pairing_code();
    auto& p = phone(fmt::format("phone{}", n++), this_code, c.choice);
    ASSERT_TRUE(p.events->status(Status{Status::Connected{}}, 30s));
    auto report = path_report(p);
    ASSERT_TRUE(report);
    EXPECT_EQ(kernel::client::path_taken(KernelEvent{*report}), c.taken) << report->text;
    if (c.taken == PathTaken::Relayed)
      EXPECT_EQ(report->text, kernel::socket::format_address(service_->relay_address()));
    else
      EXPECT_EQ(report->text, fmt::format("127.0.0.1:{}", server_->address().port()));

    command(p, Command{Command::Prompt{"ahoj", false, {}}});
    ASSERT_TRUE(tarvo_test::turn_finished(*p.events, 0));
    auto photo = kernel::mirror::large_hash(3000);
    command(p, Command{Command::Fetch{"data/photo.png", photo}});
    auto fetched = p.events->wait_get<KernelEvent::Downloaded>([](const auto& d) { return d.byte == 1; });
    ASSERT_TRUE(fetched);
    EXPECT_EQ(tarvo_test::read(p.kernel->cached_path("data/photo.png", photo)), std::string(3000, 'p'));
    EXPECT_EQ(p.events->count(refused), 0u);
    // The close reaches the Server over every path, so it serves the next
    // phone at once instead of after its idle timeout (60 s).
    runtime_.block_on(p.kernel->stop());
    EXPECT_TRUE(tarvo_test::eventually([&] { return !serving(); }, 10s));
  }
  EXPECT_GE(service_->count<kernel::service::Message::ConnectRequest>(), 2u);
}

TEST_F(ServicePath, WithoutTheServiceTheAddressWhereTheServerAnsweredBeforeStillWorks) {
  auto& p = phone("phone", pairing_code(), PathChoice::Automatic);
  ASSERT_TRUE(p.events->status(Status{Status::Connected{}}, 30s));
  ASSERT_TRUE(path_report(p, PathTaken::Punched));
  runtime_.block_on(p.kernel->stop());

  service_->stop();
  p.events->clear();
  runtime_.block_on(p.kernel->start(runtime_.executor()));
  ASSERT_TRUE(p.events->status(Status{Status::Connected{}}, 30s));
  auto report = path_report(p);
  ASSERT_TRUE(report);
  EXPECT_EQ(kernel::client::path_taken(KernelEvent{*report}), PathTaken::Direct) << report->text;
  EXPECT_EQ(report->text, fmt::format("127.0.0.1:{}", server_->address().port()));
}

TEST_F(ServicePath, NoPathGivesAClearReportAndRetriesButIsNoRefusal) {
  // Direct only: the one address the code carries is the Service's, which is
  // no Server (its refusal of "ta/1" must not pass for the Server's).
  auto& direct = phone("direct", pairing_code(), PathChoice::Direct);
  auto report = path_report(direct, PathTaken::Unreachable);
  ASSERT_TRUE(report);
  EXPECT_NE(report->text.find("Server je nedostupný"), std::string::npos) << report->text;
  EXPECT_TRUE(direct.events->status(Status{Status::Retrying{1}}, 30s));

  // Through the relay with the Service gone: the report names the Service.
  service_->stop();
  auto& relayed = phone("relayed", pairing_code(), PathChoice::Relay);
  report = path_report(relayed, PathTaken::Unreachable);
  ASSERT_TRUE(report);
  EXPECT_NE(report->text.find("Služba"), std::string::npos) << report->text;
  EXPECT_TRUE(relayed.events->status(Status{Status::Retrying{1}}, 30s));

  EXPECT_EQ(direct.events->count(refused), 0u);
  EXPECT_EQ(relayed.events->count(refused), 0u);
}

/// How many stored events of `conversation` accept a prompt of `text`.
std::size_t accepted(Phone& p, const kernel::messages::ConversationId& conversation, const std::string& text) {
  auto events = p.kernel->storage().events(conversation);
  EXPECT_TRUE(events);
  if (!events) return 0;
  std::size_t n = 0;
  for (std::size_t i = 0; i < events->size(); ++i) {
    EXPECT_EQ((*events)[i].seq, i + 1) << "stored without a gap";
    auto* a = std::get_if<kernel::messages::EventKind::PromptAccepted>(&(*events)[i].kind.v);
    if (a && a->text == text) ++n;
  }
  return n;
}

bool welcomed(Phone& p, std::uint32_t counter) {
  return p.events->wait_for([&](const KernelEvent& e) {
    auto* ph = e.get_if<KernelEvent::Phase>();
    return ph && ph->counter == counter && ph->phase == static_cast<std::uint8_t>(kernel::client::PhaseByte::Welcomed);
  }, 30s);
}

std::optional<std::string> unconfirmed(Phone& p) {
  auto told = p.events->wait_get<KernelEvent::TextWithByte>([](const auto& t) {
    return t.byte == static_cast<std::uint8_t>(kernel::messages::ErrorCode::InternalError) &&
           t.text.starts_with("příkaz, o kterém nevím");
  }, 15s);
  if (!told) return std::nullopt;
  return told->text;
}

// The relay stops carrying a channel without a word: toward the phone only
// (the Server takes the prompt, its answer is lost) and both ways (the prompt
// never arrives). Either way the phone gives the channel up within seconds,
// dials a new one and the prompt is answered once, nothing stored twice.
TEST_F(ServicePath, APromptWrittenIntoAChannelThatDiesIsAnsweredOnceOnTheNext) {
  auto& p = phone("phone", pairing_code(), PathChoice::Relay);
  ASSERT_TRUE(welcomed(p, 1));
  auto attached = p.events->wait_get<KernelEvent::Attached>();
  ASSERT_TRUE(attached);
  const auto conversation = attached->conversation;
  struct Case {
    bool toward_server;
    std::string text;
  };
  const Case cases[] = {{false, "odpověď se ztratí"}, {true, "prompt se ztratí"}};
  std::uint32_t channel = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto stored = *p.kernel->storage().cursor(conversation);
    service_->cut_relayed(true, c.toward_server);
    const auto cut = std::chrono::steady_clock::now();
    command(p, Command{Command::Prompt{c.text, false, {}}});
    ASSERT_TRUE(welcomed(p, ++channel));
    EXPECT_LT(std::chrono::steady_clock::now() - cut, 10s);
    ASSERT_TRUE(tarvo_test::turn_finished(*p.events, stored));
    EXPECT_EQ(accepted(p, conversation, c.text), 1u);
  }
  // Nothing was reported lost, and nothing answered twice later.
  runtime_.block_on(p.kernel->stop());
  EXPECT_EQ(p.events->count([](const KernelEvent& e) {
    auto* t = e.get_if<KernelEvent::TextWithByte>();
    return t && t->byte == static_cast<std::uint8_t>(kernel::messages::ErrorCode::InternalError);
  }), 0u);
  for (const auto& c : cases) EXPECT_EQ(accepted(p, conversation, c.text), 1u);
}

TEST_F(ServicePath, WhatMayHaveBeenCarriedOutIsReportedByName) {
  auto& p = phone("phone", pairing_code(), PathChoice::Relay);
  ASSERT_TRUE(welcomed(p, 1));
  ASSERT_TRUE(p.events->wait_for([](const KernelEvent& e) {
    auto* d = e.get_if<KernelEvent::Downloaded>();
    return d && d->byte == 0;
  }, 30s));
  // A write whose answer is lost may have been carried out: not sent again.
  service_->cut_relayed(true, false);
  command(p, Command{Command::WriteDocument{"nova.md", {'a'}, {}}});
  auto told = unconfirmed(p);
  ASSERT_TRUE(told);
  EXPECT_EQ(*told, "příkaz, o kterém nevím, zda k Serveru došel: zápis nova.md");
  ASSERT_TRUE(welcomed(p, 2));
  EXPECT_EQ(tarvo_test::read(work() / "nova.md"), "a");

  // A prompt into a dead channel with the stop right behind it: whether the
  // stop finds it written is the run time's choice. Written, it may have
  // been carried out; not yet, it never went out and is counted too. Either
  // way it is named once.
  p.events->clear();
  service_->cut_relayed(true, true);
  command(p, Command{Command::Prompt{"nikam", false, {}}});
  runtime_.block_on(p.kernel->stop());  // every report is in once it returns
  std::vector<std::string> reports;
  for (const auto& e : p.events->seen())
    if (auto* t = e.get_if<KernelEvent::TextWithByte>();
        t && t->byte == static_cast<std::uint8_t>(kernel::messages::ErrorCode::InternalError))
      reports.push_back(t->text);
  const std::vector<std::string> written{"příkaz, o kterém nevím, zda k Serveru došel: prompt „nikam“"};
  const std::vector<std::string> unwritten{"příkaz, který se k Serveru nedostal: prompt „nikam“",
                                           "příkazy, které se k Serveru nedostaly: 1"};
  EXPECT_TRUE(reports == written || reports == unwritten) << fmt::format("{}", fmt::join(reports, " | "));
}

}  // namespace
