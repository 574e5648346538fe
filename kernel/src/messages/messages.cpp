// The hash field reader and the enumerations: their names and their readers
// from wire numbers.
#include "kernel/src/messages/codec.hpp"

namespace kernel::messages {

using namespace codec;

// Reads one required digest field. A failure from `take_bytes` is passed on by `TARVO_TRY`, so the
// length check below only sees bytes that were read successfully.
Result<Hash> hash_from(const BodyMap& map, std::uint64_t key) {
  Bytes b = TARVO_TRY(take_bytes(map, key));
  // Must come before the copy: `copy_n` reads exactly 32 bytes without looking at the size, so a
  // 31-byte field would be read past its end.
  if (b.size() != 32) return Error("otisk nemá 32 B");
  Hash h;
  // Fills all 32 elements, which is why `h` needs no initial value.
  std::copy_n(b.begin(), 32, h.begin());
  return h;
}

// The returned view points at a string literal, so it stays valid for the whole run and needs no
// owner. The other overloads work the same way.
std::string_view name_of(StreamKind v) {
  switch (v) {
    case StreamKind::Control:
      return "Control";
    case StreamKind::Conversation:
      return "Conversation";
    case StreamKind::Documents:
      return "Documents";
    case StreamKind::Preview:
      return "Preview";
  }
  // Reached only by a value that matches no enumerator, which a cast can produce. With no
  // `default` label in the switch, compilers can warn when a new enumerator has no case.
  return "?";
}
std::string_view name_of(AgentState v) {
  switch (v) {
    case AgentState::Idle:
      return "Idle";
    case AgentState::Working:
      return "Working";
    case AgentState::WaitingForApproval:
      return "WaitingForApproval";
    case AgentState::Unavailable:
      return "Unavailable";
  }
  return "?";
}
std::string_view name_of(LinkKind v) {
  switch (v) {
    case LinkKind::Direct:
      return "Direct";
    case LinkKind::Relay:
      return "Relay";
  }
  return "?";
}
std::string_view name_of(TreeState v) {
  switch (v) {
    case TreeState::Clean:
      return "Clean";
    case TreeState::Changed:
      return "Changed";
    case TreeState::DetachedHead:
      return "DetachedHead";
    case TreeState::MergeState:
      return "MergeState";
  }
  return "?";
}
std::string_view name_of(ItemKind v) {
  switch (v) {
    case ItemKind::File:
      return "File";
    case ItemKind::Directory:
      return "Directory";
  }
  return "?";
}
std::string_view name_of(ChangeKind v) {
  switch (v) {
    case ChangeKind::Added:
      return "Added";
    case ChangeKind::Changed:
      return "Changed";
    case ChangeKind::Removed:
      return "Removed";
    case ChangeKind::Renamed:
      return "Renamed";
  }
  return "?";
}
// "Changed" is also a name in `TreeState` and `ChangeKind`, so the text alone does not tell which
// enumeration it came from.
std::string_view name_of(SkillFileState v) {
  switch (v) {
    case SkillFileState::Missing:
      return "Missing";
    case SkillFileState::Current:
      return "Current";
    case SkillFileState::Outdated:
      return "Outdated";
    case SkillFileState::Changed:
      return "Changed";
  }
  return "?";
}
// The numbers have gaps: 5, cast to `ErrorCode`, gives "?", while 10 gives "AgentUnavailable".
std::string_view name_of(ErrorCode v) {
  switch (v) {
    case ErrorCode::VersionMismatch:
      return "VersionMismatch";
    case ErrorCode::NotAuthorized:
      return "NotAuthorized";
    case ErrorCode::AlreadyServing:
      return "AlreadyServing";
    case ErrorCode::PairingTokenInvalid:
      return "PairingTokenInvalid";
    case ErrorCode::AgentUnavailable:
      return "AgentUnavailable";
    case ErrorCode::AgentFailed:
      return "AgentFailed";
    case ErrorCode::CommandFailed:
      return "CommandFailed";
    case ErrorCode::ServerDiskFull:
      return "ServerDiskFull";
    case ErrorCode::DocumentChanged:
      return "DocumentChanged";
    case ErrorCode::DocumentTooLarge:
      return "DocumentTooLarge";
    case ErrorCode::DocumentUnreadable:
      return "DocumentUnreadable";
    case ErrorCode::PortNotAllowed:
      return "PortNotAllowed";
    case ErrorCode::TargetUnreachable:
      return "TargetUnreachable";
    case ErrorCode::QuotaExhausted:
      return "QuotaExhausted";
    case ErrorCode::ServiceUnauthorized:
      return "ServiceUnauthorized";
    case ErrorCode::PeerNotRegistered:
      return "PeerNotRegistered";
    case ErrorCode::ServiceVersionMismatch:
      return "ServiceVersionMismatch";
    case ErrorCode::AllocationExpired:
      return "AllocationExpired";
    case ErrorCode::ProtocolViolation:
      return "ProtocolViolation";
    case ErrorCode::InternalError:
      return "InternalError";
  }
  return "?";
}

std::optional<StreamKind> stream_kind_from_u64(std::uint64_t value) { return enumerator<StreamKind>(value); }
Result<LinkKind> link_kind_from_u64(std::uint64_t value) {
  // The full 64-bit value goes in uncast. Narrowing it to the enum's 8 bits first would turn 257
  // into 1, which is `Direct`.
  if (auto kind = enumerator<LinkKind>(value)) return *kind;
  return Error::format("neznámý typ spojení {}", value);
}
// Unlike the tree, change and skill readers below, this one has no fallback: 5 ends in an error
// that quotes the number.
Result<AgentState> agent_state_from_u64(std::uint64_t value) {
  if (auto state = enumerator<AgentState>(value)) return *state;
  return Error::format("neznámý stav Agenta {}", value);
}
TreeState tree_state_from_u64(std::uint64_t value) {
  // The fallback loses information: 1 and 9 both come out as `Clean`, and the caller cannot tell
  // them apart.
  return enumerator<TreeState>(value).value_or(TreeState::Clean);
}
ChangeKind change_kind_from_u64(std::uint64_t value) {
  // Same fallback as the default of `FileChange::kind`.
  return enumerator<ChangeKind>(value).value_or(ChangeKind::Changed);
}
SkillFileState skill_file_state_from_u64(std::uint64_t value) {
  // Same fallback as the default of `SkillState::state`.
  return enumerator<SkillFileState>(value).value_or(SkillFileState::Missing);
}
// Messages hold their codes as plain integers, so an unknown number can be kept there and yields
// nothing only here. A `DocWriteResult` code of 0, meaning success, also yields nothing.
std::optional<ErrorCode> error_code_from_u64(std::uint64_t value) { return enumerator<ErrorCode>(value); }

}  // namespace kernel::messages
