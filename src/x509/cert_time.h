// SPDX-License-Identifier: Apache-2.0
#pragma once

// The times of a certificate: its validity bounds read, and the two ways
// they are shown.

#include <openssl/asn1.h>

#include <chrono>
#include <optional>
#include <string>

namespace orvane::x509 {

using Seconds = std::chrono::sys_seconds;

// A validity bound of a certificate; nullopt when OpenSSL cannot read it.
std::optional<Seconds> CertificateTime(const ASN1_TIME* t);

// "2027-12-16 05:00:00 UTC" and "2027-12-16T05:00:00Z".
std::string FormatUTC(Seconds t);
std::string FormatRFC3339(Seconds t);

}  // namespace orvane::x509
