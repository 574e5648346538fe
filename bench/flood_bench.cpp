// A peer that floods Pings without reading, against the built `tarvo`
// executable over real QUIC on loopback (UPnP off), in one run:
//   - the Server's resident memory: idle, and its peak while a second paired
//     Client writes Pings as fast as it can for a few seconds on a Control
//     stream it never reads (the Server stops reading it once its answers
//     back up), with the peak as a ratio to the idle figure;
//   - Ping round trips of a well-behaved paired Client (p50/p99), alone and
//     during that flood, with the flood's p99 as a ratio to the lone one;
//   - the paired phone's connect time (handshake to Welcome, p50/p99) alone
//     and while a stranger sends 200 Initials a second from 64 loopback
//     ports, with the flood's p99 as a ratio to the lone one, and what the
//     stranger got back against what it sent;
//   - the Server's resident memory while the phone holds three connections
//     with 99 Documents streams each, every one asking for a 64 MiB document
//     and reading none of it, against its idle figure, and what remains a
//     few seconds after they closed.
// The flood is bounded in time and in bytes. Pin everything to the same
// cores with `taskset -c 0-3 build/bench_flood_bench` (the child inherits
// it). Temporary directories (keys included) are removed at exit.
#include "bench/support/bench_main.hpp"
#include "kernel/src/identity.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/runtime.hpp"
#include "server/src/store.hpp"
#include "server/tests/support/exe.hpp"
#include "server/tests/support/test_client.hpp"
#include "server/tests/support/web_server.hpp"
#include "kernel/tests/support/initial_flood.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kernel::messages::Control;
using kernel::messages::StreamKind;
using tarvo_test::ClientStream;
using tarvo_test::TempDir;
using tarvo_test::TestClient;
using Clock = std::chrono::steady_clock;

constexpr auto kAlone = std::chrono::seconds(3);
constexpr auto kFlood = std::chrono::seconds(4);
/// The flood stops at this many bytes written even if the Server kept reading.
constexpr std::size_t kFloodLimit = std::size_t(1) << 30;
constexpr double kMiB = 1 << 20;

/// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
double status_kib(int pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1));
  return 0;
}

kernel::runtime::Runtime& runtime() {
  static auto* r = [] {
    auto* rt = new kernel::runtime::Runtime(4);
    rt->run();
    return rt;
  }();
  return *r;
}

template <typename T>
T run(asio::awaitable<T> work) {
  return runtime().block_on(std::move(work));
}

/// The `tarvo` executable on an empty working directory with two paired
/// Clients; UPnP off, loopback only.
struct TarvoServer {
  /// With `document_b` bytes in `big.png` of the working directory.
  explicit TarvoServer(std::uint64_t document_b = 0) {
    fs::create_directories(work);
    if (document_b > 0) tarvo_test::write_pattern_file(work / "big.png", document_b);
    {
      auto store = server::store::Store::open(state);
      if (!store) throw std::runtime_error(store.error().full());
      (void)store->add_client(phone.fingerprint(), "telefon", 1);
      (void)store->add_client(flooder.fingerprint(), "zaplava", 1);
    }
    auto id = kernel::identity::Persistent::load_or_create(state, "server");
    if (!id) throw std::runtime_error(id.error().full());
    fingerprint = id->fingerprint();
    std::ofstream(dir.path() / "config.json") << fmt::format(
        R"({{"scan_interval_s": 3600, "agent_command": ["node", "{}/server/tests/fixtures/scripted-host.mjs"]}})",
        TARVO_SOURCE_DIR);
    exe = std::make_unique<tarvo_test::Exe>(
        std::vector<std::string>{"--state-dir", state.string(), "start", "--no-upnp", "--address", "127.0.0.1",
                                 "--port", std::to_string(port), "--dir", work.string(), "--config",
                                 (dir.path() / "config.json").string(), "--log", "warn"},
        dir.path(), std::map<std::string, std::string>{{"NO_COLOR", "1"}, {"TARVO_CLAUDE", "/bin/true"}});
    if (!exe->wait_until_catching_interrupt(std::chrono::seconds(120)))
      throw std::runtime_error("tarvo did not start: " + exe->out() + exe->err());
  }
  ~TarvoServer() {
    exe->signal(SIGINT);
    (void)exe->wait_exit(std::chrono::seconds(30));
  }

  asio::ip::udp::endpoint address() const { return {asio::ip::make_address("127.0.0.1"), port}; }

  TempDir dir{"flood-bench"};
  fs::path work = dir.path() / "work";
  fs::path state = dir.path() / "state";
  TestClient phone{dir.path() / "phone"};
  TestClient flooder{dir.path() / "flooder"};
  std::uint16_t port = tarvo_test::free_udp_port();
  std::string fingerprint;
  std::unique_ptr<tarvo_test::Exe> exe;
};

