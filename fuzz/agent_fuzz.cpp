// The agent host's output on arbitrary bytes: split into lines the way the
// output reader splits them, then each line decoded. Nothing may crash, and
// whatever decodes must describe itself in valid UTF-8.
#include "fuzz/support/fuzz.hpp"
#include "kernel/src/utf8.hpp"
#include "server/src/agent.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using tarvo_fuzz::check;

void line(std::string_view text) {
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  // The reader stops at a line that is not UTF-8; it is never decoded.
  if (!kernel::utf8::valid(text)) return;
  if (server::agent::is_blank(text)) return;
  auto message = server::agent::decode(text);
  if (message) check(kernel::utf8::valid(server::agent::describe(*message)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo_fuzz::quiet_logs();
  std::string_view input(reinterpret_cast<const char*>(data), size);
  while (!input.empty()) {
    auto nl = input.find('\n');
    line(input.substr(0, nl));
    if (nl == std::string_view::npos) break;
    input.remove_prefix(nl + 1);
  }
  return 0;
}
