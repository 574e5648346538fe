// The message catalogue of the four Client stream kinds (Control, Conversation,
// Documents, Preview), the records and codes nested in their bodies, the
// conversation events, and the pairing code.
//
// Every message encodes to a whole frame (`to_frame`) and decodes from a
// frame's kind and body (`from_body`). Decoders read each field in one fixed
// way: required fields fail with the accessor's text, optional ones fall back
// to a default, and keys a decoder does not know are ignored, so a newer peer's
// extra fields pass through. Flags of the Control family and the plan flag of
// `Prompt` travel as the integers 0 and 1, every other flag as a CBOR boolean.
//
// All types are plain values; every function is stateless and thread-safe.
#pragma once

#include "kernel/src/cbor.hpp"
#include "kernel/src/error.hpp"
#include "kernel/src/frame.hpp"
#include "kernel/src/stream_kind.hpp"

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace kernel::messages {

using Bytes = std::vector<std::uint8_t>;
using cbor::Value;
using frame::BodyMap;
/// A 32-byte content hash (mirror hashes).
using Hash = std::array<std::uint8_t, 32>;
/// A conversation id: 16 random bytes.
using ConversationId = std::array<std::uint8_t, 16>;

/// The 32-byte byte string at `key` ("otisk nemá 32 B" for any other length).
Result<Hash> hash_from(const BodyMap& map, std::uint64_t key);

/// A message's number on the wire and its name, the first word of its debug
/// form. Each family lists one per alternative of its variant, by index.
struct KindName {
  std::uint64_t kind = 0;
  std::string_view name;
};

namespace detail {
/// No number twice in a family's table: decoding picks the alternative by it.
template <std::size_t N>
constexpr bool unique_kinds(const std::array<KindName, N>& table) {
  for (std::size_t i = 0; i < N; ++i)
    for (std::size_t j = i + 1; j < N; ++j)
      if (table[i].kind == table[j].kind) return false;
  return true;
}
}  // namespace detail

/// The index of `A` among the alternatives of `Variant`; their count when absent.
template <class A, class Variant>
constexpr std::size_t alternative_index() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    std::size_t found = sizeof...(I);
    (void)((std::is_same_v<A, std::variant_alternative_t<I, Variant>> && (found = I, true)) || ...);
    return found;
  }(std::make_index_sequence<std::variant_size_v<Variant>>{});
}

/// The frame kind of message `A` of family `Msg`.
template <class Msg, class A>
constexpr std::uint64_t kind_of() {
  constexpr std::size_t index = alternative_index<A, typename Msg::Variant>();
  static_assert(index < Msg::kKinds.size(), "not a message of this family");
  return Msg::kKinds[index].kind;
}

// ---------------------------------------------------------------------------
// Enumerations. The enumerator values are the wire values.

/// The first varint of each Client stream.
using stream_kind::StreamKind;
enum class AgentState : std::uint8_t {
  Idle = 1,
  Working = 2,
  WaitingForApproval = 3,
  Unavailable = 4,
};
enum class LinkKind : std::uint8_t { Direct = 1, Relay = 2 };
enum class TreeState : std::uint8_t { Clean = 1, Changed = 2, DetachedHead = 3, MergeState = 4 };
enum class ItemKind : std::uint8_t { File = 1, Directory = 2 };
enum class ChangeKind : std::uint8_t { Added = 1, Changed = 2, Removed = 3, Renamed = 4 };
enum class SkillFileState : std::uint8_t { Missing = 1, Current = 2, Outdated = 3, Changed = 4 };

/// Error and rejection codes of the Client and Service protocols.
enum class ErrorCode : std::uint8_t {
  VersionMismatch = 1,
  NotAuthorized = 2,
  AlreadyServing = 3,
  PairingTokenInvalid = 4,
  AgentUnavailable = 10,
  AgentFailed = 11,
  CommandFailed = 12,
  ServerDiskFull = 13,
  DocumentChanged = 20,
  DocumentTooLarge = 21,
  DocumentUnreadable = 22,
  PortNotAllowed = 30,
  TargetUnreachable = 31,
  QuotaExhausted = 40,
  ServiceUnauthorized = 41,
  PeerNotRegistered = 42,
  ServiceVersionMismatch = 43,
  AllocationExpired = 44,
  ProtocolViolation = 90,
  InternalError = 91,
};

