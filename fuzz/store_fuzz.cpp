// The store opening arbitrary files: the input is split into a `clients.json`
// and one conversation's event file. Opening may refuse, never crash; it never
// changes `clients.json`, and it changes the event file only by cutting it to
// a prefix, which it then says in a warning.
#include "server/src/store.hpp"

#include "kernel/tests/support/log_capture.hpp"

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace fs = std::filesystem;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string get(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path dir = [] {
    spdlog::default_logger()->sinks().clear();
    // On tmpfs where there is one: every run makes and removes files.
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    return base / ("tarvo-fuzz-store-" + std::to_string(::getpid()));
  }();
  static const bool cleared_at_exit = [] {
    return std::atexit([] {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }) == 0;
  }();
  (void)cleared_at_exit;
  // The first byte says where the two files part.
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t split = input.empty() ? 0 : std::min<std::size_t>(std::uint8_t(input[0]) * 4, input.size() - 1);
  std::string_view rest = input.empty() ? input : input.substr(1);
  split = std::min(split, rest.size());
  const std::string clients(rest.substr(0, split)), events(rest.substr(split));

  std::error_code ec;
  fs::remove_all(dir, ec);
  const fs::path conversation = dir / "conversations" / "000102030405060708090a0b0c0d0e0f";
  fs::create_directories(conversation);
  put(dir / "clients.json", clients);
  put(conversation / "events.frames", events);

  tarvo_test::LogCapture logs;
  auto store = server::store::Store::open(dir);
  (void)store;
  check(get(dir / "clients.json") == clients);
  const std::string after = get(conversation / "events.frames");
  check(after.size() <= events.size() && events.compare(0, after.size(), after) == 0);
  if (after.size() < events.size()) check(logs.contains("končí neúplným rámcem"));
  return 0;
}
