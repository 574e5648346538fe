// Rooted file access: files below the root reached one name at a time, no link
// followed.
#include "kernel/src/mirror_detail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kernel::mirror {

using namespace detail;

std::string system_text(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string and leave buf untouched, so the returned pointer
  // is what gets copied.
  return std::string(::strerror_r(err, buf, sizeof buf));
}

RootedDir& RootedDir::operator=(RootedDir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left with -1, so its destructor does not close the descriptor now held here.
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

RootedDir::~RootedDir() {
  if (fd_ >= 0) ::close(fd_);
}

// Opens every part but the last, which names the file itself: {"a", "b", "c.md"} returns the
// directory b. The root is opened without O_NOFOLLOW, so it may itself be a link; the parts below
// it may not.
Result<RootedDir> RootedDir::open_parent(const std::filesystem::path& root,
                                         std::span<const std::string> parts,
                                         std::string_view shown) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Error(system_text(errno)).context(fmt::format("otevření {}", root.string()));
  RootedDir dir(fd);
  std::filesystem::path at = root;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    // Opened relative to the directory already held, so renaming or swapping a level above cannot
    // redirect the walk.
    int sub = ::openat(dir.fd_, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      // Kept before fstatat overwrites errno. The extra look is needed because the error of a
      // refused link does not reliably tell it from a plain file.
      int e = errno;
      struct stat st;
      if (::fstatat(dir.fd_, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode))
        return Error::format("cesta {} vede přes symbolický odkaz", shown);
      if (e == ENOENT || e == ENOTDIR) {
        std::filesystem::path parent = root;
        // Names the whole parent directory, even when a level nearer the root is the one missing.
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) parent /= parts[k];
        return Error::format("adresář {} neexistuje", parent.string());
      }
      return Error(system_text(e)).context(fmt::format("otevření {}", at.string()));
    }
    // The move assignment closes the level above, so the walk holds one directory at a time.
    dir = RootedDir(sub);
  }
  return dir;
}

// A missing name is an ordinary answer, not an error; a link is reported as a link, whatever it
// points to.
Result<RootedDir::Kind> RootedDir::kind(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Kind::Missing;
    return Error(system_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  if (S_ISREG(st.st_mode)) return Kind::File;
  if (S_ISDIR(st.st_mode)) return Kind::Directory;
  return Kind::Other;
}

Result<int> RootedDir::open_read(const std::string& name, std::string_view shown) const {
  auto k = TARVO_TRY(kind(name));
  if (k == Kind::Link) return Error::format("cesta {} vede přes symbolický odkaz", shown);
  return open_regular(fd_, name.c_str());
}

Result<int> RootedDir::create_new(const std::string& name) const {
  // O_EXCL makes the open fail on an existing name, which is then removed and tried again. A name
  // that keeps coming back ends in EEXIST after three rounds.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return Error(system_text(errno));
    // A leftover of an interrupted write, or a link planted at its name:
    // unlinkat removes the entry itself, never what a link points to.
    if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) return Error(system_text(errno));
  }
  return Error(system_text(EEXIST));
}

Result<void> RootedDir::make_dir(const std::string& name) const {
  if (::mkdirat(fd_, name.c_str(), 0755) != 0) return Error(system_text(errno));
  return success();
}

Result<void> RootedDir::remove_file(const std::string& name, std::string_view shown) const {
  auto k = TARVO_TRY(kind(name));
  // Only the wording depends on this check: unlinkat would remove the link, not its target. A
  // missing name passes both checks and fails in unlinkat with ENOENT.
  if (k == Kind::Link) return Error::format("cesta {} vede přes symbolický odkaz", shown);
  if (k == Kind::Directory) return Error(system_text(EISDIR));
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return Error(system_text(errno));
  return success();
}

void RootedDir::remove_quietly(const std::string& name) const {
  struct stat st;
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
    ::unlinkat(fd_, name.c_str(), 0);
}

Result<void> RootedDir::rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) return Error(system_text(errno));
  return success();
}

// Device and inode together identify a file, so this tells whether the name still leads to the
// file open as fd or has been replaced since. A failed stat counts as no.
bool RootedDir::holds(const std::string& name, int fd) const {
  struct stat at {}, open {};
  if (::fstatat(fd_, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 || ::fstat(fd, &open) != 0) return false;
  return S_ISREG(at.st_mode) && at.st_dev == open.st_dev && at.st_ino == open.st_ino;
}

}  // namespace kernel::mirror
