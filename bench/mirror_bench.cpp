// Mirror scans against the tools a developer already trusts, measured in one run
// on the same files:
//   - a rescan of an unchanged 100 000-file tree (1 000 directories) against
//     `git status --porcelain` on that tree, and proof that it read no file;
//   - the same rescan against its floor: a bare readdir + fstatat walk of the
//     tree with as many threads as the scan uses, and with one;
//   - the first scan's hashing rate on one core against
//     `b3sum --no-mmap --num-threads 1`, both pinned to the same processor;
//   - how long a Documents reader waits for the mirror while a rescan runs.
//
// Run: bench_mirror_bench [--benchmark_filter=...]. The trees are made once
// under $TMPDIR and removed at exit.
#include "bench/support/bench_main.hpp"
#include "kernel/src/mirror/mirror.hpp"
#include "kernel/src/runtime.hpp"
#include "server/src/documents.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <sched.h>
#include <fcntl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

fs::path scratch_path() { return fs::temp_directory_path() / fmt::format("tarvo-mirror-bench-{}", ::getpid()); }

/// The trees' directory, removed by `main` after the run.
fs::path scratch() {
  static fs::path dir = [] {
    auto p = scratch_path();
    fs::create_directories(p);
    return p;
  }();
  return dir;
}

double run_timed(const std::string& command) {
  auto t = Clock::now();
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "failed: %s\n", command.c_str());
  return seconds_since(t);
}

/// 100 000 small Markdown files in 1 000 directories (10 groups of 100), committed to git.
const fs::path& small_tree() {
  static fs::path root = [] {
    auto r = scratch() / "small";
    for (int d = 0; d < 1000; ++d) {
      auto dir = r / fmt::format("g{:02}", d / 100) / fmt::format("d{:03}", d);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f)
        std::ofstream(dir / fmt::format("f{:03}.md", f))
            << fmt::format("# document {} {}\n{}", d, f, std::string(std::size_t(d % 50 + f), 'x'));
    }
    // No automatic gc: git would pack in the background while the tree is
    // timed, and still be writing into it when the run removes it.
    run_timed(fmt::format(
        "cd '{}' && git init -q && git config gc.auto 0 && git config maintenance.auto false && "
        "git add -A && git -c user.name=b -c user.email=b@b commit -qm t && "
        "git status --porcelain >/dev/null",
        r.string()));
    ::sync();  // timed runs must not share the disk with the flush of 100 000 new files
    return r;
  }();
  return root;
}

/// 16 Markdown files of 64 MiB each (1 GiB), read once so the cache is warm.
const fs::path& big_tree() {
  static fs::path root = [] {
    auto r = scratch() / "big";
    fs::create_directories(r);
    std::mt19937_64 rng(7);
    std::vector<std::uint64_t> block(1 << 20);  // 8 MiB
    for (int i = 0; i < 16; ++i) {
      std::ofstream out(r / fmt::format("f{:02}.md", i), std::ios::binary);
      for (int k = 0; k < 8; ++k) {
        for (auto& w : block) w = rng();
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 8));
      }
    }
    run_timed(fmt::format("cat '{}'/*.md > /dev/null", r.string()));
    return r;
  }();
  return root;
}

/// Rewrites `n` files with other bytes of the same size and puts their
/// modification times back: a rescan that read them would see new hashes.
/// Returns what is needed to put them back.
struct Saved {
  fs::path path;
  std::string content;
  struct stat st;
};
std::vector<Saved> swap_contents_keeping_metadata(const fs::path& root, int n) {
  std::vector<Saved> saved;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (int(saved.size()) >= n) break;
    if (!e.is_regular_file() || e.path().extension() != ".md") continue;
    Saved s{e.path(), {}, {}};
    ::stat(e.path().c_str(), &s.st);
    std::ifstream in(e.path(), std::ios::binary);
    s.content.assign(std::istreambuf_iterator<char>(in), {});
    std::ofstream(e.path(), std::ios::binary) << std::string(s.content.size(), 'Z');
    struct timespec times[2] = {s.st.st_atim, s.st.st_mtim};
    ::utimensat(AT_FDCWD, e.path().c_str(), times, 0);
    saved.push_back(std::move(s));
  }
  return saved;
}

void restore(const std::vector<Saved>& saved) {
  for (const auto& s : saved) {
    std::ofstream(s.path, std::ios::binary) << s.content;
    struct timespec times[2] = {s.st.st_atim, s.st.st_mtim};
    ::utimensat(AT_FDCWD, s.path.c_str(), times, 0);
  }
}

