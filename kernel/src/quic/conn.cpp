// A connection's life: the ngtcp2 callbacks, its setup, its one close and the
// reason it gives, its flush and timers. Its streams and send budget are in
// stream.cpp; the endpoint routes its datagrams and keeps its ended ids.
#include "kernel/src/quic/internal.hpp"

#include "kernel/src/random.hpp"

#include <boost/asio/post.hpp>
#include <ngtcp2/ngtcp2_crypto.h>

namespace kernel::quic::detail {

namespace {

/// Packets written per flush at most (the pacer usually allows fewer).
constexpr std::size_t kMaxBurst = 64;
/// Before the first RTT sample. ngtcp2's 333 ms default holds the pacer back
/// for the whole handshake.
constexpr ngtcp2_duration kInitialRtt = 20 * NGTCP2_MILLISECONDS;
/// The closing and draining periods last three probe timeouts, but at least
/// this long, so a peer on a slow path still gets the close repeated.
constexpr auto kMinEndingPeriod = std::chrono::seconds(1);
/// How long a peer that is being let go of may leave our packets
/// unanswered: three probe timeouts, as a live peer answers within one and a
/// lost packet costs another; no less than a peer's process may stall for
/// under load, and no more than a stop should wait for a peer that is gone.
constexpr auto kMinUnanswered = std::chrono::milliseconds(250);
constexpr auto kMaxUnanswered = std::chrono::seconds(1);

}  // namespace

// ngtcp2 calls these from inside its own read, write and expiry calls, and its connection must not
// be driven again from there. So they record what happened, in touched_ and a few flags, and
// after_events completes the waiting operations once ngtcp2 has returned. The user data is the
// Conn itself, passed when init_server or init_client creates the connection.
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
    // The reset token belongs to the finished id, so the id's bytes and length are set before
    // this. The route comes last, once nothing can fail.
    if (!c.ep_->reset_token(token, *cid)) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.ep_->add_cid(cid_key(*cid), c.shared_from_this());
    return 0;
  }

  static int remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    auto& c = of(ud);
    auto key = cid_key(*cid);
    c.ep_->remove_cid(key);
    // terminate hands what is left in cids to the endpoint for the ending period, so a retired id
    // has to leave this list as well as the routes.
    std::erase(c.cids, key);
    return 0;
  }

  static int recv_crypto(ngtcp2_conn* conn, ngtcp2_encryption_level level, std::uint64_t offset,
                         const std::uint8_t* data, std::size_t len, void* ud) {
    auto& c = of(ud);
    // Set before TLS sees the data: a first datagram that decrypts but fails in TLS still gets a
    // proper close from on_datagram, while noise gets none.
    c.got_crypto = true;
    // Handshake keys come from our reply: the Client receives at its address.
    if (level == NGTCP2_ENCRYPTION_LEVEL_HANDSHAKE && c.role == Role::Server)
      c.ep_->address_validated(c);
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
  }

  static int handshake_completed(ngtcp2_conn*, void* ud) {
    auto& c = of(ud);
    // The Server is done once TLS completes, as it has then checked the Client's last flight. The
    // Client completes earlier, when the Server may still refuse it, so it waits for the
    // confirmation below.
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
    // One-way streams are not served; fill also grants the peer none. A two-way stream waits in
    // incoming_ until after_events finds an acceptor.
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
      // Bytes may bypass rx only while it is empty, or the reader would get them ahead of older
      // ones. With a 100-byte buffer, 40 bytes filled and 90 arriving, 60 go straight in and 30 go
      // to rx.
      direct = std::min(len, s->read_into.size() - s->read_done);
      std::memcpy(s->read_into.data() + s->read_done, data, direct);
      s->read_done += direct;
    }
    if (len > direct) s->rx.insert(s->rx.end(), data + direct, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->rx_fin = true;
    // ngtcp2 holds only a raw pointer. The shared one from streams_ keeps the stream alive until
    // after_events, even if it is closed and erased before that.
    c.touched_.push_back(c.streams_.at(s->id));
    return 0;
  }

  static int acked(ngtcp2_conn*, std::int64_t, std::uint64_t offset, std::uint64_t len, void* ud,
                   void* sud) {
    if (!sud) return 0;
    auto& c = of(ud);
    auto* s = static_cast<StreamState*>(sud);
    std::uint64_t upto = offset + len;
    // Chunks are released whole. With chunks of 1000 and 500 bytes and tx_base 0, an
    // acknowledgement up to 1200 frees the first and moves tx_base to 1000; the second stays until
    // 1500 is reached.
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= upto) {
      // cursor_chunk and cursor_off mark the first unsent byte, counted from the front of tx, so
      // removing the front chunk has to shift them. A front chunk with unsent bytes is never
      // removed.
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
    // After a FIN the reader already has a regular end, and the first error recorded is the one it
    // keeps.
    if (!s->rx_fin && !s->rx_error)
      s->rx_error = Error::format("protistrana zrušila proud (kód {})", code);
    c.touched_.push_back(c.streams_.at(s->id));
    return 0;
  }

  static int extend_stream_data(ngtcp2_conn*, std::int64_t, std::uint64_t, void* ud, void* sud) {
    if (!sud) return 0;
    auto& c = of(ud);
    auto* s = static_cast<StreamState*>(sud);
    // Undoes what flush did when the peer's credit for this stream ran out: the stream may be
    // picked for sending again.
    s->blocked = false;
    c.activate(s);
    return 0;
  }

  static int stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    // A stateless reset also surfaces as NGTCP2_ERR_DRAINING; handle_error uses this flag to tell
    // it from a close the peer sent.
    of(ud).reset_by_peer_ = true;
    return 0;
  }

  static int extend_local_streams(ngtcp2_conn*, std::uint64_t, void* ud) {
    of(ud).streams_credit_ = true;
    return 0;
  }

  static ngtcp2_callbacks make(Role role) {
    ngtcp2_callbacks cb{};
    // Only a Client starts with an Initial of its own and can be sent a Retry; a Server derives
    // its first keys from the Client's Initial. The other callbacks are common to both.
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

// ---- lifecycle ----

Conn::Conn(EndpointCore& ep, Role r, std::shared_ptr<TlsConfig> tls, TransportSettings transport)
    : role(r),
      ep_(&ep),
      strand_(ep.strand()),
      tls_(std::move(tls)),
      transport_(transport),
      timer_(strand_) {}

Conn::~Conn() {
  // The ngtcp2 connection goes first, since it holds the session's native handle. After terminate
  // or abandon conn_ is already null.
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
  // Neither credit nor stream count for one-way streams: a peer that opens one breaks the
  // protocol.
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = transport_.connection_window;
  params.initial_max_streams_bidi = transport_.max_streams_bidi;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = to_ns(transport_.idle_timeout);
  // Without path discovery packet_size holds both ways: the setting above caps our packets, this
  // parameter the peer's.
  if (!transport_.path_mtu_discovery) params.max_udp_payload_size = transport_.packet_size;
}

Result<void> Conn::init_server(const ngtcp2_pkt_hd& hd, const Address& from,
                               const ngtcp2_cid* odcid) {
  remote = from;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill(settings, params);
  // After a Retry the Client addresses its new Initial to the id our Retry gave it, so the id of
  // its very first Initial has to come in through odcid. The Client compares both parameters with
  // what it saw and gives up the handshake on a mismatch.
  if (odcid) {
    params.original_dcid = *odcid;
    params.original_dcid_present = 1;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    // A validated token lifts the limit of three times what the Client sent.
    settings.token = hd.token;
    settings.tokenlen = hd.tokenlen;
    settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
  } else {
    params.original_dcid = hd.dcid;
    params.original_dcid_present = 1;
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
  // Routed only once TLS has started, so a setup that fails above leaves no id in the endpoint
  // pointing here.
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
  // The Client makes up the Server's first id, which QUIC wants unpredictable and at least 8 bytes
  // long. The Server replaces it with its own in its first reply.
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
  // The session is bound to conn_, so the ngtcp2 connection has to exist before this.
  TARVO_TRY(session_.start(*tls_, role, conn_, server_name));
  ngtcp2_conn_set_tls_native_handle(conn_, session_.native());
  if (transport_.keep_alive.count() > 0)
    ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(transport_.keep_alive));
  return success();
}

void Conn::on_datagram(const std::uint8_t* data, std::size_t len, const Address& from,
                       bool first) {
  if (state_ == State::Closed) return;
  auto path = make_path(ep_->local(), from);
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, len, now_ts());
  // Tested before rv, because handle_error could answer with a close packet.
  if (first && !got_crypto) {
    // Nothing decryptable: drop it without a word, so noise costs nothing.
    terminate(Error("příchozí paket nedával smysl"));
    return;
  }
  if (rv != 0) {
    handle_error(rv);
    return;
  }
  // Moves the deadline in gone_at: anything readable from the peer shows that it is still there.
  last_rx_ = now_ts();
  after_events();
}

