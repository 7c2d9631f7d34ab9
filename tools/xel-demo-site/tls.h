// A key and a self-signed certificate made at start for the demo's host
// names, and the base64 SHA-256 of the key (SubjectPublicKeyInfo), which is
// what Chromium's --ignore-certificate-errors-spki-list trusts.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace xeldemo {

struct Certificate {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
  std::string spkiSha256;  // base64
  std::string pem;         // the certificate, PEM
};

// An EC P-256 key and a certificate valid for a week from an hour ago, with
// every name of `names` (ports stripped) as a DNS subject alternative name.
// False with `error` when OpenSSL fails.
bool MakeCertificate(const std::vector<std::string>& names, Certificate* out, std::string* error);

}  // namespace xeldemo
