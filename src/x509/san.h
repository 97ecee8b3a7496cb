// SPDX-License-Identifier: Apache-2.0
#pragma once

// Alternative names as a configuration lists them: IP addresses and host names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "x509/template.h"

namespace orvane::x509 {

// Parses dotted-decimal IPv4 (four fields 0-255, no leading zeros) or IPv6
// without a zone; nullopt when `text` is neither.
std::optional<IPAddress> ParseIPAddress(std::string_view text);

// The text of `ip`: dotted decimal for an IPv4-mapped address, IPv6 text
// otherwise.
std::string FormatIPAddress(const IPAddress& ip);

// Sorts the `san` entries: IP addresses are appended to `ip_addresses`,
// anything else to `dns_names` exactly as written; empty entries are skipped.
void ClassifyAltNames(const std::vector<std::string>& san, std::vector<std::string>& dns_names,
                      std::vector<IPAddress>& ip_addresses);

// Whether `name` is a host name: letters, digits, '-', '_' and dots, with an
// optional leading "*." and something after it.
bool IsHostName(std::string_view name);

// ClassifyAltNames into the template's DNSNames and IPAddresses. Names that
// are not host names (IsHostName) are kept as written; the run warns of them.
void AddSubjectAltNames(const std::vector<std::string>& san, CertificateTemplate& tmpl);

}  // namespace orvane::x509
