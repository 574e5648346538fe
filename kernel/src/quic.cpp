#include "kernel/src/quic.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include "kernel/src/log.hpp"
#include "kernel/src/quic_retry.hpp"
#include "kernel/src/quic_tls.hpp"
#include "kernel/src/random.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <map>
#include <string_view>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

namespace kernel::quic {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

/// Length of the connection ids this engine issues (short headers carry no length).
constexpr std::size_t kCidLen = 16;
/// Incoming connections in handshake or waiting for `accept`; beyond that new
/// Clients are sent a Retry, and proven ones take an unanswered handshake's slot.
constexpr std::size_t kMaxPendingServer = 128;
/// Handshakes one address may hold before it has answered; beyond that its
/// new attempts are sent a Retry first. Loopback, a NAT or a phone's carrier
/// may put a flooder on the phone's own address, so this never shuts out.
constexpr std::size_t kUnvalidatedPerSource = 4;
/// Handshakes one proven address may hold at once; beyond that its Initials are dropped.
constexpr std::size_t kHalfOpenPerSource = 16;
/// An address that has not answered by then gives up its handshake's slot to
/// whoever comes next. A real Client answers within one round trip.
constexpr auto kUnvalidatedDeadline = std::chrono::seconds(3);
/// Failed handshakes kept for `accept` to report; older ones are forgotten.
constexpr std::size_t kMaxQueuedFailures = 32;
/// Bytes a stream may hold unacknowledged (and unsent) before writes wait.
constexpr std::uint64_t kSendBuffer = 4 << 20;
/// A send chunk's first allocation; small writes share a chunk up to this.
constexpr std::size_t kChunk = 16384;
/// What every stream may hold whatever its connection's budget: the Control
/// stream's answers still go while bulk streams fill the budget, and a stream
/// that waits always gets going again once its own bytes are acknowledged.
/// Also the least a waiting `reserve` is woken for.
constexpr std::uint64_t kStreamFloor = 16384;
/// Datagrams read before the strand is offered to other work.
constexpr int kReadBatch = 64;
/// Packets written per flush at most (the pacer usually allows fewer).
constexpr std::size_t kMaxBurst = 64;
/// Datagrams per segmented send: 54 of 1200 bytes fill the 64 KiB a send takes.
constexpr std::size_t kMaxSegments = 54;
constexpr std::size_t kMaxSendBytes = 65000;
/// Before the first RTT sample. ngtcp2's 333 ms default holds the pacer back
/// for the whole handshake.
constexpr ngtcp2_duration kInitialRtt = 20 * NGTCP2_MILLISECONDS;

/// Stateless resets sent per second at most, so spoofed packets cannot turn
/// the endpoint into a steady source of traffic toward a third party.
constexpr double kResetsPerSecond = 100;
constexpr double kResetBurst = 20;
/// Connections kept in their closing or draining period at most; beyond that
/// (a flood of failed handshakes) an ended connection is forgotten at once.
constexpr std::size_t kMaxEnding = 1024;
/// The closing and draining periods last three probe timeouts, but at least
/// this long, so a peer on a slow path still gets the close repeated.
constexpr auto kMinEndingPeriod = std::chrono::seconds(1);

constexpr const char* kCancelled = "operace byla zrušena";
constexpr const char* kEndpointClosed = "koncový bod QUIC je uzavřen";
constexpr const char* kContextEnded = "běhové prostředí koncového bodu QUIC skončilo";

ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

ngtcp2_duration to_ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

/// Looks ids up by view, so routing a datagram builds no string (a 16-byte id
/// does not fit the short-string buffer).
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
template <typename T>
using CidMap = std::unordered_map<std::string, T, CidHash, std::equal_to<>>;

// ---- completion plumbing ----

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
thread_local bool t_receiving = false;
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

}  // namespace

// ---- engine ----

namespace detail {

/// One stream's buffers and waiting operations; touched on the strand only,
/// except `closed_flag`.
struct StreamState {
  std::int64_t id = -1;
  std::int32_t priority = 0;
  std::atomic<bool> closed_flag{false};  ///< for the synchronous priority check
  bool closed = false;                   ///< ngtcp2 no longer knows the stream

  // Receiving.
  Bytes rx;
  std::size_t rx_head = 0;
  bool rx_fin = false;
  std::optional<Error> rx_error;
  bool rx_released = false;  ///< the receive half is gone
  PendingPtr<Result<std::size_t>> reader;
  std::span<std::uint8_t> read_into;
  std::size_t read_done = 0;  ///< bytes placed straight into read_into

  // Sending. Chunks stay put until acknowledged: ngtcp2 points into them.
  std::deque<Bytes> tx;
  std::uint64_t tx_base = 0;  ///< stream offset of tx.front()[0]
  std::uint64_t tx_sent = 0;  ///< offset handed to ngtcp2
  std::uint64_t tx_end = 0;   ///< offset after the last byte buffered
  std::size_t cursor_chunk = 0;  ///< chunk holding tx_sent
  std::size_t cursor_off = 0;    ///< its offset inside that chunk
  bool fin_wanted = false;
  bool fin_sent = false;
  std::optional<Error> tx_error;  ///< reset, stopped, or the connection ended
  bool blocked = false;           ///< by the stream's flow-control window
  bool active = false;            ///< in the scheduler
  PendingPtr<Result<void>> writer;
  std::span<const std::uint8_t> write_from;
  std::size_t write_done = 0;
  // The connection's send budget.
  std::uint64_t reserved = 0;   ///< held back for the next writes
  PendingPtr<Result<std::size_t>> reserver;
  std::size_t reserve_want = 0;
  bool budget_queued = false;   ///< in the connection's queue for budget

  std::size_t rx_available() const { return rx.size() - rx_head; }
  /// Bytes counted against the connection's budget.
  std::uint64_t held() const { return tx_end - tx_base + reserved; }
  bool sendable() const {
    return !tx_error && (tx_sent < tx_end || (fin_wanted && !fin_sent));
  }
};

class EndpointCore;
class EndpointRegistry;

/// One connection of an endpoint. The endpoint holds it while it is open; it
/// points back without holding, so the two never keep each other, and once
/// closed it no longer touches the endpoint.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(EndpointCore& ep, Role role, std::shared_ptr<TlsConfig> tls, TransportSettings transport);
  ~Conn();

  /// `odcid`: the id of the Client's first Initial when this one came back
  /// after our Retry with a valid token, which also proves its address.
  Result<void> init_server(const ngtcp2_pkt_hd& hd, const Address& remote,
                           const ngtcp2_cid* odcid);
  Result<void> init_client(const Address& remote, const std::string& server_name);

  void on_datagram(const std::uint8_t* data, std::size_t len, const Address& from, bool first);
  /// Writes the acknowledgement of the datagrams received since the last
  /// flush into the endpoint's held batch, when ngtcp2 has one due.
  void write_ack();
  void flush();
  void schedule_flush();
  void close_local(std::uint64_t code, Error reason);
  void terminate(Error reason);
  /// Ends the connection without a word to the peer and drops every waiting
  /// operation unrun, with the coroutines waiting in it: the endpoint is
  /// going away without having closed it.
  void abandon(const Error& reason);

  // Stream operations, on the strand.
  void read(const std::shared_ptr<StreamState>& s, PendingPtr<Result<std::size_t>> p,
            std::span<std::uint8_t> into);
  void write(const std::shared_ptr<StreamState>& s, PendingPtr<Result<void>> p,
             std::span<const std::uint8_t> bytes);
  void reserve(const std::shared_ptr<StreamState>& s, PendingPtr<Result<std::size_t>> p,
               std::size_t want, bool wait);
  void finish(const std::shared_ptr<StreamState>& s, PendingPtr<Result<void>> p);
  void set_priority(const std::shared_ptr<StreamState>& s, std::int32_t priority);
  void release_recv(const std::shared_ptr<StreamState>& s);
  void release_send(const std::shared_ptr<StreamState>& s);
  void accept_stream(PendingPtr<Result<std::shared_ptr<StreamState>>> p);
  void open_stream(PendingPtr<Result<std::shared_ptr<StreamState>>> p);
  void wait_closed(PendingPtr<Error> p);

  bool is_closed() const { return state_ == State::Closed; }
  /// Whether to flush before reading on: two or more datagrams came since the
  /// last flush on a connection with nothing of its own to send, whose ACK
  /// would otherwise wait for the end of the whole batch of reads.
  bool wants_ack() const {
    return rx_since_flush_ >= 2 && active_.empty() && state_ != State::Closed;
  }
  Strand& strand();
  const std::optional<Error>& error() const { return error_; }
  bool handshaking() const { return state_ == State::Handshaking; }

  // Set on the strand before a Connection is made, immutable afterwards.
  std::optional<Bytes> peer_cert;
  Address remote;

