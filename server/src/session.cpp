/*
 * Runs the Server's core: it admits Clients, serves their streams, passes prompts to the agent and
 * records what happens as numbered events. Accepted streams get tasks of their own; Control
 * streams handle Hello, pairing and requests, Conversation streams replay stored events and then
 * follow new ones. A prompt is queued in the store and started by `advance_queue`; the agent's
 * messages come back through `agent_loop`, are stored, then broadcast. The store, the agent, the
 * Session and the pairing offer have separate asynchronous locks. Where they nest, the store's
 * comes first, and helpers that take the store lock must be called without it.
 */
#include "server/src/session.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/random.hpp"
#include "kernel/src/guide.hpp"
#include "kernel/src/socket.hpp"
#include "kernel/src/stream_priority.hpp"
#include "kernel/src/utf8.hpp"
#include "server/src/git.hpp"
#include "server/src/service.hpp"
#include "server/src/skills.hpp"
#include "server/src/tunnel.hpp"

#include <fmt/format.h>
#include <gnutls/gnutls.h>

#include <cstdlib>
#include <deque>
#include <random>

namespace server::session {

namespace {

constexpr std::string_view kTarget = "server::session";

using kernel::Error;
using kernel::messages::AgentState;
using kernel::messages::Control;
using kernel::messages::ErrorCode;
using kernel::messages::StreamKind;
// Every store call that writes or flushes a file goes through it, with the
// store lock (an asynchronous one) held across the hop: no worker waits on
// the device, and nobody else reaches the store until the call is done.
using kernel::runtime::blocking;

using kernel::stream_priority::priority_of;

// Holds the Server by shared pointer for as long as the stream runs. An error ends this stream
// alone and goes no further than the debug log; the channel and its other streams carry on.
asio::awaitable<void> stream_task(std::shared_ptr<Server> server, StreamKind kind,
                                  kernel::stream::Writer writer, kernel::stream::Reader reader,
                                  Peer peer) {
  auto result = co_await Server::serve_stream(std::move(server), kind, std::move(writer),
                                              std::move(reader), std::move(peer));
  if (!result)
    kernel::log::debug(kTarget, "session: proud {} skončil: {:#}", kernel::messages::name_of(kind),
                       result.error());
}

/// Drains a Control stream queue into the stream; stops at the first failed write.
asio::awaitable<void> control_writer(ControlReceiver queue, kernel::stream::Writer writer) {
  // Calling `recv` again is what tells the queue that the previous frame has been written. When a
  // write fails the coroutine returns, its receiver is destroyed, and senders find the queue
  // closed.
  for (;;) {
    auto frame = co_await queue.recv();
    if (!frame) break;
    if (!co_await writer.send(*frame)) co_return;
  }
  (void)co_await writer.finish();
}

/// Copies the state reports into one Control stream's queue. Only a paired
/// Client gets them: a stranger let in while pairing is open learns nothing.
asio::awaitable<void> control_forwarder(kernel::runtime::BroadcastReceiver<Bytes> reports,
                                        ControlSender queue, kernel::channel::Pairings pairings,
                                        std::string fingerprint) {
  for (;;) {
    auto got = co_await reports.recv();
    if (got.is_closed()) co_return;
    // Lost reports are not made up for: a report describes the whole state, so the next one
    // replaces whatever was missed.
    if (got.is_lagged()) continue;
    // Tested for each report and not once at the start, so a Client that pairs on this stream
    // begins to get reports without subscribing again.
    if (!pairings.contains(fingerprint)) continue;
    // `send_report` also fails for reasons of its own, so the forwarder ends only when the queue
    // confirms that its receiver is gone.
    if (!queue.send_report(std::move(*got)) && queue.is_closed()) co_return;
  }
}

Control reject(ErrorCode code, std::string description) {
  return Control(Control::Reject{static_cast<std::uint32_t>(code), std::move(description)});
}

}  // namespace

// ---- Control stream queue ----

namespace detail {

// State shared by the two ends of one Control queue, guarded by `m`. While `report` holds a value,
// `frames` has exactly one empty entry, and otherwise none; `recv` relies on this when it
// dereferences `report`. Reports are left out of the byte counts, as at most one waits at a time.
struct ControlState {
  std::mutex m;
  /// Answers in order; an empty entry marks where the unwritten report goes.
  std::deque<Bytes> frames;
  std::optional<Bytes> report;  ///< the newest report not yet written
  std::size_t unwritten = 0;    ///< bytes of queued answers and the one being written
  std::size_t in_hand = 0;      ///< bytes of the answer the writer holds now
  bool receiver = true;         ///< the writer's end still exists
  bool senders = true;          ///< some sender still exists
  kernel::runtime::detail::WaitList recv_waiters{m};
  kernel::runtime::detail::WaitList room_waiters{m};

  // A queue without a receiver counts as having room, or a producer would wait for a writer that
  // no longer exists. The bound is soft: an answer is queued in full even when it passes the
  // backlog, and the producer then waits before its next one.
  bool has_room() const { return !receiver || unwritten <= kControlBacklog; }
};

/// Shared by every copy of one queue's sender: the last copy gone closes it.
struct ControlHandle {
  std::shared_ptr<ControlState> st;
  ~ControlHandle() {
    // Declared before the lock, so it is destroyed after the mutex has been released; the other
    // methods here keep the same order.
    kernel::runtime::detail::Wakeups wake;
    std::lock_guard lock(st->m);
    st->senders = false;
    st->recv_waiters.wake_all(wake);
  }
};

}  // namespace detail

// Queues an answer without waiting and returns false once the writer's end is gone. Callers that
// must not run ahead of the writer call `wait_room` afterwards.
bool ControlSender::send(Bytes frame) {
  if (!valid()) return false;
  auto& st = *handle_->st;
  kernel::runtime::detail::Wakeups wake;
  std::lock_guard lock(st.m);
  if (!st.receiver) return false;
  // Never empty: an empty entry is the report's place.
  if (frame.empty()) return true;
  // Added here and taken off in `recv`, one call after the frame was handed out, so a frame still
  // being written counts as unwritten.
  st.unwritten += frame.size();
  st.frames.push_back(std::move(frame));
  st.recv_waiters.wake_one(wake);
  return true;
}

// Keeps at most one unwritten report. If reports A, B and C arrive while the writer is busy, C is
// written at the place in the order that A took.
bool ControlSender::send_report(Bytes frame) {
  if (!valid()) return false;
  auto& st = *handle_->st;
  kernel::runtime::detail::Wakeups wake;
  Bytes old;  // freed outside the lock
  std::lock_guard lock(st.m);
  if (!st.receiver) return false;
  if (st.report) {
    // The place marker is already queued, so nothing is added and nobody needs waking.
    old = std::exchange(*st.report, std::move(frame));
    return true;
  }
  st.report = std::move(frame);
  st.frames.emplace_back();
  st.recv_waiters.wake_one(wake);
  return true;
}

asio::awaitable<void> ControlSender::wait_room() const {
  if (!valid()) co_return;
  // A copy of its own keeps the state, with its mutex and wait lists, alive through the wait even
  // if the sender goes meanwhile. A sender without a queue has returned above, which
  // `session_room` relies on.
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

// Gives up the queue held so far before taking the other one. Otherwise senders of the old queue
// would go on filling it with nobody to read. The self-assignment test keeps a queue from being
// released by its own move.
ControlReceiver& ControlReceiver::operator=(ControlReceiver&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
  }
  return *this;
}

ControlReceiver::~ControlReceiver() { release(); }

// Closes the queue from the reading side. It does nothing for a moved-from receiver or on a second
// call, since `st_` is empty then.
void ControlReceiver::release() {
  if (!st_) return;
  std::deque<Bytes> dropped;  // freed outside the lock
  {
    kernel::runtime::detail::Wakeups wake;
    std::lock_guard lock(st_->m);
    st_->receiver = false;
    dropped.swap(st_->frames);
    st_->report.reset();
    // Zeroed together with the dropped frames, so the counts keep matching the queue; producers
    // waiting for room are then released.
    st_->unwritten = st_->in_hand = 0;
    st_->room_waiters.wake_all(wake);
  }
  // Must stay outside the block above: this may destroy the state, and the mutex in it has to be
  // unlocked by then.
  st_.reset();
}

// Returns the next frame in order, or nothing once the queue is empty and the last sender has
// gone. It also settles the accounts for the previous frame: with 300 bytes unwritten and 100 in
// hand, the call brings the count to 200.
asio::awaitable<std::optional<Bytes>> ControlReceiver::recv() {
  auto st = st_;
  for (;;) {
    {
      kernel::runtime::detail::Wakeups wake;
      std::lock_guard lock(st->m);
      // Asking for the next frame means the one in hand is written.
      st->unwritten -= std::exchange(st->in_hand, 0);
      if (st->has_room()) st->room_waiters.wake_all(wake);
      if (!st->frames.empty()) {
        Bytes frame = std::move(st->frames.front());
        st->frames.pop_front();
        // An empty entry stands for the report, whose newest text is taken only now. Its size does
        // not go into `in_hand`, because it was not added to `unwritten` either.
        if (frame.empty()) {
          frame = std::move(*st->report);
          st->report.reset();
        } else {
          st->in_hand = frame.size();
        }
        co_return std::optional<Bytes>(std::move(frame));
      }
      // Tested after the frames, so answers queued before the last sender went are still
      // delivered.
      if (!st->senders) co_return std::nullopt;
    }
    co_await st->recv_waiters.wait(st, [&] { return !st->frames.empty() || !st->senders; });
  }
}

// The receiver holds the state directly, the sender through a handle that its copies share. The
// handle's destructor thus runs when the last copy goes and marks the queue as finished.
ControlQueue ControlQueue::make() {
  auto st = std::make_shared<detail::ControlState>();
  ControlQueue q;
  q.sender.handle_ = std::make_shared<detail::ControlHandle>();
  q.sender.handle_->st = st;
  q.receiver.st_ = std::move(st);
  return q;
}

// ---- Records ----

std::string Session::debug() const {
  return fmt::format("Session {{ name: \"{}\", fingerprint: \"{}\", link_kind: {} }}", name,
                     short_fingerprint(fingerprint), kernel::messages::name_of(link_kind));
}

// Shows the expiry alone, so a logged offer does not give away its token.
std::string PairingOffer::debug() const {
  return fmt::format("PairingOffer {{ expires_unix: {} }}", expires_unix);
}

// ---- Free functions ----

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
  // A failed query becomes "unknown", and `receive_prompt` refuses a prompt only for a known
  // shortage.
  auto free = kernel::platform::free_space(path);
  if (!free) return std::nullopt;
  return *free;
}

