// Serving at the speed of the transport: the built `tarvo` executable, seen
// from a paired Client over real QUIC on loopback, against the project's own
// QUIC peer (`bench_quic_peer serve`) sending the same number of bytes over
// one raw stream, in the same run:
//   - a 1 GiB document over the Documents stream: throughput and Server CPU
//     per MiB, each as a ratio to the raw stream's;
//   - the same fetch from a Server with glibc's trimming turned off, as a
//     ratio to the Server as shipped (about 1 when the allocator's setting
//     does not matter);
//   - the replay of 100 000 stored events on Attach, as a rate against the
//     raw stream's for the same bytes, with the Server's peak memory growth.
// The one-core hashing figure against b3sum is BM_FirstScanVsB3sum in
// bench_mirror_bench.
//
// The Client only walks the frames' heads, as little as a Client can do, so
// its share of a shared machine stays that of the raw reference. Pin both
// sides to the same cores with `taskset -c 0-3 build/bench_transport_bench`
// (the children inherit it). Temporary directories (keys included) are
// removed at exit.
#include "bench/support/bench_main.hpp"
#include "kernel/src/frame.hpp"
#include "kernel/src/identity.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/platform.hpp"
#include "server/src/store.hpp"
#include "server/tests/support/exe.hpp"
#include "server/tests/support/test_client.hpp"
#include "server/tests/support/web_server.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using kernel::messages::Conversational;
using kernel::messages::DocumentMsg;
using kernel::messages::StreamKind;
using tarvo_test::ClientStream;
using tarvo_test::TempDir;
using tarvo_test::TestClient;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kDocumentSize = std::uint64_t(1) << 30;
constexpr std::uint64_t kEvents = 100000;
constexpr double kMiB = 1 << 20;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

/// CPU seconds (user + system) a process has used so far.
double cpu_seconds(int pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(in)), {});
  auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double user = 0, system = 0;
  // Fields 3 to 15 follow the name; user time is 14 and system time 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) user = std::stod(field);
    if (i == 15) system = std::stod(field);
  }
  return (user + system) / double(::sysconf(_SC_CLK_TCK));
}

/// A line of /proc/<pid>/status in KiB ("VmRSS", "VmHWM").
double status_kib(int pid, const std::string& key) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(key + ":")) return std::stod(line.substr(key.size() + 1));
  return 0;
}

/// Walks a stream's frames by their heads only, until a frame of `last_kind`
/// (or `error_kind`) has passed whole.
class FrameWalk {
 public:
  FrameWalk(std::uint64_t last_kind, std::uint64_t error_kind) : last_(last_kind), error_(error_kind) {}

  /// Takes the next bytes; true once the last frame has passed.
  bool feed(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty() && !done_) {
      if (body_left_ > 0) {
        auto n = std::min<std::uint64_t>(body_left_, bytes.size());
        body_left_ -= n;
        bytes = bytes.subspan(std::size_t(n));
      } else {
        head_[head_n_++] = bytes[0];
        bytes = bytes.subspan(1);
        auto length = kernel::frame::read_varint(std::span(head_, head_n_));
        auto kind = length ? kernel::frame::read_varint(std::span(head_ + length->used, head_n_ - length->used))
                           : std::nullopt;
        if (!kind) continue;
        head_n_ = 0;
        body_left_ = length->value;
        ++frames_;
        if (kind->value == error_) failed_ = true;
        if (kind->value == last_ || kind->value == error_) ending_ = true;
      }
      if (ending_ && body_left_ == 0) done_ = true;
    }
    return done_;
  }
  std::uint64_t frames() const { return frames_; }
  bool failed() const { return failed_; }

 private:
  std::uint64_t last_, error_;
  std::uint8_t head_[16]{};
  std::size_t head_n_ = 0;
  std::uint64_t body_left_ = 0;
  std::uint64_t frames_ = 0;
  bool ending_ = false, done_ = false, failed_ = false;
};

/// Reads a stream until `walk` has seen its last frame; the bytes read, or nothing.
asio::awaitable<std::optional<std::uint64_t>> walk_stream(ClientStream& s, FrameWalk& walk) {
  std::uint64_t got = 0;
  for (;;) {
    auto bytes = co_await s.reader().next_view();
    if (!bytes || !*bytes) co_return std::nullopt;
    got += (*bytes)->size();
    if (walk.feed(**bytes)) co_return walk.failed() ? std::nullopt : std::optional(got);
  }
}

