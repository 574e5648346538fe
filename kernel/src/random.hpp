#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

/// Every random byte of the system comes from here, from GnuTLS's generator.
namespace kernel::random {

/// What the bytes are for; each level asks the generator for more care.
enum class Use {
  Nonce,   ///< public and unique: connection ids, certificate serials
  Secret,  ///< kept secret for a while: stateless secrets, QUIC's own needs
  Key,     ///< long-lived secrets: session tokens
};

/// Fills `out`. False only when the generator is broken, and then nothing
/// drawn from it can be trusted: callers refuse to go on.
[[nodiscard]] bool fill(std::span<std::uint8_t> out, Use use = Use::Secret);

inline bool fill(void* out, std::size_t size, Use use = Use::Secret) {
  return fill(std::span<std::uint8_t>(static_cast<std::uint8_t*>(out), size), use);
}

}  // namespace kernel::random
