#pragma once
// Link settings for a test Server logging in to the stand-in Service.
#include "kernel/src/channel.hpp"
#include "kernel/tests/support/service_standin.hpp"
#include "server/src/service.hpp"

#include <string>

namespace tarvo_test {

/// The Server listens on `listener` (its port is the data port) as
/// `server_fingerprint`; the shared secret is "tajne".
inline server::service::Settings link_settings(const StandInService& service,
                                               const kernel::channel::Listener& listener,
                                               std::string server_fingerprint) {
  server::service::Settings s;
  s.service_address = kernel::socket::format_address(service.address());
  s.secret = "tajne";
  s.service_fingerprint = service.fingerprint();
  s.server_fingerprint = std::move(server_fingerprint);
  s.socket = listener.socket();
  s.endpoint = listener.endpoint();
  s.data_port = listener.address()->port();
  return s;
}

}  // namespace tarvo_test
