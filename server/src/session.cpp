#include "server/src/session.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/platform.hpp"

#include <fmt/format.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <cstdlib>

namespace server::session {

namespace {

constexpr std::string_view kTarget = "server::session";

using kernel::Error;
using kernel::messages::AgentState;
using kernel::messages::Control;
using kernel::messages::ErrorCode;

}  // namespace

// ---- Control stream queue ----

bool ControlSender::send(Bytes frame) {
  if (!valid()) return false;
  return tx_.send(Outgoing{std::move(frame), false}).ok();
}

bool ControlSender::send_report(Bytes frame) {
  if (!valid()) return false;
  // Counted before the push so the writer never sees a report it cannot uncount.
  if (reports_->fetch_add(1) >= kReportBacklog) {
    reports_->fetch_sub(1);
    return false;
  }
  if (tx_.send(Outgoing{std::move(frame), true}).ok()) return true;
  reports_->fetch_sub(1);
  return false;
}

bool ControlSender::is_closed() const { return !valid() || tx_.is_closed(); }

asio::awaitable<std::optional<Bytes>> ControlReceiver::recv() {
  auto item = co_await rx_.recv();
  if (!item) co_return std::nullopt;
  if (item->report) reports_->fetch_sub(1);
  co_return std::move(item->frame);
}

ControlQueue ControlQueue::make() {
  auto [tx, rx] = kernel::runtime::unbounded_channel<Outgoing>();
  auto reports = std::make_shared<std::atomic<std::size_t>>(0);
  ControlQueue q;
  q.sender.tx_ = std::move(tx);
  q.sender.reports_ = reports;
  q.receiver.rx_ = std::move(rx);
  q.receiver.reports_ = std::move(reports);
  return q;
}

// ---- Records ----

std::string Session::debug() const {
  return fmt::format("Session {{ name: \"{}\", fingerprint: \"{}\", link_kind: {} }}", name,
                     short_fingerprint(fingerprint), kernel::messages::name_of(link_kind));
}

std::string PairingOffer::debug() const {
  return fmt::format("PairingOffer {{ expires_unix: {} }}", expires_unix);
}

// ---- Free functions ----

std::optional<std::uint64_t> free_space(const std::filesystem::path& path) {
  auto free = kernel::platform::free_space(path);
  if (!free) return std::nullopt;
  return *free;
}

std::uint64_t now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string short_fingerprint(std::string_view fingerprint) {
  return std::string(fingerprint.substr(0, 16));
}

bool tokens_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Every byte of the longer one is looked at, so the time says nothing of where they differ.
  std::size_t n = std::max(a.size(), b.size());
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

std::chrono::steady_clock::duration Server::uptime() const {
  return std::chrono::steady_clock::now() - started;
}

Bytes Server::new_token() {
  Bytes token(32);
  if (gnutls_rnd(GNUTLS_RND_KEY, token.data(), token.size()) != 0) {
    // The library refuses only when its generator is broken; no token can be trusted then.
    kernel::log::error(kTarget, "session: náhodný zdroj selhal");
    std::abort();
  }
  return token;
}

asio::awaitable<AgentState> Server::agent_state() {
  {
    auto agent_guard = co_await agent.lock();
    if (!agent_guard->has_host() || agent_guard->unavailable()) co_return AgentState::Unavailable;
  }
  auto store_guard = co_await store.lock();
  bool working = false;
  for (const auto& [id, conversation] : store_guard->conversations) {
    if (!conversation.pending_approvals().empty()) co_return AgentState::WaitingForApproval;
    if (conversation.current) working = true;
  }
  co_return working ? AgentState::Working : AgentState::Idle;
}

asio::awaitable<std::optional<std::string>> Server::agent_unavailable_reason() {
  auto guard = co_await agent.lock();
  co_return guard->unavailable();
}

asio::awaitable<void> Server::cancel_pairing() {
  {
    auto guard = co_await pairing_offer.lock();
    guard->reset();
  }
  pairings.set_pairing(false);
}

asio::awaitable<void> Server::save_offer(PairingOffer offer) {
  {
    auto guard = co_await pairing_offer.lock();
    *guard = std::move(offer);
  }
  pairings.set_pairing(true);
}

asio::awaitable<Result<bool>> Server::revoke_client(std::string fingerprint) {
  {
    auto guard = co_await store.lock();
    auto removed = guard->remove_client(fingerprint);
    if (!removed) co_return std::move(removed).error();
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
  stopping = true;
  {
    auto guard = co_await session.lock();
    if (*guard) {
      auto frame = Control(Control::Shutdown{std::move(reason)}).to_frame();
      if (frame) (void)(*guard)->frames.send(std::move(*frame));
    }
  }
  auto guard = co_await agent.lock();
  (void)guard->send(agent::ToAgent::Shutdown{});
}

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

// ---- Connection registry ----

std::uint64_t Server::register_channel(const std::string& fingerprint,
                                       const std::shared_ptr<kernel::quic::Connection>& connection) {
  std::lock_guard lock(connections_mutex_);
  std::uint64_t serial = next_channel_++;
  connections_.emplace(serial, Registered{fingerprint, connection});
  return serial;
}

void Server::unregister_channel(std::uint64_t serial) {
  std::lock_guard lock(connections_mutex_);
  connections_.erase(serial);
}

void Server::close_connections(const std::string& fingerprint) {
  std::vector<std::shared_ptr<kernel::quic::Connection>> doomed;
  {
    std::lock_guard lock(connections_mutex_);
    for (auto& [serial, entry] : connections_)
      if (entry.fingerprint == fingerprint)
        if (auto c = entry.connection.lock()) doomed.push_back(std::move(c));
  }
  for (auto& c : doomed) c->close();
}

// ---- Agent loop ----

asio::awaitable<void> Server::agent_loop(std::shared_ptr<Server> server,
                                         agent::EventReceiver events) {
  for (;;) {
    auto message = co_await events.recv();
    if (!message) co_return;
    if (std::holds_alternative<agent::FromAgent::Ready>(*message)) {
      auto guard = co_await server->agent.lock();
      guard->mark_ready();
    } else if (auto* gone = std::get_if<agent::FromAgent::Unavailable>(&*message)) {
      auto guard = co_await server->agent.lock();
      guard->mark_unavailable(gone->reason);
      if (!guard->is_alive() && !server->stopping) guard->restart();
    }
  }
}

}  // namespace server::session
