// The queue of one Control stream: answers and notices in order, and the
// newest state report in the place of the first one still unwritten. Senders
// never wait; the stream's writer drains it, and its byte backlog is what lets
// a reading loop hold back.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace server::session {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

/// Bytes of answers a Control stream may hold unwritten before its loop stops
/// reading requests: a peer that sends without reading slows only itself.
inline constexpr std::size_t kControlBacklog = 64 * 1024;

namespace detail {
struct ControlState;
struct ControlHandle;
}  // namespace detail

/// A sending end of one Control stream's queue. Copies feed the same queue,
/// which closes when the last copy is gone; sending never waits.
class ControlSender {
 public:
  ControlSender() = default;
  /// Queues an answer or notice; false once the stream's writer has ended.
  bool send(Bytes frame);
  /// Queues a state report; a newer one replaces a report still unwritten,
  /// so a stalled stream holds one, and the newest always arrives. False once
  /// the writer has ended.
  bool send_report(Bytes frame);
  /// Returns once at most `kControlBacklog` bytes of answers wait unwritten,
  /// or the writer has ended. Cancellable.
  asio::awaitable<void> wait_room() const;
  /// Bytes of answers queued or being written.
  std::size_t unwritten() const;
  /// True once the writer has ended.
  bool is_closed() const;
  /// True when both feed the same queue.
  bool same_queue(const ControlSender& o) const;
  /// False for a default-constructed sender.
  bool valid() const { return handle_ != nullptr; }

 private:
  friend struct ControlQueue;
  std::shared_ptr<detail::ControlHandle> handle_;
};

/// The receiving end, held by the stream's writer task. Dropping it refuses
/// every later send.
class ControlReceiver {
 public:
  ControlReceiver() = default;
  ControlReceiver(ControlReceiver&&) noexcept = default;
  ControlReceiver& operator=(ControlReceiver&& o) noexcept;
  ~ControlReceiver();
  /// The next frame, once the one before it is written; nothing once every
  /// sender is gone and the queue is drained.
  asio::awaitable<std::optional<Bytes>> recv();

 private:
  friend struct ControlQueue;
  void release();
  std::shared_ptr<detail::ControlState> st_;
};

/// A new Control stream queue.
struct ControlQueue {
  ControlSender sender;
  ControlReceiver receiver;
  static ControlQueue make();
};

}  // namespace server::session
