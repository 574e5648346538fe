// The Client core's paths to the Server core over real QUIC on loopback, the
// stand-in Service between them:
//   - start to Welcome: `Kernel::start` until the Server's Welcome, over a
//     direct address, a punched candidate and the relay; each round times all
//     three, and the punched and relayed times are also given against the
//     direct one of the same run;
//   - network change to Welcome: `Kernel::network_changed` on a working
//     channel until the Welcome of the one that takes over, against start to
//     Welcome on the same path in the same round;
//   - fetch: one 32 MiB file downloaded on demand over the relay and over a
//     direct channel, alternately; MiB/s of each and relayed against direct.
//
// Run: bench_path_bench [--benchmark_filter=...]. Temporary directories
// (keys included) are removed at exit.
#include "bench/support/bench_main.hpp"
#include "kernel/src/client/client.hpp"
#include "kernel/src/mirror/mirror.hpp"
#include "kernel/tests/support/service_standin.hpp"
#include "server/src/control/control.hpp"
#include "server/src/service.hpp"
#include "server/tests/support/phone.hpp"
#include "server/tests/support/service_link.hpp"
#include "server/tests/support/test_server.hpp"

#include <benchmark/benchmark.h>

#include <chrono>
#include <map>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kernel::client::Command;
using kernel::client::KernelEvent;
using kernel::client::PathChoice;
using kernel::client::PathTaken;
using kernel::client::Status;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFetchBytes = 32u << 20;

/// A Server core with its Service link, the stand-in Service, and one paired
/// phone per path, each stopped until used.
class Rig {
 public:
  Rig() {
    runtime_.run();
    tarvo_test::write(dir_.path() / "work" / "README.md", "# Projekt\n");
    tarvo_test::write(dir_.path() / "work" / "big.png", std::string(kFetchBytes, 'p'));  // fetched on demand
    service_ = tarvo_test::StandInService::start(runtime_.executor(), dir_.path() / "service");
    tarvo_test::ServerSetup setup;
    setup.agent_command = {"/nonexistent/agent-host"};
    setup.configure = [this](server::settings::Settings& s) {
      s.service_address = kernel::socket::format_address(service_->address());
      s.service_fingerprint = service_->fingerprint();
      s.secret = "tajne";
    };
    server_.emplace(std::move(setup), &dir_);
    server_->listen();
    auto link = server::service::start(server_->runtime().executor(),
                                       tarvo_test::link_settings(*service_, server_->listener(), server_->fingerprint()));
    if (!link) throw std::runtime_error("the Service link did not start");
    link_ = std::move(*link);
    if (!service_->wait_until([&] { return service_->count<kernel::service::Message::Register>() >= 1; }))
      throw std::runtime_error("the Server never logged in");
    // A first channel of the direct phone teaches it the Server's address.
    for (PathTaken path : {PathTaken::Direct, PathTaken::Punched, PathTaken::Relayed}) {
      auto answer = server_->run(server::control::run(server_->shared(), server_->address(),
                                                      server::control::command::Pair{600}));
      auto& p = phones_[path];
      p.kernel = *kernel::client::Kernel::open(dir_.path() / "phones" / std::to_string(static_cast<int>(path)));
      p.kernel->subscribe(p.events);
      (void)p.kernel->pair(std::get<server::control::response::Pairing>(answer).code);
      p.kernel->set_path_choice(path == PathTaken::Relayed ? PathChoice::Relay : PathChoice::Automatic);
      if (!connect(path, path == PathTaken::Direct ? PathTaken::Punched : path))
        throw std::runtime_error("a phone never connected");
      if (path == PathTaken::Direct) p.kernel->set_path_choice(PathChoice::Direct);
      stop(path);
    }
  }
  ~Rig() {
    for (auto& [path, p] : phones_) runtime_.block_on(p.kernel->stop());
    phones_.clear();
    server_->runtime().block_on(link_->stop(std::chrono::seconds(2)));
    service_->stop();
    server_.reset();
    runtime_.stop();
    runtime_.join();
  }

  /// Starts the phone of `path` and waits for its Welcome; false when none
  /// came or the channel took another path than `over` (`path` when none).
  bool connect(PathTaken path, std::optional<PathTaken> over = {}) {
    auto& p = phones_[path];
    p.events->clear();
    // The punched phone forgets the address it was welcomed at, or it would go direct.
    if (path == PathTaken::Punched) fs::remove(p.kernel->storage().partition() / "server_addresses");
    runtime_.block_on(p.kernel->start(runtime_.executor()));
    if (!p.events->status(Status{Status::Connected{}}, std::chrono::seconds(30))) return false;
    const auto want = over.value_or(path);
    return p.events->count([&](const KernelEvent& e) { return kernel::client::path_taken(e) == want; }) == 1;
  }
  void stop(PathTaken path) {
    runtime_.block_on(phones_[path].kernel->stop());
    // Until the Server has let the channel go it turns the next phone away.
    tarvo_test::eventually([&] {
      return server_->run([](std::shared_ptr<server::session::Server> s) -> asio::awaitable<bool> {
        auto guard = co_await s->session.lock();
        co_return !guard->has_value();
      }(server_->shared()));
    });
  }
  /// Tells the connected phone of `path` that its network changed and waits
  /// for the Welcome of the channel that takes over; false when none came.
  bool change_network(PathTaken path) {
    auto& p = phones_[path];
    auto welcomes = [&] {
      return p.events->count([](const KernelEvent& e) {
        auto* ph = e.get_if<KernelEvent::Phase>();
        return ph && ph->phase == static_cast<std::uint8_t>(kernel::client::PhaseByte::Welcomed);
      });
    };
    const auto before = welcomes();
    if (path == PathTaken::Punched) fs::remove(p.kernel->storage().partition() / "server_addresses");
    p.kernel->network_changed();
    return tarvo_test::eventually([&] { return welcomes() > before; }, std::chrono::seconds(30));
  }
  /// Fetches the big file on the connected phone of `path`; false on failure.
  bool fetch(PathTaken path) {
    auto& p = phones_[path];
    const auto hash = kernel::mirror::large_hash(kFetchBytes);
    if (!runtime_.block_on(p.kernel->command(Command{Command::Fetch{"big.png", hash}}))) return false;
    auto got = p.events->wait_get<KernelEvent::Downloaded>(
        [&](const auto& d) { return d.byte == 1 && d.value == hash; }, std::chrono::minutes(5));
    return got.has_value();
  }

