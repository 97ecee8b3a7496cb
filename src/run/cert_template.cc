// SPDX-License-Identifier: Apache-2.0
// What the run issues for a configuration: the certificate template
// (validity, serial, subject, alternative names, usages, auth group).

#include "run/cert_template.h"

#include <openssl/rand.h>
#include <openssl/x509.h>

#include <climits>
#include <cstdint>
#include <string>

#include "auth/cert.h"
#include "log/log.h"
#include "platform/fs.h"
#include "x509/encode.h"
#include "x509/san.h"
#include "x509/start_date.h"

namespace orvane::run {

using config::Config;
using config::Subject;
using platform::Error;
using platform::Fail;
using platform::OsslError;
using platform::Result;
using x509::AddSubjectAltNames;
using x509::CertificateTemplate;
using x509::Extension;
using x509::ExtKeyUsage;
using x509::KeyUsageCertSign;
using x509::KeyUsageCRLSign;
using x509::KeyUsageDigitalSignature;
using x509::KeyUsageKeyEncipherment;
using x509::kGroupAttributeOid;
using x509::NameAttributes;
using x509::ParseStartDate;
using x509::SubjectName;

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
  tmpl.Subject = SubjectFromConfig(config.Subject);
  dropEmptyAttributes(tmpl.Subject);
  tmpl.BasicConstraintsValid = true;
  AddSubjectAltNames(config.SubjectAltNames, tmpl);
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

Result<CertificateTemplate> CertificateShape(const Config& config) {
  CertificateTemplate tmpl;
  fillNamesAndUsages(config, tmpl);
  if (auto r = applyAuthGroup(config, tmpl); !r) {
    return Fail(r.error());
  }
  return tmpl;
}

SubjectName SubjectFromConfig(const Subject& subject) {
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

Result<CertificateTemplate> NewCertificateTemplate(const Config& config,
                                                   std::chrono::system_clock::time_point now) {
  CertificateTemplate tmpl;
  if (!config.StartDate.empty()) {
    auto start = ParseStartDate(config.StartDate);
    if (!start) {
      return platform::Fail(
          log::WithLine(start.error(), "Failed to parse not before date: %v", start.error()));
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
    return platform::Fail(log::WithLine(err, "Invalid expiry: %v", err));
  }
  tmpl.NotAfter = from + std::chrono::hours(config.Expiry);

  auto serial = randomSerial();
  if (!serial) {
    return platform::Fail(
        log::WithLine(serial.error(), "Failed to generate serial number: %v", serial.error()));
  }
  tmpl.SerialNumber = std::move(*serial);

  fillNamesAndUsages(config, tmpl);

  if (auto r = addAuthExtension(config, tmpl); !r) {
    return platform::Fail(log::WithLine(r.error(), "Error adding auth attribute: %v", r.error()));
  }
  if (NameAttributes(tmpl.Subject).empty() && tmpl.DNSNames.empty() && tmpl.IPAddresses.empty() &&
      tmpl.URIs.empty()) {
    log::Warningf(
        "the certificate names nothing: its subject and its alternative names are empty; "
        "set subject or san");
  }
  return tmpl;
}

void FitKeyUsageToKey(CertificateTemplate& tmpl, const EVP_PKEY* key) {
  // Only an RSA key can encipher a key; ECDSA and Ed25519 keys only sign.
  if (key != nullptr && EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) {
    tmpl.KeyUsage &= ~KeyUsageKeyEncipherment;
  }
}

}  // namespace orvane::run
