// SPDX-License-Identifier: Apache-2.0
#pragma once

// How the certificate to issue (x509/template.h) is filled from a Config.

#include <openssl/evp.h>

#include <chrono>

#include "config/config.h"
#include "platform/error.h"
#include "x509/template.h"

namespace orvane::run {

using config::Config;
using config::Subject;
using x509::CertificateTemplate;
using x509::SubjectName;

// The configured subject as a name: each attribute a one-element list (so an
// empty value still gives an attribute), the common name only when set.
// Certificate templates then leave the empty attributes out.
SubjectName SubjectFromConfig(const Subject& subject);

// Applies the auth group: nothing unless Auth.Group and Auth.DatasetID are both
// set; "client" sets the subject serial number, key usage digital signature,
// client authentication only and the group attribute extension (logs an info
// line). Errors: "unsupported attribute group '…'", "invalid attribute group '…'".
[[nodiscard]] platform::Result<void> addAuthExtension(const Config& config,
                                                      CertificateTemplate& tmpl);

// Leaves key encipherment out of `tmpl`'s key usage unless `key` is RSA:
// ECDSA and Ed25519 keys only sign.
void FitKeyUsageToKey(CertificateTemplate& tmpl, const EVP_PKEY* key);

// What `config` would issue apart from validity and serial: subject,
// alternative names, usages and auth group. Logs nothing; the errors are those
// of addAuthExtension.
[[nodiscard]] platform::Result<CertificateTemplate> CertificateShape(const Config& config);

// Fills a fresh template from `config` with `now` (less Backdate) as the
// default start and `now` as the start of Expiry, a random 128-bit serial, the
// `san` entries and the auth group. Each failure is logged here once ("Failed
// to parse not before date: …", "Invalid expiry: …", "Failed to generate
// serial number: …", "Error adding auth attribute: …"); a certificate that
// names nothing (empty subject, no alternative names) gets a warning.
[[nodiscard]] platform::Result<CertificateTemplate> NewCertificateTemplate(
    const Config& config, std::chrono::system_clock::time_point now);

}  // namespace orvane::run
