/*
 * Runs the coroutine runtime's queues, broadcast, watch, interval, locks, condition, tasks,
 * blocking jobs and select against their promised behaviour, first in small scripted scenes and
 * then under parallel load. Apart from the tests that build their own Runtime, a test hands a
 * coroutine to run(), which drives it on eight workers and brings its result or exception back to
 * the test thread. Helpers spawned on the body's own strand take turns with it, so plain locals
 * can be shared and settle() gives them time to reach their wait. Stress tests spawn on pool()
 * instead and check sums and counts that a lost or repeated item would upset. Timeouts double as
 * cancellation tests: a wait that is cut off must leave the object as it found it.
 */
#include "kernel/src/runtime.hpp"
#include "kernel/src/runtime_condition.hpp"

#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/pool.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace rt = kernel::runtime;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ASSERT_* returns from a plain function; coroutines need co_return.
#define CO_ASSERT(cond)                              \
  do {                                               \
    if (!(cond)) {                                   \
      ADD_FAILURE() << "assertion failed: " #cond;   \
      co_return;                                     \
    }                                                \
  } while (0)

// For coroutines with a result, where co_return needs a value: the caller picks one that the outer
// check can tell from a real answer, such as -1 where 7 is expected. The do/while makes the macro
// a single statement, so it takes a semicolon like a call.
#define CO_ASSERT_VALUE(cond, value)                 \
  do {                                               \
    if (!(cond)) {                                   \
      ADD_FAILURE() << "assertion failed: " #cond;   \
      co_return value;                               \
    }                                                \
  } while (0)

constexpr unsigned kThreads = 8;

// Runs a test body as a task on a pool of 8 threads; a body that hangs aborts
// the test binary instead of stalling CI.
template <typename T>
T run(asio::awaitable<T> body, std::chrono::seconds limit = 30s) {
  // Declared first and so destroyed last, after the future and the promise that the task refers
  // to.
  rt::Runtime runtime(kThreads);
  runtime.run();
  std::promise<T> p;
  auto f = p.get_future();
  // The body and the promise come in as parameters, not captures: parameters are kept in the
  // coroutine frame, while captures would sit in a closure that dies at the end of this statement,
  // possibly before the task has run. The promise is passed by reference and stays in this
  // function, which waits on its future.
  rt::spawn(runtime.executor(), [](asio::awaitable<T> body, std::promise<T>& p) -> asio::awaitable<void> {
    try {
      // promise<void>::set_value takes no argument, so a void body needs a branch of its own. In
      // both branches the promise is set only after the body has ended.
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        p.set_value();
      } else {
        p.set_value(co_await std::move(body));
      }
    } catch (...) {
      // Carries an exception from the body to the test thread, where f.get() rethrows it and gtest
      // reports it as a failure of this test.
      p.set_exception(std::current_exception());
    }
  }(std::move(body), p));
  // Returning or throwing here would destroy the promise and the runtime with the body still in
  // flight. abort() runs no destructors, so the message and a core dump show the hang as it
  // stands.
  if (f.wait_for(limit) != std::future_status::ready) {
    std::fprintf(stderr, "test body did not finish in time\n");
    std::abort();
  }
  return f.get();
}

/// The current task's own strand: tasks spawned on it run one at a time, in spawn order.
asio::awaitable<asio::any_io_executor> executor() { co_return co_await asio::this_coro::executor; }

using tarvo_test::pool;

// Lets every task queued so far on the current strand run first.
asio::awaitable<void> settle() { co_await rt::sleep_for(20ms); }

// True when `a` is still waiting after a short while (and cancels it).
template <typename T>
asio::awaitable<bool> still_waiting(asio::awaitable<T> a) {
  // with_timeout answers a plain bool for a void wait and an optional for one with a value, hence
  // the two branches. A value that does arrive within the 30 ms is thrown away with r, so use this
  // where none is expected.
  if constexpr (std::is_void_v<T>) {
    bool done = co_await rt::with_timeout(std::move(a), 30ms);
    co_return !done;
  } else {
    auto r = co_await rt::with_timeout(std::move(a), 30ms);
    co_return !r.has_value();
  }
}

// A wait that only ends by cancellation: stands in for a source that is done.
template <typename T>
asio::awaitable<T> never() {
  // An hour is far beyond the default 30 s limit of run(), so within a test body this wait does
  // not run out by itself.
  co_await rt::sleep_for(1h);
  // Gives the coroutine a value of its declared type, which is why T must be
  // default-constructible.
  co_return T{};
}

// ---------------------------------------------------------------------------
// Queues

TEST(Queue, UnboundedDeliversInOrderAndClosesExactlyWithTheLastSender) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::unbounded_channel<int>();
    // Held by pointer so that reset() ends this sender at an exact point in the test.
    auto tx2 = std::make_unique<rt::UnboundedSender<int>>(tx);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(i).ok());
    EXPECT_TRUE(tx2->send(3).ok());
    tx = {};  // one sender left: buffered items stay, the queue stays open
    // 0 to 2 came through tx and 3 through tx2: both senders feed one queue with one order.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(co_await rx.recv(), i);
    EXPECT_FALSE(rx.senders_gone());
    // This receive is cancelled after its 30 ms. It must not leave a waiter behind that would
    // swallow the 4 sent next.
    EXPECT_TRUE(co_await still_waiting(rx.recv()));

    EXPECT_TRUE(tx2->send(4).ok());
    tx2.reset();  // the last one: the end comes after what is buffered
    EXPECT_TRUE(rx.senders_gone());
    EXPECT_EQ(co_await rx.recv(), 4);
    // The end is lasting: once the queue is closed and empty, a further receive returns nothing at
    // once instead of waiting.
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST(Queue, WaitingReceiverSeesTheEndWhenTheLastSenderGoes) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto ex = co_await executor();
    // The sender is moved into the task, so it goes when the task's frame goes. If tx kept a
    // share, the second receive below would wait until run() gave up.
    rt::spawn(ex, [](rt::UnboundedSender<int> tx) -> asio::awaitable<void> {
      co_await rt::sleep_for(5ms);
      (void)tx.send(7);
      // Time for the receiver to take the 7 and wait again, so that the end has to wake it rather
      // than be found on entry.
      co_await rt::sleep_for(5ms);
    }(std::move(tx)));
    EXPECT_EQ(co_await rx.recv(), 7);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  }());
}

