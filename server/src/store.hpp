// The Server's persistent state in the state directory: the authorized
// Clients in `clients.json` and every conversation as an append-only file of
// event frames, `conversations/<id>/events.frames`.
//
// `clients.json` is replaced whole: written to `clients.new`, flushed to the
// device, renamed over the old file. An event file only grows by whole frames,
// each append flushed to the device before the call returns; a failed append
// is cut back and its event taken out of memory, so the file never holds a
// torn frame or a gap and the next opening succeeds. An event too large for
// one frame has its longest text shortened until it fits.
//
// No lock of its own: the owner (the Server core) serialises every call, and
// the file input and output happen inside the call, so the Server core makes
// the calls that write on the run time's pool for blocking work.
#pragma once

#include "kernel/src/conversation.hpp"
#include "kernel/src/error.hpp"
#include "kernel/src/messages/messages.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server::store {

using Bytes = std::vector<std::uint8_t>;
using kernel::conversation::Conversation;
using kernel::messages::ConversationId;
using kernel::messages::Event;
using kernel::messages::EventKind;

/// One Client that completed a pairing. JSON keys in this order.
struct AuthorizedClient {
  std::string fingerprint;  ///< 64 lowercase hex digits, compared byte for byte
  std::string name;
  std::uint64_t paired_unix = 0;
  std::optional<std::uint64_t> last_connected_unix;  ///< none before the first accepted Hello
  std::string push_token;                           ///< empty when none
  std::uint32_t push_platform = 0;                  ///< 0 when none

  /// All six keys in order; none as null.
  nlohmann::ordered_json to_json() const;
  /// The compact one-line form ("{\"fingerprint\":…}") of the control interface.
  std::string compact() const;
  /// Reads a JSON object: the first three keys required, the others
  /// defaulted, unknown keys ignored. Duplicate keys cannot be seen here; use
  /// `parse` on text.
  static kernel::Result<AuthorizedClient> from_json(const nlohmann::json& value);
  /// `from_json` on text, refusing duplicate keys ("duplicate field `name`").
  static kernel::Result<AuthorizedClient> parse(std::string_view text);

  bool operator==(const AuthorizedClient&) const = default;
};

/// The file operations under event appends and `clients.new`: tests replace
/// them to make a write or a flush fail.
class Disk {
 public:
  virtual ~Disk() = default;
  /// Writes every byte to the descriptor, or fails with the system's text.
  virtual kernel::Result<void> write(int fd, std::span<const std::uint8_t> bytes);
  /// Flushes the descriptor's data to the storage device.
  virtual kernel::Result<void> sync(int fd);
  /// Flushes a directory's entries to the storage device.
  virtual kernel::Result<void> sync_dir(const std::filesystem::path& dir);
};

/// What `open` may be given instead of the real disk and random source.
struct Options {
  std::shared_ptr<Disk> disk;                  ///< null: the real one
  std::function<ConversationId()> random_id;  ///< null: 16 bytes of the cryptographic source
};

class Store {
 public:
  /// Makes the state directory and "conversations" when missing, reads
  /// `clients.json` (missing: no Client) and loads every conversation. An
  /// incomplete last frame is cut back with a warning; any other defect fails.
  static kernel::Result<Store> open(std::filesystem::path dir, Options options = {});

  Store(Store&&) = default;
  Store& operator=(Store&&) = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  std::filesystem::path dir;                          ///< the state directory as given
  std::vector<AuthorizedClient> clients;              ///< in the order they were added
  std::map<ConversationId, Conversation> conversations;
  std::optional<ConversationId> last;                 ///< last written, created or chosen

  // Authorized Clients. Each change is made in memory first, then saved; a
  // failed save keeps the change in memory and returns the error.
  bool is_authorized(std::string_view fingerprint) const;
  /// New fingerprint: appended, paired now. Known one: only the name changes.
  kernel::Result<void> add_client(std::string_view fingerprint, std::string_view name, std::uint64_t now);
  /// Removes every Client with the fingerprint; saves only when one went.
  kernel::Result<bool> remove_client(std::string_view fingerprint);
  /// Sets the first match's last connection; unknown: nothing saved.
  kernel::Result<void> record_connection(std::string_view fingerprint, std::uint64_t now);
  /// Replaces the first match's token and platform when either differs.
  kernel::Result<void> set_push(std::string_view fingerprint, std::string_view token, std::uint32_t platform);
  std::vector<std::string> fingerprints() const;
  /// (token, platform) of every Client with a token, in stored order.
  std::vector<std::pair<std::string, std::uint32_t>> push_targets() const;
  /// Saves the list to `clients.json` through `clients.new`.
  kernel::Result<void> write_clients() const;

