// Relay links between the Service's relay and the Server's QUIC endpoint.
// For now only the transport settings of the Server's listening endpoint.
#pragma once

#include "kernel/src/quic.hpp"

namespace kernel::relay {

/// The QUIC transport settings of the Server's listening endpoint: idle
/// timeout 60 s, keep-alive every 15 s, packets fixed at 1200 bytes (path-MTU
/// discovery off), so every datagram stays small enough to be relayed with
/// its 8-byte prefix.
quic::TransportSettings transport();

}  // namespace kernel::relay
