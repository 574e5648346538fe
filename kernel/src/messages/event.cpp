// Conversation events: the kinds' fields in the body map, read with defaults
// (a missing or out-of-range field gives its empty value), and their debug
// form. The Event message around them is conversational.cpp's.
#include "kernel/src/messages/codec.hpp"

#include <limits>

namespace kernel::messages {

using namespace codec;

EventKind::EventKind() : v(PromptAccepted{}) {}

std::uint64_t EventKind::number() const {
  // Unknown carries its number itself and has to be handled first: it has no row in kKinds, so the
  // lookup below would run past the table.
  if (const auto* u = std::get_if<Unknown>(&v)) return u->kind;
  return kKinds[v.index()].kind;
}

// Fields start at key 10 because the Event around the kind uses keys 1 and 2 of the same map.
// Kinds reuse 10 to 12 with different meanings, so the map can be read only with the number at
// hand. Unknown adds nothing.
void EventKind::write_into(BodyMap& m) const {
  std::visit(Overloaded{
                 [&](const PromptAccepted& x) {
                   m[10] = text(x.text);
                   // Zero is left out here and for the count, and reads back as zero. The keys do
                   // not move up: with request_id 0 and two attachments the map holds keys 10 and
                   // 12.
                   if (x.request_id != 0) m[11] = uint(x.request_id);
                   if (x.attachment_count != 0) m[12] = uint(x.attachment_count);
                 },
                 [&](const TextDelta& x) { m[10] = text(x.text); },
                 [&](const ToolStarted& x) {
                   m[10] = text(x.name);
                   m[11] = text(x.detail);
                 },
                 [&](const ToolFinished& x) {
                   // The exit code can be negative, so it goes out as a signed integer and comes
                   // back through defaulted_i32, not through uint and its readers.
                   m[10] = Value::integer(x.exit_code);
                   m[11] = text(x.output);
                 },
                 [&](const ApprovalRequest& x) {
                   m[10] = uint(x.approval_id);
                   m[11] = text(x.description);
                   m[12] = uint(x.expires_unix);
                 },
                 [&](const ApprovalResolved& x) {
                   m[10] = uint(x.approval_id);
                   m[11] = boolean(x.allowed);
                 },
                 [&](const TurnFinished& x) { m[10] = text(x.summary); },
                 [&](const Interrupted&) {},
                 [&](const PromptDropped& x) { m[10] = text(x.text); },
                 [&](const SystemNote& x) { m[10] = text(x.text); },
                 [&](const AgentError& x) {
                   m[10] = uint(x.code);
                   m[11] = text(x.description);
                 },
                 [&](const ConversationTopic& x) { m[10] = text(x.topic); },
                 [&](const Unknown&) {},
             },
             v);
}

namespace {
/// A signed 32-bit field: any value outside the type gives 0.
std::int32_t defaulted_i32(const BodyMap& m, std::uint64_t key) {
  auto it = m.find(key);
  if (it == m.end()) return 0;
  const Value& v = it->second;
  if (v.is_unsigned()) {
    auto x = v.as_unsigned();
    // Compared while still 64 bits wide, because narrowing first could turn a large number into a
    // plausible one. 2147483647 is kept and 2147483648 gives 0.
    return x <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? static_cast<std::int32_t>(x)
               : 0;
  }
  if (v.is_negative()) {
    // CBOR stores a negative as n, so -1 is n = 0. The limit on n is the same maximum: n =
    // 2147483647 gives -2147483648, the smallest value that fits. The subtraction is done in 64
    // bits before narrowing.
    auto n = std::get<cbor::Negative>(v.v).n;  // value is -1 - n
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? static_cast<std::int32_t>(-1 - static_cast<std::int64_t>(n))
               : 0;
  }
  // Text, bytes and other types count as missing too.
  return 0;
}

using E = EventKind;

// Each reads the fields of one kind; the table picks which by the number.
E::PromptAccepted decode(Alt<E::PromptAccepted>, const BodyMap& m) {
  // Values are matched to the struct by position, so this order must follow the order of its
  // fields. These decoders return the kind itself and not a Result, because a bad field is
  // replaced by its default.
  return {defaulted_text(m, 10), defaulted_u32(m, 11), defaulted_u32(m, 12)};
}
E::TextDelta decode(Alt<E::TextDelta>, const BodyMap& m) { return {defaulted_text(m, 10)}; }
E::ToolStarted decode(Alt<E::ToolStarted>, const BodyMap& m) {
  return {defaulted_text(m, 10), defaulted_text(m, 11)};
}
E::ToolFinished decode(Alt<E::ToolFinished>, const BodyMap& m) {
  return {defaulted_i32(m, 10), defaulted_text(m, 11)};
}
E::ApprovalRequest decode(Alt<E::ApprovalRequest>, const BodyMap& m) {
  return {defaulted_u32(m, 10), defaulted_text(m, 11), defaulted_u64(m, 12)};
}
E::ApprovalResolved decode(Alt<E::ApprovalResolved>, const BodyMap& m) {
  // An approval with an unreadable flag still decodes, so this cannot be told apart from one that
  // sent the default.
  return {defaulted_u32(m, 10), bool_flag(m, 11)};
}
E::TurnFinished decode(Alt<E::TurnFinished>, const BodyMap& m) { return {defaulted_text(m, 10)}; }
E::Interrupted decode(Alt<E::Interrupted>, const BodyMap&) { return {}; }
E::PromptDropped decode(Alt<E::PromptDropped>, const BodyMap& m) {
  return {defaulted_text(m, 10)};
}
E::SystemNote decode(Alt<E::SystemNote>, const BodyMap& m) { return {defaulted_text(m, 10)}; }
E::AgentError decode(Alt<E::AgentError>, const BodyMap& m) {
  return {defaulted_u32(m, 10), defaulted_text(m, 11)};
}
E::ConversationTopic decode(Alt<E::ConversationTopic>, const BodyMap& m) {
  return {defaulted_text(m, 10)};
}

}  // namespace

EventKind EventKind::from_map(std::uint64_t number, const BodyMap& m) {
  auto index = kind_index(kKinds, number);
  // An unfamiliar number is not an error, unlike an unknown message kind in from_body. Only the
  // number is kept: writing the event out again gives the same number without the kind's fields.
  if (!index) return Unknown{number};
  // The explicit count limits the choice to the kinds in the table. Unknown lies outside it and
  // needs no decode overload.
  return with_alternative<Variant, kKinds.size()>(
      *index, [&](auto alt) -> EventKind { return decode(alt, m); });
}

std::string EventKind::debug() const {
  // Has to come before the table lookup for the same reason as in number().
  if (const auto* u = std::get_if<Unknown>(&v)) return Dbg("Unknown").f("kind", u->kind).done();
  Dbg d(kKinds[v.index()].name);
  // Overloaded joins the lambdas into one visitor. A kind added to the variant needs a branch both
  // here and in write_into, or the visit does not compile.
  std::visit(Overloaded{
                 [&](const PromptAccepted& x) {
                   d.f("text", x.text)
                       .f("request_id", x.request_id)
                       .f("attachment_count", x.attachment_count);
                 },
                 [&](const TextDelta& x) { d.f("text", x.text); },
                 [&](const ToolStarted& x) { d.f("name", x.name).f("detail", x.detail); },
                 [&](const ToolFinished& x) {
                   d.f("exit_code", x.exit_code).f("output", x.output);
                 },
                 [&](const ApprovalRequest& x) {
                   d.f("approval_id", x.approval_id)
                       .f("description", x.description)
                       .f("expires_unix", x.expires_unix);
                 },
                 [&](const ApprovalResolved& x) {
                   d.f("approval_id", x.approval_id).f("allowed", x.allowed);
                 },
                 [&](const TurnFinished& x) { d.f("summary", x.summary); },
                 [&](const Interrupted&) {},
                 [&](const PromptDropped& x) { d.f("text", x.text); },
                 [&](const SystemNote& x) { d.f("text", x.text); },
                 [&](const AgentError& x) { d.f("code", x.code).f("description", x.description); },
                 [&](const ConversationTopic& x) { d.f("topic", x.topic); },
                 [&](const Unknown&) {},
             },
             v);
  return d.done();
}

std::string Event::debug() const {
  // Doubled braces print as single ones, so the result reads Event { seq: 7, kind: ... } with the
  // kind's own debug text inside.
  return fmt::format("Event {{ seq: {}, kind: {} }}", seq, kind.debug());
}

}  // namespace kernel::messages
