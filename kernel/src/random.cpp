/*
 * Draws random bytes from GnuTLS at the level matching their use; `seed` builds on `fill` and
 * turns its false into an exception.
 */
#include "kernel/src/random.hpp"

#include <gnutls/crypto.h>

#include <stdexcept>

namespace kernel::random {

bool fill(std::span<std::uint8_t> out, Use use) {
  // An empty span succeeds without asking the generator, so true here says nothing about its
  // health.
  if (out.empty()) return true;
  gnutls_rnd_level_t level = GNUTLS_RND_RANDOM;
  switch (use) {
    case Use::Nonce: level = GNUTLS_RND_NONCE; break;
    case Use::Secret: level = GNUTLS_RND_RANDOM; break;
    case Use::Key: level = GNUTLS_RND_KEY; break;
  }
  return gnutls_rnd(level, out.data(), out.size()) == 0;
}

std::uint32_t seed() {
  std::uint32_t value = 0;
  if (!fill(&value, sizeof value, Use::Nonce)) throw std::runtime_error("náhodný zdroj selhal");
  return value;
}

}  // namespace kernel::random
