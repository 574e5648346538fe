// Test helper: a whole Server core in a temporary state directory, with a
// scripted agent host, optionally listening for real QUIC channels on loopback.
#pragma once

#include "kernel/src/channel.hpp"
#include "kernel/src/identity.hpp"
#include "kernel/src/runtime.hpp"
#include "kernel/tests/support/eventually.hpp"
#include "kernel/tests/support/temp_dir.hpp"
#include "server/src/documents.hpp"
#include "server/src/session/session.hpp"
#include "server/src/settings.hpp"
#include "server/src/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarvo_test {

inline const std::string kScenarioHost =
    std::string(TARVO_SOURCE_DIR) + "/server/tests/fixtures/scenario-host.mjs";

/// The agent command of the scenario host: `node scenario-host.mjs <marker> <scenario> [n] [--log file]`.
inline std::vector<std::string> scenario_command(const std::string& scenario, int n = 0,
                                                 const std::optional<std::filesystem::path>& log = {}) {
  std::vector<std::string> c{"node", kScenarioHost, fmt::format("tarvo-session-test-{}", ::getpid()),
                             scenario, std::to_string(n)};
  if (log) {
    c.push_back("--log");
    c.push_back(log->string());
  }
  return c;
}

/// A disk that appends and forgets: a flood of events, or seeding many, needs
/// no trip to the device per append.
class NoSyncDisk final : public server::store::Disk {
 public:
  kernel::Result<void> sync(int) override { return kernel::success(); }
  kernel::Result<void> sync_dir(const std::filesystem::path&) override { return kernel::success(); }
};

/// What a test may change before the Server is built.
struct ServerSetup {
  std::vector<std::string> agent_command = scenario_command("echo");
  bool demo = false;
  std::vector<server::settings::PreviewTarget> preview_targets;
  server::session::Options options;
  /// How the store is opened (a test may replace its disk).
  server::store::Options store_options;
  /// Called with the store before the Server takes it (to seed Clients or conversations).
  std::function<void(server::store::Store&)> seed;
  /// Called with the settings before they are shared (pairing address, allowed ports, …).
  std::function<void(server::settings::Settings&)> configure;
};

/// A Server core on a run time; `listen` adds a QUIC listener whose channels
/// are served by the core, like the executable's main loop. Test Clients must
/// be gone before the run time: pass a run time that outlives them (declared
/// before them), or let the TestServer own one and destroy the Clients first.
class TestServer {
 public:
  explicit TestServer(ServerSetup setup = {}, TempDir* state = nullptr,
                      kernel::runtime::Runtime* runtime = nullptr)
      : own_runtime_(runtime ? nullptr : std::make_unique<kernel::runtime::Runtime>(4)),
        runtime_(runtime ? *runtime : *own_runtime_) {
    runtime_.run();
    if (!state) {
      own_dir_ = std::make_unique<TempDir>("session");
      state = own_dir_.get();
    }
    dir_ = state->path();
    std::filesystem::create_directories(work_dir());
    auto s = std::make_shared<server::settings::Settings>();
    s->state_dir = dir_ / "state";
    s->working_dir = work_dir();
    s->mirror = kernel::mirror::Settings::with_defaults(work_dir());
    s->allowed_ports = server::settings::default_ports();
    s->preview_targets = setup.preview_targets;
    s->agent_command = setup.agent_command;
    s->demo = setup.demo;
    if (setup.configure) setup.configure(*s);
    settings_ = s;
    auto store = server::store::Store::open(s->state_dir, std::move(setup.store_options));
    EXPECT_TRUE(store) << fmt::format("{:#}", store.error());
    if (setup.seed) setup.seed(*store);
    auto scanner = server::documents::Scanner::build(server::documents::without_state_dir(s->mirror, s->state_dir));
    EXPECT_TRUE(scanner) << fmt::format("{:#}", scanner.error());
    auto id = kernel::identity::Persistent::load_or_create(s->state_dir, "server");
    EXPECT_TRUE(id);
    fingerprint_ = id->fingerprint();
    identity_ = *id;
    server_ = server::session::Server::create(runtime_.executor(), settings_, std::move(*store),
                                              std::move(*scanner), std::move(*id),
                                              std::move(setup.options));
  }

