// Operations that wait on a QUIC strand: how a caller's completion handler
// is kept until strand work completes it, completed on the caller's own
// executor, or dropped unrun. Private to the engine.
#pragma once
#ifndef TARVO_INSIDE_QUIC
#error "kernel/src/quic/pending.hpp is private to kernel/src/quic/"
#endif

#include "kernel/src/error.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace kernel::quic::detail {

namespace asio = boost::asio;

constexpr const char* kCancelled = "operace byla zrušena";

template <typename T>
using Handler = asio::any_completion_handler<void(T)>;

/// An operation waiting on the strand; its handler is empty once completed.
template <typename T>
struct Pending {
  Handler<T> handler;
  asio::any_io_executor executor;  ///< where the handler runs; keeps its context busy
};
template <typename T>
using PendingPtr = std::shared_ptr<Pending<T>>;

template <typename T>
struct Cancelled {
  static T make() { return T(Error(kCancelled)); }
};
template <typename T>
struct Cancelled<std::optional<T>> {
  static std::optional<T> make() { return Cancelled<T>::make(); }
};
template <>
struct Cancelled<std::monostate> {
  static std::monostate make() { return {}; }
};

/// A handler with its result, as one move-only function object. (A lambda
/// capturing the handler would look copyable to Asio, and a copy of an
/// any_completion_handler wraps itself without end.)
template <typename T>
struct Completion {
  Handler<T> handler;
  T value;
  Completion(Handler<T> h, T v) : handler(std::move(h)), value(std::move(v)) {}
  Completion(Completion&&) noexcept = default;
  Completion(const Completion&) = delete;
  void operator()() { std::move(handler)(std::move(value)); }
};

/// Set on the thread running a round of the receive loop.
inline thread_local bool t_receiving = false;
struct Receiving {
  Receiving() { t_receiving = true; }
  ~Receiving() { t_receiving = false; }
  Receiving(const Receiving&) = delete;
  Receiving& operator=(const Receiving&) = delete;
};

/// Completes a waiting operation on its own executor, never inline on the strand.
/// Deferred, it runs on this thread as soon as the strand's handler returns,
/// instead of waking an idle thread for it: on a bulk transfer the wake-ups
/// cost more than the work they hand over. A completion made during a round
/// of reads is posted, so its caller goes on while the round does.
template <typename T>
void complete(const PendingPtr<T>& p, T value) {
  if (!p || !p->handler) return;
  Handler<T> h(std::move(p->handler));  // leaves p->handler empty
  auto ex = std::move(p->executor);
  p->executor = asio::any_io_executor();
  if (t_receiving)
    asio::post(ex, Completion<T>(std::move(h), std::move(value)));
  else
    asio::defer(ex, Completion<T>(std::move(h), std::move(value)));
}

template <typename T>
bool waiting(const PendingPtr<T>& p) {
  return p && p->handler;
}

/// Destroys a waiting operation's handler unrun, and the coroutine waiting in
/// it: for when nothing will ever complete it (its context is going away).
template <typename T>
void drop(const PendingPtr<T>& p) {
  if (!p) return;
  Handler<T> h;
  h.swap(p->handler);
  p->executor = asio::any_io_executor();
}

using Strand = asio::strand<asio::any_io_executor>;

/// Starts `f(pending)` on the strand; the operation completes when strand
/// work completes the pending handler. A cancellation completes it with an
/// error unless it has completed already.
template <typename T>
struct StrandInitiation {
  Strand strand;

  template <typename H, typename F>
  void operator()(H&& handler, F f) const {
    auto p = std::make_shared<Pending<T>>();
    p->executor = asio::prefer(asio::any_io_executor(asio::get_associated_executor(handler, strand)),
                               asio::execution::outstanding_work.tracked);
    // Swap, not move-assign: Asio 1.81's move assignment copies itself without end.
    Handler<T> h(std::forward<H>(handler));
    p->handler.swap(h);
    auto slot = p->handler.get_cancellation_slot();
    if (slot.is_connected()) {
      slot.assign([w = std::weak_ptr<Pending<T>>(p), s = strand](asio::cancellation_type) {
        asio::post(s, [w] {
          if (auto p = w.lock()) complete(p, Cancelled<T>::make());
        });
      });
    }
    // The caller is suspending: the strand's work follows on this thread.
    asio::defer(strand, [f = std::move(f), p]() mutable { f(p); });
  }
};

// A plain function, not a coroutine: g++ 12 destroys some temporaries of a
// co_await expression twice, and a captured strand is one of them.
template <typename T, typename F>
asio::awaitable<T> on_strand(const Strand& strand, F f) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(T)>(
      StrandInitiation<T>{strand}, asio::use_awaitable, std::move(f));
}

}  // namespace kernel::quic::detail
