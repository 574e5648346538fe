// The control protocol reader on arbitrary lines: commands, answers and the
// access file. Nothing may crash, and whatever decodes must write as JSON that
// decodes to the same value.
#include "fuzz/support/fuzz.hpp"
#include "server/src/control/control.hpp"

#include <cstdint>
#include <string_view>

namespace {

using tarvo_fuzz::check;

template <typename T>
void round_trip(kernel::Result<T> (*parse)(std::string_view), std::string_view text) {
  auto value = parse(text);
  if (!value) {
    (void)value.error().full();
    return;
  }
  auto json = server::control::to_json(*value);
  // A written message is one line: the protocol has no other framing.
  check(json.find('\n') == std::string::npos && json.find('\r') == std::string::npos);
  auto again = parse(json);
  check(again.ok() && *again == *value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo_fuzz::quiet_logs();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip<server::control::Command>(server::control::parse_command, text);
  round_trip<server::control::Response>(server::control::parse_response, text);
  round_trip<server::control::Access>(server::control::parse_access, text);
  return 0;
}