/// Variant names: the text form in logs and in the control interface.
std::string_view name_of(StreamKind v);
std::string_view name_of(AgentState v);
std::string_view name_of(LinkKind v);
std::string_view name_of(TreeState v);
std::string_view name_of(ItemKind v);
std::string_view name_of(ChangeKind v);
std::string_view name_of(SkillFileState v);
std::string_view name_of(ErrorCode v);

/// Nothing for a value that is not a stream kind.
std::optional<StreamKind> stream_kind_from_u64(std::uint64_t value);
/// "neznámý typ spojení {}" for a value other than 1 or 2.
Result<LinkKind> link_kind_from_u64(std::uint64_t value);
/// "neznámý stav Agenta {}" for a value outside 1 to 4.
Result<AgentState> agent_state_from_u64(std::uint64_t value);
/// 2, 3, 4 give Changed, DetachedHead, MergeState; anything else Clean.
TreeState tree_state_from_u64(std::uint64_t value);
/// 1 to 4; anything else Changed.
ChangeKind change_kind_from_u64(std::uint64_t value);
/// 1 to 4; anything else Missing.
SkillFileState skill_file_state_from_u64(std::uint64_t value);
/// Nothing for a number that names no code (0 included).
std::optional<ErrorCode> error_code_from_u64(std::uint64_t value);

// ---------------------------------------------------------------------------
// Records nested in bodies: positional CBOR arrays.

/// One conversation in `Welcome` and `ConversationList`.
struct ConversationSummary {
  ConversationId id{};
  std::string name{};
  std::uint64_t last_seq = 0;
  std::uint64_t updated_unix = 0;
  std::string topic{};
  std::uint64_t running_since_unix = 0;

  Value to_value() const;
  /// Strict: any defect is an error.
  static Result<ConversationSummary> from_value(const Value& value);
  bool operator==(const ConversationSummary&) const = default;
};

/// One mirror entry in `Node`.
struct Item {
  std::string name{};
  ItemKind kind = ItemKind::File;
  Hash hash{};
  std::uint64_t size = 0;
  bool not_expanded = false;
  bool not_transferred = false;

  Value to_value() const;
  /// Strict: any defect is an error.
  static Result<Item> from_value(const Value& value);
  bool operator==(const Item&) const = default;
};

/// A named local port (with further ports) offered for preview in `Welcome`.
struct PreviewTarget {
  std::string name{};
  std::uint16_t port = 0;
  std::vector<std::uint16_t> extra_ports{};

  Value to_value() const;
  /// Strict: any defect is an error.
  static Result<PreviewTarget> from_value(const Value& value);
  /// `port`, then the extra ports, each port once, first occurrence kept.
  std::vector<std::uint16_t> all_ports() const;
  bool operator==(const PreviewTarget&) const = default;
};

/// One git branch in `GitBranches`; its flag travels as 0 or 1.
struct Branch {
  std::string name{};
  bool active = false;
  std::uint64_t time_unix = 0;
  std::uint32_t ahead = 0;
  std::uint32_t behind = 0;

  Value to_value() const;
  bool operator==(const Branch&) const = default;
};

/// One git commit in `GitLog`.
struct Commit {
  std::string hash{};
  std::vector<std::string> parents{};
  std::string author{};
  std::uint64_t time_unix = 0;
  std::string description{};
  std::vector<std::string> tags{};

  Value to_value() const;
  bool operator==(const Commit&) const = default;
};

/// One changed file of a commit in `GitCommit`.
struct FileChange {
  std::string path{};
  ChangeKind kind = ChangeKind::Changed;
  std::uint32_t added = 0;
  std::uint32_t removed = 0;

  Value to_value() const;
  bool operator==(const FileChange&) const = default;
};

/// One built-in agent skill in `SkillsState`.
struct SkillState {
  std::string name{};
  std::string version{};
  SkillFileState state = SkillFileState::Missing;

  Value to_value() const;
  bool operator==(const SkillState&) const = default;
};

// Lenient decoders: nothing unless the value is a non-empty array starting
// with text; other defects fall back to defaults.
std::optional<Branch> branch_from_value(const Value& value);
std::optional<Commit> commit_from_value(const Value& value);
std::optional<FileChange> change_from_value(const Value& value);
std::optional<SkillState> skill_from_value(const Value& value);