/// The `tarvo` executable on a working directory and a state directory made
/// by `fill`, with one paired Client; UPnP off, loopback only.
struct TarvoServer {
  TarvoServer(const std::function<void(const fs::path& work, server::store::Store& store)>& fill,
              std::map<std::string, std::string> env = {}) {
    fs::create_directories(work);
    {
      auto store = server::store::Store::open(state);
      if (!store) throw std::runtime_error(store.error().full());
      (void)store->add_client(client.fingerprint(), "telefon", 1);
      fill(work, *store);
    }
    auto id = kernel::identity::Persistent::load_or_create(state, "server");
    if (!id) throw std::runtime_error(id.error().full());
    fingerprint = id->fingerprint();
    // The agent tool counts as logged in (its answer says nothing), so the
    // working directory is served, not the guide; the scripted host stands in.
    std::ofstream(dir.path() / "config.json") << fmt::format(
        R"({{"document_limit_b": {}, "scan_interval_s": 3600, "agent_command": ["node", "{}/server/tests/fixtures/scripted-host.mjs"]}})",
        2 * kDocumentSize, TARVO_SOURCE_DIR);
    env.emplace("NO_COLOR", "1");
    env.emplace("TARVO_CLAUDE", "/bin/true");
    exe = std::make_unique<tarvo_test::Exe>(
        std::vector<std::string>{"--state-dir", state.string(), "start", "--no-upnp", "--address", "127.0.0.1",
                                 "--port", std::to_string(port), "--dir", work.string(), "--config",
                                 (dir.path() / "config.json").string(), "--log", "warn"},
        dir.path(), std::move(env));
    if (!exe->wait_until_catching_interrupt(std::chrono::seconds(120)))
      throw std::runtime_error("tarvo did not start: " + exe->out() + exe->err());
  }
  ~TarvoServer() {
    exe->signal(SIGINT);
    (void)exe->wait_exit(std::chrono::seconds(30));
  }

  asio::ip::udp::endpoint address() const { return {asio::ip::make_address("127.0.0.1"), port}; }

  TempDir dir{"transport-bench"};
  fs::path work = dir.path() / "work";
  fs::path state = dir.path() / "state";
  TestClient client{dir.path() / "client"};
  std::uint16_t port = tarvo_test::free_udp_port();
  std::string fingerprint;
  std::unique_ptr<tarvo_test::Exe> exe;
};

