// SPDX-License-Identifier: Apache-2.0
#include "run/config_warnings.h"

#include <string>

#include "log/log.h"
#include "run/acme.h"
#include "run/key.h"
#include "x509/san.h"

namespace orvane::run {

using config::AtLine;
using config::Config;

namespace {

// Both paths are needed: a key without a certificate path is only encrypted in place or moved to
// another passphrase, and nothing is issued.
bool issuesCertificate(const Config& c) { return !c.KeyFile.empty() && !c.CertFile.empty(); }

// Keys that only act beside a certificate, set where none is issued.
void warnIgnoredKeys(const Config& config) {
  if (!config.ChainFile.empty() && config.CertFile.empty()) {
    log::Warningf("%schain is ignored: it is written with a certificate, and cert is empty",
                  AtLine(config, "chain"));
  }
  if (config.RenewBefore.set && (config.KeyFile.empty() || config.CertFile.empty())) {
    log::Warningf(
        "%srenewbefore is ignored: it renews a certificate, and it needs both key and cert",
        AtLine(config, "renewbefore"));
  }
  const bool group = !config.Auth.Group.empty();
  const bool dataset = !config.Auth.DatasetID.empty();
  // True when exactly one of the two is set; both or neither stays silent. With only auth.group
  // set, the warning points at the line of auth.group, the key that is present, and names
  // datasetid as the empty one.
  if (issuesCertificate(config) && group != dataset) {
    log::Warningf("%sauth is ignored: auth.%s is set but auth.%s is empty, and it needs both",
                  AtLine(config, group ? "auth.group" : "auth.datasetid"),
                  group ? "group" : "datasetid", group ? "datasetid" : "group");
  }
}

// Settings that give a certificate, or a key, nobody should use.
void warnUnusable(const Config& config) {
  // This empty branch has to come first, or an ACME configuration would be warned about an expiry
  // its CA does not use.
  if (UsesAcme(config)) {
    // The CA decides the lifetime; the acme mapping's own checks say so.
  } else if (config.Expiry == 0) {
    log::Warningf(
        "%sexpiry is 0 hours: the certificate is valid for no time; set expiry in hours "
        "(8760 is a year)",
        AtLine(config, "expiry"));
  } else if (config.Expiry < 0) {
    log::Warningf(
        "%sexpiry is %d hours: the certificate ends before it starts; set expiry in hours "
        "(8760 is a year)",
        AtLine(config, "expiry"), config.Expiry);
  }
  // A reused key is not made from keysize, so it is left out. The range is half open: kMinRSABits
  // warns, kStrongRSABits does not, and smaller sizes get no warning here.
  if (!config.ReuseKey && config.KeyType == config::KeyType::kRSA &&
      config.KeySize >= kMinRSABits && config.KeySize < kStrongRSABits) {
    log::Warningf("%skeysize %d: a %d-bit RSA key is weak; use at least %d (keysize: %d)",
                  AtLine(config, "keysize"), config.KeySize, config.KeySize, kStrongRSABits,
                  kStrongRSABits);
  }
  for (size_t i = 0; i < config.SubjectAltNames.size(); ++i) {
    const std::string& entry = config.SubjectAltNames[i];
    // Empty entries are skipped. The index counts from zero, so the third entry is looked up as
    // san[2].
    if (!entry.empty() && !x509::ParseIPAddress(entry) && !x509::IsHostName(entry)) {
      log::Warningf(
          "%ssan entry \"%s\" is neither an IP address nor a host name: it becomes a DNS "
          "name that no client will match",
          AtLine(config, "san[" + std::to_string(i) + "]"), entry);
    }
  }
}

}  // namespace

// Ignored keys are checked unconditionally because some of them, such as a chain without cert,
// arise only when no certificate is issued.
void WarnAboutConfiguration(const Config& config) {
  warnIgnoredKeys(config);
  if (issuesCertificate(config)) {
    warnUnusable(config);
  }
}

// Reads a count kept by the log rather than the configuration, so it must be called after the
// warnings are written. Two promoted warnings give "2 configuration warning(s) with -strict".
platform::Result<void> RefuseWarnings() {
  const int64_t n = log::PromotedWarnings();
  if (n == 0) {
    return {};
  }
  return platform::Fail(
      platform::Error::New(std::to_string(n) + " configuration warning(s) with -strict"));
}

}  // namespace orvane::run