std::uint64_t now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A clock set before 1970 gives 0; cast to unsigned, the negative count would become a huge
  // time.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string short_fingerprint(std::string_view fingerprint) {
  return std::string(fingerprint.substr(0, 16));
}

// Accepts a value only if it stands in `list`. An unknown one is logged and turned into an empty
// string, so the prompt goes on without that choice instead of being refused; an empty one passes
// without a warning.
std::string allowed(std::string_view value, std::span<const std::string_view> list,
                    std::string_view what) {
  if (value.empty()) return {};
  for (auto v : list)
    if (v == value) return std::string(value);
  kernel::log::warn(kTarget, "agent: neznámý {} „{}", what, value);
  return {};
}

// Splits the text at blank lines into pieces that give the text back when joined, except for white
// space at the end. "A\n\nB \n" becomes "A\n\n" and "B". Empty text gives one empty piece, so
// `out.back()` below has an element.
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
  for (auto& piece : out) piece += "\n\n";
  // Trailing white space of the last piece, by code points.
  std::string& last = out.back();
  // Byte length to keep: one past the last code point that is not white space.
  std::size_t keep = 0;
  for (std::size_t i = 0; i < last.size();) {
    std::size_t len = kernel::utf8::sequence_length(last, i);
    if (len == 0) {
      // A byte that starts no valid sequence counts as text: it is kept, and the scan moves on by
      // that one byte.
      keep = ++i;
      continue;
    }
    auto cp = kernel::utf8::decode(last, i, len);
    i += len;
    if (!cp || !kernel::utf8::is_white_space(*cp)) keep = i;
  }
  last.resize(keep);
  return out;
}

// Accepts exactly 32 hexadecimal digits, the form that `hex` produces for the 16 bytes of an id;
// anything else yields nothing.
std::optional<ConversationId> conversation_from_hex(std::string_view text) {
  if (text.size() != 32) return std::nullopt;
  auto bytes = kernel::frame::from_hex(text);
  if (!bytes || bytes->size() != 16) return std::nullopt;
  ConversationId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

std::string hex(const ConversationId& id) { return kernel::frame::to_hex(id); }

bool tokens_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Every byte of the longer one is looked at, so the time says nothing of where they differ.
  std::size_t n = std::max(a.size(), b.size());
  // Starts at 1 for unequal lengths, since the shorter side is read as zeros: {1} and {1, 0}
  // differ in no byte, yet must not be equal.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t x = i < a.size() ? a[i] : 0;
    std::uint8_t y = i < b.size() ? b[i] : 0;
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

std::shared_ptr<Server> Server::create(asio::any_io_executor executor,
                                       std::shared_ptr<const settings::Settings> settings,
                                       store::Store store, documents::Scanner scanner,
                                       kernel::identity::Persistent identity, Options options) {
  // Read from the store before the store is moved into the Server below.
  kernel::channel::Pairings pairings(store.fingerprints());
  auto started = agent::Agent::start(executor, settings->agent_command, settings->working_dir,
                                     settings->no_approvals, settings->state_dir);
  std::shared_ptr<Server> server(new Server(executor, std::move(settings), std::move(store),
                                            std::move(pairings), std::move(scanner),
                                            std::move(identity), std::move(started.agent),
                                            std::move(options)));
  // Spawned once the shared pointer exists, because the loop takes a share in the Server and keeps
  // it until the agent's event queue ends.
  kernel::runtime::spawn(server->executor, agent_loop(server, std::move(started.events)));
  return server;
}

void Server::set_service_link(std::weak_ptr<service::Link> link) {
  std::lock_guard lock(service_link_mutex_);
  service_link_ = std::move(link);
}

// The shared pointer returned keeps the link alive while the caller uses it; it is null when no
// link was set or the link is gone.
std::shared_ptr<service::Link> Server::service_link() const {
  std::lock_guard lock(service_link_mutex_);
  return service_link_.lock();
}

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

// Derives one state for the whole Server, the most pressing first: an unusable agent, then an open
// approval in some conversation, then a running turn, else idle. It locks the agent and then the
// store, so a caller must hold neither.
asio::awaitable<AgentState> Server::agent_state() {
  {
    auto agent_guard = co_await agent.lock();
    if (!agent_guard->has_host() || agent_guard->unavailable()) co_return AgentState::Unavailable;
  }
  auto store_guard = co_await store.lock();
  bool working = false;
  std::uint64_t t = now();
  for (const auto& [id, conversation] : store_guard->conversations) {
    // Ends the walk at once, since a waiting approval outranks work in other conversations;
    // approvals are counted as of `t`.
    if (conversation.live_approvals(t) > 0) co_return AgentState::WaitingForApproval;
    if (conversation.current) working = true;
  }
  co_return working ? AgentState::Working : AgentState::Idle;
}

asio::awaitable<std::optional<std::string>> Server::agent_unavailable_reason() {
  auto guard = co_await agent.lock();
  co_return guard->unavailable();
}

asio::awaitable<void> Server::cancel_pairing() {
  (void)co_await close_pairing(std::nullopt, "párování zrušeno");
}

// Replaces the current offer and restarts its timer. The timer carries the new serial: if offer 3
// is followed by offer 4, a timer of 3 that got past the abort finds the serial changed and closes
// nothing.
asio::awaitable<void> Server::save_offer(PairingOffer offer) {
  auto guard = co_await pairing_offer.lock();
  std::uint64_t expires_unix = offer.expires_unix;
  *guard = std::move(offer);
  expiry_.abort();
  expiry_ = kernel::runtime::spawn(executor, expire_offer(weak_from_this(), ++offer_serial_, expires_unix));
  // Opened under the lock, so a withdrawal running meanwhile cannot close it after.
  pairings.set_pairing(true);
}

// Withdraws the offer and shuts the pairing window. With a serial it acts only if that offer is
// still the current one; without one it closes whatever there is. The result says whether it
// acted.
asio::awaitable<bool> Server::close_pairing(std::optional<std::uint64_t> offer, std::string_view why) {
  auto guard = co_await pairing_offer.lock();
  if (offer && *offer != offer_serial_) co_return false;
  guard->reset();
  // Raised on closing too, so a timer that still waits for the lock no longer matches.
  ++offer_serial_;
  // The timer's own withdrawal must not cancel it halfway.
  if (!offer) expiry_.abort();
  expiry_ = {};
  // The window is shut before the strangers are closed. A connection registered meanwhile is then
  // either seen by `close_strangers` or finds the window shut in `keep_bounds`.
  pairings.set_pairing(false);
  close_strangers(why);
  co_return true;
}

// Holds the Server weakly, so a pending timer does not keep it alive until the code expires.
asio::awaitable<void> Server::expire_offer(std::weak_ptr<Server> server, std::uint64_t offer,
                                           std::uint64_t expires_unix) {
  // The offer is valid while `now()` is below its expiry; the system clock may
  // be set meanwhile, so the wait is checked again.
  const std::chrono::system_clock::time_point at{std::chrono::seconds(expires_unix)};
  // `now()` counts whole seconds, so the extra 10 ms carry the wake-up past the edge of the
  // second. If the clock was set back during the sleep, the loop waits again for the rest.
  while (now() < expires_unix)
    co_await kernel::runtime::sleep_for(
        std::chrono::duration_cast<kernel::runtime::Duration>(at - std::chrono::system_clock::now()) +
        std::chrono::milliseconds(10));
  if (auto alive = server.lock()) (void)co_await alive->close_pairing(offer, "párovací kód vypršel");
}

// Takes away a Client's pairing and returns false when it was not listed. The order matters: the
// stored list first, then the pairings that new streams are tested against, then the Session, and
// the open connections last. Closed any earlier, the Client could reconnect while still counted as
// paired.
asio::awaitable<Result<bool>> Server::revoke_client(std::string fingerprint) {
  {
    auto guard = co_await store.lock();
    // Copied because a failed removal may already have changed the list in memory.
    auto before = guard->clients;
    auto removed = co_await blocking([&] { return guard->remove_client(fingerprint); });
    if (!removed) {
      // The file still lists the Client: memory must say the same.
      guard->clients = std::move(before);
      co_return std::move(removed).error();
    }
    if (!*removed) co_return false;
  }
  pairings.remove(fingerprint);
  {
    auto guard = co_await session.lock();
    if (*guard && (*guard)->fingerprint == fingerprint) {
      guard->reset();
      client_foreground = false;
    }
  }
  close_connections(fingerprint);
  co_return true;
}

asio::awaitable<void> Server::farewell(std::string reason) {
  // Set first, so that the host's end is then taken as part of the stop: `agent_message` does not
  // warn about it or restart the host.
  stopping = true;
  {
    auto guard = co_await session.lock();
    if (*guard) {
      auto frame = Control(Control::Shutdown{std::move(reason)}).to_frame();
      if (frame) (void)(*guard)->frames.send(std::move(*frame));
    }
  }
  // Taken out of the agent so that the wait below runs without the agent lock, which `agent_loop`
  // needs to handle the host's last messages.
  agent::HostEnd host_end;
  {
    auto guard = co_await agent.lock();
    (void)guard->send(agent::ToAgent::Shutdown{});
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

// Sends the error on the Control stream of the current Session, even when another stream caused
// it. Without a Session there is nobody to tell, and the error is logged and dropped.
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
  // Filled under the Session lock and waited on after it is released: a slow writer must not block
  // everyone who needs the Session. With no Session it stays empty and the wait returns at once.
  ControlSender frames;
  {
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
    serial = next_channel_++;
    connections_.emplace(serial, Registered{fingerprint, connection});
  }
  // Called after the lock is released, because `keep_bounds` takes the same non-recursive mutex.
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
  // The entry stays in the map until `serve_channel` unregisters it. The mark keeps it out of
  // later counts meanwhile.
  entry.closing = true;
  if (auto c = entry.connection.lock()) doomed.push_back(std::move(c));
}

}  // namespace

void Server::close_connections(const std::string& fingerprint) {
  // Filled under the lock and closed after it, so that closing a connection does not run with the
  // registry's mutex held.
  std::vector<std::shared_ptr<kernel::quic::Connection>> doomed;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto& [serial, entry] : connections_)
      if (entry.fingerprint == fingerprint) doom(entry, doomed);
  }
  for (auto& c : doomed) c->close();
}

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

