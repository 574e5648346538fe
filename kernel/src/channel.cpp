/*
 * Builds QUIC connections whose two ends recognise each other by certificate fingerprint. Each
 * configuration carries a certificate check: the Server's reads the shared pairing list at
 * handshake time, while the Client's compares against one fixed fingerprint. On the Server,
 * `Listener::start` turns the identity and pairings into a running endpoint and `next` hands out
 * its Channels; a Client gets its Channel from `client_config` followed by `connect`. Once a
 * Channel exists, `open` writes a stream's kind number first and `receive` at the other end reads
 * it before anything else. The pairing list and the memory of logged refusals are shared between
 * handshakes, each behind its own lock.
 */
#include "kernel/src/channel.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/src/log.hpp"

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_map>

namespace kernel::channel {

using boost::asio::ip::udp;

// ---- Pairings ----

Pairings::Pairings(std::vector<std::string> devices) : shared_(std::make_shared<Shared>()) {
  // No lock is needed here: the state was just made and no other handle can reach it yet.
  shared_->state.devices = std::move(devices);
}

// The exclusive lock spans both the search and the append, so two simultaneous calls with the same
// fingerprint cannot both miss it and add it twice.
void Pairings::add(const std::string& fingerprint) {
  std::unique_lock lock(shared_->lock);
  auto& d = shared_->state.devices;
  if (std::find(d.begin(), d.end(), fingerprint) == d.end()) d.push_back(fingerprint);
}

bool Pairings::remove(std::string_view fingerprint) {
  std::unique_lock lock(shared_->lock);
  // Erases by value because the constructor takes its list as given, so an entry may occur more
  // than once. Only the list changes: a channel already established is not closed from here.
  return std::erase(shared_->state.devices, fingerprint) > 0;
}

void Pairings::set_pairing(bool open) {
  std::unique_lock lock(shared_->lock);
  shared_->state.pairing_open = open;
}

bool Pairings::pairing_open() const {
  std::shared_lock lock(shared_->lock);
  return shared_->state.pairing_open;
}

std::vector<std::string> Pairings::hashes() const {
  std::shared_lock lock(shared_->lock);
  // The copy is made before the lock is released, so the caller can walk it freely, but it does
  // not follow later changes.
  return shared_->state.devices;
}

bool Pairings::contains(std::string_view fingerprint) const {
  std::shared_lock lock(shared_->lock);
  auto& d = shared_->state.devices;
  return std::find(d.begin(), d.end(), fingerprint) != d.end();
}

std::string Pairings::debug() const {
  std::shared_lock lock(shared_->lock);
  // Both values are read under one lock and so belong to the same moment. The doubled braces are
  // fmt's escape for literal ones.
  return fmt::format("Paired {{ devices: {}, pairing_open: {} }}", shared_->state.devices.size(),
                     shared_->state.pairing_open);
}

// ---- certificate checks ----

namespace {

/// Which refusals of a Client certificate are logged: a phone that is no
/// longer paired retries for ever, so each fingerprint at most once a
/// period. At most `kCapacity` fingerprints are remembered; beyond them
/// (many certificates, made up by someone) nothing new is logged.
class RefusalReports {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kPeriod = std::chrono::minutes(5);
  static constexpr std::size_t kCapacity = 256;

  // Answers whether this refusal should be logged, and records the time only when it says yes. The
  // period therefore runs from the last logged refusal, not the last attempt: with attempts at 0,
  // 3 and 6 minutes, the first and third are logged. Refreshing the time on each attempt would
  // silence a steadily retrying phone for good.
  bool report(const std::string& fingerprint, Clock::time_point now) {
    std::lock_guard guard(lock_);
    auto at = last_.find(fingerprint);
    if (at != last_.end()) {
      if (now - at->second < kPeriod) return false;
      at->second = now;
      return true;
    }
    // Expired entries are swept only when the table is full, which keeps the usual call to a
    // single look-up. If all 256 entries are younger than five minutes, nothing is freed and the
    // newcomer goes unlogged; fingerprints already in the table were dealt with above.
    if (last_.size() >= kCapacity) std::erase_if(last_, [&](const auto& e) { return now - e.second >= kPeriod; });
    if (last_.size() >= kCapacity) return false;
    last_.emplace(fingerprint, now);
    return true;
  }