// Turns an ngtcp2 error into the reason the waiting operations get. The cases named in the switch
// end without a close packet, as the peer has closed, is silent or is to be ignored; the rest tell
// the peer first. In each case the connection is Closed on return, so callers must not touch conn_
// afterwards.
void Conn::handle_error(int rv) {
  if (state_ == State::Closed) return;
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      if (reset_by_peer_) {
        terminate(Error("protistrana spojení nezná (bezstavový reset)"));
        return;
      }
      draining_ = true;
      const ngtcp2_ccerr& ccerr = *ngtcp2_conn_get_ccerr(conn_);
      if (ccerr.type == NGTCP2_CCERR_TYPE_APPLICATION) {
        // QUIC carries a TLS alert in the low byte of its crypto error range: 0x128 means alert
        // 0x28, that is 40, a handshake failure.
        terminate(Error::format("protistrana uzavřela spojení (kód {})", ccerr.error_code));
      } else if ((ccerr.error_code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) {
        terminate(Error::of(ErrorKind::HandshakeRefused, "protistrana odmítla ustavení spojení: {}",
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
      // Our own close, if it left a reason, is what the waiters should hear, not the bare state.
      terminate(error_ ? *error_ : Error("spojení se uzavírá"));
      return;
    default:
      break;
  }
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  Error reason("");
  if (rv == NGTCP2_ERR_CRYPTO) {
    std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
    reason = session_.failure(alert);
  } else {
    ngtcp2_ccerr_set_liberr(&ccerr, rv, nullptr, 0);
    reason = Error::format("chyba QUIC: {}", ngtcp2_strerror(rv));
  }
  // Has to come before terminate, which deletes conn_ and needs the packet kept here for the
  // ending period.
  send_close(ccerr);
  terminate(std::move(reason));
}

void Conn::close_local(std::uint64_t code, Error reason) {
  if (state_ == State::Closed) return;
  // In these periods a close has already gone one way or the other, and ngtcp2 would not write a
  // new one.
  if (!ngtcp2_conn_in_closing_period(conn_) && !ngtcp2_conn_in_draining_period(conn_)) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, code, nullptr, 0);
    send_close(ccerr);
  }
  terminate(std::move(reason));
}

void Conn::send_close(const ngtcp2_ccerr& ccerr) {
  std::uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf,
                                              std::min(sizeof buf, transport_.packet_size), &ccerr,
                                              now_ts());
  if (n > 0) {
    // Kept so that terminate can hand it to the endpoint, which repeats it to a peer that missed
    // it. If nothing was written, close_packet_ stays empty and terminate sees no close to repeat.
    close_packet_.assign(buf, buf + n);
    ep_->send(to_address(ps.path.remote), buf, static_cast<std::size_t>(n));
  }
}

