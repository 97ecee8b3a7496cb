// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/secret.h"

namespace orvane::config {

// Bounds of the alternative-name list, whatever the document's size.
inline constexpr size_t kMaxSanEntries = 100000;
inline constexpr size_t kMaxSanBytes = size_t{16} << 20;
// Longest common name, organisation, unit and dataset ID, in characters (the
// upper bounds of RFC 5280); locality and province may have twice as many.
inline constexpr size_t kMaxNameChars = 64;
inline constexpr size_t kMaxPlaceNameChars = 128;

// The certificate's subject name; YAML keys are the attribute abbreviations.
struct Subject {
  std::string Country;             // C
  std::string Organization;        // O
  std::string OrganizationalUnit;  // OU
  std::string Locality;            // L
  std::string Province;            // ST
  std::string CommonName;          // CN
};

// The certificate authority that signs; no CertFile means self-signed.
struct Signer {
  std::string CertFile;    // cert
  std::string KeyFile;     // key
  bool Encrypted = false;  // encrypted: the CA key is under the run's passphrase
};

// The holder's attribute group; effective only when both members are set.
struct Auth {
  std::string Group;      // group
  std::string DatasetID;  // datasetid
};

// An ACME CA that issues the certificate; no Directory means none.
struct Acme {
  std::string Directory;             // directory: the https URL of the CA's directory
  std::string Roots;                 // roots: trust for the CA's TLS; empty: the system store
  std::string AccountKey;            // accountkey: made on first use, encrypted like key
  std::string Email;                 // email
  bool AgreeTOS = false;             // agreetos
  std::string EabKid;                // eabkid
  std::string EabHmacFile;           // eabhmacfile: the base64url HMAC key
  std::string Challenge;             // challenge: http-01 (default) or dns-01
  std::string Listen;                // listen: the http-01 responder's address
  std::string Webroot;               // webroot: http-01 through token files
  std::vector<std::string> DnsHook;  // dnshook: dns-01 through this argv
  std::string PreferredChain;        // preferredchain: top issuer CN of the chain
  // Not a key: the file beside the account key that keeps the account URL
  // and its directory (AccountKey + ".url"), set when AccountKey is.
  std::string AccountState;
};

// The kind of key new-key mode generates. RSA takes its size from KeySize;
// the others have a fixed size and need KeySize 0. RSA comes first, so a
// value-initialised KeyType is RSA.
enum class KeyType { kRSA, kECDSAP256, kECDSAP384, kEd25519 };

// The configuration spelling of `type` ("rsa", "ecdsa-p256", ...).
std::string_view KeyTypeName(KeyType type);

// The key type a configuration value names; nullopt for any other text.
std::optional<KeyType> ParseKeyType(std::string_view name);

// When a certificate on disk is due for renewal: a period before it ends, or
// a share of its own lifetime. Unset: every run issues anew.
struct RenewalWindow {
  bool set = false;
  bool is_percent = false;
  int64_t seconds = 0;    // the period form
  double percent = 0;     // the share form, 0 to 100
  std::string text = {};  // as log lines show it: "720h", "1h30m", "33%"
};

// The whole configuration of a run, decoded from one YAML document.
// A run reads it and never writes it: what a run derives (the passphrase
// among it) it keeps in inputs of its own. Passphrase is for programs that
// keep the derived passphrase here (SetPassphrase, GenerateEncryptedPEMKey).
struct Config {
  std::string EncKeyFile;                    // enckeyfile
  bool IsCA = false;                         // isca
  bool IsClient = false;                     // isclient
  std::string CertFile;                      // cert
  std::string ChainFile;                     // chain: certificate, then its signer's
  std::string KeyFile;                       // key
  std::string StartDate;                     // startdate
  int64_t Expiry = 0;                        // expiry, hours
  int64_t Backdate = 0;                      // backdate, seconds: notBefore this far back
  int64_t KeySize = 0;                       // keysize, bits
  config::KeyType KeyType{};                 // keytype (kRSA)
  bool SkipKeyEncryption = false;            // skipkeyencryption
  config::Subject Subject;                   // subject
  std::vector<std::string> SubjectAltNames;  // san
  config::Signer Signer;                     // signer
  std::string PassphraseFile;                // passphrasefile
  platform::Secret Passphrase;               // derived, never configured
  bool UpdateKeyPassphrase = false;          // updatekeypassphrase
  bool ReuseKey = false;                     // reusekey
  config::Auth Auth;                         // auth
  RenewalWindow RenewBefore;                 // renewbefore
  std::string OldEncKeyFile;                 // oldenckeyfile: the one before a rotation
  std::vector<std::string> OnChange;         // onchange: a program and its arguments
  int64_t OnChangeTimeout = 120;             // onchangetimeout, seconds
  std::string Owner;                         // owner: a user name or id
  std::string Group;                         // group: a group name or id
  std::optional<uint32_t> Mode;              // mode of every file written, octal
  // The line of each key as decoded ("expiry", "subject.CN", "san[2]" for an
  // entry), for messages about the configuration; empty for a Config made in code.
  std::map<std::string, int, std::less<>> key_lines = {};
  config::Acme Acme;  // acme
};

// "config: line 7: " for the key `key` of `config`, "" when its line is unknown.
std::string AtLine(const Config& config, std::string_view key);

// What a file the configuration names is to the run; run_files.h has one row
// for each.
enum class FileRole {
  kEncKey,
  kPassphrase,
  kKey,
  kCert,
  kChain,
  kSignerCert,
  kSignerKey,
  kOldEncKey,
  kAcmeAccountKey,
  kAcmeAccountState,
  kAcmeRoots,
  kAcmeEabHmac,
};

// A key that DecodeConfig does not know, as it stands in the document.
struct UnknownKey {
  int line = 0;            // 1-based line of the key
  std::string section;     // "" at the top level, else "subject", "signer", "auth" or "acme"
  std::string key;         // as written
  std::string suggestion;  // the known key it resembles; empty when none
};

// Something in the document that decodes but is probably not what was meant:
// a key given twice in one mapping, or settings under which a rerun can never
// find its certificate current. `text` is the whole line, from "config: line N: ".
struct ConfigWarning {
  enum class Kind { kDuplicateKey, kNeverCurrent };
  Kind kind = Kind::kDuplicateKey;
  int line = 0;
  std::string text = {};
};

// What a decode found besides the values: the unknown keys and the warnings,
// each in document order.
struct DecodeNotes {
  std::vector<UnknownKey> unknown;
  std::vector<ConfigWarning> warnings;
};

// Decodes the first YAML document of `yaml` over `config` (members not named
// keep their values). The error names the line and value of every bad key,
// or the line and problem of a syntax error.
[[nodiscard]] platform::Result<void> DecodeConfig(std::string_view yaml, Config& config);
// Same; every key that is not known at its level is appended to `unknown`, in
// document order (a node reached through several aliases once).
[[nodiscard]] platform::Result<void> DecodeConfig(std::string_view yaml, Config& config,
                                                  std::vector<UnknownKey>& unknown);
// Same; the unknown keys and the warnings go to `notes`.
[[nodiscard]] platform::Result<void> DecodeConfig(std::string_view yaml, Config& config,
                                                  DecodeNotes& notes);

// The known key in `known` that `key` most resembles: the same letters in
// another case, or at most two edits away (insert, delete, substitute or swap
// two neighbours, letter case ignored), but never more edits than the known
// key has letters less one. Fewest edits win, then table order. Empty when
// nothing qualifies.
std::string SuggestKey(std::string_view key, const std::vector<std::string_view>& known);

// The line for an unknown key: `config: line 7: unknown key "isCA" ignored;
// did you mean "isca"?` ("... in subject ignored ..." for a nested key; no
// question without a suggestion). With `strict` the word "ignored" is left out.
std::string DescribeUnknownKey(const UnknownKey& key, bool strict = false);

// Success unless `type` has a fixed size and `key_size` is not 0; the error
// names both keys: "keysize must be absent or 0 with keytype ecdsa-p256, not 2048".
[[nodiscard]] platform::Result<void> CheckKeyTypeAndSize(KeyType type, int64_t key_size);

// A mapping of the configuration: the document itself or one of its records.
enum class ConfigLevel { kTop, kSubject, kSigner, kAuth, kAcme };

// The keys DecodeConfig reads at `level`, in the order of the record's members;
// every other key there is ignored.
std::vector<std::string_view> ConfigKeyNames(ConfigLevel level);

}  // namespace orvane::config