TEST(Queue, RefusesSendsOnceTheReceiverIsGoneAndHandsTheValueBack) {
  run([]() -> asio::awaitable<void> {
    // A move-only item: the queue has to move it in, and a refusal has to give back that very
    // object, since no copy can exist.
    auto [tx, rx] = rt::unbounded_channel<std::unique_ptr<std::string>>();
    EXPECT_FALSE(tx.is_closed());
    // ok() means accepted, not read. This item is still in the queue when the receiver goes, and
    // its sender hears nothing of it.
    EXPECT_TRUE(tx.send(std::make_unique<std::string>("queued")).ok());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto r = tx.send(std::make_unique<std::string>("late"));
    CO_ASSERT(!r.ok());
    EXPECT_EQ(r.reason(), rt::SendError::Closed);
    EXPECT_EQ(*r.value(), "late");
    EXPECT_EQ(fmt::format("{}", r.error()), "fronta je uzavřená");

    auto [btx, brx] = rt::bounded_channel<int>(1);
    { auto gone = std::move(brx); }
    // The queue has a capacity of one and is empty, so there is room. The refusal comes from the
    // missing receiver alone, and the send must return rather than wait for a slot.
    auto b = co_await btx.send(1);
    EXPECT_FALSE(b.ok());
    EXPECT_EQ(b.reason(), rt::SendError::Closed);
    EXPECT_EQ(btx.try_send(2).reason(), rt::SendError::Closed);
  }());
}

TEST(Queue, BoundedSenderWaitsWhileFull) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::bounded_channel<int>(2);
    auto ex = co_await executor();
    // Both ways of sending use up the same capacity: one slot through send, one through try_send,
    // so with a capacity of 2 the third item finds the queue full.
    EXPECT_TRUE((co_await tx.send(1)).ok());
    EXPECT_TRUE(tx.try_send(2).ok());
    auto full = tx.try_send(3);
    EXPECT_EQ(full.reason(), rt::SendError::Full);
    // A refusal for lack of room also returns the item, so a caller can try again with it.
    EXPECT_EQ(full.value(), 3);
    EXPECT_EQ(fmt::format("{}", full.error()), "fronta je plná");

    // Shared by the body and the task, so the flag stays valid for whichever of them lasts longer.
    auto sent = std::make_shared<std::atomic<bool>>(false);
    auto t = rt::spawn(ex, [](rt::BoundedSender<int> tx, std::shared_ptr<std::atomic<bool>> sent) -> asio::awaitable<void> {
      EXPECT_TRUE((co_await tx.send(3)).ok());
      *sent = true;
    }(tx, sent));
    co_await settle();
    EXPECT_FALSE(*sent);  // still waiting for room
    // Taking 1 frees one slot, which lets the waiting send go through behind the 2. The join comes
    // before the flag is read, so the task has surely set it by then.
    EXPECT_EQ(co_await rx.recv(), 1);
    EXPECT_EQ(co_await t.join(), rt::Ended::Completed);
    EXPECT_TRUE(*sent);
    EXPECT_EQ(co_await rx.recv(), 2);
    EXPECT_EQ(co_await rx.recv(), 3);
  }());
}

TEST(Queue, WaitingBoundedSenderIsRefusedWhenTheReceiverGoes) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::bounded_channel<std::string>(1);
    auto ex = co_await executor();
    EXPECT_TRUE(tx.try_send("a").ok());
    auto refused = std::make_shared<std::string>();
    auto t = rt::spawn(ex, [](rt::BoundedSender<std::string> tx, std::shared_ptr<std::string> out) -> asio::awaitable<void> {
      auto r = co_await tx.send("b");
      // Written only if the send was refused as closed. After any other outcome the string stays
      // empty, so the one comparison at the end checks both the reason and the returned item.
      if (!r.ok() && r.reason() == rt::SendError::Closed) *out = r.value();
    }(tx, refused));
    // Lets the task reach its wait on the full queue. Without this the receiver could go first,
    // and the test would cover a refusal on entry instead of one that wakes a waiting sender.
    co_await settle();
    { auto gone = std::move(rx); }
    co_await t.join();
    EXPECT_EQ(*refused, "b");
  }());
}

TEST(Queue, CancelledReceiveTakesNothing) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::unbounded_channel<int>();
    // Nothing is queued, so the time limit cancels the receive. If its waiter stayed registered,
    // the 3 sent next could be handed to it and lost.
    EXPECT_FALSE((co_await rt::with_timeout(rx.recv(), 5ms)).has_value());
    (void)tx.send(3);
    auto r = co_await rt::with_timeout(rx.recv(), 1s);
    CO_ASSERT(r.has_value());
    EXPECT_EQ(*r, 3);

    auto [btx, brx] = rt::bounded_channel<int>(1);
    (void)btx.try_send(1);
    // The queue is full, so this send waits until it is cancelled. The wrapper drops the send's
    // own result, which turns the answer of with_timeout into a plain bool.
    EXPECT_FALSE(co_await rt::with_timeout(
        [](rt::BoundedSender<int>& tx) -> asio::awaitable<void> { (void)co_await tx.send(2); }(btx), 5ms));
    EXPECT_EQ(brx.size(), 1u);  // the cancelled send queued nothing
  }());
}

// ---------------------------------------------------------------------------
// Broadcast

TEST(Broadcast, LaggingReceiverIsToldTheCountThenGetsTheNewerEntriesInOrder) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::broadcast<int>(4);
    // send reports how many receivers there are, not how many have kept up: it stays 1 even when
    // old entries are being overwritten.
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(tx.send(i), 1u);
    // Ten entries went into four slots, so 7 to 10 remain and 10 - 4 = 6 are missed. The lag is a
    // result of its own and uses up no entry: the next receive still gets 7.
    auto lag = co_await rx.recv();
    EXPECT_TRUE(lag.is_lagged());
    EXPECT_EQ(lag.missed(), 6u);  // 1..6 were overwritten
    for (int i = 7; i <= 10; ++i) {
      auto r = co_await rx.recv();
      CO_ASSERT(r.has_value());
      EXPECT_EQ(*r, i);
    }
    // Empty and closed are different answers: this receiver has caught up, but the sender is still
    // there.
    EXPECT_TRUE(rx.try_recv().is_empty());
    EXPECT_EQ(tx.send(11), 1u);
    EXPECT_EQ(*(co_await rx.recv()), 11);
  }());
}

TEST(Broadcast, WorksWithoutReceiversAndSubscribersStartAtTheNextEntry) {
  run([]() -> asio::awaitable<void> {
    auto [tx, first] = rt::broadcast<std::string>(8);
    { auto gone = std::move(first); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_EQ(tx.send("nobody"), 0u);  // dropped, never blocks
    auto a = tx.subscribe();
    EXPECT_TRUE(a.try_recv().is_empty());
    EXPECT_EQ(tx.send("x"), 1u);
    // The new receiver does not take over a's position. a has not read "x" yet and still gets it,
    // while b starts with "y".
    auto b = a.resubscribe();
    EXPECT_EQ(tx.send("y"), 2u);
    EXPECT_EQ(*(co_await a.recv()), "x");
    EXPECT_EQ(*(co_await a.recv()), "y");
    EXPECT_EQ(*(co_await b.recv()), "y");
  }());
}

TEST(Broadcast, ClosesAfterTheLastSenderOnceRetainedEntriesAreRead) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::broadcast<int>(4);
    auto tx2 = std::make_unique<rt::BroadcastSender<int>>(tx);
    (void)tx.send(1);
    tx = {};
    (void)tx2->send(2);
    // The receiver is passed by reference, so the reads of 1 and 2 count for rx itself. The third
    // receive is the one that gets cancelled, which leaves nothing retained for the checks after
    // the last sender goes.
    EXPECT_TRUE(co_await still_waiting([](rt::BroadcastReceiver<int>& rx) -> asio::awaitable<int> {
      (void)co_await rx.recv();
      (void)co_await rx.recv();
      auto r = co_await rx.recv();  // waits: a sender remains
      co_return r.has_value() ? *r : -1;
    }(rx)));
    tx2.reset();
    EXPECT_TRUE((co_await rx.recv()).is_closed());
    EXPECT_TRUE(rx.try_recv().is_closed());
  }());
}

