// SPDX-License-Identifier: Apache-2.0
#include "issuer/local_ca.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include <optional>
#include <utility>

#include "auth/cert.h"
#include "log/log.h"
#include "platform/ossl.h"
#include "x509/cert_time.h"

namespace orvane::issuer {

using platform::Error;
using platform::Fail;
using platform::Secret;

namespace {

// A validity bound of a certificate and its text ("2025-01-31 12:00:00 UTC");
// false when OpenSSL cannot read it.
bool validityTime(const ASN1_TIME* t, std::chrono::sys_seconds& out, std::string& text) {
  // On failure neither output is written, so a caller must not use them after false.
  auto seconds = x509::CertificateTime(t);
  if (!seconds) {
    return false;
  }
  out = *seconds;
  text = x509::FormatUTC(out);
  return true;
}

// Check, read and signature-preparation failures of the CA pair share this line, while the
// original error remains the base to which hintEncryption may add another.
Error loadError(const Error& err) {
  return log::WithLine(err, "Unable to load CA cert/key pair: %v", err);
}

Result<CACert> loadCACert(const std::string& path) {
  auto pem = auth::ReadPemFile(path);
  if (!pem) {
    return Fail(pem.error());
  }
  auto cert = auth::LoadCertPem(auth::PemBytes{pem->view()});
  if (!cert) {
    return Fail(cert.error());
  }
  // Encoding the parsed certificate, rather than keeping the file's bytes, makes the chain entry
  // exactly one certificate even when the file holds more text.
  auto der = platform::ToDer<i2d_X509>(cert->get(), "encoding the signer certificate");
  if (!der) {
    return Fail(der.error());
  }
  return CACert{std::move(*pem), std::move(*cert), std::move(*der)};
}

// Holds no mutable state: the CA certificate is the shared one read earlier, while the key file is
// read anew by each check and each issue. A replaced key file is therefore noticed, a replaced
// certificate file is not.
class LocalCA final : public Issuer {
 public:
  LocalCA(const engine::Engine& engine, LocalCAFiles files, SharedCACert ca)
      : engine_(engine), files_(std::move(files)), ca_(std::move(ca)) {}

  // A certificate that does not load passes here: the issue reports it.
  Result<void> CheckBeforeKeyWork(std::chrono::sys_seconds start) const override {
    if (!*ca_) {
      return {};
    }
    // The certificate's end is not known yet, so `start` fills both places. With the warning off,
    // the end has no influence on the result.
    if (auto usable = CheckSigner(files_.cert_file, (*ca_)->cert.get(), start, start, false);
        !usable) {
      return Fail(loadError(usable.error()));
    }
    return {};
  }

  // The same reads as sign(), in its order, then the key opened as the
  // engine opens it and compared with the certificate's.
  Result<void> CheckCanIssue(std::chrono::sys_seconds start,
                             const Secret& passphrase) const override {
    if (auto r = CheckBeforeKeyWork(start); !r) {
      return r;
    }
    auto ca_key = auth::ReadPemFile(files_.key_file);
    if (!ca_key) {
      return Fail(loadError(ca_key.error()));
    }
    if (!*ca_) {
      return Fail(loadError(ca_->error()));
    }
    const Secret none;
    auto key = engine_.DecodePrivateKey(*ca_key, files_.encrypted ? passphrase : none);
    if (!key) {
      return Fail(hintEncryption(loadError(key.error()), passphrase));
    }
    // Anything but 1 is refused: 0 is a different key of the same type, and negative values mean
    // different key types or an unsupported comparison.
    if (EVP_PKEY_eq(key->get(), X509_get0_pubkey((*ca_)->cert.get())) != 1) {
      platform::ClearOsslErrors();
      return Fail(loadError(
          Error::New("the key in " + files_.key_file + " is not the key of " + files_.cert_file)));
    }
    return {};
  }

