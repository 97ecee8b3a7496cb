// SPDX-License-Identifier: Apache-2.0
#pragma once

// The job record of one certificate issued by the `openssl` program: the
// configuration text that carries subject, extensions and alternative names,
// plus the serial, validity and file paths its runs take on the command line.

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/opensslutil/output_check.h"
#include "engine/opensslutil/run.h"
#include "platform/error.h"
#include "platform/secret.h"
#include "x509/template.h"

namespace orvane::engine::opensslutil {

using platform::Result;
using platform::Secret;
using x509::CertificateTemplate;
using x509::Extension;
using x509::IPAddress;
using x509::SubjectName;

// One certificate for the `openssl` runs. Every field is set by NewConfig and
// never changed afterwards; the record holds no secret.
struct Config {
  std::string OpenSSLCnf;      // the complete configuration text
  std::string Extension;       // extension section: "v3_ca" or "req_ext"
  std::string Serial;          // serial number in decimal, "<nil>" when absent
  std::string KeyFile;         // private key of the certificate being issued
  std::string SignerKeyFile;   // CA private key; may be empty
  std::string SignerCertFile;  // CA certificate; empty for a self-signed certificate
  std::string Days;            // validity in whole days, decimal
  bool IsSelfSigned = false;   // exactly when SignerCertFile is empty
  bool EmptySubject = false;   // no subject attribute: the request runs take -subj /

  // A readable multi-line dump of every field, one "Name: value" line each,
  // the configuration text last and indented.
  std::string String() const;

  // Issues the certificate through the openssl program: the configuration
  // text in a private temporary file ("openssl.cnf" + random, removed on
  // every path), self-signed or requested and signed by the CA. `passphrase`
  // opens the key files and goes to each run through a pipe. The key, signer
  // key and signer certificate files are first checked in process (regular
  // files of at most 64 MiB; their read errors unchanged), and the printed
  // certificate must be one DER certificate for `key` that passes `also`
  // (CheckCertificate).
  [[nodiscard]] Result<std::vector<uint8_t>> CreateCertificate(
      const Secret& passphrase, const EVP_PKEY* key, const Runner& run,
      const CertificateCheck& also = {}) const;

 private:
  [[nodiscard]] Result<std::vector<uint8_t>> createSelfSignedCert(
      const std::string& cnf_path, const Secret& passphrase, const EVP_PKEY* key, const Runner& run,
      const CertificateCheck& also) const;
  [[nodiscard]] Result<std::vector<uint8_t>> createSignedCert(const std::string& cnf_path,
                                                              const Secret& passphrase,
                                                              const EVP_PKEY* key,
                                                              const Runner& run,
                                                              const CertificateCheck& also) const;
};

// Renders `tmpl` into a job record: `expiry_hours` gives Days (hours / 24,
// toward zero), `is_client` adds clientAuth to a plain leaf, the key usage of
// a CA or plain leaf comes from tmpl.KeyUsage (none when 0), the alternative
// names turn critical beside an empty subject, the three paths
// are copied unchanged. Values that the configuration syntax would interpret
// are escaped so they reach the certificate exactly as given. Never fails.
Config NewConfig(const CertificateTemplate& tmpl, int64_t expiry_hours, bool is_client,
                 std::string_view key_file, std::string_view signer_key_file,
                 std::string_view signer_cert_file);

// --- Building blocks of NewConfig, exposed for tests. ---

// Section name -> entry lines ("name = value"), in their order. A section
// present with no entries is still written (as a bare header).
using SectionMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// Joins the sections in the fixed order req, req_distinguished_name, req_ext,
// v3_req, v3_ca, alt_names (absent ones skipped): each as "\n[ name ]\n" and
// its lines, each ending in a line feed. Lines are written as given.
std::string buildOpensslCnf(const SectionMap& sections);

// "1.3.6.1.5.5.7.10.4 = DER:00" when `extensions` holds the group attribute
// extension with a value whose first byte is 0x00 (criticality ignored);
// otherwise "".
std::string getClientAuthExtension(const std::vector<Extension>& extensions);

// "name = value" for a non-empty value, nothing for an empty one. A list gives
// its first element under the same rule; later elements are never written.
std::vector<std::string> marshalSubjName(std::string_view name, std::string_view value);
std::vector<std::string> marshalSubjName(std::string_view name,
                                         const std::vector<std::string>& values);

// "kind.i = value" per value, i counting from 0. Names and URIs are written
// as held (escaped where needed), IP addresses as text: dotted decimal for
// IPv4 (also IPv4-mapped), the compressed RFC 5952 form otherwise.
std::vector<std::string> marshalSubjAltNames(std::string_view kind,
                                             const std::vector<std::string>& values);
std::vector<std::string> marshalSubjAltNames(std::string_view kind,
                                             const std::vector<IPAddress>& values);

}  // namespace orvane::engine::opensslutil
