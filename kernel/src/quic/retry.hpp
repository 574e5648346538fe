// The stateless reset tokens of an endpoint's connection ids. Private to the
// engine; retry.cpp also holds the Retry tokens and the reset secret's
// derivation that quic.hpp declares.
#pragma once
#ifndef TARVO_INSIDE_QUIC
#error "kernel/src/quic/retry.hpp is private to kernel/src/quic/"
#endif

#include "kernel/src/quic/quic.hpp"

#include <ngtcp2/ngtcp2.h>

#include <cstdint>

namespace kernel::quic::detail {

/// The stateless reset tokens of an endpoint's connection ids, all derived
/// from one secret, so that a restarted endpoint holding the same secret can
/// still end its former connections.
class ResetTokens {
 public:
  /// Over `secret`, or a new random one when it is empty.
  explicit ResetTokens(Bytes secret);
  /// Writes the token of `cid` (NGTCP2_STATELESS_RESET_TOKENLEN bytes) to
  /// `token`; false when it cannot be made.
  bool make(std::uint8_t* token, const ngtcp2_cid& cid) const;

 private:
  Bytes secret_;
};

}  // namespace kernel::quic::detail
