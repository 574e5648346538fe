// Costs of the run-time primitives on a pool of 8 threads: queue hand-over
// between tasks, mutex round trips with and without contention, broadcast
// fan-out, and one select over two ready queues.
#include "kernel/src/runtime.hpp"
#include "kernel/tests/support/pool.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

namespace rt = kernel::runtime;
namespace asio = boost::asio;

// Each iteration builds a new queue, spawns one producer on the pool and sums in the awaiting
// coroutine until the queue reports its end. The Runtime is built before the loop, so starting its
// threads is not timed, while creating the channel is.
void BM_UnboundedQueueHandOver(benchmark::State& state) {
  rt::Runtime runtime(8);
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    runtime.block_on([](int n) -> asio::awaitable<void> {
      auto [tx, rx] = rt::unbounded_channel<int>();
      auto pool = co_await tarvo_test::pool();
      // The task's state goes in as parameters, which the coroutine frame keeps; captures would
      // die with the closure at the end of this statement. Moving in the only sender also matters:
      // its destruction with the finished task ends the recv loop below.
      rt::spawn(pool, [](rt::UnboundedSender<int> tx, int n) -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) (void)tx.send(i);
        // Without a co_await in the body, this is what makes the lambda a coroutine.
        co_return;
      }(std::move(tx), n));
      long sum = 0;
      while (auto v = co_await rx.recv()) sum += *v;
      benchmark::DoNotOptimize(sum);
    }(n));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
// Real time, because the CPU time of the main thread would leave out work done on the pool.
BENCHMARK(BM_UnboundedQueueHandOver)->Arg(10000)->UseRealTime();

// Here range(0) is the queue's capacity and the message count stays at 10000, so both runs move
// equal amounts.
void BM_BoundedQueueHandOver(benchmark::State& state) {
  rt::Runtime runtime(8);
  const int n = 10000;
  for (auto _ : state) {
    runtime.block_on([](int n, std::size_t cap) -> asio::awaitable<void> {
      auto [tx, rx] = rt::bounded_channel<int>(cap);
      auto pool = co_await tarvo_test::pool();
      rt::spawn(pool, [](rt::BoundedSender<int> tx, int n) -> asio::awaitable<void> {
        for (int i = 0; i < n; ++i) (void)co_await tx.send(i);
      }(std::move(tx), n));
      long sum = 0;
      while (auto v = co_await rx.recv()) sum += *v;
      benchmark::DoNotOptimize(sum);
    }(n, static_cast<std::size_t>(state.range(0))));
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_BoundedQueueHandOver)->Arg(1)->Arg(256)->UseRealTime();

void BM_MutexRoundTrips(benchmark::State& state) {
  rt::Runtime runtime(8);
  const int tasks = static_cast<int>(state.range(0));
  const int rounds = 2000;
  for (auto _ : state) {
    runtime.block_on([](int tasks, int rounds) -> asio::awaitable<void> {
      // The tasks hold references to this mutex and counter, so this frame must outlive them; the
      // joins below ensure it.
      rt::Mutex m;
      long counter = 0;
      auto pool = co_await tarvo_test::pool();
      std::vector<rt::Task> all;
      for (int t = 0; t < tasks; ++t)
        all.push_back(rt::spawn(pool, [](rt::Mutex& m, long& counter, int rounds) -> asio::awaitable<void> {
          for (int i = 0; i < rounds; ++i) {
            // The guard dies at the end of each pass, so one round is one lock and one unlock
            // around the plain increment.
            auto g = co_await m.lock();
            ++counter;
          }
        }(m, counter, rounds)));
      for (auto& t : all) co_await t.join();
      benchmark::DoNotOptimize(counter);
    }(tasks, rounds));
  }
  // With 8 tasks this counts 8 * 2000 = 16000 round trips per iteration.
  state.SetItemsProcessed(state.iterations() * tasks * rounds);
}
BENCHMARK(BM_MutexRoundTrips)->Arg(1)->Arg(8)->UseRealTime();

void BM_BroadcastFanOut(benchmark::State& state) {
  rt::Runtime runtime(8);
  const int receivers = static_cast<int>(state.range(0));
  const int n = 2000;
  for (auto _ : state) {
    runtime.block_on([](int receivers, int n) -> asio::awaitable<void> {
      auto [tx, first] = rt::broadcast<int>(4096);
      auto pool = co_await tarvo_test::pool();
      std::vector<rt::Task> all;
      for (int r = 0; r < receivers; ++r)
        all.push_back(rt::spawn(pool, [](rt::BroadcastReceiver<int> rx) -> asio::awaitable<void> {
          long sum = 0;
          for (;;) {
            auto v = co_await rx.recv();
            // Only closing ends the loop; a result that is neither closed nor a value is skipped.
            if (v.is_closed()) break;
            if (v.has_value()) sum += v.value();
          }
          benchmark::DoNotOptimize(sum);
        }(tx.subscribe())));
      { auto gone = std::move(first); }
      for (int i = 0; i < n; ++i) tx.send(i);
      // The sender must go before the joins, since receivers leave their loop only on closing.
      tx = {};
      for (auto& t : all) co_await t.join();
    }(receivers, n));
  }
  // Counts deliveries, not sends: 4 receivers * 2000 = 8000 per iteration.
  state.SetItemsProcessed(state.iterations() * receivers * n);
}
BENCHMARK(BM_BroadcastFanOut)->Arg(4)->UseRealTime();

void BM_SelectOverTwoReadyQueues(benchmark::State& state) {
  rt::Runtime runtime(8);
  const int n = 2000;
  for (auto _ : state) {
    runtime.block_on([](int n) -> asio::awaitable<void> {
      auto [atx, arx] = rt::unbounded_channel<int>();
      auto [btx, brx] = rt::unbounded_channel<int>();
      for (int i = 0; i < n; ++i) {
        (void)atx.send(i);
        (void)btx.send(i);
      }
      int got = 0;
      // One select may yield one value or both, so 4000 values take between 2000 and 4000 passes.
      while (got < 2 * n) {
        auto [a, b] = co_await rt::select(arx.recv(), brx.recv());
        got += (a ? 1 : 0) + (b ? 1 : 0);
      }
      benchmark::DoNotOptimize(got);
    }(n));
  }
  state.SetItemsProcessed(state.iterations() * 2 * n);
}
BENCHMARK(BM_SelectOverTwoReadyQueues)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