TEST(Broadcast, WaitingReceiverWakesOnSendAndOnClose) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::broadcast<int>(2);
    auto ex = co_await executor();
    rt::spawn(ex, [](rt::BroadcastSender<int> tx) -> asio::awaitable<void> {
      co_await rt::sleep_for(5ms);
      tx.send(5);
      // Keeps the sender alive until the receiver is waiting again, so the close also has to wake
      // a waiter.
      co_await rt::sleep_for(5ms);
    }(std::move(tx)));
    EXPECT_EQ(*(co_await rx.recv()), 5);
    EXPECT_TRUE((co_await rx.recv()).is_closed());
  }());
}

// ---------------------------------------------------------------------------
// Watch

TEST(Watch, NewReceiverHasSeenTheCurrentValueAndSendsCollapse) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::watch<int>(1);
    EXPECT_EQ(rx.borrow(), 1);
    EXPECT_FALSE(rx.has_changed());
    // The cancelled wait must not use up a later change: the sends that follow still have to be
    // reported to this receiver.
    EXPECT_TRUE(co_await still_waiting(rx.changed()));
    EXPECT_TRUE(tx.send(2));
    EXPECT_TRUE(tx.send(3));
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 3);  // one wake-up, latest value
    EXPECT_TRUE(co_await still_waiting(rx.changed()));

    auto late = tx.subscribe();  // 3 counts as seen for it
    EXPECT_TRUE(co_await still_waiting(late.changed()));
    EXPECT_TRUE(tx.send(4));
    EXPECT_TRUE(co_await late.changed());
    EXPECT_EQ(late.borrow_and_update(), 4);
  }());
}

TEST(Watch, SendWithoutReceiversIsRefusedAndKeepsTheValue) {
  run([]() -> asio::awaitable<void> {
    auto [tx, first] = rt::watch<std::string>("a");
    { auto gone = std::move(first); }
    EXPECT_EQ(tx.receiver_count(), 0u);
    EXPECT_FALSE(tx.send("b"));
    EXPECT_EQ(tx.borrow(), "a");
    // A sender without receivers is not finished. Subscribing makes it usable again, and the new
    // receiver finds "a", which shows that the refused "b" was not stored.
    auto rx = tx.subscribe();
    EXPECT_EQ(rx.borrow(), "a");
    EXPECT_TRUE(tx.send("c"));
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), "c");
  }());
}

TEST(Watch, WaitingReceiverWakesAndSeesTheEndOfTheSender) {
  run([]() -> asio::awaitable<void> {
    auto [tx, rx] = rt::watch<int>(0);
    auto ex = co_await executor();
    rt::spawn(ex, [](rt::WatchSender<int> tx) -> asio::awaitable<void> {
      co_await rt::sleep_for(5ms);
      tx.send(9);
      co_await rt::sleep_for(5ms);
    }(std::move(tx)));
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.borrow(), 9);
    // False means that the sender is gone and no unseen value is left; 9 was already reported by
    // the call before.
    EXPECT_FALSE(co_await rx.changed());
  }());
}

// ---------------------------------------------------------------------------
// Interval

TEST(Interval, FirstTickIsImmediateAndMissedTicksAreSkipped) {
  run([]() -> asio::awaitable<void> {
    constexpr auto period = 100ms;
    auto before = Clock::now();
    rt::Interval interval(co_await executor(), period);
    auto t0 = co_await interval.tick();
    // A first tick that waited would take a full 100 ms, so half a period tells the two apart and
    // leaves a slow machine 50 ms to spare.
    EXPECT_LT(Clock::now() - before, period / 2);

    // The tick after `last` for a caller asking at `called`: the next one, or,
    // when a loaded machine made the caller late, the first multiple after it.
    auto next = [&](Clock::time_point last) -> asio::awaitable<Clock::time_point> {
      // Taken before the wait, since the rule for which tick is due depends on when the caller
      // asked, not on when it woke.
      auto called = Clock::now();
      auto got = co_await interval.tick();
      // tick() returns the scheduled time, not the moment of waking, so it can be compared
      // exactly: the distance from t0 is always a whole number of periods.
      EXPECT_EQ((got - t0) % period, Clock::duration::zero());
      EXPECT_GE(Clock::now(), got);
      // The 10 ms are a margin for the gap between reading the clock and the call. With last at 0,
      // a call at 2 ms must get exactly 100. A call at 95 ms is too close to the edge, so it need
      // only get a tick later than the call.
      if (called + 10ms < last + period) {
        EXPECT_EQ(got - last, period);
      } else {
        EXPECT_GT(got, called);
      }
      co_return got;
    };

    auto t1 = co_await next(t0);

    // With t1 at 100 ms this sleeps to about 350. The ticks for 200 and 300 have passed by then,
    // so the next is 400, which is t1 + 3 periods and t0 + 4 periods.
    co_await rt::sleep_for(2 * period + period / 2);  // busy past two due ticks
    auto woke = Clock::now();
    auto t2 = co_await interval.tick();  // both skipped: the next multiple after now
    EXPECT_EQ((t2 - t0) % period, Clock::duration::zero());
    EXPECT_GE(t2 - t1, 3 * period);
    EXPECT_GT(t2, woke);
    // The exact figure is asked for only if the sleep ended before 390 ms. A later wake-up may
    // rightly get 500 or more, and then the looser checks above have to do.
    if (woke + 10ms < t0 + 4 * period) {
      EXPECT_EQ(t2 - t0, 4 * period);
    }
    auto t3 = co_await next(t2);  // and on from there, no catch-up

    // With t3 at 500 ms, this wait for 600 is given up after 1 ms. The call below must still get
    // 600, so a tick counts as used only when it is returned.
    auto cancelled = co_await rt::with_timeout(interval.tick(), 1ms);
    EXPECT_FALSE(cancelled.has_value());
    co_await next(t3);  // a cancelled wait skips nothing
  }());
}

// ---------------------------------------------------------------------------
// Mutex

