// The Conversation streams: attaching and replaying, forwarding the
// broadcast, and the Client's messages up to prompt intake.
#include "server/src/session/session.hpp"

#include "kernel/src/log.hpp"
#include "kernel/src/random.hpp"
#include "server/src/session/internal.hpp"

#include <random>

namespace server::session {

namespace {

using kernel::messages::Conversational;
using EventReceived = kernel::runtime::Received<EventEntry>;

/// A fair coin per stream task, so neither the Client nor the broadcast starves the other.
bool coin() {
  thread_local std::minstd_rand bits{kernel::random::seed()};
  return (bits() & 1u) != 0;
}

}  // namespace

asio::awaitable<Result<Replay>> Server::attach(std::uint64_t after_seq,
                                               std::optional<ConversationId> conversation,
                                               std::uint64_t asked, bool exact, Bytes recycled) {
  auto guard = co_await store.lock();
  ConversationId id;
  if (conversation && (exact || guard->get_mut(*conversation))) {
    id = *conversation;
  } else {
    TARVO_AWAIT_TRY(chosen, blocking([&] { return guard->last_or_create(now()); }));
    id = chosen;
  }
  const auto* c = guard->get_mut(id);
  if (!c) co_return Error("Konverzace zmizela");
  Replay batch;
  batch.conversation = id;
  batch.last_seq = after_seq;
  batch.bytes = std::move(recycled);
  batch.bytes.clear();
  std::vector<std::size_t> sizes;
  // The stored frames are sent as the file holds them: no decoding, no encoding.
  auto stored = co_await blocking([&] {
    return guard->read_frames(id, after_seq, kReplayBatchFrames, kReplayBatchBytes, batch.bytes, sizes);
  });
  const std::uint64_t total = c->events.size();
  if (stored) {
    batch.last_seq = after_seq < total ? after_seq + *stored : after_seq;
  } else {
    for (const auto& event : c->from(after_seq)) {
      if (sizes.size() >= kReplayBatchFrames || batch.bytes.size() >= kReplayBatchBytes) break;
      auto frame = TARVO_CO_TRY(store::event_frame(event));
      batch.bytes.insert(batch.bytes.end(), frame.begin(), frame.end());
      sizes.push_back(frame.size());
      batch.last_seq = event.seq;
    }
  }
  if (batch.last_seq < total) {
    batch.finished = false;
  } else {
    auto attached = TARVO_CO_TRY(Conversational(Conversational::Attached{id, total, asked < total}).to_frame());
    batch.bytes.insert(batch.bytes.end(), attached.begin(), attached.end());
    sizes.push_back(attached.size());
    batch.last_seq = total;
    batch.finished = true;
  }
  batch.frames.reserve(sizes.size());
  std::size_t at = 0;
  for (std::size_t size : sizes) {
    batch.frames.emplace_back(batch.bytes.data() + at, size);
    at += size;
  }
  co_return batch;
}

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
    TARVO_AWAIT_TRY(batch, attach(after_seq, conversation, asked, exact, std::move(buffer)));
    // Attached from the first batch on: a failed write still leaves the
    // cursor at what was built, and the next batch continues from it.
    state.attached = batch.conversation;
    state.cursor = batch.last_seq;
    const bool whole = joined.empty() && (batch.finished || batch.bytes.size() >= kReplayBatchBytes);
    if (!whole) joined.insert(joined.end(), batch.bytes.begin(), batch.bytes.end());
    if (whole || batch.finished || joined.size() >= kReplayBatchBytes) {
      TARVO_AWAIT_OK(writer.send(whole ? batch.bytes : joined));
      joined.clear();
    }
    if (batch.finished) co_return kernel::success();
    after_seq = batch.last_seq;
    conversation = batch.conversation;
    exact = true;
    buffer = std::move(batch.bytes);
  }
}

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
    frame = store::event_frame(c->events[*answer - 1]);
  }
  if (!frame) co_return std::move(frame).error();
  TARVO_AWAIT_OK(writer.send(*frame));
  co_return true;
}

asio::awaitable<Result<void>> Server::take_prompt(StreamState& state, kernel::stream::Writer& writer,
                                                  attachments::Draft draft) {
  const auto count = static_cast<std::uint32_t>(draft.attachments.size());
  Conversational asked(Conversational::Prompt{draft.text, count, draft.request_id, draft.plan, "", ""});
  TARVO_AWAIT_TRY(repeat, answer_repeat(state, writer, asked, draft.content));
  if (!repeat) co_return co_await receive_prompt(*state.attached, std::move(draft));
  co_await drop_images(std::move(draft.attachments));
  co_return kernel::success();
}