  Role role;
  PendingPtr<Result<std::shared_ptr<Connection>>> connect_waiter;  ///< Client role
  bool delivered = false;   ///< Server role: the outcome went to the accept queue
  bool got_crypto = false;  ///< a handshake message arrived (not just noise)
  std::vector<std::string> cids;
  // Server role, while the handshake runs: what it counts against.
  std::string source;         ///< the Client's address as the per-source bounds see it
  bool half_open = false;     ///< counted among the source's handshakes
  bool unvalidated = false;   ///< the address has not answered yet
  bool evicted = false;       ///< given up for a newcomer; not reported as a failure
  std::chrono::steady_clock::time_point admitted;

  ngtcp2_conn* raw() { return conn_; }

 private:
  enum class State { Handshaking, Established, Closed };
  friend struct Callbacks;

  void handle_error(int rv);
  /// Writes our CONNECTION_CLOSE, sends it and keeps it for the closing period.
  void send_close(const ngtcp2_connection_close_error& ccerr);
  void after_events();
  void on_established();
  void arm();
  void on_timer();
  void activate(StreamState* s);
  void deactivate(StreamState* s);
  StreamState* pick();
  void account(StreamState* s, ngtcp2_ssize datalen, bool fin);
  void pump_writer(StreamState& s);
  /// Bytes `s` may add now: its own floor, or the budget's room unless
  /// streams queued before it wait for that room.
  std::uint64_t budget_room(const StreamState& s) const;
  /// Whether what `s` waits for is room in the budget, not its own acknowledgements.
  bool wants_budget(const StreamState& s) const;
  /// Grants a waiting reservation if there is room; true unless it still waits.
  bool grant(StreamState& s);
  void queue_for_budget(const std::shared_ptr<StreamState>& s);
  void serve_budget();
  /// Gives a stream's buffers and room back; on close, when nothing of them
  /// will be sent or acknowledged any more.
  void drop_tx(StreamState& s);
  void serve_reader(StreamState& s);
  void consume_rx(StreamState& s, std::size_t from_rx, std::size_t total);
  Result<void> init_tls(const std::string* server_name);
  std::shared_ptr<StreamState> new_stream(std::int64_t id);
  void fill(ngtcp2_settings& settings, ngtcp2_transport_params& params);
  void on_stream_close(StreamState* s, std::optional<std::uint64_t> app_error);

  EndpointCore* ep_;  ///< used only while the connection is open
  Strand strand_;
  std::shared_ptr<TlsConfig> tls_;
  TransportSettings transport_;
  State state_ = State::Handshaking;
  std::optional<Error> error_;
  ngtcp2_conn* conn_ = nullptr;
  TlsSession session_;

  asio::steady_timer timer_;
  bool timer_armed_ = false;
  ngtcp2_tstamp armed_at_ = 0;
  bool flush_posted_ = false;
  unsigned rx_since_flush_ = 0;  ///< datagrams received since the last flush
  bool handshake_done_ = false;  ///< Server: TLS done; Client: confirmed by the Server
  bool reset_by_peer_ = false;   ///< a stateless reset came: the peer forgot us
  bool draining_ = false;        ///< the peer closed: stay silent toward it for a while
  Bytes close_packet_;           ///< our CONNECTION_CLOSE, repeated to late packets

  Bytes held_packet_;  ///< packets the socket could not take yet
  std::size_t held_segment_ = 0;
  Address held_to_;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  PendingPtr<Result<std::shared_ptr<StreamState>>> acceptor_;
  std::deque<PendingPtr<Result<std::shared_ptr<StreamState>>>> openers_;
  std::vector<PendingPtr<Error>> close_waiters_;
  std::map<std::int32_t, std::deque<StreamState*>, std::greater<>> active_;
  bool conn_blocked_ = false;  ///< connection-level flow control ran out in this flush
  std::uint64_t held_ = 0;     ///< the sum of every stream's `held()`
  /// Streams whose writer or reservation waits for the budget, first come first served.
  std::deque<std::shared_ptr<StreamState>> budget_queue_;
  bool budget_freed_ = false;  ///< acknowledgements gave budget back in this round

  // Events noted inside callbacks, handled once ngtcp2 has returned.
  std::vector<std::shared_ptr<StreamState>> touched_;
  std::uint64_t remote_streams_closed_ = 0;
  bool streams_credit_ = false;
};

/// A connection that has ended but whose ids are kept a while (closing and
/// draining periods).
struct Ending {
  explicit Ending(const Strand& strand) : timer(strand) {}
  Bytes close_packet;  ///< empty while draining
  std::vector<std::string> cids;
  std::size_t received = 0;     ///< late packets seen
  std::size_t next_answer = 1;  ///< the count at which the close is repeated next
  asio::steady_timer timer;
};

