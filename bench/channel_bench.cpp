// Pinned QUIC channels on loopback: one-stream throughput, handshakes per
// second, and the round trip of a Control-priority stream while a
// Documents-priority stream saturates the link.
//
// bench/quic_compare.sh runs the download benchmark next to the ngtcp2 example
// programs for the comparison figure.
#include "bench/support/bench_main.hpp"
#include "kernel/src/channel.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;
using asio::ip::udp;
using kernel::channel::Channel;
using kernel::channel::Listener;
using kernel::channel::Pairings;
using kernel::identity::Persistent;
using Bytes = std::vector<std::uint8_t>;

namespace {

const udp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

/// One Server and one Client endpoint on loopback, on a shared run time.
class Rig {
 public:
  Rig() : work_(asio::make_work_guard(io_)) {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-bench-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());
    server_id_ = *Persistent::load_or_create(dir / "s", "server");
    client_id_ = *Persistent::load_or_create(dir / "c", "client");
    // The identities are in memory now; their private keys must not stay on disk.
    std::error_code ec;
    fs::remove_all(dir, ec);
    unsigned threads = std::max(2u, std::min(4u, std::thread::hardware_concurrency()));
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    listener_.emplace(*Listener::start(io_.get_executor(), kLoopback, server_id_,
                                       Pairings({client_id_.fingerprint()})));
    udp::socket s(io_.get_executor(), kLoopback);
    client_ = *kernel::quic::Endpoint::create(io_.get_executor(),
                                              *kernel::socket::SocketWithOwnSend::make(std::move(s)),
                                              std::nullopt);
    config_ = *kernel::channel::client_config(client_id_, server_id_.fingerprint());
  }
  ~Rig() {
    listener_.reset();
    client_.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  template <typename T>
  T run(awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }

  /// A fresh channel: the Client's end and the Server's end.
  std::pair<Channel, Channel> channel() {
    auto address = *listener_->address();
    using Pair = std::pair<Channel, Channel>;
    auto r = run([this, address]() -> awaitable<kernel::Result<Pair>> {
      auto client = co_await kernel::channel::connect(client_, address, config_, "server");
      if (!client) co_return std::move(client).error();
      auto server = co_await listener_->next();
      if (!server || !*server) co_return kernel::Error("bez spojení");
      co_return Pair(std::move(*client), std::move(**server));
    }());
    return std::move(r).value();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  Persistent server_id_, client_id_;
  std::optional<Listener> listener_;
  std::shared_ptr<kernel::quic::Endpoint> client_;
  kernel::quic::ClientConfig config_;
};

Rig& rig() {
  static Rig* r = new Rig();  // lives for the whole run; endpoints end with the process
  return *r;
}

/// Writes `total` bytes and finishes. A coroutine with parameters, not a
/// capturing lambda: a detached task must own what it uses.
awaitable<void> send_bulk(kernel::stream::Writer writer, std::size_t total) {
  Bytes chunk(65536, 0x5a);
  for (std::size_t off = 0; off < total; off += chunk.size())
    co_await writer.send_raw(
        std::span<const std::uint8_t>(chunk).first(std::min(chunk.size(), total - off)));
  co_await writer.finish();
}

/// Echoes whatever arrives until the stream ends.
awaitable<void> echo(kernel::stream::Reader reader, kernel::stream::Writer writer) {
  while (true) {
    auto n = co_await reader.next_bytes();
    if (!n || !*n) co_return;
    if (!co_await writer.send_raw(**n)) co_return;
  }
}

/// Pushes data until told to stop or the stream fails.
awaitable<void> flood(kernel::stream::Writer writer, std::shared_ptr<std::atomic<bool>> stop) {
  Bytes chunk(65536, 0x11);
  while (!*stop && co_await writer.send_raw(chunk)) {
  }
}

/// Reads and drops everything, counting the bytes.
awaitable<void> drain(std::unique_ptr<kernel::byte_stream::RecvStream> recv,
                      std::shared_ptr<std::atomic<std::uint64_t>> count) {
  Bytes buf(65536);
  while (true) {
    auto n = co_await recv->read_some(buf);
    if (!n || *n == 0) co_return;
    *count += *n;
  }
}

/// The Server sends `total` bytes on a stream the Client opened; the Client
/// reads them to the end.
awaitable<std::size_t> download(Channel& client, Channel& server, std::size_t total) {
  auto duplex = co_await client.connection()->open_stream();
  const Bytes kind{0x03};
  co_await duplex->send->write(kind);
  auto incoming = co_await server.receive();
  asio::co_spawn(co_await asio::this_coro::executor, send_bulk(std::move(incoming->writer), total),
                 asio::detached);
  Bytes buf(65536);
  std::size_t got = 0;
  while (true) {
    auto n = co_await duplex->recv->read_some(buf);
    if (!n || *n == 0) break;
    got += *n;
  }
  co_return got;
}

void BM_OneStreamDownload(benchmark::State& state) {
  auto total = static_cast<std::size_t>(state.range(0)) << 20;
  auto [client, server] = rig().channel();
  for (auto _ : state) {
    auto got = rig().run(download(client, server, total));
    if (got != total) state.SkipWithError("short transfer");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  auto stats = rig().listener_->endpoint()->stats();
  state.counters["largest_datagram_B"] = static_cast<double>(stats.largest_datagram_sent);
}
BENCHMARK(BM_OneStreamDownload)->Arg(64)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Handshake(benchmark::State& state) {
  rig();
  for (auto _ : state) {
    auto pair = rig().channel();
    benchmark::DoNotOptimize(pair);
    pair.first.connection()->close();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond)->UseRealTime();

/// Round trips of a one-byte Control message while the Server pushes bulk
/// data on a Documents stream of the same channel.
void BM_ControlLatencyUnderLoad(benchmark::State& state) {
  bool loaded = state.range(0) != 0;
  auto [client, server] = rig().channel();
  auto& r = rig();
  // The Control stream: Client sends one byte, the Server echoes it.
  auto control = r.run([&]() -> awaitable<kernel::byte_stream::Duplex> {
    auto duplex = co_await client.connection()->open_stream();
    const Bytes kind{0x01};
    co_await duplex->send->write(kind);
    co_return std::move(*duplex);
  }());
  auto echoed = r.run(server.receive());
  (void)echoed->writer.set_priority(30);
  asio::co_spawn(r.io_, echo(std::move(echoed->reader), std::move(echoed->writer)), asio::detached);

  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto bulk_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
  // Both ends of the bulk stream stay alive for the whole run: a dropped
  // reader would tell the peer to stop sending.
  std::unique_ptr<kernel::byte_stream::SendStream> bulk_request;
  std::optional<kernel::stream::Reader> bulk_server_reader;
  if (loaded) {
    auto bulk_client = r.run([&]() -> awaitable<kernel::byte_stream::Duplex> {
      auto duplex = co_await client.connection()->open_stream();
      const Bytes kind{0x03};
      co_await duplex->send->write(kind);
      co_return std::move(*duplex);
    }());
    auto bulk = r.run(server.receive());
    (void)bulk->writer.set_priority(0);
    asio::co_spawn(r.io_, flood(std::move(bulk->writer), stop), asio::detached);
    asio::co_spawn(r.io_, drain(std::move(bulk_client.recv), bulk_bytes), asio::detached);
    bulk_request = std::move(bulk_client.send);
    bulk_server_reader.emplace(std::move(bulk->reader));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let the bulk flow ramp up
  }

  std::vector<double> samples;
  auto bulk_start = bulk_bytes->load();
  auto started = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    r.run([&]() -> awaitable<void> {
      const Bytes ping{0x42};
      co_await control.send->write(ping);
      Bytes b(16);
      co_await control.recv->read_some(b);
    }());
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  state.counters["bulk_MiB_per_s"] =
      static_cast<double>(bulk_bytes->load() - bulk_start) / (1 << 20) / seconds;
  *stop = true;
  tarvo_bench::percentiles(state, std::move(samples));
  client.connection()->close();
}
BENCHMARK(BM_ControlLatencyUnderLoad)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(2000);

}  // namespace

BENCHMARK_MAIN();