  // Conversations.
  /// A new empty conversation with a random id and its directory; becomes `last`.
  kernel::Result<ConversationId> create(std::uint64_t now);
  Conversation* get_mut(const ConversationId& id);
  /// Numbers the event, appends its frame and makes the conversation `last`.
  /// A failed append leaves neither file nor memory changed. A PromptAccepted
  /// is stored with its `sender` (0: not known).
  kernel::Result<Event> write_event(const ConversationId& id, EventKind kind, std::uint64_t now,
                                    std::uint64_t sender = 0);
  /// Appends the frame of an event its caller already made in memory. The
  /// frame must be an event frame; one over the body limit is shortened (and
  /// the event in memory with it). When the append fails, that event and any
  /// later one are taken back out of the conversation, and a prompt whose
  /// PromptAccepted it was waits again at the front of the queue.
  kernel::Result<void> append_ready_frame(const ConversationId& id, std::span<const std::uint8_t> frame);
  /// Closes, in every conversation, what its events leave open because the
  /// Server stopped in the middle of it (`Conversation::closing_events`), so
  /// that no turn, tool or approval of a run that is gone looks alive. `last`
  /// stays as it was. Returns the conversations closed; the first failed
  /// append ends it.
  kernel::Result<std::vector<ConversationId>> close_cut_turns(std::uint64_t now);
  /// `last` if it still exists; else a new conversation when there is none;
  /// else the most recently updated (ties: greatest id), which becomes `last`.
  kernel::Result<ConversationId> last_or_create(std::uint64_t now);
  /// `conversations/<32 hex digits>` under the state directory.
  std::filesystem::path conversation_dir(const ConversationId& id) const;

  /// Appends to `out` the frames of the events after `after_seq` exactly as
  /// the event file holds them, and their sizes to `sizes`: whole frames,
  /// more only while fewer than `max_frames` and `max_bytes` are taken. The
  /// number of frames, or nothing when the file cannot give them as stored
  /// (then `out` and `sizes` are as they were, and the caller encodes the
  /// events from memory).
  std::optional<std::size_t> read_frames(const ConversationId& id, std::uint64_t after_seq,
                                         std::size_t max_frames, std::size_t max_bytes, Bytes& out,
                                         std::vector<std::size_t>& sizes) const;

 private:
  Store() = default;
  kernel::Result<void> load_conversations();
  /// Notes a frame appended to the event file of `id` for the event `seq`.
  void note_appended(const ConversationId& id, std::uint64_t seq, std::size_t size);

  /// Where each stored event's frame ends in its conversation's event file.
  struct FrameIndex {
    std::vector<std::uint64_t> ends;  ///< of the events 1, 2, …
    bool broken = false;              ///< an append out of order: the file is not read
  };
  std::map<ConversationId, FrameIndex> frames_;

  std::shared_ptr<Disk> disk_;
  std::function<ConversationId()> random_id_;
};

/// `state_dir`/clients.json.
std::filesystem::path clients_path(const std::filesystem::path& state_dir);
/// `clients.json` content: 2-space pretty JSON, no final line break.
std::string clients_text(const std::vector<AuthorizedClient>& clients);
/// Writes `bytes` to the sibling with the extension "new", flushes it to the
/// device, renames it over `path` and flushes the directory.
kernel::Result<void> write_atomically(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                                      Disk* disk = nullptr);

/// Appends one frame to `conversation_dir`/events.frames and flushes it. On
/// failure the file is cut back to its length before the call.
kernel::Result<void> append_frame(const std::filesystem::path& conversation_dir,
                                  std::span<const std::uint8_t> frame, Disk* disk = nullptr);
/// The Conversation-stream `Event` frame of an event, exactly as sent to Clients.
kernel::Result<Bytes> event_frame(const Event& event);
/// Keys of a PromptAccepted frame that only the event file holds: who sent
/// the prompt and when it was taken, so that it is still recognised when
/// sent again after a restart. Decoders that do not know them skip them.
inline constexpr std::uint64_t kTakenSenderKey = 100;
inline constexpr std::uint64_t kTakenAtKey = 101;
/// The frame of an event as the event file holds it: `event_frame`, with the
/// sender and time the conversation knows of a PromptAccepted's prompt
/// (left out where they would not fit the body limit).
kernel::Result<Bytes> stored_frame(const Conversation& c, const Event& event);
/// A frame from a kind and a body.
kernel::Result<Bytes> frame(std::uint64_t kind, std::span<const std::uint8_t> body);
/// Shortens the longest text of the event's kind (ending it with "…") until
/// its frame body fits the 1 MiB limit; unchanged when it already fits.
void fit_to_frame(Event& event);

}  // namespace server::store
