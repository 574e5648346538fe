/*
 * These tests run load_or_create against fresh temporary directories and inspect both its result
 * and the identity.key and identity.cert files it leaves there. Successful runs cover creating the
 * pair, reloading it byte for byte and parsing the DER with GnuTLS. The failing runs arrange a
 * lone file, an unwritable certificate path, a bad name or an unreadable key, then check the Czech
 * error text. Several of them also check what remains on disk.
 */
#include "kernel/src/identity.hpp"

#include "kernel/tests/support/temp_dir.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace fs = std::filesystem;
using kernel::identity::Bytes;
using kernel::identity::cert_fingerprint;
using kernel::identity::Persistent;

namespace {

using tarvo_test::TempDir;

// The value-initialised second iterator marks the end of the stream. A file that cannot be opened
// yields empty Bytes rather than an error.
Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Borrows b's storage, so b must outlive the datum. The const_cast is needed because
// gnutls_datum_t holds a non-const pointer; the imports here only read through it.
gnutls_datum_t datum(const Bytes& b) {
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

}  // namespace

TEST(Identity, CreatesInNewDirectoryAndReloadsTheSameBytes) {
  TempDir tmp;
  fs::path dir = tmp.path() / "a" / "b";
  auto made = Persistent::load_or_create(dir, "server");
  ASSERT_TRUE(made) << fmt::format("{:#}", made.error());
  EXPECT_TRUE(made->created);
  EXPECT_EQ(read_file(dir / "identity.key"), made->key);
  EXPECT_EQ(read_file(dir / "identity.cert"), made->cert);

  EXPECT_EQ(tarvo_test::mode_of(dir / "identity.key"), 0600u);

  // The second call passes another name, yet both files must come back unchanged: an existing pair
  // wins over the name argument.
  auto again = Persistent::load_or_create(dir, "ignored");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->created);
  EXPECT_EQ(again->key, made->key);
  EXPECT_EQ(again->cert, made->cert);
  EXPECT_EQ(again->fingerprint(), made->fingerprint());
}

TEST(Identity, CertificateCarriesNameValidityAndMatchingEd25519Key) {
  TempDir tmp;
  auto id = Persistent::load_or_create(tmp.path(), "server");
  ASSERT_TRUE(id);

  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  auto cd = datum(id->cert);
  ASSERT_EQ(gnutls_x509_crt_import(crt, &cd, GNUTLS_X509_FMT_DER), 0);

  char buf[256];
  // n is the buffer's capacity on entry and the length written on return, so it is reset before
  // each further call.
  size_t n = sizeof buf;
  ASSERT_EQ(gnutls_x509_crt_get_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, 0, buf, &n), 0);
  EXPECT_EQ(std::string(buf, n), "server");
  n = sizeof buf;
  EXPECT_EQ(gnutls_x509_crt_get_subject_alt_name(crt, 0, buf, &n, nullptr), GNUTLS_SAN_DNSNAME);
  EXPECT_EQ(std::string(buf, n), "server");
  n = sizeof buf;
  EXPECT_LT(gnutls_x509_crt_get_subject_alt_name(crt, 1, buf, &n, nullptr), 0);  // only one
  // 1970 to 1974 is five years with one leap day, 1826 days, and 1826 * 86400 = 157766400.
  EXPECT_EQ(gnutls_x509_crt_get_activation_time(crt), 157766400);      // 1975-01-01
  EXPECT_EQ(gnutls_x509_crt_get_expiration_time(crt), 67090118400);    // 4096-01-01
  EXPECT_EQ(gnutls_x509_crt_get_signature_algorithm(crt), GNUTLS_SIGN_EDDSA_ED25519);
  // Naming the certificate as its own issuer shows it is self-issued; the call matches names and
  // does not verify the signature.
  EXPECT_EQ(gnutls_x509_crt_check_issuer(crt, crt), 1);
  unsigned critical = 0;
  // A negative result means the key usage extension is absent.
  EXPECT_LT(gnutls_x509_crt_get_key_usage(crt, nullptr, &critical), 0);

  gnutls_x509_privkey_t key;
  gnutls_x509_privkey_init(&key);
  auto kd = datum(id->key);
  ASSERT_EQ(gnutls_x509_privkey_import_pkcs8(key, &kd, GNUTLS_X509_FMT_DER, nullptr,
                                             GNUTLS_PKCS_PLAIN),
            0);
  EXPECT_EQ(gnutls_x509_privkey_get_pk_algorithm(key), GNUTLS_PK_EDDSA_ED25519);
  unsigned char kid[64], cid[64];
  size_t kn = sizeof kid, cn = sizeof cid;
  // A GnuTLS key id is a hash over the public key, so equal ids show that the certificate carries
  // the public half of this private key.
  ASSERT_EQ(gnutls_x509_privkey_get_key_id(key, 0, kid, &kn), 0);
  ASSERT_EQ(gnutls_x509_crt_get_key_id(crt, 0, cid, &cn), 0);
  EXPECT_EQ(Bytes(kid, kid + kn), Bytes(cid, cid + cn));
  gnutls_x509_privkey_deinit(key);
  gnutls_x509_crt_deinit(crt);
}

