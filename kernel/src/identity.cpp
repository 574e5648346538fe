/*
 * Keeps a long-lived key and its self-signed certificate as two files in one directory.
 * load_or_create returns the stored pair when both files are there and makes a new one only when
 * neither is; a lone file is an error. make_identity generates and signs in memory, so neither
 * file is written until the pair is complete. The fingerprint hashes the certificate's DER bytes,
 * so a newly made pair gets a new one.
 */
#include "kernel/src/identity.hpp"

#include "kernel/src/platform.hpp"
#include "kernel/src/random.hpp"
#include "kernel/src/x509_objects.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>

namespace kernel::identity {
namespace {

namespace fs = std::filesystem;

std::string os_text(int err) { return std::generic_category().message(err); }

std::string tls_text(int rc) { return gnutls_strerror(rc); }

// In whole seconds: a nanosecond system_clock cannot reach the year 4096.
std::time_t unix_time(std::chrono::year_month_day day) {
  // sys_days counts days from 1970-01-01: 1975-01-01 is day 1826, which gives 157766400 seconds.
  // The cast comes first because the day count's own type may be too narrow for seconds.
  return static_cast<std::time_t>(std::chrono::sys_days{day}.time_since_epoch().count()) * 86400;
}

// Present means the metadata can be read; any failure counts as absent.
bool present(const fs::path& p) {
  std::error_code ec;
  // Follows symbolic links, so a link whose target is gone counts as absent.
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st);
}

Result<Bytes> read_whole(const fs::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return Error(os_text(errno)).context(fmt::format("čtení {}", p.string()));
  Bytes out;
  std::uint8_t buf[8192];
  while (true) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    out.insert(out.end(), buf, buf + n);
    // A short read means the end of the file or an error; ferror below tells which.
    if (n < sizeof buf) break;
  }
  bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may change errno.
  int err = errno;
  std::fclose(f);
  if (failed) return Error(os_text(err)).context(fmt::format("čtení {}", p.string()));
  return out;
}

// Letters, digits, hyphens and underscores in dot-separated labels of 1 to 63
// characters; what a certificate can carry as a DNS name.
bool usable_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t label = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '.') {
      // An empty label, from a leading dot or two dots in a row.
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    // The count goes up only for an allowed character; the 64th in a label fails.
    if (!ok || ++label > 63) return false;
  }
  // Zero here means the name ended with a dot.
  return label != 0;
}

struct Made {
  Bytes key;
  Bytes cert;
};

// Copies a buffer that GnuTLS allocated, then frees it. make_identity uses the same datum for both
// exports, one after the other.
Bytes take_datum(gnutls_datum_t& d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  d.data = nullptr;
  return out;
}

