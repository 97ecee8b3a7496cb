// SPDX-License-Identifier: Apache-2.0
#include "run/converge.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <set>
#include <string_view>
#include <vector>

#include "auth/cert.h"
#include "config/run_files.h"
#include "log/log.h"
#include "platform/file_set.h"
#include "platform/fs.h"
#include "platform/ossl.h"
#include "run/acme.h"
#include "run/cert_template.h"
#include "run/certificate.h"
#include "run/inputs.h"
#include "run/key.h"
#include "run/ownership.h"
#include "run/passphrase.h"
#include "x509/cert_compare.h"
#include "x509/cert_time.h"
#include "x509/encode.h"
#include "x509/san.h"
#include "x509/start_date.h"

namespace orvane::run {

using config::Config;
using config::KeyType;
using config::RenewalWindow;
using engine::Engine;
using platform::Error;
using platform::Fail;
using platform::Result;
using platform::Secret;
using x509::CertificateTemplate;
using x509::CertificateTime;
using x509::ExtKeyUsage;
using x509::FormatUTC;
using x509::IPAddress;
using x509::IPAddressBytes;
using x509::KeyUsageCertSign;
using x509::KeyUsageCRLSign;
using x509::KeyUsageDigitalSignature;
using x509::KeyUsageKeyEncipherment;
using x509::kGroupAttributeOid;
using x509::NameAttributes;
using x509::ParseStartDate;
using x509::SubjectName;

namespace {

// The largest certificate a configuration can make: every alternative name
// at its longest encoding (an IP address text of 3 bytes takes 16, and each
// name has up to 6 bytes of tag and length), plus room for the subject, the
// issuer, the key, the signature and the other extensions, as PEM (base64 in
// lines of 64). A file larger than this is not ours.
constexpr size_t kPerNameOverhead = 18;
constexpr size_t kFixedDerBytes = size_t{64} << 10;
constexpr size_t kMaxCertificateDer =
    config::kMaxSanBytes + config::kMaxSanEntries * kPerNameOverhead + kFixedDerBytes;
constexpr size_t kMaxBase64 = (kMaxCertificateDer + 2) / 3 * 4;
constexpr size_t kMaxPemBytes = kMaxBase64 + kMaxBase64 / 64 + 1 + 64;
// A chain file holds the certificate and its signer's.
constexpr size_t kMaxChainBytes = 2 * kMaxPemBytes;

// Gives the serial as OpenSSL's upper-case hex, two digits to a byte, so 10 reads "0A". The text
// is only stored in CertificateFacts; an allocation failure yields an empty string and does not
// fail the inspection.
std::string serialHex(X509* cert) {
  platform::BigNum bn(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  if (!bn) {
    return "";
  }
  platform::OsslString hex(BN_bn2hex(bn.get()));
  return hex ? std::string(hex.get()) : "";
}

// When renewal starts for a certificate valid from `not_before` to `not_after`.
Seconds renewAt(const RenewalWindow& window, Seconds not_before, Seconds not_after) {
  // A percentage is taken of the whole lifetime and counted back from the end. With 90 days
  // (7776000 s) and 33 percent the share is 2566080 s, so renewal starts 29.7 days before
  // not_after.
  if (window.is_percent) {
    const double lifetime = static_cast<double>((not_after - not_before).count());
    // Rounding down keeps the result in whole seconds and can only make the window shorter, so
    // renewal starts less than a second later than the exact share would have it.
    const auto share = static_cast<int64_t>(std::floor(lifetime * window.percent / 100.0));
    return not_after - std::chrono::seconds(share);
  }
  // A fixed window ignores the lifetime: 30 days means 2592000 s before not_after, however long
  // the certificate is valid.
  return not_after - std::chrono::seconds(window.seconds);
}

bool hasExtension(X509* cert, std::string_view oid) {
  // The 1 makes OpenSSL accept only the dotted numeric form, so no registered short or long name
  // is looked up. The search below starts at -1, which means from the first extension.
  platform::Asn1Object obj(OBJ_txt2obj(std::string(oid).c_str(), 1));
  return obj && X509_get_ext_by_OBJ(cert, obj.get(), -1) >= 0;
}

// This is the serialNumber attribute inside the subject name, not the certificate's own serial
// number that serialHex reads. When there are several, the first counts.
std::string subjectSerialNumber(X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(name, NID_serialNumber, -1);
  // No attribute reads as an empty text, so it agrees with a shape whose Subject.SerialNumber is
  // empty.
  if (at < 0) {
    return "";
  }
  const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                     static_cast<size_t>(ASN1_STRING_length(s)));
}

constexpr uint32_t kNoKeyUsage = UINT32_MAX;  // what OpenSSL reports for no keyUsage extension

// The key usages a certificate of `shape` may carry and still be current:
// what the shape issues, and what earlier releases issued for the same
// configuration (a CA without keyUsage, or with digitalSignature alone under
// the auth group; keyEncipherment on an ECDSA or Ed25519 leaf). Re-issuing
// those on upgrade would replace every certificate, and a CA in new-key mode
// would orphan everything it signed.
std::vector<uint32_t> acceptedKeyUsages(const CertificateTemplate& shape, EVP_PKEY* key) {
  // Translates the shape's usages into OpenSSL's KU_ bits. Digital signature (0x80) with key
  // encipherment (0x20) gives 0xA0. A shape with no usage at all keeps kNoKeyUsage, as its
  // certificate has no such extension.
  uint32_t want = kNoKeyUsage;
  if (shape.KeyUsage != 0) {
    want = 0;
    const std::pair<int, uint32_t> kBits[] = {
        {KeyUsageDigitalSignature, KU_DIGITAL_SIGNATURE},
        {KeyUsageKeyEncipherment, KU_KEY_ENCIPHERMENT},
        {KeyUsageCertSign, KU_KEY_CERT_SIGN},
        {KeyUsageCRLSign, KU_CRL_SIGN},
    };
    for (const auto& [ours, openssl] : kBits) {
      if ((shape.KeyUsage & ours) != 0) {
        want |= openssl;
      }
    }
  }
  // An extra extension in the shape is taken as the sign of an auth group, the same test
  // contentReason makes.
  const bool group = !shape.ExtraExtensions.empty();
  if (shape.IsCA) {
    if (group) {
      return {want, kNoKeyUsage, KU_DIGITAL_SIGNATURE};
    }
    return {want, kNoKeyUsage};
  }
  // The older keyEncipherment form is accepted only on a leaf without an auth group whose key is
  // not RSA. If the certificate's public key cannot be decoded, `key` is null and only the exact
  // usage is accepted.
  if (!group && key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    return {want, KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT};
  }
  return {want};
}

// CA flag, key usage and extended key usage as the shape would issue them.
bool usagesAgree(X509* cert, const CertificateTemplate& shape) {
  platform::BasicConstraints bc(static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(cert, NID_basic_constraints, nullptr, nullptr)));
  // basicConstraints must be present even for a leaf: a certificate without it is not taken as
  // "not a CA" but as one that differs.
  if (!bc || (bc->ca != 0) != shape.IsCA) {
    return false;
  }
  const std::vector<uint32_t> accepted = acceptedKeyUsages(shape, X509_get0_pubkey(cert));
  // The whole usage word must equal one of the accepted values, so an additional bit is a
  // difference just as a missing one is.
  if (std::ranges::find(accepted, X509_get_key_usage(cert)) == accepted.end()) {
    return false;
  }
  // OpenSSL reports UINT32_MAX when there is no extended key usage extension, so this start value
  // stands for a shape that asks for none. It has to be cleared to 0 before bits are added, since
  // OR-ing into all ones would change nothing.
  uint32_t want_xku = UINT32_MAX;
  if (!shape.ExtKeyUsage.empty()) {
    want_xku = 0;
    for (ExtKeyUsage u : shape.ExtKeyUsage) {
      // The conditional is evaluated before the |=. A shape with both server and client
      // authentication gives 0x1 | 0x2 = 0x3.
      want_xku |= u == ExtKeyUsage::ServerAuth ? XKU_SSL_SERVER : XKU_SSL_CLIENT;
    }
  }
  return X509_get_extended_key_usage(cert) == want_xku;
}

// The certificate file: one PEM certificate, or the reason it is not one.
Result<platform::X509Ptr> readCertificate(const std::string& path, std::string& reason) {
  struct stat st {};
  // Only a missing file gets its own wording. Any other stat failure falls through to the read
  // below, which fails with its own error text for the reason.
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    reason = "it does not exist";
    return Fail(Error::New(reason));
  }
  auto text = platform::ReadFileBounded(path, {.max_bytes = kMaxPemBytes});
  if (!text) {
    reason = "it cannot be read (" + text.error().Text() + ")";
    return Fail(text.error());
  }
  // Counts PEM blocks of every kind. A file that also holds a chain certificate or a private key
  // has two or more and is rejected below, even if its first certificate loads.
  size_t blocks = 0;
  for (size_t at = text->find("-----BEGIN "); at != std::string::npos;
       at = text->find("-----BEGIN ", at + 1)) {
    ++blocks;
  }
  auto cert = auth::LoadCertPem(auth::PemBytes{*text});
  if (blocks != 1 || !cert) {
    reason = "it does not hold one PEM certificate";
    return Fail(Error::New(reason));
  }
  return cert;
}

