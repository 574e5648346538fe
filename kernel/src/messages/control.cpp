// The Control stream's messages: each variant's body map both ways, and the
// stream's frames. The field readers they use are codec.hpp's; the records
// nested in bodies are records.cpp's.
#include "kernel/src/messages/codec.hpp"

namespace kernel::messages {

using namespace codec;

namespace {

using C = Control;

// The numbered keys are the wire contract: decode for the same type must read each field under the
// key written here. Keys 3 and 4 are left out when the optional is unset, so the receiver can tell
// no value from an empty one.
void encode(BodyMap& m, const Control::Hello& x) {
  m[1] = uint(x.version_major);
  m[2] = uint(x.version_minor);
  if (x.pairing_token) m[3] = bytes(*x.pairing_token);
  if (x.conversation) m[4] = bytes(*x.conversation);
  m[5] = uint(x.cursor);
  m[6] = text(x.app_version);
}
void encode(BodyMap& m, const Control::Welcome& x) {
  m[1] = uint(x.version_major);
  m[2] = uint(x.version_minor);
  // Enums travel as their plain number. The receiver turns it back through agent_state_from_u64,
  // so renumbering the enum changes the protocol.
  m[3] = uint(static_cast<std::uint64_t>(x.agent_state));
  m[4] = records(x.conversation);
  m[5] = uint(x.session_id);
  m[6] = uint(static_cast<std::uint64_t>(x.link_kind));
  // Key 7 is dropped for an empty list, while key 4 is written even when its list is empty. Decode
  // therefore has to accept a map without key 7.
  if (!x.preview_targets.empty()) m[7] = records(x.preview_targets);
}
void encode(BodyMap& m, const Control::Reject& x) {
  m[1] = uint(x.code);
  m[2] = text(x.description);
}
// Only key 1 is required on decode. The rest are read with defaults, so a field added here in the
// same way does not make older senders unreadable.
void encode(BodyMap& m, const Control::ServerState& x) {
  m[1] = uint(static_cast<std::uint64_t>(x.agent_state));
  m[2] = uint(x.pending_approvals);
  m[3] = uint(x.free_space_b);
  m[4] = uint(x.mirror_updated_unix);
  m[5] = text(x.activity);
  m[6] = text(x.pending_conversation);
}
void encode(BodyMap& m, const Control::ConnectionInfo& x) {
  m[1] = uint(static_cast<std::uint64_t>(x.link_kind));
}
void encode(BodyMap& m, const Control::Error& x) {
  m[1] = uint(x.code);
  m[2] = text(x.description);
}
void encode(BodyMap& m, const Control::Shutdown& x) { m[1] = text(x.reason); }
// Nothing to write: the map stays empty and the frame's kind carries the whole message. The
// overload must still exist, because std::visit needs one for each alternative.
void encode(BodyMap&, const Control::Ping&) {}
void encode(BodyMap&, const Control::Pong&) {}
void encode(BodyMap& m, const Control::GitLogRequest& x) { m[1] = uint(x.limit); }
void encode(BodyMap& m, const Control::GitLog& x) {
  m[1] = text(x.branch);
  m[2] = records(x.commits);
}
void encode(BodyMap&, const Control::GitBranchesRequest&) {}
void encode(BodyMap& m, const Control::GitBranches& x) {
  m[1] = records(x.branches);
  m[2] = uint(static_cast<std::uint64_t>(x.state));
  m[3] = texts(x.changed);
}
void encode(BodyMap& m, const Control::GitCommitRequest& x) { m[1] = text(x.hash); }
void encode(BodyMap& m, const Control::GitCommit& x) {
  m[1] = text(x.hash);
  m[2] = records(x.changes);
  // A number, not a flag: it is written with uint and read with defaulted_u32, unlike the int_bool
  // fields nearby.
  m[3] = uint(x.truncated);
}
// The operation writes straight into this message's map instead of nesting under one key, and
// GitOperation::from_map reads the same map back. A new field of the request must therefore avoid
// the operation's own keys.
void encode(BodyMap& m, const Control::GitOperationRequest& x) { x.operation.write_into(m); }
void encode(BodyMap& m, const Control::GitOperationResult& x) {
  // int_bool here pairs with int_flag in decode. Change both sides together.
  m[1] = int_bool(x.success);
  m[2] = text(x.branch);
  m[3] = text(x.description);
  m[4] = texts(x.obstacles);
}
void encode(BodyMap& m, const Control::SkillsRequest& x) {
  m[1] = int_bool(x.install);
  m[2] = int_bool(x.overwrite_changed);
}
void encode(BodyMap& m, const Control::SkillsState& x) { m[1] = records(x.items); }
void encode(BodyMap& m, const Control::PushToken& x) {
  m[1] = text(x.token);
  m[2] = uint(x.platform);
}
void encode(BodyMap& m, const Control::ClientState& x) { m[1] = int_bool(x.foreground); }
void encode(BodyMap& m, const Control::PushState& x) {
  m[1] = int_bool(x.supported);
  m[2] = text(x.reason);
}

// Each reads the fields of one message; the table picks which by the kind.
Result<C::Hello> decode(Alt<C::Hello>, const BodyMap& m) {
  C::Hello x;
  // TARVO_TRY leaves the function with the error, so both version numbers are mandatory. A body of
  // {1: 1, 2: 4} is enough for a Hello with the other fields at their defaults, while {2: 4} is
  // refused.
  x.version_major = TARVO_TRY(take_u32(m, 1));
  x.version_minor = TARVO_TRY(take_u32(m, 2));
  x.pairing_token = optional_bytes(m, 3);
  x.conversation = optional_id(m, 4);
  x.cursor = defaulted_u64(m, 5);
  x.app_version = defaulted_text(m, 6);
  return x;
}
Result<C::Welcome> decode(Alt<C::Welcome>, const BodyMap& m) {
  C::Welcome x;
  x.version_major = TARVO_TRY(take_u32(m, 1));
  x.version_minor = TARVO_TRY(take_u32(m, 2));
  // Two ways to fail: the inner try when key 3 gives no unsigned number, the outer one when the
  // number is not a known state. Either refuses the whole Welcome.
  x.agent_state = TARVO_TRY(agent_state_from_u64(TARVO_TRY(take_u64(m, 3))));
  // The list's error is passed on, so a summary the strict reader refuses costs the whole message.
  // The git lists below use lenient_list, which cannot fail the decode.
  x.conversation = TARVO_TRY(strict_list_if_array<ConversationSummary>(m, 4));
  x.session_id = defaulted_u64(m, 5);
  // The Result is kept instead of tried, so an unreadable key 6 falls back to link kind 1. A
  // number that is present but unknown still goes to link_kind_from_u64 and fails the message.
  auto link = take_u64(m, 6);
  x.link_kind = TARVO_TRY(link_kind_from_u64(link.ok() ? *link : 1));
  x.preview_targets = TARVO_TRY(strict_list_if_array<PreviewTarget>(m, 7));
  return x;
}
// The code is required and the description is not: a peer that sends only {1: code} is still
// understood. Error below follows the same rule.
Result<C::Reject> decode(Alt<C::Reject>, const BodyMap& m) {
  return C::Reject{TARVO_TRY(take_u32(m, 1)), defaulted_text(m, 2)};
}
Result<C::ServerState> decode(Alt<C::ServerState>, const BodyMap& m) {
  C::ServerState x;
  x.agent_state = TARVO_TRY(agent_state_from_u64(TARVO_TRY(take_u64(m, 1))));
  x.pending_approvals = defaulted_u32(m, 2);
  x.free_space_b = defaulted_u64(m, 3);
  x.mirror_updated_unix = defaulted_u64(m, 4);
  x.activity = defaulted_text(m, 5);
  x.pending_conversation = defaulted_text(m, 6);
  return x;
}
// No fallback here, unlike Welcome: the link kind is the message's only content, so a missing or
// unknown one is an error.
Result<C::ConnectionInfo> decode(Alt<C::ConnectionInfo>, const BodyMap& m) {
  std::uint64_t link = TARVO_TRY(take_u64(m, 1));
  return C::ConnectionInfo{TARVO_TRY(link_kind_from_u64(link))};
}
Result<C::Error> decode(Alt<C::Error>, const BodyMap& m) {
  return C::Error{TARVO_TRY(take_u32(m, 1)), defaulted_text(m, 2)};
}
// Decodes even from an empty map, since the reason has a default.
Result<C::Shutdown> decode(Alt<C::Shutdown>, const BodyMap& m) {
  return C::Shutdown{defaulted_text(m, 1)};
}
// The map is ignored, so keys found in a Ping or Pong body do no harm.
Result<C::Ping> decode(Alt<C::Ping>, const BodyMap&) { return C::Ping{}; }
Result<C::Pong> decode(Alt<C::Pong>, const BodyMap&) { return C::Pong{}; }
Result<C::GitLogRequest> decode(Alt<C::GitLogRequest>, const BodyMap& m) {
  return C::GitLogRequest{defaulted_u32(m, 1)};
}
// A commit that commit_from_value cannot read does not fail the log, and neither does a missing
// branch name.
Result<C::GitLog> decode(Alt<C::GitLog>, const BodyMap& m) {
  return C::GitLog{defaulted_text(m, 1), lenient_list<Commit>(m, 2, commit_from_value)};
}
Result<C::GitBranchesRequest> decode(Alt<C::GitBranchesRequest>, const BodyMap&) {
  return C::GitBranchesRequest{};
}
Result<C::GitBranches> decode(Alt<C::GitBranches>, const BodyMap& m) {
  // tree_state_from_u64 returns a state, not a Result, so an unfamiliar number cannot fail the
  // message as it would for agent_state.
  return C::GitBranches{lenient_list<Branch>(m, 1, branch_from_value),
                        tree_state_from_u64(defaulted_u64(m, 2)), text_list(m, 3)};
}
// The hash is required, since the request means nothing without it. GitLogRequest, by contrast,
// lets its limit default.
Result<C::GitCommitRequest> decode(Alt<C::GitCommitRequest>, const BodyMap& m) {
  return C::GitCommitRequest{TARVO_TRY(take_text(m, 1))};
}
Result<C::GitCommit> decode(Alt<C::GitCommit>, const BodyMap& m) {
  C::GitCommit x;
  x.hash = TARVO_TRY(take_text(m, 1));
  x.changes = lenient_list<FileChange>(m, 2, change_from_value);
  x.truncated = defaulted_u32(m, 3);
  return x;
}
Result<C::GitOperationRequest> decode(Alt<C::GitOperationRequest>, const BodyMap& m) {
  // The whole body map goes to the operation, which finds its own keys in it. Its error becomes
  // this message's error.
  return C::GitOperationRequest{TARVO_TRY(GitOperation::from_map(m))};
}
Result<C::GitOperationResult> decode(Alt<C::GitOperationResult>, const BodyMap& m) {
  return C::GitOperationResult{int_flag(m, 1), defaulted_text(m, 2), defaulted_text(m, 3),
                               text_list(m, 4)};
}
// Neither flag goes through TARVO_TRY, so this request decodes from whatever map it is given.
Result<C::SkillsRequest> decode(Alt<C::SkillsRequest>, const BodyMap& m) {
  return C::SkillsRequest{int_flag(m, 1), int_flag(m, 2)};
}
Result<C::SkillsState> decode(Alt<C::SkillsState>, const BodyMap& m) {
  return C::SkillsState{lenient_list<SkillState>(m, 1, skill_from_value)};
}
Result<C::PushToken> decode(Alt<C::PushToken>, const BodyMap& m) {
  // A missing or unreadable platform becomes 1, so a sender that gives only the token is still
  // accepted.
  auto platform = take_u32(m, 2);
  return C::PushToken{defaulted_text(m, 1), platform.ok() ? *platform : 1u};
}
Result<C::ClientState> decode(Alt<C::ClientState>, const BodyMap& m) {
  // The fallback is true: a client that does not send the field counts as being in the foreground.
  return C::ClientState{int_flag(m, 1, true)};
}
Result<C::PushState> decode(Alt<C::PushState>, const BodyMap& m) {
  return C::PushState{int_flag(m, 1), defaulted_text(m, 2)};
}

// These overloads shape only the debug text, so their order is free of the wire keys: app_version
// is printed third although its key is 6. A field added to encode and decode has to be added here
// too if it is to show up.
void fields(Dbg& d, const Control::Hello& x) {
  d.f("version_major", x.version_major)
      .f("version_minor", x.version_minor)
      .f("app_version", x.app_version)
      .f("pairing_token", x.pairing_token)
      .f("conversation", x.conversation)
      .f("cursor", x.cursor);
}
void fields(Dbg& d, const Control::Welcome& x) {
  d.f("version_major", x.version_major)
      .f("version_minor", x.version_minor)
      .f("session_id", x.session_id)
      .f("link_kind", x.link_kind)
      .f("agent_state", x.agent_state)
      .f("conversation", x.conversation)
      .f("preview_targets", x.preview_targets);
}
void fields(Dbg& d, const Control::Reject& x) {
  d.f("code", x.code).f("description", x.description);
}
void fields(Dbg& d, const Control::ServerState& x) {
  d.f("agent_state", x.agent_state)
      .f("pending_approvals", x.pending_approvals)
      .f("mirror_updated_unix", x.mirror_updated_unix)
      .f("free_space_b", x.free_space_b)
      .f("activity", x.activity)
      .f("pending_conversation", x.pending_conversation);
}
void fields(Dbg& d, const Control::ConnectionInfo& x) { d.f("link_kind", x.link_kind); }
void fields(Dbg& d, const Control::Error& x) {
  d.f("code", x.code).f("description", x.description);
}
void fields(Dbg& d, const Control::Shutdown& x) { d.f("reason", x.reason); }
void fields(Dbg&, const Control::Ping&) {}
void fields(Dbg&, const Control::Pong&) {}
void fields(Dbg& d, const Control::GitLogRequest& x) { d.f("limit", x.limit); }
void fields(Dbg& d, const Control::GitLog& x) { d.f("branch", x.branch).f("commits", x.commits); }
void fields(Dbg&, const Control::GitBranchesRequest&) {}
void fields(Dbg& d, const Control::GitBranches& x) {
  d.f("branches", x.branches).f("state", x.state).f("changed", x.changed);
}
void fields(Dbg& d, const Control::GitCommitRequest& x) { d.f("hash", x.hash); }
void fields(Dbg& d, const Control::GitCommit& x) {
  d.f("hash", x.hash).f("changes", x.changes).f("truncated", x.truncated);
}
void fields(Dbg& d, const Control::GitOperationRequest& x) { d.f("operation", x.operation); }
void fields(Dbg& d, const Control::GitOperationResult& x) {
  d.f("success", x.success)
      .f("branch", x.branch)
      .f("description", x.description)
      .f("obstacles", x.obstacles);
}
void fields(Dbg& d, const Control::SkillsRequest& x) {
  d.f("install", x.install).f("overwrite_changed", x.overwrite_changed);
}
void fields(Dbg& d, const Control::SkillsState& x) { d.f("items", x.items); }
// The push token identifies the device to the push service: shown by length only.
void fields(Dbg& d, const Control::PushToken& x) {
  // Builds a zero-filled buffer as long as the token, so no character of it reaches the output. A
  // token of 64 characters is passed on as 64 zero bytes. The round brackets matter: braces would
  // make a single element holding the length.
  d.f("token", Bytes(x.token.size())).f("platform", x.platform);
}
void fields(Dbg& d, const Control::ClientState& x) { d.f("foreground", x.foreground); }
void fields(Dbg& d, const Control::PushState& x) {
  d.f("supported", x.supported).f("reason", x.reason);
}

}  // namespace

// A default Control holds a Hello, a real kind, so kind() has a table entry to name from the
// start.
Control::Control() : v(Hello{}) {}

Result<Bytes> Control::to_frame() const {
  BodyMap m;
  // The visit picks the encode overload from the type held. An alternative added to the variant
  // without an overload does not compile.
  std::visit([&](const auto& x) { encode(m, x); }, v);
  return frame_of(kind(), m);
}

Result<Control> Control::from_body(std::uint64_t kind, std::span<const std::uint8_t> body) {
  // The body is parsed before the kind is looked up, so a malformed body of an unknown kind
  // reports the parse error.
  BodyMap m = TARVO_TRY(frame::read_map(body));
  auto index = kind_index(kKinds, kind);
  // Error is qualified because inside Control the plain name means the message type
  // Control::Error.
  if (!index) return kernel::Error::format("neznámý typ řídicí zprávy {}", kind);
  // The table position doubles as the variant index, so kKinds and Variant must list the types in
  // the same order. The lambda is compiled for each alternative and spells out its return type
  // because it can yield either an error or a Control.
  return with_alternative<Variant>(*index, [&](auto alt) -> Result<Control> {
    return Control(TARVO_TRY(decode(alt, m)));
  });
}

std::string Control::debug() const {
  // The name comes from the same table by variant index. If the two orders drifted apart, messages
  // would be printed under the wrong name.
  Dbg d(kKinds[v.index()].name);
  std::visit([&](const auto& x) { fields(d, x); }, v);
  return d.done();
}

}  // namespace kernel::messages