// Each GnuTLS step runs only while `rc` is not negative, so the first failure skips the rest of
// its group and the check after the group reports it.
Result<Made> make_identity(std::string_view name) {
  x509_objects::CertAndKey held;
  // The init calls write through these references, so the handles land in `held`.
  gnutls_x509_privkey_t& key = held.key;
  gnutls_x509_crt_t& crt = held.crt;

  Made made;
  int rc = gnutls_x509_privkey_init(&key);
  if (rc >= 0) rc = gnutls_x509_privkey_generate(key, GNUTLS_PK_EDDSA_ED25519, 256, 0);
  gnutls_datum_t der{};
  if (rc >= 0) rc = gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_DER, nullptr,
                                                       GNUTLS_PKCS_PLAIN, &der);
  if (rc < 0) return Error(tls_text(rc)).context("vygenerování páru klíčů");
  made.key = take_datum(der);

  // The name goes into the certificate twice below. This check also keeps it within 253
  // characters, so the casts to unsigned lose nothing.
  if (!usable_dns_name(name))
    return Error::format("\"{}\" není použitelné jako jméno DNS", name)
        .context("parametry certifikátu");
  std::uint8_t serial[16];
  rc = gnutls_x509_crt_init(&crt);
  // A failed fill becomes a GnuTLS code and leaves by the same path as the other failures.
  if (rc >= 0 && !random::fill(serial, sizeof serial, random::Use::Nonce)) rc = GNUTLS_E_RANDOM_FAILED;
  // A positive integer without a leading zero byte.
  serial[0] = static_cast<std::uint8_t>((serial[0] & 0x7f) | 0x40);
  if (rc >= 0) rc = gnutls_x509_crt_set_version(crt, 3);
  if (rc >= 0) rc = gnutls_x509_crt_set_serial(crt, serial, sizeof serial);
  if (rc >= 0)
    rc = gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                       static_cast<unsigned>(name.size()));
  if (rc >= 0)
    rc = gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                              static_cast<unsigned>(name.size()),
                                              GNUTLS_FSAN_SET);
  using namespace std::chrono;
  if (rc >= 0)
    rc = gnutls_x509_crt_set_activation_time(crt, unix_time(year{1975} / January / 1));
  if (rc >= 0)
    rc = gnutls_x509_crt_set_expiration_time(crt, unix_time(year{4096} / January / 1));
  // Puts only the public half into the certificate.
  if (rc >= 0) rc = gnutls_x509_crt_set_key(crt, key);
  if (rc < 0) return Error(tls_text(rc)).context("parametry certifikátu");

  // The certificate is its own issuer, so `crt` is passed twice. Signing comes last because the
  // signature covers the fields set above.
  rc = gnutls_x509_crt_sign2(crt, crt, key, GNUTLS_DIG_SHA512, 0);
  if (rc >= 0) rc = gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  if (rc < 0) return Error(tls_text(rc)).context("podepsání certifikátu");
  made.cert = take_datum(der);
  return made;
}

}  // namespace

Result<Persistent> Persistent::load_or_create(const fs::path& dir, std::string_view name) {
  TARVO_TRY(platform::create_private_dirs(dir).context(fmt::format("vytvoření adresáře {}", dir.string())));

  fs::path key_path = dir / kKeyFile;
  fs::path cert_path = dir / kCertFile;
  bool has_key = present(key_path);
  bool has_cert = present(cert_path);

  if (has_key && has_cert) {
    Persistent p;
    // `name` plays no part on this path: a stored identity keeps the name it was made with.
    p.key = TARVO_TRY(read_whole(key_path));
    p.cert = TARVO_TRY(read_whole(cert_path));
    p.created = false;
    return p;
  }
  // The missing half cannot be made up: a new key would not match the old certificate, and a new
  // certificate would have another fingerprint.
  if (has_key != has_cert)
    return Error::format("identita je neúplná: {} a {} musí existovat oba, nebo žádný",
                         key_path.string(), cert_path.string());

  Made made = TARVO_TRY(make_identity(name));
  // The key goes first, so a failure here comes before any certificate is written.
  auto wrote_key = platform::create_owner_only(key_path, made.key);
  if (!wrote_key)
    return std::move(wrote_key).error().context(fmt::format("zápis {}", key_path.string()));
  auto wrote_cert = platform::create_owner_only(cert_path, made.cert);
  if (!wrote_cert) {
    // A key without its certificate would make every later start fail as an
    // incomplete identity; take it back so the next start begins afresh.
    std::error_code ec;
    // This overload does not throw, and its outcome is ignored so that the caller hears of the
    // certificate failure.
    fs::remove(key_path, ec);
    return std::move(wrote_cert).error().context(fmt::format("zápis {}", cert_path.string()));
  }
  return Persistent{std::move(made.key), std::move(made.cert), true};
}

std::string Persistent::fingerprint() const { return cert_fingerprint(cert); }

std::string cert_fingerprint(std::span<const std::uint8_t> der) {
  // SHA-256 fills exactly these 32 bytes, which give 64 hex characters.
  std::uint8_t digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : digest) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace kernel::identity