TEST(Mutex, WaitersGetTheLockInArrivalOrder) {
  run([]() -> asio::awaitable<void> {
    rt::Mutex m;
    auto ex = co_await executor();
    std::vector<int> order;  // touched only under the mutex
    // Taken before the tasks are spawned, so that all six find the mutex locked and have to queue.
    auto held = co_await m.lock();
    EXPECT_FALSE(m.try_lock().has_value());
    std::vector<rt::Task> tasks;
    // Tasks spawned on this strand start in spawn order, so they queue in it.
    for (int i = 0; i < 6; ++i)
      tasks.push_back(rt::spawn(ex, [](rt::Mutex& m, std::vector<int>& order, int i) -> asio::awaitable<void> {
        // The guard sits in the task's frame and gives the lock back when the task ends. While one
        // task sleeps with it the others can run, so a lock that let them in would mix up the
        // order.
        auto g = co_await m.lock();
        order.push_back(i);
        co_await rt::sleep_for(1ms);  // held across a wait
      }(m, order, i)));
    co_await settle();
    held.unlock();
    // Joined before order is read and before this frame ends, because the tasks hold references to
    // m and order.
    for (auto& t : tasks) co_await t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(m.try_lock().has_value());
  }());
}

TEST(Mutex, CancelledWaiterNeitherTakesNorWedgesTheLock) {
  run([]() -> asio::awaitable<void> {
    rt::Mutex m;
    auto ex = co_await executor();
    auto held = co_await m.lock();
    // A lock attempt that timed out must leave the queue. If it stayed in it, a later unlock could
    // hand the lock to a waiter that no longer exists.
    EXPECT_FALSE((co_await rt::with_timeout(m.lock(), 5ms)).has_value());
    auto got = std::make_shared<std::atomic<int>>(0);
    auto waiter = [](rt::Mutex& m, std::shared_ptr<std::atomic<int>> got, int id) -> asio::awaitable<void> {
      auto g = co_await m.lock();
      *got = id;
    };
    auto a = rt::spawn(ex, waiter(m, got, 1));
    auto b = rt::spawn(ex, waiter(m, got, 2));
    co_await settle();
    // Task a is first in line when it is aborted. The unlock that follows has to pass it over and
    // reach b, and got ending at 2 shows the lock went to b.
    a.abort();
    EXPECT_EQ(co_await a.join(), rt::Ended::Aborted);
    held.unlock();
    EXPECT_EQ(co_await b.join(), rt::Ended::Completed);
    EXPECT_EQ(*got, 2);
    // The limit turns a lock that was left taken into a failed expectation here, instead of a hang
    // that makes run() abort the whole binary.
    auto again = co_await rt::with_timeout(m.lock(), 1s);
    EXPECT_TRUE(again.has_value());
  }());
}

// ---------------------------------------------------------------------------
// Readers-writer lock

TEST(RwLock, ReadersShareAndAWaitingWriterHoldsBackLaterReaders) {
  run([]() -> asio::awaitable<void> {
    rt::RwLock lock;
    auto ex = co_await executor();
    std::vector<std::string> order;  // this strand only
    auto r1 = co_await lock.read();
    auto r2 = lock.try_read();  // readers share
    EXPECT_TRUE(r2.has_value());
    EXPECT_FALSE(lock.try_write().has_value());

    auto writer = rt::spawn(ex, [](rt::RwLock& l, std::vector<std::string>& order) -> asio::awaitable<void> {
      auto w = co_await l.write();
      order.push_back("writer");
      co_await rt::sleep_for(2ms);
    }(lock, order));
    co_await settle();
    EXPECT_FALSE(lock.try_read().has_value());  // no overtaking the writer
    auto reader = rt::spawn(ex, [](rt::RwLock& l, std::vector<std::string>& order) -> asio::awaitable<void> {
      auto r = co_await l.read();
      order.push_back("late reader");
    }(lock, order));
    co_await settle();
    EXPECT_TRUE(order.empty());
    // The two read locks go in different ways, one by unlock() and one by destroying its guard.
    // The writer can get in only after both.
    r1.unlock();
    r2.reset();
    co_await writer.join();
    co_await reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "late reader"}));
    // Succeeds only if the writer's and the late reader's guards were both given back when their
    // tasks ended.
    EXPECT_TRUE(lock.try_write().has_value());
  }());
}

TEST(RwLock, CancelledWriterReleasesTheReadersQueuedBehindIt) {
  run([]() -> asio::awaitable<void> {
    rt::RwLock lock;
    auto ex = co_await executor();
    auto r1 = co_await lock.read();
    auto writer = rt::spawn(ex, [](rt::RwLock& l) -> asio::awaitable<void> { auto w = co_await l.write(); }(lock));
    co_await settle();
    auto late = rt::spawn(ex, [](rt::RwLock& l) -> asio::awaitable<void> { auto r = co_await l.read(); }(lock));
    co_await settle();
    // Read locks can be shared, so it is not r1 that blocks this reader but the writer queued
    // ahead of it.
    EXPECT_FALSE(late.finished());
    // Taking the writer out of the queue has to let in the readers behind it at once. r1 is
    // released only after late has been joined, so if that step waited for an unlock, the join
    // would hang.
    writer.abort();
    EXPECT_EQ(co_await writer.join(), rt::Ended::Aborted);
    EXPECT_EQ(co_await late.join(), rt::Ended::Completed);  // while r1 still reads
    r1.unlock();
    EXPECT_TRUE(lock.try_write().has_value());
  }());
}

// ---------------------------------------------------------------------------
// Condition

TEST(Condition, WaitsUntilNotifiedAndACancelledWaitLeavesNothingBehind) {
  run([]() -> asio::awaitable<void> {
    // Members are built in order of declaration, so m exists by the time the condition is bound to
    // it. Both value and the notifications are used under that one mutex.
    struct State {
      std::mutex m;
      int value = 0;  // under m
      rt::Condition changed{m};
    };
    auto st = std::make_shared<State>();
    auto ex = co_await executor();
    auto above = [](std::shared_ptr<State> st, int floor) -> asio::awaitable<void> {
      co_await st->changed.wait(st, [&] { return st->value > floor; });
    };
    // Ready at once: no notify needed.
    EXPECT_TRUE(co_await rt::with_timeout(above(st, -1), 1s));
    // Cancelled while waiting: a later notify finds nobody to wake.
    EXPECT_FALSE(co_await rt::with_timeout(above(st, 0), 5ms));
    // Both tasks wait for value to exceed 0. The settle between them fixes which is the older, and
    // that is what notify_one goes by.
    auto a = rt::spawn(ex, above(st, 0));
    co_await settle();  // a waits first
    auto b = rt::spawn(ex, above(st, 0));
    co_await settle();
    {
      // Declared before the lock and so destroyed after it: whatever wake does at its end happens
      // with the mutex already released. Swapping the two lines would bring that work back under
      // the lock.
      rt::Wakeups wake;
      std::lock_guard lock(st->m);
      // A value of 1 satisfies a and b alike, yet b must go on waiting: a waiter looks again when
      // it is notified, not when the value changes.
      st->value = 1;
      st->changed.notify_one(wake);  // the oldest only
    }
    EXPECT_EQ(co_await a.join(), rt::Ended::Completed);
    co_await settle();
    EXPECT_FALSE(b.finished());
    {
      // The value is left alone here. What b waits for has been true since the first block, and it
      // lacked only the notification.
      rt::Wakeups wake;
      std::lock_guard lock(st->m);
      st->changed.notify_all(wake);
    }
    EXPECT_EQ(co_await b.join(), rt::Ended::Completed);
  }());
}

