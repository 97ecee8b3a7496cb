// Issuing a certificate: the template, then the engine signs it.

#include <chrono>

#include "generator/cert.h"
#include "generator/engine.h"

namespace orvane::generator {

using platform::Fail;
using platform::Result;

Result<std::vector<uint8_t>> GenerateCertificate(const Config& config, EVP_PKEY* key,
                                                 const Engine& engine) {
  auto tmpl = newCertificateTemplate(config, std::chrono::system_clock::now());
  if (!tmpl) {
    return Fail(tmpl.error());
  }
  return engine.IssueCertificate(*tmpl, config, key);
}

}  // namespace orvane::generator
