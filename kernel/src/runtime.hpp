// Run-time primitives on Boost.Asio C++20 coroutines: the thread pool, tasks,
// sleeping and timeouts, a periodic timer, asynchronous locks, queues, a
// broadcast and a single-value watch channel, and a select that loses nothing.
//
// Threading model. One io_context is run by one thread per logical processor
// (`Runtime`). Every task is started with `spawn`, which gives it a strand of
// its own: a task's code never runs on two threads at once, and `Task::abort`
// can cancel it safely from anywhere. Every primitive here may be shared by
// tasks on different threads; each keeps its state behind a short internal
// std::mutex (never held across a co_await) and resumes a waiting task by
// posting to that task's executor.
//
// Cancellation. Every wait below is an Asio operation that honours the
// cancellation slot of the awaiting coroutine: when cancelled (by
// `Task::abort`, by `select`, by `with_timeout`) it throws
// `boost::system::system_error` with `asio::error::operation_aborted`, and it
// has then taken nothing: a queue entry, a broadcast entry or a watch change
// is only taken by the coroutine itself once it has resumed, so it stays
// where it was. A lock is handed to a waiter directly (that keeps the order
// FIFO); a waiter cancelled after the hand-over still resumes normally with
// its guard, which releases the lock when dropped, so the lock never wedges.
//
// Select rule. Racing waits with Asio's `||` loses the result of a loser that
// had already completed (a frame read, a queue or broadcast entry). Use
// `select` instead: it reports the result of every wait that completed, and
// the caller must handle every engaged result. Waits passed to `select` must
// themselves be cancellation-safe (all waits here are, and so is
// `kernel::stream::Reader::next`); a source that is not is best read by a
// task of its own that feeds a queue, and the queue's `recv` is selected on.
#pragma once

#include "kernel/src/error.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kernel::runtime {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// ---------------------------------------------------------------------------
// Internal machinery: suspended waits that can be woken from any thread and
// cancelled without losing anything. Used by the templates below.
namespace detail {

class WaitList;
class WaitRegistry;

/// One suspended wait. Its fields are guarded by the owner's mutex.
struct Waiter {
  // Optional because Asio 1.81's move assignment of any_completion_handler
  // recurses endlessly; only construction (emplace) is used.
  std::optional<asio::any_completion_handler<void(boost::system::error_code)>> handler;
  asio::any_io_executor work;   ///< the waiting coroutine's executor, work tracked
  std::shared_ptr<void> keep;   ///< keeps the owning primitive alive while waiting
  std::mutex* mutex = nullptr;  ///< the owner's mutex
  WaitList* list = nullptr;     ///< the list it waits in
  WaitRegistry* registry = nullptr;
  int kind = 0;                 ///< owner-defined (readers-writer lock: read or write)
  bool pending = false;         ///< in the list, not yet woken or cancelled
};

/// Completions collected under a lock and posted once it is released. Declare
/// it before the lock guard so that it is destroyed after it.
class Wakeups {
 public:
  Wakeups() = default;
  Wakeups(const Wakeups&) = delete;
  Wakeups& operator=(const Wakeups&) = delete;
  /// Posts every collected completion to its coroutine's executor.
  ~Wakeups();
  /// Takes a waiter's completion (the waiter must be pending; it no longer is).
  void add(Waiter& w, boost::system::error_code ec);

 private:
  struct Entry {
    asio::any_completion_handler<void(boost::system::error_code)> handler;
    asio::any_io_executor work;
    std::shared_ptr<void> keep;
    boost::system::error_code ec;
  };
  std::vector<Entry> entries_;
};

/// Waiters of one primitive in arrival order. All members except `wait` must
/// be called with the owner's mutex held.
class WaitList {
 public:
  explicit WaitList(std::mutex& m) : m_(&m) {}
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  /// Suspends until woken. `ready` is evaluated under the owner's mutex first
  /// and may claim what it needs; when it returns true the wait ends at once.
  /// Otherwise a waiter of `kind` is queued. Throws operation_aborted when cancelled.
  template <typename Ready>
  asio::awaitable<void> wait(std::shared_ptr<void> keep, Ready ready, int kind = 0);

  bool empty() const { return waiters_.empty(); }
  /// The oldest waiter, or null.
  Waiter* front() const { return waiters_.empty() ? nullptr : waiters_.front().get(); }
  /// Wakes the oldest waiter; false when there is none.
  bool wake_one(Wakeups& out, boost::system::error_code ec = {});
  /// Wakes every waiter.
  void wake_all(Wakeups& out, boost::system::error_code ec = {});
  /// Called (under the mutex) after a cancelled waiter left the list, so that
  /// an owner can grant what the waiter was holding back.
  std::function<void(Wakeups&)> on_cancel;

