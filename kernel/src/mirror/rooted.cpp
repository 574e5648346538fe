// Rooted file access: files below the root reached one name at a time, no link
// followed.
#include "kernel/src/mirror/detail.hpp"

#include <cerrno>

namespace kernel::mirror {

using namespace detail;

// Walks from a root directory to the parent of a path, then works on single names inside that
// parent. Each step is resolved against the descriptor a RootedDir owns, so later calls don't
// depend on the path text still leading to the same place. Callers get the object from open_parent
// and pass bare entry names to the other methods. Failures come back as errors built from the
// errno text.
std::string system_text(int err) { return platform::error_text(err); }

// Closes the descriptor held so far before taking the other's. The source is left at -1, which its
// destructor skips, so no descriptor is closed twice.
RootedDir& RootedDir::operator=(RootedDir&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) (void)platform::close_descriptor(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

RootedDir::~RootedDir() {
  if (fd_ >= 0) (void)platform::close_descriptor(fd_);
}

// The last part is not opened: for {"a", "b", "f"} it opens a, then b, and returns b. With one
// part or none the result is the root itself.
Result<RootedDir> RootedDir::open_parent(const std::filesystem::path& root,
                                         std::span<const std::string> parts,
                                         std::string_view shown) {
  int err = 0;
  int fd = platform::open_dir(root.c_str(), err);
  if (fd < 0) return Error(system_text(err)).context(fmt::format("otevření {}", root.string()));
  RootedDir dir(fd);
  std::filesystem::path at = root;
  // Written as i + 1 < size because size - 1 would wrap around for empty parts.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    at /= parts[i];
    int sub = platform::open_dir_at(dir.fd_, parts[i].c_str(), err);
    if (sub < 0) {
      // Saved first, as the stat below may overwrite err.
      int e = err;
      platform::FileInfo st;
      if (platform::stat_at(dir.fd_, parts[i].c_str(), false, st, err) &&
          st.type == platform::EntryType::Link)
        return Error::format("cesta {} vede přes symbolický odkaz", shown);
      if (e == ENOENT || e == ENOTDIR) {
        std::filesystem::path parent = root;
        for (std::size_t k = 0; k + 1 < parts.size(); ++k) parent /= parts[k];
        return Error::format("adresář {} neexistuje", parent.string());
      }
      return Error(system_text(e)).context(fmt::format("otevření {}", at.string()));
    }
    // The move assignment closes the level above, so one descriptor remains after each step.
    dir = RootedDir(sub);
  }
  return dir;
}

Result<RootedDir::Kind> RootedDir::kind(const std::string& name) const {
  platform::FileInfo st;
  int err = 0;
  if (!platform::stat_at(fd_, name.c_str(), false, st, err)) {
    if (err == ENOENT) return Kind::Missing;
    return Error(system_text(err));
  }
  switch (st.type) {
    case platform::EntryType::Link: return Kind::Link;
    case platform::EntryType::File: return Kind::File;
    case platform::EntryType::Directory: return Kind::Directory;
    default: return Kind::Other;
  }
}

Result<int> RootedDir::open_read(const std::string& name, std::string_view shown) const {
  auto k = TARVO_TRY(kind(name));
  if (k == Kind::Link) return Error::format("cesta {} vede přes symbolický odkaz", shown);
  return open_regular(fd_, name.c_str());
}

// Each round tries an exclusive create and, on EEXIST, unlinks the entry and tries again. If the
// name is taken again each time, it gives up with EEXIST after the third round.
Result<int> RootedDir::create_new(const std::string& name) const {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int err = 0;
    int fd = platform::create_exclusive_at(fd_, name.c_str(), err);
    if (fd >= 0) return fd;
    if (err != EEXIST) return Error(system_text(err));
    // A leftover of an interrupted write, or a link planted at its name:
    // unlinkat removes the entry itself, never what a link points to.
    if (!platform::unlink_at(fd_, name.c_str(), err) && err != ENOENT) return Error(system_text(err));
  }
  return Error(system_text(EEXIST));
}

Result<void> RootedDir::make_dir(const std::string& name) const {
  int err = 0;
  if (!platform::make_dir_at(fd_, name.c_str(), err)) return Error(system_text(err));
  return success();
}

// A missing name is not filtered out here: it reaches unlink_at, whose failure is returned.
Result<void> RootedDir::remove_file(const std::string& name, std::string_view shown) const {
  auto k = TARVO_TRY(kind(name));
  if (k == Kind::Link) return Error::format("cesta {} vede přes symbolický odkaz", shown);
  if (k == Kind::Directory) return Error(system_text(EISDIR));
  int err = 0;
  if (!platform::unlink_at(fd_, name.c_str(), err)) return Error(system_text(err));
  return success();
}

void RootedDir::remove_quietly(const std::string& name) const {
  platform::FileInfo st;
  int err = 0;
  if (platform::stat_at(fd_, name.c_str(), false, st, err) && st.type != platform::EntryType::Directory)
    platform::unlink_at(fd_, name.c_str(), err);
}

Result<void> RootedDir::rename(const std::string& from, const std::string& to) const {
  int err = 0;
  if (!platform::rename_at(fd_, from.c_str(), to.c_str(), err)) return Error(system_text(err));
  return success();
}

// Device and inode are compared together, since inode numbers are unique only within one device. A
// link at the name gives false, even one leading to the open file.
bool RootedDir::holds(const std::string& name, int fd) const {
  platform::FileInfo at, open;
  int err = 0;
  if (!platform::stat_at(fd_, name.c_str(), false, at, err) || !platform::stat_fd(fd, open, err)) return false;
  return at.type == platform::EntryType::File && at.device == open.device && at.inode == open.inode;
}

}  // namespace kernel::mirror
