// git's output on arbitrary bytes, through every parser of it: nothing may
// crash, and every text the parsers give back is valid UTF-8, since it goes
// into CBOR text strings.
#include "fuzz/support/fuzz.hpp"
#include "kernel/src/utf8.hpp"
#include "server/src/git.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using tarvo_fuzz::check;
void text(std::string_view t) { check(kernel::utf8::valid(t)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo_fuzz::quiet_logs();
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string decoded = server::git::decode_utf8(raw);
  text(decoded);
  for (const auto& path : server::git::parse_state(decoded)) text(path);
  for (const auto& b : server::git::parse_branches(decoded)) text(b.name);
  for (const auto& c : server::git::parse_output(decoded)) {
    text(c.hash);
    text(c.author);
    text(c.description);
    for (const auto& p : c.parents) text(p);
    for (const auto& t : c.tags) text(t);
  }
  return 0;
}