 private:
  friend class WaitRegistry;
  friend struct CancelWaiter;
  std::shared_ptr<Waiter> prepare(const asio::any_io_executor& ex, std::shared_ptr<void> keep,
                                  int kind);
  void enqueue(const std::shared_ptr<Waiter>& w,
               asio::any_completion_handler<void(boost::system::error_code)> handler);
  void remove(Waiter* w);

  std::mutex* m_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

/// Cancellation handler installed in the awaiting coroutine's slot.
struct CancelWaiter {
  std::weak_ptr<Waiter> waiter;
  void operator()(asio::cancellation_type_t type);
};

/// Posts an immediate success to a handler (a wait that needed no suspension).
void complete_now(asio::any_completion_handler<void(boost::system::error_code)> handler,
                  const asio::any_io_executor& ex);

template <typename Ready>
asio::awaitable<void> WaitList::wait(std::shared_ptr<void> keep, Ready ready, int kind) {
  {
    std::lock_guard lock(*m_);
    if (ready()) co_return;
  }
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> w = prepare(ex, std::move(keep), kind);
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void(boost::system::error_code)>(
      [this, &ready, &w, &ex](auto raw) {
        // The type-erased handler puts a cancellation state of its own into
        // the coroutine's slot; ours goes into the slot it exposes.
        asio::any_completion_handler<void(boost::system::error_code)> handler(std::move(raw));
        auto slot = handler.get_cancellation_slot();
        // Installed before the waiter becomes visible, so a wake on another
        // thread cannot resume the coroutine while the slot is being set.
        if (slot.is_connected()) slot.template emplace<CancelWaiter>(CancelWaiter{w});
        std::unique_lock lock(*m_);
        if (ready()) {
          lock.unlock();
          complete_now(std::move(handler), ex);
          return;
        }
        enqueue(w, std::move(handler));
      },
      asio::use_awaitable);
}

/// A counted handle on a primitive's shared state: a copy adds one to
/// `State::*count` under the state's mutex, a move takes the count along, and
/// dropping a handle takes its one off; once the last is gone, every waiter in
/// `last_wakes` (when given) is woken to see the end.
template <typename State, std::size_t State::*count, WaitList State::*last_wakes = nullptr>
class CountedHandle {
 public:
  CountedHandle() = default;
  /// Takes `st` over as a handle already counted (a new primitive's first).
  explicit CountedHandle(std::shared_ptr<State> st) : st_(std::move(st)) {}
  CountedHandle(const CountedHandle& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->m);
      ++(st_.get()->*count);
    }
  }
  CountedHandle(CountedHandle&& o) noexcept = default;
  CountedHandle& operator=(const CountedHandle& o) {
    if (this != &o) {
      CountedHandle copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  CountedHandle& operator=(CountedHandle&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~CountedHandle() { release(); }

  /// A new handle on `st`, counted; `f(*st)` runs in the same hold of its mutex.
  template <typename F>
  static CountedHandle attach(std::shared_ptr<State> st, F f) {
    CountedHandle h(std::move(st));
    std::lock_guard lock(h.st_->m);
    ++(h.st_.get()->*count);
    f(*h.st_);
    return h;
  }

  State* operator->() const { return st_.get(); }
  /// The state itself, uncounted (what keeps it alive during a wait).
  const std::shared_ptr<State>& state() const { return st_; }

 private:
  void release() {
    if (!st_) return;
    {
      Wakeups wake;
      std::lock_guard lock(st_->m);
      if (--(st_.get()->*count) == 0) {
        if constexpr (last_wakes != nullptr) (st_.get()->*last_wakes).wake_all(wake);
      }
    }
    st_.reset();
  }
  std::shared_ptr<State> st_;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// The thread pool.

/// One io_context run by a fixed number of threads. Not copyable.
class Runtime {
 public:
  /// A pool of `threads` workers; 0 means one per logical processor. Nothing runs yet.
  explicit Runtime(unsigned threads = 0);
  /// Stops the context, joins the workers and destroys every task still waiting.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  /// Starts the worker threads and returns at once; they run until `stop`.
  void run();
  /// Makes every worker return as soon as it can; safe from any thread.
  void stop();
  /// Waits until every worker thread has returned.
  void join();

  /// The shared io_context.
  asio::io_context& context() { return ctx_; }
  /// An executor of the io_context (tasks should go through `spawn`).
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  /// The number of worker threads.
  unsigned threads() const { return threads_; }

  /// Runs `a` as a task (starting the workers if they are not running) and
  /// blocks the calling thread, which must not be a worker, until it ends.
  /// Returns its value or rethrows its exception.
  template <typename T>
  T block_on(asio::awaitable<T> a);

 private:
  unsigned threads_;
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> workers_;
  std::mutex m_;
  bool running_ = false;
};

// ---------------------------------------------------------------------------
// Tasks.

/// How a task ended.
enum class Ended {
  Completed,  ///< returned normally (also when it caught its cancellation and returned)
  Aborted,    ///< ended by `Task::abort` (the cancellation escaped it)
  Failed,     ///< ended by another exception (logged at error level)
};

namespace detail {
struct TaskState;
}

/// The handle of a spawned task. Copies share one task. Dropping every
/// handle does not stop the task: it runs on, detached.
class Task {
 public:
  /// An empty handle (no task); `abort` does nothing, `join` returns at once.
  Task() = default;

  /// Cancels the task wherever it waits (its current or next wait throws
  /// operation_aborted); safe from any thread; nothing once it has ended.
  void abort() const;
  /// Waits until the task has ended, by any of the three ways; returns how.
  /// Cancellable itself; awaiting it again later returns the same.
  asio::awaitable<Ended> join() const;
  /// True once the task has ended.
  bool finished() const;
  /// How it ended, once it has.
  std::optional<Ended> outcome() const;

 private:
  friend Task spawn(const asio::any_io_executor& ex, asio::awaitable<void> body);
  explicit Task(std::shared_ptr<detail::TaskState> st) : st_(std::move(st)) {}
  std::shared_ptr<detail::TaskState> st_;
};

/// Starts `body` as a task on a strand of its own on `ex`'s context.
Task spawn(const asio::any_io_executor& ex, asio::awaitable<void> body);

// ---------------------------------------------------------------------------
// The pool for blocking work.

namespace detail {
/// Hands `job` to the blocking pool of `ctx` (made on first use, joined when
/// `ctx` shuts down, after every job handed to it has run).
void post_blocking(asio::execution_context& ctx, asio::any_completion_handler<void()> job);
}  // namespace detail

/// Runs `f` on the run time's pool for blocking work (file-system calls,
/// scans, hashing) and resumes the caller on its own executor with `f`'s
/// value or exception, so the workers stay free for network and timers.
/// Not cancellable: once handed over, `f` runs to its end and the caller
/// waits for it, so nothing `f` does is ever left half done unseen. The
/// caller runs on an io_context (as every task of a `Runtime` does).
template <typename F>
asio::awaitable<std::invoke_result_t<F&>> blocking(F f) {
  using T = std::invoke_result_t<F&>;
  std::optional<std::conditional_t<std::is_void_v<T>, std::monostate, T>> out;
  std::exception_ptr error;
  asio::any_io_executor ex = co_await asio::this_coro::executor;
  auto& ctx = static_cast<asio::io_context&>(asio::query(ex, asio::execution::context));
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&](auto handler) {
        // Tracked work keeps the context running until the caller resumes;
        // the handler itself goes on to the caller's own executor from there.
        auto work = asio::require(ctx.get_executor(), asio::execution::outstanding_work.tracked);
        detail::post_blocking(
            ctx, [&f, &out, &error, work, h = std::move(handler)]() mutable {
              try {
                if constexpr (std::is_void_v<T>) {
                  f();
                  out.emplace();
                } else {
                  out.emplace(f());
                }
              } catch (...) {
                error = std::current_exception();
              }
              // Only the context is touched here; the handler moves on to
              // its own executor from one of the context's threads.
              asio::post(work, [h = std::move(h)]() mutable { asio::dispatch(std::move(h)); });
            });
      },
      asio::use_awaitable);
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out);
}

// ---------------------------------------------------------------------------
// Time.

/// Waits for `d` (cancellable).
asio::awaitable<void> sleep_for(Duration d);
/// Waits until `t` (cancellable).
asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point t);