// ---------------------------------------------------------------------------
// Tasks

TEST(Task, AbortEndsAWaitingTaskAndJoinReportsHowTasksEnded) {
  tarvo_test::LogCapture log;
  run([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto waiting = rt::spawn(ex, [](rt::Receiver<int> rx) -> asio::awaitable<void> { (void)co_await rx.recv(); }(std::move(rx)));
    auto done = rt::spawn(ex, []() -> asio::awaitable<void> { co_return; }());
    // Throws after a suspension, so the exception comes from a task resumed by a worker, not from
    // its first step.
    auto failing = rt::spawn(ex, []() -> asio::awaitable<void> {
      co_await rt::sleep_for(1ms);
      throw std::runtime_error("boom");
    }());
    co_await settle();
    EXPECT_FALSE(waiting.finished());
    waiting.abort();
    EXPECT_EQ(co_await waiting.join(), rt::Ended::Aborted);
    // Joining does not use up the outcome: a second join on an ended task returns the same answer
    // at once.
    EXPECT_EQ(co_await waiting.join(), rt::Ended::Aborted);
    EXPECT_EQ(co_await done.join(), rt::Ended::Completed);
    EXPECT_EQ(co_await failing.join(), rt::Ended::Failed);
    EXPECT_EQ(waiting.outcome(), rt::Ended::Aborted);
    done.abort();  // after the end: nothing
    EXPECT_EQ(done.outcome(), rt::Ended::Completed);
    EXPECT_TRUE(tx.is_closed());  // the aborted task's frame, and its receiver, are gone
  }());
  // join() says only that the task failed. The text of the exception is found in the log, which is
  // checked after run() has returned.
  EXPECT_TRUE(log.contains("error runtime: úloha skončila výjimkou: boom"));
}

TEST(Task, DroppedHandleLeavesTheTaskRunning) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    auto [in_tx, in_rx] = rt::unbounded_channel<int>();
    auto [out_tx, out_rx] = rt::unbounded_channel<int>();
    // The returned handle is dropped at once, so from here on the two queues are the body's only
    // ties to the task.
    rt::spawn(ex, [](rt::Receiver<int> in, rt::UnboundedSender<int> out) -> asio::awaitable<void> {
      auto v = co_await in.recv();
      (void)out.send(*v * 2);
    }(std::move(in_rx), std::move(out_tx)));
    // Lets the task start and wait on its input with the handle already gone, before the 21 is
    // sent. in_tx is still alive, so the receive yields a value and the task can double it to 42.
    co_await settle();
    (void)in_tx.send(21);
    EXPECT_EQ(co_await out_rx.recv(), 42);
  }());
}

TEST(Task, AbortIsSafeFromAnyThread) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await pool();
    std::vector<rt::Task> tasks;
    // These tasks never end by themselves. Their rounds alternate between a timer and a repost to
    // the executor, so an abort can meet a task that is sleeping, queued or running.
    for (int i = 0; i < 32; ++i)
      tasks.push_back(rt::spawn(ex, []() -> asio::awaitable<void> {
        for (;;) {
          co_await rt::sleep_for(std::chrono::microseconds(50));
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
      }()));
    // A plain thread that belongs to no executor. The short pauses spread the aborts over the
    // tasks' rounds while the body is already joining. It holds a reference to the vector, so it
    // must be joined before the vector goes, and the vector must not grow meanwhile.
    std::thread outside([&tasks] {
      for (auto& t : tasks) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        t.abort();
      }
    });
    for (auto& t : tasks) EXPECT_EQ(co_await t.join(), rt::Ended::Aborted);
    outside.join();
  }());
}

TEST(Task, DestroyingTheRuntimeDestroysWaitingTasks) {
  // The strong pointer is moved into the task, so the coroutine frame holds the only share. The
  // weak one then tells from outside whether that frame still exists.
  auto alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = alive;
  {
    rt::Runtime runtime(2);
    runtime.run();
    // The sender stays in this scope through stop() and join(), so the receive cannot end because
    // its queue closed. The task is still suspended when the runtime goes.
    auto [tx, rx] = rt::unbounded_channel<int>();
    std::promise<void> started;
    auto waiting = started.get_future();
    rt::spawn(runtime.executor(), [](rt::Receiver<int> rx, std::shared_ptr<int> alive,
                                     std::promise<void>& started) -> asio::awaitable<void> {
      started.set_value();
      (void)co_await rx.recv();  // never gets anything
      (void)alive;
    }(std::move(rx), std::move(alive), started));
    // Without this wait, stop() could come before the task had run at all, and the test would not
    // cover a frame suspended inside a receive.
    ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(watch.expired());
    runtime.stop();
    runtime.join();
  }
  EXPECT_TRUE(watch.expired());
}

TEST(Runtime, BlockOnReturnsTheValueOrRethrows) {
  // run() is not called in this test, so block_on has to see to it that the body gets driven.
  rt::Runtime runtime(2);
  EXPECT_EQ(runtime.threads(), 2u);
  EXPECT_EQ(runtime.block_on([]() -> asio::awaitable<int> {
    co_await rt::sleep_for(1ms);
    co_return 5;
  }()), 5);
  // The co_return is never reached, but it makes the lambda a coroutine. Without it the lambda
  // would throw while the argument is being evaluated, and block_on would not be tested.
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
    throw std::runtime_error("x");
    co_return;
  }()), std::runtime_error);
  // hardware_concurrency() may return 0 when the number is unknown, and the pool still needs a
  // worker, hence the lower bound of 1.
  EXPECT_EQ(rt::Runtime().threads(), std::max(1u, std::thread::hardware_concurrency()));
}

TEST(Blocking, RunsOffTheWorkersAndResumesTheCallerWithTheResult) {
  // One worker: a job that waits for another task would wedge it if it ran there.
  rt::Runtime runtime(1);
  auto outcome = runtime.block_on([]() -> asio::awaitable<std::string> {
    auto ex = co_await asio::this_coro::executor;
    auto signal = std::make_shared<std::promise<void>>();
    // Waits for a signal that only the task spawned below can give. On the single worker it would
    // block that task for the full 20 s and return "alone"; the limit makes this a wrong answer
    // instead of a hang.
    auto job = rt::blocking([got = signal->get_future()]() mutable {
      return got.wait_for(20s) == std::future_status::ready ? std::string("woken") : std::string("alone");
    });
    // Spawned on the body's own strand, so it can run only once the body suspends at the co_await
    // of the job.
    rt::spawn(ex, [](std::shared_ptr<std::promise<void>> s) -> asio::awaitable<void> {
      s->set_value();
      co_return;
    }(signal));
    std::string got = co_await std::move(job);
    // Back on the caller's own strand.
    auto* strand = ex.target<asio::strand<asio::any_io_executor>>();
    // target() gives null when the executor is not of exactly this type. That counts as a failure
    // too, and either way the suffix makes the comparison with "woken" fail.
    if (!strand || !strand->running_in_this_thread()) got += " elsewhere";
    co_return got;
  }());
  EXPECT_EQ(outcome, "woken");

  // An exception thrown in the job has to travel to the caller's co_await and from there out of
  // block_on.
  EXPECT_THROW(runtime.block_on([]() -> asio::awaitable<void> {
    co_await rt::blocking([] { throw std::runtime_error("disk"); });
  }()), std::runtime_error);
  EXPECT_EQ(runtime.block_on(rt::blocking([] { return 7; })), 7);
}

