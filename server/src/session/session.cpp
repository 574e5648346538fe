// The Server core itself: its records' debug forms, the small helpers the
// family shares, status and clients, pairing offers, revocation, farewell
// and the connection registry. Each stream is served by a file of its own.
#include "server/src/session/session.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/random.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/src/stream_priority.hpp"
#include "kernel/src/utf8.hpp"
#include "server/src/service.hpp"
#include "server/src/session/internal.hpp"
#include "server/src/tunnel.hpp"

#include <fmt/format.h>

#include <cstdlib>

namespace server::session {

namespace {

using kernel::stream_priority::priority_of;

// Takes its arguments by value, so they live in the coroutine's own frame after the accepting loop
// has moved on. A stream that fails is logged here, and its channel goes on serving the others.
asio::awaitable<void> stream_task(std::shared_ptr<Server> server, StreamKind kind,
                                  kernel::stream::Writer writer, kernel::stream::Reader reader,
                                  Peer peer) {
  auto result = co_await Server::serve_stream(std::move(server), kind, std::move(writer),
                                              std::move(reader), std::move(peer));
  if (!result)
    kernel::log::debug(kTarget, "session: proud {} skončil: {:#}", kernel::messages::name_of(kind),
                       result.error());
}

}  // namespace

// ---- Records ----

std::string Session::debug() const {
  return fmt::format("Session {{ name: \"{}\", fingerprint: \"{}\", link_kind: {} }}", name,
                     short_fingerprint(fingerprint), kernel::messages::name_of(link_kind));
}

// Shows the expiry alone, so nothing else an offer holds reaches a log through this form.
std::string PairingOffer::debug() const {
  return fmt::format("PairingOffer {{ expires_unix: {} }}", expires_unix);
}

// ---- Free functions ----

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
  // A failed query becomes an empty value, not 0. Prompt intake refuses only on a known low
  // number, so an unknown amount of space does not stop prompts.
  auto free = kernel::platform::free_space(path);
  if (!free) return std::nullopt;
  return *free;
}

std::uint64_t now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 would turn into a huge number in the unsigned cast, so it counts as 0.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// For display: a shorter fingerprint comes back whole, and the session and registry checks compare
// full ones.
std::string short_fingerprint(std::string_view fingerprint) {
  return std::string(fingerprint.substr(0, 16));
}

// An empty result means no choice. An unknown value is logged and then treated the same way, so
// the caller cannot tell it from an empty one.
std::string allowed(std::string_view value, std::span<const std::string_view> list,
                    std::string_view what) {
  if (value.empty()) return {};
  for (auto v : list)
    if (v == value) return std::string(value);
  kernel::log::warn(kTarget, "agent: neznámý {} „{}", what, value);
  return {};
}

// Cuts at each blank line and gives the separator back to the pieces, so that joined together they
// read as the original. "a\n\nb \n" gives "a\n\n" and "b": the last piece loses its trailing white
// space. Empty text gives one empty piece, so the result has at least one element.
std::vector<std::string> by_paragraphs(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find("\n\n", start);
    if (at == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      break;
    }
    out.emplace_back(text.substr(start, at - start));
    start = at + 2;
  }
  // The last piece gets a separator too, which the trimming below takes off again.
  for (auto& piece : out) piece += "\n\n";
  // Trailing white space of the last piece, by code points.
  std::string& last = out.back();
  std::size_t keep = 0;
  for (std::size_t i = 0; i < last.size();) {
    std::size_t len = kernel::utf8::sequence_length(last, i);
    // A byte that starts no valid sequence counts as text: it is kept, and the scan moves on by
    // one byte so that it cannot stall.
    if (len == 0) {
      keep = ++i;
      continue;
    }
    auto cp = kernel::utf8::decode(last, i, len);
    i += len;
    // keep marks the end of the last code point that is not white space; white space inside the
    // text is passed over and stays.
    if (!cp || !kernel::utf8::is_white_space(*cp)) keep = i;
  }
  last.resize(keep);
  return out;
}

std::optional<ConversationId> conversation_from_hex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  auto bytes = kernel::frame::from_hex(text);
  // The copy below writes into an id of fixed size, so exactly 16 bytes must come out of the 32
  // digits.
  if (!bytes || bytes->size() != 16) return std::nullopt;
  ConversationId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

std::string hex(const ConversationId& id) { return kernel::frame::to_hex(id); }

