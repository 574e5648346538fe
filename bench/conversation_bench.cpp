// Conversation streams over real QUIC on loopback against a whole Server core:
// the attach and replay of a 100 000-event conversation (time, the longest
// wait for the store lock while it runs, the growth of peak memory) next to a
// raw copy of the same bytes over one stream, and prompt → first event at the
// Client with the scenario agent host (p50/p99) next to a Ping round trip.
#include "kernel/src/channel.hpp"
#include "kernel/src/runtime.hpp"
#include "server/src/documents.hpp"
#include "server/src/session/session.hpp"
#include "server/src/settings.hpp"
#include "server/src/store.hpp"
#include "server/tests/support/test_client.hpp"
#include "server/tests/support/test_server.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kernel::messages::Control;
using kernel::messages::ConversationId;
using kernel::messages::Conversational;
using kernel::messages::Event;
using kernel::messages::EventKind;
using kernel::messages::StreamKind;
using Clock = std::chrono::steady_clock;

namespace {

// The replay benchmark and the raw-copy reference share both constants, so they move the same
// number of events with the same text: 100 000 × 200 bytes, 20 000 000 bytes before any framing.
constexpr int kEvents = 100000;
constexpr std::size_t kEventText = 200;


/// Reads a "VmXXX:   N kB" line of /proc/self/status, in bytes.
std::uint64_t proc_status(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  // A missing key, or a file that could not be opened, reads as 0 and not as an error.
  return 0;
}
/// Starts a new peak-memory window (Linux: "5" to clear_refs resets VmHWM).
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string fail(const kernel::Error& e) { return fmt::format("{:#}", e); }

/// A Server core on loopback in a temporary state directory, and one paired,
/// welcomed test Client.
class Rig {
 public:
  // Throws on any failed step, so a constructed Rig has a connected Client and an open Control
  // stream.
  Rig(std::vector<std::string> agent_command, bool seed_history) {
    tarvo_test::ServerSetup setup;
    setup.agent_command = std::move(agent_command);
    // Seeding 100 000 events needs no trip to the device per append.
    if (seed_history) setup.store_options.disk = std::make_shared<tarvo_test::NoSyncDisk>();
    // Captures `this` and reads `client_`, which its default member initializer has already built
    // before the constructor body runs.
    setup.seed = [&](server::store::Store& store) {
      if (!store.add_client(client_->fingerprint(), "telefon", 1)) throw std::runtime_error("client");
      if (!seed_history) return;
      // Left empty when no history is seeded, so only callers that passed `seed_history` may use
      // it.
      conversation = *store.create(1);
      std::string text(kEventText, 'x');
      for (int i = 0; i < kEvents; ++i)
        if (!store.write_event(*conversation, EventKind::TextDelta{text}, 1)) throw std::runtime_error("seed");
    };
    server_.emplace(std::move(setup), &dir_);
    server_->listen();
    auto connected = run(client_->connect(server_->address(), server_->fingerprint()));
    if (!connected) throw std::runtime_error(fail(connected.error()));
    auto control = run(client_->welcome());
    if (!control) throw std::runtime_error(fail(control.error()));
    control_.emplace(std::move(*control));
  }
  // Members would otherwise go in reverse order of declaration, the Server before the Client. Here
  // the stream goes first, then the channel and the Client, and the Server last, because its
  // runtime carries the Client's work too. The directory outlives them all.
  ~Rig() {
    control_.reset();
    client_->close();
    client_.reset();
    server_.reset();
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    // Blocks the benchmark thread until the work is done. Client coroutines also go through the
    // Server's runtime, so `server_` has to exist for any of them.
    return server_->run(std::move(work));
  }

  tarvo_test::ClientStream stream(StreamKind kind = StreamKind::Conversation) {
    auto s = run(client_->open(kind));
    if (!s) throw std::runtime_error(fail(s.error()));
    return std::move(*s);
  }

  server::session::Server& core() { return server_->core(); }
  kernel::runtime::Runtime& runtime() { return server_->runtime(); }
  tarvo_test::ClientStream& control() { return *control_; }
  std::optional<ConversationId> conversation;