class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor ex, std::shared_ptr<socket::SocketWithOwnSend> socket,
               std::optional<ServerConfig> server, Address local)
      : strand_(asio::make_strand(ex)),
        socket_(std::move(socket)),
        server_(std::move(server)),
        local_(local),
        reset_tokens_(server_ ? server_->reset_secret : Bytes{}) {}
  ~EndpointCore();
  EndpointCore(const EndpointCore&) = delete;
  EndpointCore& operator=(const EndpointCore&) = delete;

  /// Known to `registry` from now on, so that its context's end ends this endpoint.
  void set_registry(EndpointRegistry& registry) { registry_ = &registry; }
  /// The registry is gone with its context: an endpoint that outlives it must not reach back.
  void forget_registry() { registry_ = nullptr; }

  Strand& strand() { return strand_; }
  /// Makes the stateless reset token of one of our connection ids.
  bool reset_token(std::uint8_t* token, const ngtcp2_cid& cid) const {
    return reset_tokens_.make(token, cid);
  }
  const Address& local() const { return local_; }

  void start() {
    asio::co_spawn(strand_, receive_loop(shared_from_this()), asio::detached);
  }

  /// Sends one datagram; false when the socket cannot take it now.
  bool send(const Address& to, const std::uint8_t* data, std::size_t len) {
    return send_segments(to, data, len, len) == len;
  }

  /// Sends datagrams of `segment` bytes (the last may be shorter) back to
  /// back in `data`; returns how many bytes went out before the socket was full.
  std::size_t send_segments(const Address& to, const std::uint8_t* data, std::size_t len,
                            std::size_t segment) {
    std::size_t sent = 0;
    socket_->send_segments(to, {data, len}, segment, sent);
    // Errors other than a full buffer (an unreachable candidate, say) lose the
    // packets as the network would; QUIC's recovery takes it from there.
    if (sent > 0) {
      stats_.datagrams_sent.fetch_add((sent + segment - 1) / segment, std::memory_order_relaxed);
      auto largest = stats_.largest.load(std::memory_order_relaxed);
      std::size_t biggest = std::min(segment, sent);
      while (biggest > largest && !stats_.largest.compare_exchange_weak(largest, biggest)) {
      }
    }
    return sent;
  }

  /// Acknowledgement packets of one size to one address.
  struct HeldAcks {
    Address to;
    std::size_t segment = 0;
    std::size_t count = 0;
    Bytes bytes;
  };

  /// Keeps an acknowledgement packet until the read in progress is done.
  /// Packets of one size to one address go out together as one segmented
  /// send, so a read's acknowledgements cost a send per size (one to three)
  /// rather than a send per pair of packets.
  void hold_ack(const Address& to, const std::uint8_t* data, std::size_t len) {
    HeldAcks* group = nullptr;
    for (auto& g : held_acks_)
      if (g.count > 0 && g.segment == len && g.to == to) group = &g;
    if (group && (group->count >= kMaxSegments || group->bytes.size() + len > kMaxSendBytes))
      send_held(*group);
    for (auto& g : held_acks_)
      if (!group && g.count == 0) group = &g;
    if (!group) {
      send_held_acks();
      group = &held_acks_.front();
    }
    if (group->count == 0) {
      group->to = to;
      group->segment = len;
    }
    group->bytes.insert(group->bytes.end(), data, data + len);
    ++group->count;
  }
  /// Sends the held acknowledgements. What the socket refuses is dropped: a
  /// lost acknowledgement is covered by the next one, which repeats its ranges.
  void send_held_acks() {
    for (auto& g : held_acks_)
      if (g.count > 0) send_held(g);
  }

  /// Whether `c`'s datagram is being routed; its flush then follows the read.
  bool routing(const Conn* c) const { return routing_ == c; }

  /// Room for one flush's packets; the strand serialises its users.
  std::uint8_t* tx_buffer() { return tx_buffer_.data(); }
  std::size_t tx_capacity() const { return tx_buffer_.size(); }

  /// Flushes `c` again once the socket can send.
  void wait_writable(std::shared_ptr<Conn> c) {
    blocked_.push_back(std::move(c));
    if (waiting_writable_) return;
    waiting_writable_ = true;
    socket_->inner().async_wait(
        udp::socket::wait_write,
        asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code) {
          self->waiting_writable_ = false;
          auto conns = std::move(self->blocked_);
          self->blocked_.clear();
          for (auto& c : conns) c->flush();
        }));
  }
  bool send_blocked() const { return waiting_writable_; }

  /// Keeps the connection ids of an ended connection for its closing period
  /// (answering late packets with `close_packet`) or its draining period
  /// (empty `close_packet`: staying silent), instead of resetting them.
  void linger(const std::vector<std::string>& cids, Bytes close_packet,
              std::chrono::nanoseconds period) {
    if (closed_ || cids.empty() || endings_ >= kMaxEnding) return;
    auto e = std::make_shared<Ending>(strand_);
    e->close_packet = std::move(close_packet);
    e->cids = cids;
    for (auto& key : cids) ending_[key] = e;
    ++endings_;
    e->timer.expires_after(period);
    e->timer.async_wait([w = weak_from_this(), e](boost::system::error_code ec) {
      if (ec) return;
      if (auto self = w.lock()) self->end_lingering(*e);
    });
  }

  void add_cid(const std::string& key, const std::shared_ptr<Conn>& c) {
    cids_[key] = c;
    c->cids.push_back(key);
  }
  void remove_cid(const std::string& key) { cids_.erase(key); }

  /// A connection has ended: forget it.
  void forget(const std::shared_ptr<Conn>& c) {
    for (auto& key : c->cids) {
      auto it = cids_.find(key);
      if (it != cids_.end() && it->second == c) cids_.erase(it);
    }
    c->cids.clear();
    if (c->role == Role::Server) settle(*c);
    if (c->role == Role::Server && !c->delivered) {
      c->delivered = true;
      // Noise that never reached TLS is nobody's business, nor is an attempt
      // from an address that never answered; a real attempt that failed is
      // reported. Reports hold no slot: a caller that is slow to take them
      // must not shut out new Clients, so only the latest few wait.
      --pending_server_;
      if (c->got_crypto && !c->evicted) {
        if (queued_failures_ >= kMaxQueuedFailures) drop_oldest_failure();
        accepted_.push_back(*c->error());
        ++queued_failures_;
        serve_acceptor();
      }
    }
    conns_.erase(c);
    stats_.connections.store(conns_.size(), std::memory_order_relaxed);
    if (idle()) {
      for (auto& w : idle_waiters_) complete(w, std::monostate{});
      idle_waiters_.clear();
    }
  }

  /// Nothing left to wait for but our own attempts still in their handshake
  /// (hole punching toward a Client, a dial that lost): they end only by
  /// their handshake timeout and carry nothing, so a stop waiting for the
  /// Clients to close does not wait for them.
  bool idle() const {
    return std::all_of(conns_.begin(), conns_.end(),
                       [](const auto& c) { return c->role == Role::Client && c->handshaking(); });
  }

  void deliver(const std::shared_ptr<Conn>& c) {
    settle(*c);
    c->delivered = true;
    accepted_.push_back(c);
    serve_acceptor();
  }

  void accept(PendingPtr<std::optional<Result<std::shared_ptr<Connection>>>> p) {
    acceptor_ = std::move(p);
    serve_acceptor();
  }

  void connect(PendingPtr<Result<std::shared_ptr<Connection>>> p, Address remote,
               ClientConfig config, std::string server_name);

  void close() {
    if (closed_) return;
    closed_ = true;
    for (auto& [key, e] : ending_) e->timer.cancel();
    ending_.clear();
    endings_ = 0;
    boost::system::error_code ec;
    socket_->inner().cancel(ec);
    auto conns = std::vector<std::shared_ptr<Conn>>(conns_.begin(), conns_.end());
    for (auto& c : conns) c->close_local(0, Error(kEndpointClosed));
    serve_acceptor();
  }

  /// Ends every connection and drops every waiting operation unrun. For an
  /// endpoint whose context is going away: nothing runs on it any more, and
  /// the coroutines waiting here (whose frames may hold this endpoint or its
  /// connections) must go with it.
  void abandon() {
    closed_ = true;
    auto conns = std::move(conns_);
    conns_.clear();
    cids_.clear();
    dirty_.clear();
    blocked_.clear();
    accepted_.clear();
    unanswered_.clear();
    for (auto& [key, e] : ending_) e->timer.cancel();
    ending_.clear();
    endings_ = 0;
    stats_.connections.store(0, std::memory_order_relaxed);
    drop(acceptor_);
    for (auto& w : std::exchange(idle_waiters_, {})) drop(w);
    for (auto& c : conns) c->abandon(Error(kContextEnded));
  }

  void wait_idle(PendingPtr<std::monostate> p) {
    if (idle()) {
      complete(p, std::monostate{});
      return;
    }
    idle_waiters_.push_back(std::move(p));
  }

  std::shared_ptr<Endpoint> owner() const { return owner_.lock(); }
  void set_owner(const std::shared_ptr<Endpoint>& e) { owner_ = e; }

  EndpointStats stats() const {
    EndpointStats s;
    s.datagrams_received = stats_.datagrams_received.load(std::memory_order_relaxed);
    s.datagrams_sent = stats_.datagrams_sent.load(std::memory_order_relaxed);
    s.largest_datagram_sent = stats_.largest.load(std::memory_order_relaxed);
    s.datagrams_dropped = stats_.dropped.load(std::memory_order_relaxed);
    s.connections = stats_.connections.load(std::memory_order_relaxed);
    s.retries_sent = stats_.retries.load(std::memory_order_relaxed);
    return s;
  }

  void dirty(const std::shared_ptr<Conn>& c) { dirty_.insert(c); }

 private:
  void serve_acceptor() {
    if (!waiting(acceptor_)) return;
    while (!accepted_.empty()) {
      auto item = std::move(accepted_.front());
      accepted_.pop_front();
      if (auto* err = std::get_if<Error>(&item)) {
        --queued_failures_;
        complete(acceptor_, std::optional<Result<std::shared_ptr<Connection>>>(*err));
        return;
      }
      --pending_server_;
      auto c = std::get<std::shared_ptr<Conn>>(std::move(item));
      if (c->is_closed()) {
        complete(acceptor_, std::optional<Result<std::shared_ptr<Connection>>>(*c->error()));
        return;
      }
      auto owner = owner_.lock();
      if (!owner) break;
      complete(acceptor_, std::optional<Result<std::shared_ptr<Connection>>>(
                              std::make_shared<Connection>(c, owner)));
      return;
    }
    if (closed_ || !server_)
      complete(acceptor_, std::optional<Result<std::shared_ptr<Connection>>>());
  }

  void drop_oldest_failure() {
    for (auto it = accepted_.begin(); it != accepted_.end(); ++it) {
      if (std::holds_alternative<Error>(*it)) {
        accepted_.erase(it);
        --queued_failures_;
        return;
      }
    }
  }

  void on_datagram(const std::uint8_t* data, std::size_t len, const Address& from) {
    stats_.datagrams_received.fetch_add(1, std::memory_order_relaxed);
    ngtcp2_version_cid vc;
    int rv = ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen);
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
      send_version_negotiation(vc, len, from);
      return;
    }
    if (rv != 0) {
      stats_.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    std::string_view key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);
    auto it = cids_.find(key);
    if (it != cids_.end()) {
      auto c = it->second;
      routing_ = c.get();
      c->on_datagram(data, len, from, false);
      routing_ = nullptr;
      // Every second datagram is acknowledged, also inside a coalesced batch.
      if (c->wants_ack()) c->write_ack();
      dirty_.insert(c);
      return;
    }
    if (auto e = ending_.find(key); e != ending_.end()) {
      answer_late(*e->second, from);
      return;
    }
    if (!(data[0] & 0x80)) {
      // A stateless reset carries no connection id of ours: the connections
      // with that peer check whether it ends one of them.
      bool ended = false;
      for (auto& c : std::vector<std::shared_ptr<Conn>>(conns_.begin(), conns_.end())) {
        if (c->remote != from || c->is_closed()) continue;
        c->on_datagram(data, len, from, false);
        if (c->is_closed()) ended = true;
        else dirty_.insert(c);
      }
      // Otherwise a connection we no longer know, say from before a restart:
      // tell the peer at once instead of letting it wait for its idle timeout.
      if (!ended) send_stateless_reset(vc, len, from);
      return;
    }
    if (!server_ || closed_) {
      stats_.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // ngtcp2 would also start drafts and version 2, which the handshake then
    // fails: negotiate them like any version we do not speak. Never answer a
    // Version Negotiation packet (version 0).
    if (vc.version != NGTCP2_PROTO_VER_V1 && vc.version != 0) {
      send_version_negotiation(vc, len, from);
      return;
    }
    ngtcp2_pkt_hd hd;
    if (ngtcp2_accept(&hd, data, len) != 0) {
      stats_.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    auto now = std::chrono::steady_clock::now();
    drop_unanswered(now);
    auto source = source_key(from);
    std::optional<ngtcp2_cid> odcid;
    if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
      auto checked = retry_tokens_.check({hd.token.base, hd.token.len}, from,
                                         {hd.dcid.data, hd.dcid.datalen}, now);
      if (!checked) {
        refuse_token(hd, from);
        return;
      }
      odcid.emplace();
      ngtcp2_cid_init(&*odcid, checked->data(), checked->size());
    }
    // Any other token (one we never issue) counts as none.
    if (!odcid) {
      if (must_retry(source)) {
        send_retry(hd, len, from, now);
        return;
      }
    } else if (load_of(source).half_open >= kHalfOpenPerSource ||
               (pending_server_ >= kMaxPendingServer && !evict_oldest_unanswered())) {
      stats_.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    auto c = std::make_shared<Conn>(*this, Role::Server, server_->tls,
                                    server_->transport);
    if (auto r = c->init_server(hd, from, odcid ? &*odcid : nullptr); !r) {
      kernel::log::debug("kernel::quic", "quic: příchozí spojení nelze založit: {:#}", r.error());
      stats_.dropped.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    conns_.insert(c);
    stats_.connections.store(conns_.size(), std::memory_order_relaxed);
    ++pending_server_;
    admit(*c, std::move(source), odcid.has_value(), now);
    add_cid(cid_key(hd.dcid), c);
    c->on_datagram(data, len, from, true);
    if (!c->is_closed()) dirty_.insert(c);
  }

  /// What the per-source bounds count by: an IPv4 address, or an IPv6
  /// address's /64, which one subscriber usually holds whole.
  static std::string source_key(const Address& from) {
    auto a = from.address();
    if (a.is_v6() && a.to_v6().is_v4_mapped())
      a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    if (a.is_v4()) {
      auto b = a.to_v4().to_bytes();
      return std::string(b.begin(), b.end());
    }
    auto b = a.to_v6().to_bytes();
    return std::string(b.begin(), b.begin() + 8);
  }

  struct SourceLoad {
    std::size_t half_open = 0;    ///< handshakes in progress
    std::size_t unvalidated = 0;  ///< of those, the ones still waiting for an answer
  };
  SourceLoad load_of(const std::string& source) const {
    auto it = sources_.find(source);
    return it == sources_.end() ? SourceLoad{} : it->second;
  }

  /// Whether a token-less Initial from `source` is sent a Retry instead of
  /// being taken: once unanswered handshakes pile up, in all or from this
  /// address, or when every slot is taken.
  bool must_retry(const std::string& source) const {
    return unvalidated_ >= server_->retry_above || pending_server_ >= kMaxPendingServer ||
           load_of(source).unvalidated >= kUnvalidatedPerSource;
  }

  void admit(Conn& c, std::string source, bool validated, std::chrono::steady_clock::time_point now) {
    c.source = std::move(source);
    c.half_open = true;
    c.admitted = now;
    auto& load = sources_[c.source];
    ++load.half_open;
    if (!validated) {
      c.unvalidated = true;
      ++load.unvalidated;
      ++unvalidated_;
      unanswered_.push_back(c.weak_from_this());
    }
  }

 public:
  /// The Client has answered from its address (a Handshake packet came).
  void address_validated(Conn& c) {
    if (!c.unvalidated) return;
    c.unvalidated = false;
    --unvalidated_;
    --sources_[c.source].unvalidated;
  }

  /// The handshake is over, one way or the other: it no longer counts.
  void settle(Conn& c) {
    address_validated(c);
    if (!c.half_open) return;
    c.half_open = false;
    auto it = sources_.find(c.source);
    if (it != sources_.end() && --it->second.half_open == 0) sources_.erase(it);
  }

 private:
  /// Ends handshakes whose address has not answered within the deadline, the
  /// oldest first; they are the ones that keep others out.
  void drop_unanswered(std::chrono::steady_clock::time_point now) {
    while (!unanswered_.empty()) {
      auto c = unanswered_.front().lock();
      if (c && c->unvalidated && now - c->admitted < kUnvalidatedDeadline) return;
      unanswered_.pop_front();
      if (c && c->unvalidated) evict(*c);
    }
  }

  /// Gives the slot of the oldest unanswered handshake to a proven Client.
  bool evict_oldest_unanswered() {
    while (!unanswered_.empty()) {
      auto c = unanswered_.front().lock();
      unanswered_.pop_front();
      if (c && c->unvalidated) {
        evict(*c);
        return true;
      }
    }
    return false;
  }

  void evict(Conn& c) {
    c.evicted = true;
    c.terminate(Error("ustavení spojení vypršelo: adresa protistrany neodpověděla"));
  }

  /// Asks the Client to come back with a token proving its address. The
  /// Retry is far smaller than the Initial, so it amplifies nothing.
  void send_retry(const ngtcp2_pkt_hd& hd, std::size_t len, const Address& to,
                  std::chrono::steady_clock::time_point now) {
    stats_.dropped.fetch_add(1, std::memory_order_relaxed);
    if (len < NGTCP2_MAX_UDP_PAYLOAD_SIZE) return;
    ngtcp2_cid scid;
    scid.datalen = kCidLen;
    (void)random::fill(scid.data, kCidLen, random::Use::Nonce);
    auto token = retry_tokens_.issue(to, {hd.dcid.data, hd.dcid.datalen}, {scid.data, scid.datalen}, now);
    if (token.empty()) return;
    std::uint8_t packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    auto n = ngtcp2_crypto_write_retry(packet, sizeof packet, hd.version, &hd.scid, &scid,
                                       &hd.dcid, token.data(), token.size());
    if (n <= 0) return;
    if (send(to, packet, static_cast<std::size_t>(n)))
      stats_.retries.fetch_add(1, std::memory_order_relaxed);
  }

  /// A token that claims to be from our Retry but does not check out: the
  /// Client learns at once instead of waiting for its handshake to time out.
  void refuse_token(const ngtcp2_pkt_hd& hd, const Address& to) {
    stats_.dropped.fetch_add(1, std::memory_order_relaxed);
    if (!spend_answer()) return;
    std::uint8_t packet[256];
    auto n = ngtcp2_crypto_write_connection_close(packet, sizeof packet, hd.version, &hd.scid,
                                                  &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
    if (n > 0) send(to, packet, static_cast<std::size_t>(n));
  }

  /// Whether the budget of unsolicited answers (resets, version
  /// negotiation) allows one more now.
  bool spend_answer() {
    auto now = std::chrono::steady_clock::now();
    reset_budget_ = std::min(kResetBurst, reset_budget_ + kResetsPerSecond *
                                              std::chrono::duration<double>(now - reset_refill_).count());
    reset_refill_ = now;
    if (reset_budget_ < 1) return false;
    reset_budget_ -= 1;
    return true;
  }

  void send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t len, const Address& to) {
    stats_.dropped.fetch_add(1, std::memory_order_relaxed);
    // Always shorter than what triggered it, so two endpoints that have both
    // forgotten a connection cannot keep resetting each other.
    constexpr std::size_t kMin = NGTCP2_STATELESS_RESET_TOKENLEN + NGTCP2_MIN_STATELESS_RESET_RANDLEN;
    if (closed_ || len <= kMin || vc.dcidlen != kCidLen || !spend_answer()) return;
    ngtcp2_cid cid;
    ngtcp2_cid_init(&cid, vc.dcid, vc.dcidlen);
    std::uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
    if (!reset_token(token, cid)) return;
    std::size_t size = std::min<std::size_t>(len - 1, 64);
    std::uint8_t random[64];
    (void)random::fill(random, sizeof random, random::Use::Nonce);
    std::uint8_t packet[64];
    auto n = ngtcp2_pkt_write_stateless_reset(packet, size, token, random,
                                              size - NGTCP2_STATELESS_RESET_TOKENLEN);
    if (n > 0) send(to, packet, static_cast<std::size_t>(n));
  }

  /// An Initial of a version we do not speak: say which one we do. Only for
  /// full-sized datagrams, so the answer is never larger than the question.
  void send_version_negotiation(const ngtcp2_version_cid& vc, std::size_t len, const Address& to) {
    stats_.dropped.fetch_add(1, std::memory_order_relaxed);
    if (!server_ || closed_ || len < NGTCP2_MAX_UDP_PAYLOAD_SIZE || !spend_answer()) return;
    const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    (void)random::fill(&unused, 1, random::Use::Nonce);
    std::uint8_t packet[1 + 4 + 2 * (1 + 255) + sizeof versions];
    auto n = ngtcp2_pkt_write_version_negotiation(packet, sizeof packet, unused, vc.scid,
                                                  vc.scidlen, vc.dcid, vc.dcidlen, versions,
                                                  std::size(versions));
    if (n > 0) send(to, packet, static_cast<std::size_t>(n));
  }

  /// A packet for a connection in its closing period gets the close again,
  /// ever more rarely; in the draining period nothing is sent.
  void answer_late(Ending& e, const Address& from) {
    if (e.close_packet.empty()) return;
    if (++e.received < e.next_answer) return;
    e.next_answer *= 2;
    send(from, e.close_packet.data(), e.close_packet.size());
  }

  void end_lingering(const Ending& e) {
    if (closed_) return;
    for (auto& key : e.cids) {
      auto it = ending_.find(key);
      if (it != ending_.end() && it->second.get() == &e) ending_.erase(it);
    }
    --endings_;
  }

  void send_held(HeldAcks& g) {
    send_segments(g.to, g.bytes.data(), g.bytes.size(), g.segment);
    g.bytes.clear();
    g.count = 0;
  }

  void flush_acks() {
    for (auto it = dirty_.begin(); it != dirty_.end();) {
      if ((*it)->wants_ack()) {
        auto c = *it;
        it = dirty_.erase(it);
        c->flush();
      } else {
        ++it;
      }
    }
  }

  void flush_dirty() {
    auto dirty = std::move(dirty_);
    dirty_.clear();
    for (auto& c : dirty) c->flush();
  }

  /// Reads and routes up to a batch of reads without waiting. Returns false
  /// once the socket is closed; `drained` when nothing more waits.
  bool receive_round(std::vector<std::uint8_t>& buf, bool& drained) {
    Receiving round;
    for (int i = 0; i < kReadBatch; ++i) {
      udp::endpoint from;
      std::size_t n = 0, segment = 0;
      auto ec = socket_->receive_segments(buf, from, n, segment);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        drained = true;
        break;
      }
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
        flush_dirty();
        return false;
      }
      if (ec) continue;  // an ICMP error reported on the socket; nothing to route
      if (n == 0 || segment == 0) continue;
      for (std::size_t off = 0; off < n; off += segment)
        on_datagram(buf.data() + off, std::min(segment, n - off), from);
      // The acknowledgements written for this read leave together; what is
      // still unacknowledged goes now, not after the whole round of reads.
      send_held_acks();
      flush_acks();
    }
    flush_dirty();
    return true;
  }

  static asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> self) {
    auto& sock = self->socket_->inner();
    std::vector<std::uint8_t> buf(65536);
    while (!self->closed_) {
      bool drained = false;
      if (!self->receive_round(buf, drained)) co_return;
      if (self->closed_) break;
      if (drained) {
        auto [ec] = co_await sock.async_wait(udp::socket::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::operation_aborted && self->closed_) break;
        if (ec && ec != asio::error::operation_aborted) break;
      } else {
        co_await asio::post(self->strand_, asio::use_awaitable);
      }
    }
  }

  struct Counters {
    std::atomic<std::uint64_t> datagrams_received{0};
    std::atomic<std::uint64_t> datagrams_sent{0};
    std::atomic<std::uint64_t> largest{0};
    std::atomic<std::uint64_t> dropped{0};
    std::atomic<std::uint64_t> connections{0};
    std::atomic<std::uint64_t> retries{0};
  };

  Strand strand_;
  std::shared_ptr<socket::SocketWithOwnSend> socket_;
  std::optional<ServerConfig> server_;
  Address local_;
  ResetTokens reset_tokens_;
  double reset_budget_ = kResetBurst;
  std::chrono::steady_clock::time_point reset_refill_ = std::chrono::steady_clock::now();
  std::weak_ptr<Endpoint> owner_;
  EndpointRegistry* registry_ = nullptr;
  bool closed_ = false;

  CidMap<std::shared_ptr<Conn>> cids_;
  CidMap<std::shared_ptr<Ending>> ending_;
  std::size_t endings_ = 0;
  std::unordered_set<std::shared_ptr<Conn>> conns_;
  std::unordered_set<std::shared_ptr<Conn>> dirty_;
  std::deque<std::variant<std::shared_ptr<Conn>, Error>> accepted_;
  PendingPtr<std::optional<Result<std::shared_ptr<Connection>>>> acceptor_;
  std::size_t pending_server_ = 0;   ///< in handshake, or established and not yet taken
  std::size_t queued_failures_ = 0;  ///< failed handshakes waiting to be reported
  RetryTokens retry_tokens_;
  std::unordered_map<std::string, SourceLoad> sources_;  ///< sources with handshakes in progress
  std::size_t unvalidated_ = 0;                          ///< handshakes whose address has not answered
  std::deque<std::weak_ptr<Conn>> unanswered_;  ///< those, oldest first (stale entries skipped)
  std::vector<PendingPtr<std::monostate>> idle_waiters_;
  std::vector<std::shared_ptr<Conn>> blocked_;
  bool waiting_writable_ = false;
  std::vector<std::uint8_t> tx_buffer_ =
      std::vector<std::uint8_t>(kMaxSegments * NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  // Acknowledgements written during one read, one group per packet size.
  std::array<HeldAcks, 4> held_acks_;
  const Conn* routing_ = nullptr;
  Counters stats_;
};