// The one way a live connection ends: every waiting operation gets `reason`, the endpoint takes
// over the ids for the ending period, and conn_ is freed. State::Closed is set first, so a second
// call does nothing and the first reason stands.
void Conn::terminate(Error reason) {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  error_ = reason;
  timer_.cancel();
  // forget may drop the endpoint's reference, perhaps the last one, while this method still has
  // work to do.
  auto self = shared_from_this();

  for (auto& [id, s] : streams_) {
    s->closed = true;
    s->closed_flag = true;
    // A stream that ended with a FIN keeps its regular end, and an error it already had is not
    // replaced.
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

  // Only a close that was sent or received needs an ending period; noise or a timeout leaves
  // nothing to repeat or absorb.
  if (conn_ && (draining_ || !close_packet_.empty())) {
    // A probe timeout of 100 ms gives 300 ms, raised to 1 s; one of 500 ms gives 1.5 s. Read while
    // conn_ still exists.
    auto period = std::max<std::chrono::nanoseconds>(
        kMinEndingPeriod, std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(conn_)));
    ep_->linger(cids, std::move(close_packet_), period);
  }
  ep_->forget(self);
  if (conn_) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  session_.reset();
}

// Unlike terminate, this completes nothing and sends nothing: the waiting handlers are dropped
// without a result, no close packet is written and the endpoint is not called. It also works on a
// connection already Closed, to release what is left.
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
  // A stream the peer closed before it was accepted is gone from streams_ but still sits here.
  // emplace leaves those present in both as they are.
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
  // The list is emptied before its handlers are dropped, so nothing released along the way can
  // touch it during the walk.
  for (auto& o : std::exchange(openers_, {})) drop(o);
  for (auto& w : std::exchange(close_waiters_, {})) drop(w);
  drop(connect_waiter);
  if (conn_) ngtcp2_conn_del(conn_);
  conn_ = nullptr;
  session_.reset();
}

