// SPDX-License-Identifier: Apache-2.0
#pragma once

// The certificate to issue, as plain data: both engines read it (the
// in-process builder and the openssl configuration writer), so it depends on
// nothing but the platform layer.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ossl.h"

namespace orvane::x509 {

// Key usage bits, numbered as in the keyUsage bit string: value 1 << bit.
inline constexpr int KeyUsageDigitalSignature = 1;
inline constexpr int KeyUsageContentCommitment = 2;
inline constexpr int KeyUsageKeyEncipherment = 4;
inline constexpr int KeyUsageDataEncipherment = 8;
inline constexpr int KeyUsageKeyAgreement = 16;
inline constexpr int KeyUsageCertSign = 32;
inline constexpr int KeyUsageCRLSign = 64;
inline constexpr int KeyUsageEncipherOnly = 128;
inline constexpr int KeyUsageDecipherOnly = 256;

// Extended key usage purposes the generator issues.
enum class ExtKeyUsage {
  ServerAuth,  // 1.3.6.1.5.5.7.3.1
  ClientAuth,  // 1.3.6.1.5.5.7.3.2
};

// The group attribute extension: this identifier, not critical, value 0x00.
inline constexpr std::string_view kGroupAttributeOid = "1.3.6.1.5.5.7.10.4";

// An extension added verbatim: dotted-decimal identifier, criticality and the
// DER contents of its extnValue.
struct Extension {
  std::string Id;
  bool Critical = false;
  std::vector<uint8_t> Value;
};

// The subject name. List members give one attribute per element; an empty
// list gives none, a list holding "" gives an attribute with an empty value.
// CommonName and SerialNumber appear only when non-empty.
struct SubjectName {
  std::vector<std::string> Country;
  std::vector<std::string> Province;
  std::vector<std::string> Locality;
  std::vector<std::string> Organization;
  std::vector<std::string> OrganizationalUnit;
  std::string CommonName;
  std::string SerialNumber;
};

// An IP address in 16-byte form; IPv4 is held IPv4-mapped (::ffff:a.b.c.d).
using IPAddress = std::array<uint8_t, 16>;

// One certificate to issue. Move-only because of the serial number.
struct CertificateTemplate {
  platform::BigNum SerialNumber;  // non-negative; null when absent
  SubjectName Subject;
  std::chrono::sys_seconds NotBefore{};
  std::chrono::sys_seconds NotAfter{};
  bool BasicConstraintsValid = false;
  bool IsCA = false;
  int MaxPathLen = 0;  // a constraint when > 0, or when 0 and MaxPathLenZero
  bool MaxPathLenZero = false;
  int KeyUsage = 0;  // KeyUsage* bits
  std::vector<x509::ExtKeyUsage> ExtKeyUsage;
  std::vector<std::string> DNSNames;
  std::vector<IPAddress> IPAddresses;
  std::vector<std::string> URIs;
  std::vector<Extension> ExtraExtensions;
};

}  // namespace orvane::x509
