// The store opening arbitrary files: the input is split into a `clients.json`
// and one conversation's event file. Opening may refuse, never crash; it never
// changes `clients.json`, and it changes the event file only by cutting it to
// a prefix, which it then says in a warning.
#include "server/src/store.hpp"

#include "fuzz/support/fuzz.hpp"
#include "kernel/tests/support/log_capture.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using tarvo_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo_fuzz::quiet_logs();
  static const fs::path dir = tarvo_fuzz::scratch_path("store");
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
  tarvo_test::write(dir / "clients.json", clients);
  tarvo_test::write(conversation / "events.frames", events);

  tarvo_test::LogCapture logs;
  auto store = server::store::Store::open(dir);
  (void)store;
  check(tarvo_test::read(dir / "clients.json") == clients);
  const std::string after = tarvo_test::read(conversation / "events.frames");
  check(after.size() <= events.size() && events.compare(0, after.size(), after) == 0);
  if (after.size() < events.size()) check(logs.contains("končí neúplným rámcem"));
  return 0;
}