/// The endpoints of one execution context. Its end abandons each: a
/// connection's waiting operations hold coroutines whose frames hold the
/// connection again, a cycle that only the context's end can break, and
/// whatever it keeps must go while the context's services still exist.
class EndpointRegistry : public asio::detail::execution_context_service_base<EndpointRegistry> {
 public:
  explicit EndpointRegistry(asio::execution_context& ctx)
      : asio::detail::execution_context_service_base<EndpointRegistry>(ctx) {}

  /// False once the context is shutting down.
  bool add(const std::shared_ptr<EndpointCore>& core) {
    std::lock_guard lock(m_);
    if (shut_) return false;
    cores_.emplace(core.get(), core);
    core->set_registry(*this);
    return true;
  }
  void remove(EndpointCore* core) {
    std::lock_guard lock(m_);
    cores_.erase(core);
  }

  // Runs when no thread runs the context any more, so the endpoints' strand
  // state may be touched from here.
  void shutdown() override {
    std::vector<std::shared_ptr<EndpointCore>> left;
    {
      std::lock_guard lock(m_);
      shut_ = true;
      for (auto& [raw, weak] : cores_) {
        if (auto core = weak.lock()) {
          core->forget_registry();
          left.push_back(std::move(core));
        }
      }
    }
    for (auto& core : left) core->abandon();
    // `left` goes outside the lock: a core's destructor unregisters it.
  }

