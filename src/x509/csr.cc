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

namespace {

// Refuses what cannot sign a request before anything is allocated.
Result<void> checkSigningKey(const CertificateRequestTemplate& tmpl, EVP_PKEY* key) {
  if (key == nullptr) {
    return Fail(Error::New("no key given"));
  }
  if (auto r = auth::CheckKeyKind(key); !r) {
    return Fail(r.error());
  }
  // Ed25519 hashes internally and takes no digest, so an explicit SHA256 is a contradiction and is
  // refused. CSRDigest::Default passes here and leads to a null digest in signRequest.
  if (tmpl.SignatureDigest == CSRDigest::SHA256 && EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519) {
    return Fail(Error::New("an ED25519 key signs without a separate digest"));
  }
  return {};
}

// A version 1 request with the template's subject and the key's public half.
Result<platform::X509ReqPtr> newRequest(const CertificateRequestTemplate& tmpl, EVP_PKEY* key) {
  platform::X509ReqPtr req(X509_REQ_new());
  // X509_REQ_VERSION_1 has the value 0, which is how PKCS#10 encodes version 1.
  if (!req || X509_REQ_set_version(req.get(), X509_REQ_VERSION_1) != 1) {
    return Fail(OsslError("allocating the certificate request"));
  }
  auto subject = BuildSubject(tmpl.Subject);
  if (!subject) {
    return Fail(subject.error());
  }
  // OpenSSL copies the name into the request, so `subject` still frees its own.
  if (X509_REQ_set_subject_name(req.get(), subject->get()) != 1) {
    return Fail(OsslError("setting the subject"));
  }
  if (X509_REQ_set_pubkey(req.get(), key) != 1) {
    return Fail(OsslError("setting the public key"));
  }
  return req;
}

// Hands `ext` to the stack, which owns it from then on.
Result<void> pushExtension(STACK_OF(X509_EXTENSION) * exts, platform::X509ExtPtr ext) {
  // The push returns the new element count, or 0 on failure. Until it succeeds `ext` stays the
  // owner and frees the extension on the error path; releasing earlier would leak it.
  if (sk_X509_EXTENSION_push(exts, ext.get()) <= 0) {
    return Fail(OsslError("adding an extension"));
  }
  ext.release();
  return {};
}

// Encodes all DNS names and then all IP addresses as one non-critical extension. The caller makes
// sure there is at least one name, so an empty subjectAltName is never encoded.
Result<platform::X509ExtPtr> subjectAltName(const CertificateRequestTemplate& tmpl) {
  auto names = BuildAltNames(tmpl.DNSNames, tmpl.IPAddresses, {});
  if (!names) {
    return Fail(names.error());
  }
  platform::X509ExtPtr san(X509V3_EXT_i2d(NID_subject_alt_name, 0, names->get()));
  if (!san) {
    return Fail(OsslError("encoding the subjectAltName extension"));
  }
  return san;
}

// The subjectAltName, when there are names, then the extra extensions in
// their order. All go into one extensionRequest attribute; with none there
// is no attribute at all.
Result<void> addRequestedExtensions(X509_REQ* req, const CertificateRequestTemplate& tmpl) {
  // Only a staging place: the extensions are encoded into the request at the end, so the stack can
  // go when this function returns. Two DNS names, one address and one extra extension make two
  // entries, since the names share a single subjectAltName.
  platform::ExtensionStack exts(sk_X509_EXTENSION_new_null());
  if (!exts) {
    return Fail(OsslError("allocating the extensions"));
  }
  if (!tmpl.DNSNames.empty() || !tmpl.IPAddresses.empty()) {
    auto san = subjectAltName(tmpl);
    if (!san) {
      return Fail(san.error());
    }
    if (auto r = pushExtension(exts.get(), std::move(*san)); !r) {
      return Fail(r.error());
    }
  }
  for (const Extension& extra : tmpl.ExtraExtensions) {
    auto ext = EncodeExtension(extra);
    if (!ext) {
      return Fail(ext.error());
    }
    if (auto r = pushExtension(exts.get(), std::move(*ext)); !r) {
      return Fail(r.error());
    }
  }
  if (sk_X509_EXTENSION_num(exts.get()) > 0 && X509_REQ_add_extensions(req, exts.get()) != 1) {
    return Fail(OsslError("adding the extensionRequest attribute"));
  }
  return {};
}

// Has to run after the subject, key and extensions are set, because the signature covers them all
// and a later change would invalidate it. CSRDigest::Default ends as SHA-256 for an RSA key and as
// no digest for Ed25519.
Result<void> signRequest(X509_REQ* req, const CertificateRequestTemplate& tmpl, EVP_PKEY* key) {
  const EVP_MD* md = tmpl.SignatureDigest == CSRDigest::SHA256 ? EVP_sha256() : nullptr;
  if (md == nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    // The default for RSA and ECDSA keys is SHA-256 as well.
    md = EVP_sha256();
  }
  // Success returns the signature's length in bytes, not 1, hence the test for zero or less.
  if (X509_REQ_sign(req, key, md) <= 0) {
    return Fail(OsslError("signing the certificate request"));
  }
  return {};
}

}  // namespace

// Encodes the purposes to DER and wraps the bytes as a plain Extension, the form ExtraExtensions
// takes. One invalid identifier fails the whole call.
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

// Checks the key, fills in the request, signs it and only then encodes it. The first failing step
// ends the call with its own error, and the smart pointers free whatever was built.
Result<std::vector<uint8_t>> CreateCertificateRequest(const CertificateRequestTemplate& tmpl,
                                                      EVP_PKEY* key) {
  if (auto r = checkSigningKey(tmpl, key); !r) {
    return Fail(r.error());
  }
  Result<platform::X509ReqPtr> req = newRequest(tmpl, key);
  if (!req) {
    return Fail(req.error());
  }
  if (auto r = addRequestedExtensions(req->get(), tmpl); !r) {
    return Fail(r.error());
  }
  if (auto r = signRequest(req->get(), tmpl, key); !r) {
    return Fail(r.error());
  }
  return platform::ToDer<i2d_X509_REQ>(req->get(), "encoding the certificate request");
}

}  // namespace orvane::x509