void Conn::on_established() {
  state_ = State::Established;
  // The path may have changed during the handshake, so the address is taken from ngtcp2 again.
  remote = to_address(ngtcp2_conn_get_path(conn_)->remote);
  if (auto cert = session_.peer_certificate()) peer_cert = std::move(cert);
  // Checked before anyone is given the connection. close_local then fails connect_waiter through
  // terminate.
  if (!session_.alpn_agreed()) {
    close_local(0, Error("protistrana nepotvrdila aplikační protokol"));
    return;
  }
  if (role == Role::Server) {
    ep_->deliver(shared_from_this());
  } else if (waiting(connect_waiter)) {
    auto owner = ep_->owner();
    if (!owner) {
      // Connection needs the endpoint's owner. Without one the connect ends with this error, which
      // terminate passes to connect_waiter.
      close_local(0, Error(kEndpointClosed));
      return;
    }
    complete(connect_waiter,
             Result<std::shared_ptr<Connection>>(std::make_shared<Connection>(shared_from_this(),
                                                                              owner)));
  }
}

// Acts on what the callbacks recorded, once ngtcp2 has returned: establishes the connection first,
// then serves the touched streams, the freed budget, the stream credit, the acceptor and the
// openers. Called after a read or an expiry, and by flush when its writes touched a stream.
void Conn::after_events() {
  if (state_ == State::Closed) return;
  if (state_ == State::Handshaking && handshake_done_) {
    on_established();
    if (state_ == State::Closed) return;
  }
  // Taken out so that streams touched during the loop land in a fresh list instead of changing the
  // one being walked.
  auto touched = std::move(touched_);
  touched_.clear();
  for (auto& s : touched) {
    serve_reader(*s);
    pump_writer(*s);
    if (!grant(*s) && wants_budget(*s)) queue_for_budget(s);
    // Nothing more can be sent, so the stream leaves the sending rotation and its pending write
    // and reservation fail with the stored error.
    if (s->tx_error) {
      deactivate(s.get());
      complete(s->writer, Result<void>(*s->tx_error));
      complete(s->reserver, Result<std::size_t>(*s->tx_error));
    }
    if (s->closed) drop_tx(*s);
  }
  // Once after the loop, however many chunks were acknowledged.
  if (std::exchange(budget_freed_, false)) serve_budget();
  if (remote_streams_closed_ > 0) {
    // Each closed stream of the peer's lets it open another, so max_streams_bidi bounds the
    // streams open at once, not the total over the connection's life.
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
    // Taken out first, so the list can be filled again while the old entries are retried with the
    // new credit.
    auto openers = std::move(openers_);
    openers_.clear();
    for (auto& o : openers) open_stream(o);
  }
}

std::shared_ptr<StreamState> Conn::new_stream(std::int64_t id) {
  auto s = std::make_shared<StreamState>();
  s->id = id;
  streams_[id] = s;
  // ngtcp2 keeps this raw pointer and passes it to the callbacks as `sud`; the entry in streams_
  // is what keeps it valid.
  ngtcp2_conn_set_stream_user_data(conn_, id, s.get());
  return s;
}

void Conn::on_stream_close(StreamState* s, std::optional<std::uint64_t> app_error) {
  auto it = streams_.find(s->id);
  if (it == streams_.end()) return;
  // The erase below would otherwise free the stream while `s` is still in use.
  auto keep = it->second;
  s->closed = true;
  s->closed_flag = true;
  if (!s->rx_fin && !s->rx_error)
    s->rx_error = Error::format("proud byl zrušen (kód {})", app_error.value_or(0));
  // Once the FIN is out the writer has said all it wanted, so the close is no error for it.
  if (!s->fin_sent && !s->tx_error)
    s->tx_error = Error::format("proud byl zrušen (kód {})", app_error.value_or(0));
  deactivate(s);
  if (!ngtcp2_conn_is_local_stream(conn_, s->id)) ++remote_streams_closed_;
  streams_.erase(it);
  // Its waiting reader and writer are completed in after_events, which holds the last step for
  // closed streams too.
  touched_.push_back(keep);
}

