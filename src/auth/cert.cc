#include "auth/cert.h"

#include <utility>

#include "auth/pemutil/decode.h"

namespace orvane::auth {

using platform::Fail;

Result<platform::PKey> LoadKeyPem(pemutil::PemInput input, const Secret& passphrase) {
  Result<pemutil::DecodedPEM> decoded = pemutil::NewDecodedPEM(std::move(input));
  if (!decoded) {
    return Fail(decoded.error());
  }
  return decoded->AsSigner(passphrase);
}

Result<platform::X509Ptr> LoadCertPem(pemutil::PemInput input) {
  Result<pemutil::DecodedPEM> decoded = pemutil::NewDecodedPEM(std::move(input));
  if (!decoded) {
    return Fail(decoded.error());
  }
  return decoded->AsCert();
}

Result<KeyCertPair> LoadKeyCertPair(const std::string& key_path, const std::string& cert_path,
                                    const Secret& passphrase) {
  Result<platform::PKey> key = LoadKeyPem(pemutil::FilePath{key_path}, passphrase);
  if (!key) {
    return Fail(key.error());
  }
  Result<platform::X509Ptr> cert = LoadCertPem(pemutil::FilePath{cert_path});
  if (!cert) {
    return Fail(cert.error());
  }
  return KeyCertPair{std::move(*key), std::move(*cert)};
}

}  // namespace orvane::auth
