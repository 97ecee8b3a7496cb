// SPDX-License-Identifier: Apache-2.0
// Certificate signing requests and the encrypted key export.

#include "x509/csr.h"

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "auth/cert.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/ossl.h"
#include "x509/encode.h"

namespace orvane::x509 {

using platform::Error;
using platform::Fail;
using platform::OsslError;
using platform::Result;
using platform::Secret;

namespace {}  // namespace

Result<Extension> marshalExtKeyUsage(const std::vector<std::string>& oids) {
  auto eku = BuildExtKeyUsage(oids);
  if (!eku) {
    return Fail(eku.error());
  }
  auto der = platform::ToDer<i2d_EXTENDED_KEY_USAGE>(eku->get(), "encoding extended key usage");
  if (!der) {
    return Fail(der.error());
  }
  return Extension{std::string(kExtKeyUsageOid), false, std::move(*der)};
}

Result<std::vector<uint8_t>> createCertificateRequest(const CertificateRequestTemplate& tmpl,
                                                      EVP_PKEY* key) {
  if (key == nullptr) {
    return Fail(Error::New("no key given"));
  }
  if (auto r = auth::CheckKeyKind(key); !r) {
    return Fail(r.error());
  }
  if (tmpl.SignatureDigest == CSRDigest::SHA256 && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
    return Fail(Error::New("an ED25519 key signs without a separate digest"));
  }
  platform::X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return Fail(OsslError("allocating the certificate request"));
  }
  auto subject = BuildSubject(tmpl.Subject);
  if (!subject) {
    return Fail(subject.error());
  }
  if (X509_REQ_set_subject_name(req.get(), subject->get()) != 1) {
    return Fail(OsslError("setting the subject"));
  }
  if (X509_REQ_set_pubkey(req.get(), key) != 1) {
    return Fail(OsslError("setting the public key"));
  }

  platform::ExtensionStack exts(sk_X509_EXTENSION_new_null());
  if (!exts) {
    return Fail(OsslError("allocating the extensions"));
  }
  auto push = [&](platform::X509ExtPtr ext) -> Result<void> {
    if (sk_X509_EXTENSION_push(exts.get(), ext.get()) <= 0) {
      return Fail(OsslError("adding an extension"));
    }
    ext.release();
    return {};
  };
  if (!tmpl.DNSNames.empty() || !tmpl.IPAddresses.empty()) {
    auto names = BuildAltNames(tmpl.DNSNames, tmpl.IPAddresses, {});
    if (!names) {
      return Fail(names.error());
    }
    platform::X509ExtPtr san(X509V3_EXT_i2d(NID_subject_alt_name, 0, names->get()));
    if (!san) {
      return Fail(OsslError("encoding the subjectAltName extension"));
    }
    if (auto r = push(std::move(san)); !r) {
      return Fail(r.error());
    }
  }
  for (const Extension& extra : tmpl.ExtraExtensions) {
    auto ext = EncodeExtension(extra);
    if (!ext) {
      return Fail(ext.error());
    }
    if (auto r = push(std::move(*ext)); !r) {
      return Fail(r.error());
    }
  }
  // All extensions go into one extensionRequest attribute.
  if (sk_X509_EXTENSION_num(exts.get()) > 0 &&
      X509_REQ_add_extensions(req.get(), exts.get()) != 1) {
    return Fail(OsslError("adding the extensionRequest attribute"));
  }

  const EVP_MD* md = tmpl.SignatureDigest == CSRDigest::SHA256 ? EVP_sha256() : nullptr;
  if (md == nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    // The default for RSA and ECDSA keys is SHA-256 as well.
    md = EVP_sha256();
  }
  if (X509_REQ_sign(req.get(), key, md) <= 0) {
    return Fail(OsslError("signing the certificate request"));
  }
  return platform::ToDer<i2d_X509_REQ>(req.get(), "encoding the certificate request");
}

}  // namespace orvane::x509
