// SPDX-License-Identifier: Apache-2.0
// What the generator issues for a configuration: the certificate template
// (validity, serial, subject, alternative names, usages, auth group), and
// where the issued certificate is kept.

#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdint>
#include <string>

#include "auth/cert.h"
#include "generator/cert.h"
#include "log/log.h"
#include "platform/fs.h"

namespace orvane::generator {

using platform::Error;
using platform::Fail;
using platform::OsslError;
using platform::Result;

namespace {

// One hour as a signed 64-bit count of nanoseconds bounds the expiry.
constexpr int64_t kNanosPerHour = 3'600'000'000'000;
constexpr int64_t kMaxExpiryHours = INT64_MAX / kNanosPerHour;  // 2562047, about 292 years

// A CA's key signs certificates and revocation lists; validators that check
// strictly refuse a CA whose keyUsage does not say so.
constexpr int kCAKeyUsage = KeyUsageCertSign | KeyUsageCRLSign;

Result<platform::BigNum> randomSerial() {
  uint8_t bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return Fail(OsslError("reading the random source"));
  }
  platform::BigNum serial(BN_bin2bn(bytes, sizeof bytes, nullptr));
  if (!serial) {
    return Fail(OsslError("making the serial number"));
  }
  return serial;
}

// Applies the auth group quietly; true when the client group was applied.
Result<bool> applyAuthGroup(const Config& config, CertificateTemplate& tmpl) {
  const std::string& group = config.Auth.Group;
  if (group.empty() || config.Auth.DatasetID.empty()) {
    return false;
  }
  tmpl.Subject.SerialNumber = config.Auth.DatasetID;
  if (group == "client") {
    tmpl.ExtraExtensions = {Extension{std::string(kGroupAttributeOid), false, {0x00}}};
    // A CA keeps signing certificates and lists; the group adds signatures.
    tmpl.KeyUsage = KeyUsageDigitalSignature | (tmpl.IsCA ? kCAKeyUsage : 0);
    tmpl.ExtKeyUsage = {ExtKeyUsage::ClientAuth};
    return true;
  }
  if (group == "server" || group == "enrollment") {
    return Fail(Error::New("unsupported attribute group '" + group + "'"));
  }
  return Fail(Error::New("invalid attribute group '" + group + "'"));
}

// An attribute with an empty value is left out: X.520 gives C, ST, L, O and
// OU a lower size bound of 1, and strict parsers refuse an empty one.
void dropEmptyAttributes(SubjectName& subject) {
  for (std::vector<std::string>* values : {&subject.Country, &subject.Province, &subject.Locality,
                                           &subject.Organization, &subject.OrganizationalUnit}) {
    std::erase(*values, std::string());
  }
}

// Subject, alternative names, basic constraints and usages before the auth group.
void fillNamesAndUsages(const Config& config, CertificateTemplate& tmpl) {
  tmpl.Subject = subjectFromConfig(config.Subject);
  dropEmptyAttributes(tmpl.Subject);
  tmpl.BasicConstraintsValid = true;
  addSubjectAltNames(config.SubjectAltNames, tmpl);
  if (config.IsCA) {
    tmpl.IsCA = true;
    tmpl.KeyUsage = kCAKeyUsage;
  } else {
    tmpl.KeyUsage = KeyUsageDigitalSignature | KeyUsageKeyEncipherment;
    tmpl.ExtKeyUsage = {ExtKeyUsage::ServerAuth};
    if (config.IsClient) {
      tmpl.ExtKeyUsage.push_back(ExtKeyUsage::ClientAuth);
    }
  }
}

}  // namespace

Result<CertificateTemplate> certificateShape(const Config& config) {
  CertificateTemplate tmpl;
  fillNamesAndUsages(config, tmpl);
  if (auto r = applyAuthGroup(config, tmpl); !r) {
    return Fail(r.error());
  }
  return tmpl;
}

SubjectName subjectFromConfig(const Subject& subject) {
  SubjectName name;
  name.Country = {subject.Country};
  name.Province = {subject.Province};
  name.Locality = {subject.Locality};
  name.Organization = {subject.Organization};
  name.OrganizationalUnit = {subject.OrganizationalUnit};
  name.CommonName = subject.CommonName;
  return name;
}

Result<void> addAuthExtension(const Config& config, CertificateTemplate& tmpl) {
  auto applied = applyAuthGroup(config, tmpl);
  if (!applied) {
    return Fail(applied.error());
  }
  if (*applied) {
    log::Infof("added attribute group '%s'", config.Auth.Group);
  }
  return {};
}

