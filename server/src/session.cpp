#include "server/src/session.hpp"

#include "kernel/src/frame.hpp"
#include "kernel/src/log.hpp"
#include "kernel/src/platform.hpp"
#include "kernel/src/socket.hpp"
#include "server/src/git.hpp"
#include "server/src/service.hpp"
#include "server/src/skills.hpp"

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
using kernel::messages::StreamKind;

/// The transport sends higher values first: Control before Conversation
/// before Preview before Documents.
std::int32_t priority_of(StreamKind kind) {
  switch (kind) {
    case StreamKind::Control: return 30;
    case StreamKind::Conversation: return 20;
    case StreamKind::Documents: return 0;
    case StreamKind::Preview: return 10;
  }
  return 0;
}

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
    if (got.is_lagged()) continue;
    if (!pairings.contains(fingerprint)) continue;
    if (!queue.send_report(std::move(*got)) && queue.is_closed()) co_return;
  }
}

Control reject(ErrorCode code, std::string description) {
  return Control(Control::Reject{static_cast<std::uint32_t>(code), std::move(description)});
}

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
    if (kind != StreamKind::Control && !server->pairings.contains(peer.fingerprint)) continue;
    (void)incoming->writer.set_priority(priority_of(kind));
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
  server->unregister_channel(peer.channel);
}

asio::awaitable<Result<void>> Server::serve_stream(std::shared_ptr<Server> server, StreamKind kind,
                                                   kernel::stream::Writer writer,
                                                   kernel::stream::Reader reader, Peer peer) {
  switch (kind) {
    case StreamKind::Control:
      co_return co_await control_stream(std::move(server), std::move(writer), std::move(reader),
                                        std::move(peer));
    case StreamKind::Conversation:
      // Served once the Conversation stream exists; until then dropped unserved.
      co_return kernel::success();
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
  // The Preview tunnel goes here: server::tunnel::serve(*server->settings, reader, writer).
  (void)server;
  (void)writer;
  (void)reader;
  co_return kernel::success();
}

asio::awaitable<Result<void>> Server::control_stream(std::shared_ptr<Server> server,
                                                     kernel::stream::Writer writer,
                                                     kernel::stream::Reader reader, Peer peer) {
  auto queue = ControlQueue::make();
  auto writing = kernel::runtime::spawn(server->executor,
                                        control_writer(std::move(queue.receiver), std::move(writer)));
  // Subscribed before the loop starts, so reports may precede the Welcome.
  auto forwarding = kernel::runtime::spawn(
      server->executor, control_forwarder(server->control_frames.subscribe(), queue.sender,
                                          server->pairings, peer.fingerprint));
  auto result = co_await server->control_loop(peer, std::move(queue.sender), reader);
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
    if (!message) {
      kernel::log::debug(kTarget, "control: {:#}", message.error());
      continue;
    }
    std::optional<Control> answer;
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
  }
}

asio::awaitable<Result<Control>> Server::receive_hello(const Peer& peer,
                                                       const ControlSender& frames,
                                                       std::uint32_t version_major,
                                                       const std::optional<Bytes>& pairing_token) {
  const std::string& fp = peer.fingerprint;
  if (version_major != kVersionMajor) {
    kernel::log::warn(kTarget, "control: odmítnut Klient s hlavní verzí {}", version_major);
    co_return reject(ErrorCode::VersionMismatch, fmt::format("Server mluví verzí {}", kVersionMajor));
  }

  auto store_guard = co_await store.lock();
  if (!store_guard->is_authorized(fp)) {
    std::optional<PairingOffer> offer;
    {
      auto offer_guard = co_await pairing_offer.lock();
      offer = *offer_guard;
    }
    bool valid = pairing_token && offer && now() < offer->expires_unix &&
                 tokens_equal(*pairing_token, offer->token);
    if (!valid) {
      kernel::log::warn(kTarget, "pairing: odmítnut token od {}", short_fingerprint(fp));
      co_return reject(ErrorCode::PairingTokenInvalid, "párovací kód je neplatný, použitý nebo prošlý");
    }
    if (auto added = store_guard->add_client(fp, kNewClientName, now()); !added) {
      // The Client stays unknown and the code is spent, so it cannot pair a
      // second phone while this one's entry lingers unsaved.
      std::erase_if(store_guard->clients,
                    [&](const store::AuthorizedClient& c) { return c.fingerprint == fp; });
      co_await cancel_pairing();
      co_return std::move(added).error();
    }
    pairings.add(fp);
    co_await cancel_pairing();
    kernel::log::info(kTarget, "pairing: zapsán Klient {}", short_fingerprint(fp));
  }

  std::vector<kernel::messages::ConversationSummary> summaries;
  {
    auto session_guard = co_await session.lock();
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
    if (auto recorded = store_guard->record_connection(fp, now()); !recorded)
      co_return std::move(recorded).error();
    client_foreground = true;
    *session_guard = Session{fp, std::move(name), kernel::messages::LinkKind::Direct, frames, now(),
                             peer.channel};
  }
  for (const auto& [id, conversation] : store_guard->conversations)
    summaries.push_back(conversation.summary());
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
  if (std::holds_alternative<Control::Ping>(request.v)) co_return Answer(Control::Pong{});
  // A certificate admitted only because pairing is open reaches nothing else.
  if (!pairings.contains(peer.fingerprint)) co_return Answer();
  const auto& dir = settings->working_dir;

  if (auto* r = request.get_if<Control::GitLogRequest>()) {
    auto history = co_await git::history(dir, r->limit);
    if (!history) {
      kernel::log::warn(kTarget, "git: historii nelze přečíst — {:#}", history.error());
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
    answer.changed = co_await git::changed_files(dir);
    co_return Answer(std::move(answer));
  }
  if (auto* r = request.get_if<Control::GitCommitRequest>()) {
    auto detail = co_await git::commit_detail(dir, r->hash);
    if (!detail) {
      kernel::log::debug(kTarget, "git: detail {} nelze přečíst — {:#}", r->hash, detail.error());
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
    Control::SkillsState answer;
    if (r->install) {
      auto installed = skills::install(dir, r->overwrite_changed);
      if (installed) {
        answer.items = std::move(*installed);
      } else {
        kernel::log::warn(kTarget, "skills: vložení selhalo — {:#}", installed.error());
        answer.items = skills::state(dir);
      }
    } else {
      answer.items = skills::state(dir);
    }
    co_return Answer(std::move(answer));
  }
  if (auto* r = request.get_if<Control::PushToken>()) {
    {
      auto guard = co_await store.lock();
      if (auto saved = guard->set_push(peer.fingerprint, r->token, r->platform); !saved)
        kernel::log::warn(kTarget, "notifications: token se nepodařilo uložit — {:#}", saved.error());
    }
    // Asked only after the store lock is released: the Service slot never nests in it.
    bool supported = service::can_notify();
    co_return Answer(Control::PushState{
        supported, supported ? "" : "Server nemá nakonfigurovanou Službu, upozornění nemá kdo poslat"});
  }
  if (auto* r = request.get_if<Control::ClientState>()) client_foreground = r->foreground;
  co_return Answer();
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