 private:
  // Must stay the first member: the initializer of `client_` takes its path, and the Server is
  // given its address.
  tarvo_test::TempDir dir_{"bench"};
  std::optional<tarvo_test::TestClient> client_{dir_.path() / "phone"};
  std::optional<tarvo_test::TestServer> server_;
  std::optional<tarvo_test::ClientStream> control_;
};

/// Takes the store lock over and over while a replay runs; keeps the longest wait.
asio::awaitable<void> probe_store(server::session::Server& core, std::shared_ptr<std::atomic<bool>> done,
                                  std::shared_ptr<std::atomic<std::int64_t>> longest_ns) {
  // The flag is read once per round, so after it is set the task still finishes its current lock
  // and sleep. `core` is a plain reference: the caller has to join this task before the Rig goes
  // away.
  while (!*done) {
    auto before = Clock::now();
    {
      // The inner block drops the lock at its closing brace. Held through the sleep below, it
      // would stall the very replay being measured.
      auto guard = co_await core.store.lock();
    }
    auto waited = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before).count();
    // A separate load and store is enough here, since this task is the sole writer of the value.
    if (waited > *longest_ns) *longest_ns = waited;
    // Caps the probe at about 5000 locks a second, so that it samples the store without crowding
    // it.
    co_await kernel::runtime::sleep_for(std::chrono::microseconds(200));
  }
}

// The history is seeded once, outside the timed loop; each iteration opens a new stream and
// replays from 0. The loop body is timed whole, including the opening of the stream and the wait
// for the probe to end.
void BM_AttachReplay100k(benchmark::State& state) {
  Rig rig({"/no/such/agent-host"}, true);
  std::int64_t longest = 0;
  std::uint64_t peak_growth = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto s = rig.stream();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto longest_ns = std::make_shared<std::atomic<std::int64_t>>(0);
    auto probe = kernel::runtime::spawn(rig.runtime().executor(), probe_store(rig.core(), done, longest_ns));
    // Taken just before the peak is reset, so that the two figures bound the same window. Server
    // and Client live in this one process, and the growth covers both.
    std::uint64_t rss_before = proc_status("VmRSS");
    reset_peak();
    (void)rig.run(s.send(Conversational(Conversational::Attach{rig.conversation, 0})));
    // Read in one task: a trip through block_on per frame would cost more than the replay.
    auto [got, read] = rig.run([](tarvo_test::ClientStream& s) -> asio::awaitable<std::pair<std::uint64_t, std::uint64_t>> {
      std::uint64_t events = 0, body = 0;
      for (;;) {
        auto f = co_await s.reader().next();
        // An error or an early end of the stream only leaves the loop; the event count checked
        // after it reveals the shortfall.
        if (!f || !*f) break;
        body += (*f)->body.size();
        if ((*f)->kind == 2) break;  // Attached
        ++events;
      }
      co_return std::make_pair(events, body);
    }(s));
    bytes += read;
    *done = true;
    // The probe has to be finished before its longest wait is read, and before the next iteration
    // starts another one.
    rig.run(probe.join());
    if (got != kEvents) state.SkipWithError("events missing");
    longest = std::max(longest, longest_ns->load());
    std::uint64_t peak = proc_status("VmHWM");
    // The values are unsigned: a peak of 300 MiB against 310 MiB before must give 0, not wrap
    // round to a huge number.
    peak_growth = std::max(peak_growth, peak > rss_before ? peak - rss_before : 0);
  }
  state.counters["events"] = kEvents;
  state.counters["longest_store_wait_ms"] = static_cast<double>(longest) / 1e6;
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_growth) / 1048576.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
// Real time, because the work runs on the runtime's threads while the benchmark thread mostly
// blocks; its own CPU time would show little of it.
BENCHMARK(BM_AttachReplay100k)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

