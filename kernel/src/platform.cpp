/*
 * Wraps Linux system calls for files, child processes, locks, UDP batches and directory listings.
 * Most failures come back as a Result carrying errno's text, while the directory-relative
 * functions near the end hand the raw errno out through an int. The durable writers share
 * write_all and sync_fd, and sync the parent directory when an entry was created or replaced. A
 * child starts in spawn, which resolves the program through find_executable, and its exit status
 * is collected by try_reap or reap. Descriptors that are returned belong to the caller, who has to
 * close them.
 */
#include "kernel/src/platform.hpp"

#include "kernel/src/decimal.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

extern char** environ;

namespace kernel::platform {

namespace {

std::string errno_text(int err) { return std::strerror(err); }

/// Closes a descriptor unless it is -1.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  // The reset makes a second call harmless, which spawn relies on when it cleans up pipes that
  // were only partly set up.
  fd = -1;
}

}  // namespace

// One write may take only part of the bytes, so the loop goes on from what was accepted. After an
// error some bytes may already be in the file; undoing that is left to the caller.
Result<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(errno_text(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return success();
}

namespace {

std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  // A bare "notes.txt" has an empty parent path, which open would reject; "." names the same
  // directory.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

Result<void> sync_fd(int fd) {
  if (::fsync(fd) != 0) return Error(errno_text(errno));
  return success();
}

// Syncing a file does not cover its name. A creation or rename is durable once the directory that
// holds the entry has been synced as well.
Result<void> sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error(errno_text(errno));
  auto r = sync_fd(fd);
  ::close(fd);
  return r;
}

// Refuses a path that exists already, a dangling link included, because of O_EXCL. When the write
// or the close fails, the partial file is removed, so a later attempt does not trip over it.
Result<void> create_owner_only(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(errno_text(errno));
  // The umask may have narrowed the mode further, never widened it; make it exact.
  ::fchmod(fd, 0600);
  if (auto w = write_all(fd, bytes); !w) {
    ::close(fd);
    ::unlink(path.c_str());
    return w;
  }
  if (::close(fd) != 0) {
    // Saved first, since unlink may change errno.
    int err = errno;
    ::unlink(path.c_str());
    return Error(errno_text(err));
  }
  return success();
}

// Writes in place, so the old content is gone as soon as the open succeeds. Where readers must see
// either the old or the new content, replace_owner_only is the one to use.
Result<void> write_owner_only(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(errno_text(errno));
  // An older file keeps its mode through O_CREAT: make it the owner's only too.
  auto written = ::fchmod(fd, 0600) == 0 ? write_all(fd, bytes) : Result<void>(Error(errno_text(errno)));
  // A close error counts only if the write went well; otherwise the earlier error is the one
  // reported.
  if (::close(fd) != 0 && written) return Error(errno_text(errno));
  return written;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  auto read = read_file_if_exists(path);
  if (!read) return std::move(read).error();
  // Turns the empty optional for a missing file back into an ENOENT error, for callers that need
  // the file to exist.
  if (!*read) return Error(errno_text(ENOENT));
  return std::move(**read);
}

// Writes a temporary file, flushes it, renames it over the path and syncs the directory. Until the
// rename the old file stays whole, and a reader sees either the old or the new content, never a
// mix.
Result<void> replace_owner_only(const std::filesystem::path& path,
                                std::span<const std::uint8_t> bytes) {
  // A name of its own per call: two writers of one file never share a
  // temporary file, and a stale one left by a crash is never reused.
  static std::atomic<std::uint64_t> counter{0};
  auto temp = path;
  // In process 812 the first temporary file for "state.json" is "state.json.812-0.tmp". It sits
  // beside the target because rename cannot cross filesystems.
  temp += fmt::format(".{}-{}.tmp", ::getpid(), counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error(errno_text(errno));
  ::fchmod(fd, 0600);
  auto fail = [&](Error e) -> Result<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return e;
  };
  if (auto w = write_all(fd, bytes); !w) return fail(std::move(w).error());
  // Flushed before the rename, or a power loss could leave an empty file behind it.
  if (auto s = sync_fd(fd); !s) return fail(std::move(s).error());
  // The descriptor is marked as gone before the close. If the close fails, the fail lambda then
  // only unlinks, and does not close a number that another thread may have been given meanwhile.
  int closing = std::exchange(fd, -1);
  if (::close(closing) != 0) return fail(Error(errno_text(errno)));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(Error(errno_text(errno)));
  // An error from here means the new content is in place but its directory entry may not survive a
  // power loss.
  return sync_dir(parent_or_dot(path));
}

// Adds the bytes and flushes them, or tries to put the file back to its earlier length. That
// rollback relies on no one else appending at the same time.
Result<void> append_durably(const std::filesystem::path& path,
                            std::span<const std::uint8_t> bytes,
                            const std::string& open_context) {
  bool created = false;
  // Tried without O_CREAT first, because only then is it known whether the file is new and the
  // directory needs a sync at the end.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    created = fd >= 0;
  }
  if (fd < 0) return Error(errno_text(errno)).context(open_context);
  // The size before the write is the point to roll back to.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return Error(errno_text(err));
  }
  auto written = write_all(fd, bytes);
  if (written) written = sync_fd(fd);
  if (!written) {
    // If a 100-byte file grew to 130 before the write failed, it is cut back to 100 so no half
    // record stays at its end. The sync makes the cut durable; the caller still gets the first
    // error.
    if (::ftruncate(fd, st.st_size) == 0) (void)sync_fd(fd);
    ::close(fd);
    return written;
  }
  if (::close(fd) != 0) return Error(errno_text(errno));
  // A new file is only durable once its directory entry is.
  if (created) return sync_dir(parent_or_dot(path));
  return success();
}

