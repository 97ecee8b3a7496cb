// SPDX-License-Identifier: Apache-2.0
#include "auth/cert.h"

#include <openssl/objects.h>

#include <utility>

#include "auth/pemutil/decode.h"
#include "auth/pemutil/internal.h"
#include "platform/fs.h"

namespace orvane::auth {

using platform::Fail;

Result<platform::PKey> LoadKeyPem(PemInput input, const Secret& passphrase) {
  Result<pemutil::DecodedPEM> decoded = pemutil::NewDecodedPEM(std::move(input));
  if (!decoded) {
    return Fail(decoded.error());
  }
  return decoded->AsSigner(passphrase);
}

Result<platform::X509Ptr> LoadCertPem(PemInput input) {
  Result<pemutil::DecodedPEM> decoded = pemutil::NewDecodedPEM(std::move(input));
  if (!decoded) {
    return Fail(decoded.error());
  }
  return decoded->AsCert();
}

Result<KeyCertPair> LoadKeyCertPair(const std::string& key_path, const std::string& cert_path,
                                    const Secret& passphrase) {
  Result<platform::PKey> key = LoadKeyPem(FilePath{key_path}, passphrase);
  if (!key) {
    return Fail(key.error());
  }
  Result<platform::X509Ptr> cert = LoadCertPem(FilePath{cert_path});
  if (!cert) {
    return Fail(cert.error());
  }
  return KeyCertPair{std::move(*key), std::move(*cert)};
}

Result<Secret> ReadPemFile(const std::string& path) {
  auto contents = platform::ReadSecretFileBounded(
      path, {.max_bytes = pemutil::kMaxPemFileBytes, .regular_only = true});
  if (!contents) {
    return Fail(platform::Wrap(pemutil::ErrReadFile, contents.error()));
  }
  return contents;
}

Result<bool> IsKeyFileEncrypted(const std::string& path) {
  return pemutil::IsKeyFileEncrypted(path);
}

Result<bool> IsKeyPemEncrypted(const Secret& pem, const std::string& path) {
  return pemutil::IsKeyEncrypted(PemBytes{pem.view()}, path);
}

Result<void> CheckKeyKind(EVP_PKEY* key) { return pemutil::CheckKeyKind(key); }

int KeyCurveNid(const EVP_PKEY* key) {
  char group[80] = {};
  size_t len = 0;
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
      EVP_PKEY_get_group_name(key, group, sizeof group, &len) != 1) {
    platform::ClearOsslErrors();
    return NID_undef;
  }
  return platform::AllowedCurveNid(group);
}

}  // namespace orvane::auth