bool tokens_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Every byte of the longer one is looked at, so the time says nothing of where they differ.
  std::size_t n = std::max(a.size(), b.size());
  // The length difference is noted first, because the shorter side is padded with zeros below: {1}
  // and {1, 0} would otherwise show no differing byte and compare equal.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t x = i < a.size() ? a[i] : 0;
    std::uint8_t y = i < b.size() ? b[i] : 0;
    // Differences are gathered with OR and not returned at once; an early exit would make the time
    // depend on the first differing byte.
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

// ---- The Server core ----

Server::Server(asio::any_io_executor executor, std::shared_ptr<const settings::Settings> settings,
               store::Store store, kernel::channel::Pairings pairings, documents::Scanner scanner,
               kernel::identity::Persistent identity, std::unique_ptr<agent::Agent> agent,
               Options options)
    : executor(std::move(executor)),
      settings(std::move(settings)),
      store(std::move(store)),
      pairings(std::move(pairings)),
      scanner(std::move(scanner)),
      identity(std::move(identity)),
      agent(std::move(agent)),
      session(std::optional<Session>{}),
      pairing_offer(std::optional<PairingOffer>{}),
      events(kernel::runtime::broadcast<EventEntry>(kEventRoom).first),
      control_frames(kernel::runtime::broadcast<Bytes>(kControlFrameRoom).first),
      agent_options(AgentOptions{}),
      started(std::chrono::steady_clock::now()),
      free_space_of(options.free_space ? std::move(options.free_space) : FreeSpace(free_space)) {}

// The one place here that builds a Server and starts its agent loop. The loop takes a shared
// pointer to the Server, so it can be spawned only once the object is owned by one.
std::shared_ptr<Server> Server::create(asio::any_io_executor executor,
                                       std::shared_ptr<const settings::Settings> settings,
                                       store::Store store, documents::Scanner scanner,
                                       kernel::identity::Persistent identity, Options options) {
  // Read before the store is moved into the Server below; the settings are likewise used for the
  // agent's start before they are moved.
  kernel::channel::Pairings pairings(store.fingerprints());
  auto started = agent::Agent::start(executor, settings->agent_command, settings->working_dir,
                                     settings->no_approvals, settings->state_dir);
  std::shared_ptr<Server> server(new Server(executor, std::move(settings), std::move(store),
                                            std::move(pairings), std::move(scanner),
                                            std::move(identity), std::move(started.agent),
                                            std::move(options)));
  kernel::runtime::spawn(server->executor, agent_loop(server, std::move(started.events)));
  return server;
}

// Held weakly, so the Server does not keep the link alive. A plain mutex is enough, as nothing is
// awaited under it.
void Server::set_service_link(std::weak_ptr<service::Link> link) {
  std::lock_guard lock(service_link_mutex_);
  service_link_ = std::move(link);
}

// Gives null once the link is gone. A caller that gets a pointer shares ownership, so the link
// stays alive while it is used.
std::shared_ptr<service::Link> Server::service_link() const {
  std::lock_guard lock(service_link_mutex_);
  return service_link_.lock();
}

// Measured on the steady clock, so setting the system time does not change it.
std::chrono::steady_clock::duration Server::uptime() const {
  return std::chrono::steady_clock::now() - started;
}

Bytes Server::new_token() {
  Bytes token(32);
  if (!kernel::random::fill(token, kernel::random::Use::Key)) {
    // The library refuses only when its generator is broken; no token can be trusted then.
    kernel::log::error(kTarget, "session: náhodný zdroj selhal");
    std::abort();
  }
  return token;
}

// Takes the agent lock and then the store lock, one after the other, so the caller must hold
// neither. A waiting approval outranks running work: with one conversation working and another
// waiting for approval, the answer is WaitingForApproval.
asio::awaitable<AgentState> Server::agent_state() {
  {
    auto agent_guard = co_await agent.lock();
    if (!agent_guard->has_host() || agent_guard->unavailable()) co_return AgentState::Unavailable;
  }
  auto store_guard = co_await store.lock();
  bool working = false;
  std::uint64_t t = now();
  for (const auto& [id, conversation] : store_guard->conversations) {
    if (conversation.live_approvals(t) > 0) co_return AgentState::WaitingForApproval;
    // Only noted, not returned, since a later conversation may still have a live approval.
    if (conversation.current) working = true;
  }
  co_return working ? AgentState::Working : AgentState::Idle;
}