// Walks up from the path to the nearest existing directory, collecting what is missing, then
// creates it from the top down. If only /a exists, /a/b/c collects /a/b/c and /a/b, and makes /a/b
// first. Directories that already exist keep their mode.
Result<void> create_private_dirs(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> missing;
  for (auto at = path; !at.empty(); at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error::format("{}: {}", at.string(), errno_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return Error::format("{}: {}", at.string(), errno_text(errno));
    missing.push_back(at);
    // The root is its own parent, so the walk would not end there by itself. A relative path ends
    // when its parent becomes empty.
    if (at == at.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another process may make it meanwhile; that one is left as it is.
    if (::mkdir(it->c_str(), 0700) == 0) {
      ::chmod(it->c_str(), 0700);  // the umask may have narrowed it, never widened it: make it exact
    } else if (errno != EEXIST) {
      return Error::format("{}: {}", it->string(), errno_text(errno));
    }
  }
  return success();
}

std::optional<unsigned> permission_bits(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  // The mask keeps the set-user-ID, set-group-ID and sticky bits besides the nine access bits.
  return static_cast<unsigned>(st.st_mode & 07777);
}

Result<std::uint64_t> free_space(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Error(errno_text(errno));
  // f_bavail counts the blocks open to unprivileged users, which can be fewer than all free ones,
  // and f_frsize is the unit it is counted in. The cast comes first so the product is computed in
  // 64 bits.
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

Result<void> close_descriptor(int fd) {
  if (::close(fd) != 0) return Error(errno_text(errno));
  return success();
}

// The copy shares the file offset with the original, so reading or seeking through one moves the
// other. Gives -1 on failure.
int duplicate(int fd) { return ::dup(fd); }

namespace {

/// The descriptor `::open` gave, or errno's text.
Result<int> opened(int fd) {
  if (fd < 0) return Error(errno_text(errno));
  return fd;
}

}  // namespace

Result<int> open_read(const std::filesystem::path& path) {
  return opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

Result<int> open_dir(const std::filesystem::path& path) {
  return opened(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// The mode applies only to a file created here; an existing one keeps its own until
// make_owner_only is called on the descriptor.
Result<int> open_truncated(const std::filesystem::path& path) {
  return opened(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
}

// Opens without O_CREAT first, so the created flag can tell the caller that a new directory entry
// exists and may need sync_dir.
Result<Appending> open_append(const std::filesystem::path& path) {
  Appending file;
  file.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (file.fd < 0 && errno == ENOENT) {
    file.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    file.created = file.fd >= 0;
  }
  if (file.fd < 0) return Error(errno_text(errno));
  return file;
}

Result<void> make_owner_only(int fd) {
  if (::fchmod(fd, 0600) != 0) return Error(errno_text(errno));
  return success();
}

Result<std::uint64_t> file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error(errno_text(errno));
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> seek(int fd, std::uint64_t offset) {
  if (::lseek(fd, off_t(offset), SEEK_SET) < 0) return Error(errno_text(errno));
  return success();
}

Result<void> truncate(int fd, std::uint64_t size) {
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return Error(errno_text(errno));
  return success();
}

Result<void> truncate(const std::filesystem::path& path, std::uint64_t size) {
  if (::truncate(path.c_str(), static_cast<off_t>(size)) != 0) return Error(errno_text(errno));
  return success();
}

// Fills the parts in order with a single readv. The count may be less than their total size, and 0
// means the end of the file if there was room to read into. No more than 64 parts are used in one
// call, so callers must go by the returned count.
Result<std::size_t> read_some(int fd, std::span<const std::span<std::uint8_t>> parts) {
  iovec iov[64];
  const std::size_t count = std::min(parts.size(), std::size(iov));
  for (std::size_t i = 0; i < count; ++i) iov[i] = iovec{parts[i].data(), parts[i].size()};
  for (;;) {
    ssize_t n = ::readv(fd, iov, static_cast<int>(count));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return Error(errno_text(errno));
  }
}

// pread leaves the descriptor's own position alone. A count below the size asked for means the
// file ended or a read failed; the two are not told apart.
std::size_t read_at(int fd, std::span<std::uint8_t> into, std::uint64_t offset) {
  std::size_t done = 0;
  while (done < into.size()) {
    ssize_t n = ::pread(fd, into.data() + done, into.size() - done, off_t(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += std::size_t(n);
  }
  return done;
}

// Three outcomes: the content, an empty optional when the file does not exist, or an error for
// anything else.
Result<std::optional<std::string>> read_file_if_exists(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return Error(errno_text(errno));
  }
  std::string out;
  struct stat st {};
  // The size is only a hint for the allocation. Files under /proc report 0 yet have content, and
  // kill_marked reads such files through here, so the loop runs until read returns 0.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Error(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(out));
}

std::uint64_t modified_unix(const std::filesystem::path& path) {
  struct stat st {};
  // 0 stands for a path that cannot be examined and also for a time before 1970, which would wrap
  // to a huge number in the cast.
  if (::stat(path.c_str(), &st) != 0 || st.st_mtime < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtime);
}

std::optional<std::size_t> longest_name(const std::filesystem::path& path) {
  const long name_max = ::pathconf(path.c_str(), _PC_NAME_MAX);
  // pathconf gives -1 both for an error and for no fixed limit; both become nullopt.
  if (name_max <= 0) return std::nullopt;
  return static_cast<std::size_t>(name_max);
}

// True only when this call made the directory. False means that the name is taken, which may be by
// something other than a directory.
Result<bool> make_dir_owner_only(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return true;
  if (errno == EEXIST) return false;
  return Error(errno_text(errno));
}

Result<void> can_list_dir(const std::filesystem::path& path) {
  // AT_EACCESS tests the effective user, as open does. Opening alone needs just read permission,
  // while reaching the entries inside also needs the execute bit.
  if (::faccessat(AT_FDCWD, path.c_str(), R_OK | X_OK, AT_EACCESS) != 0) return Error(errno_text(errno));
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error(errno_text(errno));
  ::close(fd);
  return success();
}

namespace {

/// Why `name` in `dir` could not be opened as what was wanted: a symbolic
/// link or a file of another kind is named as such, else the system's reason.
Error open_failure(int dir, const std::string& name, int err, bool want_dir) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return Error::format("{} je symbolický odkaz", name);
    if (want_dir && !S_ISDIR(st.st_mode)) return Error::format("{} není adresář", name);
    if (!want_dir && !S_ISREG(st.st_mode)) return Error::format("{} není obyčejný soubor", name);
  }
  return Error(errno_text(err));
}

}  // namespace

// With create set, the first round may make the directory and the second opens it. A link at the
// name is refused even if it leads to a directory.
Result<int> open_dir_at(int dir, const std::string& name, bool create) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) return fd;
    int err = errno;
    if (err != ENOENT || !create) return open_failure(dir, name, err, true);
    // A directory made meanwhile by someone else is fine: open it on the next round.
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return Error(errno_text(errno));
  }
  // Reached when the name was missing in both rounds, as when someone removes the directory right
  // after it was made.
  return Error::format("{} nelze otevřít", name);
}

// O_NONBLOCK keeps the open from waiting on a FIFO that has no writer, and fstat then rejects
// whatever is not a regular file. nullopt covers a missing file, a link, another kind and a read
// error alike; an empty file gives an empty string.
std::optional<std::string> read_plain_at(int dir, const std::string& name) {
  int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> text;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    text.emplace();
    char buf[8192];
    for (;;) {
      auto n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        text.reset();
        break;
      }
      if (n == 0) break;
      text->append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return text;
}

Result<void> write_plain_at(int dir, const std::string& name, std::string_view text) {
  // No O_TRUNC before the checks: a FIFO or device must not be touched at all.
  int fd = ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return open_failure(dir, name, errno, false);
  // For the exits where fd is still open. The final close does not use it, or the descriptor would
  // be closed twice.
  auto fail = [&](Error e) -> Result<void> {
    ::close(fd);
    return e;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(Error(errno_text(errno)));
  if (!S_ISREG(st.st_mode)) return fail(Error::format("{} není obyčejný soubor", name));
  // The old content is dropped only now that the descriptor is known to be a regular file.
  if (::ftruncate(fd, 0) != 0) return fail(Error(errno_text(errno)));
  if (auto w = write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())); !w)
    return fail(std::move(w).error());
  if (::close(fd) != 0) return Error(errno_text(errno));
  return success();
}

// Writing to a pipe or socket whose reader has gone then fails with EPIPE, which write_all can
// report, instead of ending the process.
void ignore_sigpipe() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<int> stop_signals() { return {SIGINT, SIGTERM, SIGHUP}; }

std::string stop_signal_name(int sig) {
  switch (sig) {
    case SIGINT: return "Ctrl-C";
    case SIGTERM: return "SIGTERM";
    case SIGHUP: return "SIGHUP";
    default: return fmt::format("signál {}", sig);
  }
}

// Raises the soft limit up to the hard one, which needs no privilege, and returns the limit in
// force afterwards. If raising fails, that is the old soft limit; nullopt means that not even that
// could be read.
std::optional<std::uint64_t> raise_descriptor_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (limit.rlim_cur < limit.rlim_max) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

void remove_env(const std::string& name) { ::unsetenv(name.c_str()); }

bool stdout_is_terminal() { return ::isatty(STDOUT_FILENO) == 1; }

// A name with a slash is taken as a path and not searched for. Any other is tried in each PATH
// directory in order, and the first usable one wins.
std::optional<std::filesystem::path> find_executable(const std::string& program) {
  if (program.empty()) return std::nullopt;
  auto usable = [](const std::filesystem::path& p) {
    struct stat st {};
    // The execute bit alone is not enough, since directories carry it too.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (program.find('/') != std::string::npos) {
    if (usable(program)) return std::filesystem::path(program);
    return std::nullopt;
  }
  const char* path_env = std::getenv("PATH");
  std::string path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The bound includes the size so that an empty last entry is seen: in "/bin:" the second round
  // starts at 5, which equals the size.
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::filesystem::path dir(path.substr(start, end - start));
    // An empty PATH entry stands for the current directory, so "/usr/bin::/bin" looks there
    // second.
    if (dir.empty()) dir = std::filesystem::path(".");
    std::filesystem::path candidate = dir / program;
    if (usable(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Checks the program and directory, makes the pipes asked for, builds the arguments and
// environment, and starts the child by posix_spawn, or by fork when it must die with its parent.
// Success gives the pid and the parent's pipe ends; failure closes every pipe.
Result<Spawned> spawn(const SpawnOptions& options) {
  // Resolve first: posix_spawnp reports a missing program only through the
  // child's exit status, which would look like a child that said nothing.
  auto exe = find_executable(options.program);
  if (!exe) {
    // A file that exists but cannot be run is reported as EACCES rather than as missing.
    if (options.program.find('/') != std::string::npos && ::access(options.program.c_str(), F_OK) == 0)
      return Error::format("{}: {}", options.program, errno_text(EACCES));
    return Error::format("{}: {}", options.program, errno_text(ENOENT));
  }
  if (options.cwd) {
    struct stat st {};
    // Checked up front so that the error names the directory; a failure inside the start itself
    // would be reported under the program's name.
    if (::stat(options.cwd->c_str(), &st) != 0)
      return Error::format("{}: {}", options.cwd->string(), errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return Error::format("{}: {}", options.cwd->string(), errno_text(ENOTDIR));
  }

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto cleanup = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  // Close-on-exec keeps the original pipe ends out of the started program, which gets only the
  // copies dup2 makes. A child holding the write end of its own stdin would never see it end.
  if ((options.pipe_stdin && ::pipe2(in, O_CLOEXEC) != 0) ||
      (options.pipe_stdout && ::pipe2(out, O_CLOEXEC) != 0) ||
      (options.pipe_stderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    // Saved because the closes in cleanup may change errno.
    int e = errno;
    cleanup();
    return Error(errno_text(e));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A stream that is not piped goes to /dev/null, so the child does not share this process's
  // terminal or files.
  auto wire = [&](bool piped, int child_end, int target, int flags) {
    if (piped)
      posix_spawn_file_actions_adddup2(&actions, child_end, target);
    else
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
  };
  wire(options.pipe_stdin, in[0], 0, O_RDONLY);
  wire(options.pipe_stdout, out[1], 1, O_WRONLY);
  wire(options.pipe_stderr, err[1], 2, O_WRONLY);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with default signal handling (SIGPIPE ignored here must not leak).
  sigset_t all;
  sigfillset(&all);
  posix_spawnattr_setsigdefault(&attr, &all);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argv_store;
  argv_store.push_back(options.program);
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_store, so it must be complete by now: growing it could move the
  // strings. env_store below follows the same rule.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_store;
  for (char** e = environ; e && *e; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    std::string key = entry.substr(0, eq);
    // Names that env_set gives are skipped here and added below, so the child sees no stale value.
    // A name both set and removed therefore ends up set.
    if (options.env_set.count(key)) continue;
    if (std::find(options.env_remove.begin(), options.env_remove.end(), key) != options.env_remove.end()) continue;
    env_store.push_back(std::move(entry));
  }
  for (auto& [k, v] : options.env_set) env_store.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = 0;
  if (options.die_with_parent) {
    // The fork branch does the wiring and the signal reset itself, so the prepared actions and
    // attributes are not needed there.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawn cannot ask for the parent-death signal: fork, set it and
    // exec, doing only async-signal-safe calls in the child.
    int report[2] = {-1, -1};
    // Reports how the exec went. A successful execve closes the write end, and the parent reads 0
    // bytes; a failure sends the errno through it.
    if (::pipe2(report, O_CLOEXEC) != 0) {
      rc = errno;
    } else {
      // Taken before the fork. If the parent dies before prctl takes effect, no death signal
      // comes, but getppid then no longer matches and the child exits by itself.
      pid_t parent = ::getpid();
      const int death_signal = options.terminate_with_parent ? SIGTERM : SIGKILL;
      pid = ::fork();
      if (pid == 0) {
        int e = 0;
        if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0 || ::getppid() != parent) ::_exit(127);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        // Handlers are reset before the mask is cleared, so a signal that was held back cannot run
        // the parent's handler inside the child. The calls for SIGKILL and SIGSTOP fail, which
        // does no harm as these cannot be caught.
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none_set;
        sigemptyset(&none_set);
        ::sigprocmask(SIG_SETMASK, &none_set, nullptr);
        auto wire_child = [&](bool piped, int child_end, int target, int flags) {
          int fd = piped ? child_end : ::open("/dev/null", flags);
          if (fd < 0 || ::dup2(fd, target) < 0) return false;
          return true;
        };
        if (!wire_child(options.pipe_stdin, in[0], 0, O_RDONLY) ||
            !wire_child(options.pipe_stdout, out[1], 1, O_WRONLY) ||
            !wire_child(options.pipe_stderr, err[1], 2, O_WRONLY) ||
            (options.cwd && ::chdir(options.cwd->c_str()) != 0)) {
          e = errno;
        } else {
          ::execve(exe->c_str(), argv.data(), envp.data());
          e = errno;
        }
        [[maybe_unused]] auto w = ::write(report[1], &e, sizeof e);
        ::_exit(127);
      }
      if (pid < 0) rc = errno;
      // The parent's write end must go before the read below, or the pipe would stay open and the
      // read would not end after a successful exec.
      close_fd(report[1]);
      if (pid > 0) {
        int e = 0;
        ssize_t n;
        do n = ::read(report[0], &e, sizeof e);
        while (n < 0 && errno == EINTR);
        // A whole int means that the child failed before or at exec. It is reaped here, since the
        // caller gets no pid to wait for.
        if (n == sizeof e) {
          rc = e;
          ::waitpid(pid, nullptr, 0);
        }
      }
      close_fd(report[0]);
    }
  } else {
    // posix_spawn returns the error number itself instead of setting errno.
    rc = ::posix_spawn(&pid, exe->c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  if (rc != 0) {
    cleanup();
    return Error::format("{}: {}", options.program, errno_text(rc));
  }

  Spawned s;
  s.pid = pid;
  // The child's ends are closed here. While the parent still held out[1], reading out[0] would
  // never reach the end of the output.
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  // Streams that were not piped stay at -1.
  s.stdin_fd = in[1];
  s.stdout_fd = out[0];
  s.stderr_fd = err[0];
  // Only the parent's ends become non-blocking. The other end of a pipe has flags of its own, so
  // the child's reads and writes still block as programs expect.
  for (int fd : {s.stdin_fd, s.stdout_fd, s.stderr_fd})
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return s;
}

// An open file description lock: held like flock's (by the descriptor, not
// by the process, so no other descriptor's close drops it), and unlike
// flock's it can be asked about without taking it.
Result<std::optional<int>> lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Error::format("{}: {}", path.string(), errno_text(errno));
  // Zeroed start and length cover the whole file, and an open file description lock requires l_pid
  // to be 0.
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    int e = errno;
    ::close(fd);
    // Held by someone else: an empty optional, so the caller can tell a busy lock from a real
    // failure.
    if (e == EAGAIN || e == EACCES) return std::optional<int>();
    return Error::format("{}: {}", path.string(), errno_text(e));
  }
  // The lock lasts as long as this descriptor or a duplicate of it is open, so the caller has to
  // keep it.
  return std::optional<int>(fd);
}

// Asks through a description of its own, so a lock taken by lock_file in this same process shows
// up too. A file that cannot be opened counts as not held.
bool lock_held(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // F_OFD_GETLK sets l_type to F_UNLCK when the lock could be placed; otherwise it fills in the
  // lock that stands in the way.
  bool held = ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
  ::close(fd);
  return held;
}

void kill_process(int pid) {
  // 0 and negative numbers address process groups, and -1 nearly every process the user may
  // signal.
  if (pid > 0) ::kill(pid, SIGKILL);
}

// The handle stays tied to this one process, even after its number is given to another. Gives -1
// where the kernel has no such call or the process is gone.
int open_exit_handle(int pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

void kill_by_handle(int handle) {
#ifdef SYS_pidfd_send_signal
  if (handle >= 0) ::syscall(SYS_pidfd_send_signal, handle, SIGKILL, nullptr, 0);
#else
  (void)handle;
#endif
}

namespace {
int exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // Follows the shell's convention: a child ended by SIGKILL, signal 9, gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}
}  // namespace

// nullopt means still running. -1 means there is no such child to wait for, as when it was reaped
// before, so a polling caller does not wait forever.
std::optional<int> try_reap(int pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return exit_code_of(status);
  if (r < 0 && errno == ECHILD) return -1;
  return std::nullopt;
}

// Blocks until the child ends. A wait broken by a signal is resumed; any other failure gives -1.
int reap(int pid) {
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return exit_code_of(status);
    if (r < 0 && errno == EINTR) continue;
    return -1;
  }
}

void enable_udp_coalescing(int fd) {
#ifdef UDP_GRO
  // Lets the kernel hand over several datagrams in one read, which receive_coalesced reports with
  // their segment size. The result is not checked: without the option each read simply holds one
  // datagram.
  int on = 1;
  ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
#else
  (void)fd;
#endif
}

// Sends one buffer that the kernel cuts into datagrams: 3000 bytes with a segment of 1200 leave as
// 1200, 1200 and 600. err is set only for Failed; the other outcomes leave it at 0.
BatchSend send_segmented(int fd, const void* to, std::size_t to_len,
                         std::span<const std::uint8_t> bytes, std::size_t segment, int& err) {
  err = 0;
#ifdef UDP_SEGMENT
  msghdr msg{};
  iovec iov{const_cast<std::uint8_t*>(bytes.data()), bytes.size()};
  msg.msg_name = const_cast<void*>(to);
  msg.msg_namelen = static_cast<socklen_t>(to_len);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  // The kernel expects a 16-bit value here, so the segment must fit into 65535.
  auto seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
  while (true) {
    if (::sendmsg(fd, &msg, MSG_DONTWAIT) >= 0) return BatchSend::Sent;
    if (errno == EINTR) continue;
    // The socket's buffer is full for now; MSG_DONTWAIT turns the wait into this answer.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return BatchSend::WouldBlock;
    // Errors that can mean the kernel or device cannot segment, kept apart from Failed so that the
    // caller can choose another way to send.
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)
      return BatchSend::Unsupported;
    err = errno;
    return BatchSend::Failed;
  }
#else
  (void)fd, (void)to, (void)to_len, (void)bytes, (void)segment;
  return BatchSend::Unsupported;
#endif
}

// Returns 0 or an errno. from_len goes in as the room at from and comes out as the length of the
// sender's address; on an error the output arguments stay as they were.
int receive_coalesced(int fd, std::span<std::uint8_t> into, void* from, std::size_t& from_len,
                      std::size_t& size, std::size_t& segment) {
  msghdr msg{};
  iovec iov{into.data(), into.size()};
  msg.msg_name = from;
  msg.msg_namelen = static_cast<socklen_t>(from_len);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Both names for an empty socket become EAGAIN, so callers need to test only one.
  if (n < 0) return errno == EWOULDBLOCK ? EAGAIN : errno;
  from_len = msg.msg_namelen;
  size = static_cast<std::size_t>(n);
  // Without a control message the whole read is one datagram. With one, size 3000 and segment 1200
  // mean datagrams of 1200, 1200 and 600.
  segment = size;
#ifdef UDP_GRO
  for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int seg = 0;
      std::memcpy(&seg, CMSG_DATA(cm), sizeof seg);
      if (seg > 0) segment = static_cast<std::size_t>(seg);
    }
  }
#endif
  return 0;
}

std::string host_name() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is left out, so the name stays terminated even if it was
  // cut.
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Counts the cores this process may run on, which can be fewer than the machine has. Falls back to
// the hardware count if the affinity cannot be read, and never gives less than 1.
unsigned usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::max(1u, std::thread::hardware_concurrency());
  return unsigned(std::max(1, CPU_COUNT(&set)));
}

void release_free_memory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

// Kills this user's processes whose environment holds exactly name=value, then waits up to the
// given time for them to end. The result counts the processes signalled, including those still
// ending when the time runs out.
int kill_marked(const std::string& name, const std::string& value, std::chrono::milliseconds wait) {
  const std::string entry = name + "=" + value;
  const uid_t self = ::geteuid();
  std::vector<int> killed;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string pid_text = it->path().filename().string();
    // Only the numbered entries are processes.
    const auto number = decimal::parse<int>(pid_text);
    if (!number) continue;
    const int pid = *number;
    // This process is passed over, as it may carry the mark itself.
    if (pid <= 0 || pid == ::getpid()) continue;
    // Through a pid handle opened before the owner and the environment are
    // read, so a process that ends meanwhile cannot have its number reused under us.
    int handle = open_exit_handle(pid);
    // Without a handle the process is left alone, since its number alone could come to mean
    // another one.
    if (handle < 0) continue;
    struct stat owner {};
    bool ours = ::stat(it->path().c_str(), &owner) == 0 && owner.st_uid == self;
    bool marked = false;
    // The environment is read only for processes of the same user; for others the empty error
    // makes the condition false.
    if (auto env = ours ? read_file(it->path() / "environ") : Result<std::string>(Error("")); env) {
      std::string_view all(*env);
      for (std::size_t at = 0; at < all.size();) {
        std::size_t end = all.find('\0', at);
        if (end == std::string_view::npos) end = all.size();
        // Entries are separated by zero bytes and compared whole, so "MARK=1" matches neither
        // "MARK=12" nor "OTHER_MARK=1".
        if (all.substr(at, end - at) == entry) {
          marked = true;
          break;
        }
        at = end + 1;
      }
    }
    if (marked) {
      kill_by_handle(handle);
      // Kept open for the wait below, which needs the handle to learn that the process has ended.
      killed.push_back(handle);
    } else {
      ::close(handle);
    }
  }
  // A pid handle turns readable once its process has ended.
  const auto until = std::chrono::steady_clock::now() + wait;
  std::vector<pollfd> left;
  for (int handle : killed) left.push_back(pollfd{handle, POLLIN, 0});
  while (!left.empty()) {
    // Worked out again each round, so interruptions and early exits do not stretch the total wait.
    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (remaining.count() <= 0) break;
    int n = ::poll(left.data(), left.size(), static_cast<int>(remaining.count()));
    if (n < 0 && errno != EINTR) break;
    // Drops the processes that have ended. After an interrupted poll the fields are still 0, so
    // nothing is dropped and the loop waits on.
    std::erase_if(left, [](const pollfd& p) { return p.revents != 0; });
    for (auto& p : left) p.revents = 0;
  }
  for (int handle : killed) ::close(handle);
  return static_cast<int>(killed.size());
}

}  // namespace kernel::platform

// Files of the document mirror

#include <dirent.h>

namespace kernel::platform {

namespace {

EntryType type_of(mode_t mode) {
  // A link shows up here only if the stat did not follow it.
  if (S_ISLNK(mode)) return EntryType::Link;
  if (S_ISDIR(mode)) return EntryType::Directory;
  if (S_ISREG(mode)) return EntryType::File;
  return EntryType::Other;
}

void fill(const struct stat& st, FileInfo& info) {
  info.type = type_of(st.st_mode);
  info.size = std::uint64_t(st.st_size);
  info.mtime_sec = st.st_mtim.tv_sec;
  info.mtime_nsec = st.st_mtim.tv_nsec;
  info.device = st.st_dev;
  info.inode = st.st_ino;
}

/// -1 with `err` set, else `fd`.
int descriptor_or_error(int fd, int& err) {
  // err is written only on failure, so callers must go by the returned value and not by err.
  if (fd < 0) err = errno;
  return fd;
}

bool done_or_error(int rc, int& err) {
  if (rc == 0) return true;
  err = errno;
  return false;
}

}  // namespace

// Passed as dirfd, it makes relative names resolve against the current working directory.
int working_dir() { return AT_FDCWD; }

int open_dir(const char* path, int& err) {
  return descriptor_or_error(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC), err);
}

int open_dir_at(int dirfd, const char* name, int& err) {
  // O_NOFOLLOW guards only the last component, so pass a single name: in "a/b" a link at a would
  // still be followed.
  return descriptor_or_error(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC), err);
}