// Whether `key` is of the type (and for RSA the size) a new key of `config` is.
bool isConfiguredKeyType(const Config& config, EVP_PKEY* key) {
  switch (config.KeyType) {
    case KeyType::kRSA:
      // The size must match exactly: a 4096-bit key counts as different when 2048 is configured,
      // although it is the stronger one.
      return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_get_bits(key) == config.KeySize;
    case KeyType::kECDSAP256:
      return auth::KeyCurveNid(key) == NID_X9_62_prime256v1;
    case KeyType::kECDSAP384:
      return auth::KeyCurveNid(key) == NID_secp384r1;
    case KeyType::kEd25519:
      return EVP_PKEY_get_base_id(key) == EVP_PKEY_ED25519;
  }
  // Reached only if KeyType holds a value outside the four above; such a key is never the
  // configured one.
  return false;
}

constexpr std::string_view kOwnershipDiffers = "its owner, group or mode differs";
// Key, certificate and chain files are a few KiB; the PEM reader's bound.
constexpr size_t kMaxKeptFileBytes = size_t{64} << 20;
constexpr std::string_view kKeyDoesNotOpen = "its key does not open with the passphrase";
constexpr std::string_view kKeyUnderOld =
    "it opens only under the passphrase of oldenckeyfile: re-encrypted, its certificate kept";