// Called when a channel is registered and when its Client becomes paired. Strangers share one
// common limit, while a paired Client is counted by its fingerprint alone. The channel `keep` may
// go only as a stranger that came after the window closed; otherwise older connections make way
// for it.
void Server::keep_bounds(std::uint64_t keep) {
  std::vector<std::shared_ptr<kernel::quic::Connection>> doomed;
  std::vector<std::string> whose;  // the fingerprints of the doomed, for the log
  bool stranger = false;
  bool late = false;
  {
    std::lock_guard lock(connections_mutex_);
    auto kept = connections_.find(keep);
    // The channel may be gone or already closing by the time the lock is taken; nothing is left to
    // decide then.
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
      // Filled in map order, thus by rising serial, which puts the oldest connection first. With a
      // bound of 4, say, and five live connections, the one with the lowest serial is closed.
      std::vector<std::map<std::uint64_t, Registered>::iterator> counted;
      for (auto it = connections_.begin(); it != connections_.end(); ++it)
        if (!it->second.closing &&
            (stranger ? !pairings.contains(it->second.fingerprint) : it->second.fingerprint == fingerprint))
          counted.push_back(it);
      std::size_t live = counted.size();
      const std::size_t bound = stranger ? kMaxStrangers : kMaxClientConnections;
      for (auto it : counted) {
        if (live <= bound) break;
        // The connection just admitted is passed over even if its serial is the lowest, as it can
        // be when `receive_hello` calls for an older channel.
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

// While no Session exists, any channel passes this test, so a paired Client's streams are served
// even before its Hello. Once a Session is set, its channel alone passes, not another one of the
// same Client.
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
  // The serial tells two connections of the same Client apart, which the fingerprint cannot do.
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
    // Control is let through for anyone, because pairing itself happens on it; `control_request`
    // makes its own checks later. Other kinds need a paired Client, and skipping the spawn drops
    // both halves of the stream.
    if (kind != StreamKind::Control) {
      if (!server->pairings.contains(peer.fingerprint)) continue;
      // Dropped unserved, like a stranger's, while another channel holds the Session.
      bool served = co_await server->serves(peer);
      if (!served) continue;
    }
    (void)incoming->writer.set_priority(priority_of(kind));
    // Runs as a task of its own, so a long stream does not keep the channel from accepting the
    // next one.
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
  // Done last, on the one way out of the loop, so the registry lists the channel until its Session
  // has been dealt with.
  server->unregister_channel(peer.channel);
  server->release_memory_later();
}

// Gathers requests: the first sets the flag and starts a wait of two seconds, and channels that
// close within that time add no second run.
void Server::release_memory_later() {
  if (release_pending_.exchange(true)) return;
  // The weak pointer is passed as an argument and not captured. The lambda object is gone after
  // this statement, while the coroutine's frame keeps its parameters.
  kernel::runtime::spawn(executor, [](std::weak_ptr<Server> weak) -> asio::awaitable<void> {
    co_await kernel::runtime::sleep_for(std::chrono::seconds(2));
    auto server = weak.lock();
    if (!server) co_return;
    // Cleared before the work starts, so a channel that closes during it schedules a run of its
    // own.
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
    // The scanner is a member of the Server; the shared pointer in this frame keeps it alive until
    // the stream ends.
    case StreamKind::Documents:
      co_return co_await server->scanner.serve(std::move(reader), std::move(writer));
    case StreamKind::Preview:
      co_return co_await preview_stream(std::move(server), std::move(writer), std::move(reader));
  }
  co_return kernel::success();
}

asio::awaitable<Result<void>> Server::preview_stream(std::shared_ptr<Server> server,
                                                     kernel::stream::Writer writer,
                                                     kernel::stream::Reader reader) {
  co_return co_await tunnel::serve(server->settings, std::move(reader), std::move(writer));
}

asio::awaitable<Result<void>> Server::control_stream(std::shared_ptr<Server> server,
                                                     kernel::stream::Writer writer,
                                                     kernel::stream::Reader reader, Peer peer) {
  // Three parties share this queue: the loop puts in answers, the forwarder puts in state reports,
  // and one writer task owns the stream. A single writer keeps frames from mixing.
  auto queue = ControlQueue::make();
  auto writing = kernel::runtime::spawn(server->executor,
                                        control_writer(std::move(queue.receiver), std::move(writer)));
  // Subscribed before the loop starts, so reports may precede the Welcome.
  auto forwarding = kernel::runtime::spawn(
      server->executor, control_forwarder(server->control_frames.subscribe(), queue.sender,
                                          server->pairings, peer.fingerprint));
  // The sender is moved in, so none stays behind in this frame. A leftover copy would keep the
  // queue open and the join of the writer below would not end.
  auto result = co_await server->control_loop(peer, std::move(queue.sender), reader);
  // The forwarder holds a sender too. It has to be ended and joined before the writer can see the
  // end of the queue.
  forwarding.abort();
  (void)co_await forwarding.join();
  // A Session set through this stream keeps the queue open until it is
  // cleared or replaced; errors sent meanwhile are still written.
  (void)co_await writing.join();
  co_return result;
}

// ---- Control stream: the loop and Hello ----

asio::awaitable<Result<void>> Server::control_loop(const Peer& peer, ControlSender frames,
                                                   kernel::stream::Reader& reader) {
  for (;;) {
    auto next = co_await reader.next();
    if (!next) co_return std::move(next).error();
    if (!*next) co_return kernel::success();
    auto message = Control::from_body((*next)->kind, (*next)->body);
    // A frame that cannot be decoded is skipped and the stream goes on; a read error or a failed
    // request ends it.
    if (!message) {
      kernel::log::debug(kTarget, "control: {:#}", message.error());
      continue;
    }
    std::optional<Control> answer;
    // Hello has a way of its own because it is what can turn a stranger into a Client. The other
    // accepted kinds go through the checks in `control_request`.
    if (auto* hello = message->get_if<Control::Hello>()) {
      auto handled = co_await receive_hello(peer, frames, hello->version_major, hello->pairing_token);
      if (!handled) co_return std::move(handled).error();
      answer = std::move(*handled);
    } else if (std::holds_alternative<Control::Ping>(message->v) ||
               std::holds_alternative<Control::Pong>(message->v) ||
               std::holds_alternative<Control::GitLogRequest>(message->v) ||
               std::holds_alternative<Control::GitBranchesRequest>(message->v) ||
               std::holds_alternative<Control::GitCommitRequest>(message->v) ||
               std::holds_alternative<Control::GitOperationRequest>(message->v) ||
               std::holds_alternative<Control::SkillsRequest>(message->v) ||
               std::holds_alternative<Control::PushToken>(message->v) ||
               std::holds_alternative<Control::ClientState>(message->v)) {
      auto handled = co_await control_request(peer, *message);
      if (!handled) co_return std::move(handled).error();
      answer = std::move(*handled);
    } else {
      kernel::log::debug(kTarget, "control: {} sem od Klienta nepatří", message->debug());
    }
    if (!answer) continue;
    auto frame = answer->to_frame();
    if (!frame) co_return std::move(frame).error();
    (void)frames.send(std::move(*frame));
    // Back-pressure: no further request is read while too much waits unwritten.
    co_await frames.wait_room();
  }
}

// Decides in three steps: the version, then the pairing if the Client is unknown, then the
// Session. A refusal is returned as a `Reject` answer and leaves the stream open for another try;
// an error is returned only when the new Client cannot be stored.
asio::awaitable<Result<Control>> Server::receive_hello(const Peer& peer,
                                                       const ControlSender& frames,
                                                       std::uint32_t version_major,
                                                       const std::optional<Bytes>& pairing_token) {
  const std::string& fp = peer.fingerprint;
  if (version_major != kVersionMajor) {
    kernel::log::warn(kTarget, "control: odmítnut Klient s hlavní verzí {}", version_major);
    co_return reject(ErrorCode::VersionMismatch, fmt::format("Server mluví verzí {}", kVersionMajor));
  }

  // Held until the summaries are gathered. Two strangers presenting the same code are thus dealt
  // with one after the other, and the second finds the offer withdrawn.
  auto store_guard = co_await store.lock();
  if (!store_guard->is_authorized(fp)) {
    // Copied so that the offer's lock is free again; `close_pairing` takes it further down.
    std::optional<PairingOffer> offer;
    {
      auto offer_guard = co_await pairing_offer.lock();
      offer = *offer_guard;
    }
    // The comparison is strict: an offer that expires at 1000 is good at 999 and refused at 1000.
    bool valid = pairing_token && offer && now() < offer->expires_unix &&
                 tokens_equal(*pairing_token, offer->token);
    if (!valid) {
      kernel::log::warn(kTarget, "pairing: odmítnut token od {}", short_fingerprint(fp));
      co_return reject(ErrorCode::PairingTokenInvalid, "párovací kód je neplatný, použitý nebo prošlý");
    }
    auto added = co_await blocking([&] { return store_guard->add_client(fp, kNewClientName, now()); });
    if (!added) {
      // The Client stays unknown and the code is spent, so it cannot pair a
      // second phone while this one's entry lingers unsaved.
      std::erase_if(store_guard->clients,
                    [&](const store::AuthorizedClient& c) { return c.fingerprint == fp; });
      (void)co_await close_pairing(std::nullopt, "zápis Klienta selhal");
      co_return std::move(added).error();
    }
    pairings.add(fp);
    kernel::log::info(kTarget, "pairing: zapsán Klient {}", short_fingerprint(fp));
    // Paired before the window closes, so its connections stay; as a stranger
    // it may have held more than a Client may.
    (void)co_await close_pairing(std::nullopt, "Klient spárován");
    // Counts this channel again, now among the connections of its own fingerprint instead of among
    // the strangers.
    keep_bounds(peer.channel);
  }

  std::vector<kernel::messages::ConversationSummary> summaries;
  {
    auto session_guard = co_await session.lock();
    // Another Client's Session is left alone, while the same Client replaces its own. A phone that
    // reconnects need not wait for its old channel to time out.
    if (*session_guard && (*session_guard)->fingerprint != fp) {
      std::string served = (*session_guard)->name;
      kernel::log::warn(kTarget, "session: odmítnut druhý Klient, obsluhuji {}", served);
      co_return reject(ErrorCode::AlreadyServing, fmt::format("Server obsluhuje zařízení {}", served));
    }
    std::string name(kNewClientName);
    for (const auto& c : store_guard->clients)
      if (c.fingerprint == fp) {
        name = c.name;
        break;
      }
    // Only a time stamp: a full disk must not lock the phone out.
    auto recorded = co_await blocking([&] { return store_guard->record_connection(fp, now()); });
    if (!recorded)
      kernel::log::warn(kTarget, "session: čas připojení nelze uložit: {:#}", recorded.error());
    // A Client that has just said Hello is taken to be in the foreground, which holds back
    // notifications until a `ClientState` says otherwise.
    client_foreground = true;
    *session_guard = Session{fp, std::move(name), kernel::messages::LinkKind::Direct, frames, now(),
                             peer.channel};
  }
  for (const auto& [id, conversation] : store_guard->conversations)
    summaries.push_back(conversation.summary());
  // Must be released here: `agent_state` below takes the store lock itself and would wait for this
  // coroutine forever.
  store_guard.unlock();

  Control::Welcome welcome;
  welcome.version_major = kVersionMajor;
  welcome.version_minor = 0;
  welcome.session_id = now();
  welcome.link_kind = kernel::messages::LinkKind::Direct;
  welcome.agent_state = co_await agent_state();
  welcome.conversation = std::move(summaries);
  for (const auto& target : settings->preview_targets)
    welcome.preview_targets.push_back(target.to_message());
  co_return Control(std::move(welcome));
}

// ---- Control stream: the other requests ----

asio::awaitable<Result<std::optional<Control>>> Server::control_request(const Peer& peer,
                                                                        const Control& request) {
  using Answer = std::optional<Control>;
  // Answered before any check, so a stranger who is still pairing can test the connection as well.
  // A request without an answer returns an empty optional, and the loop then sends nothing.
  if (std::holds_alternative<Control::Ping>(request.v)) co_return Answer(Control::Pong{});
  // A certificate admitted only because pairing is open reaches nothing else.
  if (!pairings.contains(peer.fingerprint)) co_return Answer();
  // A Client refused for another one's Session likewise, until it is served.
  if (std::holds_alternative<Control::Pong>(request.v)) co_return Answer();
  bool served = co_await serves(peer);
  if (!served) co_return Answer();
  const auto& dir = settings->working_dir;

  if (auto* r = request.get_if<Control::GitLogRequest>()) {
    auto history = co_await git::history(dir, r->limit);
    if (!history) {
      kernel::log::warn(kTarget, "git: historii nelze přečíst — {:#}", history.error());
      // An unreadable history is answered with an empty one, so the Client is not left waiting for
      // a reply.
      co_return Answer(Control::GitLog{});
    }
    co_return Answer(Control::GitLog{std::move(history->branch), std::move(history->commits)});
  }
  if (std::holds_alternative<Control::GitBranchesRequest>(request.v)) {
    Control::GitBranches answer;
    auto branches = co_await git::branches(dir);
    if (branches) {
      answer.branches = std::move(branches->branches);
      answer.state = branches->state;
    } else {
      kernel::log::warn(kTarget, "git: větve nelze přečíst — {:#}", branches.error());
    }
    // Asked whether or not the branches could be read, so one failure does not hide the other
    // result.
    answer.changed = co_await git::changed_files(dir);
    co_return Answer(std::move(answer));
  }
  if (auto* r = request.get_if<Control::GitCommitRequest>()) {
    auto detail = co_await git::commit_detail(dir, r->hash);
    if (!detail) {
      kernel::log::debug(kTarget, "git: detail {} nelze přečíst — {:#}", r->hash, detail.error());
      // Carries the requested hash with no changes, so the Client can match even a failed answer
      // to its request.
      co_return Answer(Control::GitCommit{r->hash, {}, 0});
    }
    co_return Answer(Control::GitCommit{r->hash, std::move(detail->changes), detail->truncated});
  }
  if (auto* r = request.get_if<Control::GitOperationRequest>()) {
    kernel::log::info(kTarget, "git: Klient žádá {}", r->operation);
    auto outcome = co_await git::operation(dir, r->operation);
    if (outcome.success)
      kernel::log::info(kTarget, "git: {} hotovo, větev {}", r->operation, outcome.branch);
    else
      kernel::log::warn(kTarget, "git: {} neprovedeno — {}", r->operation, outcome.description);
    co_return Answer(std::move(outcome));
  }
  if (auto* r = request.get_if<Control::SkillsRequest>()) {
    // Plain file work: on the pool for blocking work, off the workers.
    auto answer = co_await kernel::runtime::blocking([&] {
      Control::SkillsState answer;
      if (r->install) {
        auto installed = skills::install(dir, r->overwrite_changed);
        if (installed) {
          answer.items = std::move(*installed);
        } else {
          kernel::log::warn(kTarget, "skills: vložení selhalo — {:#}", installed.error());
          // A failed installation still reports which skills are there, read afresh from the
          // directory.
          answer.items = skills::state(dir);
        }
      } else {
        answer.items = skills::state(dir);
      }
      return answer;
    });
    co_return Answer(std::move(answer));
  }
  if (auto* r = request.get_if<Control::PushToken>()) {
    {
      // The block ends the store lock before the Service is asked. A token that cannot be saved is
      // only logged; the answer tells whether notifications can be sent, not whether the token was
      // stored.
      auto guard = co_await store.lock();
      auto saved = co_await blocking([&] { return guard->set_push(peer.fingerprint, r->token, r->platform); });
      if (!saved)
        kernel::log::warn(kTarget, "notifications: token se nepodařilo uložit — {:#}", saved.error());
    }
    // Asked only after the store lock is released: the Service slot never nests in it.
    bool supported = service::can_notify(service_link().get());
    co_return Answer(Control::PushState{
        supported, supported ? "" : "Server nemá nakonfigurovanou Službu, upozornění nemá kdo poslat"});
  }
  // Changes what `maybe_notify` does from now on. There is no answer to it, and it runs only for a
  // paired Client that passed `serves`.
  if (auto* r = request.get_if<Control::ClientState>()) client_foreground = r->foreground;
  co_return Answer();
}

// ---- Conversation streams ----

namespace {

using kernel::messages::Conversational;
using EventReceived = kernel::runtime::Received<EventEntry>;

/// A fair coin per stream task, so neither the Client nor the broadcast starves the other.
bool coin() {
  // One generator per thread, so workers toss without a lock. Fairness is all that depends on it.
  thread_local std::minstd_rand bits{std::random_device{}()};
  return (bits() & 1u) != 0;
}

}  // namespace

// Builds one batch of stored events after `after_seq`, and adds the `Attached` frame when the
// batch reaches the end. The store lock is held throughout, so the batch, the total and `Attached`
// describe the same moment. `asked` is the number the Client first named, `after_seq` where this
// batch starts.
asio::awaitable<Result<Replay>> Server::attach(std::uint64_t after_seq,
                                               std::optional<ConversationId> conversation,
                                               std::uint64_t asked, bool exact, Bytes recycled) {
  auto guard = co_await store.lock();
  ConversationId id;
  // An unknown id leads to the last conversation or a new one, but only in the first batch. With
  // `exact` set the id is kept, so a conversation that vanished between batches gives the error
  // below and not the rest of another one.
  if (conversation && (exact || guard->get_mut(*conversation))) {
    id = *conversation;
  } else {
    auto chosen = co_await blocking([&] { return guard->last_or_create(now()); });
    if (!chosen) co_return std::move(chosen).error();
    id = *chosen;
  }
  const auto* c = guard->get_mut(id);
  if (!c) co_return Error("Konverzace zmizela");
  Replay batch;
  batch.conversation = id;
  batch.last_seq = after_seq;
  batch.bytes = std::move(recycled);
  // Empties the buffer but keeps its capacity, which is the point of handing it from batch to
  // batch.
  batch.bytes.clear();
  std::vector<std::size_t> sizes;
  // The stored frames are sent as the file holds them: no decoding, no encoding.
  auto stored = co_await blocking([&] {
    return guard->read_frames(id, after_seq, kReplayBatchFrames, kReplayBatchBytes, batch.bytes, sizes);
  });
  const std::uint64_t total = c->events.size();
  if (stored) {
    // `*stored` is the number of frames read. After event 10, four frames of a conversation with
    // 20 events put `last_seq` at 14, and the batch is not the last one.
    batch.last_seq = after_seq < total ? after_seq + *stored : after_seq;
  } else {
    // If the file could not be read, the events held in memory are encoded instead.
    for (const auto& event : c->from(after_seq)) {
      // Tested before a frame is added, so the last one may carry the batch past the byte bound,
      // and a single large event still gets through.
      if (sizes.size() >= kReplayBatchFrames || batch.bytes.size() >= kReplayBatchBytes) break;
      auto frame = store::event_frame(event);
      if (!frame) co_return std::move(frame).error();
      batch.bytes.insert(batch.bytes.end(), frame->begin(), frame->end());
      sizes.push_back(frame->size());
      batch.last_seq = event.seq;
    }
  }
  if (batch.last_seq < total) {
    batch.finished = false;
  } else {
    // The last field says whether there was anything to replay, measured from the original
    // request: with 3 events it is true for a Client that asked from 0 and false for one that
    // asked from 3.
    auto attached = Conversational(Conversational::Attached{id, total, asked < total}).to_frame();
    if (!attached) co_return std::move(attached).error();
    batch.bytes.insert(batch.bytes.end(), attached->begin(), attached->end());
    sizes.push_back(attached->size());
    // Also corrects a Client whose number lies past the end: asking from 5 where 3 events exist
    // puts the cursor at 3, so event 4 is not filtered out later.
    batch.last_seq = total;
    batch.finished = true;
  }
  // The frames point into `batch.bytes`, so they are made only now, after the last insert; growing
  // the vector earlier would have left them dangling. Moving the batch keeps its storage and thus
  // the pointers.
  batch.frames.reserve(sizes.size());
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    batch.frames.emplace_back(batch.bytes.data() + at, size);
    at += size;
  }
  co_return batch;
}

// Sends the stored events after `after_seq` up to the current end and leaves `state` attached
// there. The store is locked per batch, not for the whole replay, so other work gets in between.
// Events added meanwhile are picked up by the next batch.
asio::awaitable<Result<void>> Server::replay(kernel::stream::Writer& writer, StreamState& state,
                                             std::uint64_t after_seq,
                                             std::optional<ConversationId> conversation) {
  std::uint64_t asked = after_seq;
  bool exact = false;
  // One buffer for every batch and one write per batch: a frame per write
  // costs the transport far more, and the memory stays that of one batch.
  // Small batches (many short events) are joined up to the byte bound first.
  Bytes buffer, joined;
  for (;;) {
    auto batch = co_await attach(after_seq, conversation, asked, exact, std::move(buffer));
    if (!batch) co_return std::move(batch).error();
    // Attached from the first batch on: a failed write still leaves the
    // cursor at what was built, and the next batch continues from it.
    state.attached = batch->conversation;
    state.cursor = batch->last_seq;
    // A batch that is large enough or the last goes out directly, without a copy, provided nothing
    // is waiting in `joined`. Otherwise it is appended behind what waits, which keeps the order.
    // With a bound of 100 bytes, batches of 40, 40 and 30 leave as one write of 110.
    const bool whole = joined.empty() && (batch->finished || batch->bytes.size() >= kReplayBatchBytes);
    if (!whole) joined.insert(joined.end(), batch->bytes.begin(), batch->bytes.end());
    if (whole || batch->finished || joined.size() >= kReplayBatchBytes) {
      if (auto w = co_await writer.send(whole ? batch->bytes : joined); !w) co_return std::move(w).error();
      joined.clear();
    }
    if (batch->finished) co_return kernel::success();
    after_seq = batch->last_seq;
    conversation = batch->conversation;
    // From the second batch on the conversation is fixed to the one the first batch chose.
    exact = true;
    buffer = std::move(batch->bytes);
  }
}

// Recognises a prompt or decision the Client sends a second time, for example after a lost
// connection. False means the message is new and the caller must carry it out. True means it is
// dealt with, including the repeated answer if one was due.
asio::awaitable<Result<bool>> Server::answer_repeat(StreamState& state, kernel::stream::Writer& writer,
                                                    const Conversational& message, std::uint64_t content) {
  using Msg = Conversational;
  if (!state.attached) co_return false;
  std::optional<std::uint64_t> answer;
  Result<Bytes> frame = Bytes{};
  {
    auto guard = co_await store.lock();
    const auto* c = guard->get_mut(*state.attached);
    if (!c) co_return false;
    if (const auto* p = message.get_if<Msg::Prompt>()) {
      auto repeat = c->repeat_of(p->request_id, p->text, p->attachment_count, content, state.sender, now());
      if (!repeat) co_return false;
      answer = repeat->answer_seq;
      kernel::log::debug(kTarget, "conversation: Prompt {} už přijat, znovu se nebere", p->request_id);
    } else if (const auto* d = message.get_if<Msg::ApprovalDecision>()) {
      // Only a decision for an approval no longer open that was resolved
      // before; any other is recorded as it comes.
      auto resolved = c->resolved_approvals.find(d->approval_id);
      if (c->open_approvals.contains(d->approval_id) || resolved == c->resolved_approvals.end())
        co_return false;
      answer = resolved->second;
      kernel::log::debug(kTarget, "conversation: schválení {} už rozhodnuto, znovu se nebere", d->approval_id);
    } else {
      co_return false;
    }
    // An answer past the cursor reaches this stream in order anyway.
    if (*answer == 0 || *answer > state.cursor || *answer > c->events.size()) co_return true;
    // Events are numbered from 1 and the vector from 0, so answer 7 is found at index 6. The test
    // above has ruled out 0 and numbers past the end.
    frame = store::event_frame(c->events[*answer - 1]);
  }
  // The frame was built under the lock and is written after it, so a slow Client does not hold the
  // store.
  if (!frame) co_return std::move(frame).error();
  auto w = co_await writer.send(*frame);
  if (!w) co_return std::move(w).error();
  co_return true;
}

// Takes a prompt whose images have all arrived. Their content is part of what makes it a repeat,
// so it cannot be tested sooner. The caller has made sure that the stream is attached.
asio::awaitable<Result<void>> Server::take_prompt(StreamState& state, kernel::stream::Writer& writer,
                                                  attachments::Draft draft) {
  const auto count = static_cast<std::uint32_t>(draft.attachments.size());
  Conversational asked(Conversational::Prompt{draft.text, count, draft.request_id, draft.plan, "", ""});
  auto repeat = co_await answer_repeat(state, writer, asked, draft.content);
  if (!repeat) co_return std::move(repeat).error();
  if (!*repeat) co_return co_await receive_prompt(*state.attached, std::move(draft));
  // The images of a repeated prompt were stored a second time and nothing will refer to them, so
  // they are deleted.
  co_await drop_images(std::move(draft.attachments));
  co_return kernel::success();
}

asio::awaitable<void> Server::drop_images(std::vector<std::string> paths) {
  co_await blocking([&] {
    // Failures are ignored, a file already gone among them: a leftover image must not make the
    // prompt fail.
    std::error_code ignored;
    for (const auto& path : paths) std::filesystem::remove(path, ignored);
    return kernel::success();
  });
}

asio::awaitable<Result<void>> Server::resolve_approval(ConversationId id, std::uint32_t approval_id,
                                                       bool allow, bool remember) {
  // Recorded whether or not the approval is open: the Client's word is kept.
  kernel::messages::EventKind resolved =
      kernel::messages::EventKind::ApprovalResolved{approval_id, allow};
  // Stored before the agent is told. If the write fails the agent gets no decision, so it does not
  // act on one that the history lacks.
  auto written = co_await write_and_emit(id, std::move(resolved));
  if (!written) co_return std::move(written).error();
  auto guard = co_await agent.lock();
  co_return guard->send(agent::ToAgent::Approval{approval_id, allow, remember});
}

// Carries out one Client message. An error returned here ends the stream; a refusal the Client
// should read goes to the Control stream and the stream goes on.
asio::awaitable<Result<void>> Server::process(Conversational message, StreamState& state,
                                              attachments::Collector& collector,
                                              kernel::stream::Writer& writer) {
  using Msg = Conversational;
  if (auto* m = message.get_if<Msg::Attach>())
    co_return co_await replay(writer, state, m->after_seq, m->conversation);

  if (auto* m = message.get_if<Msg::Prompt>()) {
    AgentOptions chosen{allowed(m->model, kModels, "model"),
                        allowed(m->effort, kEfforts, "stupeň úsilí")};
    {
      // Set even when the prompt is refused below: they hold for later prompts.
      auto guard = co_await agent_options.lock();
      *guard = std::move(chosen);
    }
    if (!state.attached) {
      co_await send_error(ErrorCode::ProtocolViolation, "Prompt před Attach");
      co_return kernel::success();
    }
    // One with images is known only by them, once they are all here.
    if (m->attachment_count == 0) {
      auto repeat = co_await answer_repeat(state, writer, message);
      if (!repeat) co_return std::move(repeat).error();
      if (*repeat) co_return kernel::success();
    }
    auto draft = collector.begin_attachment(m->request_id, m->text, m->attachment_count, m->plan);
    // No draft yet means that images are still to come; the `PromptChunk` branch below completes
    // it.
    if (!draft) co_return kernel::success();
    // `repeat_of` compares the sender too, so it has to be filled in before the prompt goes on.
    draft->sender = state.sender;
    co_return co_await receive_prompt(*state.attached, std::move(*draft));
  }

  if (auto* m = message.get_if<Msg::PromptChunk>()) {
    if (!state.attached) {
      co_await send_error(ErrorCode::ProtocolViolation, "část přílohy před Attach");
      co_return kernel::success();
    }
    // Four outcomes are possible: an error, which ends the stream; a rejection, which is reported
    // and leaves the stream open; a finished draft, which is taken as a prompt; or none of these,
    // which waits for more chunks.
    auto progress = collector.chunk(m->request_id, m->order, m->data, m->end);
    if (!progress) co_return std::move(progress).error();
    if (auto* rejected = std::get_if<attachments::Rejection>(&*progress)) {
      std::string text(attachments::rejection_text(*rejected));
      kernel::log::warn(kTarget, "attachment: {}", text);
      co_await send_error(*rejected == attachments::Rejection::NotImage ? ErrorCode::DocumentUnreadable
                                                                        : ErrorCode::ProtocolViolation,
                          std::move(text));
      co_return kernel::success();
    }
    if (auto* draft = std::get_if<attachments::Draft>(&*progress)) {
      draft->sender = state.sender;
      co_return co_await take_prompt(state, writer, std::move(*draft));
    }
    co_return kernel::success();
  }

  if (auto* m = message.get_if<Msg::ApprovalDecision>()) {
    if (!state.attached) co_return kernel::success();
    // Tested before anything is recorded, so a repeated decision neither adds a second event nor
    // reaches the agent again.
    auto repeat = co_await answer_repeat(state, writer, message);
    if (!repeat) co_return std::move(repeat).error();
    if (*repeat) co_return kernel::success();
    co_return co_await resolve_approval(*state.attached, m->approval_id, m->allow, m->remember);
  }

  if (message.get_if<Msg::Interrupt>()) {
    if (!state.attached) co_return kernel::success();
    ConversationId id = *state.attached;
    bool alive;
    {
      // The state is read under the same lock that covers the send, so both concern the same host.
      auto guard = co_await agent.lock();
      alive = guard->has_host() && !guard->unavailable();
      (void)guard->send(agent::ToAgent::Interrupt{hex(id)});
    }
    // A live host answers with its own `interrupted`; otherwise nobody
    // would end the turn, so it ends here.
    if (alive) co_return kernel::success();
    kernel::messages::EventKind interrupted = kernel::messages::EventKind::Interrupted{};
    auto written = co_await write_and_emit(id, std::move(interrupted));
    if (!written) co_return std::move(written).error();
    co_return co_await finish_turn(id);
  }

  if (auto* m = message.get_if<Msg::NewConversation>()) {
    ConversationId id;
    {
      auto guard = co_await store.lock();
      auto made = co_await blocking([&] { return guard->create(now()); });
      if (!made) co_return std::move(made).error();
      id = *made;
    }
    if (!m->topic.empty()) {
      kernel::messages::EventKind topic = kernel::messages::EventKind::ConversationTopic{m->topic};
      // Written before this stream attaches, as event 1 of the new conversation.
      auto written = co_await write_and_emit(id, std::move(topic));
      if (!written) co_return std::move(written).error();
    }
    // The topic event reaches this stream through its subscription, after this answer.
    state.attached = id;
    // With the cursor at 0 the topic event passes the filter in `conversation_stream`.
    state.cursor = 0;
    auto frame = Msg(Msg::Attached{id, 0, false}).to_frame();
    if (!frame) co_return std::move(frame).error();
    co_return co_await writer.send(*frame);
  }

  if (auto* m = message.get_if<Msg::ListConversations>()) {
    Result<Bytes> frame = Bytes{};
    {
      auto guard = co_await store.lock();
      // Collected and encoded under the lock, sent after it is released.
      Msg::ConversationList list;
      list.request_id = m->request_id;
      // The store's map keeps the ids in byte order.
      for (const auto& [id, c] : guard->conversations) list.conversation.push_back(c.summary());
      frame = Msg(std::move(list)).to_frame();
    }
    if (!frame) co_return std::move(frame).error();
    co_return co_await writer.send(*frame);
  }

  if (auto* m = message.get_if<Msg::CancelQueuedPrompt>()) {
    if (!state.attached) co_return kernel::success();
    auto guard = co_await store.lock();
    // The result is ignored: a prompt that has already started or is unknown is not an error for
    // the Client.
    if (auto* c = guard->get_mut(*state.attached)) (void)c->cancel_prompt(m->request_id, now());
    co_return kernel::success();
  }

  kernel::log::debug(kTarget, "conversation: {} sem od Klienta nepatří", message.debug());
  co_return kernel::success();
}

asio::awaitable<Result<void>> Server::conversation_stream(std::shared_ptr<Server> server,
                                                          kernel::stream::Writer writer,
                                                          kernel::stream::Reader reader, Peer peer) {
  // Subscribed before the first frame is read, so nothing written after an
  // Attach's replay was built can slip past this stream.
  auto events = server->events.subscribe();
  attachments::Collector collector(server->settings->state_dir);
  // Shared by the two lambdas below. They run one at a time within this coroutine, so it needs no
  // lock.
  StreamState state;
  // Never 0, which stands for a sender not known.
  state.sender = kernel::conversation::sender_of(peer.fingerprint);

  // One broadcast entry: forwarded when it is new in the attached conversation.
  auto forward = [&](EventReceived& got) -> asio::awaitable<Result<bool>> {
    // False ends the stream in good order, an error ends it as failed, true goes on. `handle` uses
    // the same convention.
    if (got.is_closed()) co_return false;
    if (got.is_lagged()) {
      kernel::log::warn(kTarget, "conversation: proud zaostal o {} událostí, dorovnávám", got.missed());
      if (!state.attached) co_return true;
      // The missed events come from the store, from the cursor on: no gap, no repeat.
      auto r = co_await server->replay(writer, state, state.cursor, state.attached);
      if (!r) co_return std::move(r).error();
      co_return true;
    }
    if (!got.has_value()) co_return true;
    const auto& [id, event] = got.value();
    // Drops other conversations and events the replay has already sent. With the cursor at 12,
    // entries 11 and 12 are skipped and 13 goes out.
    if (!state.attached || id != *state.attached || event->seq <= state.cursor) co_return true;
    state.cursor = event->seq;
    auto frame = store::event_frame(*event);
    if (!frame) co_return std::move(frame).error();
    auto w = co_await writer.send(*frame);
    if (!w) co_return std::move(w).error();
    co_return true;
  };
  // One Client frame: false at the stream's clean end.
  auto handle = [&](Result<std::optional<kernel::stream::Frame>>& next) -> asio::awaitable<Result<bool>> {
    if (!next) co_return std::move(next).error();
    if (!*next) co_return false;
    auto message = Conversational::from_body((*next)->kind, (*next)->body);
    if (!message) {
      kernel::log::debug(kTarget, "conversation: {:#}", message.error());
      // An unreadable message is skipped; the frames after it are still handled.
      co_return true;
    }
    auto r = co_await server->process(std::move(*message), state, collector, writer);
    if (!r) co_return std::move(r).error();
    // Errors of this stream go to the Control stream: while they wait
    // unwritten there, this stream reads nothing more either.
    co_await server->session_room();
    co_return true;
  };

  for (;;) {
    // Tested again on each turn, so a stream of an older channel ends at its next event or frame
    // once another channel holds the Session.
    bool served = co_await server->serves(peer);
    if (!served) co_return kernel::Error("Relaci drží jiný kanál");
    bool events_first = coin();
    if (events_first) {
      // Half of the turns look for a waiting event before reading from the Client, so a Client
      // that keeps sending cannot crowd out the events.
      auto got = events.try_recv();
      if (!got.is_empty()) {
        auto r = co_await forward(got);
        if (!r) co_return std::move(r).error();
        if (!*r) co_return kernel::success();
        continue;
      }
    }
    auto [frame, entry] = co_await kernel::runtime::select(reader.next(), events.recv());
    // Both may have completed: each is handled, the coin deciding which first.
    for (int turn = 0; turn < 2; ++turn) {
      // With `events_first`, turn 0 takes the event and turn 1 the frame; otherwise the other way
      // round. A side that has not completed is passed over.
      bool take_event = (turn == 0) == events_first;
      if (take_event && entry) {
        auto r = co_await forward(*entry);
        if (!r) co_return std::move(r).error();
        if (!*r) co_return kernel::success();
      } else if (!take_event && frame) {
        auto r = co_await handle(*frame);
        if (!r) co_return std::move(r).error();
        if (!*r) co_return kernel::success();
      }
    }
  }
}

// ---- Prompts and the queue ----

asio::awaitable<Result<void>> Server::receive_prompt(ConversationId id, attachments::Draft prompt) {
  // Demo mode bypasses the agent, the disk check and the queue altogether.
  if (settings->demo) co_return co_await reply_from_guide(id, std::move(prompt));

  bool available;
  {
    // The same test as the queue's: a prompt taken here is one it will start.
    auto guard = co_await agent.lock();
    available = guard->is_alive() && !guard->unavailable();
  }
  if (!available) {
    co_await refuse_unavailable();
    co_return kernel::success();
  }
  // Checked before anything is queued. If the free space is unknown the prompt is taken.
  if (auto free = free_space_of(settings->state_dir); free && *free < kMinFreeSpace) {
    std::string text = fmt::format("na disku zbývá {} MB", *free / 1048576);
    co_await send_error(ErrorCode::ServerDiskFull, std::move(text));
    co_return kernel::success();
  }
  kernel::conversation::QueuedPrompt queued{std::move(prompt.text), std::move(prompt.attachments),
                                            prompt.request_id, prompt.plan, prompt.content, prompt.sender};
  {
    // One lock covers the repeat test, the queueing and the storing, so two streams finishing the
    // same prompt cannot both pass the test.
    auto guard = co_await store.lock();
    auto* c = guard->get_mut(id);
    if (!c) co_return Error("Konverzace zmizela");
    // The same prompt finished on two streams at once: the later one goes.
    if (c->repeat_of(queued.request_id, queued.text, static_cast<std::uint32_t>(queued.attachments.size()),
                     queued.content, queued.sender, now())) {
      // Released before the images are deleted, so nobody waits for the store during that file
      // work.
      guard.unlock();
      co_await drop_images(std::move(queued.attachments));
      co_return kernel::success();
    }
    // Kept for the case that an event cannot be stored; the queue then returns to exactly this
    // state.
    auto before = c->queue;
    auto made = c->queue_prompt(queued, now());
    for (const auto& event : made)
      if (auto r = co_await store_and_emit(*guard, id, event); !r) {
        // Not stored: the queue goes back to what it was and the Client hears why.
        if (auto* back = guard->get_mut(id)) back->queue = std::move(before);
        guard.unlock();
        co_await refuse_unstored(r.error());
        co_return kernel::success();
      }
  }
  // Starts the prompt if the conversation is free; otherwise it stays queued until `finish_turn`
  // comes round to it.
  auto started = co_await advance_queue(id);
  if (!started) co_return started;
  // Still waiting in an idle conversation: the host went between the check
  // above and the queue. Refused here rather than left waiting unseen.
  bool refused = false;
  {
    auto guard = co_await store.lock();
    if (auto* c = guard->get_mut(id); c && !c->current) {
      // Found by comparing with the copy made above, since the queue may have changed while the
      // lock was free.
      auto it = std::find(c->queue.begin(), c->queue.end(), queued);
      if (it != c->queue.end()) {
        c->queue.erase(it);
        refused = true;
      }
    }
  }
  if (refused) co_await refuse_unavailable();
  co_return kernel::success();
}

asio::awaitable<void> Server::refuse_unavailable() {
  // Asks for the reason separately; it may have vanished since the check if the host came back,
  // hence the general text.
  auto reason = co_await agent_unavailable_reason();
  co_await send_error(ErrorCode::AgentUnavailable, reason.value_or("Agent není k dispozici"));
}

asio::awaitable<void> Server::refuse_unstored(const Error& why) {
  kernel::log::warn(kTarget, "conversation: Prompt nelze uložit: {:#}", why);
  co_await send_error(ErrorCode::ServerDiskFull, fmt::format("Prompt nelze uložit: {:#}", why));
}

// Answers a prompt from the built-in guide. It writes the same kinds of events that a real turn
// leaves: the acceptance, one text event per paragraph, then the end of the turn. A Client needs
// no special handling for it, and the pauses spread the events out.
asio::awaitable<Result<void>> Server::reply_from_guide(ConversationId id, attachments::Draft prompt) {
  std::string answer = kernel::guide::reply_to_prompt(prompt.text, false);
  using Kind = kernel::messages::EventKind;
  // Event kinds are built before each co_await: g++ 12 mishandles aggregate
  // temporaries inside one.
  Kind accepted_kind = Kind::PromptAccepted{prompt.text, prompt.request_id, 0};
  // A write that fails stops the answer; the Client hears why.
  auto accepted = co_await write_and_emit(id, std::move(accepted_kind), prompt.sender);
  if (!accepted) {
    co_await refuse_unstored(accepted.error());
    co_return kernel::success();
  }
  co_await kernel::runtime::sleep_for(kDemoPause);
  for (auto& paragraph : by_paragraphs(answer)) {
    Kind delta = Kind::TextDelta{std::move(paragraph)};
    auto written = co_await write_and_emit(id, std::move(delta));
    if (!written) {
      co_await refuse_unstored(written.error());
      co_return kernel::success();
    }
    co_await kernel::runtime::sleep_for(kDemoParagraphPause);
  }
  Kind finished_kind = Kind::TurnFinished{"Ukázkový režim"};
  auto finished = co_await write_and_emit(id, std::move(finished_kind));
  if (!finished) co_await refuse_unstored(finished.error());
  co_return kernel::success();
}

// Starts the next waiting prompt of a conversation if the agent can take one and the conversation
// yields one. It is called after a prompt is queued, after a turn ends and when a host becomes
// ready. The acceptance is stored before the agent gets the prompt.
asio::awaitable<Result<void>> Server::advance_queue(ConversationId id) {
  {
    // A prompt started now would go to a dead host: it waits for the next Ready.
    auto guard = co_await agent.lock();
    if (!guard->is_alive() || guard->unavailable()) co_return kernel::success();
  }
  kernel::conversation::QueuedPrompt prompt;
  // Repeats only after a failed store: that prompt is removed and the next one tried, so one
  // failure does not block the queue.
  for (;;) {
    std::optional<Error> unstored;
    {
      auto guard = co_await store.lock();
      auto* c = guard->get_mut(id);
      if (!c) co_return Error("Konverzace zmizela");
      auto taken = c->take_prompt(now());
      // Nothing to start now is a normal result, not an error.
      if (!taken) co_return kernel::success();
      auto r = co_await store_and_emit(*guard, id, taken->event);
      if (r) {
        prompt = std::move(taken->prompt);
        break;
      }
      // Its acceptance is not stored, so it is not started: it leaves the
      // queue with an error to the Client rather than wait there unseen.
      if (auto* back = guard->get_mut(id)) {
        // Undone only if the conversation still runs this very prompt, so that no other turn is
        // cleared.
        if (back->current && *back->current == taken->prompt) {
          back->current.reset();
          back->running_since.reset();
        }
        if (!back->queue.empty() && back->queue.front() == taken->prompt) back->queue.pop_front();
      }
      unstored = std::move(r).error();
    }
    // Sent after the store lock is released, since reporting waits for the Session.
    co_await refuse_unstored(*unstored);
  }
  // Read at the start of the turn, not when the prompt was queued: a waiting prompt runs with the
  // model and effort chosen last.
  AgentOptions options;
  {
    auto guard = co_await agent_options.lock();
    options = *guard;
  }
  auto guard = co_await agent.lock();
  co_return guard->send(agent::ToAgent::Prompt{hex(id), prompt.request_id, std::move(prompt.text),
                                               std::move(prompt.attachments), prompt.plan,
                                               std::move(options.model), std::move(options.effort)});
}

// ---- Events ----

asio::awaitable<Result<void>> Server::store_and_emit(store::Store& s, const ConversationId& id,
                                                     const Event& event) {
  // Stores an event the conversation model has already made and broadcasts it. The caller must
  // hold the store lock, which keeps broadcast order equal to numbering. Unlike `write_and_emit`
  // it neither notifies nor reports the state, as both would need that lock.
  auto frame = kernel::messages::Conversational(event).to_frame();
  if (!frame) co_return std::move(frame).error();
  auto stored = co_await blocking([&] { return s.append_ready_frame(id, *frame); });
  if (!stored) co_return std::move(stored);
  // The store may have shortened the event to fit a frame: send what it kept.
  auto kept = std::make_shared<const Event>(event);
  // Numbers start at 1, so event `seq` lies at index `seq - 1`; the range is tested before the
  // stored version is used.
  if (auto* c = s.get_mut(id); c && event.seq >= 1 && event.seq <= c->events.size())
    kept = std::make_shared<const Event>(c->events[event.seq - 1]);
  events.send(EventEntry{id, std::move(kept)});
  co_return kernel::success();
}

// Records a new event and tells whoever is concerned: the conversation streams through the
// broadcast, the phone through a notification, Control streams through a state report. When
// storing fails, none of these happens.
asio::awaitable<Result<Event>> Server::write_and_emit(ConversationId id,
                                                      kernel::messages::EventKind kind, std::uint64_t sender) {
  std::shared_ptr<const Event> written;
  {
    auto guard = co_await store.lock();
    auto event = co_await blocking([&] { return guard->write_event(id, std::move(kind), now(), sender); });
    if (!event) co_return std::move(event).error();
    written = std::make_shared<const Event>(std::move(*event));
    // Sent before the lock goes, so one conversation's events reach the
    // broadcast in the order of their numbers.
    events.send(EventEntry{id, written});
  }
  // Both calls lock the store themselves, so they come after the block that held it.
  co_await maybe_notify(written->kind);
  co_await report_state();
  co_return *written;
}

// Only an approval request and a finished turn lead to a notification. It is sent to every stored
// push target, unless the Client is in the foreground.
asio::awaitable<void> Server::maybe_notify(kernel::messages::EventKind kind) {
  using kernel::service::NotificationKind;
  std::optional<NotificationKind> notification;
  if (kind.get_if<kernel::messages::EventKind::ApprovalRequest>()) notification = NotificationKind::Approval;
  if (kind.get_if<kernel::messages::EventKind::TurnFinished>()) notification = NotificationKind::Completed;
  if (!notification) co_return;
  auto name = kernel::service::name_of(*notification);
  if (client_foreground) {
    kernel::log::info(kTarget, "notifications: {} se neposílá, uživatel se dívá", name);
    co_return;
  }
  std::vector<std::pair<std::string, std::uint32_t>> targets;
  {
    auto guard = co_await store.lock();
    // Copied out, so the Service slot is not touched while the store is locked.
    targets = guard->push_targets();
  }
  if (targets.empty()) {
    kernel::log::info(kTarget, "notifications: {} nemá komu — žádné zařízení neohlásilo token", name);
    co_return;
  }
  kernel::log::info(kTarget, "notifications: posílám {} na {} zařízení", name, targets.size());
  // Held through the loop, so the link cannot vanish between two targets. It may be null, which
  // `notify` handles by logging.
  auto link = service_link();
  for (const auto& [token, platform] : targets) service::notify(link.get(), token, platform, *notification);
}

// Sums up the state over all conversations and broadcasts it to the Control streams. Two
// conversations with one and two open approvals give 3, and the id named is that of the first in
// map order.
asio::awaitable<void> Server::report_state() {
  Control::ServerState state;
  {
    auto guard = co_await store.lock();
    std::uint64_t t = now();
    // Kept by the conversation model as events are made: no walk over history.
    for (const auto& [id, c] : guard->conversations) {
      std::size_t waiting = c.live_approvals(t);
      if (waiting > 0) {
        state.pending_approvals += static_cast<std::uint32_t>(waiting);
        if (state.pending_conversation.empty()) state.pending_conversation = hex(id);
      }
      if (c.current && c.running_tool) state.activity = *c.running_tool;
    }
  }
  // Asked after the block above, because `agent_state` locks the store again.
  state.agent_state = co_await agent_state();
  auto frame = Control(std::move(state)).to_frame();
  if (!frame) co_return;
  control_frames.send(std::move(*frame));
}

// ---- Agent loop ----

asio::awaitable<void> Server::agent_loop(std::shared_ptr<Server> server,
                                         agent::EventReceiver events) {
  // Messages are handled strictly one after another, so a text is stored before the end of its
  // turn. A message that fails is logged and the loop goes on, or the agent would fall silent for
  // every conversation.
  for (;;) {
    auto message = co_await events.recv();
    if (!message) co_return;
    auto handled = co_await server->agent_message(std::move(*message));
    if (!handled) kernel::log::warn(kTarget, "agent: zprávu nelze zpracovat: {:#}", handled.error());
  }
}

// Turns one message of the agent into events and queue steps. `Ready` and `Unavailable` concern
// the host and are dealt with first; the rest belong to one conversation and mostly become one
// event.
asio::awaitable<Result<void>> Server::agent_message(agent::FromAgent message) {
  using Kind = kernel::messages::EventKind;
  using From = agent::FromAgent;

  if (auto* ready = std::get_if<From::Ready>(&message)) {
    kernel::log::info(kTarget, "agent: hostitel připraven ({})", ready->version);
    {
      // Marked before the queues are advanced: `advance_queue` asks the agent whether it is usable
      // and would otherwise start nothing.
      auto guard = co_await agent.lock();
      guard->mark_ready();
    }
    // Prompts that waited for the new host start now.
    std::vector<ConversationId> ids;
    {
      auto guard = co_await store.lock();
      // The ids are copied, since `advance_queue` locks the store for itself.
      for (const auto& [id, c] : guard->conversations) ids.push_back(id);
    }
    // The first error is kept for the caller, while the remaining conversations still get their
    // turn.
    Result<void> first;
    for (const auto& id : ids)
      if (auto r = co_await advance_queue(id); !r && first.ok()) first = std::move(r);
    co_await report_state();
    co_return first;
  }

  if (auto* gone = std::get_if<From::Unavailable>(&message)) {
    // The host ending because the Server stops is the stop's own doing.
    if (stopping)
      kernel::log::debug(kTarget, "agent: nedostupný — {}", gone->reason);
    else
      kernel::log::warn(kTarget, "agent: nedostupný — {}", gone->reason);
    bool host_gone;
    {
      auto guard = co_await agent.lock();
      guard->mark_unavailable(gone->reason);
      // Gone: the newest host process has exited (not an older one, and not a
      // running host that only reports the agent unavailable).
      host_gone = (gone->host == 0 || gone->host == guard->generation()) && guard->host_exited();
    }
    // Done before the restart, so that turns of the old host are closed by the time a new one can
    // report ready.
    Result<void> first = co_await end_running_turns(gone->reason);
    if (host_gone && !stopping) {
      bool restarted;
      {
        auto guard = co_await agent.lock();
        restarted = guard->restart();
      }
      // Without a successful restart no note is written, and the conversations show just the
      // failure.
      if (restarted) {
        std::string note(kRestartNote);
        if (auto r = co_await note_to_all(std::move(note)); !r && first.ok()) first = std::move(r);
      }
    }
    co_await report_state();
    co_return first;
  }

  // Every other message names its conversation; a malformed id drops it silently.
  auto named = std::visit(
      [](const auto& m) -> std::optional<ConversationId> {
        // Chosen at compile time: message types with a `conversation` field yield its id, the
        // others nothing.
        if constexpr (requires { m.conversation; }) return conversation_from_hex(m.conversation);
        else return std::nullopt;
      },
      static_cast<const From::variant&>(message));
  if (!named) co_return kernel::success();
  ConversationId id = *named;

  std::optional<Kind> kind;
  bool ends_turn = false;
  if (auto* m = std::get_if<From::Text>(&message)) {
    kind = Kind::TextDelta{m->text};
  } else if (auto* m = std::get_if<From::ToolStart>(&message)) {
    kind = Kind::ToolStarted{m->name, m->detail};
  } else if (auto* m = std::get_if<From::ToolEnd>(&message)) {
    kind = Kind::ToolFinished{m->exit_code, m->output};
  } else if (auto* m = std::get_if<From::ApprovalRequest>(&message)) {
    // An approval gets at least one second: at time 1000 a limit of 0 expires at 1001. Sums that
    // would overflow stop at the largest value instead of wrapping round to a time long past.
    std::uint64_t in = std::max<std::uint64_t>(m->expires_in_s, 1);
    std::uint64_t t = now();
    std::uint64_t expires = t > UINT64_MAX - in ? UINT64_MAX : t + in;
    kind = Kind::ApprovalRequest{m->approval_id, m->description, expires};
  } else if (auto* m = std::get_if<From::TurnEnd>(&message)) {
    kind = Kind::TurnFinished{m->summary};
    ends_turn = true;
  } else if (std::holds_alternative<From::Interrupted>(message)) {
    kind = Kind::Interrupted{};
    ends_turn = true;
  } else if (auto* m = std::get_if<From::Error>(&message)) {
    kind = Kind::AgentError{m->code, m->description};
    ends_turn = true;
  } else if (auto* m = std::get_if<From::Port>(&message)) {
    kind = Kind::SystemNote{m->opened ? fmt::format("Aplikace naslouchá na portu {}", m->port)
                                      : fmt::format("Aplikace na portu {} skončila", m->port)};
  } else if (auto* m = std::get_if<From::OwnTurn>(&message)) {
    // Its own turn ends no prompt's turn: framed by notes, so that what it says
    // never runs into a prompt's answer.
    kind = Kind::SystemNote{std::string(m->ended ? kernel::conversation::kOwnTurnEndNote
                                                 : kernel::conversation::kOwnTurnNote)};
  }
  if (!kind) co_return kernel::success();
  // Stored before the turn is finished, so the closing event comes ahead of the acceptance of the
  // next prompt.
  auto written = co_await write_and_emit(id, std::move(*kind));
  if (!written) co_return std::move(written).error();
  if (ends_turn) co_return co_await finish_turn(id);
  co_return kernel::success();
}

// Closes the turns that were running when the agent became unavailable, each with an error event
// that carries the reason. The ids are collected first, because writing and finishing lock the
// store themselves.
asio::awaitable<Result<void>> Server::end_running_turns(std::string reason) {
  std::vector<ConversationId> running;
  {
    auto guard = co_await store.lock();
    for (const auto& [id, c] : guard->conversations)
      if (c.current) running.push_back(id);
  }
  // Every running turn ends, even past a failure: none may wait for a dead host.
  Result<void> first;
  for (const auto& id : running) {
    kernel::messages::EventKind failed =
        kernel::messages::EventKind::AgentError{static_cast<std::uint32_t>(ErrorCode::AgentFailed), reason};
    auto written = co_await write_and_emit(id, std::move(failed));
    if (!written && first.ok()) first = Result<void>(std::move(written).error());
    // Runs even if the event could not be written, or the conversation would stay marked as busy
    // and its queue would stand still.
    if (auto r = co_await finish_turn(id); !r && first.ok()) first = std::move(r);
  }
  co_return first;
}

// Adds the same note to each conversation and, unlike `end_running_turns`, stops at the first
// failure: a missing note leaves nothing stuck.
asio::awaitable<Result<void>> Server::note_to_all(std::string text) {
  std::vector<ConversationId> ids;
  {
    auto guard = co_await store.lock();
    for (const auto& [id, c] : guard->conversations) ids.push_back(id);
  }
  for (const auto& id : ids) {
    kernel::messages::EventKind note = kernel::messages::EventKind::SystemNote{text};
    auto written = co_await write_and_emit(id, std::move(note));
    if (!written) co_return std::move(written).error();
  }
  co_return kernel::success();
}

// Frees the conversation and starts its next prompt. The order is needed, since the running turn
// has to be cleared before another can be taken. The state is reported after that, so it already
// shows the new turn, and it goes out even when starting failed.
asio::awaitable<Result<void>> Server::finish_turn(ConversationId id) {
  {
    auto guard = co_await store.lock();
    if (auto* c = guard->get_mut(id)) c->finish_processing();
  }
  auto started = co_await advance_queue(id);
  co_await report_state();
  co_return started;
}

}  // namespace server::session
