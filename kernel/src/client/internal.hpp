// What the Client core's files share: the back-off of dials and Documents
// streams, frame helpers of a channel's streams (a reader on a task of its own
// for selects), and the state a channel's tasks share. Private to this folder.
#pragma once
#ifndef TARVO_INSIDE_CLIENT
#error "kernel/src/client/internal.hpp is private to kernel/src/client/"
#endif

#include "kernel/src/client/client.hpp"
#include "kernel/src/log.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace kernel::client {

inline constexpr std::string_view kTarget = "kernel::client";

using messages::Control;
using messages::Conversational;
using messages::DocumentMsg;
using messages::PreviewMsg;
using messages::StreamKind;

inline constexpr std::size_t kChunk = 256 * 1024;

/// The wait before the next dial of a channel, or the next opening of a
/// Documents stream, after `attempt` (from 1) that did not hold.
inline constexpr auto kFirstBackoff = std::chrono::milliseconds(500);
inline constexpr auto kLongestBackoff = std::chrono::seconds(30);
/// A channel or Documents stream that lasted this long worked: its back-off
/// starts over. As long as the longest back-off, so that a fault that ends
/// them soon after they open, again and again, dials or opens at most about
/// once per longest back-off.
inline constexpr auto kHeldLong = kLongestBackoff;

inline runtime::Duration backoff_delay(std::uint32_t attempt) {
  const std::uint32_t doublings = std::min(attempt > 0 ? attempt - 1 : 0u, 6u);
  return std::min<runtime::Duration>(kFirstBackoff * (1u << doublings), kLongestBackoff);
}

/// A request as the application would name it to the user.
std::string describe(const Command& c);

/// Opens a stream of `kind` on `channel` at its kind's send priority.
asio::awaitable<Result<channel::Channel::Opened>> open_stream(channel::Channel& channel, StreamKind kind);

template <typename Msg>
asio::awaitable<Result<void>> send_msg(stream::Writer& writer, const Msg& msg) {
  auto frame = msg.to_frame();
  if (!frame) co_return std::move(frame).error();
  co_return co_await writer.send(*frame);
}

/// The frames of one stream, read by a task of its own: a QUIC read does not
/// end when a `select` cancels it, so selects wait on this queue instead.
class Frames {
 public:
  using Item = Result<std::optional<stream::Frame>>;
  Frames(asio::any_io_executor ex, stream::Reader reader) {
    auto [tx, rx] = runtime::unbounded_channel<Item>();
    rx_.emplace(std::move(rx));
    pump_ = runtime::spawn(ex, pump(std::move(reader), std::move(tx)));
  }
  Frames(const Frames&) = delete;
  Frames& operator=(const Frames&) = delete;
  ~Frames() { pump_.abort(); }

  /// Like `stream::Reader::next`; cancellation-safe.
  asio::awaitable<Item> next() {
    auto item = co_await rx_->recv();
    if (!item) co_return std::optional<stream::Frame>{};
    co_return std::move(*item);
  }

 private:
  static asio::awaitable<void> pump(stream::Reader reader, runtime::UnboundedSender<Item> tx) {
    for (;;) {
      auto frame = co_await reader.next();
      const bool last = !frame || !*frame;
      if (!tx.send(std::move(frame)).ok() || last) co_return;
    }
  }
  std::optional<runtime::Receiver<Item>> rx_;
  runtime::Task pump_;
};

/// The next frame decoded as `Msg`; nothing at a clean end of the stream.
template <typename Msg, typename Source>
asio::awaitable<Result<std::optional<Msg>>> next_msg(Source& reader) {
  for (;;) {
    auto frame = co_await reader.next();
    if (!frame) co_return std::move(frame).error();
    if (!*frame) co_return std::optional<Msg>{};
    auto msg = Msg::from_body((*frame)->kind, (*frame)->body);
    if (msg) co_return std::optional<Msg>(std::move(*msg));
    log::debug(kTarget, "jádro: {:#}", msg.error());
  }
}

/// What the tasks of one channel share.
struct Kernel::Session {
  channel::Channel channel;
  runtime::UnboundedSender<Command> conversation;
  runtime::UnboundedSender<Command> documents;
  runtime::BoundedSender<int> ended;  ///< a stream task that ends says so here
  std::uint64_t epoch = 0;            ///< of the pairing the channel was dialled for
  /// The Documents request taken and not yet answered; read once the task has ended.
  std::optional<Command> doing{};
  bool doing_written = false;  ///< some of `doing` went out
  /// The conversation request taken and not yet among the unanswered; read
  /// once the task has ended.
  std::optional<Command> taken{};
};

template <typename F>
bool Kernel::while_paired(std::uint64_t epoch, F&& f) {
  std::lock_guard lock(pairing_lock_);
  if (epoch_ != epoch) return false;
  f();
  return true;
}

}  // namespace kernel::client