 private:
  std::mutex lock_;
  std::unordered_map<std::string, Clock::time_point> last_;
};

// One table for the whole process, so several `PinnedClients` objects share the same period for a
// given fingerprint.
RefusalReports refusals;

}  // namespace

// While pairing is open, any certificate passes here without being added to the list; joining it
// takes a separate `Pairings::add`.
Result<void> PinnedClients::check(std::span<const std::uint8_t> der) const {
  // Hash before taking the lock: it is held only for the look-up.
  std::string fingerprint = identity::cert_fingerprint(der);
  {
    // Reads the shared state directly, as a friend, so that the open flag and the list are seen
    // under one lock. Calling `pairing_open()` and then `contains()` would let a change slip in
    // between.
    std::shared_lock lock(pairings.shared_->lock);
    const auto& state = pairings.shared_->state;
    if (state.pairing_open) return success();
    if (std::find(state.devices.begin(), state.devices.end(), fingerprint) != state.devices.end())
      return success();
  }
  // Runs after the pairing lock is released, so logging does not hold up changes to the list. The
  // answer governs only the log line: a suppressed report still ends in the error below.
  if (refusals.report(fingerprint, RefusalReports::Clock::now()))
    log::info("kernel::channel",
              "pairing: odmítnut Klient {}, který není spárovaný; je-li tvůj, spáruj ho znovu (`{}`). "
              "Další pokusy téhož Klienta se {} min nehlásí",
              fingerprint.substr(0, 16), pair_command,
              std::chrono::duration_cast<std::chrono::minutes>(RefusalReports::kPeriod).count());
  return Error("certifikát Klienta není mezi spárovanými");
}


std::string PinnedClients::debug() const {
  return fmt::format("PinnedClients {{ pairings: {} }}", pairings.debug());
}

Result<void> PinnedServer::check(std::span<const std::uint8_t> der) const {
  if (identity::cert_fingerprint(der) == expected) return success();
  // `refusal_of` in client.cpp searches for this exact text to decide that retrying is pointless.
  // Changing the wording here alone would make the Client keep dialling a Server with the wrong
  // certificate.
  return Error(ErrorKind::FingerprintMismatch, "otisk certifikátu Serveru nesouhlasí s připnutým");
}

std::string PinnedServer::debug() const {
  return fmt::format("PinnedServer {{ expected: \"{}\" }}", expected);
}

// ---- configurations ----

Chain chain(const identity::Persistent& identity) { return Chain{{identity.cert}, identity.key}; }

namespace {

// Common part of both configurations; `cert_context` names whose certificate failed when it cannot
// be installed.
Result<std::shared_ptr<quic::TlsConfig>> tls_config(quic::Role role,
                                                    const identity::Persistent& identity,
                                                    std::shared_ptr<const quic::CertificateCheck> check,
                                                    const char* cert_context) {
  auto tls = TARVO_TRY(quic::TlsConfig::create(role).context("verze TLS"));
  tls->set_check(std::move(check));
  Chain c = chain(identity);
  // `chain` puts exactly one certificate in the list, so `front()` exists and is the whole chain.
  TARVO_TRY(tls->set_certificate(c.certs.front(), c.key).context(cert_context));
  tls->set_alpn({std::string(kAlpn)});
  return tls;
}

}  // namespace

Result<quic::ServerConfig> server_config(const identity::Persistent& identity,
                                         const Pairings& pairings, std::string pair_command) {
  // The check keeps a copy of the `Pairings` handle, which shares its state. Pairing or removing a
  // phone later therefore affects the next handshake without rebuilding the configuration.
  auto tls = TARVO_TRY(tls_config(quic::Role::Server, identity,
                                  std::make_shared<PinnedClients>(pairings, std::move(pair_command)),
                                  "certifikát Serveru"));
  // Derived from the identity, so a restarted Server resets its old channels.
  return quic::ServerConfig{std::move(tls), quic::TransportSettings{},
                            quic::reset_secret_from(identity.key)};
}

Result<quic::ClientConfig> client_config(const identity::Persistent& identity,
                                         std::string expected) {
  // The expected fingerprint is fixed in the check, so dialling a different Server takes a new
  // configuration.
  auto tls =
      TARVO_TRY(tls_config(quic::Role::Client, identity,
                           std::make_shared<PinnedServer>(std::move(expected)), "certifikát Klienta"));
  return quic::ClientConfig{std::move(tls), quic::TransportSettings{}};
}

// ---- Channel ----

std::optional<std::string> Channel::peer_fingerprint() const {
  const auto& cert = connection_->peer_certificate();
  if (!cert) return std::nullopt;
  return identity::cert_fingerprint(*cert);
}

// Takes one stream per call and returns only after its kind has been read, so the returned reader
// starts just past it. An unknown kind is not an error: the stream is still handed over, with
// `kind` empty, and the caller decides what to do with it.
boost::asio::awaitable<Result<Channel::Incoming>> Channel::receive() {
  auto duplex = co_await connection_->accept_stream();
  if (!duplex) co_return std::move(duplex).error().context("přijetí proudu");
  stream::Writer writer(std::move(duplex->send));
  auto received = co_await stream::Reader::receive(std::move(duplex->recv));
  if (!received) co_return std::move(received).error();
  co_return Incoming{received->kind, std::move(writer), std::move(received->reader)};
}

boost::asio::awaitable<Result<Channel::Opened>> Channel::open(messages::StreamKind kind) {
  auto duplex = co_await connection_->open_stream();
  if (!duplex) co_return std::move(duplex).error().context("otevření proudu");
  stream::Writer writer(std::move(duplex->send));
  stream::Bytes head;
  if (auto w = frame::write_varint(static_cast<std::uint64_t>(kind), head); !w)
    co_return std::move(w).error().context("otevření proudu");
  // Sent raw, as a bare varint ahead of any frame. QUIC announces a stream to the peer only once
  // something is sent on it, so without this write the peer's `receive` would keep waiting.
  if (auto sent = co_await writer.send_raw(head); !sent)
    co_return std::move(sent).error().context("otevření proudu");
  // The answering direction carries no kind number, so this reader starts straight at the content,
  // unlike the one made in `receive`.
  co_return Opened{std::move(writer), stream::Reader::from_stream(std::move(duplex->recv))};
}

// ---- Listener ----

Result<Listener> Listener::start(boost::asio::any_io_executor executor, const udp::endpoint& address,
                                 const identity::Persistent& identity, const Pairings& pairings,
                                 quic::TransportSettings transport, std::string pair_command) {
  auto config = TARVO_TRY(server_config(identity, pairings, std::move(pair_command)));
  // Replaces the default transport settings that `server_config` filled in.
  config.transport = transport;

  std::string where = fmt::format("naslouchání na {}", socket::format_address(address));
  udp::socket sock(executor);
  boost::system::error_code ec;
  sock.open(address.protocol(), ec);
  // Binding is tried only if opening succeeded, so `ec` keeps the first failure for the message
  // below.
  if (!ec) sock.bind(address, ec);
  if (ec) return Error(ec.message()).context(where);

  auto shared = TARVO_TRY(socket::SocketWithOwnSend::make(std::move(sock))
                              .context("zabalení soketu pro QUIC"));
  // `shared` is copied rather than moved, because the Listener keeps the same socket to answer
  // `address()`.
  auto endpoint = TARVO_TRY(quic::Endpoint::create(executor, shared, std::move(config))
                                .context(where));
  return Listener(std::move(endpoint), std::move(shared));
}

Result<udp::endpoint> Listener::address() const { return socket_->local_address(); }

// The two layers mean different things to an accept loop: an empty optional ends it, while an
// error inside concerns one failed handshake and the next call can still yield a Channel.
boost::asio::awaitable<std::optional<Result<Channel>>> Listener::next() {
  auto accepted = co_await endpoint_->accept();
  if (!accepted) co_return std::nullopt;
  if (!*accepted)
    co_return Result<Channel>(std::move(*accepted).error().context("ustavení příchozího Kanálu"));
  co_return Result<Channel>(Channel(std::move(*accepted).value()));
}

void Listener::close() { endpoint_->close(); }

// The parameters are taken by value so that they live in the coroutine's frame; references could
// dangle while the handshake is awaited.
boost::asio::awaitable<Result<Channel>> connect(std::shared_ptr<quic::Endpoint> endpoint,
                                                udp::endpoint address, quic::ClientConfig config,
                                                std::string server_name) {
  auto connection = co_await endpoint->connect(address, std::move(config), std::move(server_name));
  if (!connection) co_return std::move(connection).error();
  co_return Channel(std::move(connection).value());
}

}  // namespace kernel::channel
