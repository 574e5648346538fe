// What the QUIC engine's files share: a stream's state, a connection, the
// endpoint core that routes to them, and the registry that ends endpoints
// with their context. Private to the engine; all of it runs on the
// endpoint's strand unless said otherwise.
#pragma once
#ifndef TARVO_INSIDE_QUIC
#error "kernel/src/quic/internal.hpp is private to kernel/src/quic/"
#endif

#include "kernel/src/quic/quic.hpp"
#include "kernel/src/quic/admission.hpp"
#include "kernel/src/quic/pending.hpp"
#include "kernel/src/quic/retry.hpp"
#include "kernel/src/quic/tls.hpp"

#include <boost/asio/execution_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kernel::quic::detail {

/// Length of the connection ids this engine issues (short headers carry no length).
constexpr std::size_t kCidLen = 16;
/// Datagrams per segmented send: 54 of 1200 bytes fill the 64 KiB a send takes.
constexpr std::size_t kMaxSegments = 54;
/// Stateless resets sent per second at most, so spoofed packets cannot turn
/// the endpoint into a steady source of traffic toward a third party.
constexpr double kResetsPerSecond = 100;
constexpr double kResetBurst = 20;
constexpr const char* kEndpointClosed = "koncový bod QUIC je uzavřen";
constexpr const char* kContextEnded = "běhové prostředí koncového bodu QUIC skončilo";

inline ngtcp2_tstamp now_ts() {
  return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now().time_since_epoch())
                                        .count());
}

inline ngtcp2_duration to_ns(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

inline std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}
inline std::string cid_key(const ngtcp2_cid& cid) { return cid_key(cid.data, cid.datalen); }

/// Looks ids up by view, so routing a datagram builds no string (a 16-byte id
/// does not fit the short-string buffer).
struct CidHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};
template <typename T>
using CidMap = std::unordered_map<std::string, T, CidHash, std::equal_to<>>;

inline ngtcp2_path make_path(const Address& local, const Address& remote) {
  ngtcp2_path path{};
  path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr =
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  return path;
}

inline Address to_address(const ngtcp2_addr& a) {
  Address out;
  std::memcpy(out.data(), a.addr, a.addrlen);
  out.resize(a.addrlen);
  return out;
}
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

  /// The endpoint has begun to let go of peers that no longer answer: this
  /// one is checked from now on.
  void watch_answers() { arm(); }

  bool is_closed() const { return state_ == State::Closed; }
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
  // Server role, while the handshake runs.
  Admission::Id admission = 0;  ///< its name in the endpoint's admission
  bool evicted = false;         ///< given up for a newcomer; not reported as a failure

  ngtcp2_conn* raw() { return conn_; }

 private:
  enum class State { Handshaking, Established, Closed };
  friend struct Callbacks;

  void handle_error(int rv);
  /// Writes our CONNECTION_CLOSE, sends it and keeps it for the closing period.
  void send_close(const ngtcp2_ccerr& ccerr);
  void after_events();
  void on_established();
  void arm();
  void on_timer();
  /// While the endpoint lets go of peers that no longer answer: the time from
  /// which this one counts as gone (what it was sent has waited that long
  /// for an answer, and nothing at all has come from it meanwhile); never
  /// otherwise, or while nothing of ours waits for an answer.
  ngtcp2_tstamp gone_at();
  void activate(StreamState* s);
  void deactivate(StreamState* s);
  StreamState* pick();
  void account(StreamState* s, ngtcp2_ssize datalen, bool fin);
  void pump_writer(StreamState& s);
  /// Packets of one flush that go out together, back to back in the
  /// endpoint's buffer: equal-sized ones to one address in one segmented
  /// send, a shorter one closing the batch.
  struct Batch {
    std::size_t bytes = 0;    ///< in the batch
    std::size_t count = 0;    ///< datagrams in the batch
    std::size_t segment = 0;  ///< size of the batch's datagrams
    bool closed = false;      ///< a shorter datagram ended it
    Address to;
    bool takes(std::size_t len, const Address& a) const {
      return bytes == 0 || (!closed && len <= segment && a == to);
    }
    void add(std::size_t len, const Address& a) {
      if (bytes == 0) {
        segment = len;
        to = a;
      } else if (len < segment) {
        closed = true;
      }
      bytes += len;
      ++count;
    }
  };
  /// Sends the batch from `base`; what the socket cannot take yet is held
  /// for the next flush, which waits until it can. False when it was.
  bool send_batch(Batch& batch, const std::uint8_t* base);
  /// Points `vec` at `s`'s bytes not yet handed to ngtcp2, and sets `fin`
  /// when they are the last of the stream.
  std::size_t unsent(StreamState& s, ngtcp2_vec (&vec)[4], bool& fin) const;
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
  bool handshake_done_ = false;  ///< Server: TLS done; Client: confirmed by the Server
  bool reset_by_peer_ = false;   ///< a stateless reset came: the peer forgot us
  bool draining_ = false;        ///< the peer closed: stay silent toward it for a while
  ngtcp2_tstamp last_rx_ = 0;    ///< the last datagram of the peer that was read without error
  ngtcp2_tstamp unanswered_since_ = 0;  ///< in `gone_at`: when something of ours began to wait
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

