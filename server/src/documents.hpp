// The documents scanner and the Documents stream service.
//
// `Scanner` owns the Server's mirror of the working directory for the whole
// run: the first scan at start-up, periodic rescans, and rescans after every
// change a Documents stream makes. The mirror's root hash goes out on a watch
// channel so that each open stream can tell its Client the tree changed.
//
// A rescan builds the new tree without holding the mirror's lock and takes the
// write lock only to swap it in, so Documents requests never wait for a whole
// rescan; rescans themselves run one at a time.
//
// Every file the service touches is reached from the working directory one
// component at a time without following symbolic links
// (`kernel::mirror::RootedDir`), so no request reaches outside it.
#pragma once

#include "kernel/src/error.hpp"
#include "kernel/src/messages/messages.hpp"
#include "kernel/src/mirror/mirror.hpp"
#include "kernel/src/runtime.hpp"
#include "kernel/src/stream.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace server::documents {

using Bytes = std::vector<std::uint8_t>;
using kernel::mirror::Hash;
using kernel::messages::DocumentMsg;
using kernel::messages::ErrorCode;

/// The item budget of one `Node` answer.
inline constexpr std::size_t kItemBudget = 262144;
/// Bytes per `DocChunk` when a document is sent.
inline constexpr std::size_t kSendChunk = 65536;
/// The extension that replaces a target's own for its temporary file.
inline constexpr std::string_view kTempExtension = "md.tarvo-write";

/// The pending write of one stream, from an accepted `DocWrite` to its last
/// chunk. Owns the open temporary file (closed, not removed, when dropped) and
/// the directory holding it, so the rename happens in the directory checked.
/// While it lives no other stream may write through the same temporary name.
class Pending {
 public:
  Pending(std::string path, std::filesystem::path temp, std::filesystem::path target,
          kernel::mirror::RootedDir dir, int fd, Hash original);
  Pending(Pending&& o) noexcept;
  Pending& operator=(Pending&&) = delete;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  ~Pending();

  std::string path;              ///< as the Client sent it
  std::filesystem::path temp;    ///< the temporary file's absolute path
  std::filesystem::path target;  ///< the document's absolute path
  kernel::mirror::RootedDir dir; ///< the directory of both
  int fd = -1;                   ///< the temporary file, written from its start
  std::uint64_t written = 0;     ///< bytes written so far
  Hash original{};               ///< the hash the write started from (zeros: new)
  /// Holds the temporary name for this write alone; released when dropped.
  std::shared_ptr<void> claim;

  /// Closes the temporary file and removes it (a failure is ignored).
  void discard();
  /// Closes the temporary file; the error is the system text.
  kernel::Result<void> close();
};

/// Encoded `DocWriteResult`; logs the refusal at warn level. For refusals and failures.
kernel::Result<Bytes> write_result(ErrorCode code, const std::string& description, const Hash& hash);
/// Encoded `DocError`; logs nothing.
kernel::Result<Bytes> error(ErrorCode code, const std::string& description);

/// `settings` with the state directory left out when it lies inside the
/// mirror root, so that the Server's own files (its key among them) are never
/// listed, sent or written through a Documents stream; a state directory that
/// is the root itself leaves out the Server's own entries in it.
kernel::mirror::Settings without_state_dir(kernel::mirror::Settings settings,
                                           const std::filesystem::path& state_dir);

/// How often the first scan of a large tree reports how far it got.
inline constexpr std::chrono::seconds kScanReportEvery{3};

/// The mirror, its lock and the root-hash publisher. Copies share all of it.
class Scanner {
 public:
  /// The first scan ("první sken Pracovního adresáře" as context of a failure),
  /// logged when it begins, every `kScanReportEvery` while it runs, and at its end.
  static kernel::Result<Scanner> build(kernel::mirror::Settings settings);

  /// A new receiver of the root hash; the value held now counts as seen.
  kernel::runtime::WatchReceiver<Hash> watch() const;
  /// Rescans: whether the new root hash differs from the channel's value, or the error.
  boost::asio::awaitable<kernel::Result<bool>> recompute() const;
  /// The rescan task: every `interval_s` seconds (0 counts as 1), for ever.
  static boost::asio::awaitable<void> run_loop(Scanner scanner, std::uint64_t interval_s);
  /// The mirror's current root hash (under the read lock).
  boost::asio::awaitable<Hash> root_hash() const;

  /// Serves one Documents stream until it ends: success on a clean end of the
  /// stream or a closed channel, else the error that ended it.
  boost::asio::awaitable<kernel::Result<void>> serve(kernel::stream::Reader reader,
                                                     kernel::stream::Writer writer) const;
  /// Handles one message: the reply frames (none or one), or an error that
  /// ends the stream. `DocRequest` writes its chunks and end itself.
  boost::asio::awaitable<kernel::Result<std::vector<Bytes>>> respond(
      const DocumentMsg& msg, std::optional<Pending>& pending,
      kernel::stream::Writer& writer) const;

  boost::asio::awaitable<kernel::Result<std::vector<Bytes>>> begin_write(
      const DocumentMsg::DocWrite& msg, std::optional<Pending>& pending) const;
  boost::asio::awaitable<kernel::Result<std::vector<Bytes>>> write_chunk(
      const DocumentMsg::DocWriteChunk& msg, std::optional<Pending>& pending) const;
  boost::asio::awaitable<kernel::Result<std::vector<Bytes>>> create_dir(
      const DocumentMsg::DocMkdir& msg) const;
  boost::asio::awaitable<kernel::Result<std::vector<Bytes>>> remove(
      const DocumentMsg::DocDelete& msg) const;

  /// The mirror's settings (fixed for the run).
  const kernel::mirror::Settings& settings() const;

 private:
  struct Shared;
  explicit Scanner(std::shared_ptr<Shared> st) : st_(std::move(st)) {}
  std::shared_ptr<Shared> st_;
};

/// Sends the document at `path` (relative, checked) below `root` from
/// `offset`: `DocChunk` frames of at most 64 KiB, then `DocEnd` with `hash`
/// and the file's length. Links are not followed. Nothing once it is sent;
/// why it could not be opened ("otevření {}"), when nothing was sent and the
/// stream can go on; else the error that ends the stream.
boost::asio::awaitable<kernel::Result<std::optional<kernel::Error>>> send_document(
    const std::filesystem::path& root, const std::string& path, std::uint64_t offset, const Hash& hash,
    kernel::stream::Writer& writer);

}  // namespace server::documents
