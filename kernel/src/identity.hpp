// The long-lived identity of one end of a channel: an Ed25519 key and a
// self-signed certificate, kept as identity.key (PKCS#8 DER) and identity.cert
// (DER) in one directory and made on first use. Ends know each other only by
// the certificate's fingerprint, so the certificate is never checked against
// an authority.
#pragma once

#include "kernel/src/error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kernel::identity {

using Bytes = std::vector<std::uint8_t>;

/// File names inside the identity directory.
inline constexpr std::string_view kKeyFile = "identity.key";
inline constexpr std::string_view kCertFile = "identity.cert";

/// An identity's bytes exactly as its two files hold them.
struct Persistent {
  Bytes key;             ///< PKCS#8 DER private key
  Bytes cert;            ///< self-signed certificate, DER
  bool created = false;  ///< true when this load made the identity

  /// Loads the identity kept in `dir` or makes a new one there with `name`
  /// as the certificate's common name and DNS name. Both files or neither
  /// must exist. Blocking file I/O on the calling thread.
  static Result<Persistent> load_or_create(const std::filesystem::path& dir,
                                           std::string_view name);

  /// The fingerprint of this identity's certificate.
  std::string fingerprint() const;
};

/// SHA-256 of a DER certificate as 64 lowercase hex digits.
std::string cert_fingerprint(std::span<const std::uint8_t> der);

}  // namespace kernel::identity
