// SPDX-License-Identifier: Apache-2.0
#pragma once

// The DER pieces of a certificate or request: names, alternative names,
// extended key usage and raw extensions.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"
#include "platform/ossl.h"
#include "x509/template.h"

namespace orvane::x509 {

// The subject as an X.509 name: C, ST, L, O, OU (one RDN per list element),
// then CN and serialNumber when set; PrintableString where the value allows,
// UTF8String otherwise. Error when a value is not valid UTF-8.
[[nodiscard]] platform::Result<platform::X509NamePtr> BuildSubject(const SubjectName& subject);

// The attributes of `subject` as (NID, value), in the order a name carries
// them: C, ST, L, O, OU (one per list element), then CN and serialNumber when
// they are set.
std::vector<std::pair<int, std::string_view>> NameAttributes(const SubjectName& subject);

// The bytes a certificate carries for `ip`: 4 for an IPv4 address, all 16
// otherwise.
std::span<const uint8_t> IPAddressBytes(const IPAddress& ip);

// The alternative names in this order: DNS names, IP addresses (IPv4 in 4
// bytes, others in 16), URIs. Refuses DNS names and URIs that are not ASCII.
[[nodiscard]] platform::Result<platform::GeneralNames> BuildAltNames(
    const std::vector<std::string>& dns_names, const std::vector<IPAddress>& ip_addresses,
    const std::vector<std::string>& uris);

// The extended key usage purposes `oids` (dotted decimal), in order. Error
// "invalid object identifier \"…\"" for an identifier OpenSSL cannot read.
[[nodiscard]] platform::Result<platform::ExtendedKeyUsage> BuildExtKeyUsage(
    const std::vector<std::string>& oids);

// One extension with a raw DER value under a dotted-decimal identifier.
[[nodiscard]] platform::Result<platform::X509ExtPtr> EncodeExtension(const Extension& extension);

}  // namespace orvane::x509
