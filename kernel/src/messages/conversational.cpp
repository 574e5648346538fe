// The Conversation stream's messages: each variant's body map both ways, and
// the stream's frames. The event kinds inside an Event are event.cpp's; the
// field readers are codec.hpp's.
#include "kernel/src/messages/codec.hpp"

namespace kernel::messages {

using namespace codec;

namespace {

using C = Conversational;

// An unset conversation leaves key 1 out, and optional_id gives the unset value back. The sequence
// number is written even when it is zero.
void encode(BodyMap& m, const Conversational::Attach& x) {
  if (x.conversation) m[1] = bytes(*x.conversation);
  m[2] = uint(x.after_seq);
}
void encode(BodyMap& m, const Conversational::Attached& x) {
  m[1] = bytes(x.conversation);
  m[2] = uint(x.last_seq);
  m[3] = boolean(x.caught_up);
}
// Keys 1 and 2 belong to the event itself. The kind then adds its own fields to the same map from
// key 10 up, so an event with seq 7 and a text becomes {1: 7, 2: number, 10: text}.
void encode(BodyMap& m, const Event& x) {
  m[1] = uint(x.seq);
  m[2] = uint(x.kind.number());
  x.kind.write_into(m);
}
void encode(BodyMap& m, const Conversational::Prompt& x) {
  m[1] = text(x.text);
  m[2] = uint(x.attachment_count);
  m[3] = uint(x.request_id);
  m[4] = int_bool(x.plan);
  // An empty model or effort is left out, and defaulted_text reads the missing key back as empty
  // text. Unset and empty are therefore the same thing for these two fields.
  if (!x.model.empty()) m[5] = text(x.model);
  if (!x.effort.empty()) m[6] = text(x.effort);
}
void encode(BodyMap& m, const Conversational::PromptChunk& x) {
  m[1] = uint(x.request_id);
  m[2] = uint(x.order);
  m[3] = bytes(x.data);
  // Written with boolean and read with bool_flag, while Prompt's plan uses int_bool and int_flag.
  // The two pairs must not be mixed.
  m[4] = boolean(x.end);
}
void encode(BodyMap& m, const Conversational::ApprovalDecision& x) {
  m[1] = uint(x.approval_id);
  m[2] = boolean(x.allow);
  m[3] = boolean(x.remember);
}
void encode(BodyMap&, const Conversational::Interrupt&) {}
void encode(BodyMap& m, const Conversational::NewConversation& x) {
  // An empty topic and no topic look the same on the wire.
  if (!x.topic.empty()) m[1] = text(x.topic);
}
void encode(BodyMap& m, const Conversational::ListConversations& x) { m[1] = uint(x.request_id); }
void encode(BodyMap& m, const Conversational::ConversationList& x) {
  m[1] = uint(x.request_id);
  m[2] = records(x.conversation);
}
void encode(BodyMap& m, const Conversational::CancelQueuedPrompt& x) { m[1] = uint(x.request_id); }

// Each reads the fields of one message; the table picks which by the kind.
Result<C::Attach> decode(Alt<C::Attach>, const BodyMap& m) {
  // Both readers return plain values, so an Attach decodes from an empty map too.
  return C::Attach{optional_id(m, 1), defaulted_u64(m, 2)};
}
Result<C::Attached> decode(Alt<C::Attached>, const BodyMap& m) {
  Bytes id = TARVO_TRY(take_bytes(m, 1));
  // Must stay ahead of the copy: copy_n takes exactly 16 bytes, and a shorter id would be read
  // past its end. An id of 15 or 17 bytes is refused, not padded or cut.
  if (id.size() != 16) return Error("id Konverzace nemá 16 B");
  C::Attached x;
  std::copy_n(id.begin(), 16, x.conversation.begin());
  x.last_seq = TARVO_TRY(take_u64(m, 2));
  // Only the id and the last sequence number are mandatory. This flag cannot fail the message.
  x.caught_up = bool_flag(m, 3);
  return x;
}
Result<Event> decode(Alt<Event>, const BodyMap& m) {
  Event e;
  e.seq = TARVO_TRY(take_u64(m, 1));
  std::uint64_t number = TARVO_TRY(take_u64(m, 2));
  // Not tried, because from_map has no failure: a number it does not know becomes an Unknown kind.
  // The event keeps its seq, so a reader can still follow the sequence past kinds it cannot
  // interpret.
  e.kind = EventKind::from_map(number, m);
  return e;
}
Result<C::Prompt> decode(Alt<C::Prompt>, const BodyMap& m) {
  C::Prompt x;
  // The text is the only required field. A prompt without attachments, request id, model or effort
  // is still complete.
  x.text = TARVO_TRY(take_text(m, 1));
  x.attachment_count = defaulted_u32(m, 2);
  x.request_id = defaulted_u32(m, 3);
  x.plan = int_flag(m, 4);
  x.model = defaulted_text(m, 5);
  x.effort = defaulted_text(m, 6);
  return x;
}
Result<C::PromptChunk> decode(Alt<C::PromptChunk>, const BodyMap& m) {
  C::PromptChunk x;
  // Required here although Prompt lets its request_id default: a chunk that names no request or no
  // place in the order could not be put anywhere.
  x.request_id = TARVO_TRY(take_u32(m, 1));
  x.order = TARVO_TRY(take_u32(m, 2));
  x.data = TARVO_TRY(take_bytes(m, 3));
  x.end = bool_flag(m, 4);
  return x;
}
Result<C::ApprovalDecision> decode(Alt<C::ApprovalDecision>, const BodyMap& m) {
  C::ApprovalDecision x;
  // The approval id must be present, since the decision is worthless without it. The two flags
  // cannot fail the decode.
  x.approval_id = TARVO_TRY(take_u32(m, 1));
  x.allow = bool_flag(m, 2);
  x.remember = bool_flag(m, 3);
  return x;
}
Result<C::Interrupt> decode(Alt<C::Interrupt>, const BodyMap&) { return C::Interrupt{}; }
Result<C::NewConversation> decode(Alt<C::NewConversation>, const BodyMap& m) {
  return C::NewConversation{defaulted_text(m, 1)};
}
Result<C::ListConversations> decode(Alt<C::ListConversations>, const BodyMap& m) {
  return C::ListConversations{TARVO_TRY(take_u32(m, 1))};
}
Result<C::ConversationList> decode(Alt<C::ConversationList>, const BodyMap& m) {
  C::ConversationList x;
  x.request_id = TARVO_TRY(take_u32(m, 1));
  // Key 2 must hold an array, so an empty list has to be sent as an empty array and not left out.
  // Each entry is then read strictly, and one refused summary fails the whole list.
  auto items = TARVO_TRY(take_array(m, 2));
  x.conversation = TARVO_TRY(strict_list<ConversationSummary>(items));
  return x;
}
Result<C::CancelQueuedPrompt> decode(Alt<C::CancelQueuedPrompt>, const BodyMap& m) {
  return C::CancelQueuedPrompt{TARVO_TRY(take_u32(m, 1))};
}

void fields(Dbg& d, const Conversational::Attach& x) {
  d.f("conversation", x.conversation).f("after_seq", x.after_seq);
}
void fields(Dbg& d, const Conversational::Attached& x) {
  d.f("conversation", x.conversation).f("last_seq", x.last_seq).f("caught_up", x.caught_up);
}
// The empty overload is still needed: the visit in debug() is compiled for each alternative, Event
// included.
void fields(Dbg&, const Event&) {}  // handled in debug()
void fields(Dbg& d, const Conversational::Prompt& x) {
  d.f("text", x.text)
      .f("attachment_count", x.attachment_count)
      .f("request_id", x.request_id)
      .f("plan", x.plan)
      .f("model", x.model)
      .f("effort", x.effort);
}
void fields(Dbg& d, const Conversational::PromptChunk& x) {
  d.f("request_id", x.request_id).f("order", x.order).f("data", x.data).f("end", x.end);
}
void fields(Dbg& d, const Conversational::ApprovalDecision& x) {
  d.f("approval_id", x.approval_id).f("allow", x.allow).f("remember", x.remember);
}
void fields(Dbg&, const Conversational::Interrupt&) {}
void fields(Dbg& d, const Conversational::NewConversation& x) { d.f("topic", x.topic); }
void fields(Dbg& d, const Conversational::ListConversations& x) { d.f("request_id", x.request_id); }
void fields(Dbg& d, const Conversational::ConversationList& x) {
  d.f("request_id", x.request_id).f("conversation", x.conversation);
}
void fields(Dbg& d, const Conversational::CancelQueuedPrompt& x) {
  d.f("request_id", x.request_id);
}

}  // namespace

// The default is an Attach with no conversation chosen.
Conversational::Conversational() : v(Attach{}) {}

Result<Bytes> Conversational::to_frame() const {
  BodyMap m;
  // encode fills only the body. The kind is added by frame_of, taken from the same held
  // alternative.
  std::visit([&](const auto& x) { encode(m, x); }, v);
  return frame_of(kind(), m);
}

Result<Conversational> Conversational::from_body(std::uint64_t kind,
                                                 std::span<const std::uint8_t> body) {
  // Parsed first, so the decoders work on a finished map and never see raw bytes.
  BodyMap m = TARVO_TRY(frame::read_map(body));
  // Returns the kind's position in kKinds, which the call below uses as the variant index. Both
  // lists must keep the same order.
  auto index = kind_index(kKinds, kind);
  if (!index) return Error::format("neznámý typ zprávy Konverzace {}", kind);
  return with_alternative<Variant>(*index, [&](auto alt) -> Result<Conversational> {
    return Conversational(TARVO_TRY(decode(alt, m)));
  });
}

std::string Conversational::debug() const {
  // Events print themselves and return early, so their output has the form of Event::debug, with
  // the kind nested inside, and not the flat field list the others get.
  if (const auto* e = std::get_if<Event>(&v)) return e->debug();
  Dbg d(kKinds[v.index()].name);
  std::visit([&](const auto& x) { fields(d, x); }, v);
  return d.done();
}

}  // namespace kernel::messages
