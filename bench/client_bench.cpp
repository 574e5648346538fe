// The Client core against the Server core over real QUIC on loopback:
//   - cold pair-and-sync: a fresh Client storage pairs with a new code and
//     brings a 10 000-document tree into its mirror copy; wall time, and the
//     bytes both ways on the wire (counted by a UDP relay between the two)
//     against the tree's own size;
//   - reconnect: the Server stopped and started again on its port; the time
//     from its listener being up to the Client's Welcome (back-off included),
//     and from the loss of the channel to it.
//
// Run: bench_client_bench [--benchmark_filter=...]. Temporary directories
// (keys included) are removed at exit.
#include "bench/support/bench_main.hpp"
#include "kernel/src/client/client.hpp"
#include "server/src/control/control.hpp"
#include "server/tests/support/phone.hpp"
#include "server/tests/support/test_server.hpp"
#include "server/tests/support/web_server.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::ip::udp;
using kernel::client::KernelEvent;
using kernel::client::Status;
using Clock = std::chrono::steady_clock;

/// Relays UDP datagrams between one Client and the Server and counts their
/// bytes (UDP payloads, both ways).
class CountingRelay {
 public:
  explicit CountingRelay(udp::endpoint server)
      : front_(io_, {asio::ip::make_address("127.0.0.1"), 0}), back_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
        server_(server) {
    from_client();
    from_server();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~CountingRelay() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return front_.local_endpoint().port(); }
  std::uint64_t bytes() const { return bytes_.load(); }
  void reset() { bytes_ = 0; }

 private:
  void from_client() {
    front_.async_receive_from(asio::buffer(up_), client_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      bytes_ += n;
      boost::system::error_code ignored;
      back_.send_to(asio::buffer(up_.data(), n), server_, 0, ignored);
      from_client();
    });
  }
  void from_server() {
    back_.async_receive_from(asio::buffer(down_), from_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      bytes_ += n;
      boost::system::error_code ignored;
      front_.send_to(asio::buffer(down_.data(), n), client_, 0, ignored);
      from_server();
    });
  }

  asio::io_context io_;
  udp::socket front_, back_;
  udp::endpoint server_, client_, from_;
  std::array<std::uint8_t, 65536> up_{}, down_{};
  std::atomic<std::uint64_t> bytes_{0};
  std::thread thread_;
};

/// A fresh Client core paired with a new code of `server`, started.
tarvo_test::Phone pair(tarvo_test::TestServer& server, kernel::runtime::Runtime& runtime, const fs::path& dir,
                       std::uint16_t quic_port) {
  auto answer = server.run(server::control::run(server.shared(), {boost::asio::ip::address_v4::loopback(), quic_port},
                                                   server::control::command::Pair{600}));
  return *tarvo_test::start_phone(runtime, dir, std::get<server::control::response::Pairing>(answer).code);
}

/// Waits until the Server serves no Client, so the next one is not turned away.
void wait_unserved(tarvo_test::TestServer& server) {
  tarvo_test::eventually([&] {
    return server.run([](std::shared_ptr<server::session::Server> s) -> asio::awaitable<bool> {
      auto guard = co_await s->session.lock();
      co_return !guard->has_value();
    }(server.shared()));
  });
}

void BM_ColdPairAndSync(benchmark::State& state) {
  const auto documents = static_cast<std::size_t>(state.range(0));
  tarvo_test::TempDir dir("bench-client");
  std::uint64_t tree_bytes = 0;
  for (std::size_t i = 0; i < documents; ++i) {
    auto text = fmt::format("# Dokument {}\n\n{}\n", i, std::string(150 + i % 200, 'x'));
    tree_bytes += text.size();
    tarvo_test::write(dir.path() / "work" / fmt::format("d{:03}", i / 100) / fmt::format("n{:05}.md", i), text);
  }
  kernel::runtime::Runtime runtime(4);
  runtime.run();
  const std::uint16_t port = tarvo_test::free_udp_port();
  std::optional<CountingRelay> relay;
  relay.emplace(udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  tarvo_test::ServerSetup setup;
  setup.agent_command = {"/nonexistent/agent-host"};
  setup.configure = [&](server::settings::Settings& s) { s.pairing_address = fmt::format("127.0.0.1:{}", relay->port()); };
  std::optional<tarvo_test::TestServer> server;
  server.emplace(std::move(setup), &dir);
  server->listen(port);
  const auto root = server->run(server->core().scanner.root_hash());

  std::uint64_t wire = 0;
  int round = 0;
  for (auto _ : state) {
    wait_unserved(*server);
    relay->reset();
    const auto started = Clock::now();
    auto phone = pair(*server, runtime, dir.path() / "phones" / std::to_string(round++), port);
    if (!phone.events->in_sync(root, std::chrono::minutes(5))) state.SkipWithError("the mirror copy never got in sync");
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - started).count());
    wire = relay->bytes();
    runtime.block_on(phone.kernel->stop());
  }
  state.counters["documents"] = static_cast<double>(documents);
  state.counters["tree_bytes"] = static_cast<double>(tree_bytes);
  state.counters["wire_bytes"] = static_cast<double>(wire);
  state.counters["wire_per_tree"] = static_cast<double>(wire) / static_cast<double>(tree_bytes);
  server.reset();
  relay.reset();
  runtime.stop();
  runtime.join();
}
BENCHMARK(BM_ColdPairAndSync)->Arg(10000)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_ReconnectAfterRestart(benchmark::State& state) {
  tarvo_test::TempDir dir("bench-client");
  tarvo_test::write(dir.path() / "work" / "README.md", "# Projekt\n");
  kernel::runtime::Runtime runtime(4);
  runtime.run();
  const std::uint16_t port = tarvo_test::free_udp_port();
  auto start = [&] {
    tarvo_test::ServerSetup setup;
    setup.agent_command = {"/nonexistent/agent-host"};
    setup.configure = [&](server::settings::Settings& s) { s.pairing_address = fmt::format("127.0.0.1:{}", port); };
    auto s = std::make_unique<tarvo_test::TestServer>(std::move(setup), &dir);
    s->listen(port);
    return s;
  };
  auto server = start();
  auto phone = pair(*server, runtime, dir.path() / "phone", port);
  if (!phone.events->status(Status{Status::Connected{}})) state.SkipWithError("never connected");
  double from_loss_ms = 0;
  for (auto _ : state) {
    phone.events->clear();
    const auto lost = Clock::now();
    server.reset();
    server = start();
    const auto up = Clock::now();
    if (!phone.events->status(Status{Status::Connected{}}, std::chrono::seconds(90)))
      state.SkipWithError("never reconnected");
    const auto back = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(back - up).count());
    from_loss_ms += std::chrono::duration<double, std::milli>(back - lost).count();
  }
  state.counters["from_loss_ms"] = from_loss_ms / static_cast<double>(state.iterations());
  runtime.block_on(phone.kernel->stop());
  server.reset();
  runtime.stop();
  runtime.join();
}
BENCHMARK(BM_ReconnectAfterRestart)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return tarvo_bench::main(argc, argv, [] {});
}