int open_read_at(int dirfd, const char* name, int& err) {
  // O_NONBLOCK keeps a FIFO from stalling the open. Other kinds of file can still be opened, so a
  // caller that needs a regular one can ask stat_fd.
  return descriptor_or_error(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC), err);
}

int create_exclusive_at(int dirfd, const char* name, int& err) {
  // Fails with EEXIST if the name is taken in any way, so a descriptor returned here belongs to a
  // file this call created.
  return descriptor_or_error(
      ::openat(dirfd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644), err);
}

// 0 means the end of the file for a non-zero size; -1 comes with err set. An interrupted read is
// repeated.
std::ptrdiff_t read_some(int fd, std::uint8_t* into, std::size_t size, int& err) {
  for (;;) {
    ssize_t n = ::read(fd, into, size);
    if (n >= 0) return n;
    if (errno != EINTR) {
      err = errno;
      return -1;
    }
  }
}

bool stat_at(int dirfd, const char* name, bool follow, FileInfo& info, int& err) {
  struct stat st;
  // With follow a link yields the data of its target; without it, that of the link itself.
  if (!done_or_error(::fstatat(dirfd, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW), err)) return false;
  fill(st, info);
  return true;
}

bool stat_fd(int fd, FileInfo& info, int& err) {
  struct stat st;
  if (!done_or_error(::fstat(fd, &st), err)) return false;
  fill(st, info);
  return true;
}

