// Helpers shared by the fuzz targets: a failed property ends the run, the
// logs stay quiet, and a target that needs files gets a scratch place of its
// own that is removed at exit.
#pragma once

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tarvo_fuzz {

/// A property that does not hold ends the run like a crash, so it is reported.
inline void check(bool ok) {
  if (!ok) std::abort();
}

/// Drops the default logger's sinks once: a log line per input only slows the run.
inline void quiet_logs() {
  static const bool quiet = [] {
    spdlog::default_logger()->sinks().clear();
    return true;
  }();
  (void)quiet;
}

/// `tarvo-fuzz-<name>-<pid><suffix>` on tmpfs where there is one (every run
/// rewrites it), removed with all it holds at exit. One per process.
inline std::filesystem::path scratch_path(std::string_view name, std::string_view suffix = {}) {
  namespace fs = std::filesystem;
  static fs::path path;
  const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
  path = base / ("tarvo-fuzz-" + std::string(name) + "-" + std::to_string(::getpid()) + std::string(suffix));
  static const bool removed_at_exit = std::atexit([] {
    std::error_code ec;
    fs::remove_all(path, ec);
  }) == 0;
  (void)removed_at_exit;
  return path;
}

}  // namespace tarvo_fuzz