// Empty while the agent reports no reason; refuse_unavailable() then puts in a general text.
asio::awaitable<std::optional<std::string>> Server::agent_unavailable_reason() {
  auto guard = co_await agent.lock();
  co_return guard->unavailable();
}

// The parts are read under separate locks, one after another, so they may belong to slightly
// different moments.
asio::awaitable<Status> Server::status() {
  Status s;
  {
    auto guard = co_await session.lock();
    if (*guard)
      s.session = Status::Client{(*guard)->name, (*guard)->fingerprint, (*guard)->link_kind,
                                 (*guard)->since_unix};
  }
  s.uptime = uptime();
  // Must come before the store lock is taken below, because agent_state() takes that lock itself.
  s.agent_state = co_await agent_state();
  s.unavailable_reason = co_await agent_unavailable_reason();
  if (settings->service_address)
    if (auto link = service_link()) s.service_since_unix = link->logged_in_since();
  {
    // The one nesting of the status: store first, then the mirror.
    auto guard = co_await store.lock();
    s.conversations = guard->conversations.size();
    auto hash = co_await scanner.root_hash();
    s.mirror_hash = hash;
    s.free_space = free_space_of(settings->state_dir);
  }
  co_return s;
}

asio::awaitable<std::vector<store::AuthorizedClient>> Server::clients() {
  auto guard = co_await store.lock();
  co_return guard->clients;
}

// Without a serial it withdraws whatever offer stands. The result tells whether there was one.
asio::awaitable<bool> Server::cancel_pairing() { co_return co_await close_pairing(std::nullopt, "párování zrušeno"); }

// Replaces any earlier offer along with its timer. The pairing_offer lock covers the offer, the
// timer, the serial and the open window, so these four change together.
asio::awaitable<void> Server::save_offer(PairingOffer offer) {
  auto guard = co_await pairing_offer.lock();
  std::uint64_t expires_unix = offer.expires_unix;
  *guard = std::move(offer);
  expiry_.abort();
  // The timer carries the serial of its offer. If offer 5 is replaced by 6 while timer 5 is
  // already past its wait, close_pairing() sees that 5 is not 6 and leaves the new offer alone.
  // The weak pointer keeps a waiting timer from holding the Server alive.
  expiry_ = kernel::runtime::spawn(executor, expire_offer(weak_from_this(), ++offer_serial_, expires_unix));
  // Opened under the lock, so a withdrawal running meanwhile cannot close it after.
  pairings.set_pairing(true);
}

asio::awaitable<bool> Server::close_pairing(std::optional<std::uint64_t> offer, std::string_view why) {
  auto guard = co_await pairing_offer.lock();
  // A timer that comes too late for its offer leaves here with nothing changed.
  if (offer && *offer != offer_serial_) co_return false;
  const bool withdrawn = guard->has_value();
  guard->reset();
  // Moved on even though no new offer follows, so a timer still on its way no longer matches.
  ++offer_serial_;
  // The timer's own withdrawal must not cancel it halfway.
  if (!offer) expiry_.abort();
  expiry_ = {};
  // The window closes before the strangers are collected. One registered earlier is found by
  // close_strangers(); one registered later finds the window shut in keep_bounds() and is closed
  // there.
  pairings.set_pairing(false);
  close_strangers(why);
  co_return withdrawn;
}

asio::awaitable<void> Server::expire_offer(std::weak_ptr<Server> server, std::uint64_t offer,
                                           std::uint64_t expires_unix) {
  // The offer is valid while `now()` is below its expiry; the system clock may
  // be set meanwhile, so the wait is checked again.
  const std::chrono::system_clock::time_point at{std::chrono::seconds(expires_unix)};
  // With expiry at 100 and the clock at 97.5 it sleeps 2.51 seconds and wakes just past 100, where
  // the loop ends. The extra 10 ms keep it from waking a moment early. A clock set back in the
  // meantime makes it sleep again.
  while (now() < expires_unix)
    co_await kernel::runtime::sleep_for(
        std::chrono::duration_cast<kernel::runtime::Duration>(at - std::chrono::system_clock::now()) +
        std::chrono::milliseconds(10));
  if (auto alive = server.lock()) (void)co_await alive->close_pairing(offer, "párovací kód vypršel");
}