// The first reason the key at KeyFile is not the one for `cert`, or empty.
std::string keyReason(const Config& config, const Secret& passphrase, const Engine& engine,
                      X509* cert) {
  struct stat st {};
  if (::stat(config.KeyFile.c_str(), &st) != 0 && errno == ENOENT) {
    return "its key does not exist";
  }
  auto encrypted = auth::IsKeyFileEncrypted(config.KeyFile);
  if (!encrypted) {
    return "its key cannot be read";
  }
  // A reused key must open with the passphrase whatever skipkeyencryption says.
  const bool want_encrypted = !passphrase.empty() && (config.ReuseKey || !config.SkipKeyEncryption);
  if (*encrypted != want_encrypted) {
    return want_encrypted ? "its key is not encrypted" : "its key is encrypted";
  }
  const platform::Secret none;
  auto key = LoadPrivateKey(config.KeyFile, want_encrypted ? passphrase : none, engine);
  if (!key) {
    return std::string(kKeyDoesNotOpen);
  }
  if (EVP_PKEY_eq(X509_get0_pubkey(cert), key->get()) != 1) {
    return "its key does not match";
  }
  if (!config.ReuseKey && !isConfiguredKeyType(config, key->get())) {
    return "its key type or size differs";
  }
  return "";
}

// `signer` has three states: null means a self-signed certificate is expected, a pointer to a
// failed result means the CA certificate could not be read, and a pointer to a value holds the CA
// to check against.
std::string signerReason(const issuer::SharedCACert& signer, X509* cert) {
  if (signer == nullptr) {
    // Both tests are needed: equal names alone prove nothing about who signed, and X509_verify
    // checks only the signature, not the names. It returns 0 or a negative value on failure, hence
    // the comparison with 1.
    if (X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(cert)) != 0 ||
        X509_verify(cert, X509_get0_pubkey(cert)) != 1) {
      return "it is not self-signed";
    }
    return "";
  }
  // Outer pointer and inner result are tested separately; the CA is dereferenced only after both
  // hold.
  if (!*signer) {
    return "its signer certificate cannot be read";
  }
  X509* ca = (*signer)->cert.get();
  if (X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(ca)) != 0 ||
      X509_verify(cert, X509_get0_pubkey(ca)) != 1) {
    return "it was not issued by the configured signer";
  }
  return "";
}

// The alternative names of a certificate from an ACME CA against the
// identifiers: the common name and the configured names.
std::string acmeNamesReason(const Config& config, X509* cert) {
  auto shape = CertificateShape(config);
  if (!shape) {
    return "the configuration cannot be issued as it stands";
  }
  // The common name is an identifier too, and the CA lists it among the
  // alternative names (a DNS name in lower case).
  if (const std::string& cn = config.Subject.CommonName; !cn.empty()) {
    if (const auto ip = x509::ParseIPAddress(cn)) {
      shape->IPAddresses.push_back(*ip);
    } else {
      std::string lower = cn;
      std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
      shape->DNSNames.push_back(std::move(lower));
    }
  }
  return x509::AltNamesOf(cert) != x509::AltNamesOf(*shape) ? "its alternative names differ" : "";
}