void BM_RescanUnchangedVsGitStatus(benchmark::State& state) {
  const auto& root = small_tree();
  auto m = kernel::mirror::Mirror::build(kernel::mirror::Settings::with_defaults(root));
  if (!m) {
    state.SkipWithError(m.error().full().c_str());
    return;
  }
  const auto before = m->root_hash();
  // Proof that a rescan opens no unchanged file: swapped contents go unseen.
  auto saved = swap_contents_keeping_metadata(root, 2000);
  auto seen = m->recompute();
  bool unchanged = seen.ok() && *seen == before;
  restore(saved);
  ::sync();
  run_timed(fmt::format("git -C '{}' status --porcelain > /dev/null", root.string()));  // refresh its index
  double git = 0, rescan = 0;
  for (auto _ : state) {
    git += run_timed(fmt::format("git -C '{}' status --porcelain > /dev/null", root.string()));
    auto t = Clock::now();
    auto h = m->recompute();
    double s = seconds_since(t);
    rescan += s;
    state.SetIterationTime(s);
    unchanged = unchanged && h.ok() && *h == before;
  }
  state.counters["files"] = double(kernel::mirror::cached_files(m->cache));
  state.counters["opened_no_file"] = unchanged ? 1 : 0;
  state.counters["git_status_s"] = git / double(state.iterations());
  state.counters["rescan_s"] = rescan / double(state.iterations());
  state.counters["rescan_over_git"] = rescan / git;
}
BENCHMARK(BM_RescanUnchangedVsGitStatus)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

/// Threads a mirror scan lists directories with (as the scan picks them).
unsigned scan_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, 8u); }