TEST(Blocking, ShutdownWaitsForAJobInFlightAndDropsItsCaller) {
  auto finished = std::make_shared<std::atomic<bool>>(false);
  auto resumed = std::make_shared<std::atomic<bool>>(false);
  auto started = std::make_shared<std::promise<void>>();
  auto started_f = started->get_future();
  auto released = std::make_shared<std::promise<void>>();
  {
    rt::Runtime runtime(2);
    runtime.run();
    rt::spawn(runtime.executor(), [](auto finished, auto resumed, auto started, auto released) -> asio::awaitable<void> {
      // The job captures the coroutine's parameters by reference, so they must stay in place while
      // it runs. Shutdown therefore has to wait for the job before it destroys the waiting
      // caller's frame.
      co_await rt::blocking([&] {
        started->set_value();
        released->get_future().wait();
        std::this_thread::sleep_for(50ms);  // a slow disk
        *finished = true;
      });
      *resumed = true;
    }(finished, resumed, started, released));
    // Makes sure the job is already running, so that the shutdown meets it in flight and not still
    // queued.
    started_f.wait();
    runtime.stop();
    // Has to return although the job is still blocked on released: join() waits for the workers,
    // and the wait for the job falls to the runtime's destructor.
    runtime.join();
    // Only now may the job end: no worker is left to resume its caller.
    released->set_value();
  }
  // Read after the runtime is gone. The job needed a further 50 ms after its release, so true here
  // means that the destructor waited for it.
  EXPECT_TRUE(*finished);
  EXPECT_FALSE(*resumed);
}

// ---------------------------------------------------------------------------
// Select

TEST(Select, ReportsEveryWaitThatCompletedAndLosesNothing) {
  run([]() -> asio::awaitable<void> {
    for (int round = 0; round < 50; ++round) {
      auto [atx, arx] = rt::unbounded_channel<int>();
      auto [btx, brx] = rt::broadcast<int>(4);
      (void)atx.send(1);
      btx.send(2);
      // Both sources are ready beforehand, so one or both branches may report. The outer optional
      // says whether a branch completed. recv() on a queue returns an optional itself, hence the
      // two stars below, while broadcast returns its own result type.
      auto [a, b] = co_await rt::select(arx.recv(), brx.recv());
      CO_ASSERT(a.has_value() || b.has_value());
      // What a branch did not report is still there.
      if (a) EXPECT_EQ(**a, 1); else EXPECT_EQ(arx.try_recv(), 1);
      if (b) EXPECT_EQ(b->value(), 2); else EXPECT_EQ(*brx.try_recv(), 2);
    }
  }());
}

TEST(Select, TimeoutReturnsAValueProducedInTime) {
  run([]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await rt::with_timeout(
                  []() -> asio::awaitable<int> { co_return 3; }(), 1s),
              3);
    // A void wait answers with a bool: true if it ended in time, false if it was cut off. The
    // pairs of 1 ms and 1 s leave a wide margin both ways.
    EXPECT_TRUE(co_await rt::with_timeout(rt::sleep_for(1ms), 1s));
    EXPECT_FALSE(co_await rt::with_timeout(rt::sleep_for(1s), 1ms));
  }());
}

TEST(Select, CallerOffAnyStrandSurvivesABranchThatEndsAtOnce) {
  // The sibling of a branch that is done before it suspends is cancelled
  // before it has started; that must not end the process.
  run([]() -> asio::awaitable<void> {
    auto on_pool = co_await pool();
    // Whether the sibling has started by the time it is cancelled depends on timing, so the case
    // is repeated many times.
    for (int round = 0; round < 500; ++round) {
      // Spawning straight on the pool leaves the caller without a strand, so its branches may run
      // on different workers at once.
      int got = co_await asio::co_spawn(
          on_pool,
          []() -> asio::awaitable<int> {
            auto [quick, slow] = co_await rt::select(
                []() -> asio::awaitable<int> { co_return 7; }(), rt::sleep_for(1h));
            // The hour-long sleep must come back as not completed. The -1 fails the check on the
            // outside as well, since a plain CO_ASSERT has no value to return here.
            CO_ASSERT_VALUE(quick.has_value() && !slow.has_value(), -1);
            co_return *quick;
          }(),
          asio::use_awaitable);
      CO_ASSERT(got == 7);
    }
  }());
}

TEST(Select, AbortedCallerEndsItsWaits) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await executor();
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto [wtx, wrx] = rt::watch<int>(0);
    // Both receivers are passed by reference and stay with the body, which can then look at them
    // after the abort. The join below makes sure the task no longer uses them.
    auto t = rt::spawn(ex, [](rt::Receiver<int>& rx, rt::WatchReceiver<int>& w) -> asio::awaitable<void> {
      (void)co_await rt::select(rx.recv(), w.changed());
    }(rx, wrx));
    co_await settle();
    t.abort();
    EXPECT_EQ(co_await t.join(), rt::Ended::Aborted);
    (void)tx.send(1);
    EXPECT_EQ(rx.try_recv(), 1);  // the aborted receive took nothing
  }());
}

// ---------------------------------------------------------------------------
// Stress: 8 threads, many tasks. Counts must add up exactly.

