// Catching up a long conversation through the Client core: a Server core
// holding one conversation of 10 000 events, a fresh Client storage that
// pairs and stores them all (each appended and flushed) until it reports the
// conversation caught up; events per second, against a bare write + fsync
// loop of the same frames into a file beside the Client's storage, in the
// same run.
//
// Run: bench_catchup_bench. Files go below $TARVO_BENCH_DIR, else the
// system's temporary directory (point it at the phone's disk); they are
// removed at the end.
#include "bench/support/bench_main.hpp"
#include "kernel/src/client/client.hpp"
#include "server/src/control/control.hpp"
#include "server/tests/support/phone.hpp"
#include "server/tests/support/test_server.hpp"
#include "server/tests/support/web_server.hpp"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace {

namespace fs = std::filesystem;
using kernel::client::KernelEvent;
using kernel::messages::Event;
using kernel::messages::EventKind;
using Clock = std::chrono::steady_clock;

const std::string kDelta = "Tady je kousek odpovědi agenta, který právě dorazil, asi sto bajtů textu.";

tarvo_test::TempDir bench_dir() {
  const char* base = std::getenv("TARVO_BENCH_DIR");
  return tarvo_test::TempDir("bench-catchup", base ? fs::path(base) : fs::temp_directory_path());
}

/// The conversation's events as the Server stores them: prompts, text and turn ends.
EventKind kind_of(std::uint64_t i) {
  switch (i % 10) {
    case 0:
      return EventKind::PromptAccepted{fmt::format("Otázka {}", i), static_cast<std::uint32_t>(i), 0};
    case 9:
      return EventKind::TurnFinished{"hotovo"};
    default:
      return EventKind::TextDelta{kDelta};
  }
}

void BM_CatchUpVsWriteFsync(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  auto dir = bench_dir();
  tarvo_test::write(dir.path() / "work" / "README.md", "# Projekt\n");
  kernel::runtime::Runtime runtime(4);
  runtime.run();
  const std::uint16_t port = tarvo_test::free_udp_port();
  kernel::messages::ConversationId id{};
  tarvo_test::ServerSetup setup;
  setup.agent_command = {"/nonexistent/agent-host"};
  setup.store_options.disk = std::make_shared<tarvo_test::NoSyncDisk>();  // seeding only
  setup.seed = [&](server::store::Store& store) {
    id = *store.create(1);
    for (std::uint64_t i = 0; i < n; ++i) (void)store.write_event(id, kind_of(i), 1);
  };
  setup.configure = [&](server::settings::Settings& s) { s.pairing_address = fmt::format("127.0.0.1:{}", port); };
  std::optional<tarvo_test::TestServer> server;
  server.emplace(std::move(setup), &dir);
  server->listen(port);

  std::vector<std::vector<std::uint8_t>> frames;
  for (std::uint64_t i = 0; i < n; ++i)
    frames.push_back(*kernel::messages::Conversational(Event{i + 1, kind_of(i)}).to_frame());

  // Half of the frames, each written and flushed, into a file of their own.
  auto bare_loop = [&](const fs::path& file) {
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    const auto t0 = Clock::now();
    for (std::size_t i = 0; i < frames.size() / 2; ++i)
      if (::write(fd, frames[i].data(), frames[i].size()) != static_cast<ssize_t>(frames[i].size()) ||
          ::fsync(fd) != 0) {
        state.SkipWithError("bare write failed");
        break;
      }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    return s;
  };
  double core_s = 0, bare_s = 0;
  int round = 0;
  for (auto _ : state) {
    // One Client at a time: the last one must be gone before the next pairs.
    tarvo_test::eventually([&] {
      return server->run([](std::shared_ptr<server::session::Server> s) -> boost::asio::awaitable<bool> {
        auto guard = co_await s->session.lock();
        co_return !guard->has_value();
      }(server->shared()));
    });
    auto answer = server->run(server::control::run(server->shared(), {boost::asio::ip::address_v4::loopback(), port},
                                                   server::control::command::Pair{600}));
    const auto code = std::get<server::control::response::Pairing>(answer).code;
    const auto phone_dir = dir.path() / "phones" / std::to_string(round++);
    // The reference runs both before and after the Client core (half each),
    // so a disk that gets busier or quieter meanwhile weighs on both alike.
    fs::create_directories(phone_dir);
    bare_s += bare_loop(phone_dir / "bare-before.frames");
    const auto started = Clock::now();
    auto phone = tarvo_test::start_phone(runtime, phone_dir, code);
    if (!phone) {
      state.SkipWithError("the phone did not start");
      break;
    }
    bool all = phone->events->wait_for(
        [&](const KernelEvent& e) {
          auto* c = e.get_if<KernelEvent::ConversationEvent>();
          return c && c->event.seq == n;
        },
        std::chrono::minutes(10));
    core_s += std::chrono::duration<double>(Clock::now() - started).count();
    runtime.block_on(phone->kernel->stop());
    if (!all || *phone->kernel->storage().cursor(id) != n) {
      state.SkipWithError("the conversation was not caught up");
      break;
    }

    bare_s += bare_loop(phone_dir / "bare-after.frames");
  }
  const double events = static_cast<double>(n) * static_cast<double>(state.iterations());
  state.counters["core_events_per_s"] = events / core_s;
  state.counters["write_fsync_per_s"] = events / bare_s;
  state.counters["core_over_bare_rate"] = bare_s / core_s;
  server.reset();
  runtime.stop();
  runtime.join();
}
BENCHMARK(BM_CatchUpVsWriteFsync)->Arg(10000)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return tarvo_bench::main(argc, argv, [] {});
}