// Subject, alternative names, usages and auth group against the shape.
std::string contentReason(const Config& config, X509* cert) {
  auto shape = CertificateShape(config);
  if (!shape) {
    return "the configuration cannot be issued as it stands";
  }
  FitKeyUsageToKey(*shape, X509_get0_pubkey(cert));
  const bool want_group = !shape->ExtraExtensions.empty();
  if (hasExtension(cert, kGroupAttributeOid) != want_group ||
      subjectSerialNumber(cert) != shape->Subject.SerialNumber) {
    return "its auth group differs";
  }
  if (x509::AttributesOf(X509_get_subject_name(cert)) != x509::AttributesOf(shape->Subject)) {
    return "its subject differs";
  }
  if (x509::AltNamesOf(cert) != x509::AltNamesOf(*shape)) {
    return "its alternative names differ";
  }
  if (!usagesAgree(cert, *shape)) {
    return "its usages differ";
  }
  return "";
}

// The certificate's lifetime against the one `engine` issues for expiry.
std::string lifetimeReason(const Config& config, const Engine& engine,
                           const CertificateFacts& facts) {
  const std::chrono::seconds lifetime = facts.not_after - facts.not_before;
  if (engine.LifetimeMatches(lifetime, ConfiguredValidity(config))) {
    return "";
  }
  return "its lifetime differs from expiry (" + std::to_string(lifetime.count() / 3600) +
         "h, configured " + std::to_string(config.Expiry) + "h)";
}

// Expects facts.renew_at to be set, which factsOf does only when RenewBefore.set is true.
std::string validityReason(const Config& config, const CertificateFacts& facts, Seconds now) {
  if (now < facts.not_before) {
    // A configured start in the future is what this configuration issues.
    bool configured = false;
    if (!config.StartDate.empty()) {
      auto start = ParseStartDate(config.StartDate);
      // The start must equal not_before to the second. A start date that cannot be parsed leaves
      // `configured` false, and the certificate is then reported as not valid yet.
      configured = start && *start == facts.not_before;
    }
    if (!configured) {
      return "it is not valid yet";
    }
  }
  // The end is exclusive here: at the very second of not_after the certificate already counts as
  // expired. The test comes before the renewal window so that an expired certificate is not
  // described as merely close to its end.
  if (now >= facts.not_after) {
    return "it has expired";
  }
  if (now >= *facts.renew_at) {
    if (config.RenewBefore.is_percent) {
      return "it is in the last " + config.RenewBefore.text + " of its lifetime";
    }
    return "it expires within " + config.RenewBefore.text;
  }
  return "";
}

// The certificate now on disk, for plans and reports, whatever its state.
std::optional<CertificateFacts> factsOf(X509* cert, const Config& config) {
  auto not_before = CertificateTime(X509_get0_notBefore(cert));
  auto not_after = CertificateTime(X509_get0_notAfter(cert));
  // One unreadable time is enough to give up, as neither the lifetime nor the renewal time can be
  // worked out without both.
  if (!not_before || !not_after) {
    return std::nullopt;
  }
  CertificateFacts facts{
      .serial = serialHex(cert), .not_before = *not_before, .not_after = *not_after};
  // Without a renewal window renew_at stays empty; code that dereferences it may run only when
  // RenewBefore is set.
  if (config.RenewBefore.set) {
    facts.renew_at = renewAt(config.RenewBefore, *not_before, *not_after);
  }
  return facts;
}

// Why the passphrase file is to be written, or nothing when it already holds
// exactly the passphrase as a regular file with the writer's owner, group and
// mode (private, or the configured ones).
std::optional<std::string_view> passphraseFileStale(const Config& config,
                                                    const Secret& passphrase) {
  constexpr std::string_view kOther = "it does not hold the passphrase";
  struct stat st {};
  if (::lstat(config.PassphraseFile.c_str(), &st) != 0) {
    return "it does not exist";
  }
  if (!S_ISREG(st.st_mode) || static_cast<size_t>(st.st_size) != passphrase.size()) {
    return kOther;
  }
  auto held =
      platform::ReadSecretFileBounded(config.PassphraseFile, {.max_bytes = passphrase.size() + 1});
  if (!held || held->size() != passphrase.size() ||
      CRYPTO_memcmp(held->data(), passphrase.data(), held->size()) != 0) {
    return kOther;
  }
  if ((!config.Mode && (st.st_mode & 077) != 0) ||
      OwnershipDiffers(config, config.PassphraseFile)) {
    return kOwnershipDiffers;
  }
  return std::nullopt;
}