TEST(Stress, ManyProducersOneConsumerPerQueue) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await pool();
    constexpr int kProducers = 8, kItems = 400;
    auto [utx, urx] = rt::unbounded_channel<int>();
    // With room for 4 items and eight producers, senders often have to wait, so the path for a
    // full queue gets tested too.
    auto [btx, brx] = rt::bounded_channel<int>(4);
    std::vector<rt::Task> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.push_back(rt::spawn(ex, [](rt::UnboundedSender<int> u, rt::BoundedSender<int> b, int p) -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
          // Gives every item its own number and hides the producer in it: item 5 of producer 3 is
          // 3 * 400 + 5 = 1205, and 1205 / 400 gives 3 again.
          int v = p * kItems + i;
          EXPECT_TRUE(u.send(v).ok());
          EXPECT_TRUE((co_await b.send(v)).ok());
        }
      }(utx, btx, p)));
    }
    // The body's own senders have to go. The receivers see the end only after the last sender, so
    // a copy kept here would leave both consumers waiting forever.
    utx = {};
    btx = {};
    auto consume = [](rt::Receiver<int> rx) -> asio::awaitable<long> {
      long sum = 0;
      std::vector<int> last(kProducers, -1);  // per-producer order holds
      // Tests the optional, not the number in it, so the item 0 does not end the loop. The
      // starting mark of -1 lets that 0 pass the order check as well.
      while (auto v = co_await rx.recv()) {
        int p = *v / kItems;
        EXPECT_GT(*v, last[p]);
        last[p] = *v;
        sum += *v;
      }
      co_return sum;
    };
    auto bounded_sum = std::make_shared<long>(0);
    // The two queues must be drained side by side. A producer sends to both in turn, so with
    // nobody reading the bounded queue it would stop there, the unbounded queue would never close,
    // and the consumer below would not end.
    auto bounded = rt::spawn(ex, [](auto consume, rt::Receiver<int> rx, std::shared_ptr<long> out) -> asio::awaitable<void> {
      *out = co_await consume(std::move(rx));
    }(consume, std::move(brx), bounded_sum));
    long total = 0;
    // 3200 items numbered 0 to 3199 add up to 5118400. A lost or repeated item changes the sum,
    // except for 0, which adds nothing.
    for (int v = 0; v < kProducers * kItems; ++v) total += v;
    EXPECT_EQ(co_await consume(std::move(urx)), total);
    EXPECT_EQ(co_await bounded.join(), rt::Ended::Completed);
    EXPECT_EQ(*bounded_sum, total);
    for (auto& t : producers) EXPECT_EQ(co_await t.join(), rt::Ended::Completed);
  }());
}

TEST(Stress, SelectOverSeveralQueuesNeverLosesAValue) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await pool();
    constexpr int kQueues = 3, kProducersPerQueue = 3, kItems = 300;
    std::vector<rt::UnboundedSender<int>> u;
    std::vector<rt::Receiver<int>> r;
    for (int q = 0; q < kQueues; ++q) {
      auto [tx, rx] = rt::unbounded_channel<int>();
      u.push_back(std::move(tx));
      r.push_back(std::move(rx));
    }
    auto [bq_tx, bq_rx] = rt::bounded_channel<int>(2);
    // 65536 slots against 9 producers with 60 entries each, 540 in all. No entry can be
    // overwritten, so a lag would be an error and every value can be counted.
    auto [bc_tx, bc_rx] = rt::broadcast<int>(1 << 16);
    for (int q = 0; q < kQueues; ++q)
      for (int p = 0; p < kProducersPerQueue; ++p)
        rt::spawn(ex, [](rt::UnboundedSender<int> tx, rt::BoundedSender<int> btx, rt::BroadcastSender<int> bc) -> asio::awaitable<void> {
          std::minstd_rand rng(std::random_device{}());
          for (int i = 1; i <= kItems; ++i) {
            (void)tx.send(i);
            if (i % 3 == 0) (void)co_await btx.send(i);
            if (i % 5 == 0) bc.send(i);
            if (rng() % 8 == 0) co_await rt::sleep_for(std::chrono::microseconds(rng() % 200));
          }
        }(u[q], bq_tx, bc_tx));
    // The tasks have their own copies by now. These must go so that each queue closes with its
    // last producer, since the loop below runs until all five are closed.
    u.clear();
    bq_tx = {};
    bc_tx = {};

    long sum = 0, count = 0, expected_sum = 0, expected_count = 0;
    for (int i = 1; i <= kItems; ++i) {
      int copies = kQueues * kProducersPerQueue;
      expected_sum += long(i) * copies;
      if (i % 3 == 0) expected_sum += long(i) * copies;
      if (i % 5 == 0) expected_sum += long(i) * copies;
      // A multiple of both 3 and 5 goes out three times per producer: 15 counts 9 * 3 = 27 times.
      // Over all items that makes 9 * (300 + 100 + 60) = 4140 receives.
      expected_count += copies * (1 + (i % 3 == 0) + (i % 5 == 0));
    }
    // Entries 0 to 2 stand for the unbounded queues, 3 for the bounded one and 4 for the
    // broadcast, in the order of the select below.
    bool open[kQueues + 2] = {true, true, true, true, true};
    // A closed queue answers at once, so leaving it in the select would complete every round with
    // nothing and keep cutting off the others. A wait that does not complete takes its place and
    // keeps the number of branches fixed.
    auto recv_or_never = [](rt::Receiver<int>& rx, bool open) -> asio::awaitable<std::optional<int>> {
      if (!open) co_return co_await never<std::optional<int>>();
      co_return co_await rx.recv();
    };
    auto bc_or_never = [](rt::BroadcastReceiver<int>& rx, bool open) -> asio::awaitable<rt::Received<int>> {
      if (!open) co_return co_await never<rt::Received<int>>();
      co_return co_await rx.recv();
    };
    while (std::count(std::begin(open), std::end(open), true) > 0) {
      // Every round cancels the branches that did not complete, and several may complete together.
      // All five results must be looked at, since a value reported here is no longer in its queue.
      auto [a, b, c, d, e] = co_await rt::select(recv_or_never(r[0], open[0]), recv_or_never(r[1], open[1]),
                                                 recv_or_never(r[2], open[2]), recv_or_never(bq_rx, open[3]),
                                                 bc_or_never(bc_rx, open[4]));
      // Peels off the outer optional: a null pointer means the branch did not complete, while a
      // pointer to an empty optional means its queue has ended.
      std::optional<int>* queue_results[] = {a ? &*a : nullptr, b ? &*b : nullptr, c ? &*c : nullptr,
                                             d ? &*d : nullptr};
      for (int q = 0; q < kQueues + 1; ++q) {
        if (!queue_results[q]) continue;
        if (auto& v = *queue_results[q]) {
          sum += *v;
          ++count;
        } else {
          open[q] = false;
        }
      }
      if (e) {
        EXPECT_FALSE(e->is_lagged());
        if (e->has_value()) {
          sum += e->value();
          ++count;
        } else if (e->is_closed()) {
          open[4] = false;
        }
      }
    }
    EXPECT_EQ(count, expected_count);
    EXPECT_EQ(sum, expected_sum);
  }());
}

TEST(Stress, ReceivesRacedAgainstTimeoutsLoseNothing) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await pool();
    constexpr int kItems = 1500;
    auto [tx, rx] = rt::unbounded_channel<int>();
    auto [wtx, wrx] = rt::watch<int>(0);
    rt::spawn(ex, [](rt::UnboundedSender<int> tx, rt::WatchSender<int> w) -> asio::awaitable<void> {
      // A fixed seed gives the same pattern of pauses in every run; how it meets the receiver's
      // timeouts still varies.
      std::minstd_rand rng(7);
      for (int i = 1; i <= kItems; ++i) {
        (void)tx.send(i);
        w.send(i);
        if (rng() % 4 == 0) co_await rt::sleep_for(std::chrono::microseconds(rng() % 100));
      }
    }(std::move(tx), std::move(wtx)));
    int next = 1, last_seen = 0;
    for (;;) {
      // The limit is about as short as the pauses between sends, so many receives are cancelled
      // just as an item arrives. No outer value means a timeout, so the loop goes on; an empty
      // inner one means the queue has ended.
      auto v = co_await rt::with_timeout(rx.recv(), std::chrono::microseconds(30));
      if (v) {
        if (!*v) break;
        EXPECT_EQ(**v, next);  // none skipped, none repeated
        ++next;
      }
      if (auto changed = co_await rt::with_timeout(wrx.changed(), std::chrono::microseconds(10)); changed && *changed) {
        int seen = wrx.borrow();
        // A watch may skip values, so there is no exact sequence to check, only that it does not
        // go back.
        EXPECT_GE(seen, last_seen);
        last_seen = seen;
      }
    }
    EXPECT_EQ(next, kItems + 1);
    // The queue ends only when the task does, and by then the last w.send is done. The latest
    // value is therefore in place, even if the loop left before a changed() had reported it.
    EXPECT_EQ(wrx.borrow(), kItems);
  }());
}

