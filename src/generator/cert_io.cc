// Issuing a certificate: the template, then self-signed or by the CA loaded
// from the configured files.

#include <chrono>

#include "auth/cert.h"
#include "generator/cert.h"
#include "generator/fips.h"
#include "generator/opensslutil/config.h"
#include "log/log.h"

namespace orvane::generator {

using platform::Fail;
using platform::Result;

Result<std::vector<uint8_t>> GenerateCertificate(const Config& config, EVP_PKEY* key) {
  auto tmpl = newCertificateTemplate(config, std::chrono::system_clock::now());
  if (!tmpl) {
    return Fail(tmpl.error());
  }

  // In FIPS mode the openssl program issues the certificate; `key` is not used.
  if (FipsMode()) {
    auto job = opensslutil::NewConfig(*tmpl, config.Expiry, config.IsClient, config.KeyFile,
                                      config.Signer.KeyFile, config.Signer.CertFile);
    log::Info("Generated openssl.cnf:", job.OpenSSLCnf);
    return job.CreateCertificate(config.Passphrase);
  }

  // Only the CA certificate path decides: a certificate without a key path
  // goes to the loader, which refuses it.
  auth::KeyCertPair ca;
  if (!config.Signer.CertFile.empty()) {
    const platform::Secret none;
    auto pair = auth::LoadKeyCertPair(config.Signer.KeyFile, config.Signer.CertFile,
                                      config.Signer.Encrypted ? config.Passphrase : none);
    if (!pair) {
      log::Errorf("Unable to load CA cert/key pair: %v", pair.error());
      return Fail(pair.error());
    }
    ca = std::move(*pair);
  }
  EVP_PKEY* signer = ca.cert ? ca.key.get() : key;
  auto der = createCertificate(*tmpl, ca.cert.get(), key, signer);
  if (!der) {
    log::Errorf("Failed to create certificate: %v", der.error());
    return Fail(der.error());
  }
  return der;
}

}  // namespace orvane::generator
