// The agent host's output turned into stored, broadcast events by the Server
// core, with a stand-in host (`cat` of a named pipe this program writes):
//   - host line → event at a broadcast subscriber, p50/p99 at a steady 10,
//     100 and 1000 lines per second;
//   - the highest sustained rate, against a bare write + fsync loop of the
//     same frame sizes in the same state directory;
//   - the cost of one state report with 100 conversations of 10 000 events.
//
// Run: bench_agent_bench [--benchmark_filter=...]. Everything it writes is
// under a temporary directory removed at exit.
#include "bench/support/bench_main.hpp"
#include "kernel/src/messages/messages.hpp"
#include "server/src/session/session.hpp"
#include "server/src/store.hpp"
#include "server/tests/support/test_server.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

namespace {

namespace asio = boost::asio;
using kernel::messages::ConversationId;
using kernel::messages::Event;
using kernel::messages::EventKind;
using tarvo_test::TempDir;
using tarvo_test::TestServer;
using Clock = std::chrono::steady_clock;

/// The text of every measured event: the size of a typical streamed piece.
const std::string kPiece(96, 't');

using tarvo_bench::micros;
using tarvo_bench::percentiles;

/// When each measured event reached the subscriber, in order.
struct Arrivals {
  explicit Arrivals(std::size_t room) : at(room) {}
  std::vector<Clock::time_point> at;
  std::atomic<std::size_t> count{0};
  std::atomic<bool> lagged{false};
};

/// A broadcast subscriber that notes the arrival of every TextDelta.
asio::awaitable<void> subscribe(kernel::runtime::BroadcastReceiver<server::session::EventEntry> rx,
                                std::shared_ptr<Arrivals> arrivals) {
  for (;;) {
    auto r = co_await rx.recv();
    if (r.is_closed()) co_return;
    if (r.is_lagged()) {
      arrivals->lagged = true;
      continue;
    }
    if (!r->second->kind.get_if<EventKind::TextDelta>()) continue;
    auto n = arrivals->count.load();
    if (n < arrivals->at.size()) arrivals->at[n] = Clock::now();
    arrivals->count = n + 1;
  }
}

/// A Server core whose agent host passes on what this program writes to a
/// named pipe, with one conversation its lines name.
struct HostRig {
  HostRig() {
    pipe = dir.path() / "host.pipe";
    if (::mkfifo(pipe.c_str(), 0600) != 0) throw std::runtime_error("mkfifo");
    tarvo_test::ServerSetup setup;
    setup.agent_command = {"cat", pipe.string()};
    setup.seed = [this](server::store::Store& s) { id = *s.create(1); };
    server.emplace(std::move(setup), &dir, &runtime);
    // The host opens its end once it runs; until then there is no reader.
    tarvo_test::eventually([&] {
      fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0;
    });
    if (fd < 0) throw std::runtime_error("the stand-in host did not open its pipe");
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    line_for = fmt::format("{{\"type\":\"text\",\"conversation\":\"{}\",\"text\":\"{}\"}}\n",
                           server::session::hex(id), kPiece);
    write_line("{\"type\":\"ready\",\"version\":\"bench\"}\n");
  }
  ~HostRig() {
    server.reset();  // kills the host before its pipe closes, so it is not restarted
    if (fd >= 0) ::close(fd);
  }

  void write_line(const std::string& line) {
    for (std::size_t at = 0; at < line.size();) {
      auto n = ::write(fd, line.data() + at, line.size() - at);
      if (n <= 0) throw std::runtime_error("write to the host pipe");
      at += std::size_t(n);
    }
  }

  /// Starts a subscriber expecting `n` events.
  std::shared_ptr<Arrivals> subscriber(std::size_t n) {
    auto a = std::make_shared<Arrivals>(n);
    task = kernel::runtime::spawn(runtime.executor(), subscribe(server->core().events.subscribe(), a));
    return a;
  }
  bool wait_for(const Arrivals& a, std::size_t n, std::chrono::seconds limit = std::chrono::seconds(120)) {
    return tarvo_test::eventually([&] { return a.count.load() >= n; }, limit);
  }

  kernel::runtime::Runtime runtime{4};
  TempDir dir{"agent-bench"};
  std::filesystem::path pipe;
  ConversationId id{};
  std::optional<TestServer> server;
  int fd = -1;
  std::string line_for;
  kernel::runtime::Task task;
};

HostRig* host_rig = nullptr;
HostRig& host() {
  if (!host_rig) host_rig = new HostRig();
  return *host_rig;
}

/// Lines at a steady range(0) per second; latency from the write of a line
/// to its event at a subscriber (each event stored and flushed first).
void BM_HostLineToEvent(benchmark::State& state) {
  const double rate = double(state.range(0));
  auto& h = host();
  const std::size_t n = std::size_t(std::clamp(rate * 3, 40.0, 3000.0));
  for (auto _ : state) {
    auto arrivals = h.subscriber(n);
    std::vector<Clock::time_point> sent(n);
    auto start = Clock::now();
    for (std::size_t i = 0; i < n; ++i) {
      std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(double(i) / rate)));
      sent[i] = Clock::now();
      h.write_line(h.line_for);
    }
    bool all = h.wait_for(*arrivals, n);
    h.task.abort();
    if (!all || arrivals->lagged) {
      state.SkipWithError("events missing at the subscriber");
      break;
    }
    std::vector<double> samples;
    for (std::size_t i = 0; i < n; ++i) samples.push_back(micros(arrivals->at[i] - sent[i]));
    percentiles(state, std::move(samples));
    state.counters["events"] = double(n);
  }
}
BENCHMARK(BM_HostLineToEvent)->ArgName("per_s")->Arg(10)->Arg(100)->Arg(1000)->Iterations(1)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

