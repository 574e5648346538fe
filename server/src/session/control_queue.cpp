// The Control stream's queue: one state shared by its senders and the one
// receiver, the state report that replaces its unwritten predecessor, and
// the byte backlog that holds a reading loop back.
#include "server/src/session/control_queue.hpp"

#include "kernel/src/runtime_condition.hpp"

#include <deque>
#include <mutex>
#include <utility>

namespace server::session {

namespace detail {

struct ControlState {
  std::mutex m;
  /// Answers in order; an empty entry marks where the unwritten report goes.
  std::deque<Bytes> frames;
  std::optional<Bytes> report;  ///< the newest report not yet written
  std::size_t unwritten = 0;    ///< bytes of queued answers and the one being written
  std::size_t in_hand = 0;      ///< bytes of the answer the writer holds now
  bool receiver = true;         ///< the writer's end still exists
  bool senders = true;          ///< some sender still exists
  kernel::runtime::Condition recv_waiters{m};
  kernel::runtime::Condition room_waiters{m};

  bool has_room() const { return !receiver || unwritten <= kControlBacklog; }
};

/// Shared by every copy of one queue's sender: the last copy gone closes it.
struct ControlHandle {
  std::shared_ptr<ControlState> st;
  ~ControlHandle() {
    kernel::runtime::Wakeups wake;
    std::lock_guard lock(st->m);
    st->senders = false;
    st->recv_waiters.notify_all(wake);
  }
};

}  // namespace detail

bool ControlSender::send(Bytes frame) {
  if (!valid()) return false;
  auto& st = *handle_->st;
  kernel::runtime::Wakeups wake;
  std::lock_guard lock(st.m);
  if (!st.receiver) return false;
  // Never empty: an empty entry is the report's place.
  if (frame.empty()) return true;
  st.unwritten += frame.size();
  st.frames.push_back(std::move(frame));
  st.recv_waiters.notify_one(wake);
  return true;
}

bool ControlSender::send_report(Bytes frame) {
  if (!valid()) return false;
  auto& st = *handle_->st;
  kernel::runtime::Wakeups wake;
  Bytes old;  // freed outside the lock
  std::lock_guard lock(st.m);
  if (!st.receiver) return false;
  if (st.report) {
    old = std::exchange(*st.report, std::move(frame));
    return true;
  }
  st.report = std::move(frame);
  st.frames.emplace_back();
  st.recv_waiters.notify_one(wake);
  return true;
}

asio::awaitable<void> ControlSender::wait_room() const {
  if (!valid()) co_return;
  auto st = handle_->st;
  co_await st->room_waiters.wait(st, [&] { return st->has_room(); });
}

std::size_t ControlSender::unwritten() const {
  if (!valid()) return 0;
  std::lock_guard lock(handle_->st->m);
  return handle_->st->unwritten;
}

bool ControlSender::is_closed() const {
  if (!valid()) return true;
  std::lock_guard lock(handle_->st->m);
  return !handle_->st->receiver;
}

bool ControlSender::same_queue(const ControlSender& o) const {
  return valid() && o.valid() && handle_->st == o.handle_->st;
}

ControlReceiver& ControlReceiver::operator=(ControlReceiver&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
  }
  return *this;
}

ControlReceiver::~ControlReceiver() { release(); }

void ControlReceiver::release() {
  if (!st_) return;
  std::deque<Bytes> dropped;  // freed outside the lock
  {
    kernel::runtime::Wakeups wake;
    std::lock_guard lock(st_->m);
    st_->receiver = false;
    dropped.swap(st_->frames);
    st_->report.reset();
    st_->unwritten = st_->in_hand = 0;
    st_->room_waiters.notify_all(wake);
  }
  st_.reset();
}

asio::awaitable<std::optional<Bytes>> ControlReceiver::recv() {
  auto st = st_;
  for (;;) {
    {
      kernel::runtime::Wakeups wake;
      std::lock_guard lock(st->m);
      // Asking for the next frame means the one in hand is written.
      st->unwritten -= std::exchange(st->in_hand, 0);
      if (st->has_room()) st->room_waiters.notify_all(wake);
      if (!st->frames.empty()) {
        Bytes frame = std::move(st->frames.front());
        st->frames.pop_front();
        if (frame.empty()) {
          frame = std::move(*st->report);
          st->report.reset();
        } else {
          st->in_hand = frame.size();
        }
        co_return std::optional<Bytes>(std::move(frame));
      }
      if (!st->senders) co_return std::nullopt;
    }
    co_await st->recv_waiters.wait(st, [&] { return !st->frames.empty() || !st->senders; });
  }
}

ControlQueue ControlQueue::make() {
  auto st = std::make_shared<detail::ControlState>();
  ControlQueue q;
  q.sender.handle_ = std::make_shared<detail::ControlHandle>();
  q.sender.handle_->st = st;
  q.receiver.st_ = std::move(st);
  return q;
}

}  // namespace server::session