/// The Client's git request; carried in the body map itself (keys 1 to 4).
struct GitOperation {
  struct SwitchBranch {
    std::string branch{};
    bool operator==(const SwitchBranch&) const = default;
  };
  struct AbortMerge {
    bool operator==(const AbortMerge&) const = default;
  };
  struct Commit {
    std::string message{};
    std::vector<std::string> paths{};
    bool operator==(const Commit&) const = default;
  };
  using Variant = std::variant<SwitchBranch, AbortMerge, Commit>;
  /// The operation number at key 1 and the name of each alternative.
  static constexpr auto kKinds = std::to_array<KindName>({
      {1, "SwitchBranch"},
      {2, "AbortMerge"},
      {3, "Commit"},
  });
  static_assert(kKinds.size() == std::variant_size_v<Variant>);
  static_assert(detail::unique_kinds(kKinds));
  Variant v;

  /// The first variant with its defaults.
  GitOperation();
  template <typename T>
    requires std::constructible_from<Variant, T&&> &&
             (!std::same_as<std::remove_cvref_t<T>, GitOperation>)
  GitOperation(T&& x) : v(std::forward<T>(x)) {}

  void write_into(BodyMap& map) const;
  /// Key 1 required; "neznámá git operace {}" for a value other than 1 to 3.
  static Result<GitOperation> from_map(const BodyMap& map);
  /// The variant name with its fields by name ("SwitchBranch { branch: \"main\" }").
  std::string debug() const;
  bool operator==(const GitOperation&) const = default;
};

// ---------------------------------------------------------------------------
// Conversation events.

/// What happened in a conversation; numbers 1 to 12, any other number kept as Unknown.
/// Fields are declared in key order (10, 11, 12); designated initializers read best.
struct EventKind {
  struct PromptAccepted {
    std::string text{};
    std::uint32_t request_id = 0;
    std::uint32_t attachment_count = 0;
    bool operator==(const PromptAccepted&) const = default;
  };
  struct TextDelta {
    std::string text{};
    bool operator==(const TextDelta&) const = default;
  };
  struct ToolStarted {
    std::string name{};
    std::string detail{};
    bool operator==(const ToolStarted&) const = default;
  };
  struct ToolFinished {
    std::int32_t exit_code = 0;
    std::string output{};
    bool operator==(const ToolFinished&) const = default;
  };
  struct ApprovalRequest {
    std::uint32_t approval_id = 0;
    std::string description{};
    std::uint64_t expires_unix = 0;
    bool operator==(const ApprovalRequest&) const = default;
  };
  struct ApprovalResolved {
    std::uint32_t approval_id = 0;
    bool allowed = false;
    bool operator==(const ApprovalResolved&) const = default;
  };
  struct TurnFinished {
    std::string summary{};
    bool operator==(const TurnFinished&) const = default;
  };
  struct Interrupted {
    bool operator==(const Interrupted&) const = default;
  };
  struct PromptDropped {
    std::string text{};
    bool operator==(const PromptDropped&) const = default;
  };
  struct SystemNote {
    std::string text{};
    bool operator==(const SystemNote&) const = default;
  };
  struct AgentError {
    std::uint32_t code = 0;
    std::string description{};
    bool operator==(const AgentError&) const = default;
  };
  struct ConversationTopic {
    std::string topic{};
    bool operator==(const ConversationTopic&) const = default;
  };
  /// An event kind this build does not know; keeps its number.
  struct Unknown {
    std::uint64_t kind = 0;
    bool operator==(const Unknown&) const = default;
  };
  using Variant =
      std::variant<PromptAccepted, TextDelta, ToolStarted, ToolFinished, ApprovalRequest,
                   ApprovalResolved, TurnFinished, Interrupted, PromptDropped, SystemNote,
                   AgentError, ConversationTopic, Unknown>;
  /// The number and name of each known kind; `Unknown`, the last alternative,
  /// keeps the number it was read with.
  static constexpr auto kKinds = std::to_array<KindName>({
      {1, "PromptAccepted"},
      {2, "TextDelta"},
      {3, "ToolStarted"},
      {4, "ToolFinished"},
      {5, "ApprovalRequest"},
      {6, "ApprovalResolved"},
      {7, "TurnFinished"},
      {8, "Interrupted"},
      {9, "PromptDropped"},
      {10, "SystemNote"},
      {11, "AgentError"},
      {12, "ConversationTopic"},
  });
  static_assert(kKinds.size() + 1 == std::variant_size_v<Variant>);
  static_assert(std::is_same_v<std::variant_alternative_t<kKinds.size(), Variant>, Unknown>);
  static_assert(detail::unique_kinds(kKinds));
  Variant v;

