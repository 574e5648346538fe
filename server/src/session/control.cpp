// The Client's Control stream: its writer and report forwarder, the
// protocol loop, Hello with pairing, and the other requests.
#include "server/src/session/session.hpp"

#include "kernel/src/log.hpp"
#include "server/src/git.hpp"
#include "server/src/service.hpp"
#include "server/src/session/internal.hpp"
#include "server/src/skills.hpp"

#include <fmt/format.h>

namespace server::session {

namespace {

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
    TARVO_AWAIT_TRY(next, reader.next());
    if (!next) co_return kernel::success();
    auto message = Control::from_body(next->kind, next->body);
    if (!message) {
      kernel::log::debug(kTarget, "control: {:#}", message.error());
      continue;
    }
    std::optional<Control> answer;
    if (auto* hello = message->get_if<Control::Hello>()) {
      TARVO_AWAIT_TRY(handled, receive_hello(peer, frames, hello->version_major, hello->pairing_token));
      answer = std::move(handled);
    } else if (std::holds_alternative<Control::Ping>(message->v) ||
               std::holds_alternative<Control::Pong>(message->v) ||
               std::holds_alternative<Control::GitLogRequest>(message->v) ||
               std::holds_alternative<Control::GitBranchesRequest>(message->v) ||
               std::holds_alternative<Control::GitCommitRequest>(message->v) ||
               std::holds_alternative<Control::GitOperationRequest>(message->v) ||
               std::holds_alternative<Control::SkillsRequest>(message->v) ||
               std::holds_alternative<Control::PushToken>(message->v) ||
               std::holds_alternative<Control::ClientState>(message->v)) {
      TARVO_AWAIT_TRY(handled, control_request(peer, *message));
      answer = std::move(handled);
    } else {
      kernel::log::debug(kTarget, "control: {} sem od Klienta nepatří", message->debug());
    }
    if (!answer) continue;
    auto frame = TARVO_CO_TRY(answer->to_frame());
    (void)frames.send(std::move(frame));
    // Back-pressure: no further request is read while too much waits unwritten.
    co_await frames.wait_room();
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
    keep_bounds(peer.channel);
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
    // Only a time stamp: a full disk must not lock the phone out.
    auto recorded = co_await blocking([&] { return store_guard->record_connection(fp, now()); });
    if (!recorded)
      kernel::log::warn(kTarget, "session: čas připojení nelze uložit: {:#}", recorded.error());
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
  // A Client refused for another one's Session likewise, until it is served.
  if (std::holds_alternative<Control::Pong>(request.v)) co_return Answer();
  bool served = co_await serves(peer);
  if (!served) co_return Answer();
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
    // Plain file work: on the pool for blocking work, off the workers.
    auto answer = co_await kernel::runtime::blocking([&] {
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
      return answer;
    });
    co_return Answer(std::move(answer));
  }
  if (auto* r = request.get_if<Control::PushToken>()) {
    {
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
  if (auto* r = request.get_if<Control::ClientState>()) client_foreground = r->foreground;
  co_return Answer();
}

}  // namespace server::session