/// Pings one at a time for `span`, each waiting for its Pong; the round
/// trips in µs, or nothing when one went unanswered.
asio::awaitable<std::optional<std::vector<double>>> pings(ClientStream& s, Clock::duration span) {
  std::vector<double> rtt;
  const Control ping(Control::Ping{});
  for (auto end = Clock::now() + span; Clock::now() < end;) {
    auto t0 = Clock::now();
    if (!co_await s.send(ping)) co_return std::nullopt;
    auto answer = co_await s.answer();
    if (!answer || !answer->get_if<Control::Pong>()) co_return std::nullopt;
    rtt.push_back(tarvo_bench::micros(Clock::now() - t0));
  }
  co_return rtt;
}

/// Pings in 64 KiB writes, never reading, until aborted or `kFloodLimit`.
asio::awaitable<void> flood(ClientStream& s, std::atomic<std::size_t>& written) {
  kernel::stream::Bytes chunk;
  auto ping = *Control(Control::Ping{}).to_frame();
  while (chunk.size() + ping.size() <= 64 * 1024) chunk.insert(chunk.end(), ping.begin(), ping.end());
  while (written < kFloodLimit) {
    if (!co_await s.send_raw(chunk)) co_return;
    written += chunk.size();
  }
}

void BM_PingFloodMemoryAndLatency(benchmark::State& state) {
  TarvoServer server;
  const int pid = server.exe->pid();
  auto phone = run([](TarvoServer& s) -> asio::awaitable<kernel::Result<ClientStream>> {
    if (auto c = co_await s.phone.connect(s.address(), s.fingerprint); !c) co_return std::move(c).error();
    co_return co_await s.phone.welcome();
  }(server));
  if (!phone) return state.SkipWithError(("no channel to tarvo: " + phone.error().full()).c_str());

  std::vector<double> alone, during;
  double idle_kib = 0, peak_kib = 0, written = 0;
  for (auto _ : state) {
    // Alone: the Server settled after the Hello, then the lone Client's pings.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle_kib = status_kib(pid, "VmRSS");
    auto lone = run(pings(*phone, kAlone));
    if (!lone) return state.SkipWithError("a Ping went unanswered alone");
    alone.insert(alone.end(), lone->begin(), lone->end());

    // The flood: a second paired Client, no Hello, a Control stream never read.
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";  // the peak starts again from now
    auto fs = run([](TarvoServer& s) -> asio::awaitable<kernel::Result<ClientStream>> {
      if (auto c = co_await s.flooder.connect(s.address(), s.fingerprint); !c) co_return std::move(c).error();
      co_return co_await s.flooder.open(StreamKind::Control);
    }(server));
    if (!fs) return state.SkipWithError(("no flooding channel: " + fs.error().full()).c_str());
    std::atomic<std::size_t> bytes{0};
    auto task = kernel::runtime::spawn(runtime().executor(), flood(*fs, bytes));
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        peak_kib = std::max(peak_kib, status_kib(pid, "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    auto crowded = run(pings(*phone, kFlood));
    sampling = false;
    sampler.join();
    peak_kib = std::max(peak_kib, status_kib(pid, "VmHWM"));
    written = double(bytes.load());
    task.abort();
    (void)run(task.join());
    server.flooder.close();
    if (!crowded) return state.SkipWithError("a Ping went unanswered during the flood");
    during.insert(during.end(), crowded->begin(), crowded->end());
  }

  auto [alone_p50, alone_p99] = tarvo_bench::p50_p99(alone);
  auto [flood_p50, flood_p99] = tarvo_bench::p50_p99(during);
  state.counters["idle_rss_MiB"] = idle_kib / 1024;
  state.counters["flood_peak_rss_MiB"] = peak_kib / 1024;
  state.counters["peak_over_idle"] = peak_kib / idle_kib;
  state.counters["flood_written_MiB"] = written / kMiB;
  state.counters["alone_p50_us"] = alone_p50;
  state.counters["alone_p99_us"] = alone_p99;
  state.counters["flood_p50_us"] = flood_p50;
  state.counters["flood_p99_us"] = flood_p99;
  state.counters["p99_flood_over_alone"] = flood_p99 / alone_p99;
  state.counters["pings_alone"] = double(alone.size());
  state.counters["pings_flood"] = double(during.size());
  server.phone.close();
}
BENCHMARK(BM_PingFloodMemoryAndLatency)->Iterations(1)->Unit(benchmark::kMillisecond);

/// Connects the phone `n` times, each to its Welcome and closed again; the
/// times in ms, or nothing when one failed.
std::optional<std::vector<double>> connect_times(TarvoServer& server, int n) {
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) {
    auto t0 = Clock::now();
    auto welcomed = run([](TarvoServer& s) -> asio::awaitable<kernel::Result<ClientStream>> {
      if (auto c = co_await s.phone.connect(s.address(), s.fingerprint); !c) co_return std::move(c).error();
      co_return co_await s.phone.welcome();
    }(server));
    if (!welcomed) return std::nullopt;
    ms.push_back(tarvo_bench::micros(Clock::now() - t0) / 1000);
    server.phone.close();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return ms;
}

void BM_ConnectDuringInitialFlood(benchmark::State& state) {
  constexpr int kConnects = 20;
  constexpr int kPerSecond = 200;
  TarvoServer server;
  auto identity = kernel::identity::Persistent::load_or_create(server.dir.path() / "stranger", "client");
  if (!identity) return state.SkipWithError("no stranger identity");
  auto config = kernel::channel::client_config(*identity, server.fingerprint);
  if (!config) return state.SkipWithError("no stranger configuration");
  std::vector<double> alone, during;
  double sent = 0, received = 0;
  for (auto _ : state) {
    auto lone = connect_times(server, kConnects);
    if (!lone) return state.SkipWithError("the phone could not connect alone");
    alone.insert(alone.end(), lone->begin(), lone->end());
    // Enough Initials for the whole flood (20 connects take well under 8 s).
    tarvo_test::InitialFlood flood(server.address(),
                                   tarvo_test::capture_initials(runtime().executor(), *config, 8 * kPerSecond),
                                   kPerSecond);
    // The flood first fills whatever it can.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto crowded = connect_times(server, kConnects);
    flood.stop(std::chrono::milliseconds(1000));
    sent = double(flood.bytes_sent());
    received = double(flood.bytes_received());
    if (!crowded) return state.SkipWithError("the phone could not connect during the flood");
    during.insert(during.end(), crowded->begin(), crowded->end());
  }
  auto [alone_p50, alone_p99] = tarvo_bench::p50_p99(alone);
  auto [flood_p50, flood_p99] = tarvo_bench::p50_p99(during);
  state.counters["alone_p50_ms"] = alone_p50;
  state.counters["alone_p99_ms"] = alone_p99;
  state.counters["flood_p50_ms"] = flood_p50;
  state.counters["flood_p99_ms"] = flood_p99;
  state.counters["p99_flood_over_alone"] = flood_p99 / alone_p99;
  state.counters["flood_sent_KiB"] = sent / 1024;
  state.counters["flood_answered_KiB"] = received / 1024;
  state.counters["answered_over_sent"] = received / sent;
}
BENCHMARK(BM_ConnectDuringInitialFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_UnreadDocumentStreamsMemory(benchmark::State& state) {
  using kernel::messages::DocumentMsg;
  constexpr int kConnections = 3;
  constexpr int kStreams = 99;
  TarvoServer server(std::uint64_t(64) << 20);
  const int pid = server.exe->pid();
  double idle_kib = 0, peak_kib = 0, after_kib = 0;
  for (auto _ : state) {
    // The connections are the phone's own: one Client, one fingerprint. No
    // Hello, so no channel holds the Session and all of them are served.
    std::vector<std::unique_ptr<TestClient>> phones;
    std::vector<ClientStream> held;
    for (int i = 0; i < kConnections; ++i) {
      phones.push_back(std::make_unique<TestClient>(server.dir.path() / "phone"));
      auto connected = run(phones.back()->connect(server.address(), server.fingerprint));
      if (!connected) return state.SkipWithError(("no channel to tarvo: " + connected.error().full()).c_str());
    }
    auto hash = run(tarvo_test::listed_hash(*phones.front(), "big.png"));
    if (!hash) return state.SkipWithError("the document is not listed");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    idle_kib = status_kib(pid, "VmRSS");

    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";
    auto asked = run([](std::vector<std::unique_ptr<TestClient>>& phones, std::vector<ClientStream>& held,
                        kernel::messages::Hash hash) -> asio::awaitable<bool> {
      const DocumentMsg ask(DocumentMsg::DocRequest{"big.png", hash, 0});
      for (auto& c : phones)
        for (int i = 0; i < kStreams; ++i) {
          auto s = co_await c->open(StreamKind::Documents);
          if (!s || !co_await s->send(ask)) co_return false;
          held.push_back(std::move(*s));
        }
      co_return true;
    }(phones, held, *hash));
    if (!asked) return state.SkipWithError("the streams could not be opened");
    for (int i = 0; i < 60; ++i) {
      peak_kib = std::max(peak_kib, status_kib(pid, "VmRSS"));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    peak_kib = std::max(peak_kib, status_kib(pid, "VmHWM"));
    held.clear();
    for (auto& c : phones) c->close();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    after_kib = status_kib(pid, "VmRSS");
  }
  state.counters["idle_rss_MiB"] = idle_kib / 1024;
  state.counters["streams_peak_rss_MiB"] = peak_kib / 1024;
  state.counters["peak_over_idle"] = peak_kib / idle_kib;
  state.counters["growth_MiB"] = (peak_kib - idle_kib) / 1024;
  state.counters["after_close_MiB"] = after_kib / 1024;
}
BENCHMARK(BM_UnreadDocumentStreamsMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo_bench::main(argc, argv, [] {}); }
