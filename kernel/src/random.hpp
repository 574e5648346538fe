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

/// A seed for a cheap generator of choices nobody gains by guessing (a fair
/// coin, a jitter), or a value that only has to differ between runs. Throws
/// std::runtime_error when the generator is broken.
std::uint32_t seed();

}  // namespace kernel::random
