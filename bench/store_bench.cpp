// Event appends against the bare cost of a write and a device flush on the
// same disk, and the opening of a large state directory (100 conversations of
// 10 000 events each): time and resident memory.
//
// Files go below $TARVO_BENCH_DIR, else the system's temporary directory;
// point it at the disk the state directory lives on.
#include "server/src/store.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;
using server::store::Event;
using server::store::EventKind;
using server::store::Store;

tarvo_test::TempDir bench_dir(const std::string& name) {
  const char* base = std::getenv("TARVO_BENCH_DIR");
  return tarvo_test::TempDir("bench-" + name, base ? fs::path(base) : fs::temp_directory_path());
}

const std::string kDelta = "Tady je kousek odpovědi agenta, který právě dorazil, asi sto bajtů textu.";

void BM_StoreAppendEvent(benchmark::State& state) {
  const auto tmp = bench_dir("append");
  auto store = Store::open(tmp.path()).value();
  auto id = store.create(1).value();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto e = store.write_event(id, EventKind::TextDelta{kDelta}, 2);
    if (!e.ok()) {
      state.SkipWithError(fmt::format("{:#}", e.error()).c_str());
      break;
    }
    bytes += 100;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StoreAppendEvent)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: one open file, the same frame written and flushed per iteration.
void BM_BareWriteFsync(benchmark::State& state) {
  const auto tmp = bench_dir("bare");
  const auto frame = server::store::event_frame(Event{1, EventKind::TextDelta{kDelta}}).value();
  int fd = ::open((tmp.path() / "bare.frames").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  for (auto _ : state) {
    if (::write(fd, frame.data(), frame.size()) != static_cast<ssize_t>(frame.size()) || ::fsync(fd) != 0) {
      state.SkipWithError("write/fsync");
      break;
    }
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareWriteFsync)->Unit(benchmark::kMicrosecond)->UseRealTime();

std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 100 conversations × 10 000 events, written directly as frames (a mix of
// prompts, text deltas, tool events and turn ends), then opened.
void BM_StoreOpen100x10000(benchmark::State& state) {
  // Made once, removed at exit.
  static const tarvo_test::TempDir tmp = bench_dir("open");
  static const fs::path dir = [] {
    const auto& d = tmp.path();
    for (int c = 0; c < 100; ++c) {
      server::store::ConversationId id{};
      id.fill(static_cast<std::uint8_t>(c));
      auto conv = d / "conversations" / kernel::frame::to_hex(id);
      fs::create_directories(conv);
      std::ofstream out(conv / "events.frames", std::ios::binary);
      for (std::uint64_t seq = 1; seq <= 10000; ++seq) {
        EventKind kind;
        switch (seq % 10) {
          case 1: kind = EventKind::PromptAccepted{"Oprav test v modulu store", 1, 0}; break;
          case 4: kind = EventKind::ToolStarted{"Bash", "ctest --output-on-failure"}; break;
          case 5: kind = EventKind::ToolFinished{0, std::string(200, 'o')}; break;
          case 0: kind = EventKind::TurnFinished{"hotovo"}; break;
          default: kind = EventKind::TextDelta{kDelta}; break;
        }
        auto f = server::store::event_frame(Event{seq, std::move(kind)}).value();
        out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
      }
    }
    return d;
  }();
  std::size_t memory = 0;
  for (auto _ : state) {
    const auto before = resident_bytes();
    auto store = Store::open(dir);
    if (!store.ok()) {
      state.SkipWithError(fmt::format("{:#}", store.error()).c_str());
      break;
    }
    // Freed memory stays with the allocator, so the first opening shows the growth.
    memory = std::max(memory, resident_bytes() - before);
    benchmark::DoNotOptimize(store->conversations.size());
  }
  state.counters["resident_MiB"] = static_cast<double>(memory) / (1024.0 * 1024.0);
  state.counters["events"] = 1000000;
}
BENCHMARK(BM_StoreOpen100x10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
