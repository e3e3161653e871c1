#include "support/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

namespace marzipan::testing {
namespace {

struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

void require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

Key make_key() {
  Key key(EVP_EC_gen("P-256"));
  require(key != nullptr, "key generation");
  return key;
}

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
  require(extension != nullptr, "extension");
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  require(added == 1, "adding an extension");
}

Cert make_certificate(EVP_PKEY* subject_key, const char* common_name, long serial, X509* issuer,
                      EVP_PKEY* issuer_key) {
  Cert cert(X509_new());
  require(cert != nullptr, "certificate");
  require(X509_set_version(cert.get(), 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // A day in the past covers clock skew between the test and the checks.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24L * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
  require(X509_set_pubkey(cert.get(), subject_key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Marzipan tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  require(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer == nullptr) {
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert.get(), signer, NID_subject_alt_name,
                  "DNS:discord.com,DNS:gateway.discord.gg,DNS:resume.discord.gg,"
                  "DNS:www.reddit.com,DNS:oauth.reddit.com,"
                  "DNS:redditbooru.com,DNS:*.redditbooru.com,DNS:localhost,IP:127.0.0.1");
  }
  require(X509_sign(cert.get(), issuer_key, EVP_sha256()) > 0, "signing");
  return cert;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string certificate_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  require(bio && PEM_write_bio_X509(bio.get(), cert) == 1, "writing a certificate");
  return bio_text(bio.get());
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  require(
      bio && PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
      "writing a key");
  return bio_text(bio.get());
}

std::filesystem::path make_directory() {
  std::string pattern = (std::filesystem::temp_directory_path() / "marzipan-ca-XXXXXX").string();
  require(::mkdtemp(pattern.data()) != nullptr, "temporary directory");
  return pattern;
}

struct OwnedCa {
  TestCa ca;
  OwnedCa() {
    Key ca_key = make_key();
    Cert ca_cert = make_certificate(ca_key.get(), "Marzipan test CA", 1, nullptr, ca_key.get());
    Key server_key = make_key();
    Cert server_cert =
        make_certificate(server_key.get(), "discord.com", 2, ca_cert.get(), ca_key.get());
    ca.directory = make_directory();
    ca.ca_file = ca.directory / "ca.pem";
    std::ofstream(ca.ca_file) << certificate_pem(ca_cert.get());
    ca.server_certificate_pem = certificate_pem(server_cert.get());
    ca.server_key_pem = key_pem(server_key.get());
  }
  ~OwnedCa() {
    std::error_code ignored;
    std::filesystem::remove_all(ca.directory, ignored);
  }
};

}  // namespace

const TestCa& test_ca() {
  static const OwnedCa owned;
  return owned.ca;
}

}  // namespace marzipan::testing
