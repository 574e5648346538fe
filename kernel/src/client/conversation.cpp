// The Conversation stream's task: attaching, telling a replay from live events,
// filing events in storage, and the requests still unanswered, written again
// on the next channel. The channel that carries it is connection.cpp's.
#include "kernel/src/client/client.hpp"

#include "kernel/src/client/internal.hpp"
#include "kernel/src/log.hpp"

#include <algorithm>
#include <deque>

namespace kernel::client {

using messages::Event;
using messages::EventKind;

// Settles waiting prompts from an event. conversation_task passes in held events as well as live
// ones, so a prompt that the replay shows as taken is gone before on_attached writes the rest
// again.
void Kernel::answered_by(const Event& event) {
  std::lock_guard lock(unanswered_lock_);
  // Removes one entry at most: with two waiting prompts of the same text, one PromptDropped
  // settles only the older.
  auto erase_first = [&](auto pred) {
    auto it = std::find_if(unanswered_.begin(), unanswered_.end(), [&](const Unanswered& u) {
      auto* p = std::get_if<Command::Prompt>(&u.command.v);
      return p && pred(u, *p);
    });
    if (it != unanswered_.end()) unanswered_.erase(it);
  };
  // An acceptance is matched by request id, where 0 matches nothing; a drop is matched by the
  // prompt's text.
  if (auto* a = std::get_if<EventKind::PromptAccepted>(&event.kind.v); a && a->request_id != 0)
    erase_first([&](const Unanswered& u, const Command::Prompt&) { return u.request_id == a->request_id; });
  else if (auto* d = std::get_if<EventKind::PromptDropped>(&event.kind.v))
    erase_first([&](const Unanswered&, const Command::Prompt& p) { return p.text == d->text; });
}

/// What the steps of one Conversation stream share.
///
/// The Server replays a conversation's events before its `Attached`, so
/// they come without an id: each Attach (and NewConversation) is remembered
/// with the cursor it gave, and the events that arrive before its answer are
/// held. Of those, the last `last_seq - after` are the replay of the
/// conversation the answer names; any before them are live events of the
/// conversation attached until then, sent before the Server read the request.
struct Kernel::ConversationStream {
  struct Pending {
    // Empty for a NewConversation, and for an Attach sent while no conversation was current.
    std::optional<ConversationId> asked;
    std::uint64_t after = 0;
    bool asked_by_user = false;  ///< answers an unanswered request
  };
  // Both references point at what conversation_task's coroutine frame keeps alive, so this struct
  // must not outlive it.
  Session& session;
  stream::Writer& writer;
  std::deque<Pending> pending{};
  std::vector<Event> arrived{};  ///< since the oldest pending request was sent
  std::optional<ConversationId> current{};
};

asio::awaitable<void> Kernel::conversation_task(std::shared_ptr<Session> session,
                                                runtime::Receiver<Command>& commands) {
  // Declared before the stream is opened so that every way out is reported, a failed open and a
  // destroyed coroutine included. A destructor cannot await, hence try_send.
  struct Ended {
    runtime::BoundedSender<int> tx;
    ~Ended() { (void)tx.try_send(2); }
  } ended{session->ended};
  auto opened = co_await open_stream(session->channel, StreamKind::Conversation);
  if (!opened) co_return;
  Frames reader(executor_, std::move(opened->reader));
  ConversationStream cs{*session, opened->writer};

  {
    auto guard = co_await conversation_lock_.lock();
    cs.current = conversation_;
  }
  // Not marked as the user's: its answer must not settle an Attach command still waiting in
  // unanswered_.
  if (!(co_await attach(cs, cs.current, false))) co_return;
  // Requests written on an earlier channel and not answered there go again
  // once this channel's first Attached is in: the replay before it may show
  // some were taken after all.
  bool again = [&] {
    std::lock_guard lock(unanswered_lock_);
    return !unanswered_.empty();
  }();

  for (;;) {
    std::optional<Frames::Item> frame;
    bool closed = false;
    // While old requests wait to be written again, commands are left in their channel, so new ones
    // cannot overtake them.
    if (again) {
      frame.emplace(co_await reader.next());
    } else {
      auto [f, c] = co_await runtime::select(reader.next(), commands.recv());
      frame = std::move(f);
      // Where the channel's end finds it until it is among the unanswered.
      if (c && *c) session->taken = std::move(**c);
      closed = c && !*c;
    }
    if (frame) {
      // A read error and the end of the stream both end the task; a frame that merely fails to
      // parse is skipped below.
      if (!*frame || !**frame) co_return;
      auto msg = Conversational::from_body((**frame)->kind, (**frame)->body);
      if (msg) {
        if (auto* a = msg->get_if<Conversational::Attached>()) {
          if (!(co_await on_attached(cs, *a, again))) co_return;
        } else if (auto* e = msg->get_if<messages::Event>()) {
          answered_by(*e);
          // While an Attach or NewConversation is open, the event's conversation is not yet known,
          // so it is held for on_attached. With none open and no current conversation it is
          // dropped.
          if (!cs.pending.empty()) cs.arrived.push_back(std::move(*e));
          else if (cs.current) file_event(session->epoch, *cs.current, *e);
        } else if (auto* list = msg->get_if<Conversational::ConversationList>()) {
          // The answer to a barrier from send_request is the Kernel's own business and is not
          // emitted.
          if (!listed(list->request_id)) emit(KernelEvent::ConversationList{list->conversation});
        }
      }
    }
    if (closed) co_return;
    if (session->taken) {
      Command c = std::move(*session->taken);
      session->taken.reset();
      // Remembered before it is written, so a command whose write fails is still in unanswered_
      // for the next channel.
      const auto id = remember(c, 0);
      auto sent = co_await send_request(cs, c, id);
      if (!sent) co_return;
    }
  }
}

// Asks for what follows the stored cursor, or from 0 without a conversation. Entries in pending
// must stand in the order their requests are written, because on_attached pairs each answer with
// the front one.
asio::awaitable<Result<void>> Kernel::attach(ConversationStream& cs, std::optional<ConversationId> id,
                                             bool by_user) {
  std::uint64_t after = 0;
  if (id) after = TARVO_CO_TRY(storage_.cursor(*id));
  cs.pending.push_back({id, after, by_user});
  auto message = Conversational(Conversational::Attach{id, after});
  co_return co_await send_msg(cs.writer, message);
}

// Stores the event first and emits it only if storage took it as new, so an event replayed twice
// reaches listeners once. If the pairing of this epoch is over, it is neither stored nor emitted.
void Kernel::file_event(std::uint64_t epoch, const ConversationId& id, const Event& e) {
  Result<bool> stored = false;
  if (!while_paired(epoch, [&] { stored = storage_.append_event(id, e); })) return;
  if (!stored) {
    log::warn(kTarget, "jádro: událost nelze uložit: {:#}", stored.error());
  } else if (*stored) {
    emit(KernelEvent::ConversationEvent{.conversation = id, .event = e});
  } else if (log::enabled(kTarget, log::Level::debug)) {
    if (auto cursor = storage_.cursor(id))
      log::debug(kTarget, "jádro: událost {} mimo pořadí, zahazuji (kurzor {})", e.seq, *cursor);
  }
}

// Writes one command as its messages, without touching unanswered_; remembering it is the caller's
// part.
asio::awaitable<Result<void>> Kernel::transmit(ConversationStream& cs, const Command& c, std::uint32_t id) {
  auto& writer = cs.writer;
  Result<void> sent;
  auto& v = c.v;
  if (auto* a = std::get_if<Command::Attach>(&v)) {
    sent = co_await attach(cs, a->conversation, true);
  } else if (auto* n = std::get_if<Command::NewConversation>(&v)) {
    cs.pending.push_back({std::nullopt, 0, true});  // answered by an Attached with nothing replayed
    auto message = Conversational(Conversational::NewConversation{n->topic});
    sent = co_await send_msg(writer, message);
  } else if (std::get_if<Command::ListConversations>(&v)) {
    auto message = Conversational(Conversational::ListConversations{id});
    sent = co_await send_msg(writer, message);
  } else if (auto* p = std::get_if<Command::Prompt>(&v)) {
    // Read at each writing, so a prompt written again carries the options of that moment.
    auto [model, effort] = agent_options();
    Conversational::Prompt prompt{p->text, static_cast<std::uint32_t>(p->attachments.size()), id,
                                  p->plan, model, effort};
    {
      auto message = Conversational(prompt);
      sent = co_await send_msg(writer, message);
    }
    for (std::uint32_t order = 0; sent && order < p->attachments.size(); ++order) {
      const auto& data = p->attachments[order];
      std::size_t pos = 0;
      // The body runs at least once, so an empty attachment still sends one empty chunk marked as
      // last. One of kChunk + 1 bytes sends two: kChunk bytes unmarked, then 1 byte marked.
      do {
        std::size_t n = std::min(kChunk, data.size() - pos);
        Conversational::PromptChunk chunk{id, order, {data.begin() + pos, data.begin() + pos + n},
                                          pos + n == data.size()};
        {
          auto message = Conversational(chunk);
          sent = co_await send_msg(writer, message);
        }
        pos += n;
      } while (sent && pos < data.size());
    }
  } else if (auto* d = std::get_if<Command::Decide>(&v)) {
    auto message = Conversational(Conversational::ApprovalDecision{d->approval_id, d->allow, d->remember});
    sent = co_await send_msg(writer, message);
  } else if (std::get_if<Command::Interrupt>(&v)) {
    auto message = Conversational(Conversational::Interrupt{});
    sent = co_await send_msg(writer, message);
  } else if (auto* q = std::get_if<Command::CancelQueued>(&v)) {
    auto message = Conversational(Conversational::CancelQueuedPrompt{q->request_id});
    sent = co_await send_msg(writer, message);
  }
  co_return sent;
}

// Gives prompts and list requests a fresh id when they come with 0; other commands keep 0, as
// their answers are not matched by id. With the counter at 6, the next gets 7.
std::uint32_t Kernel::remember(const Command& c, std::uint32_t id) {
  auto& v = c.v;
  if (id == 0 && (std::holds_alternative<Command::Prompt>(v) || std::holds_alternative<Command::ListConversations>(v)))
    id = request_ids_.fetch_add(1) + 1;
  std::lock_guard lock(unanswered_lock_);
  unanswered_.push_back({c, id});
  return id;
}

// Decide, Interrupt and CancelQueued get no answer of their own here, so a ListConversations is
// written behind them as a barrier. Its answer shows that the Server has read past the command.
asio::awaitable<Result<void>> Kernel::send_request(ConversationStream& cs, const Command& c, std::uint32_t id) {
  auto& writer = cs.writer;
  auto& v = c.v;
  const bool silent = std::holds_alternative<Command::Decide>(v) || std::holds_alternative<Command::Interrupt>(v) ||
                      std::holds_alternative<Command::CancelQueued>(v);
  auto sent = co_await transmit(cs, c, id);
  if (!sent || !silent) co_return sent;
  const auto barrier = request_ids_.fetch_add(1) + 1;
  {
    std::lock_guard lock(unanswered_lock_);
    // Queued behind the command it confirms, since listed() counts what stands before the barrier
    // as received.
    unanswered_.push_back({Command{Command::ListConversations{}}, barrier, true});
  }
  auto message = Conversational(Conversational::ListConversations{barrier});
  co_return co_await send_msg(writer, message);
}

// Settles the list request with this id and returns whether it was a barrier; an unknown id gives
// false. From Prompt 7, Interrupt 0, barrier 8, an answer to 8 removes the barrier and the
// Interrupt but leaves the Prompt, which waits for its own event.
bool Kernel::listed(std::uint32_t id) {
  std::lock_guard lock(unanswered_lock_);
  auto it = std::find_if(unanswered_.begin(), unanswered_.end(), [&](const Unanswered& u) {
    return u.request_id == id && std::holds_alternative<Command::ListConversations>(u.command.v);
  });
  if (it == unanswered_.end()) return false;
  const bool own = it->barrier;
  for (auto before = unanswered_.begin(); before != it; ++before) before->received = true;
  unanswered_.erase(it);
  std::erase_if(unanswered_, [](const Unanswered& u) {
    auto& v = u.command.v;
    return u.received && (std::holds_alternative<Command::Decide>(v) || std::holds_alternative<Command::Interrupt>(v) ||
                          std::holds_alternative<Command::CancelQueued>(v));
  });
  return own;
}

// Splits the held events between the old and the new conversation, switches over, then asks again
// or writes old requests again where needed. False means a request could not be sent, and
// conversation_task ends.
asio::awaitable<bool> Kernel::on_attached(ConversationStream& cs, const Conversational::Attached& a, bool& again) {
  using Pending = ConversationStream::Pending;
  auto& pending = cs.pending;
  auto& arrived = cs.arrived;
  auto& current = cs.current;
  Pending asked{a.conversation, a.last_seq};  // unasked: nothing replayed
  if (!pending.empty()) {
    asked = pending.front();
    pending.pop_front();
  }
  // Answers come in the order of the requests, so the oldest waiting Attach or NewConversation is
  // the one settled.
  if (asked.asked_by_user) {
    std::lock_guard lock(unanswered_lock_);
    auto it = std::find_if(unanswered_.begin(), unanswered_.end(), [](const Unanswered& u) {
      return std::holds_alternative<Command::Attach>(u.command.v) ||
             std::holds_alternative<Command::NewConversation>(u.command.v);
    });
    if (it != unanswered_.end()) unanswered_.erase(it);
  }
  // The comparison keeps the unsigned difference from wrapping when last_seq is behind the cursor.
  const std::uint64_t replayed = a.last_seq > asked.after ? a.last_seq - asked.after : 0;
  // With after 40, last_seq 43 and five events held, 3 are replay and first is 2: events 0 and 1
  // go to the old conversation, 2 to 4 to the new. Fewer held than expected gives first 0.
  const std::size_t first = arrived.size() - std::min<std::size_t>(arrived.size(), replayed);
  if (current)
    for (std::size_t i = 0; i < first; ++i) file_event(cs.session.epoch, *current, arrived[i]);
  // Only after the old conversation's events are filed, as they are filed under current.
  current = a.conversation;
  {
    auto guard = co_await conversation_lock_.lock();
    conversation_ = current;
  }
  (void)while_paired(cs.session.epoch, [&] { (void)storage_.create_conversation(a.conversation); });
  // Emitted before the replay is filed, so listeners learn of the conversation before its events.
  emit(KernelEvent::Attached{a.conversation, a.last_seq, a.caught_up});
  for (std::size_t i = first; i < arrived.size(); ++i) file_event(cs.session.epoch, *current, arrived[i]);
  // A further pending request counts its replay from the end of arrived, so nothing may be left
  // from this answer.
  arrived.clear();
  auto have = storage_.cursor(a.conversation);
  // Asked for A at cursor 30 and answered with B at last_seq 12, nothing counts as replay; if B's
  // stored cursor is 4, B is attached again after 4. That request names B, so an answer naming B
  // does not repeat this.
  if (have && asked.asked != a.conversation && *have < a.last_seq) {
    // Another conversation than asked for, replayed from the wrong cursor.
    if (!(co_await attach(cs, a.conversation, false))) co_return false;
  } else if (have && *have >= a.last_seq) {
    phase(static_cast<std::uint8_t>(PhaseByte::CaughtUp));
  }
  if (again) {
    again = false;
    // They stay among the unanswered while written again: a channel
    // lost meanwhile finds them there.
    std::deque<Unanswered> left;
    std::vector<Command> interrupts;
    {
      std::lock_guard lock(unanswered_lock_);
      std::erase_if(unanswered_, [&](const Unanswered& u) {
        // Old barriers are dropped because send_request adds a new one for each silent command it
        // writes again.
        if (u.barrier) return true;
        if (!std::holds_alternative<Command::Interrupt>(u.command.v)) return false;
        if (!u.received) interrupts.push_back(u.command);
        return true;
      });
      // Copied because send_request suspends and appends to unanswered_, which rules out holding
      // the lock or iterating over the original.
      left = unanswered_;
    }
    // Sent twice an interruption could end a later turn than the one meant.
    for (const auto& c : interrupts) report_unconfirmed(c);
    for (const auto& u : left) {
      log::debug(kTarget, "jádro: posílám znovu: {}", describe(u.command));
      // Keeps the old id and skips remember(): the entry is still queued, and a later
      // PromptAccepted must match it.
      if (!(co_await send_request(cs, u.command, u.request_id))) co_return false;
    }
  }
  co_return true;
}

}  // namespace kernel::client