// Uses lstat, so a dangling symbolic link exists. Any lstat failure, not just a missing file,
// counts as absent.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// ChainFile against the chain a run makes of the current certificate `cert`.
ChainVerdict chainVerdict(const Config& config, const issuer::SharedCACert& signer, X509* cert) {
  auto der = platform::ToDer<i2d_X509>(cert, "encoding the certificate");
  auto want = der ? ChainFileText(config, signer, *der) : Result<std::string>(Fail(der.error()));
  if (!want) {
    return {.write = true, .reason = "its content cannot be made (" + want.error().Text() + ")"};
  }
  if (!fileExists(config.ChainFile)) {
    return {.write = true, .reason = "it does not exist"};
  }
  auto held = platform::ReadFileBounded(config.ChainFile, {.max_bytes = kMaxChainBytes});
  if (!held) {
    return {.write = true, .reason = "it cannot be read (" + held.error().Text() + ")"};
  }
  if (*held != *want) {
    return {.write = true, .reason = "its content differs"};
  }
  return {.write = false, .reason = "it holds the chain already"};
}

// In-place encryption and the passphrase update: what becomes of the key.
Result<PlannedFile> planKeyInPlace(const Config& config, const RunInputs& inputs,
                                   const Engine& engine) {
  const Secret& passphrase = inputs.passphrase;
  PlannedFile key{.role = PlannedFile::Role::kKey, .path = config.KeyFile};
  if (OpensOnlyUnderOldPassphrase(config, inputs, engine)) {
    key.write = true;
    key.reason = "it opens only under the passphrase of oldenckeyfile";
    return key;
  }
  if (config.ReuseKey) {
    key.reason = "the existing key is reused";
  } else if (passphrase.empty()) {
    key.reason = "there is no passphrase to encrypt it with";
    return key;
  } else {
    auto encrypted = auth::IsKeyFileEncrypted(config.KeyFile);
    if (!encrypted) {
      return Fail(encrypted.error());
    }
    if (!*encrypted) {
      key.write = true;
      key.reason = "it is not encrypted";
      return key;
    }
    key.reason = "it is encrypted already";
  }
  if (!config.UpdateKeyPassphrase || passphrase.empty()) {
    return key;
  }
  auto encrypted = auth::IsKeyFileEncrypted(config.KeyFile);
  if (!encrypted || !*encrypted || !engine.SupportsOldPassphraseScheme() ||
      LoadPrivateKey(config.KeyFile, passphrase, engine)) {
    return key;
  }
  auto old = OldPassphrase(inputs);
  if (old && LoadPrivateKey(config.KeyFile, *old, engine)) {
    key.write = true;
    key.reason = "it is under the old passphrase scheme";
  }
  return key;
}

void logVerdict(const Config& config, const Inspection& inspection) {
  const bool chain = inspection.chain && inspection.chain->write;
  if (inspection.current && (chain || inspection.key_under_old)) {
    log::Infof("Certificate %s is current until %s (renewal from %s)", config.CertFile,
               FormatUTC(inspection.cert->not_after), FormatUTC(*inspection.cert->renew_at));
    if (chain) {
      log::Infof("Rewriting %s: %s", config.ChainFile, inspection.chain->reason);
    }
  } else if (inspection.current) {
    log::Infof("Certificate %s is current until %s (renewal from %s); nothing to do",
               config.CertFile, FormatUTC(inspection.cert->not_after),
               FormatUTC(*inspection.cert->renew_at));
  } else {
    log::Infof("Renewing %s: %s", config.CertFile, inspection.reason);
  }
}

}  // namespace

// The reason is dropped: a file that is missing, unreadable or not a single certificate gives the
// same empty answer.
std::optional<CertificateFacts> CertificateOnDisk(const Config& config) {
  std::string reason;
  auto cert = readCertificate(config.CertFile, reason);
  if (!cert) {
    return std::nullopt;
  }
  return factsOf(cert->get(), config);
}

// Needs the key as well as the certificate file, since keyReason compares the pair on disk.
bool ConvergeMode(const Config& config) {
  return config.RenewBefore.set && !config.KeyFile.empty() && !config.CertFile.empty();
}

