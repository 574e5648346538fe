// The in-memory log of one conversation: its events in order, the values
// derived from them (name, topic, open approvals), the prompts waiting in its
// queue and the prompt being processed.
//
// This is the only maker of events, so a conversation's sequence numbers run
// 1, 2, 3 … without gaps. Plain data with no I/O and no clock: callers pass
// the current time in whole Unix seconds, and whoever owns the conversation
// (the store) serialises access to it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kernel/src/messages/messages.hpp"

namespace kernel::conversation {

using messages::ConversationId;
using messages::Event;
using messages::EventKind;

/// Prompts that may wait at once; queuing one more drops the oldest.
inline constexpr std::size_t kMaxWaiting = 7;
/// Characters of the first prompt line kept in a derived name.
inline constexpr std::size_t kNameChars = 60;
/// Answered prompts remembered for recognising one sent again. A Client
/// sends again only what a dead channel left unanswered, which the queue's
/// bound keeps to a few prompts.
inline constexpr std::size_t kRememberedPrompts = 16;
/// How long after a prompt was taken (answered or cancelled) a copy of it
/// still counts as sent again: the longest a phone takes to get back. Later,
/// the same request id and text are a new prompt.
inline constexpr std::uint64_t kResendWindowS = 300;

/// The note before what the agent says and does in a turn it started itself
/// (after a background task, say), so that it never reads as a prompt's answer.
inline constexpr std::string_view kOwnTurnNote = "Agent pokračuje sám, bez zadání:";
/// The note after such a turn, before anything else is said.
inline constexpr std::string_view kOwnTurnEndNote = "Agent svůj vlastní tah dokončil.";
/// Why a turn that the stored events leave open was ended at the next start.
inline constexpr std::string_view kCutTurnReason = "Server skončil uprostřed tahu; tah se nedokončil.";

/// A prompt waiting for its turn.
struct QueuedPrompt {
  std::string text{};
  std::vector<std::string> attachments{};  ///< paths of its stored image files, in order
  std::uint32_t request_id = 0;
  bool plan = false;
  /// A digest of its images' bytes (0 without images), to tell a prompt sent
  /// again from another one with the same text and request id.
  std::uint64_t content = 0;
  /// Who sent it: a digest of the Client's fingerprint (0 when not known).
  std::uint64_t sender = 0;

  bool operator==(const QueuedPrompt&) const = default;
};

/// What became of an earlier prompt with the same request id, text and number
/// of attachments.
struct Repeat {
  /// The event that answered it (its PromptAccepted or PromptDropped); 0 while
  /// it waits, or when it was cancelled unanswered.
  std::uint64_t answer_seq = 0;
  bool operator==(const Repeat&) const = default;
};

/// The first sequence number that `restore` did not find where it belonged.
struct MissingEvent {
  std::uint64_t seq = 0;
  bool operator==(const MissingEvent&) const = default;
};

struct Conversation {
  ConversationId id{};
  std::string name{};                ///< derived from the first accepted prompt or the first topic
  std::string topic{};               ///< from the last ConversationTopic event
  std::vector<Event> events{};       ///< events[i].seq == i + 1
  std::deque<QueuedPrompt> queue{};  ///< oldest first
  std::optional<QueuedPrompt> current{};         ///< the prompt being processed
  std::optional<std::uint64_t> running_since{};  ///< present exactly while `current` is
  std::uint64_t updated = 0;  ///< last event made here, or creation / restoration
  std::set<std::uint32_t> open_approvals{};
  /// The expiry (Unix seconds) of each open approval request.
  std::map<std::uint32_t, std::uint64_t> approval_expiry{};
  /// The tool running after the last event, kept as events are made.
  std::optional<std::string> running_tool{};
  /// A prompt's turn is open after the last event: accepted and not ended.
  bool turn_open = false;
  /// A turn of the agent's own is open after the last event (its note and no end note).
  bool own_turn_open = false;
  /// The sequence number of the last ApprovalResolved of each approval id.
  std::map<std::uint32_t, std::uint64_t> resolved_approvals{};

  /// One prompt that got its answer (or was cancelled), oldest first.
  struct Answered {
    std::uint32_t request_id = 0;
    std::uint32_t attachment_count = 0;
    std::size_t text_hash = 0;
    /// Its images' digest; unknown for images restored from events, which
    /// then repeat nothing.
    std::optional<std::uint64_t> content{};
    /// Its sender; 0 when not known (restored from an event that does not
    /// name it), which no prompt repeats.
    std::uint64_t sender = 0;
    std::uint64_t seq = 0;  ///< its answering event, 0 for none
    std::uint64_t taken_unix = 0;  ///< when it was answered or cancelled
    bool operator==(const Answered&) const = default;
  };
  /// The last kRememberedPrompts answered prompts with a request id: the
  /// accepted ones derived from the events (so they outlive a restart), the
  /// dropped and cancelled ones from this run.
  std::deque<Answered> answered{};

