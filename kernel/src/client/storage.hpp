// The Client's local store, in one directory the Client application chooses:
//
//   pairing                          the pairing record of the current Server (absent while unpaired)
//   connections/<fingerprint>        one saved connection per Server, same format
//   servers/<fingerprint>/           the partition of that Server ("no-pairing" while unpaired):
//       mirror/                      its mirror copy (kernel::sync keeps it)
//       conversations/<id>/events.frames
//       on_demand/                   the on-demand cache (created by its users, not here)
//   identity/                        the Client identity (kernel::identity)
//
// Exactly one partition is current: that of the Server in the pairing record.
// A Server fingerprint becomes a file or directory name only when it has the
// fingerprint form (64 lowercase hex digits), so no record can name a path
// outside the storage directory.
//
// Every operation is synchronous file work on the calling thread. The current
// fingerprint is guarded by a readers-writer lock held only around the value
// itself; appends to one conversation must come from one caller at a time.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/messages/messages.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kernel::storage {

using Bytes = std::vector<std::uint8_t>;
using messages::ConversationId;

/// The partition used while no pairing record exists.
inline constexpr std::string_view kNoPairing = "no-pairing";

/// Whether `text` is 64 characters, each a digit or a lowercase a to f.
bool is_fingerprint(std::string_view text);

/// The Client's record of one Server, from a scanned pairing code. Its file
/// form is one "key=value" line per field, in field order; texts other than
/// the fingerprints and all bytes are written as lowercase hex.
struct PairingRecord {
  std::string server_fingerprint{};
  std::string server_name{};
  std::string address{};
  std::string service_fingerprint{};  ///< may be empty
  Bytes secret{};                     ///< the Service secret; may be empty
  std::optional<Bytes> token{};       ///< the pairing token, until `drop_token`

  /// The file form.
  std::string encode() const;
  /// Reads the file form: CRLF or LF line ends, blanks around keys and values,
  /// unknown keys and lines without "=" ignored, the last of a repeated key
  /// wins. A bad `server_name` gives an empty name; a missing or bad
  /// fingerprint or address, or a bad secret or token, refuses the record.
  static Result<PairingRecord> decode(std::string_view text);
  /// The record of a pairing code (its version and expiry are not kept).
  static PairingRecord from_code(const messages::PairingCode& code);

  bool operator==(const PairingRecord&) const = default;
};

/// Replaces the file `path` with `bytes`, owner-only and without a torn state
/// (kernel::platform::replace_owner_only); context "zápis {}".
Result<void> write_private(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

class Storage {
 public:
  /// Creates the directory, reads the pairing record to select the partition,
  /// migrates the older layout ("zrcadlo", "konverzace", "na_vyzadani") and
  /// creates the partition's "mirror" and "conversations".
  static Result<Storage> open(const std::filesystem::path& dir);

  Storage(Storage&&) noexcept = default;
  Storage& operator=(Storage&&) noexcept = default;

  const std::filesystem::path& dir() const { return dir_; }

  // ---- Pairing and saved connections

  /// The current pairing record; nothing while unpaired.
  Result<std::optional<PairingRecord>> pairing() const;
  /// Parks the record as a saved connection, makes it the pairing record and
  /// switches to its partition.
  Result<void> save_pairing(const PairingRecord& record);
  /// Writes the record as "connections/<fingerprint>".
  Result<void> park_connection(const PairingRecord& record) const;
  /// Every saved connection that decodes (the current pairing parked first if
  /// it has no saved connection), stably sorted by the bytes of the name.
  Result<std::vector<PairingRecord>> connection_list() const;
  /// Makes a saved connection the pairing record and switches to its partition.
  Result<PairingRecord> activate_connection(std::string_view fingerprint);
  /// Ends the pairing; the saved connection and the partition stay.
  Result<void> leave_pairing();
  /// Ends the pairing and removes its saved connection and its partition.
  Result<void> forget_pairing();
  /// Removes the pairing token from the pairing record (and its saved connection).
  Result<void> drop_token();

  // ---- Partitions

  /// "servers/<current fingerprint>" or "servers/no-pairing".
  std::filesystem::path partition() const;
  /// Sets the current fingerprint and creates that partition's directories.
  Result<void> switch_partition(std::optional<std::string> fingerprint);
  std::filesystem::path mirror() const { return partition() / "mirror"; }
  std::filesystem::path cache() const { return partition() / "on_demand"; }
  std::filesystem::path conversations_dir() const { return partition() / "conversations"; }
  std::filesystem::path conversation_dir(const ConversationId& id) const;

  // ---- Conversations of the current partition

  /// Ids of the conversation directories, in listing order.
  Result<std::vector<ConversationId>> known_conversations() const;
  Result<void> create_conversation(const ConversationId& id) const;
  /// The stored events. A file cut inside its last frame is cut back to its
  /// last whole frame, with a warning, and the whole events are returned.
  Result<std::vector<messages::Event>> events(const ConversationId& id) const;
  /// The number of stored events (the last sequence number).
  Result<std::uint64_t> cursor(const ConversationId& id) const;
  /// Appends and flushes `event` when its number is the next one (true);
  /// false, writing nothing, for any other number. The count of a file this
  /// storage has read or written is remembered with the file's size, so an
  /// append costs one write and one flush whatever the file's length; a file
  /// whose size changed behind its back is read again.
  Result<bool> append_event(const ConversationId& id, const messages::Event& event) const;

 private:
  struct Current {
    mutable std::shared_mutex lock;
    std::optional<std::string> fingerprint;
  };
  /// Events counted per event file, valid while the file has `size` bytes.
  struct Counts {
    struct Known {
      std::uint64_t count = 0;
      std::uint64_t size = 0;
    };
    std::mutex lock;
    std::map<std::filesystem::path, Known> files;
  };
  std::optional<std::uint64_t> known_count(const std::filesystem::path& file, std::uint64_t size) const;
  void remember_count(const std::filesystem::path& file, std::uint64_t count, std::uint64_t size) const;
  /// The count of the file as it is now: remembered, or read (and remembered).
  Result<std::uint64_t> count_events(const ConversationId& id, const std::filesystem::path& file) const;
  Storage(std::filesystem::path dir, std::optional<std::string> fingerprint);
  std::filesystem::path pairing_path() const { return dir_ / "pairing"; }
  std::filesystem::path connections_dir() const { return dir_ / "connections"; }
  Result<void> migrate() const;

  std::filesystem::path dir_;
  std::unique_ptr<Current> current_;
  std::unique_ptr<Counts> counts_;
};

}  // namespace kernel::storage
