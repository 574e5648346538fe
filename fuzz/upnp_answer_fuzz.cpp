// A router's search answer on arbitrary bytes: its header lines and the
// description URL in LOCATION. Nothing may crash; a found header is a slice of
// the answer, and a URL that splits is one the Server may use.
#include "fuzz/support/fuzz.hpp"
#include "server/src/upnp.hpp"

#include <cstdint>
#include <string_view>

namespace {

using tarvo_fuzz::check;

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void try_url(std::string_view url) {
  auto split = server::upnp::parse_output(url);
  if (!split) return;
  check(!split->host.empty());
  check(split->path.starts_with('/'));
  for (char c : split->host + split->path) check(static_cast<unsigned char>(c) > 0x20 && c != 0x7F);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo_fuzz::quiet_logs();
  const std::string_view answer(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"LOCATION", "ST", "location", "CACHE-CONTROL"}) {
    auto value = server::upnp::header(answer, name);
    if (!value) continue;
    check(inside(*value, answer));
    if (name == "LOCATION") try_url(*value);
  }
  try_url(answer);
  return 0;
}
