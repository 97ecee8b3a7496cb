// SPDX-License-Identifier: Apache-2.0
// Certificate signing requests and the encrypted key export.

#include "generator/csr.h"

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "auth/cert.h"
#include "generator/generator.h"
#include "log/log.h"
#include "platform/fs.h"
#include "platform/ossl.h"

namespace orvane::generator {

using platform::Error;
using platform::Fail;
using platform::OsslError;
using platform::Result;
using platform::Secret;

namespace {

// RSA and ECDSA keys sign with SHA-256 whatever their size or curve.
CSRDigest digestForKey(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC:
      return CSRDigest::SHA256;
    default:
      // Ed25519 hashes internally, so it must reach createCertificateRequest as Default; SHA256
      // paired with such a key is refused there.
      return CSRDigest::Default;
  }
}

// The text before the first '.', or all of it.
std::string firstLabel(const std::string& name) { return name.substr(0, name.find('.')); }

}  // namespace

Result<Extension> marshalExtKeyUsage(const std::vector<std::string>& oids) {
  auto eku = buildExtKeyUsage(oids);
  if (!eku) {
    return Fail(eku.error());
  }
  auto der = platform::ToDer<i2d_EXTENDED_KEY_USAGE>(eku->get(), "encoding extended key usage");
  if (!der) {
    return Fail(der.error());
  }
  return Extension{std::string(kExtKeyUsageOid), false, std::move(*der)};
}

// Fills the request field by field and signs it last, since the signature covers the subject, the
// public key and the attributes; a new field has to be set before X509_REQ_sign. The key stays the
// caller's.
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
  auto subject = buildSubject(tmpl.Subject);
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
  // Ownership passes to the stack only once the push succeeds. On failure `ext` still frees the
  // extension; without the release after a success it would free one the stack still holds.
  auto push = [&](platform::X509ExtPtr ext) -> Result<void> {
    if (sk_X509_EXTENSION_push(exts.get(), ext.get()) <= 0) {
      return Fail(OsslError("adding an extension"));
    }
    ext.release();
    return {};
  };
  // With no names the extension is left out, because a subjectAltName has to hold at least one
  // entry.
  if (!tmpl.DNSNames.empty() || !tmpl.IPAddresses.empty()) {
    auto names = buildAltNames(tmpl.DNSNames, tmpl.IPAddresses, {});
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
    auto ext = encodeExtension(extra);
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

  // Ed25519 must sign with a null digest, so null survives for that key type only. An RSA key with
  // Default gets null here and SHA-256 just below.
  const EVP_MD* md = tmpl.SignatureDigest == CSRDigest::SHA256 ? EVP_sha256() : nullptr;
  if (md == nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519) {
    // The default for RSA and ECDSA keys is SHA-256 as well.
    md = EVP_sha256();
  }
  // The return value is the signature length, not 1, so success is anything above 0: a 2048-bit
  // RSA key gives 256.
  if (X509_REQ_sign(req.get(), key, md) <= 0) {
    return Fail(OsslError("signing the certificate request"));
  }
  return platform::ToDer<i2d_X509_REQ>(req.get(), "encoding the certificate request");
}

// `config` is an output too: its SubjectAltNames is replaced with the full list before anything is
// encoded, and stays replaced if a later step fails. Neither list may be empty, but empty strings
// in them are skipped, so {""} passes and adds nothing. A null key is refused later, by
// createCertificateRequest.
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
  tmpl.Subject = subjectFromConfig(config.Subject);
  // Set after subjectFromConfig, so hostName wins over whatever common name that returned.
  tmpl.Subject.CommonName = hostName;

  std::vector<std::string> san(std::begin(kBuiltinSubjectAltNames),
                               std::end(kBuiltinSubjectAltNames));
  // "db.example.com" adds itself and "db", so the short host name is requested as well. A name
  // without a dot is its own first label and goes in twice.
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

  // The merged list no longer tells which argument an entry came from, so the split into DNS names
  // and addresses is made here.
  classifyAltNames(san, tmpl.DNSNames, tmpl.IPAddresses);

  auto eku = marshalExtKeyUsage({std::string(kServerAuthOid)});
  if (!eku) {
    return Fail(eku.error());
  }
  tmpl.ExtraExtensions = {std::move(*eku)};

  auto der = createCertificateRequest(tmpl, key);
  if (!der) {
    log::Errorf("Failed to create certificate request: %v", der.error());
    return Fail(der.error());
  }
  return der;
}

// Gets the PEM text by saving the key to a temporary file and reading it back. Going through
// SetPassphrase changes config.Passphrase, and writes the passphrase file when one is configured.
Result<Secret> GenerateEncryptedPEMKey(Config& config, EVP_PKEY* key,
                                       const std::string& encKeyFile) {
  config.EncKeyFile = encKeyFile;
  if (auto r = SetPassphrase(config); !r) {
    return Fail(r.error());
  }

  std::string dir = platform::TempDir();
  if (!dir.ends_with('/')) {
    dir += '/';
  }
  auto tmp = platform::CreateTemp(dir, "key");
  if (!tmp) {
    log::Errorf("Unable to create temp file for key: %v", tmp.error());
    return Fail(tmp.error());
  }
  // From here on the TempFile owner removes the file on every early return.
  if (int e = tmp->fd().Close(); e != 0) {
    Error err = platform::OsError("close", tmp->path(), e);
    log::Errorf("Unable to create temp file for key: %v", err);
    return Fail(err);
  }

  if (auto r = auth::SavePrivateKeyPEM(tmp->path(), key, config.Passphrase); !r) {
    log::Errorf("Error saving key file: %v", r.error());
    return Fail(r.error());
  }
  auto pem = platform::ReadSecretFile(tmp->path());
  if (!pem) {
    return Fail(pem.error());
  }
  // Removed explicitly so that a failure is reported and the PEM text is returned only once the
  // file is gone. Keep comes after, so that the owner does not remove the path a second time.
  if (::unlink(tmp->path().c_str()) != 0) {
    return Fail(platform::OsError("remove", tmp->path(), errno));
  }
  tmp->Keep();
  return std::move(*pem);
}

}  // namespace orvane::generator