Inspection InspectCertificate(const Config& config, const RunInputs& inputs, const Engine& engine,
                              Seconds now) {
  Inspection out;
  auto cert = readCertificate(config.CertFile, out.reason);
  if (!cert) {
    return out;
  }
  out.cert = factsOf(cert->get(), config);
  if (!out.cert) {
    out.reason = "its validity cannot be read";
    return out;
  }
  // In this order, stopping at the first reason: the key first, as nothing
  // else matters when the pair does not hold.
  // A certificate from an ACME CA is judged by its CA's directory and its
  // names: the CA decides subject, usages and lifetime.
  const bool acme = UsesAcme(config);
  const std::function<std::string()> checks[] = {
      [&] {
        std::string reason = keyReason(config, inputs.passphrase, engine, cert->get());
        // After a rotation of the encryption key the pair still holds: the
        // key is re-encrypted, never replaced (a CA keeps what it signed).
        if (reason == kKeyDoesNotOpen && !inputs.old_passphrase.empty() &&
            keyReason(config, inputs.old_passphrase, engine, cert->get()).empty()) {
          out.key_under_old = true;
          return std::string();
        }
        return reason;
      },
      [&] {
        return acme ? AcmeDirectoryReason(config) : signerReason(inputs.signer_cert, cert->get());
      },
      [&] {
        return acme ? acmeNamesReason(config, cert->get()) : contentReason(config, cert->get());
      },
      [&] { return acme ? std::string() : lifetimeReason(config, engine, *out.cert); },
      [&] { return validityReason(config, *out.cert, now); },
  };
  for (const auto& check : checks) {
    if (std::string reason = check(); !reason.empty()) {
      out.reason = std::move(reason);
      return out;
    }
  }
  out.current = true;
  if (!config.ChainFile.empty() && acme) {
    // The chain is the CA's, written with the certificate.
    out.chain = fileExists(config.ChainFile)
                    ? ChainVerdict{.write = false, .reason = "it holds the CA's chain"}
                    : ChainVerdict{.write = true, .reason = "it does not exist"};
  } else if (!config.ChainFile.empty()) {
    out.chain = chainVerdict(config, inputs.signer_cert, cert->get());
  }
  return out;
}

bool RunPlan::Changes() const {
  if (interrupted_commit || pending_hook) {
    return true;
  }
  for (const PlannedFile& f : files) {
    if (f.write) {
      return true;
    }
  }
  return false;
}

namespace {

PlannedFile planPassphraseFile(const Config& config, const Secret& passphrase) {
  PlannedFile file{.role = PlannedFile::Role::kPassphrase, .path = config.PassphraseFile};
  if (auto stale = passphraseFileStale(config, passphrase)) {
    file.write = true;
    file.reason = std::string(*stale);
  } else {
    file.reason = "it holds the passphrase already";
  }
  return file;
}

// The ACME account key, made with the first certificate that needs it, and
// the account URL beside it, written with every certificate the CA issues
// (`issues`).
std::vector<PlannedFile> planAccount(const Config& config, bool issues) {
  PlannedFile account{.role = PlannedFile::Role::kAcmeAccountKey, .path = config.Acme.AccountKey};
  if (fileExists(config.Acme.AccountKey)) {
    account.reason = "the account key exists";
  } else if (issues) {
    account.write = true;
    account.reason = "it does not exist: made for the new certificate";
  } else {
    account.reason = "no certificate is requested";
  }
  PlannedFile state{.role = PlannedFile::Role::kAcmeAccountState,
                    .path = config.Acme.AccountState,
                    .write = issues,
                    .reason = issues ? "written with the certificate: the account that ordered it"
                                     : "its certificate is current"};
  return {std::move(account), std::move(state)};
}

// The key, the certificate and the chain, planned together: a new certificate
// takes a new key (unless it is reused) and a new chain.
// A CA whose key no longer opens is not replaced by a new one: that would
// orphan every certificate it signed. After a change of the encryption-key
// file the way on is oldenckeyfile; a new CA is made by removing its key.
Result<void> refuseOrphaningCA(const Config& config, const Inspection& inspection) {
  if (!config.IsCA || inspection.current || inspection.reason != kKeyDoesNotOpen) {
    return {};
  }
  const Error err = Error::New(
      "CA key file " + config.KeyFile + " does not open under the passphrase of " +
      config.EncKeyFile + (config.OldEncKeyFile.empty() ? "" : " or of " + config.OldEncKeyFile) +
      ": a new CA would orphan every certificate " + config.CertFile +
      " signed; set oldenckeyfile to the encryption-key file it was made under, or remove " +
      config.KeyFile + " to make a new CA");
  return Fail(log::WithLine(err, "%v", err));
}

Result<std::vector<PlannedFile>> planPair(const Config& config, const RunInputs& inputs,
                                          const Engine& engine, Seconds now, RunPlan& plan) {
  PlannedFile key{.role = PlannedFile::Role::kKey, .path = config.KeyFile};
  PlannedFile cert{.role = PlannedFile::Role::kCert, .path = config.CertFile};
  if (ConvergeMode(config)) {
    plan.converge = InspectCertificate(config, inputs, engine, now);
    cert.cert = plan.converge->cert;
    cert.write = !plan.converge->current;
    cert.reason = cert.write ? plan.converge->reason : "it is current";
  } else {
    cert.cert = CertificateOnDisk(config);
    cert.write = true;
    cert.reason = "without renewbefore every run issues a new certificate";
  }
  if (config.ReuseKey) {
    auto reused = planKeyInPlace(config, inputs, engine);
    if (!reused) {
      return Fail(reused.error());
    }
    key = std::move(*reused);
  } else if (cert.write) {
    key.write = true;
    key.reason = config.RenewBefore.set ? "renewed with its certificate: " + cert.reason
                                        : "without renewbefore every run makes a new key";
  } else if (plan.converge && plan.converge->key_under_old) {
    key.write = true;
    key.reason = std::string(kKeyUnderOld);
  } else if (OwnershipDiffers(config, config.KeyFile)) {
    key.write = true;
    key.reason = std::string(kOwnershipDiffers);
  } else {
    key.reason = "its certificate is current";
  }
  PlannedFile chain{.role = PlannedFile::Role::kChain, .path = config.ChainFile};
  if (cert.write) {
    chain.write = true;
    chain.reason = "written with its certificate: " + cert.reason;
  } else if (plan.converge && plan.converge->chain) {
    chain.write = plan.converge->chain->write;
    chain.reason = plan.converge->chain->reason;
    if (!chain.write && OwnershipDiffers(config, config.ChainFile)) {
      chain.write = true;
      chain.reason = std::string(kOwnershipDiffers);
    }
  }
  const bool issues = cert.write;
  // A current certificate kept, but given the configured owner, group or mode.
  if (!cert.write && OwnershipDiffers(config, config.CertFile)) {
    cert.write = true;
    cert.reason = std::string(kOwnershipDiffers);
  }
  std::vector<PlannedFile> files;
  if (UsesAcme(config)) {
    std::ranges::move(planAccount(config, issues), std::back_inserter(files));
  }
  files.push_back(std::move(key));
  files.push_back(std::move(cert));
  files.push_back(std::move(chain));
  return files;
}

}  // namespace

