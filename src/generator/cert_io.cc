// Issuing a certificate: the template, then the engine signs it; saving it,
// alone or as one file of the run's set.

#include <chrono>

#include "auth/cert.h"
#include "generator/cert.h"
#include "generator/engine.h"
#include "log/log.h"

namespace orvane::generator {

using platform::Fail;
using platform::Result;

Result<std::vector<uint8_t>> GenerateCertificate(const Config& config, EVP_PKEY* key,
                                                 const Engine& engine) {
  // Engines that read the key from a file get config.KeyFile here; a key still in a pending file
  // goes through the overload with its own path.
  return GenerateCertificate(config, key, config.KeyFile, engine);
}

Result<std::vector<uint8_t>> GenerateCertificate(const Config& config, EVP_PKEY* key,
                                                 const std::string& key_path,
                                                 const Engine& engine) {
  // The clock is read once, so the default start and the end of the validity derive from the same
  // instant.
  auto tmpl = newCertificateTemplate(config, std::chrono::system_clock::now());
  if (!tmpl) {
    // Already logged while the template was filled; logging again would give one failure two
    // lines.
    return Fail(tmpl.error());
  }
  return engine.IssueCertificate(*tmpl, config, key, key_path);
}

namespace {
void logSaveError(const platform::Error& err) {
  log::Errorf("Failed to save certificate: %v", err);
}
}  // namespace

Result<void> saveCertificate(const Config& config, std::span<const uint8_t> der) {
  // A set of one file. If the overload fails, the return comes before Commit, so CertFile is not
  // replaced.
  platform::FileSet files;
  if (auto r = saveCertificate(config, der, files); !r) {
    return r;
  }
  return files.Commit();
}

Result<void> saveCertificate(const Config& config, std::span<const uint8_t> der,
                             platform::FileSet& files) {
  if (config.CertFile.empty()) {
    // No target to reserve beside: the PEM writer's own refusal tells why.
    if (auto r = auth::SavePEM(config.CertFile, der, "CERTIFICATE", platform::Secret()); !r) {
      logSaveError(r.error());
      return r;
    }
  }
  // The callback serves the later rename at commit; a failure to reserve is returned at once and
  // logged here instead.
  auto pending = files.Reserve(config.CertFile, logSaveError);
  if (!pending) {
    logSaveError(pending.error());
    return Fail(pending.error());
  }
  // The PEM goes to the pending path, so an existing CertFile stays as it was until the set is
  // committed.
  if (auto r = auth::SavePEM(*pending, der, "CERTIFICATE", platform::Secret()); !r) {
    logSaveError(r.error());
    return r;
  }
  return {};
}

}  // namespace orvane::generator
