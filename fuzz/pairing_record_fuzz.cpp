// The Client's pairing record read from arbitrary files: nothing may crash; a
// record that reads and may be saved writes a file that reads back the same.
#include "fuzz/support/fuzz.hpp"
#include "kernel/src/client/storage.hpp"

#include <cstdint>
#include <string_view>

using tarvo_fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo_fuzz::quiet_logs();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto record = kernel::storage::PairingRecord::decode(text);
  if (!record) return 0;
  check(kernel::storage::is_fingerprint(record->server_fingerprint));
  if (!record->service_fingerprint.empty() && !kernel::storage::is_fingerprint(record->service_fingerprint))
    return 0;  // saving refuses it
  auto again = kernel::storage::PairingRecord::decode(record->encode());
  check(again.ok() && *again == *record);
  return 0;
}
