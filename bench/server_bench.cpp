// The Server core over real QUIC on loopback, seen from a paired Client:
//   - Ping round trips on an idle channel and while a Documents download
//     keeps the same channel saturated (with the download's rate);
//   - Ping round trips while the Server rescans a 100 000-file tree back to
//     back and the Client reads a 1 GiB document, against the same Server
//     idle, in one run (the ratio of both percentiles);
//   - a paired Client's whole way in: handshake, Hello, Welcome;
//   - Preview tunnel throughput from a local application, against the same
//     bytes copied straight over a loopback TCP connection.
//
// Run: bench_server_bench [--benchmark_filter=...]. The state and working
// directories (keys included) are removed at exit.
#include "bench/support/bench_main.hpp"
#include "kernel/src/messages/messages.hpp"
#include "server/tests/support/test_client.hpp"
#include "server/tests/support/test_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using kernel::messages::Control;
using kernel::messages::DocumentMsg;
using kernel::messages::PreviewMsg;
using kernel::messages::StreamKind;
using tarvo_test::ClientStream;
using tarvo_test::TempDir;
using tarvo_test::TestClient;
using tarvo_test::TestServer;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kDocumentSize = 32u << 20;
constexpr std::size_t kHugeDocumentSize = std::size_t(1) << 30;
constexpr int kTreeDirs = 1000;
constexpr int kTreeFilesPerDir = 100;

using tarvo_bench::micros;
using tarvo_bench::p50_p99;
using tarvo_bench::percentiles;

/// A Markdown text of `size` bytes: lines of 64.
std::string lines_of(std::size_t size) {
  std::string text(size, 'x');
  for (std::size_t i = 0; i < text.size(); i += 64) text[i] = '\n';
  return text;
}

/// One Server core with a paired Client's identity, for the whole run.
struct Rig {
  /// `fill` makes the working directory's content before the Server's
  /// first scan; `configure` may change the settings; `threads` as `Runtime`.
  explicit Rig(const std::function<void(const std::filesystem::path&)>& fill,
               std::function<void(server::settings::Settings&)> configure = {}, unsigned threads = 4)
      : runtime(threads) {
    fill(dir.path() / "work");
    client.emplace(dir.path() / "client");
    tarvo_test::ServerSetup setup;
    setup.seed = [fp = client->fingerprint()](server::store::Store& s) { (void)s.add_client(fp, "telefon", 1); };
    setup.configure = std::move(configure);
    server.emplace(std::move(setup), &dir, &runtime);
    server->listen();
  }
  ~Rig() {
    if (client) client->close();
    client.reset();
    server.reset();
  }

  template <typename T>
  T run(asio::awaitable<T> work) {
    return runtime.block_on(std::move(work));
  }

  /// Dials the Server and says Hello: the Control stream, or an error.
  kernel::Result<ClientStream> connect() {
    client->close();
    return run([](Rig& r) -> asio::awaitable<kernel::Result<ClientStream>> {
      if (auto c = co_await r.client->connect(r.server->address(), r.server->fingerprint()); !c)
        co_return std::move(c).error();
      auto s = co_await r.client->open(StreamKind::Control);
      if (!s) co_return std::move(s).error();
      const Control hello = tarvo_test::hello();
      if (auto w = co_await s->send(hello); !w) co_return std::move(w).error();
      auto answer = co_await s->answer();
      if (!answer) co_return std::move(answer).error();
      if (!answer->get_if<Control::Welcome>()) co_return kernel::Error(answer->debug());
      co_return std::move(*s);
    }(*this));
  }

  kernel::runtime::Runtime runtime;
  TempDir dir{"server-bench"};
  std::optional<TestClient> client;
  std::optional<TestServer> server;
};

Rig* the_rig = nullptr;
Rig& rig() {
  if (!the_rig)
    the_rig = new Rig([](const std::filesystem::path& work) { tarvo_test::write(work / "big.md", lines_of(kDocumentSize)); });
  return *the_rig;
}

