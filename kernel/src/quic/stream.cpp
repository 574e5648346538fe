// A connection's streams: which one the next packet carries, reads, writes and
// the send budget they share, and the stream halves handed to callers. The
// packets themselves are written by conn.cpp's flush.
#include "kernel/src/quic/internal.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

namespace kernel::quic::detail {

namespace {

/// Bytes a stream may hold unacknowledged (and unsent) before writes wait.
constexpr std::uint64_t kSendBuffer = 4 << 20;
/// A send chunk's first allocation; small writes share a chunk up to this.
constexpr std::size_t kChunk = 16384;
/// What every stream may hold whatever its connection's budget: the Control
/// stream's answers still go while bulk streams fill the budget, and a stream
/// that waits always gets going again once its own bytes are acknowledged.
/// Also the least a waiting `reserve` is woken for.
constexpr std::uint64_t kStreamFloor = 16384;

}  // namespace

// ---- the scheduler: whose bytes the next packet carries ----

void Conn::activate(StreamState* s) {
  if (s->active || s->blocked || s->closed || !s->sendable()) return;
  s->active = true;
  active_[s->priority].push_back(s);
}

void Conn::deactivate(StreamState* s) {
  if (!s->active) return;
  s->active = false;
  auto it = active_.find(s->priority);
  if (it == active_.end()) return;
  std::erase(it->second, s);
  if (it->second.empty()) active_.erase(it);
}

StreamState* Conn::pick() {
  if (conn_blocked_) return nullptr;
  while (!active_.empty()) {
    auto& level = active_.begin()->second;
    StreamState* s = level.front();
    if (s->sendable() && !s->blocked && !s->closed) return s;
    deactivate(s);
  }
  return nullptr;
}

void Conn::account(StreamState* s, ngtcp2_ssize datalen, bool fin) {
  if (datalen > 0) {
    auto n = static_cast<std::size_t>(datalen);
    s->tx_sent += n;
    while (n > 0) {
      auto& chunk = s->tx[s->cursor_chunk];
      if (s->cursor_off == chunk.size()) {
        ++s->cursor_chunk;
        s->cursor_off = 0;
        continue;
      }
      std::size_t step = std::min(chunk.size() - s->cursor_off, n);
      s->cursor_off += step;
      n -= step;
    }
  }
  if (fin && s->tx_sent == s->tx_end && datalen >= 0) s->fin_sent = true;
  // Round robin among equals: the next packet goes to the next stream.
  if (s->active) {
    auto& level = active_[s->priority];
    if (!level.empty() && level.front() == s) {
      level.pop_front();
      if (s->sendable()) level.push_back(s);
      else s->active = false;
      if (level.empty()) active_.erase(s->priority);
    } else if (!s->sendable()) {
      deactivate(s);
    }
  }
}

// ---- stream operations ----

void Conn::serve_reader(StreamState& s) {
  if (!waiting(s.reader)) return;
  std::size_t n = std::exchange(s.read_done, 0);
  if (n > 0 || s.rx_available() > 0) {
    std::size_t more = std::min(s.rx_available(), s.read_into.size() - n);
    if (more > 0) std::memcpy(s.read_into.data() + n, s.rx.data() + s.rx_head, more);
    consume_rx(s, more, n + more);
    complete(s.reader, Result<std::size_t>(n + more));
  } else if (s.rx_fin) {
    complete(s.reader, Result<std::size_t>(std::size_t{0}));
  } else if (s.rx_error) {
    complete(s.reader, Result<std::size_t>(*s.rx_error));
  }
}

void Conn::consume_rx(StreamState& s, std::size_t from_rx, std::size_t n) {
  s.rx_head += from_rx;
  if (s.rx_head == s.rx.size()) {
    s.rx.clear();
    s.rx_head = 0;
  } else if (s.rx_head > (1u << 16) && s.rx_head * 2 > s.rx.size()) {
    s.rx.erase(s.rx.begin(), s.rx.begin() + static_cast<std::ptrdiff_t>(s.rx_head));
    s.rx_head = 0;
  }
  if (state_ == State::Closed) return;
  // Only consumed bytes open the windows, so a slow reader slows its sender.
  if (!s.closed) ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  schedule_flush();
}

void Conn::read(const std::shared_ptr<StreamState>& s, PendingPtr<Result<std::size_t>> p,
                std::span<std::uint8_t> into) {
  if (into.empty()) {
    complete(p, Result<std::size_t>(std::size_t{0}));
    return;
  }
  s->reader = std::move(p);
  s->read_into = into;
  serve_reader(*s);
}

void Conn::pump_writer(StreamState& s) {
  if (!waiting(s.writer)) return;
  if (s.tx_error) {
    complete(s.writer, Result<void>(*s.tx_error));
    return;
  }
  bool budget_limited = false;
  while (s.write_done < s.write_from.size()) {
    std::uint64_t buffered = s.tx_end - s.tx_base;
    if (buffered >= kSendBuffer) break;
    // Room held back by `reserve` first, then what the budget allows.
    std::uint64_t budget = s.reserved + budget_room(s);
    if (budget == 0) {
      budget_limited = true;
      break;
    }
    std::size_t room = static_cast<std::size_t>(std::min(kSendBuffer - buffered, budget));
    std::size_t n = std::min(room, s.write_from.size() - s.write_done);
    const std::uint8_t* from = s.write_from.data() + s.write_done;
    // Append only without reallocating: ngtcp2 may point into the chunk.
    if (!s.tx.empty() && s.tx.back().capacity() - s.tx.back().size() > 0) {
      auto& last = s.tx.back();
      std::size_t take = std::min(n, last.capacity() - last.size());
      last.insert(last.end(), from, from + take);
      n = take;
    } else {
      Bytes chunk;
      chunk.reserve(std::max(kChunk, std::min<std::size_t>(n, 1 << 20)));
      n = std::min(n, chunk.capacity());
      chunk.insert(chunk.end(), from, from + n);
      s.tx.push_back(std::move(chunk));
    }
    std::uint64_t from_reserve = std::min<std::uint64_t>(n, s.reserved);
    s.reserved -= from_reserve;
    held_ += n - from_reserve;
    s.write_done += n;
    s.tx_end += n;
  }
  activate(&s);
  schedule_flush();
  if (s.write_done == s.write_from.size()) {
    complete(s.writer, success());
  } else if (budget_limited) {
    // Waits for the budget; a stream waiting for its own acknowledgements
    // is woken by them instead.
    if (auto it = streams_.find(s.id); it != streams_.end()) queue_for_budget(it->second);
  }
}

bool Conn::wants_budget(const StreamState& s) const {
  if (s.closed || s.tx_error) return false;
  std::uint64_t buffered = s.tx_end - s.tx_base;
  std::uint64_t own = buffered < kSendBuffer ? kSendBuffer - buffered : 0;
  if (waiting(s.reserver))
    return own >= std::min<std::uint64_t>(s.reserve_want, std::max(kStreamFloor, transport_.send_budget / 8));
  return waiting(s.writer) && own > 0;
}

std::uint64_t Conn::budget_room(const StreamState& s) const {
  std::uint64_t floor = s.held() < kStreamFloor ? kStreamFloor - s.held() : 0;
  bool first = budget_queue_.empty() || budget_queue_.front().get() == &s;
  std::uint64_t shared =
      first && held_ < transport_.send_budget ? transport_.send_budget - held_ : 0;
  return std::max(floor, shared);
}

bool Conn::grant(StreamState& s) {
  if (!waiting(s.reserver)) return true;
  if (s.tx_error) {
    complete(s.reserver, Result<std::size_t>(*s.tx_error));
    return true;
  }
  if (s.fin_wanted) {
    complete(s.reserver, Result<std::size_t>(Error("proud je už ukončen pro zápis")));
    return true;
  }
  std::uint64_t buffered = s.tx_end - s.tx_base;
  std::uint64_t room = std::min(buffered < kSendBuffer ? kSendBuffer - buffered : 0, budget_room(s));
  // A stream with bytes on their way waits for a good share of the budget, so
  // a bulk sender reads in large steps instead of one per acknowledgement;
  // one with nothing on its way gets its floor at once.
  std::uint64_t least = std::min<std::uint64_t>(s.reserve_want, kStreamFloor);
  if (s.held() >= kStreamFloor)
    least = std::min<std::uint64_t>(s.reserve_want, std::max(kStreamFloor, transport_.send_budget / 8));
  if (room < least) return false;
  std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(room, s.reserve_want));
  s.reserved += n;
  held_ += n;
  complete(s.reserver, Result<std::size_t>(n));
  return true;
}