Result<CertificateTemplate> newCertificateTemplate(const Config& config,
                                                   std::chrono::system_clock::time_point now) {
  CertificateTemplate tmpl;
  if (!config.StartDate.empty()) {
    auto start = parseStartDate(config.StartDate);
    if (!start) {
      log::Errorf("Failed to parse not before date: %v", start.error());
      return Fail(start.error());
    }
    tmpl.NotBefore = *start;
  } else {
    tmpl.NotBefore = std::chrono::floor<std::chrono::seconds>(now);
  }
  // The validity ends `expiry` after the run; a backdate only moves its start
  // back, for clients whose clocks lag.
  const std::chrono::sys_seconds from = tmpl.NotBefore;
  tmpl.NotBefore -= std::chrono::seconds(config.StartDate.empty() ? config.Backdate : 0);
  // The validity is counted in nanoseconds as a signed 64-bit number; an
  // expiry that does not fit is refused rather than wrapped around.
  if (config.Expiry > kMaxExpiryHours || config.Expiry < -kMaxExpiryHours) {
    Error err = Error::New("expiry of " + std::to_string(config.Expiry) +
                           " hours is out of range: at most " + std::to_string(kMaxExpiryHours) +
                           " hours either way");
    log::Errorf("Invalid expiry: %v", err);
    return Fail(err);
  }
  tmpl.NotAfter = from + std::chrono::hours(config.Expiry);

  auto serial = randomSerial();
  if (!serial) {
    log::Errorf("Failed to generate serial number: %v", serial.error());
    return Fail(serial.error());
  }
  tmpl.SerialNumber = std::move(*serial);

  fillNamesAndUsages(config, tmpl);

  if (auto r = addAuthExtension(config, tmpl); !r) {
    log::Errorf("Error adding auth attribute: %v", r.error());
    return Fail(r.error());
  }
  if (nameAttributes(tmpl.Subject).empty() && tmpl.DNSNames.empty() && tmpl.IPAddresses.empty() &&
      tmpl.URIs.empty()) {
    log::Warningf(
        "the certificate names nothing: its subject and its alternative names are empty; "
        "set subject or san");
  }
  return tmpl;
}

void fitKeyUsageToKey(CertificateTemplate& tmpl, const EVP_PKEY* key) {
  // Only an RSA key can encipher a key; ECDSA and Ed25519 keys only sign.
  if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    tmpl.KeyUsage &= ~KeyUsageKeyEncipherment;
  }
}

Result<std::string> chainFileText(const Config& config, std::span<const uint8_t> der) {
  std::string text = auth::CertificatePemText(der);
  if (config.Signer.CertFile.empty()) {
    return text;
  }
  auto signer = auth::LoadCertPem(auth::FilePath{config.Signer.CertFile});
  if (!signer) {
    return Fail(signer.error());
  }
  // The file is read a second time after signing: make sure it still holds
  // the certificate whose key signed this one.
  const unsigned char* p = der.data();
  platform::X509Ptr issued(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  EVP_PKEY* signer_key = X509_get0_pubkey(signer->get());
  if (!issued || signer_key == nullptr || X509_verify(issued.get(), signer_key) != 1) {
    platform::ClearOsslErrors();
    return Fail(Error::New("signer certificate " + config.Signer.CertFile +
                           " did not issue the certificate"));
  }
  auto signer_der = platform::ToDer<i2d_X509>(signer->get(), "encoding the signer certificate");
  if (!signer_der) {
    return Fail(signer_der.error());
  }
  text += auth::CertificatePemText(*signer_der);
  return text;
}

Result<void> saveChain(const Config& config, std::span<const uint8_t> der,
                       platform::FileSet& files) {
  if (config.ChainFile.empty()) {
    return {};
  }
  auto text = chainFileText(config, der);
  auto log_error = [](const Error& err) {
    log::Errorf("Failed to save certificate chain: %v", err);
  };
  if (!text) {
    log_error(text.error());
    return Fail(text.error());
  }
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text->data()),
                                       text->size());
  auto saved = files.Prepare(config.ChainFile, bytes, {.temp_prefix = {}, .mode = 0400}, log_error);
  if (!saved) {
    log_error(saved.error());
  }
  return saved;
}

}  // namespace orvane::generator