/// The least a scan must do: every directory listed, every entry's metadata
/// read, on `threads` threads sharing one stack of directories. Leaves out
/// the names a scan leaves out. Returns the entries seen.
std::size_t bare_walk(const fs::path& root, const std::vector<std::string>& excluded_names, unsigned threads) {
  const std::set<std::string> excluded(excluded_names.begin(), excluded_names.end());
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> stack{"."};
  unsigned busy = 0;
  std::atomic<std::size_t> entries{0};
  int rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  auto work = [&] {
    std::unique_lock lock(m);
    for (;;) {
      cv.wait(lock, [&] { return !stack.empty() || busy == 0; });
      if (stack.empty()) return;
      std::string rel = std::move(stack.back());
      stack.pop_back();
      ++busy;
      lock.unlock();
      std::vector<std::string> found;
      std::size_t seen = 0;
      int fd = ::openat(rootfd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (DIR* d = fd < 0 ? nullptr : ::fdopendir(fd)) {
        while (struct dirent* e = ::readdir(d)) {
          const char* n = e->d_name;
          if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
          struct stat st;
          if (::fstatat(fd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
          ++seen;
          if (S_ISDIR(st.st_mode) && !excluded.contains(n)) found.push_back(rel + "/" + n);
        }
        ::closedir(d);
      } else if (fd >= 0) {
        ::close(fd);
      }
      entries += seen;
      lock.lock();
      --busy;
      for (auto& f : found) stack.push_back(std::move(f));
      cv.notify_all();
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (auto& t : pool) t.join();
  ::close(rootfd);
  return entries;
}

/// The unchanged rescan against the bare walk of the same tree, alternated:
/// with the scan's own number of threads (the goal: at most 1.1 times it)
/// and with one thread.
void BM_RescanVsBareWalk(benchmark::State& state) {
  const auto& root = small_tree();
  auto settings = kernel::mirror::Settings::with_defaults(root);
  auto m = kernel::mirror::Mirror::build(settings);
  if (!m) {
    state.SkipWithError(m.error().full().c_str());
    return;
  }
  ::sync();
  const unsigned threads = scan_threads();
  (void)bare_walk(root, settings.excluded, threads);  // the same warm cache for both
  double rescan = 0, walk = 0, walk1 = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    auto t = Clock::now();
    auto h = m->recompute();
    double s = seconds_since(t);
    rescan += s;
    state.SetIterationTime(s);
    if (!h) {
      state.SkipWithError(h.error().full().c_str());
      break;
    }
    t = Clock::now();
    entries = bare_walk(root, settings.excluded, threads);
    walk += seconds_since(t);
    t = Clock::now();
    (void)bare_walk(root, settings.excluded, 1);
    walk1 += seconds_since(t);
  }
  const double n = double(state.iterations());
  state.counters["threads"] = threads;
  state.counters["entries"] = double(entries);
  state.counters["rescan_s"] = rescan / n;
  state.counters["walk_s"] = walk / n;
  state.counters["walk_1_thread_s"] = walk1 / n;
  state.counters["rescan_over_walk"] = rescan / walk;
  state.counters["rescan_over_walk_1_thread"] = rescan / walk1;
}
BENCHMARK(BM_RescanVsBareWalk)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

/// Keeps the calling thread, and the threads and processes it starts, on
/// the one processor it runs on now, until dropped.
class OnOneCore {
 public:
  OnOneCore() {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
  }
  ~OnOneCore() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_;
};

/// The first scan's hashing on one core against single-threaded BLAKE3 of
/// the same files; both pinned to the same processor.
void BM_FirstScanVsB3sum(benchmark::State& state) {
  const auto& root = big_tree();
  const double gib = 16.0 * 64 / 1024;
  double b3 = 0, scan = 0;
  OnOneCore pinned;
  for (auto _ : state) {
    b3 += run_timed(fmt::format("b3sum --no-mmap --num-threads 1 '{}'/*.md > /dev/null", root.string()));
    auto t = Clock::now();
    auto m = kernel::mirror::Mirror::build(kernel::mirror::Settings::with_defaults(root));
    double s = seconds_since(t);
    scan += s;
    state.SetIterationTime(s);
    if (!m || kernel::mirror::cached_files(m->cache) != 16) state.SkipWithError("scan failed");
  }
  const double n = double(state.iterations());
  state.counters["b3sum_GiBps"] = gib * n / b3;
  state.counters["scan_GiBps"] = gib * n / scan;
  state.counters["scan_over_b3sum_rate"] = b3 / scan;
}
BENCHMARK(BM_FirstScanVsB3sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_FirstScanSmallFiles(benchmark::State& state) {
  const auto& root = small_tree();
  for (auto _ : state) {
    auto m = kernel::mirror::Mirror::build(kernel::mirror::Settings::with_defaults(root));
    benchmark::DoNotOptimize(m);
  }
}
BENCHMARK(BM_FirstScanSmallFiles)->Unit(benchmark::kMillisecond)->Iterations(2);

/// The longest a reader waits for the mirror's read lock while rescans run
/// back to back (with one changed file each, so each swaps a new tree in).
void BM_ReaderWaitDuringRescan(benchmark::State& state) {
  namespace rt = kernel::runtime;
  const auto& root = small_tree();
  auto scanner = server::documents::Scanner::build(kernel::mirror::Settings::with_defaults(root));
  if (!scanner) {
    state.SkipWithError(scanner.error().full().c_str());
    return;
  }
  rt::Runtime runtime(2);
  double worst = 0, rescans = 0;
  for (auto _ : state) {
    std::ofstream(root / "g00/d000/f000.md") << fmt::format("{}", state.iterations());
    auto [rescan_s, wait_s] = runtime.block_on([](server::documents::Scanner s) -> boost::asio::awaitable<std::pair<double, double>> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto start = Clock::now();
      auto task = rt::spawn(ex, [](server::documents::Scanner s, std::shared_ptr<std::atomic<bool>> done) -> boost::asio::awaitable<void> {
        // Off this thread first: the reader below must run while the scan does.
        co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
        auto r = co_await s.recompute();
        (void)r;
        done->store(true);
      }(s, done));
      double longest = 0;
      while (!done->load()) {
        auto t = Clock::now();
        auto h = co_await s.root_hash();
        benchmark::DoNotOptimize(h);
        longest = std::max(longest, seconds_since(t));
        co_await rt::sleep_for(std::chrono::milliseconds(1));
      }
      co_await task.join();
      co_return std::pair{seconds_since(start), longest};
    }(*scanner));
    rescans = std::max(rescans, rescan_s);
    worst = std::max(worst, wait_s);
  }
  state.counters["rescan_max_s"] = rescans;
  state.counters["reader_wait_max_s"] = worst;
}
BENCHMARK(BM_ReaderWaitDuringRescan)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  return tarvo_bench::main(argc, argv, [] {
    std::error_code ec;
    fs::remove_all(scratch_path(), ec);
    if (ec) std::fprintf(stderr, "%s not removed: %s\n", scratch_path().c_str(), ec.message().c_str());
  });
}