/// A periodic timer. Its first tick is due at once; later ticks fall on whole
/// multiples of the period counted from its creation. Ticks that fell due while
/// the owner was busy (before it called `tick` again) are skipped: the next
/// tick is the next whole multiple after now, with no catch-up ticks. Used by
/// one task at a time.
class Interval {
 public:
  /// A timer on `ex` with a positive `period`, started now.
  Interval(const asio::any_io_executor& ex, Duration period);
  Interval(const Interval&) = delete;
  Interval& operator=(const Interval&) = delete;

  /// Waits for the next tick (cancellable); returns the time it was due.
  asio::awaitable<std::chrono::steady_clock::time_point> tick();
  /// The period.
  Duration period() const { return period_; }

 private:
  asio::steady_timer timer_;
  Duration period_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point next_;
  bool first_ = true;
};

// ---------------------------------------------------------------------------
// Select and timeouts.

/// The value type a `select` branch reports: T, or std::monostate for void.
template <typename T>
using SelectValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <typename T>
struct BranchOutcome {
  std::optional<SelectValue<T>> value;
  std::exception_ptr error;
};

template <typename T>
asio::awaitable<BranchOutcome<T>> run_branch(asio::awaitable<T> a) {
  BranchOutcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(a);
      out.value.emplace();
    } else {
      out.value.emplace(co_await std::move(a));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  co_return out;
}