asio::awaitable<void> Server::drop_images(std::vector<std::string> paths) {
  // Best effort: a file that stays is removed with the rest at the next start.
  (void)co_await blocking([&] {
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
  TARVO_AWAIT_OK(write_and_emit(id, std::move(resolved)));
  auto guard = co_await agent.lock();
  co_return guard->send(agent::ToAgent::Approval{approval_id, allow, remember});
}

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
      TARVO_AWAIT_TRY(repeat, answer_repeat(state, writer, message));
      if (repeat) co_return kernel::success();
    }
    auto draft = collector.begin_attachment(m->request_id, m->text, m->attachment_count, m->plan);
    if (!draft) co_return kernel::success();
    draft->sender = state.sender;
    co_return co_await receive_prompt(*state.attached, std::move(*draft));
  }

  if (auto* m = message.get_if<Msg::PromptChunk>()) {
    if (!state.attached) {
      co_await send_error(ErrorCode::ProtocolViolation, "část přílohy před Attach");
      co_return kernel::success();
    }
    auto progress = TARVO_CO_TRY(collector.chunk(m->request_id, m->order, m->data, m->end));
    if (auto* rejected = std::get_if<attachments::Rejection>(&progress)) {
      std::string text(attachments::rejection_text(*rejected));
      kernel::log::warn(kTarget, "attachment: {}", text);
      co_await send_error(*rejected == attachments::Rejection::NotImage ? ErrorCode::DocumentUnreadable
                                                                        : ErrorCode::ProtocolViolation,
                          std::move(text));
      co_return kernel::success();
    }
    if (auto* draft = std::get_if<attachments::Draft>(&progress)) {
      draft->sender = state.sender;
      co_return co_await take_prompt(state, writer, std::move(*draft));
    }
    co_return kernel::success();
  }

  if (auto* m = message.get_if<Msg::ApprovalDecision>()) {
    if (!state.attached) co_return kernel::success();
    TARVO_AWAIT_TRY(repeat, answer_repeat(state, writer, message));
    if (repeat) co_return kernel::success();
    co_return co_await resolve_approval(*state.attached, m->approval_id, m->allow, m->remember);
  }

  if (message.get_if<Msg::Interrupt>()) {
    if (!state.attached) co_return kernel::success();
    ConversationId id = *state.attached;
    bool alive;
    {
      auto guard = co_await agent.lock();
      alive = guard->has_host() && !guard->unavailable();
      (void)guard->send(agent::ToAgent::Interrupt{hex(id)});
    }
    // A live host answers with its own `interrupted`; otherwise nobody
    // would end the turn, so it ends here.
    if (alive) co_return kernel::success();
    kernel::messages::EventKind interrupted = kernel::messages::EventKind::Interrupted{};
    TARVO_AWAIT_OK(write_and_emit(id, std::move(interrupted)));
    co_return co_await finish_turn(id);
  }

  if (auto* m = message.get_if<Msg::NewConversation>()) {
    ConversationId id;
    {
      auto guard = co_await store.lock();
      TARVO_AWAIT_TRY(made, blocking([&] { return guard->create(now()); }));
      id = made;
    }
    if (!m->topic.empty()) {
      kernel::messages::EventKind topic = kernel::messages::EventKind::ConversationTopic{m->topic};
      TARVO_AWAIT_OK(write_and_emit(id, std::move(topic)));
    }
    // The topic event reaches this stream through its subscription, after this answer.
    state.attached = id;
    state.cursor = 0;
    auto frame = TARVO_CO_TRY(Msg(Msg::Attached{id, 0, false}).to_frame());
    co_return co_await writer.send(frame);
  }

  if (auto* m = message.get_if<Msg::ListConversations>()) {
    Result<Bytes> frame = Bytes{};
    {
      auto guard = co_await store.lock();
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
  StreamState state;
  // Never 0, which stands for a sender not known.
  state.sender = kernel::conversation::sender_of(peer.fingerprint);

  // One broadcast entry: forwarded when it is new in the attached conversation.
  auto forward = [&](EventReceived& got) -> asio::awaitable<Result<bool>> {
    if (got.is_closed()) co_return false;
    if (got.is_lagged()) {
      kernel::log::warn(kTarget, "conversation: proud zaostal o {} událostí, dorovnávám", got.missed());
      if (!state.attached) co_return true;
      // The missed events come from the store, from the cursor on: no gap, no repeat.
      TARVO_AWAIT_OK(server->replay(writer, state, state.cursor, state.attached));
      co_return true;
    }
    if (!got.has_value()) co_return true;
    const auto& [id, event] = got.value();
    if (!state.attached || id != *state.attached || event->seq <= state.cursor) co_return true;
    state.cursor = event->seq;
    auto frame = TARVO_CO_TRY(store::event_frame(*event));
    TARVO_AWAIT_OK(writer.send(frame));
    co_return true;
  };
  // One Client frame: false at the stream's clean end.
  auto handle = [&](Result<std::optional<kernel::stream::Frame>>& next) -> asio::awaitable<Result<bool>> {
    if (!next) co_return std::move(next).error();
    if (!*next) co_return false;
    auto message = Conversational::from_body((*next)->kind, (*next)->body);
    if (!message) {
      kernel::log::debug(kTarget, "conversation: {:#}", message.error());
      co_return true;
    }
    TARVO_AWAIT_OK(server->process(std::move(*message), state, collector, writer));
    // Errors of this stream go to the Control stream: while they wait
    // unwritten there, this stream reads nothing more either.
    co_await server->session_room();
    co_return true;
  };

  for (;;) {
    bool served = co_await server->serves(peer);
    if (!served) co_return kernel::Error("Relaci drží jiný kanál");
    bool events_first = coin();
    if (events_first) {
      auto got = events.try_recv();
      if (!got.is_empty()) {
        TARVO_AWAIT_TRY(more, forward(got));
        if (!more) co_return kernel::success();
        continue;
      }
    }
    auto [frame, entry] = co_await kernel::runtime::select(reader.next(), events.recv());
    // Both may have completed: each is handled, the coin deciding which first.
    for (int turn = 0; turn < 2; ++turn) {
      bool take_event = (turn == 0) == events_first;
      if (take_event && entry) {
        TARVO_AWAIT_TRY(more, forward(*entry));
        if (!more) co_return kernel::success();
      } else if (!take_event && frame) {
        TARVO_AWAIT_TRY(more, handle(*frame));
        if (!more) co_return kernel::success();
      }
    }
  }
}

}  // namespace server::session