  /// The first variant with its defaults.
  EventKind();
  template <typename T>
    requires std::constructible_from<Variant, T&&> &&
             (!std::same_as<std::remove_cvref_t<T>, EventKind>)
  EventKind(T&& x) : v(std::forward<T>(x)) {}

  /// The event kind number (the stored number for Unknown).
  std::uint64_t number() const;
  /// Writes the kind's own fields (keys 10 and up); not key 2.
  void write_into(BodyMap& map) const;
  /// Never fails: every field is defaulted.
  static EventKind from_map(std::uint64_t number, const BodyMap& map);
  std::string debug() const;

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
  bool operator==(const EventKind&) const = default;
};

/// One numbered event of a conversation: sequence numbers run 1, 2, 3 …
struct Event {
  std::uint64_t seq = 0;
  EventKind kind{};

  std::string debug() const;
  bool operator==(const Event&) const = default;
};

// ---------------------------------------------------------------------------
// Control stream (kind 1): kinds 1 to 22 in declaration order.

struct Control {
  struct Hello {
    std::uint32_t version_major = 0;
    std::uint32_t version_minor = 0;
    std::string app_version{};
    std::optional<Bytes> pairing_token{};
    std::optional<ConversationId> conversation{};
    std::uint64_t cursor = 0;
    bool operator==(const Hello&) const = default;
  };
  struct Welcome {
    std::uint32_t version_major = 0;
    std::uint32_t version_minor = 0;
    std::uint64_t session_id = 0;
    LinkKind link_kind = LinkKind::Direct;
    AgentState agent_state = AgentState::Idle;
    std::vector<ConversationSummary> conversation{};
    std::vector<PreviewTarget> preview_targets{};
    bool operator==(const Welcome&) const = default;
  };
  struct Reject {
    std::uint32_t code = 0;
    std::string description{};
    bool operator==(const Reject&) const = default;
  };
  struct ServerState {
    AgentState agent_state = AgentState::Idle;
    std::uint32_t pending_approvals = 0;
    std::uint64_t mirror_updated_unix = 0;
    std::uint64_t free_space_b = 0;
    std::string activity{};
    std::string pending_conversation{};
    bool operator==(const ServerState&) const = default;
  };
  struct ConnectionInfo {
    LinkKind link_kind = LinkKind::Direct;
    bool operator==(const ConnectionInfo&) const = default;
  };
  struct Error {
    std::uint32_t code = 0;
    std::string description{};
    bool operator==(const Error&) const = default;
  };
  struct Shutdown {
    std::string reason{};
    bool operator==(const Shutdown&) const = default;
  };
  struct Ping {
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    bool operator==(const Pong&) const = default;
  };
  struct GitLogRequest {
    std::uint32_t limit = 0;
    bool operator==(const GitLogRequest&) const = default;
  };
  struct GitLog {
    std::string branch{};
    std::vector<messages::Commit> commits{};
    bool operator==(const GitLog&) const = default;
  };
  struct GitBranchesRequest {
    bool operator==(const GitBranchesRequest&) const = default;
  };
  struct GitBranches {
    std::vector<Branch> branches{};
    TreeState state = TreeState::Clean;
    std::vector<std::string> changed{};
    bool operator==(const GitBranches&) const = default;
  };
  struct GitCommitRequest {
    std::string hash{};
    bool operator==(const GitCommitRequest&) const = default;
  };
  struct GitCommit {
    std::string hash{};
    std::vector<FileChange> changes{};
    std::uint32_t truncated = 0;
    bool operator==(const GitCommit&) const = default;
  };
  struct GitOperationRequest {
    GitOperation operation{};
    bool operator==(const GitOperationRequest&) const = default;
  };
  struct GitOperationResult {
    bool success = false;
    std::string branch{};
    std::string description{};
    std::vector<std::string> obstacles{};
    bool operator==(const GitOperationResult&) const = default;
  };
  struct SkillsRequest {
    bool install = false;
    bool overwrite_changed = false;
    bool operator==(const SkillsRequest&) const = default;
  };
  struct SkillsState {
    std::vector<SkillState> items{};
    bool operator==(const SkillsState&) const = default;
  };
  struct PushToken {
    std::string token{};
    std::uint32_t platform = 1;
    bool operator==(const PushToken&) const = default;
  };
  struct ClientState {
    bool foreground = true;
    bool operator==(const ClientState&) const = default;
  };
  struct PushState {
    bool supported = false;
    std::string reason{};
    bool operator==(const PushState&) const = default;
  };