/// As many lines as the pipe takes; events per second at the subscriber,
/// against write + fsync of the same frames to a file beside the store's.
void BM_HostSustainedRateVsWriteFsync(benchmark::State& state) {
  auto& h = host();
  const std::size_t n = std::size_t(state.range(0));
  auto frame = server::store::event_frame(Event{1, EventKind::TextDelta{kPiece}});
  if (!frame) return state.SkipWithError("no event frame");
  double host_s = 0, bare_s = 0;
  for (auto _ : state) {
    auto arrivals = h.subscriber(n);
    auto start = Clock::now();
    std::thread writer([&] {
      for (std::size_t i = 0; i < n; ++i) h.write_line(h.line_for);
    });
    bool all = h.wait_for(*arrivals, n);
    writer.join();
    h.task.abort();
    if (!all || arrivals->lagged) {
      state.SkipWithError("events missing at the subscriber");
      break;
    }
    host_s += std::chrono::duration<double>(arrivals->at[n - 1] - start).count();

    auto bare = h.server->state_dir() / "bare.frames";
    int fd = ::open(bare.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < n; ++i)
      if (::write(fd, frame->data(), frame->size()) != ssize_t(frame->size()) || ::fsync(fd) != 0) {
        state.SkipWithError("bare write failed");
        break;
      }
    bare_s += std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    std::filesystem::remove(bare);
  }
  const double events = double(n) * double(state.iterations());
  state.counters["host_events_per_s"] = events / host_s;
  state.counters["write_fsync_per_s"] = events / bare_s;
  state.counters["host_over_bare_rate"] = bare_s / host_s;
  state.counters["frame_B"] = double(frame->size());
}
BENCHMARK(BM_HostSustainedRateVsWriteFsync)->Arg(2000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

/// A Server core over a state directory of `conversations` × `events`,
/// written straight to the event files (a store write would flush each).
struct HistoryRig {
  HistoryRig(int conversations, int events) {
    auto state = dir.path() / "state";
    {
      auto store = server::store::Store::open(state);
      if (!store) throw std::runtime_error(store.error().full());
      for (int c = 0; c < conversations; ++c) {
        auto id = store->create(1);
        if (!id) throw std::runtime_error(id.error().full());
        std::vector<std::uint8_t> all;
        for (int e = 0; e < events; ++e) {
          std::uint64_t seq = std::uint64_t(e) + 1;
          EventKind kind;
          switch (e % 10) {
            case 0: kind = EventKind::PromptAccepted{"udělej to", std::uint32_t(e), 0}; break;
            case 1: kind = EventKind::ToolStarted{"Bash", "ls"}; break;
            case 2: kind = EventKind::ToolFinished{0, "hotovo"}; break;
            case 9: kind = EventKind::TurnFinished{"shrnutí"}; break;
            default: kind = EventKind::TextDelta{kPiece}; break;
          }
          auto f = server::store::event_frame(Event{seq, std::move(kind)});
          all.insert(all.end(), f->begin(), f->end());
        }
        std::ofstream(store->conversation_dir(*id) / "events.frames", std::ios::binary | std::ios::app)
            .write(reinterpret_cast<const char*>(all.data()), std::streamsize(all.size()));
      }
    }
    tarvo_test::ServerSetup setup;
    setup.agent_command = {"sleep", "100000"};  // a host that is there and says nothing
    auto t = Clock::now();
    server.emplace(std::move(setup), &dir, &runtime);
    open_s = std::chrono::duration<double>(Clock::now() - t).count();
  }

  kernel::runtime::Runtime runtime{4};
  TempDir dir{"agent-bench-history"};
  std::optional<TestServer> server;
  double open_s = 0;
};

/// One state report (built and published) with range(0) conversations of
/// range(1) events each.
void BM_StateReport(benchmark::State& state) {
  HistoryRig rig(int(state.range(0)), int(state.range(1)));
  auto& core = rig.server->core();
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = Clock::now();
    rig.server->run(core.report_state());
    samples.push_back(micros(Clock::now() - t0));
  }
  state.counters["store_open_s"] = rig.open_s;
  percentiles(state, std::move(samples));
}
BENCHMARK(BM_StateReport)->Args({100, 10000})->Iterations(2000)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return tarvo_bench::main(argc, argv, [] { delete host_rig; });
}