/// True for the exception a cancelled wait throws.
bool is_cancellation(const std::exception_ptr& e);
/// The executor that `select` runs its branches on: the caller's when it is a
/// strand, else a new strand on the same context.
asio::any_io_executor branch_executor(const asio::any_io_executor& ex);

/// `select` run from inside `ex`, the strand its branches use.
template <typename... T>
asio::awaitable<std::tuple<std::optional<SelectValue<T>>...>> select_on(asio::any_io_executor ex,
                                                                       asio::awaitable<T>... waits) {
  auto all = co_await asio::experimental::make_parallel_group(
                 asio::co_spawn(ex, detail::run_branch(std::move(waits)), asio::deferred)...)
                 .async_wait(asio::experimental::wait_for_one(), asio::deferred);
  std::exception_ptr first_error;
  std::exception_ptr fault;
  bool any_value = false;
  auto take = [&]<std::size_t I>(std::integral_constant<std::size_t, I>) {
    using Outcome = std::tuple_element_t<2 + 2 * I, decltype(all)>;
    std::exception_ptr& spawn_error = std::get<1 + 2 * I>(all);
    Outcome& o = std::get<2 + 2 * I>(all);
    std::exception_ptr e = o.error ? o.error : spawn_error;
    if (e) {
      if (!first_error) first_error = e;
      if (!fault && !detail::is_cancellation(e)) fault = e;
    }
    if (o.value) any_value = true;
    return std::move(o.value);
  };
  auto results = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return std::tuple<std::optional<SelectValue<T>>...>{
        take(std::integral_constant<std::size_t, I>{})...};
  }(std::index_sequence_for<T...>{});
  if (fault) std::rethrow_exception(fault);
  if (!any_value && first_error) std::rethrow_exception(first_error);
  co_return results;
}

}  // namespace detail

/// Runs every wait concurrently until the first one completes, then cancels
/// the others and waits until they have ended. Returns one optional per wait,
/// engaged for EVERY wait that completed (the winner, and any loser that had
/// completed before its cancellation took effect): the caller must handle each
/// engaged result, or a value one of them took is lost. The waits must be
/// cancellation-safe. An exception other than cancellation is rethrown; when
/// the caller itself is cancelled and no wait completed, the cancellation is.
template <typename... T>
asio::awaitable<std::tuple<std::optional<SelectValue<T>>...>> select(asio::awaitable<T>... waits) {
  static_assert(sizeof...(T) >= 1);
  asio::any_io_executor caller = co_await asio::this_coro::executor;
  asio::any_io_executor ex = detail::branch_executor(caller);
  if (ex == caller) co_return co_await detail::select_on(ex, std::move(waits)...);
  // Launched from outside their strand, the branches would wait there to
  // start, and one cancelled by a sibling that finished at once would fail
  // inside co_spawn's own epilogue and end the process. From inside the
  // strand each branch runs up to its first wait before the next starts.
  co_return co_await asio::co_spawn(ex, detail::select_on(ex, std::move(waits)...),
                                    asio::use_awaitable);
}

/// Waits for `a` at most `d`. Returns its value, or nullopt when the time ran
/// out first (then `a` was cancelled; it must be cancellation-safe). A value
/// that `a` produced is returned even if the time ran out at the same moment.
template <typename T>
  requires(!std::is_void_v<T>)
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> a, Duration d) {
  auto [value, elapsed] = co_await select(std::move(a), sleep_for(d));
  (void)elapsed;
  co_return std::move(value);
}

/// `with_timeout` for a wait without a value: true when it completed in time.
asio::awaitable<bool> with_timeout(asio::awaitable<void> a, Duration d);

// ---------------------------------------------------------------------------
// Asynchronous mutex.

class Mutex;
class RwLock;

