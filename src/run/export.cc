// SPDX-License-Identifier: Apache-2.0
// The library operations that take a Config: a request for a host and the
// encrypted key export.

#include "run/export.h"

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>

#include "auth/cert.h"
#include "engine/engine.h"
#include "log/log.h"
#include "platform/ossl.h"
#include "run/cert_template.h"
#include "run/passphrase.h"
#include "x509/san.h"

namespace orvane::run {

using config::Config;
using platform::Error;
using platform::Fail;
using platform::OsslError;
using platform::Result;
using platform::Secret;
using x509::CertificateRequestTemplate;
using x509::ClassifyAltNames;
using x509::CreateCertificateRequest;
using x509::CSRDigest;
using x509::ErrEmptyCSRArgument;
using x509::kBuiltinSubjectAltNames;
using x509::kServerAuthOid;
using x509::marshalExtKeyUsage;

namespace {

// RSA and ECDSA keys sign with SHA-256 whatever their size or curve.
CSRDigest digestForKey(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
      return CSRDigest::SHA256;
    default:
      return CSRDigest::Default;
  }
}

// The text before the first '.', or all of it.
std::string firstLabel(const std::string& name) { return name.substr(0, name.find('.')); }

}  // namespace

Result<std::vector<uint8_t>> GenerateCSR(Config& config, EVP_PKEY* key, const std::string& hostName,
                                         const std::vector<std::string>& dnsSANs,
                                         const std::vector<std::string>& ipSANs) {
  if (hostName.empty() || dnsSANs.empty() || ipSANs.empty()) {
    return Fail(ErrEmptyCSRArgument);
  }
  CertificateRequestTemplate tmpl;
  if (key != nullptr) {
    tmpl.SignatureDigest = digestForKey(key);
  }
  tmpl.Subject = SubjectFromConfig(config.Subject);
  tmpl.Subject.CommonName = hostName;

  std::vector<std::string> san(std::begin(kBuiltinSubjectAltNames),
                               std::end(kBuiltinSubjectAltNames));
  for (const std::string& dns : dnsSANs) {
    if (!dns.empty()) {
      san.push_back(dns);
      san.push_back(firstLabel(dns));
    }
  }
  for (const std::string& ip : ipSANs) {
    if (!ip.empty()) {
      san.push_back(ip);
    }
  }
  config.SubjectAltNames = san;

  ClassifyAltNames(san, tmpl.DNSNames, tmpl.IPAddresses);

  auto eku = marshalExtKeyUsage({std::string(kServerAuthOid)});
  if (!eku) {
    return Fail(eku.error());
  }
  tmpl.ExtraExtensions = {std::move(*eku)};

  auto der = CreateCertificateRequest(tmpl, key);
  if (!der) {
    return Fail(
        log::WithLine(der.error(), "Failed to create certificate request: %v", der.error()));
  }
  return der;
}

Result<Secret> GenerateEncryptedPEMKey(Config& config, EVP_PKEY* key,
                                       const std::string& encKeyFile) {
  config.EncKeyFile = encKeyFile;
  // The export is in process whatever the tool's mode: the passphrase and
  // the key's text are made here, and nothing reaches a file but the
  // passphrase file when one is configured.
  if (auto r = SetPassphrase(config, *engine::NewLibcryptoEngine()); !r) {
    return Fail(r.error());
  }
  auto pem = auth::EncodePrivateKeyPEM(key, config.Passphrase);
  if (!pem) {
    return Fail(log::WithLine(pem.error(), "Error saving key file: %v", pem.error()));
  }
  return pem;
}

}  // namespace orvane::run