/// A Server on 100 000 small documents in 1 000 directories and one of
/// 1 GiB, with one worker per logical processor like the executable. The
/// files are flushed to the disk before the first scan, so no timed part
/// shares the disk with their write-back.
Rig* the_busy_rig = nullptr;
Rig& busy_rig() {
  if (!the_busy_rig)
    the_busy_rig = new Rig(
        [](const std::filesystem::path& work) {
          for (int d = 0; d < kTreeDirs; ++d) {
            auto dir = work / fmt::format("g{:02}", d / 100) / fmt::format("d{:03}", d);
            std::filesystem::create_directories(dir);
            for (int f = 0; f < kTreeFilesPerDir; ++f)
              std::ofstream(dir / fmt::format("f{:03}.md", f)) << fmt::format("# dokument {} {}\n", d, f);
          }
          std::ofstream huge(work / "huge.md", std::ios::binary);
          const std::string block = lines_of(8u << 20);
          for (std::size_t done = 0; done < kHugeDocumentSize; done += block.size()) huge << block;
          huge.close();
          ::sync();
        },
        // Documents over the default limit are only listed, not served.
        [](server::settings::Settings& s) { s.mirror.document_limit = 2 * kHugeDocumentSize; }, 0);
  return *the_busy_rig;
}

/// What the download behind the Ping measurement reports.
struct Load {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::atomic<std::uint64_t> bytes{0};
};

/// The hash the Server lists for a document of the root.
asio::awaitable<std::optional<kernel::messages::Hash>> document_hash(ClientStream& docs, std::string name) {
  using M = DocumentMsg;
  // Messages are built before each co_await: g++ 12 mishandles temporaries inside it.
  const M list(M::NodeRequest{""});
  auto sent = co_await docs.send(list);
  if (!sent) co_return std::nullopt;
  auto node = co_await docs.next<M>();
  if (!node || !node->get_if<M::Node>()) co_return std::nullopt;
  for (const auto& item : node->get_if<M::Node>()->items)
    if (item.name == name) co_return item.hash;
  co_return std::nullopt;
}

/// Reads a document of the root whole, counting its bytes; false on a failure.
asio::awaitable<bool> read_document(ClientStream& docs, const DocumentMsg& request, Load& load) {
  using M = DocumentMsg;
  if (!co_await docs.send(request)) co_return false;
  for (;;) {
    auto m = co_await docs.next<M>();
    if (!m) co_return false;
    const auto* chunk = m->get_if<M::DocChunk>();
    if (!chunk) co_return m->get_if<M::DocEnd>() != nullptr;
    load.bytes += chunk->data.size();
  }
}

/// Downloads the document `name` until told to stop, or only once.
asio::awaitable<void> download_loop(ClientStream docs, std::shared_ptr<Load> load, std::string name = "big.md",
                                    bool once = false) {
  using M = DocumentMsg;
  auto hash = co_await document_hash(docs, name);
  bool ok = hash.has_value();
  const M request(M::DocRequest{name, hash.value_or(kernel::messages::Hash{}), 0});
  while (ok && !load->stop) {
    ok = co_await read_document(docs, request, *load);
    if (once) break;
  }
  if (!ok) load->failed = true;
  auto finished = co_await docs.finish();
  (void)finished;
}

/// One Ping → Pong on the Control stream: its round trip, or nothing.
std::optional<double> ping_once(Rig& r, ClientStream& control) {
  auto t0 = Clock::now();
  auto pong = r.run([](ClientStream& s) -> asio::awaitable<kernel::Result<Control>> {
    const Control ping(Control::Ping{});
    if (auto w = co_await s.send(ping); !w) co_return std::move(w).error();
    co_return co_await s.answer();
  }(control));
  double us = micros(Clock::now() - t0);
  if (!pong || !pong->get_if<Control::Pong>()) return std::nullopt;
  return us;
}