// ---- flush and timers ----

void Conn::schedule_flush() {
  // One posted flush covers any number of requests made before it runs.
  if (flush_posted_ || state_ == State::Closed) return;
  // A datagram being routed marks its connection for the flush after the
  // read: a posted flush would only find that work done.
  if (ep_->routing(this)) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->flush(); });
}

// Writes what ngtcp2 allows now: first the bytes the socket refused last time, then up to `burst`
// new packets, gathered into batches for one send each. It ends by setting the timer; when the
// socket is full it waits to be called again instead.
void Conn::flush() {
  flush_posted_ = false;
  if (state_ == State::Closed) return;
  if (ep_->send_blocked()) {
    ep_->wait_writable(shared_from_this());
    return;
  }
  // These packets are already numbered and counted as sent, so they go out before new ones are
  // made. Only the unsent rest stays.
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
  // With packets of 1200 bytes and a quantum of 12000, ten are written. At least one is tried even
  // when the quantum is smaller than a packet.
  std::size_t burst = std::clamp<std::size_t>(quantum / size, 1, kMaxBurst);
  std::uint8_t* base = ep_->tx_buffer();
  std::size_t capacity = ep_->tx_capacity();
  Batch batch;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  conn_blocked_ = false;
  std::size_t packets = 0;
  bool stalled = false;
  while (packets < burst) {
    // ngtcp2 may use up to `size` bytes, so that much must be free before it writes.
    if (batch.bytes + size > capacity || batch.count >= kMaxSegments) {
      if (!send_batch(batch, base)) {
        stalled = true;
        break;
      }
    }
    std::uint8_t* buf = base + batch.bytes;
    // Before the connection is established only handshake packets go out; without a stream ngtcp2
    // writes whatever else is due.
    StreamState* s = state_ == State::Established ? pick() : nullptr;
    ngtcp2_vec vec[4];
    bool fin = false;
    std::size_t nvec = s ? unsent(*s, vec, fin) : 0;
    // MORE lets ngtcp2 hold a packet open when this stream leaves room, so the next one can share
    // it. A pass without a stream then finishes it.
    std::uint32_t flags = s ? NGTCP2_WRITE_STREAM_FLAG_MORE : NGTCP2_WRITE_STREAM_FLAG_NONE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_ssize datalen = -1;
    auto n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, buf, size, &datalen, flags,
                                       s ? s->id : -1, nvec ? vec : nullptr, nvec, ts);
    if (n < 0 && s) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:
          // The bytes are in the open packet though no packet is returned yet, so the cursor must
          // advance now or they would be offered again.
          account(s, datalen, fin);
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:
          // Two limits end in the same error. With no connection credit left every stream is held
          // up, so this one stays active; otherwise only this stream waits, until
          // extend_stream_data.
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
          // Touched so that after_events, called at the end, fails its waiting writer with the
          // error just set.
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
    // Nothing to send, or congestion control or the pacer holds it back.
    if (n == 0) break;
    auto len = static_cast<std::size_t>(n);
    Address to = to_address(ps.path.remote);
    if (!batch.takes(len, to)) {
      // This packet cannot join the batch: send the batch, then move it to the front.
      std::size_t before = batch.bytes;
      if (!send_batch(batch, base)) {
        // Only one batch can wait for the socket; this packet is lost as on a
        // congested link, and QUIC's recovery resends what it carried.
        stalled = true;
        ++packets;
        break;
      }
      // The packet was written behind the old batch, at base + before; send_batch has reset the
      // batch to empty, so its first packet belongs at base.
      std::memmove(base, base + before, len);
    }
    batch.add(len, to);
    ++packets;
  }
  // After a stall the unsent rest is already in held_packet_ and a wait for the socket is set.
  if (!stalled) send_batch(batch, base);
  // Tells the pacer when this burst left, from which ngtcp2 works out when the next may go.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (!touched_.empty()) after_events();
  arm();
}