  using Variant =
      std::variant<Hello, Welcome, Reject, ServerState, ConnectionInfo, Error, Shutdown, Ping,
                   Pong, GitLogRequest, GitLog, GitBranchesRequest, GitBranches, GitCommitRequest,
                   GitCommit, GitOperationRequest, GitOperationResult, SkillsRequest, SkillsState,
                   PushToken, ClientState, PushState>;
  /// The frame kind and name of each message, by variant index.
  static constexpr auto kKinds = std::to_array<KindName>({
      {1, "Hello"},
      {2, "Welcome"},
      {3, "Reject"},
      {4, "ServerState"},
      {5, "ConnectionInfo"},
      {6, "Error"},
      {7, "Shutdown"},
      {8, "Ping"},
      {9, "Pong"},
      {10, "GitLogRequest"},
      {11, "GitLog"},
      {12, "GitBranchesRequest"},
      {13, "GitBranches"},
      {14, "GitCommitRequest"},
      {15, "GitCommit"},
      {16, "GitOperationRequest"},
      {17, "GitOperationResult"},
      {18, "SkillsRequest"},
      {19, "SkillsState"},
      {20, "PushToken"},
      {21, "ClientState"},
      {22, "PushState"},
  });
  static_assert(kKinds.size() == std::variant_size_v<Variant>);
  static_assert(detail::unique_kinds(kKinds));
  Variant v;

  /// The first variant with its defaults.
  Control();
  template <typename T>
    requires std::constructible_from<Variant, T&&> &&
             (!std::same_as<std::remove_cvref_t<T>, Control>)
  Control(T&& x) : v(std::forward<T>(x)) {}

  /// The frame kind (1 to 22).
  std::uint64_t kind() const { return kKinds[v.index()].kind; }
  /// The whole frame: body length, kind, body.
  Result<Bytes> to_frame() const;
  /// "neznámý typ řídicí zprávy {}" for a kind outside 1 to 22.
  static Result<Control> from_body(std::uint64_t kind, std::span<const std::uint8_t> body);
  /// The variant name with its fields by name.
  std::string debug() const;

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
  bool operator==(const Control&) const = default;
};

// ---------------------------------------------------------------------------
// Conversation stream (kind 2): kinds 1 to 11. `Event` frames are also the
// records of the conversation event files.

struct Conversational {
  struct Attach {
    std::optional<ConversationId> conversation{};
    std::uint64_t after_seq = 0;
    bool operator==(const Attach&) const = default;
  };
  struct Attached {
    ConversationId conversation{};
    std::uint64_t last_seq = 0;
    bool caught_up = false;
    bool operator==(const Attached&) const = default;
  };
  // Kind 3 is `messages::Event` itself.
  struct Prompt {
    std::string text{};
    std::uint32_t attachment_count = 0;
    std::uint32_t request_id = 0;
    bool plan = false;
    std::string model{};
    std::string effort{};
    bool operator==(const Prompt&) const = default;
  };
  struct PromptChunk {
    std::uint32_t request_id = 0;
    std::uint32_t order = 0;
    Bytes data{};
    bool end = false;
    bool operator==(const PromptChunk&) const = default;
  };
  struct ApprovalDecision {
    std::uint32_t approval_id = 0;
    bool allow = false;
    bool remember = false;
    bool operator==(const ApprovalDecision&) const = default;
  };
  struct Interrupt {
    bool operator==(const Interrupt&) const = default;
  };
  struct NewConversation {
    std::string topic{};
    bool operator==(const NewConversation&) const = default;
  };
  struct ListConversations {
    std::uint32_t request_id = 0;
    bool operator==(const ListConversations&) const = default;
  };
  struct ConversationList {
    std::uint32_t request_id = 0;
    std::vector<ConversationSummary> conversation{};
    bool operator==(const ConversationList&) const = default;
  };
  struct CancelQueuedPrompt {
    std::uint32_t request_id = 0;
    bool operator==(const CancelQueuedPrompt&) const = default;
  };