namespace detail {
struct MutexState {
  std::mutex m;
  bool locked = false;
  WaitList waiters{m};
  void unlock();
};

/// Proof of a hold of a lock whose state is `State`; `release` gives it back
/// when the guard is destroyed. Move-only; only the lock makes one.
template <typename State, void (State::*release)()>
class [[nodiscard]] LockGuard {
 public:
  LockGuard() = default;
  LockGuard(LockGuard&& o) noexcept : st_(std::move(o.st_)) {}
  LockGuard& operator=(LockGuard&& o) noexcept {
    if (this != &o) {
      unlock();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~LockGuard() { unlock(); }
  /// Releases early (the next waiter in line may get it); idempotent.
  void unlock() {
    if (auto st = std::move(st_)) (st.get()->*release)();
  }
  /// True while this guard holds the lock.
  bool owns_lock() const { return st_ != nullptr; }

 private:
  friend class runtime::Mutex;
  friend class runtime::RwLock;
  explicit LockGuard(std::shared_ptr<State> st) : st_(std::move(st)) {}
  std::shared_ptr<State> st_;
};
}  // namespace detail

/// Proof of holding a `Mutex`; releases it when destroyed.
using MutexGuard = detail::LockGuard<detail::MutexState, &detail::MutexState::unlock>;

/// A FIFO asynchronous mutex that may be held across co_await: waiters get it
/// in the order they asked. A cancelled `lock` leaves the queue without taking
/// it; a `lock` whose grant has already happened returns the guard. Not copyable.
class Mutex {
 public:
  Mutex();
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  /// Waits until the mutex is ours (behind every earlier waiter).
  asio::awaitable<MutexGuard> lock();
  /// Takes the mutex if it is free and nobody waits; otherwise nothing.
  std::optional<MutexGuard> try_lock();

 private:
  std::shared_ptr<detail::MutexState> st_;
};

// ---------------------------------------------------------------------------
// Asynchronous readers-writer lock.

namespace detail {
struct RwLockState {
  std::mutex m;
  std::size_t readers = 0;
  bool writer = false;
  WaitList waiters{m};
  /// Grants the oldest waiters what is now free (under m).
  void grant(Wakeups& out);
  void unlock_read();
  void unlock_write();
};
}  // namespace detail

/// Proof of a shared hold of an `RwLock`; released when destroyed.
using ReadGuard = detail::LockGuard<detail::RwLockState, &detail::RwLockState::unlock_read>;
/// Proof of the exclusive hold of an `RwLock`; released when destroyed.
using WriteGuard = detail::LockGuard<detail::RwLockState, &detail::RwLockState::unlock_write>;

/// A fair asynchronous readers-writer lock: requests are served in arrival
/// order, so a waiting writer holds back readers that arrive after it, and
/// consecutive readers share the lock. Not copyable.
class RwLock {
 public:
  RwLock();
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  /// Waits for a shared hold (behind any earlier writer).
  asio::awaitable<ReadGuard> read();
  /// Waits for the exclusive hold (behind every earlier request).
  asio::awaitable<WriteGuard> write();
  /// A shared hold if it can be had at once without overtaking anyone.
  std::optional<ReadGuard> try_read();
  /// The exclusive hold if the lock is free and nobody waits.
  std::optional<WriteGuard> try_write();

 private:
  std::shared_ptr<detail::RwLockState> st_;
};

// ---------------------------------------------------------------------------
// Queues.

/// Why a send was refused.
enum class SendError {
  Closed,  ///< the receiving end is gone
  Full,    ///< a bounded queue had no room (only `try_send`)
};

/// The text of a refusal, for error chains: "fronta je uzavřená" or "fronta je plná".
Error send_error_text(SendError e);

/// The outcome of a send: success, or the refused value handed back.
template <typename T>
class SendResult {
 public:
  SendResult() = default;
  SendResult(SendError e, T value) : error_(e), value_(std::move(value)) {}

  /// True when the value was queued.
  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  /// Why it was refused (only when !ok()).
  SendError reason() const { return *error_; }
  /// The refused value (only when !ok()).
  T& value() { return *value_; }
  /// The refusal as an Error (only when !ok()).
  Error error() const { return send_error_text(*error_); }

 private:
  std::optional<SendError> error_;
  std::optional<T> value_;
};

template <typename T> class UnboundedSender;
template <typename T> class BoundedSender;
template <typename T> class Receiver;
template <typename T> std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel();
template <typename T> std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity);

namespace detail {
template <typename T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::deque<T> items;
  std::size_t capacity;          ///< SIZE_MAX for an unbounded queue
  std::size_t senders = 1;
  bool receiver = true;          ///< the receiving end still exists
  WaitList recv_waiters{m};      ///< the receiver, waiting for an item or the end
  WaitList send_waiters{m};      ///< bounded senders, waiting for room or the end
};
}  // namespace detail