// What the contending tasks share. The plain counter relies on the mutex alone. The atomics count
// who is inside each lock, so they have to stay exact even if a lock wrongly lets two tasks in.
struct Contended {
  rt::Mutex m;
  rt::RwLock rw;
  long counter = 0;  // only under m
  std::atomic<int> in_mutex{0}, readers{0}, writers{0};
  std::atomic<long> timeouts{0};
};

// Puts the rest of the caller at the back of its executor's queue. The worker is free for other
// tasks meanwhile, while any lock the caller holds stays held.
asio::awaitable<void> yield() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// A round makes one attempt on the mutex and then takes the readers-writer lock. The mutex guard
// ends with its block, so no task holds both locks and they cannot block each other in a circle. A
// round adds either to counter or to timeouts, and the caller's final sum rests on that.
asio::awaitable<void> contend(Contended& c, int seed, int rounds) {
  std::minstd_rand rng(seed);
  for (int i = 0; i < rounds; ++i) {
    if (rng() % 4 == 0) {
      // Lock attempts that give up race against the grant: whichever way it
      // goes, the lock must stay consistent.
      auto g = co_await rt::with_timeout(c.m.lock(), std::chrono::microseconds(rng() % 50));
      if (g) {
        EXPECT_EQ(++c.in_mutex, 1);
        ++c.counter;
        --c.in_mutex;
      } else {
        ++c.timeouts;
      }
    } else {
      auto g = co_await c.m.lock();
      EXPECT_EQ(++c.in_mutex, 1);
      // The increment is split on purpose, with a suspension between read and write. If a second
      // task got in meanwhile, both would write the same number and the final count would come out
      // short.
      long seen = c.counter;
      co_await yield();  // held across a wait
      c.counter = seen + 1;
      --c.in_mutex;
    }
    if (rng() % 3 == 0) {
      auto w = co_await c.rw.write();
      EXPECT_EQ(++c.writers, 1);
      // Each side checks the other's count: a writer must see no readers, and a reader no writer.
      // Readers may overlap, so their own number is not limited.
      EXPECT_EQ(c.readers.load(), 0);
      co_await yield();
      --c.writers;
    } else {
      auto r = co_await c.rw.read();
      ++c.readers;
      EXPECT_EQ(c.writers.load(), 0);
      co_await yield();
      --c.readers;
    }
  }
}

TEST(Stress, MutexAndRwLockKeepTheirInvariantsUnderContention) {
  run([]() -> asio::awaitable<void> {
    constexpr int kTasks = 16, kRounds = 150;
    Contended c;
    // Spawned on the pool itself, not on this strand: the tasks really run in parallel.
    auto ex = co_await pool();
    std::vector<rt::Task> tasks;
    for (int t = 0; t < kTasks; ++t) tasks.push_back(rt::spawn(ex, contend(c, t, kRounds)));
    for (auto& t : tasks) EXPECT_EQ(co_await t.join(), rt::Ended::Completed);
    // Taken although all tasks have ended: it shows that the mutex is still usable and covers the
    // read of counter.
    auto g = co_await c.m.lock();
    // 16 tasks with 150 rounds make 2400 attempts. With 37 timeouts, for instance, the counter
    // must be 2363.
    EXPECT_EQ(c.counter, long(kTasks) * kRounds - c.timeouts.load());
    EXPECT_TRUE(c.rw.try_write().has_value());
  }());
}

TEST(Stress, BroadcastReceiversAccountForEveryEntry) {
  run([]() -> asio::awaitable<void> {
    auto ex = co_await pool();
    constexpr int kSenders = 4, kReceivers = 6, kItems = 500;
    auto [tx, first] = rt::broadcast<int>(16);  // small: receivers will lag
    std::vector<rt::BroadcastReceiver<int>> rxs;
    // All subscribed before the first send, so every receiver has to account for the full set of
    // entries.
    for (int i = 0; i < kReceivers; ++i) rxs.push_back(tx.subscribe());
    { auto gone = std::move(first); }
    std::vector<rt::Task> receivers;
    auto totals = std::make_shared<std::vector<std::uint64_t>>(kReceivers, 0);
    for (int i = 0; i < kReceivers; ++i)
      receivers.push_back(rt::spawn(ex, [](rt::BroadcastReceiver<int> rx, std::shared_ptr<std::vector<std::uint64_t>> totals, int i) -> asio::awaitable<void> {
        std::vector<int> last(kSenders, -1);
        std::uint64_t n = 0;
        for (;;) {
          auto r = co_await rx.recv();
          if (r.is_closed()) break;
          if (r.is_lagged()) {
            // Missed entries count like received ones, so n grows by each entry once, whichever
            // way the receiver learned of it.
            n += r.missed();
            continue;
          }
          // Dividing by 500 gives the sender back: entry 1234 came from sender 2. Entries may be
          // missing after a lag, so the check asks for growing numbers, not for consecutive ones.
          int s = r.value() / kItems;
          EXPECT_GT(r.value(), last[s]);  // each sender's entries stay in order
          last[s] = r.value();
          ++n;
          // A pause now and then lets the senders get more than 16 entries ahead, which brings
          // about the lags this test is about.
          if (n % 64 == 0) co_await rt::sleep_for(std::chrono::microseconds(50));
        }
        (*totals)[i] = n;
      }(std::move(rxs[i]), totals, i)));
    std::vector<rt::Task> senders;
    for (int s = 0; s < kSenders; ++s)
      senders.push_back(rt::spawn(ex, [](rt::BroadcastSender<int> tx, int s) -> asio::awaitable<void> {
        for (int i = 0; i < kItems; ++i) {
          tx.send(s * kItems + i);
          if (i % 50 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
      }(tx, s)));
    // Without this the body would remain a sender, the receivers would never see the close, and
    // the joins below would hang.
    tx = {};
    for (auto& t : senders) co_await t.join();
    for (auto& t : receivers) EXPECT_EQ(co_await t.join(), rt::Ended::Completed);
    // 4 senders with 500 entries make 2000 for each receiver, for example 1700 read and 300
    // reported as missed.
    for (auto n : *totals) EXPECT_EQ(n, std::uint64_t(kSenders) * kItems);  // received + missed
  }());
}

}  // namespace