Result<RunPlan> PlanRun(const Config& config, const RunInputs& inputs, const Engine& engine,
                        Seconds now) {
  RunPlan plan;
  // What becomes of each file; which files the run writes, and in which
  // order, is the table's to say.
  std::vector<PlannedFile> planned;
  if (!config.PassphraseFile.empty()) {
    planned.push_back(planPassphraseFile(config, inputs.passphrase));
  }
  if (!config.KeyFile.empty() && config.CertFile.empty()) {
    auto key = planKeyInPlace(config, inputs, engine);
    if (!key) {
      return Fail(key.error());
    }
    planned.push_back(std::move(*key));
  } else if (!config.KeyFile.empty()) {
    auto pair = planPair(config, inputs, engine, now, plan);
    if (!pair) {
      return Fail(pair.error());
    }
    if (plan.converge) {
      if (auto r = refuseOrphaningCA(config, *plan.converge); !r) {
        return Fail(r.error());
      }
    }
    std::ranges::move(*pair, std::back_inserter(planned));
  }
  for (const config::RunFile* file : config::ActiveOutputs(config)) {
    auto it = std::ranges::find(planned, file->role, &PlannedFile::role);
    if (it != planned.end()) {
      plan.files.push_back(std::move(*it));
    }
  }
  return plan;
}

namespace {

// The files of a current certificate that stay as they are, in commit order:
// the key (unless it is re-encrypted), the certificate and, unless it is
// rewritten, the chain.
std::vector<std::pair<config::FileRole, std::string>> keptFiles(const Config& config,
                                                                const Inspection& inspection) {
  std::vector<std::pair<config::FileRole, std::string>> kept;
  if (!inspection.key_under_old) {
    kept.emplace_back(config::FileRole::kKey, config.KeyFile);
  }
  kept.emplace_back(config::FileRole::kCert, config.CertFile);
  if (inspection.chain && !inspection.chain->write) {
    kept.emplace_back(config::FileRole::kChain, config.ChainFile);
  }
  return kept;
}

// Each kept file whose owner, group or mode is not the configured one is
// written again, the same bytes with them, as a file of `files`.
Result<void> applyOwnership(const Config& config, const Inspection& inspection,
                            platform::FileSet& files) {
  for (const auto& [role, path] : keptFiles(config, inspection)) {
    if (!OwnershipDiffers(config, path)) {
      continue;
    }
    log::Infof("Rewriting %s: %s", path, kOwnershipDiffers);
    auto bytes = platform::ReadSecretFileBounded(path, {.max_bytes = kMaxKeptFileBytes});
    auto opts = OutputWriteOptions(config, config::RunFileFor(role).mode);
    if (!bytes || !opts) {
      const Error err = bytes ? opts.error() : bytes.error();
      return Fail(log::WithLine(err, "%v", err));
    }
    if (auto r = files.Prepare(path, bytes->bytes(), *opts); !r) {
      return Fail(log::WithLine(r.error(), "%v", r.error()));
    }
  }
  return {};
}

}  // namespace

