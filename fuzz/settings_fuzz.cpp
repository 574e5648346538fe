// The configuration file on arbitrary bytes: it loads or is refused with an
// error, never a crash, and loading the same bytes twice agrees.
#include "server/src/settings.hpp"

#include "fuzz/support/fuzz.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo_fuzz::quiet_logs();
  static const std::filesystem::path path = tarvo_fuzz::scratch_path("settings", ".json");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto first = server::settings::Settings::load(path);
  auto second = server::settings::Settings::load(path);
  tarvo_fuzz::check(first.ok() == second.ok());
  tarvo_fuzz::check(first.ok() || first.error().full() == second.error().full());
  return 0;
}