  Result<Issued> Issue(const CertificateTemplate& tmpl, const SubjectKey& key) const override {
    // A certificate that failed to load is passed over here so that sign can report an unreadable
    // key ahead of it.
    if (*ca_) {
      auto usable = CheckSigner(files_.cert_file, (*ca_)->cert.get(), tmpl.NotBefore, tmpl.NotAfter,
                                /*warn=*/true);
      if (!usable) {
        return Fail(loadError(usable.error()));
      }
    }
    auto der = sign(tmpl, key);
    if (!der) {
      // Every failure of sign passes through the hint, which adds a line only if the key file's
      // form explains the trouble.
      return Fail(hintEncryption(der.error(), key.passphrase));
    }
    // Dereferencing is valid here because sign succeeds only after it has found the CA certificate
    // loaded.
    return Issued{.certificate = std::move(*der), .chain = {(*ca_)->der}};
  }

 private:
  // The key first (a bad key is reported before a bad certificate), then the
  // certificate, then the engine's signature.
  Result<std::vector<uint8_t>> sign(const CertificateTemplate& tmpl, const SubjectKey& key) const {
    auto ca_key = auth::ReadPemFile(files_.key_file);
    if (!ca_key) {
      return Fail(loadError(ca_key.error()));
    }
    if (!*ca_) {
      return Fail(loadError(ca_->error()));
    }
    // Only the local copy is replaced. It must happen before the signer is filled in, because the
    // engine is given that text together with the run's passphrase.
    if (auto rotated = underRunPassphrase(*ca_key, key.passphrase)) {
      ca_key = std::move(*rotated);
    }
    // The signer borrows the certificate pointer and its text from ca_, which outlives the call
    // into the engine.
    const engine::Signer signer{.cert = (*ca_)->cert.get(),
                                .cert_pem = (*ca_)->pem.view(),
                                .key_pem = *ca_key,
                                .key_encrypted = files_.encrypted};
    return engine_.IssueCertificate(tmpl, key, &signer);
  }

  // The CA key text `pem` re-encrypted under the run's `passphrase` when it
  // opens only under the old passphrase of a rotation; nullopt otherwise (it
  // is then used as it is, and a failure reported as always).
  std::optional<Secret> underRunPassphrase(const Secret& pem, const Secret& passphrase) const {
    // The run's passphrase is tried last, so no key is decoded unless the key is marked encrypted
    // and an old passphrase exists. If the run's passphrase already opens it, there is nothing to
    // convert.
    if (!files_.encrypted || files_.old_passphrase.empty() ||
        engine_.DecodePrivateKey(pem, passphrase)) {
      return std::nullopt;
    }
    auto key = engine_.DecodePrivateKey(pem, files_.old_passphrase);
    if (!key) {
      return std::nullopt;
    }
    auto text = engine_.EncodePrivateKey(key->get(), passphrase);
    if (!text) {
      return std::nullopt;
    }
    log::Infof("Signer key %s opens only under the passphrase of %s: used with it for this run",
               files_.key_file, files_.old_source);
    return std::move(*text);
  }

  // `err` (the CA key could not be used) with a line saying which way
  // signer.encrypted is wrong when the file's form disagrees with the setting.
  Error hintEncryption(const Error& err, const Secret& passphrase) const {
    // The file is examined again, and if that fails the original error is returned without a hint.
    auto encrypted = auth::IsKeyFileEncrypted(files_.key_file);
    if (!encrypted) {
      return err;
    }
    // The setting is wrong here whatever the passphrase is; without one, the hint also asks for an
    // enckeyfile, since changing the setting alone would not be enough.
    if (*encrypted && !files_.encrypted) {
      return log::WithLine(
          err, "hint: the signer key %s is encrypted; set signer.encrypted: true%s",
          files_.key_file,
          passphrase.empty() ? " and an enckeyfile whose passphrase opens it" : "");
    }
    // The case above has returned for an unset signer.encrypted, so here the setting agrees with
    // the file and only the passphrase is missing.
    if (*encrypted && passphrase.empty()) {
      return log::WithLine(
          err,
          "hint: the signer key %s is encrypted but this run has no passphrase; set enckeyfile",
          files_.key_file);
    }
    // An encrypted key with the right setting and a passphrase gets no hint: its form does not
    // explain the failure, which may be a wrong passphrase.
    if (!*encrypted && files_.encrypted && !passphrase.empty()) {
      return log::WithLine(err,
                           "hint: the signer key %s is not encrypted; set signer.encrypted: false",
                           files_.key_file);
    }
    return err;
  }

