// The Service signalling protocol: messages, candidates, login proof and the
// computer's local address.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <optional>

namespace kernel::service {

/// The computer's own IPv4 address on the local network: the source address
/// the system would pick toward the outside. Sends nothing and returns at
/// once (blocking system calls only), so it may run on the run time's
/// threads. None when there is no route.
std::optional<boost::asio::ip::address> local_address();

}  // namespace kernel::service