Result<RunStart> StartRun(const Config& config, const RunInputs& inputs, const Engine& engine,
                          RunPlan* plan, platform::FileSet& files) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  std::optional<Inspection> inspection;
  if (plan != nullptr) {
    // A plan never stops a run: the run meets the same problem itself and
    // reports it as it always has.
    auto planned = PlanRun(config, inputs, engine, now);
    *plan = planned ? std::move(*planned) : RunPlan();
    inspection = plan->converge;
  }
  if (ConvergeMode(config) && !inspection) {
    inspection = InspectCertificate(config, inputs, engine, now);
  }
  if (inspection) {
    if (auto r = refuseOrphaningCA(config, *inspection); !r) {
      return Fail(r.error());
    }
  }
  if (!config.PassphraseFile.empty() &&
      !(config.RenewBefore.set && !passphraseFileStale(config, inputs.passphrase))) {
    if (auto r = WritePassphraseFile(config, inputs.passphrase, files); !r) {
      return Fail(r.error());
    }
  }
  if (!inspection) {
    return RunStart::kProceed;
  }
  logVerdict(config, *inspection);
  if (!inspection->current) {
    return RunStart::kProceed;
  }
  if (inspection->key_under_old) {
    if (auto r = ReencryptRotatedKey(config, inputs, files, engine); !r) {
      return Fail(r.error());
    }
  }
  if (auto r = applyOwnership(config, *inspection, files); !r) {
    return Fail(r.error());
  }
  return inspection->chain && inspection->chain->write ? RunStart::kRewriteChain
                                                       : RunStart::kNothingToDo;
}

Result<void> PrepareChainRewrite(const Config& config, const RunInputs& inputs,
                                 platform::FileSet& files) {
  std::string reason;
  auto cert = readCertificate(config.CertFile, reason);
  auto der = cert ? platform::ToDer<i2d_X509>(cert->get(), "encoding the certificate")
                  : Result<std::vector<uint8_t>>(Fail(cert.error()));
  if (!der) {
    return platform::Fail(
        log::WithLine(der.error(), "Failed to save certificate chain: %v", der.error()));
  }
  // The same writer, mode and messages as when the chain follows a new
  // certificate.
  return SaveChain(config, inputs.signer_cert, *der, files);
}

namespace {

// Adds the warning `what` on the line of `key`.
void neverCurrent(const Config& config, config::DecodeNotes& notes, std::string_view key,
                  const std::string& what) {
  const auto at = config.key_lines.find(key);
  const int line = at == config.key_lines.end() ? 0 : at->second;
  notes.warnings.push_back(
      {.kind = config::ConfigWarning::Kind::kNeverCurrent,
       .line = line,
       .text = "config: line " + std::to_string(line) + ": " + what + ": every run will renew"});
}

// The warnings of AddNeverCurrentWarnings, appended.
void addNeverCurrent(const Config& config, const Engine& engine, Seconds now,
                     config::DecodeNotes& notes) {
  // From the run's moment (or the start date) to the end: a backdate only
  // adds validity before the run.
  engine::Engine::Validity validity = ConfiguredValidity(config);
  validity.backdate_seconds = 0;
  const std::chrono::seconds ahead = engine.Lifetime(validity);
  const RenewalWindow& window = config.RenewBefore;
  if (ahead.count() <= 0 || (!window.is_percent && window.seconds >= ahead.count())) {
    neverCurrent(config, notes, "renewbefore",
                 "renewbefore " + window.text + " is not shorter than expiry " +
                     std::to_string(config.Expiry) + "h, the certificate's whole validity");
  }
  if (config.StartDate.empty() || !engine.FollowsStartDate()) {
    return;
  }
  const auto start = ParseStartDate(config.StartDate);
  if (start && *start + ahead <= now) {
    neverCurrent(config, notes, "startdate",
                 "startdate " + config.StartDate + " and expiry " + std::to_string(config.Expiry) +
                     "h end on " + FormatUTC(*start + ahead) +
                     ", before the certificate is issued");
  }
}

}  // namespace

void AddNeverCurrentWarnings(const Config& config, const Engine& engine, Seconds now,
                             config::DecodeNotes& notes) {
  // An ACME CA decides the lifetime: there is no expiry to compare with.
  if (!ConvergeMode(config) || UsesAcme(config)) {
    return;
  }
  addNeverCurrent(config, engine, now, notes);
  std::ranges::stable_sort(notes.warnings, {}, &config::ConfigWarning::line);
}

}  // namespace orvane::run
