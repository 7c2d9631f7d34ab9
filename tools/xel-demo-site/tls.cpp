/*
 * Makes an EC P-256 key and a self-signed certificate for the given host names, then derives the
 * base64 SHA-256 of the key's DER SubjectPublicKeyInfo and the certificate's PEM text. Two local
 * helpers turn OpenSSL's error queue into messages and base64-encode bytes. MakeCertificate fills
 * `out` in order and returns at the first failure, so a failed call can leave a key or certificate
 * in `out` without a PEM.
 */
#include "tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <set>

namespace xeldemo {
namespace {

// Takes the oldest queued OpenSSL error off the queue, if there is one, and appends its text to
// `what`.
std::string OpenSslError(const std::string& what) {
  const unsigned long code = ERR_get_error();
  char text[256] = "";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return what + (code != 0 ? std::string(": ") + text : std::string());
}

std::string Base64(const unsigned char* data, size_t size) {
  // EVP_EncodeBlock writes 4 characters per 3-byte group plus a NUL. For the 32-byte digest that
  // is 4*((32+2)/3)+1 = 45 bytes, and the resize keeps the 44 characters.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

}  // namespace

bool MakeCertificate(const std::vector<std::string>& names, Certificate* out, std::string* error) {
  out->key.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!out->key) return *error = OpenSslError("cannot make a key"), false;
  out->cert.reset(X509_new());
  X509* cert = out->cert.get();
  if (cert == nullptr) return *error = OpenSslError("cannot make a certificate"), false;

  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return *error = OpenSslError("no randomness"), false;
  serial[0] &= 0x7f;  // a positive number
  BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
  const bool serialSet =
      number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert));
  BN_free(number);

  X509_NAME* subject = X509_get_subject_name(cert);
  std::set<std::string> hosts;
  std::string sans;
  for (const std::string& name : names) {
    // Ports are dropped and repeats skipped, so "a.test:443" and "a.test:8443" give the single
    // "DNS:a.test".
    const std::string host = name.substr(0, name.find(':'));
    if (!hosts.insert(host).second) continue;
    sans += (sans.empty() ? "DNS:" : ",DNS:") + host;
  }
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  // Issuer and subject are both `cert`, as the certificate signs itself.
  X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* san =
      sans.empty() ? nullptr
                   : X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, sans.c_str());
  const bool ok =
      serialSet && X509_set_version(cert, 2) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600) != nullptr &&
      X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("xel-demo-site"), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(cert, subject) == 1 && X509_set_pubkey(cert, out->key.get()) == 1 &&
      (san == nullptr || X509_add_ext(cert, san, -1) == 1) &&
      X509_sign(cert, out->key.get(), EVP_sha256()) > 0;
  X509_EXTENSION_free(san);
  if (!ok) return *error = OpenSslError("cannot make the certificate"), false;

  unsigned char* spki = nullptr;
  // With `spki` null, i2d_PUBKEY allocates the DER buffer itself, which OPENSSL_free releases
  // after hashing.
  const int spkiSize = i2d_PUBKEY(out->key.get(), &spki);
  if (spkiSize <= 0) return *error = OpenSslError("cannot encode the key"), false;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(spki, static_cast<size_t>(spkiSize), digest);
  OPENSSL_free(spki);
  out->spkiSha256 = Base64(digest, sizeof digest);

  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1) {
    BIO_free(bio);
    return *error = OpenSslError("cannot write the certificate"), false;
  }
  char* data = nullptr;
  // The memory BIO's data carries no terminating NUL, so the PEM is copied by its size.
  const long size = BIO_get_mem_data(bio, &data);
  out->pem.assign(data, static_cast<size_t>(size));
  BIO_free(bio);
  return true;
}

}  // namespace xeldemo