  using Variant = std::variant<Attach, Attached, messages::Event, Prompt, PromptChunk,
                               ApprovalDecision, Interrupt, NewConversation, ListConversations,
                               ConversationList, CancelQueuedPrompt>;
  /// The frame kind and name of each message, by variant index.
  static constexpr auto kKinds = std::to_array<KindName>({
      {1, "Attach"},
      {2, "Attached"},
      {3, "Event"},
      {4, "Prompt"},
      {5, "PromptChunk"},
      {6, "ApprovalDecision"},
      {7, "Interrupt"},
      {8, "NewConversation"},
      {9, "ListConversations"},
      {10, "ConversationList"},
      {11, "CancelQueuedPrompt"},
  });
  static_assert(kKinds.size() == std::variant_size_v<Variant>);
  static_assert(detail::unique_kinds(kKinds));
  Variant v;

  /// The first variant with its defaults.
  Conversational();
  template <typename T>
    requires std::constructible_from<Variant, T&&> &&
             (!std::same_as<std::remove_cvref_t<T>, Conversational>)
  Conversational(T&& x) : v(std::forward<T>(x)) {}

  /// The frame kind (1 to 11).
  std::uint64_t kind() const { return kKinds[v.index()].kind; }
  Result<Bytes> to_frame() const;
  /// "neznámý typ zprávy Konverzace {}" for a kind outside 1 to 11.
  static Result<Conversational> from_body(std::uint64_t kind, std::span<const std::uint8_t> body);
  std::string debug() const;

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
  bool operator==(const Conversational&) const = default;
};

// ---------------------------------------------------------------------------
// Documents stream (kind 3). Kinds follow the declaration order for the first
// eleven messages; the last four run in reverse (DocMkdir 15 … DocWriteResult 12).

struct DocumentMsg {
  struct MirrorHello {
    Hash root_hash{};
    bool operator==(const MirrorHello&) const = default;
  };
  struct MirrorUpToDate {
    bool operator==(const MirrorUpToDate&) const = default;
  };
  struct NodeRequest {
    std::string path{};
    bool operator==(const NodeRequest&) const = default;
  };
  struct Node {
    std::string path{};
    std::vector<Item> items{};
    bool operator==(const Node&) const = default;
  };
  struct DocRequest {
    std::string path{};
    Hash hash{};
    std::uint64_t offset = 0;
    bool operator==(const DocRequest&) const = default;
  };
  struct DocChunk {
    std::uint64_t offset = 0;
    Bytes data{};
    bool operator==(const DocChunk&) const = default;
  };
  struct DocEnd {
    Hash hash{};
    std::uint64_t size = 0;
    bool operator==(const DocEnd&) const = default;
  };
  struct MirrorAck {
    Hash root_hash{};
    bool operator==(const MirrorAck&) const = default;
  };
  struct MirrorChanged {
    Hash root_hash{};
    bool operator==(const MirrorChanged&) const = default;
  };
  struct DocWrite {
    std::string path{};
    Hash original_hash{};
    std::uint64_t size = 0;
    bool operator==(const DocWrite&) const = default;
  };
  struct DocWriteChunk {
    Bytes data{};
    bool end = false;
    bool operator==(const DocWriteChunk&) const = default;
  };
  struct DocMkdir {
    std::string path{};
    bool operator==(const DocMkdir&) const = default;
  };
  struct DocDelete {
    std::string path{};
    Hash hash{};
    bool operator==(const DocDelete&) const = default;
  };
  struct DocError {
    std::uint32_t code = 0;
    std::string description{};
    bool operator==(const DocError&) const = default;
  };
  /// `code` 0 means success.
  struct DocWriteResult {
    std::uint32_t code = 0;
    std::string description{};
    Hash hash{};
    bool operator==(const DocWriteResult&) const = default;
  };