// Works from the lasting record outwards: the stored list, the pairings, the Session, then the
// open connections. An unknown fingerprint gives false and touches none of the later ones; a
// failed write gives the error.
asio::awaitable<Result<bool>> Server::revoke_client(std::string fingerprint) {
  {
    auto guard = co_await store.lock();
    // Copied before the removal, so the list in memory can be put back if the write fails.
    auto before = guard->clients;
    auto removed = co_await blocking([&] { return guard->remove_client(fingerprint); });
    if (!removed) {
      // The file still lists the Client: memory must say the same.
      guard->clients = std::move(before);
      co_return std::move(removed).error();
    }
    if (!*removed) co_return false;
  }
  // Done before the connections are closed, so a Client that reconnects at once already counts as
  // a stranger, and new streams on its old channel other than Control are turned away.
  pairings.remove(fingerprint);
  {
    auto guard = co_await session.lock();
    if (*guard && (*guard)->fingerprint == fingerprint) {
      guard->reset();
      // Cleared together with the Session: left set, it would make maybe_notify() go on holding
      // back push notifications for a user no longer watching.
      client_foreground = false;
    }
  }
  close_connections(fingerprint);
  co_return true;
}

asio::awaitable<void> Server::farewell(std::string reason) {
  // Set before the first wait, so whatever runs during the waits below can already see it.
  stopping = true;
  {
    auto guard = co_await session.lock();
    if (*guard) {
      // The Client is told before the agent is stopped. Without a Session, or if the frame cannot
      // be made or sent, the shutdown goes on.
      auto frame = Control(Control::Shutdown{std::move(reason)}).to_frame();
      if (frame) (void)(*guard)->frames.send(std::move(*frame));
    }
  }
  agent::HostEnd host_end;
  {
    auto guard = co_await agent.lock();
    (void)guard->send(agent::ToAgent::Shutdown{});
    // Taken out under the lock and awaited without it, so the agent stays reachable for others
    // during the wait.
    host_end = guard->host_end();
  }
  // The host ends Claude Code and the tools before it exits; killed at once,
  // it would leave them running. So it gets a bounded wait, then whatever
  // is left of the agent is ended.
  if (!co_await host_end.wait(agent::kHostExitLimit))
    kernel::log::warn(kTarget, "agent: hostitel neskončil do {} ms, ukončuji ho", agent::kHostExitLimit.count());
  auto guard = co_await agent.lock();
  guard->end_all();
}

// Takes the session lock, so the caller must not hold it. An error with nobody to receive it is
// dropped, not kept for the next Session.
asio::awaitable<void> Server::send_error(ErrorCode code, std::string description) {
  auto frame = Control(Control::Error{static_cast<std::uint32_t>(code), std::move(description)})
                   .to_frame();
  if (!frame) {
    kernel::log::warn(kTarget, "session: chybu nelze zakódovat: {:#}", frame.error());
    co_return;
  }
  auto guard = co_await session.lock();
  if (!*guard) {
    kernel::log::debug(kTarget, "session: chyba bez Relace, zahazuji");
    co_return;
  }
  (void)(*guard)->frames.send(std::move(*frame));
}

asio::awaitable<void> Server::session_room() {
  ControlSender frames;
  {
    // The sender is copied and the lock released before the wait, so a slow Client does not block
    // others who need the Session.
    auto guard = co_await session.lock();
    if (*guard) frames = (*guard)->frames;
  }
  co_await frames.wait_room();
}

// ---- Connection registry ----

std::uint64_t Server::register_channel(const std::string& fingerprint,
                                       const std::shared_ptr<kernel::quic::Connection>& connection) {
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(connections_mutex_);
    // Serials grow and are not reused, so the map's order is the order of arrival, which
    // keep_bounds() relies on. The serial also tells two channels of the same Client apart.
    serial = next_channel_++;
    connections_.emplace(serial, Registered{fingerprint, connection});
  }
  // Called after the mutex is released, because keep_bounds() locks the same one and it is not
  // recursive.
  keep_bounds(serial);
  return serial;
}

void Server::unregister_channel(std::uint64_t serial) {
  std::lock_guard lock(connections_mutex_);
  connections_.erase(serial);
}

namespace {

/// Marks an entry closing and takes its connection to be closed.
template <typename Entry>
void doom(Entry& entry, std::vector<std::shared_ptr<kernel::quic::Connection>>& doomed) {
  // The entry stays in the map until its channel unregisters; the mark keeps it from being counted
  // or chosen by keep_bounds() meanwhile.
  entry.closing = true;
  // The registry holds connections weakly, so one already gone leaves nothing to close.
  if (auto c = entry.connection.lock()) doomed.push_back(std::move(c));
}

}  // namespace

