// An asynchronous condition variable, for a primitive with rules of its own
// built outside runtime.hpp on the same wait machinery as its queues and locks.
#pragma once

#include "kernel/src/runtime.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace kernel::runtime {

/// The wake-ups a `Condition` collected while its owner's mutex was held;
/// they are posted when this is destroyed. Declare it before the lock guard,
/// so that nobody resumes until the mutex is released.
using Wakeups = detail::Wakeups;

/// Waits over state that its owner guards with a std::mutex of its own: a
/// task waits until that state lets it go on, and whoever changes the state
/// wakes it. Shared by tasks on any threads, like the primitives of
/// runtime.hpp. Not copyable.
class Condition {
 public:
  /// `m` guards the owner's state and must outlive this.
  explicit Condition(std::mutex& m) : list_(m) {}
  Condition(const Condition&) = delete;
  Condition& operator=(const Condition&) = delete;

  /// Returns at once when `ready()` is true, else once woken (`ready` is not
  /// asked again then: a caller that needs it loops). `ready` runs with the
  /// mutex held and may claim what it needs. `keep` is held while waiting, so
  /// that the owner outlives the wait. Called without the mutex; cancellable
  /// (throws operation_aborted, having taken nothing).
  template <typename Ready>
  asio::awaitable<void> wait(std::shared_ptr<void> keep, Ready ready) {
    return list_.wait(std::move(keep), std::move(ready));
  }
  /// Wakes the oldest waiter, if any. Called with the mutex held.
  void notify_one(Wakeups& out) { (void)list_.wake_one(out); }
  /// Wakes every waiter. Called with the mutex held.
  void notify_all(Wakeups& out) { list_.wake_all(out); }

 private:
  detail::WaitList list_;
};

}  // namespace kernel::runtime