 private:
  std::mutex m_;
  bool shut_ = false;
  std::unordered_map<EndpointCore*, std::weak_ptr<EndpointCore>> cores_;
};

EndpointCore::~EndpointCore() {
  abandon();
  if (registry_) registry_->remove(this);
}

// ---- callbacks ----

struct Callbacks {
  static Conn& of(void* user_data) { return *static_cast<Conn*>(user_data); }

  static void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
    (void)random::fill(dest, len, random::Use::Secret);
  }

  static int new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen,
                     void* ud) {
    auto& c = of(ud);
    if (!random::fill(cid->data, cidlen, random::Use::Secret)) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = cidlen;
    if (!c.ep_->reset_token(token, *cid)) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.ep_->add_cid(cid_key(*cid), c.shared_from_this());
    return 0;
  }

  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto& c = of(ud);
    auto key = cid_key(*cid);
    c.ep_->remove_cid(key);
    std::erase(c.cids, key);
    return 0;
  }

  static int recv_crypto(ngtcp2_conn* conn, ngtcp2_crypto_level level, std::uint64_t offset,
                         const std::uint8_t* data, std::size_t len, void* ud) {
    auto& c = of(ud);
    c.got_crypto = true;
    // Handshake keys come from our reply: the Client receives at its address.
    if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE && c.role == Role::Server)
      c.ep_->address_validated(c);
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
  }

  static int handshake_completed(ngtcp2_conn*, void* ud) {
    auto& c = of(ud);
    if (c.role == Role::Server) c.handshake_done_ = true;
    return 0;
  }

  static int handshake_confirmed(ngtcp2_conn*, void* ud) {
    auto& c = of(ud);
    if (c.role == Role::Client) c.handshake_done_ = true;
    return 0;
  }

  static int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) {
    auto& c = of(ud);
    if (!ngtcp2_is_bidi_stream(id)) return 0;
    auto s = c.new_stream(id);
    c.incoming_.push_back(s);
    return 0;
  }

  static int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t, std::uint64_t,
                              const std::uint8_t* data, std::size_t len, void* ud, void* sud) {
    if (!sud) return 0;
    auto& c = of(ud);
    auto* s = static_cast<StreamState*>(sud);
    // A waiting reader takes the bytes at once: one copy fewer.
    std::size_t direct = 0;
    // A FIN alone comes with no data at all (a null pointer): nothing to copy.
    if (len > 0 && waiting(s->reader) && s->rx_available() == 0) {
      direct = std::min(len, s->read_into.size() - s->read_done);
      std::memcpy(s->read_into.data() + s->read_done, data, direct);
      s->read_done += direct;
    }
    if (len > direct) s->rx.insert(s->rx.end(), data + direct, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    c.touched_.push_back(c.streams_.at(s->id));
    return 0;
  }

  static int acked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void* ud,
                   void* sud) {
    if (!sud) return 0;
    auto& c = of(ud);
    auto* s = static_cast<StreamState*>(sud);
    std::uint64_t upto = offset + len;
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= upto) {
      if (s->cursor_chunk == 0) {
        if (s->cursor_off < s->tx.front().size()) break;
        s->cursor_off = 0;  // the end of this chunk is the start of the next
      } else {
        --s->cursor_chunk;
      }
      s->tx_base += s->tx.front().size();
      c.held_ -= s->tx.front().size();
      c.budget_freed_ = true;
      s->tx.pop_front();
    }
    c.touched_.push_back(c.streams_.at(s->id));
    return 0;
  }

  static int stream_close(ngtcp2_conn*, std::uint32_t flags, std::int64_t, std::uint64_t code,
                          void* ud, void* sud) {
    if (!sud) return 0;
    auto& c = of(ud);
    std::optional<std::uint64_t> app;
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) app = code;
    c.on_stream_close(static_cast<StreamState*>(sud), app);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t, std::uint64_t, std::uint64_t code, void* ud,
                          void* sud) {
    if (!sud) return 0;
    auto& c = of(ud);
    auto* s = static_cast<StreamState*>(sud);
    if (!s->rx_fin && !s->rx_error)
      s->rx_error = Error::format("protistrana zrušila proud (kód {})", code);
    c.touched_.push_back(c.streams_.at(s->id));
    return 0;
  }

  static int extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void* sud) {
    if (!sud) return 0;
    auto& c = of(ud);
    auto* s = static_cast<StreamState*>(sud);
    s->blocked = false;
    c.activate(s);
    return 0;
  }

  static int stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    of(ud).reset_by_peer_ = true;
    return 0;
  }

  static int extend_local_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
    of(ud).streams_credit_ = true;
    return 0;
  }

  static ngtcp2_callbacks make(Role role) {
    ngtcp2_callbacks cb{};
    if (role == Role::Client) {
      cb.client_initial = ngtcp2_crypto_client_initial_cb;
      cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    } else {
      cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    }
    cb.recv_crypto_data = recv_crypto;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand;
    cb.get_new_connection_id = new_cid;
    cb.remove_connection_id = remove_cid;
    cb.handshake_completed = handshake_completed;
    cb.handshake_confirmed = handshake_confirmed;
    cb.stream_open = stream_open;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.extend_max_stream_data = extend_stream_data;
    cb.extend_max_local_streams_bidi = extend_local_streams;
    cb.recv_stateless_reset = stateless_reset;
    return cb;
  }
};