  Conversation() = default;
  /// A new, empty conversation created at `now`.
  Conversation(const ConversationId& id, std::uint64_t now) : id(id), updated(now) {}

  /// Makes the next event: updates the derived values, numbers it, appends it.
  Event writer(EventKind kind, std::uint64_t now);

  /// Queues a prompt; when kMaxWaiting already wait, the oldest is dropped
  /// first with a PromptDropped event. Returns the events made.
  std::vector<Event> queue_prompt(QueuedPrompt prompt, std::uint64_t now);

  struct Taken {
    QueuedPrompt prompt;
    Event event;  ///< the PromptAccepted made for it
  };
  /// Starts the oldest waiting prompt when nothing is processed; else nothing.
  std::optional<Taken> take_prompt(std::uint64_t now);

  /// Removes every waiting prompt with `request_id`; true when any was removed.
  /// The prompt being processed is not touched and no event is made.
  bool cancel_prompt(std::uint32_t request_id, std::uint64_t now);

  /// Back to idle: clears `current` and `running_since`. No event is made.
  void finish_processing();

  /// An earlier prompt that a prompt with these values repeats: one waiting,
  /// or one of the same sender answered at most kResendWindowS before `now`.
  /// Request id 0 never repeats; `content` is the digest of its images (0
  /// for none), `sender` that of its Client: another Client's prompt with the
  /// same id and text is its own.
  std::optional<Repeat> repeat_of(std::uint32_t request_id, std::string_view text,
                                  std::uint32_t attachment_count, std::uint64_t content,
                                  std::uint64_t sender, std::uint64_t now) const;

  /// Who sent the prompt that event `seq` accepted, and when, as its stored
  /// record says; the events alone do not tell.
  void recall(std::uint64_t seq, std::uint64_t sender, std::uint64_t taken_unix);
  /// The sender and time of the prompt that event `seq` accepted, when known.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> taken(std::uint64_t seq) const;

  /// Forgets what events after `seq` taught `answered` and
  /// `resolved_approvals`, for events taken back out.
  void forget_after(std::uint64_t seq);

  /// Open approval ids, ascending.
  std::vector<std::uint32_t> pending_approvals() const;

  /// The name of the tool running after the last event, if any.
  std::optional<std::string> open_tool() const { return running_tool; }

  /// Approval requests still waiting for an answer at `now`: only while a
  /// prompt is processed, and only those that have not expired. A turn that
  /// ended leaves none waiting.
  std::size_t live_approvals(std::uint64_t now) const;

  /// The events that close what the last event leaves open, for a
  /// conversation whose Server stopped in the middle (nothing runs any more):
  /// every open approval resolved as denied, the running tool finished (exit
  /// code 1), a turn of the agent's own ended by its note, and an accepted
  /// prompt's turn ended by AgentError with kCutTurnReason. Empty when
  /// nothing is open.
  std::vector<EventKind> closing_events() const;
  /// The events whose sequence number exceeds `count`. The view lives until
  /// the next event is made.
  std::span<const Event> from(std::uint64_t count) const;

  messages::ConversationSummary summary() const;

  /// Rebuilds a conversation from stored events (restored idle, `updated` as
  /// given), or names the first sequence number that is missing.
  static std::variant<Conversation, MissingEvent> restore(const ConversationId& id,
                                                          std::vector<Event> events,
                                                          std::uint64_t updated);

 private:
  void derive(const EventKind& kind, std::uint64_t seq);
  void remember(const QueuedPrompt& prompt, std::uint64_t seq, std::uint64_t now);
  void remember(std::uint32_t request_id, std::uint32_t attachment_count, std::string_view text,
                std::optional<std::uint64_t> content, std::uint64_t sender, std::uint64_t seq,
                std::uint64_t now);
};

/// A Client's sender digest: stable across builds and runs, as it is stored;
/// never 0, which stands for a sender not known.
std::uint64_t sender_of(std::string_view fingerprint);

/// The name a prompt text gives a conversation: its first line, trimmed, cut
/// to kNameChars characters with "…" after a cut; empty for a blank line.
std::string name_from_prompt(std::string_view text);

}  // namespace kernel::conversation