/// `bench_quic_peer serve`: one raw stream of the bytes asked for.
struct RawPeer {
  RawPeer() {
    kernel::platform::SpawnOptions o;
    o.program = std::string(TARVO_BINARY_DIR) + "/bench_quic_peer";
    o.args = {"serve", dir.path().string(), std::to_string(port)};
    o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = false;
    o.die_with_parent = true;
    auto spawned = kernel::platform::spawn(o);
    if (!spawned) throw std::runtime_error(spawned.error().full());
    pid = spawned->pid;
    for (int i = 0; i < 1000 && !fs::exists(dir.path() / "ready"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!fs::exists(dir.path() / "ready")) throw std::runtime_error("bench_quic_peer did not start");
    auto id = kernel::identity::Persistent::load_or_create(dir.path() / "s", "server");
    if (!id) throw std::runtime_error(id.error().full());
    fingerprint = id->fingerprint();
    client.emplace(dir.path() / "c");
  }
  ~RawPeer() {
    client.reset();
    kernel::platform::kill_process(pid);
    (void)kernel::platform::reap(pid);
  }

  asio::ip::udp::endpoint address() const { return {asio::ip::make_address("127.0.0.1"), port}; }

  TempDir dir{"transport-bench-peer"};
  std::uint16_t port = tarvo_test::free_udp_port();
  int pid = -1;
  std::string fingerprint;
  std::optional<TestClient> client;
};

/// One timed transfer: its wall time and the serving process's CPU time.
struct Timed {
  double wall = 0;
  double cpu = 0;
  bool ok = false;
};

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

/// `bytes` over one raw stream from the peer.
Timed raw_fetch(RawPeer& peer, std::uint64_t bytes) {
  double cpu0 = cpu_seconds(peer.pid);
  auto t0 = Clock::now();
  auto got = run([](TestClient& c, std::uint64_t bytes) -> asio::awaitable<std::uint64_t> {
    auto s = co_await c.open_raw(3);
    if (!s) co_return 0;
    std::vector<std::uint8_t> ask;
    for (int i = 7; i >= 0; --i) ask.push_back(std::uint8_t(bytes >> (8 * i)));
    if (!co_await s->send_raw(ask)) co_return 0;
    std::uint64_t n = 0;
    for (;;) {
      auto b = co_await s->reader().next_view();
      if (!b || !*b) co_return n;
      n += (*b)->size();
    }
  }(*peer.client, bytes));
  return {seconds_since(t0), cpu_seconds(peer.pid) - cpu0, got == bytes};
}

/// The whole document over a new Documents stream.
Timed document_fetch(TarvoServer& server, const kernel::messages::Hash& hash) {
  double cpu0 = cpu_seconds(server.exe->pid());
  auto t0 = Clock::now();
  auto got = run([](TestClient& c, kernel::messages::Hash hash) -> asio::awaitable<std::optional<std::uint64_t>> {
    auto s = co_await c.open(StreamKind::Documents);
    if (!s) co_return std::nullopt;
    const DocumentMsg ask(DocumentMsg::DocRequest{"big.md", hash, 0});
    if (!co_await s->send(ask)) co_return std::nullopt;
    FrameWalk walk(7, 13);  // until DocEnd; DocError fails
    auto n = co_await walk_stream(*s, walk);
    (void)co_await s->finish();
    co_return n;
  }(server.client, hash));
  // Chunk frames carry at most 64 KiB and a few bytes of head each.
  return {seconds_since(t0), cpu_seconds(server.exe->pid()) - cpu0, got && *got > kDocumentSize};
}

/// Dials the Server and says Hello; false on failure.
bool dial(TestClient& c, const asio::ip::udp::endpoint& at, const std::string& fingerprint,
          std::optional<ClientStream>& control) {
  return run([](TestClient& c, asio::ip::udp::endpoint at, std::string fp,
                std::optional<ClientStream>& control) -> asio::awaitable<bool> {
    if (!co_await c.connect(at, fp)) co_return false;
    auto w = co_await c.welcome();
    if (!w) co_return false;
    control.emplace(std::move(*w));
    co_return true;
  }(c, at, fingerprint, control));
}

bool dial_raw(TestClient& c, const asio::ip::udp::endpoint& at, const std::string& fingerprint) {
  return run([](TestClient& c, asio::ip::udp::endpoint at, std::string fp) -> asio::awaitable<bool> {
    co_return (co_await c.connect(at, fp)).ok();
  }(c, at, fingerprint));
}

/// A Markdown document of 1 GiB: lines of 64 bytes.
void fill_document(const fs::path& work, server::store::Store&) {
  std::string block(8u << 20, 'x');
  for (std::size_t i = 0; i < block.size(); i += 64) block[i] = '\n';
  std::ofstream out(work / "big.md", std::ios::binary);
  for (std::uint64_t done = 0; done < kDocumentSize; done += block.size()) out << block;
}

/// The 1 GiB document from the Server as shipped, alternated with the same
/// bytes over a raw stream from the peer.
void BM_DocumentFetchVsRawStream(benchmark::State& state) {
  TarvoServer server(fill_document);
  RawPeer peer;
  std::optional<ClientStream> control;
  if (!dial(server.client, server.address(), server.fingerprint, control))
    return state.SkipWithError("no channel to tarvo");
  if (!dial_raw(*peer.client, peer.address(), peer.fingerprint)) return state.SkipWithError("no channel to the peer");
  auto hash = run(tarvo_test::listed_hash(server.client, "big.md"));
  if (!hash) return state.SkipWithError("big.md is not listed");
  Timed doc, raw;
  for (auto _ : state) {
    auto d = document_fetch(server, *hash);
    auto r = raw_fetch(peer, kDocumentSize);
    if (!d.ok || !r.ok) return state.SkipWithError("a transfer failed");
    state.SetIterationTime(d.wall);
    doc.wall += d.wall, doc.cpu += d.cpu, raw.wall += r.wall, raw.cpu += r.cpu;
  }
  const double mib = double(kDocumentSize) / kMiB * double(state.iterations());
  state.counters["documents_MiB_per_s"] = mib / doc.wall;
  state.counters["raw_MiB_per_s"] = mib / raw.wall;
  state.counters["throughput_over_raw"] = raw.wall / doc.wall;
  state.counters["server_cpu_ms_per_MiB"] = doc.cpu * 1000 / mib;
  state.counters["raw_cpu_ms_per_MiB"] = raw.cpu * 1000 / mib;
  state.counters["cpu_per_MiB_over_raw"] = doc.cpu / raw.cpu;
  server.client.close();
}
BENCHMARK(BM_DocumentFetchVsRawStream)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

/// The same fetch from a Server with glibc's trimming turned off, alternated
/// with the Server as shipped.
void BM_DocumentFetchTrimOffVsShipped(benchmark::State& state) {
  TarvoServer shipped(fill_document);
  TarvoServer trim_off(fill_document, {{"GLIBC_TUNABLES", "glibc.malloc.trim_threshold=4398046511104"}});
  std::optional<ClientStream> c1, c2;
  if (!dial(shipped.client, shipped.address(), shipped.fingerprint, c1) ||
      !dial(trim_off.client, trim_off.address(), trim_off.fingerprint, c2))
    return state.SkipWithError("no channel to tarvo");
  auto h1 = run(tarvo_test::listed_hash(shipped.client, "big.md"));
  auto h2 = run(tarvo_test::listed_hash(trim_off.client, "big.md"));
  if (!h1 || !h2) return state.SkipWithError("big.md is not listed");
  Timed a, b;
  for (auto _ : state) {
    auto s = document_fetch(shipped, *h1);
    auto t = document_fetch(trim_off, *h2);
    if (!s.ok || !t.ok) return state.SkipWithError("a transfer failed");
    state.SetIterationTime(s.wall);
    a.wall += s.wall, a.cpu += s.cpu, b.wall += t.wall, b.cpu += t.cpu;
  }
  const double mib = double(kDocumentSize) / kMiB * double(state.iterations());
  state.counters["shipped_MiB_per_s"] = mib / a.wall;
  state.counters["trim_off_MiB_per_s"] = mib / b.wall;
  state.counters["trim_off_speedup"] = a.wall / b.wall;
  state.counters["trim_off_cpu_ratio"] = b.cpu / a.cpu;
  shipped.client.close();
  trim_off.client.close();
}
BENCHMARK(BM_DocumentFetchTrimOffVsShipped)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

/// 100 000 stored text events of about 180 bytes each, as one conversation.
kernel::messages::ConversationId g_conversation{};
std::uint64_t g_replay_bytes = 0;
void fill_conversation(const fs::path&, server::store::Store& store) {
  for (std::size_t i = 0; i < g_conversation.size(); ++i) g_conversation[i] = std::uint8_t(0xa0 + i);
  auto dir = store.conversation_dir(g_conversation);
  fs::create_directories(dir);
  std::ofstream out(dir / "events.frames", std::ios::binary);
  g_replay_bytes = 0;
  for (std::uint64_t seq = 1; seq <= kEvents; ++seq) {
    std::string text = fmt::format("{:>8} ", seq) + std::string(160, char('a' + seq % 26));
    auto frame = server::store::event_frame({seq, kernel::messages::EventKind::TextDelta{std::move(text)}});
    out.write(reinterpret_cast<const char*>(frame->data()), std::streamsize(frame->size()));
    g_replay_bytes += frame->size();
  }
}

/// Attach after 0 on the conversation of 100 000 events, until Attached,
/// alternated with the same bytes over a raw stream.
void BM_ReplayVsRawStream(benchmark::State& state) {
  TarvoServer server(fill_conversation);
  RawPeer peer;
  std::optional<ClientStream> control;
  if (!dial(server.client, server.address(), server.fingerprint, control))
    return state.SkipWithError("no channel to tarvo");
  if (!dial_raw(*peer.client, peer.address(), peer.fingerprint)) return state.SkipWithError("no channel to the peer");
  const int pid = server.exe->pid();
  Timed replay, raw;
  double growth_kib = 0;
  for (auto _ : state) {
    const double rss = status_kib(pid, "VmRSS");
    std::ofstream(fmt::format("/proc/{}/clear_refs", pid)) << "5";  // the peak starts again from now
    double cpu0 = cpu_seconds(pid);
    auto t0 = Clock::now();
    auto frames = run([](TestClient& c) -> asio::awaitable<std::optional<std::uint64_t>> {
      auto s = co_await c.open(StreamKind::Conversation);
      if (!s) co_return std::nullopt;
      const Conversational attach(Conversational::Attach{g_conversation, 0});
      if (!co_await s->send(attach)) co_return std::nullopt;
      FrameWalk walk(2, 0);  // until Attached
      if (!co_await walk_stream(*s, walk)) co_return std::nullopt;
      (void)co_await s->finish();
      co_return walk.frames();
    }(server.client));
    Timed r{seconds_since(t0), cpu_seconds(pid) - cpu0, frames == kEvents + 1};
    growth_kib = std::max(growth_kib, status_kib(pid, "VmHWM") - rss);
    auto base = raw_fetch(peer, g_replay_bytes);
    if (!r.ok || !base.ok) return state.SkipWithError("a transfer failed");
    state.SetIterationTime(r.wall);
    replay.wall += r.wall, replay.cpu += r.cpu, raw.wall += base.wall, raw.cpu += base.cpu;
  }
  const double n = double(state.iterations());
  state.counters["events_per_s"] = double(kEvents) * n / replay.wall;
  state.counters["raw_events_per_s"] = double(kEvents) * n / raw.wall;
  state.counters["rate_over_raw"] = raw.wall / replay.wall;
  state.counters["replay_MiB"] = double(g_replay_bytes) / kMiB;
  state.counters["peak_growth_MiB"] = growth_kib / 1024;
  state.counters["cpu_over_raw"] = replay.cpu / raw.cpu;
  server.client.close();
}
BENCHMARK(BM_ReplayVsRawStream)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return tarvo_bench::main(argc, argv, [] {}); }