/// The single receiving end of a queue (bounded or unbounded). Move-only;
/// destroying it refuses every later send and drops what is still queued.
template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      release();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  /// Waits for the next item, oldest first; nullopt once every sender is gone
  /// and every queued item has been received (queued items are never dropped
  /// by the close). Cancellation-safe: a cancelled receive takes nothing.
  asio::awaitable<std::optional<T>> recv() {
    auto st = st_;
    for (;;) {
      {
        detail::Wakeups wake;
        std::lock_guard lock(st->m);
        if (!st->items.empty()) {
          std::optional<T> v(std::move(st->items.front()));
          st->items.pop_front();
          st->send_waiters.wake_one(wake);
          co_return v;
        }
        if (st->senders == 0) co_return std::nullopt;
      }
      co_await st->recv_waiters.wait(st, [&] { return !st->items.empty() || st->senders == 0; });
    }
  }
  /// The next item if one is queued, without waiting.
  std::optional<T> try_recv() {
    detail::Wakeups wake;
    std::lock_guard lock(st_->m);
    if (st_->items.empty()) return std::nullopt;
    std::optional<T> v(std::move(st_->items.front()));
    st_->items.pop_front();
    st_->send_waiters.wake_one(wake);
    return v;
  }
  /// True once every sender is gone (queued items may still be received).
  bool senders_gone() const {
    std::lock_guard lock(st_->m);
    return st_->senders == 0;
  }
  /// The number of items queued now.
  std::size_t size() const {
    std::lock_guard lock(st_->m);
    return st_->items.size();
  }

 private:
  template <typename U> friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  template <typename U> friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t);
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> st) : st_(std::move(st)) {}
  void release() {
    if (!st_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    {
      detail::Wakeups wake;
      std::lock_guard lock(st_->m);
      st_->receiver = false;
      dropped.swap(st_->items);
      st_->send_waiters.wake_all(wake);
    }
    st_.reset();
  }
  std::shared_ptr<detail::QueueState<T>> st_;
};

namespace detail {
/// Sender bookkeeping shared by both kinds of queue sender.
template <typename T>
class SenderBase {
 public:
  SenderBase() = default;
  explicit SenderBase(std::shared_ptr<QueueState<T>> st) : st_(std::move(st)) {}

  /// True once the receiving end is gone (every send is refused).
  bool is_closed() const {
    std::lock_guard lock(st_->m);
    return !st_->receiver;
  }
  /// True when both handles feed the same queue.
  bool same_queue(const SenderBase& o) const { return st_.state() == o.st_.state(); }

 protected:
  /// Queues `v` if there is room; under the lock.
  SendResult<T> push_locked(T&& v, Wakeups& wake) {
    if (!st_->receiver) return SendResult<T>(SendError::Closed, std::move(v));
    if (st_->items.size() >= st_->capacity) return SendResult<T>(SendError::Full, std::move(v));
    st_->items.push_back(std::move(v));
    st_->recv_waiters.wake_one(wake);
    return {};
  }
  CountedHandle<QueueState<T>, &QueueState<T>::senders, &QueueState<T>::recv_waiters> st_;
};
}  // namespace detail

/// A sending end of an unbounded queue. Copyable: copies are counted, and the
/// queue closes (its receiver sees the end after the last item) when the last
/// sender is destroyed.
template <typename T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  UnboundedSender() = default;
  /// Queues `v` without waiting; refused with the value back once the receiver is gone.
  SendResult<T> send(T v) {
    detail::Wakeups wake;
    std::lock_guard lock(this->st_->m);
    return this->push_locked(std::move(v), wake);
  }

 private:
  template <typename U> friend std::pair<UnboundedSender<U>, Receiver<U>> unbounded_channel();
  using detail::SenderBase<T>::SenderBase;
};

/// A sending end of a bounded queue. Copyable and counted like `UnboundedSender`.
template <typename T>
class BoundedSender : public detail::SenderBase<T> {
 public:
  BoundedSender() = default;
  /// Queues `v`, waiting while the queue is full; refused with the value back
  /// once the receiver is gone. A cancelled send has queued nothing.
  asio::awaitable<SendResult<T>> send(T v) {
    auto st = this->st_.state();
    for (;;) {
      {
        detail::Wakeups wake;
        std::lock_guard lock(st->m);
        if (!st->receiver || st->items.size() < st->capacity) co_return this->push_locked(std::move(v), wake);
      }
      co_await st->send_waiters.wait(
          st, [&] { return !st->receiver || st->items.size() < st->capacity; });
    }
  }
  /// Queues `v` only if there is room now; else refused (Full or Closed) with the value back.
  SendResult<T> try_send(T v) {
    detail::Wakeups wake;
    std::lock_guard lock(this->st_->m);
    return this->push_locked(std::move(v), wake);
  }

 private:
  template <typename U> friend std::pair<BoundedSender<U>, Receiver<U>> bounded_channel(std::size_t);
  using detail::SenderBase<T>::SenderBase;
};

/// A new unbounded multi-producer queue: its first sender and its receiver.
template <typename T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::QueueState<T>>(SIZE_MAX);
  return {UnboundedSender<T>(st), Receiver<T>(st)};
}

