// SPDX-License-Identifier: Apache-2.0
#pragma once

// How the certificate to issue (generator/template.h) is filled from a Config,
// and the builder that turns it into a signed DER certificate.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "generator/config.h"
#include "generator/engine.h"
#include "generator/template.h"
#include "platform/error.h"
#include "platform/file_set.h"
#include "platform/ossl.h"

namespace orvane::generator {

// The subject as an X.509 name: C, ST, L, O, OU (one RDN per list element),
// then CN and serialNumber when set; PrintableString where the value allows,
// UTF8String otherwise. Error when a value is not valid UTF-8.
[[nodiscard]] platform::Result<platform::X509NamePtr> buildSubject(const SubjectName& subject);

// The attributes of `subject` as (NID, value), in the order a name carries
// them: C, ST, L, O, OU (one per list element), then CN and serialNumber when
// they are set.
std::vector<std::pair<int, std::string_view>> nameAttributes(const SubjectName& subject);

// The bytes a certificate carries for `ip`: 4 for an IPv4 address, all 16
// otherwise.
std::span<const uint8_t> ipAddressBytes(const IPAddress& ip);

// The alternative names in this order: DNS names, IP addresses (IPv4 in 4
// bytes, others in 16), URIs. Refuses DNS names and URIs that are not ASCII.
[[nodiscard]] platform::Result<platform::GeneralNames> buildAltNames(
    const std::vector<std::string>& dns_names, const std::vector<IPAddress>& ip_addresses,
    const std::vector<std::string>& uris);

// The extended key usage purposes `oids` (dotted decimal), in order. Error
// "invalid object identifier \"…\"" for an identifier OpenSSL cannot read.
[[nodiscard]] platform::Result<platform::ExtendedKeyUsage> buildExtKeyUsage(
    const std::vector<std::string>& oids);

// One extension with a raw DER value under a dotted-decimal identifier.
[[nodiscard]] platform::Result<platform::X509ExtPtr> encodeExtension(const Extension& extension);

// Parses a start date "Mar 7 09:30:00 2024" as UTC: case-insensitive month,
// day and hour in one or two digits, any run of spaces for a space, optional
// ".ddd"/",ddd" after the seconds (dropped). Errors name the value and reason.
[[nodiscard]] platform::Result<std::chrono::sys_seconds> parseStartDate(std::string_view text);

// Parses dotted-decimal IPv4 (four fields 0-255, no leading zeros) or IPv6
// without a zone; nullopt when `text` is neither.
std::optional<IPAddress> parseIPAddress(std::string_view text);

// Sorts the `san` entries: IP addresses are appended to `ip_addresses`,
// anything else to `dns_names` exactly as written; empty entries are skipped.
void classifyAltNames(const std::vector<std::string>& san, std::vector<std::string>& dns_names,
                      std::vector<IPAddress>& ip_addresses);

// Whether `name` is a host name: letters, digits, '-', '_' and dots, with an
// optional leading "*." and something after it.
bool isHostName(std::string_view name);

// classifyAltNames into the template's DNSNames and IPAddresses; a warning
// line for each new DNS name that is not a host name (isHostName).
void addSubjectAltNames(const std::vector<std::string>& san, CertificateTemplate& tmpl);

// The configured subject as a name: each attribute a one-element list (so an
// empty value still gives an attribute), the common name only when set.
// Certificate templates then leave the empty attributes out.
SubjectName subjectFromConfig(const Subject& subject);

// Applies the auth group: nothing unless Auth.Group and Auth.DatasetID are both
// set; "client" sets the subject serial number, key usage digital signature,
// client authentication only and the group attribute extension (logs an info
// line). Errors: "unsupported attribute group '…'", "invalid attribute group '…'".
[[nodiscard]] platform::Result<void> addAuthExtension(const Config& config,
                                                      CertificateTemplate& tmpl);

// Leaves key encipherment out of `tmpl`'s key usage unless `key` is RSA:
// ECDSA and Ed25519 keys only sign.
void fitKeyUsageToKey(CertificateTemplate& tmpl, const EVP_PKEY* key);

// What `config` would issue apart from validity and serial: subject,
// alternative names, usages and auth group. Logs nothing; the errors are those
// of addAuthExtension.
[[nodiscard]] platform::Result<CertificateTemplate> certificateShape(const Config& config);

// Fills a fresh template from `config` with `now` (less Backdate) as the
// default start and `now` as the start of Expiry, a random 128-bit serial, the
// `san` entries and the auth group. Each failure is logged here once ("Failed
// to parse not before date: …", "Invalid expiry: …", "Failed to generate
// serial number: …", "Error adding auth attribute: …"); a certificate that
// names nothing (empty subject, no alternative names) gets a warning.
[[nodiscard]] platform::Result<CertificateTemplate> newCertificateTemplate(
    const Config& config, std::chrono::system_clock::time_point now);

// Builds and signs a certificate: subject key `pub`, signed by `signer`. With
// `parent` null the certificate is self-signed (issuer = its subject);
// otherwise the issuer is parent's subject exactly as encoded, and `signer`
// must match parent's public key. Refuses unsupported key kinds and DNS names
// that are not ASCII. Logs nothing.
[[nodiscard]] platform::Result<std::vector<uint8_t>> createCertificate(
    const CertificateTemplate& tmpl, X509* parent, EVP_PKEY* pub, EVP_PKEY* signer);

// Refuses a configured signer certificate that cannot sign a certificate
// starting at `start`: not a CA (a version 1 certificate without extensions is
// taken as a legacy root), keyUsage without keyCertSign, or not valid at
// `start`. The error names the file and the reason ("ca.pem expired on ...")
// and is logged as "Unable to load CA cert/key pair: ...". With `warn`, a
// warning when `end` is past the signer's end. A certificate that cannot be
// loaded passes: the engine's loader reports it.
[[nodiscard]] platform::Result<void> checkConfiguredSigner(const Config& config,
                                                           std::chrono::sys_seconds start,
                                                           std::chrono::sys_seconds end, bool warn);

// checkConfiguredSigner for the start that config.StartDate (or `now`) gives,
// without the warning: lets a run refuse before it makes or replaces a key.
[[nodiscard]] platform::Result<void> checkSignerBeforeKeyWork(
    const Config& config, std::chrono::system_clock::time_point now);

// Issues the certificate for `key` through `engine` as `config` describes:
// self-signed, or by the CA named in config.Signer (key decrypted with
// Passphrase when Signer.Encrypted). Returns DER; every failure is logged once
// at error level.
[[nodiscard]] platform::Result<std::vector<uint8_t>> GenerateCertificate(
    const Config& config, EVP_PKEY* key, const Engine& engine = DefaultEngine());

// The same for a key held at `key_path` rather than at config.KeyFile (a new
// key still in its pending file), for engines that read the key from a file.
[[nodiscard]] platform::Result<std::vector<uint8_t>> GenerateCertificate(
    const Config& config, EVP_PKEY* key, const std::string& key_path,
    const Engine& engine = DefaultEngine());

// Writes `der` as a "CERTIFICATE" PEM file at config.CertFile (mode 0400,
// atomically); logs "Failed to save certificate: …" on failure.
[[nodiscard]] platform::Result<void> saveCertificate(const Config& config,
                                                     std::span<const uint8_t> der);

// The same into a pending file of `files`: CertFile is replaced when the set
// is committed, and the commit logs the same message if that rename fails.
[[nodiscard]] platform::Result<void> saveCertificate(const Config& config,
                                                     std::span<const uint8_t> der,
                                                     platform::FileSet& files);

// The text of config.ChainFile for the issued certificate `der`: its PEM
// block, then the PEM block of the signer's certificate (config.Signer.CertFile,
// first block); a self-signed certificate alone. The signer's certificate must
// verify `der`. Errors: the loader's, or "signer certificate PATH did not
// issue the certificate".
[[nodiscard]] platform::Result<std::string> chainFileText(const Config& config,
                                                          std::span<const uint8_t> der);

// When config.ChainFile is set, adds chainFileText (mode 0400) to `files`, so it
// is replaced together with the key and the certificate; logs "Failed to save
// certificate chain: …" on failure.
[[nodiscard]] platform::Result<void> saveChain(const Config& config, std::span<const uint8_t> der,
                                               platform::FileSet& files);

}  // namespace orvane::generator