void Server::close_connections(const std::string& fingerprint) {
  std::vector<std::shared_ptr<kernel::quic::Connection>> doomed;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto& [serial, entry] : connections_)
      if (entry.fingerprint == fingerprint) doom(entry, doomed);
  }
  // Closed outside the mutex, as in the other closing methods, so a close that leads back into the
  // registry does not meet a held lock.
  for (auto& c : doomed) c->close();
}

// Goes by the pairings at this moment, so a Client that paired while the window was open keeps its
// connection.
void Server::close_strangers(std::string_view why) {
  std::vector<std::shared_ptr<kernel::quic::Connection>> doomed;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto& [serial, entry] : connections_)
      if (!entry.closing && !pairings.contains(entry.fingerprint)) doom(entry, doomed);
  }
  if (doomed.empty()) return;
  kernel::log::info(kTarget, "pairing: {}, zavírám nespárovaná spojení ({})", why, doomed.size());
  for (auto& c : doomed) c->close();
}

// Called for a channel just registered, whose serial is keep. It closes the newcomer if its
// pairing window is over, or else the oldest connections beyond the bound, sparing the newcomer.
void Server::keep_bounds(std::uint64_t keep) {
  std::vector<std::shared_ptr<kernel::quic::Connection>> doomed;
  std::vector<std::string> whose;  // the fingerprints of the doomed, for the log
  bool stranger = false;
  bool late = false;
  {
    std::lock_guard lock(connections_mutex_);
    auto kept = connections_.find(keep);
    // Between registering and this lock another call may have removed or doomed the entry; there
    // is then nothing to bound.
    if (kept == connections_.end() || kept->second.closing) return;
    const std::string fingerprint = kept->second.fingerprint;
    stranger = !pairings.contains(fingerprint);
    // Let in by a window that closed before it was registered: closing the
    // window has missed it.
    late = stranger && !pairings.pairing_open();
    if (late) {
      doom(kept->second, doomed);
      whose.push_back(fingerprint);
    } else {
      // Strangers are counted together whatever their fingerprints, while a paired Client is
      // counted on its own. Many strangers therefore cannot push out a paired Client's
      // connections.
      std::vector<std::map<std::uint64_t, Registered>::iterator> counted;
      for (auto it = connections_.begin(); it != connections_.end(); ++it)
        if (!it->second.closing &&
            (stranger ? !pairings.contains(it->second.fingerprint) : it->second.fingerprint == fingerprint))
          counted.push_back(it);
      std::size_t live = counted.size();
      const std::size_t bound = stranger ? kMaxStrangers : kMaxClientConnections;
      for (auto it : counted) {
        // The newcomer is already in the count. With a bound of 3, for example, and serials 4, 7,
        // 8 and 9 live, 4 is doomed, the count falls to 3 and the loop stops.
        if (live <= bound) break;
        if (it->first == keep) continue;
        doom(it->second, doomed);
        whose.push_back(it->second.fingerprint);
        --live;
      }
    }
  }
  for (const auto& fp : whose) {
    if (late)
      kernel::log::info(kTarget, "pairing: párování už skončilo, zavírám nespárované spojení od {}",
                        short_fingerprint(fp));
    else if (stranger)
      kernel::log::info(kTarget, "pairing: nespárovaných spojení je víc než {}, zavírám nejstarší od {}",
                        kMaxStrangers, short_fingerprint(fp));
    else
      kernel::log::info(kTarget, "session: Klient {} má víc než {} spojení, zavírám jeho nejstarší",
                        short_fingerprint(fp), kMaxClientConnections);
  }
  for (auto& c : doomed) c->close();
}

// With no Session set, every channel passes; once one is set, just the channel that holds it does,
// even against another channel of the same Client.
asio::awaitable<bool> Server::serves(const Peer& peer) {
  auto guard = co_await session.lock();
  co_return !*guard || (*guard)->channel == peer.channel;
}

// ---- Channel service ----