 private:
  tarvo_test::TempDir dir_{"bench-path"};
  kernel::runtime::Runtime runtime_{4};
  std::shared_ptr<tarvo_test::StandInService> service_;
  std::optional<tarvo_test::TestServer> server_;
  std::shared_ptr<server::service::Link> link_;
  std::map<PathTaken, tarvo_test::Phone> phones_;
};

void BM_StartToWelcome(benchmark::State& state) {
  Rig rig;
  std::map<PathTaken, double> total_ms;
  for (auto _ : state) {
    double round_s = 0;
    for (PathTaken path : {PathTaken::Direct, PathTaken::Punched, PathTaken::Relayed}) {
      const auto started = Clock::now();
      if (!rig.connect(path)) {
        state.SkipWithError("a phone did not get its Welcome over its path");
        return;
      }
      const std::chrono::duration<double> took = Clock::now() - started;
      round_s += took.count();
      total_ms[path] += took.count() * 1000;
      rig.stop(path);
    }
    state.SetIterationTime(round_s);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["direct_ms"] = total_ms[PathTaken::Direct] / n;
  state.counters["punched_ms"] = total_ms[PathTaken::Punched] / n;
  state.counters["relayed_ms"] = total_ms[PathTaken::Relayed] / n;
  state.counters["punched_per_direct"] = total_ms[PathTaken::Punched] / total_ms[PathTaken::Direct];
  state.counters["relayed_per_direct"] = total_ms[PathTaken::Relayed] / total_ms[PathTaken::Direct];
}
BENCHMARK(BM_StartToWelcome)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// A network change on a working channel: from `network_changed` to the
// Welcome of the channel that takes over, against start to Welcome on the
// same path in the same round.
void BM_NetworkChangeToWelcome(benchmark::State& state) {
  Rig rig;
  std::map<PathTaken, double> start_ms, change_ms;
  for (auto _ : state) {
    double round_s = 0;
    for (PathTaken path : {PathTaken::Direct, PathTaken::Punched, PathTaken::Relayed}) {
      auto started = Clock::now();
      if (!rig.connect(path)) {
        state.SkipWithError("a phone did not get its Welcome over its path");
        return;
      }
      const std::chrono::duration<double> start = Clock::now() - started;
      started = Clock::now();
      if (!rig.change_network(path)) {
        state.SkipWithError("no Welcome after the network change");
        return;
      }
      const std::chrono::duration<double> change = Clock::now() - started;
      round_s += change.count();
      start_ms[path] += start.count() * 1000;
      change_ms[path] += change.count() * 1000;
      rig.stop(path);
    }
    state.SetIterationTime(round_s);
  }
  const double n = static_cast<double>(state.iterations());
  const std::pair<PathTaken, const char*> names[] = {
      {PathTaken::Direct, "direct"}, {PathTaken::Punched, "punched"}, {PathTaken::Relayed, "relayed"}};
  for (const auto& [path, name] : names) {
    state.counters[std::string(name) + "_change_ms"] = change_ms[path] / n;
    state.counters[std::string(name) + "_start_ms"] = start_ms[path] / n;
    state.counters[std::string(name) + "_change_per_start"] = change_ms[path] / start_ms[path];
  }
}
BENCHMARK(BM_NetworkChangeToWelcome)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_FetchRelayedAgainstDirect(benchmark::State& state) {
  Rig rig;
  std::map<PathTaken, double> seconds;
  for (auto _ : state) {
    double round_s = 0;
    for (PathTaken path : {PathTaken::Direct, PathTaken::Relayed}) {
      if (!rig.connect(path)) {
        state.SkipWithError("a phone did not connect over its path");
        return;
      }
      const auto started = Clock::now();
      if (!rig.fetch(path)) {
        state.SkipWithError("the fetch failed");
        return;
      }
      const std::chrono::duration<double> took = Clock::now() - started;
      round_s += took.count();
      seconds[path] += took.count();
      rig.stop(path);
    }
    state.SetIterationTime(round_s);
  }
  const double mib = static_cast<double>(kFetchBytes) / (1 << 20) * static_cast<double>(state.iterations());
  state.counters["direct_MiB_s"] = mib / seconds[PathTaken::Direct];
  state.counters["relayed_MiB_s"] = mib / seconds[PathTaken::Relayed];
  state.counters["relayed_per_direct"] = seconds[PathTaken::Direct] / seconds[PathTaken::Relayed];
}
BENCHMARK(BM_FetchRelayedAgainstDirect)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tarvo_bench::main(argc, argv, [] {});
}