/// A new bounded multi-producer queue holding at most `capacity` items (at least 1).
template <typename T>
std::pair<BoundedSender<T>, Receiver<T>> bounded_channel(std::size_t capacity) {
  auto st = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {BoundedSender<T>(st), Receiver<T>(st)};
}

// ---------------------------------------------------------------------------
// Broadcast.

/// What a broadcast receive gives: a value, the number of entries this
/// receiver missed, the end, or (only from `try_recv`) nothing yet.
template <typename T>
class Received {
 public:
  static Received of(T v) { Received r; r.value_.emplace(std::move(v)); return r; }
  static Received lag(std::uint64_t missed) { Received r; r.missed_ = missed; return r; }
  static Received end() { Received r; r.closed_ = true; return r; }

  /// An entry was received.
  bool has_value() const { return value_.has_value(); }
  T& value() { return *value_; }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  /// The receiver fell behind: `missed()` entries were overwritten before it
  /// read them; its next receive gives the oldest entry still retained.
  bool is_lagged() const { return missed_ > 0; }
  std::uint64_t missed() const { return missed_; }
  /// Every sender is gone and this receiver has received every retained entry.
  bool is_closed() const { return closed_; }
  /// Nothing new yet (only `try_recv`).
  bool is_empty() const { return !value_ && missed_ == 0 && !closed_; }

 private:
  std::optional<T> value_;
  std::uint64_t missed_ = 0;
  bool closed_ = false;
};

namespace detail {
template <typename T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex m;
  std::deque<T> ring;            ///< the retained entries, oldest first
  std::uint64_t head = 0;        ///< sequence number of ring.front()
  std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters{m};
  std::uint64_t tail() const { return head + ring.size(); }
};
}  // namespace detail

template <typename T> class BroadcastSender;
template <typename T> class BroadcastReceiver;
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity);

/// One subscriber of a broadcast: sees every entry sent after it subscribed,
/// in order, unless it falls more than the capacity behind. Move-only.
template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&&) noexcept = default;
  BroadcastReceiver& operator=(BroadcastReceiver&&) noexcept = default;

  /// Waits for this receiver's next entry (a copy), a lag report or the end.
  /// Cancellation-safe: a cancelled receive moves nothing on.
  asio::awaitable<Received<T>> recv() {
    auto st = st_.state();
    for (;;) {
      {
        std::lock_guard lock(st->m);
        Received<T> r = take_locked();
        if (!r.is_empty()) co_return r;
      }
      co_await st->waiters.wait(st, [&] { return next_ < st->tail() || st->senders == 0; });
    }
  }
  /// Like `recv` without waiting; `is_empty()` when there is nothing new.
  Received<T> try_recv() {
    std::lock_guard lock(st_->m);
    return take_locked();
  }
  /// A new receiver of the same broadcast, starting at the next entry sent.
  BroadcastReceiver resubscribe() const { return BroadcastReceiver(st_.state()); }

 private:
  friend class BroadcastSender<T>;
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st) {
    st_ = Handle::attach(std::move(st), [this](auto& s) { next_ = s.tail(); });
  }
  Received<T> take_locked() {
    if (next_ < st_->head) {
      std::uint64_t missed = st_->head - next_;
      next_ = st_->head;
      return Received<T>::lag(missed);
    }
    if (next_ < st_->tail()) {
      Received<T> r = Received<T>::of(st_->ring[next_ - st_->head]);
      ++next_;
      return r;
    }
    if (st_->senders == 0) return Received<T>::end();
    return {};
  }
  using Handle = detail::CountedHandle<detail::BroadcastState<T>, &detail::BroadcastState<T>::receivers>;
  Handle st_;
  std::uint64_t next_ = 0;  ///< sequence number of the next entry to read
};

/// A sending end of a broadcast. Copyable and counted; receivers see the end
/// once the last sender is gone and they have read what is retained.
template <typename T>
class BroadcastSender {
 public:
  BroadcastSender() = default;

  /// Sends `v` to every current receiver without ever waiting; when the
  /// capacity is reached the oldest entry is overwritten. With no receiver the
  /// value is dropped. Returns the number of receivers it reached (0 = none).
  std::size_t send(T v) {
    std::optional<T> overwritten;  // destroyed after the lock is released
    detail::Wakeups wake;
    std::lock_guard lock(st_->m);
    if (st_->receivers == 0) return 0;
    if (st_->ring.size() >= st_->capacity) {
      overwritten.emplace(std::move(st_->ring.front()));
      st_->ring.pop_front();
      ++st_->head;
    }
    st_->ring.push_back(std::move(v));
    st_->waiters.wake_all(wake);
    return st_->receivers;
  }
  /// A new receiver that starts at the next entry sent.
  BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(st_.state()); }
  /// The number of receivers now.
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->m);
    return st_->receivers;
  }

 private:
  template <typename U> friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(std::size_t);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {}
  detail::CountedHandle<detail::BroadcastState<T>, &detail::BroadcastState<T>::senders,
                        &detail::BroadcastState<T>::waiters>
      st_;
};

