// The one place with operating-system specifics: file access and flushing,
// owner-only files, free space, signals and child-process spawning. A port
// to another system replaces platform.cpp only.
#pragma once

#include <chrono>

#include "kernel/src/error.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kernel::platform {

/// Flushes an open descriptor's data to the storage device.
Result<void> sync_fd(int fd);
/// Flushes a directory entry change (a rename or a new file) to the device.
Result<void> sync_dir(const std::filesystem::path& dir);

/// Creates `path` exclusively, readable and writable by the owner only, and
/// writes `bytes` to it. Fails if it already exists.
Result<void> create_owner_only(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes);

/// Writes `bytes` as the whole content of `path` (created or truncated, not
/// flushed) and leaves it readable and writable by the owner only (0600).
Result<void> write_owner_only(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

/// The whole file as bytes, or the system's error text.
Result<std::string> read_file(const std::filesystem::path& path);

/// Replaces `path` with `bytes` so that a reader sees the old content or the
/// new, never a torn file: a fresh owner-only (0600) sibling temporary file,
/// created without following a link, flushed, then renamed over `path` and the
/// directory flushed. A link at `path` is replaced, not followed. On failure
/// the temporary file is removed and `path` is unchanged.
Result<void> replace_owner_only(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes);

/// Appends `bytes` to `path` (created when missing, a link not followed) and
/// flushes it to the device, and the directory too when the file is new. A
/// failed write or flush cuts the file back to its old length, so a torn
/// record never stays behind. A failure to open carries `open_context`; the
/// others carry no context of their own.
Result<void> append_durably(const std::filesystem::path& path,
                            std::span<const std::uint8_t> bytes,
                            const std::string& open_context);

/// Creates the directory `path` and every missing parent readable, writable
/// and searchable by the owner only (0700); directories that exist already
/// keep their mode. Fails when `path` exists and is not a directory.
Result<void> create_private_dirs(const std::filesystem::path& path);

/// The permission bits of `path` (0700 for a directory its owner alone may
/// use); nothing when the system cannot tell.
std::optional<unsigned> permission_bits(const std::filesystem::path& path);

/// Free bytes available to this user on the volume holding `path`.
Result<std::uint64_t> free_space(const std::filesystem::path& path);

// Descriptors, for callers that keep a file open across several steps. A
// failure carries the system's text.

/// Closes `fd`; it is gone even when the system reports a failure.
Result<void> close_descriptor(int fd);
/// A second descriptor of the same open file, or -1.
int duplicate(int fd);

/// Opens `path` for reading.
Result<int> open_read(const std::filesystem::path& path);
/// Opens the directory `path` for use as the base of the `*_at` calls below.
Result<int> open_dir(const std::filesystem::path& path);
/// Opens `path` for writing, emptied; a new file is readable and writable by
/// the owner only (0600, the umask may narrow it), an existing one keeps its mode.
Result<int> open_truncated(const std::filesystem::path& path);

/// A file opened by `open_append`.
struct Appending {
  int fd = -1;
  bool created = false;  ///< it was missing: its directory entry is new
};
/// Opens `path` for appending, created as `open_truncated` creates it when missing.
Result<Appending> open_append(const std::filesystem::path& path);

/// Makes the mode of the open file exactly 0600.
Result<void> make_owner_only(int fd);
/// The size of the open file.
Result<std::uint64_t> file_size(int fd);
/// Moves the file position of `fd` to `offset`.
Result<void> seek(int fd, std::uint64_t offset);
/// Cuts the open file (or the file at `path`) to `size` bytes.
Result<void> truncate(int fd, std::uint64_t size);
Result<void> truncate(const std::filesystem::path& path, std::uint64_t size);

/// Writes all of `bytes`, again where a signal cut a write short.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes);
/// Reads into `parts` in order with one system call (for up to 64 of them),
/// again where a signal cut it short: how many bytes, 0 at the end.
Result<std::size_t> read_some(int fd, std::span<const std::span<std::uint8_t>> parts);
/// Reads into `into` from `offset` on, up to its end or the file's: how many
/// bytes, fewer also when a read failed.
std::size_t read_at(int fd, std::span<std::uint8_t> into, std::uint64_t offset);

/// The whole file as bytes; nothing when it does not exist.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path);

/// The last change of `path` in seconds since 1970; 0 when the system cannot
/// tell or it is earlier.
std::uint64_t modified_unix(const std::filesystem::path& path);

/// The longest file name the file system holding `path` allows; nothing when
/// it sets no limit or cannot tell.
std::optional<std::size_t> longest_name(const std::filesystem::path& path);

/// Makes the directory `path` readable, writable and searchable by the owner
/// only (0700, the umask may narrow it); false when the name is taken already.
Result<bool> make_dir_owner_only(const std::filesystem::path& path);

/// Fails unless this process (by its effective ids) may list the directory
/// `path`, reach its entries and open it.
Result<void> can_list_dir(const std::filesystem::path& path);

// Files below an open directory, reached without following a symbolic link
// at the name. A link or a file of another kind is refused by its name
// ("{} je symbolický odkaz", "{} není adresář", "{} není obyčejný soubor"),
// any other failure carries the system's text.

/// Opens the directory `name` of `dir`; made first (0777, the umask narrows
/// it) when `create` is set and it is missing.
Result<int> open_dir_at(int dir, const std::string& name, bool create);
/// The content of the plain file `name` of `dir`; nothing when it is missing,
/// of another kind, a link or unreadable. A FIFO there is never waited on.
std::optional<std::string> read_plain_at(int dir, const std::string& name);
/// Replaces the content of the plain file `name` of `dir` with `text`, created
/// (0666, the umask narrows it) when missing. A FIFO or a device there is
/// refused untouched.
Result<void> write_plain_at(int dir, const std::string& name, std::string_view text);

/// Writing to a closed pipe must give an error, never end the process.
void ignore_sigpipe();

/// The signals that ask the Server to stop in order: the interrupt key, and
/// the termination and hang-up signals that service managers, container
/// runtimes and closing terminals send.
std::vector<int> stop_signals();
/// How the log names a stop signal: "Ctrl-C" for the interrupt key, else its
/// usual name ("SIGTERM").
std::string stop_signal_name(int sig);

/// Raises the soft limit of open descriptors to the hard limit, so that a
/// burst of connections cannot starve the process of them as early; returns
/// the limit now in force, nothing when the system cannot tell.
std::optional<std::uint64_t> raise_descriptor_limit();

/// Takes `name` out of the process's environment, so that no child started
/// later inherits it. Only while no other thread runs.
void remove_env(const std::string& name);

/// Whether standard output is a terminal (not a pipe or a file).
bool stdout_is_terminal();

/// Takes an exclusive lock on `path` (created owner-only when missing) that
/// lasts while the returned descriptor stays open, that is until the process
/// ends. Nothing when another process holds it; an error when the file
/// cannot be opened or locked.
Result<std::optional<int>> lock_file(const std::filesystem::path& path);
/// Whether another process holds the lock of `lock_file` on `path`, asked
/// without taking it, so that asking never gets in the holder's way. False
/// when the file is missing or the system cannot tell.
bool lock_held(const std::filesystem::path& path);

/// A spawned child with pipes to its standard streams (-1 where not piped).
struct Spawned {
  int pid = -1;
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
};

struct SpawnOptions {
  std::string program{};               ///< looked up on PATH unless it has a '/'
  std::vector<std::string> args{};     ///< without the program itself
  std::optional<std::filesystem::path> cwd{};
  std::map<std::string, std::string> env_set{};  ///< added to (or replacing in) the inherited environment
  std::vector<std::string> env_remove{};         ///< left out of the inherited environment
  bool pipe_stdin = true;   ///< false: /dev/null
  bool pipe_stdout = true;  ///< false: /dev/null
  bool pipe_stderr = true;  ///< false: /dev/null
  /// The system kills the child (SIGKILL) when the thread that spawned it
  /// ends, the whole process included, however it ends.
  bool die_with_parent = false;
  /// With `die_with_parent`: the system sends SIGTERM instead, for a child
  /// that must end what it started itself before it goes.
  bool terminate_with_parent = false;
};

/// Starts a child (no shell). A missing or non-executable program fails here,
/// with the system's reason, instead of looking like a child with no output.
/// The pipe ends returned are non-blocking and close-on-exec.
Result<Spawned> spawn(const SpawnOptions& options);

/// Sends SIGKILL (ignored if already gone).
void kill_process(int pid);
/// A descriptor that becomes readable when the child ends (-1 where the system has none).
int open_exit_handle(int pid);
/// Sends SIGKILL through an exit handle, which cannot hit a reused process id.
void kill_by_handle(int handle);
/// Non-blocking reap: the exit code (128+signal for a signal) once it has ended.
std::optional<int> try_reap(int pid);
/// Blocking reap.
int reap(int pid);

/// Resolves `program` on PATH like the shell would; nothing if not found or not executable.
std::optional<std::filesystem::path> find_executable(const std::string& program);

// UDP datagram batching. Where the system cannot batch, the calls say so and
// the caller falls back to one datagram per call.

/// Asks the system to coalesce received datagrams of one sender (Linux UDP GRO).
void enable_udp_coalescing(int fd);

enum class BatchSend { Sent, WouldBlock, Unsupported, Failed };
/// Sends `bytes` as datagrams of `segment` bytes each (the last may be shorter)
/// in one system call (Linux UDP GSO). `err` holds errno for `Failed`.
BatchSend send_segmented(int fd, const void* to, std::size_t to_len,
                         std::span<const std::uint8_t> bytes, std::size_t segment, int& err);

/// Receives without waiting into `into`; `segment` is the size of each
/// coalesced datagram but the last (equal to `size` when not coalesced).
/// Returns 0 or errno (EAGAIN when nothing waits). `from_len` is in/out.
int receive_coalesced(int fd, std::span<std::uint8_t> into, void* from, std::size_t& from_len,
                      std::size_t& size, std::size_t& segment);

/// Host name for display ("" when unknown).
std::string host_name();

/// The processors this process may run on (its affinity), at least 1: fewer
/// than the machine has when it is pinned.
unsigned usable_cores();

/// Hands memory the allocator holds free back to the system. Freed blocks in
/// the middle of a worker thread's heap are otherwise kept for good, so a
/// burst of buffers would stay resident long after it ended.
void release_free_memory();

/// Kills (SIGKILL) every process of this user, other than this one, whose
/// environment holds `name`=`value`, wherever it sits in the process tree.
/// Processes of other users are never touched, also for root. With a
/// `wait`, returns once all of them have ended or the wait is over.
/// Returns how many were signalled; 0 where the system cannot tell.
int kill_marked(const std::string& name, const std::string& value,
                std::chrono::milliseconds wait = std::chrono::milliseconds(0));

// Files of the document mirror. Calls that return a descriptor give -1 on
// failure, the others false; either way `err` then holds the error number.

/// What stands at a name. A listing may not know (`Unknown`); metadata always does.
enum class EntryType { Unknown, File, Directory, Link, Other };

/// The metadata of one file-system entry.
struct FileInfo {
  EntryType type = EntryType::Other;
  std::uint64_t size = 0;
  std::int64_t mtime_sec = 0;  ///< the last write, exactly as the file system reports it
  std::int64_t mtime_nsec = 0;
  std::uint64_t device = 0;  ///< with `inode`: which file it is
  std::uint64_t inode = 0;
};

/// The directory descriptor that stands for the working directory in the `*_at` calls.
int working_dir();
/// Opens the directory at `path` (a link followed) for listing and the `*_at` calls.
int open_dir(const char* path, int& err);
/// Opens the directory `name` in `dirfd`; a link at `name` is refused.
int open_dir_at(int dirfd, const char* name, int& err);
/// Opens `name` in `dirfd` for reading, a link refused. Never waits: a FIFO
/// put at `name` opens at once (and reads of a regular file are unaffected).
int open_read_at(int dirfd, const char* name, int& err);
/// Creates `name` in `dirfd` for writing (0644); EEXIST when anything stands
/// there, a link included.
int create_exclusive_at(int dirfd, const char* name, int& err);
/// Reads up to `size` bytes into `into`: the count, 0 at the end, -1 on an
/// error. An interrupted read is retried.
std::ptrdiff_t read_some(int fd, std::uint8_t* into, std::size_t size, int& err);
/// The metadata of `name` in `dirfd`: of a link itself unless `follow`.
bool stat_at(int dirfd, const char* name, bool follow, FileInfo& info, int& err);
/// The metadata of an open descriptor.
bool stat_fd(int fd, FileInfo& info, int& err);
/// Makes the directory `name` in `dirfd` (0755).
bool make_dir_at(int dirfd, const char* name, int& err);
/// Removes the entry `name` of `dirfd` itself, never what a link points to.
bool unlink_at(int dirfd, const char* name, int& err);
/// Renames `from` over `to`, both in `dirfd`.
bool rename_at(int dirfd, const char* from, const char* to, int& err);
/// The system's text for an error number.
std::string error_text(int err);

/// The entries of one directory, read in the order the system gives them.
/// Owns its descriptor; move-only.
class DirListing {
 public:
  /// One entry; `name` is valid until the next call of `next`.
  struct Entry {
    const char* name;
    EntryType type;
  };
  /// Lists the directory open as `fd`, taking the descriptor: when the
  /// listing cannot start it is closed at once and nothing is returned.
  static std::optional<DirListing> adopt(int fd, int& err);
  /// Lists the directory open as `fd` from its start through a descriptor of
  /// its own: `fd` stays open and the caller's. Nothing on any error.
  static std::optional<DirListing> copy(int fd);
  DirListing(DirListing&& o) noexcept;
  DirListing& operator=(DirListing&& o) noexcept;
  DirListing(const DirListing&) = delete;
  DirListing& operator=(const DirListing&) = delete;
  ~DirListing();

  /// The next entry, "." and ".." included; nothing at the end (`err` 0) or
  /// on an error.
  std::optional<Entry> next(int& err);

 private:
  explicit DirListing(void* dir) : dir_(dir) {}
  void* dir_ = nullptr;  ///< the system's listing handle
};

}  // namespace kernel::platform
