#include "kernel/src/runtime.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "kernel/src/log.hpp"

#include <algorithm>
#include <unordered_map>

namespace kernel::runtime {

namespace detail {

// Every suspended wait is known to a service of its execution context, so that
// destroying the context destroys the waiting coroutines (and whatever their
// frames own) instead of leaking them in a cycle with the primitive.
class WaitRegistry : public asio::detail::execution_context_service_base<WaitRegistry> {
 public:
  explicit WaitRegistry(asio::execution_context& ctx)
      : asio::detail::execution_context_service_base<WaitRegistry>(ctx) {}

  /// Registers a pending waiter; false once the context is shutting down.
  bool add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(m_);
    if (shut_) return false;
    waiters_.emplace(w.get(), w);
    return true;
  }
  void remove(Waiter* w) {
    std::lock_guard lock(m_);
    waiters_.erase(w);
  }

  void shutdown() override {
    std::vector<std::pair<std::shared_ptr<Waiter>, std::shared_ptr<void>>> left;
    {
      std::lock_guard lock(m_);
      shut_ = true;
      for (auto& [raw, weak] : waiters_) {
        // While registered, nobody moves `keep` (that happens only after
        // unregistering, which needs this lock).
        if (auto w = weak.lock()) left.emplace_back(w, w->keep);
      }
      waiters_.clear();
    }
    for (auto& [w, keep] : left) {
      std::optional<asio::any_completion_handler<void(boost::system::error_code)>> handler;
      asio::any_io_executor work;
      std::shared_ptr<void> owned;
      {
        std::lock_guard lock(*w->mutex);
        if (!w->pending) continue;
        w->pending = false;
        w->list->remove(w.get());
        if (w->handler) handler.emplace(std::move(*w->handler));
        w->handler.reset();
        work = std::move(w->work);
        owned = std::move(w->keep);
      }
      // Destroyed here, outside every lock: the coroutine frame goes with it.
    }
  }

