// The endpoint core: routing datagrams, admitting new Clients, stateless
// replies and their rate limit, ended connections' ids, one acknowledgement
// write per round of reads, the receive loop. Each connection is conn.cpp's.
#include "kernel/src/quic/internal.hpp"

#include "kernel/src/log.hpp"
#include "kernel/src/random.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ngtcp2/ngtcp2_crypto.h>

namespace kernel::quic::detail {

using asio::ip::udp;

namespace {

/// Failed handshakes kept for `accept` to report; older ones are forgotten.
constexpr std::size_t kMaxQueuedFailures = 32;
/// Datagrams read before the strand is offered to other work.
constexpr int kReadBatch = 64;
/// What a round of reads may read before it writes what is due: about as
/// many datagrams as one coalesced read brings, and never longer than a
/// fifth of the 25 ms acknowledgement delay both ends advertise. A sender
/// whose acknowledgements come rarer than that grows its window slower.
constexpr std::size_t kAckEvery = 32;
constexpr auto kAckWithin = std::chrono::milliseconds(5);
/// Connections kept in their closing or draining period at most; beyond that
/// (a flood of failed handshakes) an ended connection is forgotten at once.
constexpr std::size_t kMaxEnding = 1024;

}  // namespace

void EndpointCore::start() {
  asio::co_spawn(strand_, receive_loop(shared_from_this()), asio::detached);
}

std::size_t EndpointCore::send_segments(const Address& to, const std::uint8_t* data,
                                        std::size_t len, std::size_t segment) {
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

void EndpointCore::wait_writable(std::shared_ptr<Conn> c) {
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

void EndpointCore::linger(const std::vector<std::string>& cids, Bytes close_packet,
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

void EndpointCore::forget(const std::shared_ptr<Conn>& c) {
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

void EndpointCore::deliver(const std::shared_ptr<Conn>& c) {
  settle(*c);
  c->delivered = true;
  accepted_.push_back(c);
  serve_acceptor();
}

void EndpointCore::close() {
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

void EndpointCore::abandon() {
  closed_ = true;
  auto conns = std::move(conns_);
  conns_.clear();
  cids_.clear();
  dirty_.clear();
  blocked_.clear();
  accepted_.clear();
  handshakes_.clear();
  for (auto& [key, e] : ending_) e->timer.cancel();
  ending_.clear();
  endings_ = 0;
  stats_.connections.store(0, std::memory_order_relaxed);
  drop(acceptor_);
  for (auto& w : std::exchange(idle_waiters_, {})) drop(w);
  for (auto& c : conns) c->abandon(Error(kContextEnded));
}

void EndpointCore::let_go_unanswered() {
  if (letting_go_) return;
  letting_go_ = true;
  auto conns = std::vector<std::shared_ptr<Conn>>(conns_.begin(), conns_.end());
  for (auto& c : conns) c->watch_answers();
}

void EndpointCore::wait_idle(PendingPtr<std::monostate> p) {
  if (idle()) {
    complete(p, std::monostate{});
    return;
  }
  idle_waiters_.push_back(std::move(p));
}

EndpointStats EndpointCore::stats() const {
  EndpointStats s;
  s.datagrams_received = stats_.datagrams_received.load(std::memory_order_relaxed);
  s.datagrams_sent = stats_.datagrams_sent.load(std::memory_order_relaxed);
  s.largest_datagram_sent = stats_.largest.load(std::memory_order_relaxed);
  s.datagrams_dropped = stats_.dropped.load(std::memory_order_relaxed);
  s.connections = stats_.connections.load(std::memory_order_relaxed);
  s.retries_sent = stats_.retries.load(std::memory_order_relaxed);
  return s;
}

void EndpointCore::serve_acceptor() {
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

void EndpointCore::drop_oldest_failure() {
  for (auto it = accepted_.begin(); it != accepted_.end(); ++it) {
    if (std::holds_alternative<Error>(*it)) {
      accepted_.erase(it);
      --queued_failures_;
      return;
    }
  }
}

void EndpointCore::on_datagram(const std::uint8_t* data, std::size_t len, const Address& from) {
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
  accept_initial(data, len, from, vc);
}

void EndpointCore::accept_initial(const std::uint8_t* data, std::size_t len, const Address& from,
                                  const ngtcp2_version_cid& vc) {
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
  auto source = Admission::source_key(from);
  std::optional<ngtcp2_cid> odcid;
  if (hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    auto checked = retry_tokens_.check({hd.token, hd.tokenlen}, from,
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
    if (admission_.must_retry(source, pending_server_)) {
      send_retry(hd, len, from, now);
      return;
    }
  } else if (admission_.source_full(source) ||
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

void EndpointCore::admit(Conn& c, std::string source, bool validated,
                         std::chrono::steady_clock::time_point now) {
  c.admission = ++last_admitted_;
  handshakes_[c.admission] = c.weak_from_this();
  admission_.admit(c.admission, std::move(source), validated, now);
}

void EndpointCore::address_validated(Conn& c) { admission_.validated(c.admission); }

void EndpointCore::settle(Conn& c) {
  admission_.settle(c.admission);
  handshakes_.erase(c.admission);
}

void EndpointCore::drop_unanswered(std::chrono::steady_clock::time_point now) {
  while (auto id = admission_.next_expired(now)) evict(*id);
}

bool EndpointCore::evict_oldest_unanswered() {
  while (auto id = admission_.oldest_unanswered())
    if (evict(*id)) return true;
  return false;
}

bool EndpointCore::evict(Admission::Id id) {
  auto it = handshakes_.find(id);
  auto c = it == handshakes_.end() ? nullptr : it->second.lock();
  if (!c) return false;
  c->evicted = true;
  c->terminate(Error("ustavení spojení vypršelo: adresa protistrany neodpověděla"));
  return true;
}

void EndpointCore::send_retry(const ngtcp2_pkt_hd& hd, std::size_t len, const Address& to,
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

void EndpointCore::refuse_token(const ngtcp2_pkt_hd& hd, const Address& to) {
  stats_.dropped.fetch_add(1, std::memory_order_relaxed);
  if (!spend_answer()) return;
  std::uint8_t packet[256];
  auto n = ngtcp2_crypto_write_connection_close(packet, sizeof packet, hd.version, &hd.scid,
                                                &hd.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) send(to, packet, static_cast<std::size_t>(n));
}

bool EndpointCore::spend_answer() {
  auto now = std::chrono::steady_clock::now();
  reset_budget_ = std::min(kResetBurst, reset_budget_ + kResetsPerSecond *
                                            std::chrono::duration<double>(now - reset_refill_).count());
  reset_refill_ = now;
  if (reset_budget_ < 1) return false;
  reset_budget_ -= 1;
  return true;
}

void EndpointCore::send_stateless_reset(const ngtcp2_version_cid& vc, std::size_t len, const Address& to) {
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

void EndpointCore::send_version_negotiation(const ngtcp2_version_cid& vc, std::size_t len, const Address& to) {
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

void EndpointCore::answer_late(Ending& e, const Address& from) {
  if (e.close_packet.empty()) return;
  if (++e.received < e.next_answer) return;
  e.next_answer *= 2;
  send(from, e.close_packet.data(), e.close_packet.size());
}

void EndpointCore::end_lingering(const Ending& e) {
  if (closed_) return;
  for (auto& key : e.cids) {
    auto it = ending_.find(key);
    if (it != ending_.end() && it->second.get() == &e) ending_.erase(it);
  }
  --endings_;
}

// Every datagram of a read, and of the reads after it up to a bound, is in
// before anything is written, so one acknowledgement covers them all when
// ngtcp2 finds one due, and ngtcp2's own policy decides what goes out. A
// backlog drained read by read is then not acknowledged once per two
// packets: a burst of acknowledgements that size overflowed the peer's socket.
bool EndpointCore::receive_round(std::vector<std::uint8_t>& buf, bool& drained) {
  Receiving round;
  auto written = std::chrono::steady_clock::now();
  std::size_t unwritten = 0;  // datagrams read since the last write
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
    for (std::size_t off = 0; off < n; off += segment, ++unwritten)
      on_datagram(buf.data() + off, std::min(segment, n - off), from);
    if (auto now = std::chrono::steady_clock::now(); unwritten >= kAckEvery || now - written >= kAckWithin) {
      flush_dirty();
      written = now;
      unwritten = 0;
    }
  }
  flush_dirty();
  return true;
}

asio::awaitable<void> EndpointCore::receive_loop(std::shared_ptr<EndpointCore> self) {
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

EndpointCore::~EndpointCore() {
  abandon();
  if (registry_) registry_->remove(this);
}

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

}  // namespace kernel::quic::detail