// ---- Conn ----

Conn::Conn(EndpointCore& ep, Role r, std::shared_ptr<TlsConfig> tls, TransportSettings transport)
    : role(r),
      ep_(&ep),
      strand_(ep.strand()),
      tls_(std::move(tls)),
      transport_(transport),
      timer_(strand_) {}

Conn::~Conn() {
  if (conn_) ngtcp2_conn_del(conn_);
  session_.reset();
}

void Conn::fill(ngtcp2_settings& settings, ngtcp2_transport_params& params) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ts();
  settings.initial_rtt = kInitialRtt;
  settings.max_tx_udp_payload_size = transport_.packet_size;
  settings.no_pmtud = transport_.path_mtu_discovery ? 0 : 1;
  settings.handshake_timeout = to_ns(transport_.handshake_timeout);
  settings.max_window = transport_.max_connection_window;
  settings.max_stream_window = transport_.max_stream_window;

  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = transport_.stream_window;
  params.initial_max_stream_data_bidi_remote = transport_.stream_window;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = transport_.connection_window;
  params.initial_max_streams_bidi = transport_.max_streams_bidi;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(transport_.idle_timeout);
  if (!transport_.path_mtu_discovery) params.max_udp_payload_size = transport_.packet_size;
}

namespace {
ngtcp2_path make_path(const Address& local, const Address& remote) {
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr =
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return path;
}

Address to_address(const ngtcp2_addr& a) {
  Address out;
  std::memcpy(out.data(), a.addr, a.addrlen);
  out.resize(a.addrlen);
  return out;
}
}  // namespace

Result<void> Conn::init_server(const ngtcp2_pkt_hd& hd, const Address& from,
                               const ngtcp2_cid* odcid) {
  remote = from;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill(settings, params);
  if (odcid) {
    params.original_dcid = *odcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    // A validated token lifts the limit of three times what the Client sent.
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  (void)random::fill(scid.data, kCidLen, random::Use::Secret);
  params.stateless_reset_token_present = 1;
  if (!ep_->reset_token(params.stateless_reset_token, scid))
    return Error("nelze vytvořit žeton pro bezstavový reset");
  auto path = make_path(ep_->local(), from);
  auto callbacks = Callbacks::make(Role::Server);
  int rv = ngtcp2_conn_server_new(&conn_, &hd.scid, &scid, &path, hd.version, &callbacks,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return Error(ngtcp2_strerror(rv));
  TARVO_TRY(init_tls(nullptr));
  ep_->add_cid(cid_key(scid), shared_from_this());
  return success();
}

Result<void> Conn::init_client(const Address& to, const std::string& server_name) {
  remote = to;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill(settings, params);
  ngtcp2_cid scid, dcid;
  scid.datalen = kCidLen;
  (void)random::fill(scid.data, kCidLen, random::Use::Secret);
  dcid.datalen = 18;
  (void)random::fill(dcid.data, dcid.datalen, random::Use::Secret);
  auto path = make_path(ep_->local(), to);
  auto callbacks = Callbacks::make(Role::Client);
  int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                  &settings, &params, nullptr, this);
  if (rv != 0) return Error(ngtcp2_strerror(rv));
  TARVO_TRY(init_tls(&server_name));
  ep_->add_cid(cid_key(scid), shared_from_this());
  return success();
}

Result<void> Conn::init_tls(const std::string* server_name) {
  TARVO_TRY(session_.start(*tls_, role, conn_, server_name));
  ngtcp2_conn_set_tls_native_handle(conn_, session_.native());
  if (transport_.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(transport_.keep_alive));
  return success();
}

void Conn::on_datagram(const std::uint8_t* data, std::size_t len, const Address& from,
                       bool first) {
  if (state_ == State::Closed) return;
  ++rx_since_flush_;
  auto path = make_path(ep_->local(), from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  if (first && !got_crypto) {
    // Nothing decryptable: drop it without a word, so noise costs nothing.
    terminate(Error("příchozí paket nedával smysl"));
    return;
  }
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  after_events();
}

void Conn::handle_error(int rv) {
  if (state_ == State::Closed) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      if (reset_by_peer_) {
        terminate(Error("protistrana spojení nezná (bezstavový reset)"));
        return;
      }
      draining_ = true;
      ngtcp2_connection_close_error ccerr;
      ngtcp2_conn_get_connection_close_error(conn_, &ccerr);
      if (ccerr.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        terminate(Error::format("protistrana uzavřela spojení (kód {})", ccerr.error_code));
      } else if ((ccerr.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
        terminate(Error::format("protistrana odmítla ustavení spojení: {}",
                                alert_text(static_cast<std::uint8_t>(ccerr.error_code & 0xff))));
      } else if (ccerr.error_code == NGTCP2_NO_ERROR) {
        terminate(Error("protistrana uzavřela spojení"));
      } else {
        terminate(Error::format("protistrana ukončila spojení s chybou QUIC {:#x}",
                                ccerr.error_code));
      }
      return;
    }
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      terminate(Error("protistrana nepodporuje verzi QUIC 1"));
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      terminate(Error("spojení vypršelo: protistrana mlčí"));
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      terminate(Error("ustavení spojení vypršelo"));
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      terminate(Error("spojení zahozeno"));
      return;
    case NGTCP2_ERR_CLOSING:
      terminate(error_ ? *error_ : Error("spojení se uzavírá"));
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  Error reason("");
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    reason = session_.failure(alert);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    reason = Error::format("chyba QUIC: {}", ngtcp2_strerror(rv));
  }
  send_close(ccerr);
  terminate(std::move(reason));
}

void Conn::close_local(std::uint64_t code, Error reason) {
  if (state_ == State::Closed) return;
  if (!ngtcp2_conn_is_in_closing_period(conn_) && !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, code, nullptr, 0);
    send_close(ccerr);
  }
  terminate(std::move(reason));
}

void Conn::send_close(const ngtcp2_connection_close_error& ccerr) {
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf,
                                              std::min(sizeof buf, transport_.packet_size), &ccerr,
                                              now_ts());
  if (n > 0) {
    close_packet_.assign(buf, buf + n);
    ep_->send(to_address(ps.path.remote), buf, static_cast<std::size_t>(n));
  }
}

void Conn::terminate(Error reason) {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  error_ = reason;
  timer_.cancel();
  auto self = shared_from_this();

  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->closed_flag = true;
    if (!s->rx_fin && !s->rx_error) s->rx_error = reason;
    if (!s->tx_error) s->tx_error = reason;
    serve_reader(*s);
    complete(s->writer, Result<void>(reason));
    complete(s->reserver, Result<std::size_t>(reason));
    drop_tx(*s);
  }
  streams_.clear();
  budget_queue_.clear();
  incoming_.clear();
  active_.clear();
  touched_.clear();
  complete(acceptor_, Result<std::shared_ptr<StreamState>>(reason));
  for (auto& o : openers_) complete(o, Result<std::shared_ptr<StreamState>>(reason));
  openers_.clear();
  for (auto& w : close_waiters_) complete(w, reason);
  close_waiters_.clear();
  if (waiting(connect_waiter)) complete(connect_waiter, Result<std::shared_ptr<Connection>>(reason));

  if (conn_ && (draining_ || !close_packet_.empty())) {
    auto period = std::max<std::chrono::nanoseconds>(
        kMinEndingPeriod, std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
    ep_->linger(cids, std::move(close_packet_), period);
  }
  ep_->forget(self);
  if (conn_) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  session_.reset();
}

