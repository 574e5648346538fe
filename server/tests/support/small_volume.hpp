// Test helper: a small tmpfs volume that a test can fill up, mounted inside a
// private mount namespace so the machine's mounts never see it.
//
// Use it instead of gtest_main:
//   int main(int argc, char** argv) { return tarvo_test::volume::main(argc, argv); }
// The process enters its own mount namespace before any thread exists
// (threads started later inherit it), with every mount private, so nothing it
// mounts propagates back. Where that is refused, `SmallVolume::failure` says
// why and the tests skip; nothing falls back to a real disk.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo_test::volume {

/// Why the process has no private mount namespace; empty when it has one.
inline std::string& refusal() {
  static std::string why = "not set up (tarvo_test::volume::main was not used)";
  return why;
}

/// Enters a private mount namespace. Empty on success, else why not.
inline std::string isolate() {
  if (::unshare(CLONE_NEWNS) != 0)
    return std::string("unshare(CLONE_NEWNS) refused: ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("making the mounts private failed: ") + std::strerror(errno);
  return {};
}

/// A tmpfs of `bytes` mounted over an existing directory, unmounted when dropped.
class SmallVolume {
 public:
  SmallVolume(const std::filesystem::path& at, std::size_t bytes) : at_(at) {
    if (!refusal().empty()) {
      failure_ = refusal();
      return;
    }
    std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tarvo-small", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      failure_ = std::string("mounting tmpfs failed: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallVolume() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallVolume(const SmallVolume&) = delete;
  SmallVolume& operator=(const SmallVolume&) = delete;

  /// Empty once the volume is mounted; else why not.
  const std::string& failure() const { return failure_; }

  /// Writes a filler file until the volume is full (bounded by its size).
  bool fill() {
    const auto path = at_ / "filler";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<char> block(1 << 16, 'f');
    // Large blocks first, then single bytes, so not even a page is left.
    for (std::size_t size : {block.size(), std::size_t{1}})
      while (::write(fd, block.data(), size) > 0) {
      }
    bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }
  /// Removes the filler: the volume has room again.
  void free() {
    std::error_code ec;
    std::filesystem::remove(at_ / "filler", ec);
  }

 private:
  std::filesystem::path at_;
  std::string failure_;
  bool mounted_ = false;
};

/// The test executable's main: a private mount namespace, then every test.
inline int main(int argc, char** argv) {
  refusal() = isolate();
  ::testing::InitGoogleTest(&argc, argv);
  if (!refusal().empty())
    std::printf("skipping every test: no private mount namespace: %s\n", refusal().c_str());
  return RUN_ALL_TESTS();
}

}  // namespace tarvo_test::volume