bool make_dir_at(int dirfd, const char* name, int& err) {
  return done_or_error(::mkdirat(dirfd, name, 0755), err);
}

bool unlink_at(int dirfd, const char* name, int& err) {
  // Without AT_REMOVEDIR this does not remove directories.
  return done_or_error(::unlinkat(dirfd, name, 0), err);
}

bool rename_at(int dirfd, const char* from, const char* to, int& err) {
  // Both names lie in the same directory, and an existing file at the new name is replaced in one
  // step.
  return done_or_error(::renameat(dirfd, from, dirfd, to), err);
}

std::string error_text(int err) {
  char buf[256];
  return std::string(::strerror_r(err, buf, sizeof buf));
}

// Takes over fd in either case: the listing closes it later, and a failure closes it here, so the
// caller must not close it again.
std::optional<DirListing> DirListing::adopt(int fd, int& err) {
  DIR* d = ::fdopendir(fd);
  if (!d) {
    err = errno;
    ::close(fd);
    return std::nullopt;
  }
  return DirListing(d);
}

// Leaves fd open and owned by the caller. As the two share one position, reading this listing also
// moves the original.
std::optional<DirListing> DirListing::copy(int fd) {
  int own = ::dup(fd);
  if (own < 0) return std::nullopt;
  DIR* d = ::fdopendir(own);
  if (!d) {
    ::close(own);
    return std::nullopt;
  }
  // The copy shares the original's position.
  ::rewinddir(d);
  return DirListing(d);
}