// Gathers up to four pieces from the cursor on, without moving it; account does that once ngtcp2
// says how much it took.
std::size_t Conn::unsent(StreamState& s, ngtcp2_vec (&vec)[4], bool& fin) const {
  std::size_t nvec = 0;
  std::size_t chunk = s.cursor_chunk, off = s.cursor_off;
  while (nvec < 4 && chunk < s.tx.size()) {
    auto& c = s.tx[chunk];
    if (off < c.size()) {
      vec[nvec].base = c.data() + off;
      vec[nvec].len = c.size() - off;
      ++nvec;
    }
    ++chunk;
    off = 0;
  }
  // The FIN goes along only when the pieces reach the end of tx. With five full chunks waiting,
  // four fit and `fin` stays false; with none waiting, a FIN goes alone.
  fin = s.fin_wanted && chunk >= s.tx.size();
  return nvec;
}

bool Conn::send_batch(Batch& batch, const std::uint8_t* base) {
  if (batch.bytes == 0) return true;
  std::size_t sent = ep_->send_segments(batch.to, base, batch.bytes, batch.segment);
  bool all = sent == batch.bytes;
  // The shared buffer is reused by later writes, so the rest is copied out, with its segment size
  // and target, for the next flush.
  if (!all) {
    held_packet_.assign(base + sent, base + batch.bytes);
    held_segment_ = batch.segment;
    held_to_ = batch.to;
    ep_->wait_writable(shared_from_this());
  }
  batch.bytes = 0;
  batch.count = 0;
  batch.closed = false;
  return all;
}

// The time at which a peer is given up while the endpoint is letting its connections go, or
// UINT64_MAX for no such limit. It also keeps unanswered_since_, where 0 means that nothing is
// waiting for an answer.
ngtcp2_tstamp Conn::gone_at() {
  if (state_ == State::Closed || !ep_->letting_go()) return UINT64_MAX;
  ngtcp2_conn_info stat;
  ngtcp2_conn_get_conn_info(conn_, &stat);
  // Pure acknowledgements are not in flight: a peer owes an answer only to
  // what asks for one.
  if (stat.bytes_in_flight == 0) {
    unanswered_since_ = 0;
    return UINT64_MAX;
  }
  if (unanswered_since_ == 0) unanswered_since_ = now_ts();
  // A probe timeout of 50 ms gives 150 ms, raised to 250 ms; 200 ms gives 600 ms; 400 ms gives
  // 1200 ms, cut to 1 s.
  auto drain = std::clamp<ngtcp2_duration>(3 * ngtcp2_conn_get_pto(conn_), to_ns(kMinUnanswered),
                                           to_ns(kMaxUnanswered));
  // Counted from the later of the two, so each readable datagram starts the wait afresh.
  return std::max(unanswered_since_, last_rx_) + drain;
}

void Conn::arm() {
  if (state_ == State::Closed) return;
  ngtcp2_tstamp expiry = std::min(ngtcp2_conn_get_expiry(conn_), gone_at());
  if (expiry == UINT64_MAX) return;
  // Rearming for a later time would cost a cancel on nearly each flush. on_timer finds nothing due
  // at the earlier time, and its flush arms again.
  if (timer_armed_ && expiry >= armed_at_) return;  // the earlier wake-up re-checks
  timer_armed_ = true;
  armed_at_ = expiry;
  timer_.expires_at(std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::nanoseconds(expiry))));
  // Holds only a weak reference, so a pending timer does not keep an ended connection alive.
  timer_.async_wait([w = weak_from_this(), at = expiry](boost::system::error_code ec) {
    if (ec) return;
    auto self = w.lock();
    // A wait that had already fired when the timer was moved arrives without an error; the
    // differing time shows it is stale.
    if (!self || self->armed_at_ != at) return;
    self->timer_armed_ = false;
    self->on_timer();
  });
}

void Conn::on_timer() {
  if (state_ == State::Closed) return;
  ngtcp2_tstamp ts = now_ts();
  // Before ngtcp2's own expiry, which would only send more probes to a peer already given up.
  if (gone_at() <= ts) {
    close_local(0, Error("protistrana přestala odpovídat"));
    return;
  }
  if (ngtcp2_conn_get_expiry(conn_) <= ts) {
    int rv = ngtcp2_conn_handle_expiry(conn_, ts);
    if (rv != 0) {
      handle_error(rv);
      return;
    }
    after_events();
    if (state_ == State::Closed) return;
  }
  // Runs even when nothing had expired: the pacer may now allow packets, and flush sets the next
  // timer.
  flush();
}

Strand& Conn::strand() { return strand_; }

}  // namespace kernel::quic::detail