/// What an Endpoint stands on: the socket's receive loop, the routing of
/// datagrams by connection id, new Clients' admission, the stateless replies,
/// the ids of ended connections, and when a round of reads is acknowledged.
/// Its connections point back to it without holding it.
class EndpointCore : public std::enable_shared_from_this<EndpointCore> {
 public:
  EndpointCore(asio::any_io_executor ex, std::shared_ptr<socket::SocketWithOwnSend> socket,
               std::optional<ServerConfig> server, Address local)
      : strand_(asio::make_strand(ex)),
        socket_(std::move(socket)),
        server_(std::move(server)),
        local_(local),
        reset_tokens_(server_ ? server_->reset_secret : Bytes{}),
        admission_(server_ ? server_->retry_above : 0) {}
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

  /// Starts the receive loop.
  void start();

  /// Sends one datagram; false when the socket cannot take it now.
  bool send(const Address& to, const std::uint8_t* data, std::size_t len) {
    return send_segments(to, data, len, len) == len;
  }

  /// Sends datagrams of `segment` bytes (the last may be shorter) back to
  /// back in `data`; returns how many bytes went out before the socket was full.
  std::size_t send_segments(const Address& to, const std::uint8_t* data, std::size_t len,
                            std::size_t segment);

  /// Whether `c`'s datagram is being routed; its flush then follows the read.
  bool routing(const Conn* c) const { return routing_ == c; }

  /// Room for one flush's packets; the strand serialises its users.
  std::uint8_t* tx_buffer() { return tx_buffer_.data(); }
  std::size_t tx_capacity() const { return tx_buffer_.size(); }

  /// Flushes `c` again once the socket can send.
  void wait_writable(std::shared_ptr<Conn> c);
  bool send_blocked() const { return waiting_writable_; }

  /// Keeps the connection ids of an ended connection for its closing period
  /// (answering late packets with `close_packet`) or its draining period
  /// (empty `close_packet`: staying silent), instead of resetting them.
  void linger(const std::vector<std::string>& cids, Bytes close_packet,
              std::chrono::nanoseconds period);

  void add_cid(const std::string& key, const std::shared_ptr<Conn>& c) {
    cids_[key] = c;
    c->cids.push_back(key);
  }
  void remove_cid(const std::string& key) { cids_.erase(key); }

  /// A connection has ended: forget it.
  void forget(const std::shared_ptr<Conn>& c);

  /// Nothing left to wait for but our own attempts still in their handshake
  /// (hole punching toward a Client, a dial that lost): they end only by
  /// their handshake timeout and carry nothing, so a stop waiting for the
  /// Clients to close does not wait for them.
  /// From now on a connection whose peer no longer answers is closed
  /// (`Conn::gone_at`), so that a stop does not wait out the idle timeout
  /// of a Client that vanished without a close.
  void let_go_unanswered();
  bool letting_go() const { return letting_go_; }

  bool idle() const {
    return std::all_of(conns_.begin(), conns_.end(),
                       [](const auto& c) { return c->role == Role::Client && c->handshaking(); });
  }

  void deliver(const std::shared_ptr<Conn>& c);

  void accept(PendingPtr<std::optional<Result<std::shared_ptr<Connection>>>> p) {
    acceptor_ = std::move(p);
    serve_acceptor();
  }

  void connect(PendingPtr<Result<std::shared_ptr<Connection>>> p, Address remote,
               ClientConfig config, std::string server_name);

  void close();