void Conn::abandon(const Error& reason) {
  if (state_ != State::Closed) {
    state_ = State::Closed;
    error_ = reason;
  }
  timer_.cancel();
  cids.clear();
  // Taken out first: a dropped handler may release what refers to this one.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& s : incoming_) streams.emplace(s->id, s);
  incoming_.clear();
  budget_queue_.clear();
  active_.clear();
  touched_.clear();
  for (auto& [id, s] : streams) {
    s->closed = true;
    s->closed_flag = true;
    drop(s->reader);
    drop(s->writer);
    drop(s->reserver);
    if (!s->tx_error) s->tx_error = reason;
    if (!s->rx_fin && !s->rx_error) s->rx_error = reason;
  }
  drop(acceptor_);
  for (auto& o : std::exchange(openers_, {})) drop(o);
  for (auto& w : std::exchange(close_waiters_, {})) drop(w);
  drop(connect_waiter);
  if (conn_) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  session_.reset();
}

void Conn::on_established() {
  state_ = State::Established;
  remote = to_address(ngtcp2_conn_get_path(conn_)->remote);
  if (auto cert = session_.peer_certificate()) peer_cert = std::move(cert);
  if (!session_.alpn_agreed()) {
    close_local(0, Error("protistrana nepotvrdila aplikační protokol"));
    return;
  }
  if (role == Role::Server) {
    ep_->deliver(shared_from_this());
  } else if (waiting(connect_waiter)) {
    auto owner = ep_->owner();
    if (!owner) {
      close_local(0, Error(kEndpointClosed));
      return;
    }
    complete(connect_waiter,
             Result<std::shared_ptr<Connection>>(std::make_shared<Connection>(shared_from_this(),
                                                                              owner)));
  }
}

void Conn::after_events() {
  if (state_ == State::Closed) return;
  if (state_ == State::Handshaking && handshake_done_) {
    on_established();
    if (state_ == State::Closed) return;
  }
  auto touched = std::move(touched_);
  touched_.clear();
  for (auto& s : touched) {
    serve_reader(*s);
    pump_writer(*s);
    if (!grant(*s) && wants_budget(*s)) queue_for_budget(s);
    if (s->tx_error) {
      deactivate(s.get());
      complete(s->writer, Result<void>(*s->tx_error));
      complete(s->reserver, Result<std::size_t>(*s->tx_error));
    }
    if (s->closed) drop_tx(*s);
  }
  if (std::exchange(budget_freed_, false)) serve_budget();
  if (remote_streams_closed_ > 0) {
    ngtcp2_conn_extend_max_streams_bidi(conn_, remote_streams_closed_);
    remote_streams_closed_ = 0;
  }
  if (!incoming_.empty() && waiting(acceptor_)) {
    auto s = incoming_.front();
    incoming_.pop_front();
    complete(acceptor_, Result<std::shared_ptr<StreamState>>(s));
  }
  if (streams_credit_) {
    streams_credit_ = false;
    auto openers = std::move(openers_);
    openers_.clear();
    for (auto& o : openers) open_stream(o);
  }
}

std::shared_ptr<StreamState> Conn::new_stream(std::int64_t id) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  streams_[id] = s;
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  return s;
}

void Conn::on_stream_close(StreamState* s, std::optional<std::uint64_t> app_error) {
  auto it = streams_.find(s->id);
  if (it == streams_.end()) return;
  auto keep = it->second;
  s->closed = true;
  s->closed_flag = true;
  if (!s->rx_fin && !s->rx_error)
    s->rx_error = Error::format("proud byl zrušen (kód {})", app_error.value_or(0));
  if (!s->fin_sent && !s->tx_error)
    s->tx_error = Error::format("proud byl zrušen (kód {})", app_error.value_or(0));
  deactivate(s);
  if (!ngtcp2_conn_is_local_stream(conn_, s->id)) ++remote_streams_closed_;
  streams_.erase(it);
  touched_.push_back(keep);
}

// ---- scheduling and sending ----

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

void Conn::schedule_flush() {
  if (flush_posted_ || state_ == State::Closed) return;
  // A datagram being routed marks its connection for the flush after the
  // read: a posted flush would only find that work done.
  if (ep_->routing(this)) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->flush(); });
}

void Conn::write_ack() {
  if (ep_->send_blocked() || !held_packet_.empty()) return;  // the next flush takes over
  std::array<std::uint8_t, NGTCP2_MAX_UDP_PAYLOAD_SIZE> buf;
  std::size_t size = std::min<std::size_t>(transport_.packet_size, buf.size());
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_tstamp ts = now_ts();
  auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf.data(), size, nullptr,
                                     NGTCP2_WRITE_STREAM_FLAG_NONE, -1, nullptr, 0, ts);
  if (n < 0) {
    handle_error(static_cast<int>(n));
    return;
  }
  if (n == 0) return;  // nothing due yet
  rx_since_flush_ = 0;
  ep_->hold_ack(to_address(ps.path.remote), buf.data(), static_cast<std::size_t>(n));
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

void Conn::flush() {
  flush_posted_ = false;
  rx_since_flush_ = 0;
  if (state_ == State::Closed) return;
  if (ep_->send_blocked()) {
    ep_->wait_writable(shared_from_this());
    return;
  }
  if (!held_packet_.empty()) {
    std::size_t sent = ep_->send_segments(held_to_, held_packet_.data(), held_packet_.size(),
                                          held_segment_);
    held_packet_.erase(held_packet_.begin(),
                       held_packet_.begin() + static_cast<std::ptrdiff_t>(sent));
    if (!held_packet_.empty()) {
      ep_->wait_writable(shared_from_this());
      return;
    }
  }
  ngtcp2_tstamp ts = now_ts();
  std::size_t size = std::min<std::size_t>(transport_.packet_size, NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  std::size_t quantum = ngtcp2_conn_get_send_quantum(conn_);
  std::size_t burst = std::clamp<std::size_t>(quantum / size, 1, kMaxBurst);
  // Packets of one flush go out together: equal-sized ones to the same
  // address in one segmented send, a shorter one closing the batch.
  std::uint8_t* base = ep_->tx_buffer();
  std::size_t capacity = ep_->tx_capacity();
  std::size_t batched = 0;   // bytes in the batch
  std::size_t count = 0;     // datagrams in the batch
  std::size_t segment = 0;   // size of the batch's datagrams
  bool closed_batch = false;
  Address batch_to;
  auto send_batch = [&]() -> bool {
    if (batched == 0) return true;
    std::size_t sent = ep_->send_segments(batch_to, base, batched, segment);
    bool all = sent == batched;
    if (!all) {
      held_packet_.assign(base + sent, base + batched);
      held_segment_ = segment;
      held_to_ = batch_to;
      ep_->wait_writable(shared_from_this());
    }
    batched = 0;
    count = 0;
    closed_batch = false;
    return all;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  conn_blocked_ = false;
  std::size_t packets = 0;
  bool stalled = false;
  while (packets < burst) {
    if (batched + size > capacity || count >= kMaxSegments) {
      if (!send_batch()) {
        stalled = true;
        break;
      }
    }
    std::uint8_t* buf = base + batched;
    StreamState* s = state_ == State::Established ? pick() : nullptr;
    ngtcp2_vec vec[4];
    std::size_t nvec = 0;
    bool fin = false;
    if (s) {
      std::size_t chunk = s->cursor_chunk, off = s->cursor_off;
      while (nvec < 4 && chunk < s->tx.size()) {
        auto& c = s->tx[chunk];
        if (off < c.size()) {
          vec[nvec].base = c.data() + off;
          vec[nvec].len = c.size() - off;
          ++nvec;
        }
        ++chunk;
        off = 0;
      }
      fin = s->fin_wanted && chunk >= s->tx.size();
    }
    std::uint32_t flags = s ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, size, &datalen, flags,
                                       s ? s->id : -1, nvec ? vec : nullptr, nvec, ts);
    if (n < 0 && s) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          account(s, datalen, fin);
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          if (ngtcp2_conn_get_max_data_left(conn_) == 0) {
            conn_blocked_ = true;
          } else {
            s->blocked = true;
            deactivate(s);
          }
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          if (!s->tx_error) s->tx_error = Error("proud je uzavřen pro zápis");
          deactivate(s);
          if (auto it = streams_.find(s->id); it != streams_.end()) touched_.push_back(it->second);
          continue;
        default:
          handle_error(static_cast<int>(n));
          return;
      }
    }
    if (n < 0) {
      handle_error(static_cast<int>(n));
      return;
    }
    if (s && datalen >= 0) account(s, datalen, fin);
    if (n == 0) break;
    auto len = static_cast<std::size_t>(n);
    Address to = to_address(ps.path.remote);
    if (batched > 0 && (closed_batch || len > segment || to != batch_to)) {
      // This packet cannot join the batch: send the batch, then move it to the front.
      std::size_t before = batched;
      if (!send_batch()) {
        // Only one batch can wait for the socket; this packet is lost as on a
        // congested link, and QUIC's recovery resends what it carried.
        stalled = true;
        ++packets;
        break;
      }
      std::memmove(base, base + before, len);
    }
    if (batched == 0) {
      segment = len;
      batch_to = to;
    } else if (len < segment) {
      closed_batch = true;
    }
    batched += len;
    ++count;
    ++packets;
  }
  if (!stalled) send_batch();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (!touched_.empty()) after_events();
  arm();
}