void Conn::queue_for_budget(const std::shared_ptr<StreamState>& s) {
  if (s->budget_queued) return;
  s->budget_queued = true;
  budget_queue_.push_back(s);
}

void Conn::serve_budget() {
  // In order of arrival: the first that still cannot go keeps its place and
  // holds the rest back, so small writes do not starve a large one.
  while (!budget_queue_.empty()) {
    auto s = budget_queue_.front();
    grant(*s);
    pump_writer(*s);
    if (wants_budget(*s)) break;
    budget_queue_.pop_front();
    s->budget_queued = false;
  }
}

void Conn::drop_tx(StreamState& s) {
  std::uint64_t held = s.held();
  if (held == 0 && s.tx.empty()) return;
  held_ -= held;
  s.reserved = 0;
  s.tx.clear();
  s.tx.shrink_to_fit();
  s.tx_base = s.tx_end;
  s.cursor_chunk = 0;
  s.cursor_off = 0;
  budget_freed_ = true;
}

void Conn::write(const std::shared_ptr<StreamState>& s, PendingPtr<Result<void>> p,
                 std::span<const std::uint8_t> bytes) {
  if (s->tx_error) {
    complete(p, Result<void>(*s->tx_error));
    return;
  }
  if (s->fin_wanted) {
    complete(p, Result<void>(Error("proud je už ukončen pro zápis")));
    return;
  }
  s->writer = std::move(p);
  s->write_from = bytes;
  s->write_done = 0;
  pump_writer(*s);
}

