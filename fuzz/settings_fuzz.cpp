// The configuration file on arbitrary bytes: it loads or is refused with an
// error, never a crash, and loading the same bytes twice agrees.
#include "server/src/settings.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::filesystem::path path = [] {
    spdlog::default_logger()->sinks().clear();
    // On tmpfs where there is one: every run rewrites the file.
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm") ? std::filesystem::path("/dev/shm")
                                                                                 : std::filesystem::temp_directory_path();
    return base / ("tarvo-fuzz-settings-" + std::to_string(::getpid()) + ".json");
  }();
  static const bool removed_at_exit = std::atexit([] {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }) == 0;
  (void)removed_at_exit;
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto first = server::settings::Settings::load(path);
  auto second = server::settings::Settings::load(path);
  if (first.ok() != second.ok()) std::abort();
  if (!first.ok() && first.error().full() != second.error().full()) std::abort();
  return 0;
}