TEST(Identity, EachNewIdentityIsDistinct) {
  TempDir a, b;
  // Both use the same name, so the fingerprints can differ only through what is generated for each
  // identity.
  auto x = Persistent::load_or_create(a.path(), "client");
  auto y = Persistent::load_or_create(b.path(), "client");
  ASSERT_TRUE(x && y);
  EXPECT_NE(x->fingerprint(), y->fingerprint());
}

TEST(Identity, FingerprintIsLowercaseSha256OfTheCertificate) {
  const std::string abc = "abc";
  EXPECT_EQ(cert_fingerprint({reinterpret_cast<const std::uint8_t*>(abc.data()), abc.size()}),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  TempDir tmp;
  auto id = Persistent::load_or_create(tmp.path(), "server");
  ASSERT_TRUE(id);
  std::string fp = id->fingerprint();
  EXPECT_EQ(fp, cert_fingerprint(id->cert));
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Identity, LoneFileIsIncompleteAndLeftAlone) {
  for (std::string_view lone : {"identity.key", "identity.cert"}) {
    TempDir tmp;
    fs::path key = tmp.path() / "identity.key", cert = tmp.path() / "identity.cert";
    write_file(tmp.path() / lone, "keep me");
    auto r = Persistent::load_or_create(tmp.path(), "server");
    ASSERT_FALSE(r) << lone;
    EXPECT_EQ(fmt::format("{:#}", r.error()),
              fmt::format("identita je neúplná: {} a {} musí existovat oba, nebo žádný",
                          key.string(), cert.string()));
    EXPECT_EQ(read_file(tmp.path() / lone), Bytes({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
    // One entry means neither the missing partner nor a temporary file was created.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
  }
}

TEST(Identity, DamagedKeyLoadsUnchecked) {
  TempDir tmp;
  write_file(tmp.path() / "identity.key", "");
  write_file(tmp.path() / "identity.cert", "junk");
  auto r = Persistent::load_or_create(tmp.path(), "server");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->created);
  EXPECT_TRUE(r->key.empty());
  EXPECT_EQ(r->cert, Bytes({'j', 'u', 'n', 'k'}));
}

TEST(Identity, FailedCertificateWriteTakesTheKeyBack) {
  TempDir tmp;
  // A dangling link counts as absent, and writing through it fails.
  fs::create_symlink(tmp.path() / "missing" / "x", tmp.path() / "identity.cert");
  auto r = Persistent::load_or_create(tmp.path(), "server");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("zápis {}", (tmp.path() / "identity.cert").string()));
  // symlink_status does not follow links, so even a dangling link left at the key's path would
  // fail this.
  EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.path() / "identity.key")));
}

TEST(Identity, ErrorsNameTheirStep) {
  TempDir tmp;
  write_file(tmp.path() / "file", "x");
  auto dir = Persistent::load_or_create(tmp.path() / "file" / "sub", "server");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(),
            fmt::format("vytvoření adresáře {}", (tmp.path() / "file" / "sub").string()));

  auto name = Persistent::load_or_create(tmp.path() / "n", "not a name");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().message(), "parametry certifikátu");
  // The name is rejected before the key file is written.
  EXPECT_FALSE(fs::exists(tmp.path() / "n" / "identity.key"));

  // Root ignores permission bits, so the file would still be readable there.
  if (::geteuid() != 0) {
    fs::create_directory(tmp.path() / "r");
    write_file(tmp.path() / "r" / "identity.key", "k");
    write_file(tmp.path() / "r" / "identity.cert", "c");
    fs::permissions(tmp.path() / "r" / "identity.key", fs::perms::none);
    auto unreadable = Persistent::load_or_create(tmp.path() / "r", "server");
    ASSERT_FALSE(unreadable);
    EXPECT_EQ(unreadable.error().message(),
              fmt::format("čtení {}", (tmp.path() / "r" / "identity.key").string()));
  }
}