asio::awaitable<void> Server::serve_channel(std::shared_ptr<Server> server,
                                            kernel::channel::Channel channel) {
  auto fingerprint = channel.peer_fingerprint();
  if (!fingerprint) {
    kernel::log::warn(kTarget, "session: spojení bez certifikátu protistrany, zavírám");
    co_return;
  }
  kernel::log::info(kTarget, "session: spojení od {} (otisk {})",
                    kernel::socket::format_address(channel.connection()->remote_address()),
                    short_fingerprint(*fingerprint));
  // The serial taken here goes with each stream as part of the peer, and is what the cleanup at
  // the end uses to recognise its own Session.
  Peer peer{*fingerprint, server->register_channel(*fingerprint, channel.connection())};

  kernel::Error ended("");
  for (;;) {
    auto incoming = co_await channel.receive();
    if (!incoming) {
      ended = std::move(incoming).error();
      break;
    }
    if (!incoming->kind) {
      kernel::log::debug(kTarget, "session: odmítnut neznámý typ proudu");
      continue;  // dropping both halves closes the stream
    }
    StreamKind kind = *incoming->kind;
    if (kind != StreamKind::Control) {
      // Tested for each new stream, so a pairing or a revocation takes effect while the channel is
      // open. Control streams skip this test and the next, so a stranger can open one.
      if (!server->pairings.contains(peer.fingerprint)) continue;
      // Dropped unserved, like a stranger's, while another channel holds the Session.
      bool served = co_await server->serves(peer);
      if (!served) continue;
    }
    (void)incoming->writer.set_priority(priority_of(kind));
    // Each stream runs as its own task, so a long one does not hold up accepting the next. The
    // peer is copied, since the loop still needs it.
    kernel::runtime::spawn(server->executor,
                           stream_task(server, kind, std::move(incoming->writer),
                                       std::move(incoming->reader), peer));
  }
  kernel::log::debug(kTarget, "session: Kanál se uzavřel: {:#}", ended);

  {
    auto guard = co_await server->session.lock();
    // Only the channel that set the Session ends it: a phone that has already
    // reconnected keeps its Session when its old channel idles out.
    if (*guard && (*guard)->fingerprint == peer.fingerprint && (*guard)->channel == peer.channel) {
      guard->reset();
      server->client_foreground = false;
      kernel::log::info(kTarget, "session: Klient se odpojil");
    }
  }
  // Reached however the loop ends; the early return above comes before registration and has
  // nothing to undo.
  server->unregister_channel(peer.channel);
  server->release_memory_later();
}

void Server::release_memory_later() {
  // The flag gathers requests: if five channels end within two seconds, the first plans a release
  // and the other four return here.
  if (release_pending_.exchange(true)) return;
  // The weak pointer is a parameter and not a capture: parameters are moved into the coroutine's
  // frame, while captures would die with the temporary lambda at the first wait. Being weak, it
  // does not keep the Server alive for the delay.
  kernel::runtime::spawn(executor, [](std::weak_ptr<Server> weak) -> asio::awaitable<void> {
    co_await kernel::runtime::sleep_for(std::chrono::seconds(2));
    auto server = weak.lock();
    if (!server) co_return;
    // Cleared before the release runs, so a channel that ends during it can plan another.
    server->release_pending_ = false;
    co_await kernel::runtime::blocking([] { kernel::platform::release_free_memory(); });
  }(weak_from_this()));
}

asio::awaitable<Result<void>> Server::serve_stream(std::shared_ptr<Server> server, StreamKind kind,
                                                   kernel::stream::Writer writer,
                                                   kernel::stream::Reader reader, Peer peer) {
  switch (kind) {
    case StreamKind::Control:
      co_return co_await control_stream(std::move(server), std::move(writer), std::move(reader),
                                        std::move(peer));
    case StreamKind::Conversation:
      co_return co_await conversation_stream(std::move(server), std::move(writer), std::move(reader),
                                             std::move(peer));
    case StreamKind::Documents:
      // The scanner belongs to the Server; the shared pointer in this frame keeps both alive until
      // the stream is done.
      co_return co_await server->scanner.serve(std::move(reader), std::move(writer));
    case StreamKind::Preview:
      co_return co_await preview_stream(std::move(server), std::move(writer), std::move(reader));
  }
  // Reached by a value outside the listed kinds, which ends quietly with both stream halves
  // dropped.
  co_return kernel::success();
}

asio::awaitable<Result<void>> Server::preview_stream(std::shared_ptr<Server> server,
                                                     kernel::stream::Writer writer,
                                                     kernel::stream::Reader reader) {
  co_return co_await tunnel::serve(server->settings, std::move(reader), std::move(writer));
}

}  // namespace server::session