void Conn::reserve(const std::shared_ptr<StreamState>& s, PendingPtr<Result<std::size_t>> p,
                   std::size_t want, bool wait) {
  if (s->reserved > 0) {
    held_ -= std::exchange(s->reserved, 0);
    budget_freed_ = true;
  }
  if (s->tx_error) {
    complete(p, Result<std::size_t>(*s->tx_error));
  } else if (want == 0) {
    complete(p, Result<std::size_t>(std::size_t{0}));
  } else {
    s->reserver = std::move(p);
    s->reserve_want = want;
    if (!grant(*s)) {
      if (!wait)
        complete(s->reserver, Result<std::size_t>(std::size_t{0}));
      else if (wants_budget(*s))
        queue_for_budget(s);
      // else its own acknowledgements wake it
    }
  }
  if (std::exchange(budget_freed_, false)) serve_budget();
}

void Conn::finish(const std::shared_ptr<StreamState>& s, PendingPtr<Result<void>> p) {
  if (s->tx_error) {
    complete(p, Result<void>(*s->tx_error));
    return;
  }
  if (s->fin_wanted) {
    complete(p, Result<void>(Error("proud je už ukončen pro zápis")));
    return;
  }
  s->fin_wanted = true;
  activate(s.get());
  schedule_flush();
  complete(p, success());
}

void Conn::set_priority(const std::shared_ptr<StreamState>& s, std::int32_t priority) {
  if (s->priority == priority) return;
  bool was = s->active;
  deactivate(s.get());
  s->priority = priority;
  if (was) activate(s.get());
}

void Conn::release_recv(const std::shared_ptr<StreamState>& s) {
  s->rx_released = true;
  std::size_t unread = s->rx_available();
  s->rx.clear();
  s->rx_head = 0;
  if (state_ == State::Closed) return;
  // Bytes nobody will read must not shrink the connection's window.
  if (unread) ngtcp2_conn_extend_max_offset(conn_, unread);
  if (!s->closed && !s->rx_fin && !s->rx_error) {
    ngtcp2_conn_shutdown_stream_read(conn_, 0, s->id, 0);
    s->rx_error = Error("proud byl opuštěn");
  }
  schedule_flush();
}

void Conn::release_send(const std::shared_ptr<StreamState>& s) {
  if (s->reserved > 0) {
    held_ -= std::exchange(s->reserved, 0);
    serve_budget();
  }
  // Dropping the send half ends the direction as finish would.
  if (state_ == State::Closed || s->closed || s->tx_error || s->fin_wanted) return;
  s->fin_wanted = true;
  activate(s.get());
  schedule_flush();
}

void Conn::accept_stream(PendingPtr<Result<std::shared_ptr<StreamState>>> p) {
  if (state_ == State::Closed) {
    complete(p, Result<std::shared_ptr<StreamState>>(*error_));
    return;
  }
  if (!incoming_.empty()) {
    auto s = incoming_.front();
    incoming_.pop_front();
    complete(p, Result<std::shared_ptr<StreamState>>(s));
    return;
  }
  acceptor_ = std::move(p);
}

