/*
 * Builds a throwaway certificate authority and a localhost server certificate signed by it, and
 * writes them as PEM files for TLS tests. The first call to the accessor at the end constructs a
 * static store, which makes a temporary directory, generates both keys, signs the authority before
 * the server certificate, and saves the results. Later calls return the same paths, and the
 * directory is removed when the static is destroyed at normal exit. A failed check aborts the
 * process.
 */
#include "support/tls_test_ca.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace wardline::test {

namespace {

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "test certificates: %s failed\n", what);
    std::abort();
  }
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  check(key != nullptr, "key generation");
  return key;
}

// X509_add_ext stores a copy, so the extension made here is still ours to free.
void add_extension(X509* cert, X509V3_CTX& ctx, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(extension != nullptr, "certificate extension");
  check(X509_add_ext(cert, extension, -1) == 1, "adding an extension");
  X509_EXTENSION_free(extension);
}

// Signs with `issuer_key`; a null `issuer` makes a self-signed certificate.
Cert make_certificate(EVP_PKEY* key, const char* common_name, long serial, X509* issuer, EVP_PKEY* issuer_key,
                      bool authority) {
  Cert cert(X509_new(), &X509_free);
  check(cert != nullptr, "X509_new");
  // Versions count from zero, so 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Starting an hour in the past tolerates small clock differences; the end lies 30 days ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("wardline tests"), -1, -1,
                             0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  check(X509_set_pubkey(cert.get(), key) == 1, "X509_set_pubkey");

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // A self-signed certificate is its own issuer here. The public key must already be set, because
  // "hash" derives the subject key identifier from it, and that identifier must precede the
  // authority one, which copies it from the issuer.
  X509V3_set_ctx(&ctx, issuer != nullptr ? issuer : cert.get(), cert.get(), nullptr, nullptr, 0);
  add_extension(cert.get(), ctx, NID_subject_key_identifier, "hash");
  add_extension(cert.get(), ctx, NID_authority_key_identifier, "keyid:always");
  if (authority) {
    add_extension(cert.get(), ctx, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), ctx, NID_key_usage, "critical,digitalSignature");
    add_extension(cert.get(), ctx, NID_ext_key_usage, "serverAuth");
    // Clients may connect by name or by loopback address; both must be listed to pass host
    // verification.
    add_extension(cert.get(), ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  }
  // Signing comes last because the signature covers every field and extension. Success returns the
  // signature's size, not 1.
  check(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

void write_file(const std::string& path, auto&& write) {
  FILE* file = std::fopen(path.c_str(), "w");
  check(file != nullptr, "opening a certificate file");
  check(write(file) == 1, "writing a certificate file");
  std::fclose(file);
}

struct Store {
  TestCertificates files;

  Store() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wardline-test-ca-XXXXXX").string();
    // mkdtemp replaces the X's in place, so the paths are built from `pattern` only afterwards.
    check(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    files.directory = pattern;
    files.ca_file = pattern + "/ca.pem";
    files.cert_file = pattern + "/server.pem";
    files.key_file = pattern + "/server-key.pem";

    Key ca_key = make_key();
    Cert ca = make_certificate(ca_key.get(), "wardline test authority", 1, nullptr, ca_key.get(), true);
    Key server_key = make_key();
    Cert server = make_certificate(server_key.get(), "localhost", 2, ca.get(), ca_key.get(), false);

    write_file(files.ca_file, [&](FILE* f) { return PEM_write_X509(f, ca.get()); });
    write_file(files.cert_file, [&](FILE* f) { return PEM_write_X509(f, server.get()); });
    // The null cipher leaves the key unencrypted, so loading it takes no passphrase. The
    // authority's key stays in memory only.
    write_file(files.key_file, [&](FILE* f) {
      return PEM_write_PrivateKey(f, server_key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
  }

  ~Store() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(files.directory, ignored);
  }
};

}  // namespace

const TestCertificates& test_certificates() {
  static Store store;
  return store.files;
}

}  // namespace wardline::test