/// A new broadcast retaining the last `capacity` entries (at least 1): its
/// first sender and a first receiver (which may simply be dropped).
template <typename T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  BroadcastSender<T> tx(st);
  BroadcastReceiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

// ---------------------------------------------------------------------------
// Watch.

namespace detail {
template <typename T>
struct WatchState {
  explicit WatchState(T v) : value(std::move(v)) {}
  std::mutex m;
  T value;
  std::uint64_t version = 0;
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters{m};
};
}  // namespace detail

template <typename T> class WatchSender;
template <typename T> class WatchReceiver;
template <typename T> std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial);

/// One observer of a watch channel. It remembers which value it has seen;
/// several sends between two looks collapse into one change. Copyable (the
/// copy has seen what the original has seen).
template <typename T>
class WatchReceiver {
 public:
  WatchReceiver() = default;
  WatchReceiver(const WatchReceiver&) = default;
  WatchReceiver(WatchReceiver&&) noexcept = default;
  WatchReceiver& operator=(const WatchReceiver&) = default;
  WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

  /// Waits until a value newer than the one seen is there and marks it seen:
  /// true; false once every sender is gone without a newer value.
  /// Cancellation-safe: a cancelled wait marks nothing seen.
  asio::awaitable<bool> changed() {
    auto st = st_.state();
    for (;;) {
      {
        std::lock_guard lock(st->m);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return true;
        }
        if (st->senders == 0) co_return false;
      }
      co_await st->waiters.wait(st, [&] { return st->version != seen_ || st->senders == 0; });
    }
  }
  /// A copy of the current value (does not mark it seen).
  T borrow() const {
    std::lock_guard lock(st_->m);
    return st_->value;
  }
  /// A copy of the current value, marked seen.
  T borrow_and_update() {
    std::lock_guard lock(st_->m);
    seen_ = st_->version;
    return st_->value;
  }
  /// True when a value newer than the one seen is there.
  bool has_changed() const {
    std::lock_guard lock(st_->m);
    return st_->version != seen_;
  }

 private:
  friend class WatchSender<T>;
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st) {
    st_ = Handle::attach(std::move(st), [this](auto& s) { seen_ = s.version; });
  }
  using Handle = detail::CountedHandle<detail::WatchState<T>, &detail::WatchState<T>::receivers>;
  Handle st_;
  std::uint64_t seen_ = 0;
};

/// The sending side of a watch channel. Copyable and counted; receivers'
/// `changed` reports false once the last sender is gone.
template <typename T>
class WatchSender {
 public:
  WatchSender() = default;

  /// Replaces the value and wakes every receiver. While no receiver exists
  /// the send is refused: false, and the held value stays as it was.
  bool send(T v) {
    detail::Wakeups wake;
    std::unique_lock lock(st_->m);
    if (st_->receivers == 0) return false;
    std::swap(st_->value, v);
    ++st_->version;
    st_->waiters.wake_all(wake);
    lock.unlock();
    return true;  // the old value in `v` is destroyed outside the lock
  }
  /// A copy of the current value.
  T borrow() const {
    std::lock_guard lock(st_->m);
    return st_->value;
  }
  /// A new receiver; the value held now counts as already seen by it.
  WatchReceiver<T> subscribe() const { return WatchReceiver<T>(st_.state()); }
  /// The number of receivers now.
  std::size_t receiver_count() const {
    std::lock_guard lock(st_->m);
    return st_->receivers;
  }

 private:
  template <typename U> friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  detail::CountedHandle<detail::WatchState<T>, &detail::WatchState<T>::senders,
                        &detail::WatchState<T>::waiters>
      st_;
};

/// A new watch channel holding `initial`: its sender and a first receiver
/// (which has seen `initial`, and may simply be dropped).
template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  WatchSender<T> tx(st);
  WatchReceiver<T> rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

// ---------------------------------------------------------------------------

template <typename T>
T Runtime::block_on(asio::awaitable<T> a) {
  run();
  std::promise<T> done;
  auto fut = done.get_future();
  spawn(executor(), [](asio::awaitable<T> a, std::promise<T>& done) -> asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(a);
        done.set_value();
      } else {
        done.set_value(co_await std::move(a));
      }
    } catch (...) {
      done.set_exception(std::current_exception());
    }
  }(std::move(a), done));
  return fut.get();
}

}  // namespace kernel::runtime
