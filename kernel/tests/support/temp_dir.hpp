// Test helpers: a fresh temporary directory, removed with all it holds, and
// whole-file reads and writes and permission bits inside it.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvo_test {

class TempDir {
 public:
  /// Creates `<tmp>/tarvo-<tag>-XXXXXX`; the path is canonical so tests can
  /// compare it with paths the code under test resolves.
  explicit TempDir(std::string_view tag = "test")
      : TempDir(tag, std::filesystem::temp_directory_path()) {}
  /// The same below `base`.
  TempDir(std::string_view tag, const std::filesystem::path& base) {
    std::string tmpl = (base / ("tarvo-" + std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed: " + tmpl);
    path_ = std::filesystem::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// The whole file as bytes; empty when it cannot be read.
inline std::string read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

/// Replaces the file with `text`, creating its parent directories.
inline void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

/// The permission bits of `p` itself (a link's own, not its target's);
/// ~0u, which no expected mode equals, when it cannot be seen.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return ~0u;
  return st.st_mode & 07777;
}

}  // namespace tarvo_test