  ~TestServer() {
    if (listener_) listener_->close();
    accept_.abort();
    runtime_.block_on([](std::shared_ptr<server::session::Server> s,
                         kernel::runtime::Task accept) -> boost::asio::awaitable<void> {
      (void)co_await accept.join();
      s->stopping = true;
      auto agent = co_await s->agent.lock();
      (void)agent->send(server::agent::ToAgent::Shutdown{});
    }(server_, accept_));
    server_.reset();
    if (own_runtime_) {
      runtime_.stop();
      runtime_.join();
    }
  }

  /// Starts a loopback listener whose channels go to `Server::serve_channel`,
  /// on `port` (0: one the system chooses).
  void listen(std::uint16_t port = 0) {
    const boost::asio::ip::udp::endpoint at(boost::asio::ip::make_address("127.0.0.1"), port);
    auto l = kernel::channel::Listener::start(runtime_.executor(), at, identity_, server_->pairings);
    // The port of a Server just stopped may take a moment to come free.
    for (int i = 0; !l && port != 0 && i < 100; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      l = kernel::channel::Listener::start(runtime_.executor(), at, identity_, server_->pairings);
    }
    ASSERT_TRUE(l) << fmt::format("{:#}", l.error());
    listener_.emplace(std::move(*l));
    address_ = *listener_->address();
    accept_ = kernel::runtime::spawn(runtime_.executor(),
                                     accept_loop(&*listener_, server_, failures_));
  }

  template <typename T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }

  /// True once the newest agent host has said `ready` (waiting a while for it):
  /// the Server takes prompts before that, and a late `ready` clears any mark
  /// of unavailability a test set.
  bool agent_ready() {
    return eventually([&] {
      return run([](server::session::Server& s) -> boost::asio::awaitable<bool> {
        auto agent = co_await s.agent.lock();
        co_return agent->is_alive() && agent->newest_is_ready() && !agent->unavailable();
      }(*server_));
    });
  }

  server::session::Server& core() { return *server_; }
  const std::shared_ptr<server::session::Server>& shared() const { return server_; }
  kernel::runtime::Runtime& runtime() { return runtime_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path state_dir() const { return dir_ / "state"; }
  std::filesystem::path work_dir() const { return dir_ / "work"; }
  const std::string& fingerprint() const { return fingerprint_; }
  const boost::asio::ip::udp::endpoint& address() const { return address_; }
  /// The listener of `listen` (its endpoint and socket, for the Service link).
  kernel::channel::Listener& listener() { return *listener_; }

  /// Handshakes that failed, with their reasons.
  std::vector<std::string> handshake_failures() {
    std::lock_guard lock(failures_->mutex);
    return failures_->texts;
  }

 private:
  struct Failures {
    std::mutex mutex;
    std::vector<std::string> texts;
  };

  static boost::asio::awaitable<void> accept_loop(kernel::channel::Listener* listener,
                                                  std::shared_ptr<server::session::Server> server,
                                                  std::shared_ptr<Failures> failures) {
    for (;;) {
      auto next = co_await listener->next();
      if (!next) co_return;
      if (!*next) {
        std::lock_guard lock(failures->mutex);
        failures->texts.push_back(next->error().full());
        continue;
      }
      kernel::runtime::spawn(server->executor,
                             server::session::Server::serve_channel(server, std::move(**next)));
    }
  }

  std::unique_ptr<kernel::runtime::Runtime> own_runtime_;
  kernel::runtime::Runtime& runtime_;
  std::shared_ptr<Failures> failures_ = std::make_shared<Failures>();
  std::unique_ptr<TempDir> own_dir_;
  std::filesystem::path dir_;
  std::shared_ptr<const server::settings::Settings> settings_;
  kernel::identity::Persistent identity_;
  std::string fingerprint_;
  std::shared_ptr<server::session::Server> server_;
  std::optional<kernel::channel::Listener> listener_;
  boost::asio::ip::udp::endpoint address_;
  kernel::runtime::Task accept_;
};

}  // namespace tarvo_test
