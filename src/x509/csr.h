// SPDX-License-Identifier: Apache-2.0
#pragma once

// PKCS#10 certificate signing requests: the template and its builder.

#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "x509/template.h"

namespace orvane::x509 {

// The in-cluster DNS name of the API server service. It leads every request's
// alternative names after "localhost" and before "127.0.0.1".
inline constexpr std::string_view kAPIServerServiceDNSName = "apiserver.default.svc";

// The alternative names every request starts with, in this order.
inline constexpr std::string_view kBuiltinSubjectAltNames[] = {
    "localhost", kAPIServerServiceDNSName, "127.0.0.1"};

// The extended key usage extension's identifier and server authentication.
inline constexpr std::string_view kExtKeyUsageOid = "2.5.29.37";
inline constexpr std::string_view kServerAuthOid = "1.3.6.1.5.5.7.3.1";

// Returned by GenerateCSR when the host name, the DNS list or the IP list is empty.
inline constexpr platform::Sentinel ErrEmptyCSRArgument{
    "hostName, DNS SANs and IP SANs should not be empty"};

// The digest a request is signed with.
enum class CSRDigest {
  Default,  // none: the key kind decides (Ed25519 signs without one)
  SHA256,   // sha256WithRSAEncryption or ecdsa-with-SHA256
};

// One certificate request to build; lives for one call.
struct CertificateRequestTemplate {
  CSRDigest SignatureDigest = CSRDigest::Default;
  SubjectName Subject;
  std::vector<std::string> DNSNames;
  std::vector<IPAddress> IPAddresses;
  std::vector<Extension> ExtraExtensions;  // after the subjectAltName extension
};

// The extended key usage extension (2.5.29.37, not critical) holding the
// dotted-decimal purposes `oids` in order. Error when an identifier is invalid.
[[nodiscard]] platform::Result<Extension> marshalExtKeyUsage(const std::vector<std::string>& oids);

// Builds and signs a PKCS#10 request (version 0) with `key`: the subject as for
// certificates, one extensionRequest attribute holding a non-critical
// subjectAltName (when there are names) and then the extra extensions.
// Refuses key kinds other than RSA, ECDSA and Ed25519 and non-ASCII DNS names.
// Logs nothing; returns DER.
[[nodiscard]] platform::Result<std::vector<uint8_t>> CreateCertificateRequest(
    const CertificateRequestTemplate& tmpl, EVP_PKEY* key);

}  // namespace orvane::x509
