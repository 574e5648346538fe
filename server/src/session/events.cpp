// Events: numbered, stored and broadcast in order, then the push
// notification decision and the state report.
#include "server/src/session/session.hpp"

#include "kernel/src/log.hpp"
#include "server/src/service.hpp"
#include "server/src/session/internal.hpp"

namespace server::session {

// Call this with the store lock held, as the prompt queue's methods do: storing and broadcasting
// are then one step, and no other event can slip between them. On failure nothing is broadcast,
// and undoing the change in the conversation's memory is left to the caller.
asio::awaitable<Result<void>> Server::store_and_emit(store::Store& s, const ConversationId& id,
                                                     const Event& event) {
  auto frame = TARVO_CO_TRY(kernel::messages::Conversational(event).to_frame());
  auto stored = co_await blocking([&] { return s.append_ready_frame(id, frame); });
  if (!stored) co_return std::move(stored);
  // The store may have shortened the event to fit a frame: send what it kept.
  auto kept = std::make_shared<const Event>(event);
  // Event numbers start at 1, so number 1 sits at index 0 and number 5 at index 4. A number of 0
  // or past the end, or a missing conversation, leaves the event as it was passed in.
  if (auto* c = s.get_mut(id); c && event.seq >= 1 && event.seq <= c->events.size())
    kept = std::make_shared<const Event>(c->events[event.seq - 1]);
  events.send(EventEntry{id, std::move(kept)});
  co_return kernel::success();
}

// Takes the store lock itself, so the caller must not hold it. A failed write returns before the
// broadcast, the notification and the state report.
asio::awaitable<Result<Event>> Server::write_and_emit(ConversationId id,
                                                      kernel::messages::EventKind kind, std::uint64_t sender) {
  std::shared_ptr<const Event> written;
  {
    auto guard = co_await store.lock();
    TARVO_AWAIT_TRY(event, blocking([&] { return guard->write_event(id, std::move(kind), now(), sender); }));
    written = std::make_shared<const Event>(std::move(event));
    // Sent before the lock goes, so one conversation's events reach the
    // broadcast in the order of their numbers.
    events.send(EventEntry{id, written});
  }
  // Both calls take the store lock on their own, so they must stay outside the block above.
  co_await maybe_notify(written->kind);
  co_await report_state();
  co_return *written;
}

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
    // The targets are copied out, so the lock is not held while notifications are handed over.
    auto guard = co_await store.lock();
    targets = guard->push_targets();
  }
  if (targets.empty()) {
    kernel::log::info(kTarget, "notifications: {} nemá komu — žádné zařízení neohlásilo token", name);
    co_return;
  }
  kernel::log::info(kTarget, "notifications: posílám {} na {} zařízení", name, targets.size());
  auto link = service_link();
  for (const auto& [token, platform] : targets) service::notify(link.get(), token, platform, *notification);
}

asio::awaitable<void> Server::report_state() {
  Control::ServerState state;
  {
    auto guard = co_await store.lock();
    std::uint64_t t = now();
    // Kept by the conversation model as events are made: no walk over history.
    for (const auto& [id, c] : guard->conversations) {
      // With 2 live approvals in one conversation and 1 in another, the report says 3 and names
      // the first of the two in the container's order.
      std::size_t waiting = c.live_approvals(t);
      if (waiting > 0) {
        state.pending_approvals += static_cast<std::uint32_t>(waiting);
        if (state.pending_conversation.empty()) state.pending_conversation = hex(id);
      }
      // With several tools running, the last conversation visited gives the activity.
      if (c.current && c.running_tool) state.activity = *c.running_tool;
    }
  }
  // Asked for after the block has released the store, because agent_state() locks it again.
  state.agent_state = co_await agent_state();
  auto frame = Control(std::move(state)).to_frame();
  if (!frame) co_return;
  control_frames.send(std::move(*frame));
}

}  // namespace server::session