// The source keeps a null pointer, so its destructor closes nothing; next must not be called on it
// again.
DirListing::DirListing(DirListing&& o) noexcept : dir_(std::exchange(o.dir_, nullptr)) {}

DirListing& DirListing::operator=(DirListing&& o) noexcept {
  if (this != &o) {
    if (dir_) ::closedir(static_cast<DIR*>(dir_));
    dir_ = std::exchange(o.dir_, nullptr);
  }
  return *this;
}

DirListing::~DirListing() {
  // closedir also closes the descriptor underneath.
  if (dir_) ::closedir(static_cast<DIR*>(dir_));
}

// Returns nullopt both at the end and on an error; err is 0 at the end and holds the errno
// otherwise. The entries "." and ".." are not filtered out.
std::optional<DirListing::Entry> DirListing::next(int& err) {
  // readdir returns null in both cases and leaves errno alone at the end, so it has to be cleared
  // first.
  errno = 0;
  struct dirent* ent = ::readdir(static_cast<DIR*>(dir_));
  if (!ent) {
    err = errno;
    return std::nullopt;
  }
  EntryType type;
  switch (ent->d_type) {
    // Some filesystems do not give the type with the entry; a stat_at on the name can then find it
    // out.
    case DT_UNKNOWN: type = EntryType::Unknown; break;
    case DT_REG: type = EntryType::File; break;
    case DT_DIR: type = EntryType::Directory; break;
    case DT_LNK: type = EntryType::Link; break;
    default: type = EntryType::Other;
  }
  return Entry{ent->d_name, type};
}

}  // namespace kernel::platform
