// What the mirror's files share: the name tests of the settings, a regular
// file opened and hashed below a directory descriptor, and path splitting.
// Private to the files of this folder.
#pragma once
#ifndef TARVO_INSIDE_MIRROR
#error "kernel/src/mirror/detail.hpp is private to kernel/src/mirror/"
#endif

#include "kernel/src/ascii.hpp"
#include "kernel/src/mirror/mirror.hpp"
#include "kernel/src/platform.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kernel::mirror::detail {

using ascii::iequals;
/// The text after the last ".", or nothing when the name has no ".".
std::optional<std::string_view> extension(std::string_view name);
/// "tests/results" or a directory below it.
bool under_results(std::string_view dir);
/// A directory directly inside "tests/results".
bool in_window_dir(std::string_view rel);

/// Closes a descriptor when it goes out of scope.
struct FdGuard {
  int fd = -1;
  explicit FdGuard(int f) : fd(f) {}
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  ~FdGuard() { if (fd >= 0) (void)platform::close_descriptor(fd); }
};

/// Opens a regular file for reading without following a link; a FIFO put in
/// its place cannot hang the open, and it is refused after.
Result<int> open_regular(int dirfd, const char* name);
/// BLAKE3 of the regular file `name` below `dirfd`; `abs`, its path, goes in
/// the error's context.
Result<Hash> hash_at(int dirfd, const char* name, const std::string& abs);

/// The non-empty names of a "/"-separated path.
std::vector<std::string> split(std::string_view path);
/// The names joined by "/".
std::string join(std::span<const std::string> parts);

}  // namespace kernel::mirror::detail
