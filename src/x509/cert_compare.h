// SPDX-License-Identifier: Apache-2.0
#pragma once

// A certificate against the template it was meant to be issued from, in the
// terms that do not depend on who encoded it: names as sets of attributes
// and alternative names, usages as bits and lists.

#include <openssl/x509.h>

#include <set>
#include <string>
#include <utility>

#include "platform/error.h"
#include "x509/template.h"

namespace orvane::x509 {

// A name as its non-empty attributes (NID, value), in any order: the openssl
// program leaves empty attributes out and orders them its own way, and the
// string type (printable or UTF-8) does not change what a name says.
using NameAttributeSet = std::multiset<std::pair<int, std::string>>;
NameAttributeSet AttributesOf(const X509_NAME* name);
NameAttributeSet AttributesOf(const SubjectName& subject);

// Alternative names as comparable texts: "DNS:name", "URI:uri", and "IP:"
// with the address bytes in hex (4 bytes for IPv4, 16 otherwise); any other
// kind as "other:N", which a template never holds.
std::set<std::string> AltNamesOf(X509* cert);
std::set<std::string> AltNamesOf(const CertificateTemplate& tmpl);

// Whether `cert` carries what `tmpl` asks for: its subject, its validity
// (each end within a day), the issuer `issuer` names (null: its own
// subject), and its extensions as a set with their criticality and values:
// basicConstraints (critical), keyUsage (critical), extKeyUsage,
// subjectAltName (critical beside an empty subject), the extra extensions,
// a subjectKeyIdentifier on a CA; key identifiers are the only others
// allowed. The error says what differs ("its extensions differ: keyUsage is
// missing").
[[nodiscard]] platform::Result<void> CheckAgainstTemplate(X509* cert,
                                                          const CertificateTemplate& tmpl,
                                                          const X509_NAME* issuer);

}  // namespace orvane::x509
