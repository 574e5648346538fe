// Conversation events: the kinds' fields in the body map and their debug form.
#include "kernel/src/messages/codec.hpp"

#include <limits>

namespace kernel::messages {

using namespace codec;

EventKind::EventKind() : v(PromptAccepted{}) {}

std::uint64_t EventKind::number() const {
  if (const auto* u = std::get_if<Unknown>(&v)) return u->kind;
  return v.index() + 1;
}

void EventKind::write_into(BodyMap& m) const {
  std::visit(Overloaded{
                 [&](const PromptAccepted& x) {
                   m[10] = text(x.text);
                   if (x.request_id != 0) m[11] = uint(x.request_id);
                   if (x.attachment_count != 0) m[12] = uint(x.attachment_count);
                 },
                 [&](const TextDelta& x) { m[10] = text(x.text); },
                 [&](const ToolStarted& x) {
                   m[10] = text(x.name);
                   m[11] = text(x.detail);
                 },
                 [&](const ToolFinished& x) {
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
    return x <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? static_cast<std::int32_t>(x)
               : 0;
  }
  if (v.is_negative()) {
    auto n = std::get<cbor::Negative>(v.v).n;  // value is -1 - n
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
               ? static_cast<std::int32_t>(-1 - static_cast<std::int64_t>(n))
               : 0;
  }
  return 0;
}
}  // namespace

EventKind EventKind::from_map(std::uint64_t number, const BodyMap& m) {
  switch (number) {
    case 1:
      return PromptAccepted{defaulted_text(m, 10), defaulted_u32(m, 11), defaulted_u32(m, 12)};
    case 2:
      return TextDelta{defaulted_text(m, 10)};
    case 3:
      return ToolStarted{defaulted_text(m, 10), defaulted_text(m, 11)};
    case 4:
      return ToolFinished{defaulted_i32(m, 10), defaulted_text(m, 11)};
    case 5:
      return ApprovalRequest{defaulted_u32(m, 10), defaulted_text(m, 11), defaulted_u64(m, 12)};
    case 6:
      return ApprovalResolved{defaulted_u32(m, 10), bool_flag(m, 11)};
    case 7:
      return TurnFinished{defaulted_text(m, 10)};
    case 8:
      return Interrupted{};
    case 9:
      return PromptDropped{defaulted_text(m, 10)};
    case 10:
      return SystemNote{defaulted_text(m, 10)};
    case 11:
      return AgentError{defaulted_u32(m, 10), defaulted_text(m, 11)};
    case 12:
      return ConversationTopic{defaulted_text(m, 10)};
    default:
      return Unknown{number};
  }
}

std::string EventKind::debug() const {
  return std::visit(
      Overloaded{
          [](const PromptAccepted& x) {
            return Dbg("PromptAccepted")
                .f("text", x.text)
                .f("request_id", x.request_id)
                .f("attachment_count", x.attachment_count)
                .done();
          },
          [](const TextDelta& x) { return Dbg("TextDelta").f("text", x.text).done(); },
          [](const ToolStarted& x) {
            return Dbg("ToolStarted").f("name", x.name).f("detail", x.detail).done();
          },
          [](const ToolFinished& x) {
            return Dbg("ToolFinished").f("exit_code", x.exit_code).f("output", x.output).done();
          },
          [](const ApprovalRequest& x) {
            return Dbg("ApprovalRequest")
                .f("approval_id", x.approval_id)
                .f("description", x.description)
                .f("expires_unix", x.expires_unix)
                .done();
          },
          [](const ApprovalResolved& x) {
            return Dbg("ApprovalResolved")
                .f("approval_id", x.approval_id)
                .f("allowed", x.allowed)
                .done();
          },
          [](const TurnFinished& x) { return Dbg("TurnFinished").f("summary", x.summary).done(); },
          [](const Interrupted&) { return std::string("Interrupted"); },
          [](const PromptDropped& x) { return Dbg("PromptDropped").f("text", x.text).done(); },
          [](const SystemNote& x) { return Dbg("SystemNote").f("text", x.text).done(); },
          [](const AgentError& x) {
            return Dbg("AgentError").f("code", x.code).f("description", x.description).done();
          },
          [](const ConversationTopic& x) {
            return Dbg("ConversationTopic").f("topic", x.topic).done();
          },
          [](const Unknown& x) { return Dbg("Unknown").f("kind", x.kind).done(); },
      },
      v);
}

std::string Event::debug() const {
  return fmt::format("Event {{ seq: {}, kind: {} }}", seq, kind.debug());
}

}  // namespace kernel::messages
