// SPDX-License-Identifier: Apache-2.0
#include "auth/cert.h"
#include "auth/pemutil/encode.h"
#include "auth/pemutil/internal.h"

namespace orvane::auth {

Result<void> SavePrivateKeyPEM(const std::string& path, EVP_PKEY* key, const Secret& passphrase) {
  auto file = pemutil::NewPkiFile(key, passphrase, "PRIVATE KEY");
  if (!file) {
    return platform::Fail(file.error());
  }
  return file->Save(path);
}

Result<Secret> EncodePrivateKeyPEM(EVP_PKEY* key, const Secret& passphrase) {
  auto file = pemutil::NewPkiFile(key, passphrase, "PRIVATE KEY");
  if (!file) {
    return platform::Fail(file.error());
  }
  return file->Encode();
}

Result<void> SavePEM(const std::string& path, std::span<const uint8_t> der, std::string_view label,
                     const Secret& passphrase) {
  auto file = pemutil::NewPkiFile(der, passphrase, label);
  if (!file) {
    return platform::Fail(file.error());
  }
  return file->Save(path);
}

std::string CertificatePemText(std::span<const uint8_t> der) {
  // A certificate is public: the text leaves the self-cleansing buffer.
  const pemutil::Block block{"CERTIFICATE", {}, Secret(der)};
  return std::string(pemutil::EncodeBlock(block).view());
}

}  // namespace orvane::auth