  /// Ends every connection and drops every waiting operation unrun. For an
  /// endpoint whose context is going away: nothing runs on it any more, and
  /// the coroutines waiting here (whose frames may hold this endpoint or its
  /// connections) must go with it.
  void abandon();

  void wait_idle(PendingPtr<std::monostate> p);

  std::shared_ptr<Endpoint> owner() const { return owner_.lock(); }
  void set_owner(const std::shared_ptr<Endpoint>& e) { owner_ = e; }

  EndpointStats stats() const;

  void dirty(const std::shared_ptr<Conn>& c) { dirty_.insert(c); }

 private:
  void serve_acceptor();

  void drop_oldest_failure();

  /// Routes a datagram to its connection, or answers it for one that has
  /// ended or that we do not know.
  void on_datagram(const std::uint8_t* data, std::size_t len, const Address& from);
  /// A long-header packet for no connection of ours: a new Client's Initial,
  /// taken, sent a Retry or turned away.
  void accept_initial(const std::uint8_t* data, std::size_t len, const Address& from,
                      const ngtcp2_version_cid& vc);

  /// Counts `c`'s handshake against `source` from `now` on.
  void admit(Conn& c, std::string source, bool validated, std::chrono::steady_clock::time_point now);

 public:
  /// The Client has answered from its address (a Handshake packet came).
  void address_validated(Conn& c);

  /// The handshake is over, one way or the other: it no longer counts.
  void settle(Conn& c);

 private:
  /// Ends handshakes whose address has not answered within the deadline, the
  /// oldest first; they are the ones that keep others out.
  void drop_unanswered(std::chrono::steady_clock::time_point now);

  /// Gives the slot of the oldest unanswered handshake to a proven Client.
  bool evict_oldest_unanswered();

  /// Ends handshake `id` to make room; false when it has ended already.
  bool evict(Admission::Id id);

  /// Asks the Client to come back with a token proving its address. The
  /// Retry is far smaller than the Initial, so it amplifies nothing.
  void send_retry(const ngtcp2_pkt_hd& hd, std::size_t len, const Address& to,
                  std::chrono::steady_clock::time_point now);

  /// A token that claims to be from our Retry but does not check out: the
  /// Client learns at once instead of waiting for its handshake to time out.
  void refuse_token(const ngtcp2_pkt_hd& hd, const Address& to);

  /// Whether the budget of unsolicited answers (resets, version
  /// negotiation) allows one more now.
  bool spend_answer();

  void send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t len, const Address& to);

  /// An Initial of a version we do not speak: say which one we do. Only for
  /// full-sized datagrams, so the answer is never larger than the question.
  void send_version_negotiation(const ngtcp2_version_cid& vc, std::size_t len, const Address& to);

  /// A packet for a connection in its closing period gets the close again,
  /// ever more rarely; in the draining period nothing is sent.
  void answer_late(Ending& e, const Address& from);

  void end_lingering(const Ending& e);

  void flush_dirty() {
    auto dirty = std::move(dirty_);
    dirty_.clear();
    for (auto& c : dirty) c->flush();
  }

  /// Reads and routes up to a batch of reads without waiting. Returns false
  /// once the socket is closed; `drained` when nothing more waits.
  bool receive_round(std::vector<std::uint8_t>& buf, bool& drained);

  static asio::awaitable<void> receive_loop(std::shared_ptr<EndpointCore> self);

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
  bool letting_go_ = false;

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
  Admission admission_;
  std::unordered_map<Admission::Id, std::weak_ptr<Conn>> handshakes_;  ///< admitted, by id
  Admission::Id last_admitted_ = 0;
  std::vector<PendingPtr<std::monostate>> idle_waiters_;
  std::vector<std::shared_ptr<Conn>> blocked_;
  bool waiting_writable_ = false;
  std::vector<std::uint8_t> tx_buffer_ =
      std::vector<std::uint8_t>(kMaxSegments * NGTCP2_MAX_UDP_PAYLOAD_SIZE);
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

/// The two halves of a stream `r` gave, or its error. Each holds `owner`, so
/// the connection stays open while either is in use.
Result<byte_stream::Duplex> halves(Result<std::shared_ptr<StreamState>> r,
                              std::shared_ptr<Connection> owner, std::shared_ptr<Conn> conn,
                              Strand strand);

}  // namespace kernel::quic::detail
