// Retry tokens and stateless reset tokens, made and checked by ngtcp2's
// crypto helpers, and the reset secret derived from long-lived key material.
// When a Retry or a reset goes out is the endpoint's to decide.
#include "kernel/src/quic/retry.hpp"

#include "kernel/src/random.hpp"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>

namespace kernel::quic {

// HMAC-SHA256 with the key material as the key and the fixed label as the message, so the same
// material yields the same 32 bytes after a restart. Changing the label changes every reset token
// derived from the result.
Bytes reset_secret_from(std::span<const std::uint8_t> key_material) {
  static constexpr char kLabel[] = "tarvo quic stateless reset";
  Bytes out(32);
  // The label's terminating NUL is left out of the MAC input.
  gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_material.data(), key_material.size(), kLabel,
                   sizeof kLabel - 1, out.data());
  return out;
}

namespace {

// Nanoseconds since the steady clock's epoch. Issue and check must both convert through here,
// since a token's age is the difference of the two values.
ngtcp2_tstamp steady_ts(std::chrono::steady_clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// The length is tested first because ngtcp2_cid_init asserts it and copies into a fixed array. An
// empty id passes.
bool to_cid(std::span<const std::uint8_t> bytes, ngtcp2_cid& out) {
  if (bytes.size() > NGTCP2_MAX_CIDLEN) return false;
  ngtcp2_cid_init(&out, bytes.data(), bytes.size());
  return true;
}

}  // namespace

RetryTokens::RetryTokens() : secret_(32) {
  (void)random::fill(secret_, random::Use::Secret);
}

// The original id travels inside the sealed token, so nothing about the Client needs to be stored
// until it returns.
Bytes RetryTokens::issue(const Address& client, std::span<const std::uint8_t> original_dcid,
                         std::span<const std::uint8_t> retry_scid, Clock::time_point now) const {
  ngtcp2_cid odcid, scid;
  if (!to_cid(original_dcid, odcid) || !to_cid(retry_scid, scid)) return {};
  // Sized for the longest token, then cut to the length ngtcp2 reports.
  Bytes token(NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN);
  auto n = ngtcp2_crypto_generate_retry_token(
      token.data(), secret_.data(), secret_.size(), NGTCP2_PROTO_VER_V1,
      reinterpret_cast<const ngtcp2_sockaddr*>(client.data()),
      static_cast<ngtcp2_socklen>(client.size()), &scid, &odcid, steady_ts(now));
  if (n < 0) return {};
  token.resize(static_cast<std::size_t>(n));
  return token;
}

Result<Bytes> RetryTokens::check(std::span<const std::uint8_t> token, const Address& client,
                                 std::span<const std::uint8_t> dcid, Clock::time_point now) const {
  ngtcp2_cid to, odcid;
  // ngtcp2 takes the token's first byte as its kind without looking at the length.
  if (token.empty() || token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY || !to_cid(dcid, to))
    return Error("žeton Retry nepatří tomuto Serveru");
  // The address, version and id must equal those given to issue, or decryption fails. The lifetime
  // is passed in nanoseconds: 10 s becomes 10,000,000,000.
  if (ngtcp2_crypto_verify_retry_token(
          &odcid, token.data(), token.size(), secret_.data(), secret_.size(), NGTCP2_PROTO_VER_V1,
          reinterpret_cast<const ngtcp2_sockaddr*>(client.data()),
          static_cast<ngtcp2_socklen>(client.size()), &to,
          std::chrono::duration_cast<std::chrono::nanoseconds>(kLifetime).count(),
          steady_ts(now)) != 0)
    return Error("žeton Retry neplatí: cizí, pro jinou adresu nebo prošlý");
  // Only datalen bytes of the fixed array are meaningful; an 8-byte id gives 8 bytes.
  return Bytes(odcid.data, odcid.data + odcid.datalen);
}

namespace detail {

ResetTokens::ResetTokens(Bytes secret) : secret_(std::move(secret)) {
  if (secret_.empty()) {
    secret_.resize(32);
    (void)random::fill(secret_, random::Use::Secret);
  }
}

// Depends only on the secret and the id, so a token can be recomputed for a connection no longer
// known.
bool ResetTokens::make(std::uint8_t* token, const ngtcp2_cid& cid) const {
  return ngtcp2_crypto_generate_stateless_reset_token(token, secret_.data(), secret_.size(),
                                                      &cid) == 0;
}

}  // namespace detail

}  // namespace kernel::quic