void Conn::open_stream(PendingPtr<Result<std::shared_ptr<StreamState>>> p) {
  if (!waiting(p)) return;
  if (state_ == State::Closed) {
    complete(p, Result<std::shared_ptr<StreamState>>(*error_));
    return;
  }
  std::int64_t id = -1;
  int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
  if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
    openers_.push_back(std::move(p));
    return;
  }
  if (rv != 0) {
    complete(p, Result<std::shared_ptr<StreamState>>(
                    Error::format("proud nelze otevřít: {}", ngtcp2_strerror(rv))));
    return;
  }
  complete(p, Result<std::shared_ptr<StreamState>>(new_stream(id)));
}

void Conn::wait_closed(PendingPtr<Error> p) {
  if (state_ == State::Closed) {
    complete(p, *error_);
    return;
  }
  close_waiters_.push_back(std::move(p));
}

// ---- stream halves ----

namespace {

/// Ends a stream operation its caller abandoned the way Asio operations end,
/// so a `select` or a time limit around it does not take it for a failed stream.
asio::awaitable<void> end_if_abandoned() {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}

class QuicRecv final : public byte_stream::RecvStream {
 public:
  QuicRecv(std::shared_ptr<Connection> owner, std::shared_ptr<Conn> conn,
           std::shared_ptr<StreamState> s, Strand strand)
      : owner_(std::move(owner)), conn_(std::move(conn)), s_(std::move(s)), strand_(strand) {}
  ~QuicRecv() override {
    asio::post(strand_, [c = conn_, s = s_] { c->release_recv(s); });
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    auto got = co_await read_on_strand(into);
    // A read its caller abandoned took no bytes.
    if (!got) co_await end_if_abandoned();
    co_return got;
  }

 private:
  asio::awaitable<Result<std::size_t>> read_on_strand(std::span<std::uint8_t> into) {
    return on_strand<Result<std::size_t>>(
        strand_, [c = conn_, s = s_, into](PendingPtr<Result<std::size_t>> p) {
          c->read(s, std::move(p), into);
        });
  }

  std::shared_ptr<Connection> owner_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<StreamState> s_;
  Strand strand_;
};

class QuicSend final : public byte_stream::SendStream {
 public:
  QuicSend(std::shared_ptr<Connection> owner, std::shared_ptr<Conn> conn,
           std::shared_ptr<StreamState> s, Strand strand)
      : owner_(std::move(owner)), conn_(std::move(conn)), s_(std::move(s)), strand_(strand) {}
  ~QuicSend() override {
    asio::post(strand_, [c = conn_, s = s_] { c->release_send(s); });
  }

  asio::awaitable<Result<void>> write(std::span<const std::uint8_t> bytes) override {
    return on_strand<Result<void>>(strand_,
                                   [c = conn_, s = s_, bytes](PendingPtr<Result<void>> p) {
                                     c->write(s, std::move(p), bytes);
                                   });
  }
  asio::awaitable<Result<void>> finish() override {
    return on_strand<Result<void>>(
        strand_, [c = conn_, s = s_](PendingPtr<Result<void>> p) { c->finish(s, std::move(p)); });
  }
  Result<void> set_priority(std::int32_t priority) override {
    if (s_->closed_flag) return Error("proud je uzavřen");
    asio::post(strand_, [c = conn_, s = s_, priority] { c->set_priority(s, priority); });
    return success();
  }
  asio::awaitable<Result<std::size_t>> reserve(std::size_t want, bool wait) override {
    auto got = co_await reserve_on_strand(want, wait);
    // An abandoned wait holds nothing back.
    if (!got) co_await end_if_abandoned();
    co_return got;
  }

 private:
  asio::awaitable<Result<std::size_t>> reserve_on_strand(std::size_t want, bool wait) {
    return on_strand<Result<std::size_t>>(
        strand_, [c = conn_, s = s_, want, wait](PendingPtr<Result<std::size_t>> p) {
          c->reserve(s, std::move(p), want, wait);
        });
  }

  std::shared_ptr<Connection> owner_;
  std::shared_ptr<Conn> conn_;
  std::shared_ptr<StreamState> s_;
  Strand strand_;
};

}  // namespace

Result<byte_stream::Duplex> halves(Result<std::shared_ptr<StreamState>> r,
                              std::shared_ptr<Connection> owner,
                              std::shared_ptr<Conn> conn, Strand strand) {
  if (!r) return std::move(r).error();
  auto s = std::move(r).value();
  byte_stream::Duplex d;
  d.recv = std::make_unique<QuicRecv>(owner, conn, s, strand);
  d.send = std::make_unique<QuicSend>(owner, conn, s, strand);
  return d;
}

}  // namespace kernel::quic::detail
