// A router's device description and SOAP replies on arbitrary bytes, read as
// discovery and the mapping pass read them: the service type, its control URL
// behind it, an error code and the external address. Nothing may crash, and
// every element found is a slice of the text.
#include "fuzz/support/fuzz.hpp"
#include "server/src/upnp.hpp"

#include <cstdint>
#include <string_view>

namespace {

using tarvo_fuzz::check;

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

void element(std::string_view text, std::string_view name) {
  auto found = server::upnp::between(text, name);
  if (!found) return;
  check(inside(*found, text));
  check(found->find("</" + std::string(name) + ">") == std::string_view::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvo_fuzz::quiet_logs();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (std::string_view type : {server::upnp::kWanIp, server::upnp::kWanPpp}) {
    auto at = text.find(type);
    if (at != std::string_view::npos) element(text.substr(at), "controlURL");
  }
  for (std::string_view name : {"controlURL", "errorCode", "errorDescription", "NewExternalIPAddress", "URLBase"})
    element(text, name);
  return 0;
}