  using Variant = std::variant<MirrorHello, MirrorUpToDate, NodeRequest, Node, DocRequest,
                               DocChunk, DocEnd, MirrorAck, MirrorChanged, DocWrite,
                               DocWriteChunk, DocMkdir, DocDelete, DocError, DocWriteResult>;
  /// The frame kind and name of each message, by variant index.
  static constexpr auto kKinds = std::to_array<KindName>({
      {1, "MirrorHello"},
      {2, "MirrorUpToDate"},
      {3, "NodeRequest"},
      {4, "Node"},
      {5, "DocRequest"},
      {6, "DocChunk"},
      {7, "DocEnd"},
      {8, "MirrorAck"},
      {9, "MirrorChanged"},
      {10, "DocWrite"},
      {11, "DocWriteChunk"},
      {15, "DocMkdir"},
      {14, "DocDelete"},
      {13, "DocError"},
      {12, "DocWriteResult"},
  });
  static_assert(kKinds.size() == std::variant_size_v<Variant>);
  static_assert(detail::unique_kinds(kKinds));
  Variant v;

  /// The first variant with its defaults.
  DocumentMsg();
  template <typename T>
    requires std::constructible_from<Variant, T&&> &&
             (!std::same_as<std::remove_cvref_t<T>, DocumentMsg>)
  DocumentMsg(T&& x) : v(std::forward<T>(x)) {}

  /// The frame kind (1 to 15).
  std::uint64_t kind() const { return kKinds[v.index()].kind; }
  Result<Bytes> to_frame() const;
  /// "neznámý typ zprávy Dokumentů {}" for a kind outside 1 to 15.
  static Result<DocumentMsg> from_body(std::uint64_t kind, std::span<const std::uint8_t> body);
  std::string debug() const;

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
  bool operator==(const DocumentMsg&) const = default;
};

/// The bytes a message's encoder writes around its data field, for a sender
/// that reads data straight into its frame buffer: head + data + tail is
/// exactly the frame `to_frame` makes of the same message.
struct FrameParts {
  /// Room for the longest head (both varints and the CBOR up to the data).
  static constexpr std::size_t kHeadRoom = 32;
  std::array<std::uint8_t, kHeadRoom> head{};
  std::size_t head_size = 0;
  std::array<std::uint8_t, 2> tail{};
  std::size_t tail_size = 0;

  std::span<const std::uint8_t> head_bytes() const { return {head.data(), head_size}; }
  std::span<const std::uint8_t> tail_bytes() const { return {tail.data(), tail_size}; }
  /// `DocChunk` {offset, `size` bytes of data}.
  static FrameParts doc_chunk(std::uint64_t offset, std::size_t size);
  /// `DocWriteChunk` {`size` bytes of data, end}.
  static FrameParts doc_write_chunk(std::size_t size, bool end);
};

/// One buffer for the data frames of a stream, reused across chunks: the data
/// goes straight into `data()`, and `frame` puts the head and tail around it
/// in place. Not copyable; one owner at a time.
class InPlaceFrame {
 public:
  /// Room for `max_data` bytes of data per frame.
  explicit InPlaceFrame(std::size_t max_data);
  InPlaceFrame(InPlaceFrame&&) noexcept = default;
  InPlaceFrame& operator=(InPlaceFrame&&) noexcept = default;

  /// Where the data of the next frame goes (`max_data` bytes).
  std::span<std::uint8_t> data() { return {buf_.data() + FrameParts::kHeadRoom, max_data_}; }
  /// The whole frame around the first `size` bytes of `data()`; valid until
  /// the next call that changes the buffer.
  std::span<const std::uint8_t> frame(const FrameParts& parts, std::size_t size);

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t max_data_ = 0;
};

// ---------------------------------------------------------------------------
// Preview stream (kind 4): kinds 1 to 3. After PreviewOpened the stream carries raw bytes.

struct PreviewMsg {
  struct PreviewOpen {
    std::uint16_t port = 0;
    bool operator==(const PreviewOpen&) const = default;
  };
  struct PreviewOpened {
    bool operator==(const PreviewOpened&) const = default;
  };
  struct PreviewRejected {
    std::uint32_t code = 0;
    std::string description{};
    bool operator==(const PreviewRejected&) const = default;
  };