 private:
  std::mutex m_;
  bool shut_ = false;
  std::unordered_map<Waiter*, std::weak_ptr<Waiter>> waiters_;
};

Wakeups::~Wakeups() {
  for (auto& e : entries_) {
    asio::post(e.work, [h = std::move(e.handler), ec = e.ec]() mutable { std::move(h)(ec); });
    e.work = nullptr;
  }
}

void Wakeups::add(Waiter& w, boost::system::error_code ec) {
  w.pending = false;
  if (w.registry) w.registry->remove(&w);
  entries_.push_back(Entry{std::move(*w.handler), std::move(w.work), std::move(w.keep), ec});
  w.handler.reset();
}

std::shared_ptr<Waiter> WaitList::prepare(const asio::any_io_executor& ex,
                                          std::shared_ptr<void> keep, int kind) {
  auto w = std::make_shared<Waiter>();
  w->work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
  w->keep = std::move(keep);
  w->mutex = m_;
  w->list = this;
  w->registry = &asio::use_service<WaitRegistry>(asio::query(ex, asio::execution::context));
  w->kind = kind;
  return w;
}

void WaitList::enqueue(const std::shared_ptr<Waiter>& w,
                       asio::any_completion_handler<void(boost::system::error_code)> handler) {
  w->handler.emplace(std::move(handler));
  w->pending = true;
  if (!w->registry->add(w)) {
    // The context is going away: end the wait as cancelled.
    w->registry = nullptr;
    Wakeups wake;
    wake.add(*w, asio::error::operation_aborted);
    return;
  }
  waiters_.push_back(w);
}

void WaitList::remove(Waiter* w) {
  auto it = std::find_if(waiters_.begin(), waiters_.end(),
                         [w](const std::shared_ptr<Waiter>& p) { return p.get() == w; });
  if (it != waiters_.end()) waiters_.erase(it);
}

bool WaitList::wake_one(Wakeups& out, boost::system::error_code ec) {
  if (waiters_.empty()) return false;
  std::shared_ptr<Waiter> w = std::move(waiters_.front());
  waiters_.pop_front();
  out.add(*w, ec);
  return true;
}

void WaitList::wake_all(Wakeups& out, boost::system::error_code ec) {
  while (wake_one(out, ec)) {
  }
}

void CancelWaiter::operator()(asio::cancellation_type_t type) {
  if (type == asio::cancellation_type::none) return;
  std::shared_ptr<Waiter> w = waiter.lock();
  if (!w) return;
  // `mutex` is set before this handler is installed and never changes. The
  // owner is alive while the waiter is pending (it holds `keep`); the copy
  // below keeps it alive until the lock has been released.
  Wakeups wake;
  std::lock_guard lock(*w->mutex);
  if (!w->pending) return;
  WaitList* list = w->list;
  list->remove(w.get());
  wake.add(*w, asio::error::operation_aborted);
  if (list->on_cancel) list->on_cancel(wake);
}

void complete_now(asio::any_completion_handler<void(boost::system::error_code)> handler,
                  const asio::any_io_executor& ex) {
  asio::post(ex, [h = std::move(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

bool is_cancellation(const std::exception_ptr& e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& se) {
    // Asio's own channels report a cancelled wait with their own code.
    return se.code() == asio::error::operation_aborted ||
           se.code() == asio::experimental::error::channel_cancelled;
  } catch (...) {
    return false;
  }
}

asio::any_io_executor branch_executor(const asio::any_io_executor& ex) {
  if (ex.target<asio::strand<asio::io_context::executor_type>>() != nullptr ||
      ex.target<asio::strand<asio::any_io_executor>>() != nullptr)
    return ex;
  return asio::make_strand(ex);
}

// ---------------------------------------------------------------------------

struct TaskState {
  explicit TaskState(asio::strand<asio::any_io_executor> s) : strand(std::move(s)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  ///< touched only on the strand
  std::mutex m;
  bool done = false;
  bool abort_requested = false;
  Ended how = Ended::Completed;
  WaitList joiners{m};
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Runtime

namespace detail {

// The pool lives as a service of the io_context: it is joined when the context
// shuts down, before the context's own queues go, so every finished job can
// still hand its caller back.
class BlockingPool : public asio::detail::execution_context_service_base<BlockingPool> {
 public:
  explicit BlockingPool(asio::execution_context& ctx)
      : asio::detail::execution_context_service_base<BlockingPool>(ctx),
        pool_(std::max(4u, std::thread::hardware_concurrency())) {}
  void post(asio::any_completion_handler<void()> job) {
    asio::post(pool_, [j = std::move(job)]() mutable { std::move(j)(); });
  }
  void shutdown() override { pool_.join(); }

 private:
  asio::thread_pool pool_;
};

void post_blocking(asio::execution_context& ctx, asio::any_completion_handler<void()> job) {
  asio::use_service<BlockingPool>(ctx).post(std::move(job));
}

}  // namespace detail

Runtime::Runtime(unsigned threads)
    : threads_(threads != 0 ? threads : std::max(1u, std::thread::hardware_concurrency())),
      ctx_(static_cast<int>(threads_)) {}

Runtime::~Runtime() {
  stop();
  join();
}

void Runtime::run() {
  std::lock_guard lock(m_);
  if (running_) return;
  running_ = true;
  if (ctx_.stopped()) ctx_.restart();
  work_.emplace(ctx_.get_executor());
  for (unsigned i = 0; i < threads_; ++i) workers_.emplace_back([this] { ctx_.run(); });
}

void Runtime::stop() {
  {
    std::lock_guard lock(m_);
    work_.reset();
  }
  ctx_.stop();
}

void Runtime::join() {
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(m_);
    workers.swap(workers_);
  }
  for (auto& t : workers)
    if (t.joinable()) t.join();
  std::lock_guard lock(m_);
  running_ = false;
}

// ---------------------------------------------------------------------------
// Tasks

Task spawn(const asio::any_io_executor& ex, asio::awaitable<void> body) {
  auto st = std::make_shared<detail::TaskState>(asio::make_strand(ex));
  asio::co_spawn(
      st->strand, std::move(body),
      asio::bind_cancellation_slot(
          st->signal.slot(), asio::bind_executor(st->strand, [st](std::exception_ptr e) {
            Ended how = Ended::Completed;
            detail::Wakeups wake;
            std::lock_guard lock(st->m);
            if (e) {
              if (st->abort_requested && detail::is_cancellation(e)) {
                how = Ended::Aborted;
              } else {
                how = Ended::Failed;
                try {
                  std::rethrow_exception(e);
                } catch (const std::exception& err) {
                  kernel::log::error("kernel::runtime", "runtime: úloha skončila výjimkou: {}", err.what());
                } catch (...) {
                  kernel::log::error("kernel::runtime", "runtime: úloha skončila neznámou výjimkou");
                }
              }
            }
            st->how = how;
            st->done = true;
            st->joiners.wake_all(wake);
          })));
  return Task(std::move(st));
}

void Task::abort() const {
  if (!st_) return;
  {
    std::lock_guard lock(st_->m);
    if (st_->done) return;
    st_->abort_requested = true;
  }
  // The signal belongs to the task's strand: emit it there.
  asio::post(st_->strand, [st = st_] {
    {
      std::lock_guard lock(st->m);
      if (st->done) return;
    }
    st->signal.emit(asio::cancellation_type::terminal);
  });
}

asio::awaitable<Ended> Task::join() const {
  if (!st_) co_return Ended::Completed;
  auto st = st_;
  co_await st->joiners.wait(st, [&] { return st->done; });
  std::lock_guard lock(st->m);
  co_return st->how;
}

bool Task::finished() const {
  if (!st_) return true;
  std::lock_guard lock(st_->m);
  return st_->done;
}

std::optional<Ended> Task::outcome() const {
  if (!st_) return std::nullopt;
  std::lock_guard lock(st_->m);
  if (!st_->done) return std::nullopt;
  return st_->how;
}

// ---------------------------------------------------------------------------
// Time

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point tp) {
  asio::steady_timer t(co_await asio::this_coro::executor, tp);
  co_await t.async_wait(asio::use_awaitable);
}

Interval::Interval(const asio::any_io_executor& ex, Duration period)
    : timer_(ex),
      period_(period > Duration::zero() ? period : Duration(1)),
      start_(std::chrono::steady_clock::now()),
      next_(start_) {}

asio::awaitable<std::chrono::steady_clock::time_point> Interval::tick() {
  if (first_) {
    first_ = false;
    next_ = start_ + period_;
    co_return start_;
  }
  auto now = std::chrono::steady_clock::now();
  if (next_ < now) {
    // That tick fell due while the owner was busy: skip it and every other
    // missed one, and wait for the first multiple of the period after now.
    next_ = start_ + ((now - start_) / period_ + 1) * period_;
  }
  timer_.expires_at(next_);
  co_await timer_.async_wait(asio::use_awaitable);
  auto due = next_;
  next_ += period_;
  co_return due;
}

asio::awaitable<bool> with_timeout(asio::awaitable<void> a, Duration d) {
  auto [done, elapsed] = co_await select(std::move(a), sleep_for(d));
  (void)elapsed;
  co_return done.has_value();
}

// ---------------------------------------------------------------------------
// Mutex

void detail::MutexState::unlock() {
  Wakeups wake;
  std::lock_guard lock(m);
  // Handing the lock straight to the oldest waiter keeps the order FIFO and
  // leaves no gap for a newcomer to slip in.
  if (!waiters.wake_one(wake)) locked = false;
}

Mutex::Mutex() : st_(std::make_shared<detail::MutexState>()) {}

asio::awaitable<MutexGuard> Mutex::lock() {
  auto st = st_;
  // `ready` claims a free lock; otherwise the waiter is woken already owning it.
  co_await st->waiters.wait(st, [&] {
    if (st->locked) return false;
    st->locked = true;
    return true;
  });
  co_return MutexGuard(st);
}

std::optional<MutexGuard> Mutex::try_lock() {
  std::lock_guard lock(st_->m);
  if (st_->locked) return std::nullopt;
  st_->locked = true;
  return MutexGuard(st_);
}

// ---------------------------------------------------------------------------
// Readers-writer lock

namespace {
constexpr int kRead = 0;
constexpr int kWrite = 1;
}  // namespace

void detail::RwLockState::grant(Wakeups& out) {
  while (Waiter* w = waiters.front()) {
    if (w->kind == kWrite) {
      if (writer || readers != 0) return;
      writer = true;
      waiters.wake_one(out);
      return;
    }
    if (writer) return;
    ++readers;
    waiters.wake_one(out);
  }
}

void detail::RwLockState::unlock_read() {
  Wakeups wake;
  std::lock_guard lock(m);
  if (--readers == 0) grant(wake);
}

void detail::RwLockState::unlock_write() {
  Wakeups wake;
  std::lock_guard lock(m);
  writer = false;
  grant(wake);
}

RwLock::RwLock() : st_(std::make_shared<detail::RwLockState>()) {
  // A cancelled writer at the front may have been holding readers back.
  detail::RwLockState* raw = st_.get();
  st_->waiters.on_cancel = [raw](detail::Wakeups& out) { raw->grant(out); };
}

asio::awaitable<ReadGuard> RwLock::read() {
  auto st = st_;
  co_await st->waiters.wait(
      st,
      [&] {
        if (st->writer || !st->waiters.empty()) return false;
        ++st->readers;
        return true;
      },
      kRead);
  co_return ReadGuard(st);
}

asio::awaitable<WriteGuard> RwLock::write() {
  auto st = st_;
  co_await st->waiters.wait(
      st,
      [&] {
        if (st->writer || st->readers != 0 || !st->waiters.empty()) return false;
        st->writer = true;
        return true;
      },
      kWrite);
  co_return WriteGuard(st);
}

std::optional<ReadGuard> RwLock::try_read() {
  std::lock_guard lock(st_->m);
  if (st_->writer || !st_->waiters.empty()) return std::nullopt;
  ++st_->readers;
  return ReadGuard(st_);
}

std::optional<WriteGuard> RwLock::try_write() {
  std::lock_guard lock(st_->m);
  if (st_->writer || st_->readers != 0 || !st_->waiters.empty()) return std::nullopt;
  st_->writer = true;
  return WriteGuard(st_);
}

// ---------------------------------------------------------------------------

Error send_error_text(SendError e) {
  return Error(e == SendError::Closed ? "fronta je uzavřená" : "fronta je plná");
}

}  // namespace kernel::runtime