/// The reference: the event file's bytes copied raw over one QUIC stream.
void BM_RawCopyOfTheSameBytes(benchmark::State& state) {
  kernel::runtime::Runtime runtime(4);
  runtime.run();
  tarvo_test::TempDir dir("bench");
  auto server_id = *kernel::identity::Persistent::load_or_create(dir.path() / "s", "server");
  tarvo_test::TestClient client(dir.path() / "c");
  // One event frame per event, as the replay sends them.
  auto one = *server::store::event_frame(Event{1, EventKind::TextDelta{std::string(kEventText, 'x')}});
  std::vector<std::uint8_t> blob;
  blob.reserve(one.size() * kEvents);
  // Every copy carries event number 1. The reader counts bytes and decodes nothing, so the repeats
  // do no harm.
  for (int i = 0; i < kEvents; ++i) blob.insert(blob.end(), one.begin(), one.end());
  {
    // Port 0 lets the system pick a free port, which the Client then takes from
    // `listener.address()`.
    auto listener = *kernel::channel::Listener::start(runtime.executor(),
                                                      {asio::ip::make_address("127.0.0.1"), 0},
                                                      server_id, kernel::channel::Pairings({client.fingerprint()}));
    auto connect = runtime.block_on(client.connect(*listener.address(), server_id.fingerprint()));
    if (!connect) {
      state.SkipWithError("connect");
      return;
    }
    auto server_channel = runtime.block_on(listener.next());
    auto channel = std::move(**server_channel);
    for (auto _ : state) {
      auto s = runtime.block_on(client.open(StreamKind::Conversation));
      // Must follow the open: `block_on` holds this thread, so waiting first for a stream nobody
      // has opened would never return.
      auto incoming = runtime.block_on(channel.receive());
      // Sends in a task of its own while this thread reads. Writing everything first could stall
      // once QUIC's flow-control window is full. The task holds `blob` by reference and is joined
      // within the iteration.
      auto sending = kernel::runtime::spawn(
          runtime.executor(),
          [](kernel::stream::Writer w, const std::vector<std::uint8_t>& b) -> asio::awaitable<void> {
            for (std::size_t at = 0; at < b.size(); at += 1 << 20) {
              // The last piece may be shorter: 2.5 MiB would go out as 1, 1 and 0.5 MiB.
              std::size_t n = std::min<std::size_t>(1 << 20, b.size() - at);
              if (!co_await w.send_raw(std::span(b.data() + at, n))) co_return;
            }
            (void)co_await w.finish();
          }(std::move(incoming->writer), blob));
      std::size_t got = 0;
      while (got < blob.size()) {
        auto bytes = runtime.block_on(s->reader().next_bytes());
        if (!bytes || !*bytes) break;
        got += (*bytes)->size();
      }
      runtime.block_on(sending.join());
      if (got != blob.size()) state.SkipWithError("copy ended early");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(blob.size() * state.iterations()));
    client.close();
    listener.close();
  }
  runtime.stop();
  runtime.join();
}
BENCHMARK(BM_RawCopyOfTheSameBytes)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Takes a copy, so sorting leaves the caller's samples in their order. The index is p × n rounded
// down and capped at the last element: with 200 samples, p50 reads index 100 and p99 index 198; p
// = 1 would give 200 and is capped to 199.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

/// Prompt → PromptAccepted and → the host's first answer at the Client, event
/// files flushed to the device as in a real run.
void BM_PromptToFirstEvent(benchmark::State& state) {
  std::string host = std::string(TARVO_SOURCE_DIR) + "/server/tests/fixtures/scenario-host.mjs";
  Rig rig({"node", host, fmt::format("tarvo-bench-{}", ::getpid()), "agent", "0"}, false);
  // The host needs a moment to say ready.
  tarvo_test::eventually(
      [&] { return rig.run(rig.core().agent_state()) != kernel::messages::AgentState::Unavailable; },
      std::chrono::seconds(5));
  // The attach and its first reply are done before the loop, which keeps them out of the first
  // prompt's time.
  auto s = rig.stream();
  (void)rig.run(s.send(Conversational(Conversational::Attach{})));
  (void)rig.run(s.next<Conversational>());
  std::vector<double> accepted_us, answer_us, ping_us;
  std::uint32_t request = 0;
  for (auto _ : state) {
    auto began = Clock::now();
    (void)rig.run(s.send(Conversational(Conversational::Prompt{"x", 0, ++request, false, "", ""})));
    // Reads on to the end of the turn even after the answer has come, so that the next prompt does
    // not meet events left over from this one.
    for (;;) {
      auto m = rig.run(s.next<Conversational>());
      if (!m) {
        state.SkipWithError("no event");
        return;
      }
      auto* e = m->get_if<Event>();
      if (!e) continue;
      auto us = std::chrono::duration<double, std::micro>(Clock::now() - began).count();
      if (e->kind.get_if<EventKind::PromptAccepted>()) accepted_us.push_back(us);
      if (e->kind.get_if<EventKind::TextDelta>()) answer_us.push_back(us);
      if (e->kind.get_if<EventKind::TurnFinished>()) break;
    }
    // The Ping is the yardstick for one round trip to the same Server; pausing keeps it out of the
    // reported iteration time.
    state.PauseTiming();
    auto ping = Clock::now();
    (void)rig.run(rig.control().send(Control(Control::Ping{})));
    (void)rig.run(rig.control().answer());
    ping_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - ping).count());
    state.ResumeTiming();
  }
  state.counters["accepted_p50_us"] = percentile(accepted_us, 0.50);
  state.counters["accepted_p99_us"] = percentile(accepted_us, 0.99);
  state.counters["answer_p50_us"] = percentile(answer_us, 0.50);
  state.counters["answer_p99_us"] = percentile(answer_us, 0.99);
  state.counters["ping_p50_us"] = percentile(ping_us, 0.50);
  // The floor of 1 µs avoids a division by zero when there are no Ping samples.
  state.counters["answer_vs_ping_p50"] = percentile(answer_us, 0.50) / std::max(1.0, percentile(ping_us, 0.50));
}
BENCHMARK(BM_PromptToFirstEvent)->Unit(benchmark::kMicrosecond)->Iterations(200)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
