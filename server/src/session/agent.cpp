// The agent loop: what the agent host reports becomes events, ended turns,
// restarts and the next prompts.
#include "server/src/session/session.hpp"

#include "kernel/src/log.hpp"
#include "server/src/session/internal.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace server::session {

// Messages are taken from the receiver one at a time, and each is handled to its end before the
// next is read. agent_message maps a conversation's message to an event and passes it to
// write_and_emit; if the message ends a turn, finish_turn then clears the conversation's
// processing state and calls advance_queue. Ready and Unavailable concern the host itself and can
// touch many conversations. The store and agent locks are held only in short blocks and released
// before events are written or queues advanced.
asio::awaitable<void> Server::agent_loop(std::shared_ptr<Server> server,
                                         agent::EventReceiver events) {
  // The shared_ptr is a by-value parameter, so the coroutine keeps the Server alive while it waits
  // here.
  for (;;) {
    auto message = co_await events.recv();
    if (!message) co_return;
    auto handled = co_await server->agent_message(std::move(*message));
    // A failed message is only logged; the loop goes on with the next one.
    if (!handled) kernel::log::warn(kTarget, "agent: zprávu nelze zpracovat: {:#}", handled.error());
  }
}

asio::awaitable<Result<void>> Server::agent_message(agent::FromAgent message) {
  using Kind = kernel::messages::EventKind;
  using From = agent::FromAgent;

  if (auto* ready = std::get_if<From::Ready>(&message)) {
    kernel::log::info(kTarget, "agent: hostitel připraven ({})", ready->version);
    {
      // The agent is marked ready before any queue is advanced.
      auto guard = co_await agent.lock();
      guard->mark_ready();
    }
    // Prompts that waited for the new host start now.
    std::vector<ConversationId> ids;
    {
      // The ids are copied so that the map is not iterated across a co_await, where another
      // coroutine could change it.
      auto guard = co_await store.lock();
      for (const auto& [id, c] : guard->conversations) ids.push_back(id);
    }
    Result<void> first;
    // One conversation's failure does not keep the others from advancing; the first error is
    // returned at the end.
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
    // Stays false for an older host: with generation 3, a message from host 2 causes no restart. A
    // host of 0 skips that comparison and leaves the decision to host_exited.
    bool host_gone;
    {
      auto guard = co_await agent.lock();
      guard->mark_unavailable(gone->reason);
      // Gone: the newest host process has exited (not an older one, and not a
      // running host that only reports the agent unavailable).
      host_gone = (gone->host == 0 || gone->host == guard->generation()) && guard->host_exited();
    }
    // Runs after mark_unavailable and before restart, so the old turns are closed before a new
    // host is asked for.
    Result<void> first = co_await end_running_turns(gone->reason);
    if (host_gone && !stopping) {
      bool restarted;
      {
        auto guard = co_await agent.lock();
        restarted = guard->restart();
      }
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
        // Decided at compile time for each message type: one without a conversation member yields
        // nullopt and is dropped below.
        if constexpr (requires { m.conversation; }) return conversation_from_hex(m.conversation);
        else return std::nullopt;
      },
      static_cast<const From::variant&>(message));
  if (!named) co_return kernel::success();
  ConversationId id = *named;

  // Left empty when no branch below matches; such a message writes no event and still counts as
  // success.
  std::optional<Kind> kind;
  bool ends_turn = false;
  if (auto* m = std::get_if<From::Text>(&message)) {
    kind = Kind::TextDelta{m->text};
  } else if (auto* m = std::get_if<From::ToolStart>(&message)) {
    kind = Kind::ToolStarted{m->name, m->detail};
  } else if (auto* m = std::get_if<From::ToolEnd>(&message)) {
    kind = Kind::ToolFinished{m->exit_code, m->output};
  } else if (auto* m = std::get_if<From::ApprovalRequest>(&message)) {
    // A lifetime of 0 becomes 1 second, so at t = 1000 the request expires at 1001. Where t + in
    // would overflow, the expiry is capped at UINT64_MAX instead of wrapping round to a time long
    // past.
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
  // The closing event is written before finish_turn, so it precedes whatever the next prompt
  // produces.
  TARVO_AWAIT_OK(write_and_emit(id, std::move(*kind)));
  if (ends_turn) co_return co_await finish_turn(id);
  co_return kernel::success();
}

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
    // Built anew for each conversation, since the event is moved into write_and_emit; reason is
    // copied each time.
    kernel::messages::EventKind failed =
        kernel::messages::EventKind::AgentError{static_cast<std::uint32_t>(ErrorCode::AgentFailed), reason};
    auto written = co_await write_and_emit(id, std::move(failed));
    if (!written && first.ok()) first = Result<void>(std::move(written).error());
    if (auto r = co_await finish_turn(id); !r && first.ok()) first = std::move(r);
  }
  co_return first;
}

asio::awaitable<Result<void>> Server::note_to_all(std::string text) {
  std::vector<ConversationId> ids;
  {
    auto guard = co_await store.lock();
    for (const auto& [id, c] : guard->conversations) ids.push_back(id);
  }
  for (const auto& id : ids) {
    kernel::messages::EventKind note = kernel::messages::EventKind::SystemNote{text};
    TARVO_AWAIT_OK(write_and_emit(id, std::move(note)));
  }
  co_return kernel::success();
}

// The order matters: processing is cleared first, then the queue advances, and the state is
// reported last, even if advancing failed.
asio::awaitable<Result<void>> Server::finish_turn(ConversationId id) {
  {
    auto guard = co_await store.lock();
    // An id no longer in the store is skipped here without an error.
    if (auto* c = guard->get_mut(id)) c->finish_processing();
  }
  auto started = co_await advance_queue(id);
  co_await report_state();
  co_return started;
}

}  // namespace server::session