void Conn::arm() {
  if (state_ == State::Closed) return;
  ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == UINT64_MAX) return;
  if (timer_armed_ && expiry >= armed_at_) return;  // the earlier wake-up re-checks
  timer_armed_ = true;
  armed_at_ = expiry;
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(expiry))));
  timer_.async_wait([w = weak_from_this(), at = expiry](boost::system::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    if (!self || self->armed_at_ != at) return;
    self->timer_armed_ = false;
    self->on_timer();
  });
}

void Conn::on_timer() {
  if (state_ == State::Closed) return;
  ngtcp2_tstamp ts = now_ts();
  if (ngtcp2_conn_get_expiry(conn_) <= ts) {
    int rv = ngtcp2_conn_handle_expiry(conn_, ts);
    if (rv != 0) {
      handle_error(rv);
      return;
    }
    after_events();
    if (state_ == State::Closed) return;
  }
  flush();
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
    ngtcp2_conn_shutdown_stream_read(conn_, s->id, 0);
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

Strand& Conn::strand() { return strand_; }

void EndpointCore::connect(PendingPtr<Result<std::shared_ptr<Connection>>> p, Address remote,
                           ClientConfig config, std::string server_name) {
  if (closed_) {
    complete(p, Result<std::shared_ptr<Connection>>(Error(kEndpointClosed)));
    return;
  }
  if (!config.tls || config.tls->role() != Role::Client) {
    complete(p, Result<std::shared_ptr<Connection>>(Error("chybí nastavení TLS klienta")));
    return;
  }
  auto c = std::make_shared<Conn>(*this, Role::Client, config.tls, config.transport);
  conns_.insert(c);
  stats_.connections.store(conns_.size(), std::memory_order_relaxed);
  if (auto r = c->init_client(remote, server_name); !r) {
    c->terminate(r.error());
    complete(p, Result<std::shared_ptr<Connection>>(std::move(r).error()));
    return;
  }
  c->connect_waiter = std::move(p);
  c->flush();
}

}  // namespace detail

// ---- stream halves ----

namespace {

class QuicRecv final : public stream::RecvStream {
 public:
  QuicRecv(std::shared_ptr<Connection> owner, std::shared_ptr<detail::Conn> conn,
           std::shared_ptr<detail::StreamState> s, Strand strand)
      : owner_(std::move(owner)), conn_(std::move(conn)), s_(std::move(s)), strand_(strand) {}
  ~QuicRecv() override {
    asio::post(strand_, [c = conn_, s = s_] { c->release_recv(s); });
  }

  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> into) override {
    auto got = co_await read_on_strand(into);
    // A read its caller abandoned took no bytes: it ends the way Asio
    // operations do, so a `select` does not take it for a failed stream.
    if (!got) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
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
  std::shared_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::StreamState> s_;
  Strand strand_;
};

class QuicSend final : public stream::SendStream {
 public:
  QuicSend(std::shared_ptr<Connection> owner, std::shared_ptr<detail::Conn> conn,
           std::shared_ptr<detail::StreamState> s, Strand strand)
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
    // An abandoned wait holds nothing back: it ends the way Asio operations
    // do, so a time limit around it is not taken for a failed stream.
    if (!got) {
      auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none)
        throw boost::system::system_error(asio::error::operation_aborted);
    }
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
  std::shared_ptr<detail::Conn> conn_;
  std::shared_ptr<detail::StreamState> s_;
  Strand strand_;
};

}  // namespace

// ---- Connection ----

Connection::Connection(std::shared_ptr<detail::Conn> conn, std::shared_ptr<Endpoint> endpoint)
    : conn_(std::move(conn)), endpoint_(std::move(endpoint)) {}

Connection::~Connection() {
  asio::post(conn_->strand(), [c = conn_] {
    c->close_local(0, Error("spojení bylo uzavřeno"));
  });
}

const std::optional<Bytes>& Connection::peer_certificate() const { return conn_->peer_cert; }
const Address& Connection::remote_address() const { return conn_->remote; }

namespace {
Result<stream::Duplex> halves(Result<std::shared_ptr<detail::StreamState>> r,
                              std::shared_ptr<Connection> owner,
                              std::shared_ptr<detail::Conn> conn, Strand strand) {
  if (!r) return std::move(r).error();
  auto s = std::move(r).value();
  stream::Duplex d;
  d.recv = std::make_unique<QuicRecv>(owner, conn, s, strand);
  d.send = std::make_unique<QuicSend>(owner, conn, s, strand);
  return d;
}
}  // namespace

asio::awaitable<Result<stream::Duplex>> Connection::accept_stream() {
  auto strand = conn_->strand();
  auto op = on_strand<Result<std::shared_ptr<detail::StreamState>>>(
      strand, [c = conn_](PendingPtr<Result<std::shared_ptr<detail::StreamState>>> p) {
        c->accept_stream(std::move(p));
      });
  auto r = co_await std::move(op);
  co_return halves(std::move(r), shared_from_this(), conn_, strand);
}

asio::awaitable<Result<stream::Duplex>> Connection::open_stream() {
  auto strand = conn_->strand();
  auto op = on_strand<Result<std::shared_ptr<detail::StreamState>>>(
      strand, [c = conn_](PendingPtr<Result<std::shared_ptr<detail::StreamState>>> p) {
        c->open_stream(std::move(p));
      });
  auto r = co_await std::move(op);
  co_return halves(std::move(r), shared_from_this(), conn_, strand);
}

void Connection::close(std::uint64_t code) {
  asio::post(conn_->strand(), [c = conn_, code] {
    c->close_local(code, Error("spojení bylo uzavřeno"));
  });
}

asio::awaitable<Error> Connection::closed() {
  return on_strand<Error>(conn_->strand(),
                          [c = conn_](PendingPtr<Error> p) { c->wait_closed(std::move(p)); });
}

// ---- Endpoint ----

Endpoint::Endpoint(std::shared_ptr<detail::EndpointCore> core,
                   std::shared_ptr<socket::SocketWithOwnSend> socket)
    : core_(std::move(core)), socket_(std::move(socket)) {}

Endpoint::~Endpoint() {
  asio::post(core_->strand(), [c = core_] { c->close(); });
}

Result<std::shared_ptr<Endpoint>> Endpoint::create(
    asio::any_io_executor executor, std::shared_ptr<socket::SocketWithOwnSend> socket,
    std::optional<ServerConfig> server) {
  if (server && (!server->tls || server->tls->role() != Role::Server))
    return Error("chybí nastavení TLS serveru");
  auto local = TARVO_TRY(socket->local_address());
  // Bursts of a fast transfer overrun the system's default buffers (best effort).
  boost::system::error_code ignored;
  socket->inner().set_option(asio::socket_base::receive_buffer_size(4 << 20), ignored);
  socket->inner().set_option(asio::socket_base::send_buffer_size(4 << 20), ignored);
  auto core = std::make_shared<detail::EndpointCore>(executor, socket, std::move(server), local);
  if (!asio::use_service<detail::EndpointRegistry>(asio::query(executor, asio::execution::context))
           .add(core))
    return Error(kContextEnded);
  auto endpoint = std::shared_ptr<Endpoint>(new Endpoint(core, socket));
  core->set_owner(endpoint);
  core->start();
  return endpoint;
}

asio::awaitable<std::optional<Result<std::shared_ptr<Connection>>>> Endpoint::accept() {
  using T = std::optional<Result<std::shared_ptr<Connection>>>;
  return on_strand<T>(core_->strand(), [c = core_](PendingPtr<T> p) { c->accept(std::move(p)); });
}

asio::awaitable<Result<std::shared_ptr<Connection>>> Endpoint::connect(Address remote,
                                                                       ClientConfig config,
                                                                       std::string server_name) {
  using T = Result<std::shared_ptr<Connection>>;
  return on_strand<T>(core_->strand(), [c = core_, remote, config = std::move(config),
                                        name = std::move(server_name)](PendingPtr<T> p) mutable {
    c->connect(std::move(p), remote, std::move(config), std::move(name));
  });
}

Result<Address> Endpoint::local_address() const { return socket_->local_address(); }

void Endpoint::close() {
  asio::post(core_->strand(), [c = core_] { c->close(); });
}

asio::awaitable<void> Endpoint::wait_idle() {
  auto op = on_strand<std::monostate>(core_->strand(), [c = core_](PendingPtr<std::monostate> p) {
    c->wait_idle(std::move(p));
  });
  co_await std::move(op);
}

EndpointStats Endpoint::stats() const { return core_->stats(); }

}  // namespace kernel::quic
