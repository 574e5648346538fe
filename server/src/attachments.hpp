// Image attachments of prompts: stored as files in "attachments" of the state
// directory while their chunks arrive, recognised by their first bytes, and
// handed back with the prompt once every announced attachment is complete.
//
// Each prompt's files sit in a directory of their own ("attachments/<n>/"),
// so prompts of different streams, or a request id sent again, never touch
// each other's files. A file is named "<request>-<order>" while it is written
// and gets its image extension after its last chunk ("12-0.png"). Files of
// prompts that never complete are deleted when their collector goes; files of
// completed prompts stay for the agent host until `cleanup` at the next start.
#pragma once

#include "kernel/src/error.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace server::attachments {

/// A prompt ready to be queued.
struct Draft {
  std::string text;
  std::vector<std::string> attachments;  ///< absolute paths of its images, in completion order
  std::uint32_t request_id = 0;
  bool plan = false;
  /// A digest of its images' bytes, whatever their chunks; 0 without images.
  std::uint64_t content = 0;
  /// A digest of the sending Client's fingerprint; 0 when not known.
  std::uint64_t sender = 0;
  bool operator==(const Draft&) const = default;
};

/// Chunks that are not stored; not errors, the Client is told.
enum class Rejection {
  NotImage,       ///< "příloha není obrázek"
  UnknownPrompt,  ///< "část přílohy k neznámému Promptu"
};
std::string_view rejection_text(Rejection r);

/// The prompt still waits for chunks.
struct Waiting {
  bool operator==(const Waiting&) const = default;
};
/// What one chunk led to.
using Progress = std::variant<Waiting, Draft, Rejection>;

/// "png", "jpg", "gif" or "webp" from an attachment's first bytes (at most 16
/// are looked at); nothing for anything else or too few bytes.
std::optional<std::string_view> image_extension(std::span<const std::uint8_t> first);

/// Removes "attachments" in the state directory with everything in it. A
/// failure is only logged ("attachments: úklid {} selhal: {}").
void cleanup(const std::filesystem::path& state_dir);

/// The attachments of one Conversation stream's prompts. Used by that
/// stream's task only; no lock. Dropping it deletes the files of every prompt
/// still pending.
class Collector {
 public:
  /// For `state_dir`/attachments; the directory is made by the first chunk.
  explicit Collector(const std::filesystem::path& state_dir);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  /// Registers a prompt. With no attachments its Draft comes back at once;
  /// otherwise it waits for `attachment_count` attachments, replacing (and
  /// deleting the files of) an earlier pending prompt of the same id.
  std::optional<Draft> begin_attachment(std::uint32_t request_id, std::string text,
                                        std::uint32_t attachment_count, bool plan);

  /// One chunk of the attachment being received for `request_id`; `order`
  /// names the file only on an attachment's first chunk. Errors are failed
  /// file operations; the prompt then stays pending.
  kernel::Result<Progress> chunk(std::uint32_t request_id, std::uint32_t order,
                                 std::span<const std::uint8_t> data, bool end);

  /// The attachments directory.
  const std::filesystem::path& dir() const { return dir_; }
  /// Number of prompts waiting for attachments.
  std::size_t pending() const { return pending_.size(); }

 private:
  struct Current {
    std::filesystem::path path;  ///< without extension
    int fd = -1;
    std::vector<std::uint8_t> head;  ///< up to the first 16 bytes
    std::uint64_t size = 0;
  };
  struct InProgress {
    Draft draft;
    std::uint32_t expected = 0;
    std::filesystem::path dir;  ///< its own directory, made by its first chunk
    std::optional<Current> current;
  };

  /// Deletes the prompt's files and forgets it.
  void discard(std::uint32_t request_id);

  std::filesystem::path dir_;
  std::unordered_map<std::uint32_t, InProgress> pending_;
};

}  // namespace server::attachments

template <>
struct fmt::formatter<server::attachments::Rejection> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(server::attachments::Rejection r, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(server::attachments::rejection_text(r), ctx);
  }
};
