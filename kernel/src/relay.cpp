#include "kernel/src/relay.hpp"

namespace kernel::relay {

quic::TransportSettings transport() {
  quic::TransportSettings t;
  t.idle_timeout = std::chrono::seconds(60);
  t.keep_alive = std::chrono::seconds(15);
  t.packet_size = 1200;
  t.path_mtu_discovery = false;
  return t;
}

}  // namespace kernel::relay