/// Ping → Pong on the Control stream; range(0) 1: while a Documents download
/// runs on the same channel.
void BM_PingRoundTrip(benchmark::State& state) {
  auto& r = rig();
  auto control = r.connect();
  if (!control) return state.SkipWithError(control.error().full().c_str());
  auto load = std::make_shared<Load>();
  kernel::runtime::Task downloading;
  if (state.range(0)) {
    auto docs = r.run(r.client->open(StreamKind::Documents));
    if (!docs) return state.SkipWithError(docs.error().full().c_str());
    downloading = kernel::runtime::spawn(r.runtime.executor(), download_loop(std::move(*docs), load));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the download ramp up
  }
  std::vector<double> samples;
  auto start_bytes = load->bytes.load();
  auto started = Clock::now();
  for (auto _ : state) {
    auto us = ping_once(r, *control);
    if (!us) {
      state.SkipWithError("no Pong");
      break;
    }
    samples.push_back(*us);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  load->stop = true;
  if (state.range(0)) {
    state.counters["documents_MiB_per_s"] = double(load->bytes.load() - start_bytes) / (1 << 20) / seconds;
    r.run(downloading.join());
    if (load->failed) state.SkipWithError("the Documents download failed");
  }
  percentiles(state, std::move(samples));
}
BENCHMARK(BM_PingRoundTrip)->ArgName("documents_load")->Arg(0)->Arg(1)->Iterations(2000)
    ->Unit(benchmark::kMicrosecond)->UseRealTime();

/// Ping round trips on an idle Server, then while it rescans its 100 000
/// files back to back and the Client reads the 1 GiB document on the same
/// channel (until the read and at least one rescan have ended), each
/// iteration both; the counters give both percentiles and their ratios.
void BM_PingWhileRescanAndHugeRead(benchmark::State& state) {
  constexpr int kIdlePings = 2000;
  auto& r = busy_rig();
  auto control = r.connect();
  if (!control) return state.SkipWithError(control.error().full().c_str());
  std::vector<double> idle, busy;
  std::uint64_t rescans = 0, read_bytes = 0;
  double busy_s = 0;
  for (auto _ : state) {
    for (int i = 0; i < kIdlePings; ++i) {
      auto us = ping_once(r, *control);
      if (!us) return state.SkipWithError("no Pong");
      idle.push_back(*us);
    }
    auto docs = r.run(r.client->open(StreamKind::Documents));
    if (!docs) return state.SkipWithError(docs.error().full().c_str());
    auto load = std::make_shared<Load>();
    auto scans = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto started = Clock::now();
    auto reading = kernel::runtime::spawn(r.runtime.executor(), download_loop(std::move(*docs), load, "huge.md", true));
    auto rescanning = kernel::runtime::spawn(
        r.runtime.executor(),
        [](server::documents::Scanner scanner, std::shared_ptr<Load> load,
           std::shared_ptr<std::atomic<std::uint64_t>> scans) -> asio::awaitable<void> {
          while (!load->stop) {
            if (!co_await scanner.recompute()) load->failed = true;
            ++*scans;
          }
        }(r.server->core().scanner, load, scans));
    while (!reading.finished() || scans->load() == 0) {
      auto us = ping_once(r, *control);
      if (!us) {
        load->failed = true;
        break;
      }
      busy.push_back(*us);
    }
    busy_s += std::chrono::duration<double>(Clock::now() - started).count();
    load->stop = true;
    r.run(reading.join());
    r.run(rescanning.join());
    if (load->failed || load->bytes != kHugeDocumentSize) return state.SkipWithError("the rescans or the read failed");
    rescans += scans->load();
    read_bytes += load->bytes;
  }
  auto [idle50, idle99] = p50_p99(std::move(idle));
  auto [busy50, busy99] = p50_p99(std::move(busy));
  state.counters["idle_p50_us"] = idle50;
  state.counters["idle_p99_us"] = idle99;
  state.counters["busy_p50_us"] = busy50;
  state.counters["busy_p99_us"] = busy99;
  state.counters["p50_busy_over_idle"] = busy50 / idle50;
  state.counters["p99_busy_over_idle"] = busy99 / idle99;
  state.counters["rescans_per_s"] = double(rescans) / busy_s;
  state.counters["read_MiB_per_s"] = double(read_bytes) / (1 << 20) / busy_s;
  r.client->close();
}
BENCHMARK(BM_PingWhileRescanAndHugeRead)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

/// A paired Client from nothing to Welcome: handshake, Control stream, Hello.
void BM_HandshakeHelloWelcome(benchmark::State& state) {
  auto& r = rig();
  std::vector<double> samples;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto control = r.connect();
    samples.push_back(micros(Clock::now() - t0));
    if (!control) {
      state.SkipWithError(control.error().full().c_str());
      break;
    }
  }
  r.client->close();
  percentiles(state, std::move(samples));
}
BENCHMARK(BM_HandshakeHelloWelcome)->Iterations(200)->Unit(benchmark::kMicrosecond)->UseRealTime();