  using Variant = std::variant<PreviewOpen, PreviewOpened, PreviewRejected>;
  /// The frame kind and name of each message, by variant index.
  static constexpr auto kKinds = std::to_array<KindName>({
      {1, "PreviewOpen"},
      {2, "PreviewOpened"},
      {3, "PreviewRejected"},
  });
  static_assert(kKinds.size() == std::variant_size_v<Variant>);
  static_assert(detail::unique_kinds(kKinds));
  Variant v;

  /// The first variant with its defaults.
  PreviewMsg();
  template <typename T>
    requires std::constructible_from<Variant, T&&> &&
             (!std::same_as<std::remove_cvref_t<T>, PreviewMsg>)
  PreviewMsg(T&& x) : v(std::forward<T>(x)) {}

  /// The frame kind (1 to 3).
  std::uint64_t kind() const { return kKinds[v.index()].kind; }
  Result<Bytes> to_frame() const;
  /// "neznámý typ zprávy Náhledu {}" for a kind outside 1 to 3.
  static Result<PreviewMsg> from_body(std::uint64_t kind, std::span<const std::uint8_t> body);
  std::string debug() const;

  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }
  bool operator==(const PreviewMsg&) const = default;
};

// ---------------------------------------------------------------------------
// Pairing code: "tapair:1:" + unpadded base64url of a CBOR map with keys 1 to 8.

struct PairingCode {
  std::uint32_t version = 1;
  std::string server_fingerprint{};
  std::string address{};
  Bytes secret{};  ///< the Service secret's UTF-8 bytes; empty when none
  Bytes token{};   ///< the pairing token
  std::uint64_t expires_unix = 0;
  std::string server_name{};
  std::string service_fingerprint{};

  /// The text form. Fails only when the CBOR writer does.
  Result<std::string> encode() const;
  /// Reads a pasted or scanned text; white space anywhere is ignored. Checks
  /// neither version, expiry nor token length: the user of the record decides.
  static Result<PairingCode> decode(std::string_view text);
  bool operator==(const PairingCode&) const = default;
};

/// The text every pairing code starts with.
inline constexpr std::string_view kPairingPrefix = "tapair:1:";

namespace detail {
/// Accepts "{}" and "{:?}": both give the debug form.
struct DebugFormatterBase {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') ++it;
    return it;
  }
};

/// One visitor from several lambdas, for the codecs' `std::visit`s.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;
}  // namespace detail

}  // namespace kernel::messages

/// The formatter of a message type: `expr` (of `x`, the value) under "{}"
/// and "{:?}". At global scope; the Service messages use it too.
#define TARVO_DEBUG_FORMATTER(T, expr)                                           \
  template <>                                                                    \
  struct fmt::formatter<T> : kernel::messages::detail::DebugFormatterBase {      \
    template <typename Ctx>                                                      \
    auto format(const T& x, Ctx& ctx) const {                                    \
      return fmt::format_to(ctx.out(), "{}", expr);                              \
    }                                                                            \
  };

TARVO_DEBUG_FORMATTER(kernel::messages::StreamKind, kernel::messages::name_of(x))
TARVO_DEBUG_FORMATTER(kernel::messages::AgentState, kernel::messages::name_of(x))
TARVO_DEBUG_FORMATTER(kernel::messages::LinkKind, kernel::messages::name_of(x))
TARVO_DEBUG_FORMATTER(kernel::messages::TreeState, kernel::messages::name_of(x))
TARVO_DEBUG_FORMATTER(kernel::messages::ItemKind, kernel::messages::name_of(x))
TARVO_DEBUG_FORMATTER(kernel::messages::ChangeKind, kernel::messages::name_of(x))
TARVO_DEBUG_FORMATTER(kernel::messages::SkillFileState, kernel::messages::name_of(x))
TARVO_DEBUG_FORMATTER(kernel::messages::ErrorCode, kernel::messages::name_of(x))
TARVO_DEBUG_FORMATTER(kernel::messages::GitOperation, x.debug())
TARVO_DEBUG_FORMATTER(kernel::messages::EventKind, x.debug())
TARVO_DEBUG_FORMATTER(kernel::messages::Event, x.debug())
TARVO_DEBUG_FORMATTER(kernel::messages::Control, x.debug())
TARVO_DEBUG_FORMATTER(kernel::messages::Conversational, x.debug())
TARVO_DEBUG_FORMATTER(kernel::messages::DocumentMsg, x.debug())
TARVO_DEBUG_FORMATTER(kernel::messages::PreviewMsg, x.debug())

