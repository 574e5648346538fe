// The Client's ".untransferred" list read from arbitrary files: nothing may
// crash; a list that reads is written and reads back the same.
#include "fuzz/support/fuzz.hpp"
#include "kernel/src/client/sync.hpp"
#include "kernel/tests/support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace fs = std::filesystem;
using tarvo_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo_fuzz::quiet_logs();
  static const fs::path root = tarvo_fuzz::scratch_path("untransferred");
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root);
  tarvo_test::write(root / std::string(kernel::sync::kNotTransferredFile),
                    std::string(reinterpret_cast<const char*>(data), size));
  auto list = kernel::sync::load_not_transferred(root);
  if (!list) return 0;
  check(kernel::sync::save_not_transferred(root, *list).ok());
  auto again = kernel::sync::load_not_transferred(root);
  check(again.ok() && *again == *list);
  return 0;
}