  const engine::Engine& engine_;
  const LocalCAFiles files_;
  const SharedCACert ca_;  // never null
};

}  // namespace

SharedCACert ReadCACert(const std::string& path) {
  // A failed read is stored like a successful one, so the pointer is never null and holders test
  // the Result inside it.
  return std::make_shared<const Result<CACert>>(loadCACert(path));
}

std::unique_ptr<Issuer> NewLocalCA(const engine::Engine& engine, LocalCAFiles files,
                                   SharedCACert ca) {
  return std::make_unique<LocalCA>(engine, std::move(files), std::move(ca));
}

std::unique_ptr<Issuer> NewLocalCA(const engine::Engine& engine, LocalCAFiles files) {
  // Read in a statement of its own: within the call below, `files` could be moved from before its
  // cert_file was used, as the order of arguments is unspecified.
  SharedCACert ca = ReadCACert(files.cert_file);
  return NewLocalCA(engine, std::move(files), std::move(ca));
}

Result<void> CheckSigner(const std::string& path, X509* ca, std::chrono::sys_seconds start,
                         std::chrono::sys_seconds end, bool warn) {
  // Version 1 certificates have no extensions to say they are a CA, so the two extension checks
  // are skipped for them. The validity checks further down still apply.
  const bool legacy_root = X509_get_version(ca) == X509_VERSION_1 && X509_get_ext_count(ca) == 0;
  if (!legacy_root) {
    int critical = 0;
    platform::BasicConstraints bc(static_cast<BASIC_CONSTRAINTS*>(
        X509_get_ext_d2i(ca, NID_basic_constraints, &critical, nullptr)));
    const bool is_ca = bc && bc->ca != 0;
    // OpenSSL sets `critical` to -1 when the extension is absent and to -2 when it occurs more
    // than once. Both leave `bc` null and are refused, but only the repeated one counts as present
    // in the message.
    const bool has_bc = bc || critical == -2;
    if (!is_ca) {
      return Fail(Error::New(path + " is not a CA certificate (" +
                             (has_bc ? "basicConstraints CA:FALSE" : "no basicConstraints") + ")"));
    }
    // UINT32_MAX: no keyUsage extension, so every use is allowed.
    const uint32_t usage = X509_get_key_usage(ca);
    if (usage != UINT32_MAX && (usage & KU_KEY_CERT_SIGN) == 0) {
      return Fail(Error::New(path + " may not sign certificates (keyUsage without keyCertSign)"));
    }
  }
  std::chrono::sys_seconds not_before;
  std::chrono::sys_seconds not_after;
  std::string not_before_text;
  std::string not_after_text;
  if (!validityTime(X509_get0_notBefore(ca), not_before, not_before_text) ||
      !validityTime(X509_get0_notAfter(ca), not_after, not_after_text)) {
    return Fail(Error::New(path + " has a validity period that cannot be read"));
  }
  // Both bounds are inclusive. For a CA valid from 12:00:00 on one day to 12:00:00 on another, a
  // start at exactly either moment passes, and one second outside is refused.
  if (start < not_before) {
    return Fail(Error::New(path + " is not valid until " + not_before_text +
                           ", after the new certificate's start"));
  }
  if (start > not_after) {
    return Fail(Error::New(path + " expired on " + not_after_text));
  }
  // Outliving the signer is not an error: a CA ending on 1 June and a certificate ending on 1 July
  // give a warning and still succeed. Equal ends give no warning.
  if (warn && end > not_after) {
    log::Warningf("the new certificate outlives its signer: %s expires on %s", path,
                  not_after_text);
  }
  return {};
}

}  // namespace orvane::issuer