/// A local web application: every connection gets `size` bytes, then the end.
class Source {
 public:
  explicit Source(std::size_t size) : acceptor_(io_), body_(size, 'b') {
    // The tunnel tries [::1] first; an allowed port there, else on 127.0.0.1.
    for (auto address : {asio::ip::make_address("::1"), asio::ip::make_address("127.0.0.1")}) {
      for (std::uint16_t port = 3000; port < 5000 && !acceptor_.is_open(); ++port) {
        boost::system::error_code ec;
        tcp::endpoint at(address, port);
        acceptor_.open(at.protocol(), ec);
        if (!ec && address.is_v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor_.bind(at, ec);
        if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
        if (ec) acceptor_.close();
      }
      if (acceptor_.is_open()) break;
    }
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s = acceptor_.accept(ec);
        if (ec) return;
        asio::write(s, asio::buffer(body_), ec);
      }
    });
  }
  ~Source() {
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  bool ok() const { return acceptor_.is_open(); }
  tcp::endpoint endpoint() const { return acceptor_.local_endpoint(); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string body_;
  std::thread thread_;
};

/// The bytes a Preview stream brings from `port` (PreviewOpened included).
asio::awaitable<std::size_t> through_tunnel(TestClient& client, std::uint16_t port) {
  auto s = co_await client.open(StreamKind::Preview);
  if (!s) co_return 0;
  const PreviewMsg open(PreviewMsg::PreviewOpen{port});
  if (!co_await s->send(open) || !co_await s->finish()) co_return 0;
  std::size_t got = 0;
  for (;;) {
    auto b = co_await s->reader().next_bytes();
    if (!b || !*b) co_return got;
    got += (*b)->size();
  }
}

/// The bytes a direct connection to the application brings.
std::size_t direct(const tcp::endpoint& at) {
  asio::io_context io;
  tcp::socket s(io);
  s.connect(at);
  std::vector<char> buf(65536);
  std::size_t got = 0;
  boost::system::error_code ec;
  while (!ec) got += s.read_some(asio::buffer(buf), ec);
  return got;
}

/// range(0) MiB from a local application through the tunnel, alternated with
/// the same bytes over a direct TCP connection.
void BM_TunnelVsDirectTcp(benchmark::State& state) {
  const std::size_t size = std::size_t(state.range(0)) << 20;
  auto& r = rig();
  Source app(size);
  if (!app.ok()) return state.SkipWithError("no free allowed port for the application");
  auto control = r.connect();
  if (!control) return state.SkipWithError(control.error().full().c_str());
  double tunnel_s = 0, direct_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto got = r.run(through_tunnel(*r.client, app.endpoint().port()));
    auto t1 = Clock::now();
    auto plain = direct(app.endpoint());
    auto t2 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    tunnel_s += std::chrono::duration<double>(t1 - t0).count();
    direct_s += std::chrono::duration<double>(t2 - t1).count();
    if (got != size + 3 || plain != size) {
      state.SkipWithError("short transfer");
      break;
    }
  }
  const double mib = double(size >> 20) * double(state.iterations());
  state.counters["tunnel_MiB_per_s"] = mib / tunnel_s;
  state.counters["direct_MiB_per_s"] = mib / direct_s;
  state.counters["tunnel_over_direct_time"] = tunnel_s / direct_s;
  r.client->close();
}
BENCHMARK(BM_TunnelVsDirectTcp)->Arg(256)->Iterations(3)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
  return tarvo_bench::main(argc, argv, [] {
    delete the_rig;
    delete the_busy_rig;
  });
}
