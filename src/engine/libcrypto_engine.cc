// SPDX-License-Identifier: Apache-2.0
// The engine that does every cryptographic step with libcrypto in this
// process, through the PEM layer for key files.

#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <string>

#include "auth/algo.h"
#include "auth/cert.h"
#include "engine/engine.h"
#include "log/log.h"
#include "x509/builder.h"

namespace orvane::engine {

using x509::CertificateTemplate;
using x509::CreateCertificate;

namespace {

using platform::Fail;
using platform::PKey;
using platform::Result;
using platform::Secret;

// Sets the modulus size and the prime count on a fresh context, then generates. `bits` is used as
// given, so the caller must have checked its range beforehand.
Result<PKey> generateRSA(int bits) {
  platform::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  // The order matters: keygen_init puts the context in key generation mode, and the parameter
  // setters fail before it. These calls report failure as zero or a negative value, hence `<= 0`.
  // `raw` receives a key only from the last call, so the failure path has nothing to free.
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    return Fail(platform::OsslError("RSA key generation failed"));
  }
  // The public exponent is libcrypto's default, 65537.
  return PKey(raw);
}

// An ECDSA key on the named curve `curve` ("P-256", "P-384"); the curve is
// recorded by name, so every reader meets the named-curve form.
Result<PKey> generateEC(std::string_view curve) {
  // A string_view need not end in a NUL, and the group name setter takes a C string, so the name
  // is copied first.
  const std::string name(curve);
  platform::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_group_name(ctx.get(), name.c_str()) <= 0 ||
      EVP_PKEY_CTX_set_ec_param_enc(ctx.get(), OPENSSL_EC_NAMED_CURVE) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    return Fail(platform::OsslError("EC key generation on " + name + " failed"));
  }
  return PKey(raw);
}

// Ed25519 has one fixed parameter set, so nothing is configured between init and keygen.
Result<PKey> generateEd25519() {
  platform::PKeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 || EVP_PKEY_keygen(ctx.get(), &raw) <= 0) {
    return Fail(platform::OsslError("Ed25519 key generation failed"));
  }
  return PKey(raw);
}

// Holds no state: each call works from its arguments alone, and the virtuals not overridden here
// keep the base's behaviour, such as accepting every validity.
class LibcryptoEngine final : public Engine {
 public:
  std::string_view StartNotice() const override { return {}; }

  bool SupportsOldPassphraseScheme() const override { return true; }

  // Accepts every request, as GenerateKey has a branch for each of the three kinds.
  Result<void> CheckKeyRequest(const KeyRequest&) const override { return {}; }

  Result<PKey> GenerateKey(const KeyRequest& request) const override {
    switch (request.kind) {
      case KeyRequest::Kind::RSA:
        return generateRSA(request.bits);
      case KeyRequest::Kind::EC:
        return generateEC(request.curve);
      case KeyRequest::Kind::Ed25519:
        return generateEd25519();
    }
    // Reached only when `kind` holds a value outside the enumerators.
    return Fail(platform::Error::New("unsupported key kind"));
  }

  Result<PKey> DecodePrivateKey(const Secret& pem, const Secret& passphrase) const override {
    return auth::LoadKeyPem(auth::PemBytes{pem.view()}, passphrase);
  }

  Result<Secret> EncodePrivateKey(EVP_PKEY* key, const Secret& passphrase) const override {
    return auth::EncodePrivateKeyPEM(key, passphrase);
  }

  Result<Secret> DerivePassphrase(std::string_view enc_key) const override {
    return auth::GenPassphrase(enc_key);
  }

  // Loads the signer's key if there is one, then builds and signs in memory. The subject's key is
  // taken from `key.key`; its PEM text is not needed here.
  Result<std::vector<uint8_t>> IssueCertificate(const CertificateTemplate& tmpl,
                                                const SubjectKey& key,
                                                const Signer* signer) const override {
    // Declared outside the branch so that the loaded key lives until CreateCertificate has signed
    // with it. It stays null for a self-signed certificate.
    PKey ca_key;
    if (signer != nullptr) {
      // A signer's key that is not encrypted is loaded with an empty passphrase, even when the run
      // has one for its own keys.
      const Secret none;
      auto loaded = auth::LoadKeyPem(auth::PemBytes{signer->key_pem.view()},
                                     signer->key_encrypted ? key.passphrase : none);
      if (!loaded) {
        return Fail(
            log::WithLine(loaded.error(), "Unable to load CA cert/key pair: %v", loaded.error()));
      }
      ca_key = std::move(*loaded);
    }
    X509* ca_cert = signer != nullptr ? signer->cert : nullptr;
    // Without a signer the issuer certificate is null and the subject's own key signs.
    auto der = CreateCertificate(tmpl, ca_cert, key.key, ca_key ? ca_key.get() : key.key);
    if (!der) {
      return Fail(log::WithLine(der.error(), "Failed to create certificate: %v", der.error()));
    }
    return der;
  }

  // Signs in two passes: one to learn the buffer size, one to fill it.
  Result<std::vector<uint8_t>> SignSha256(EVP_PKEY* key, std::string_view data) const override {
    platform::MdCtx ctx(EVP_MD_CTX_new());
    size_t len = 0;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    // With a null output buffer EVP_DigestSign only stores the largest possible signature size in
    // `len`.
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &len, in, data.size()) != 1) {
      return Fail(platform::OsslError("signing"));
    }
    std::vector<uint8_t> sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, in, data.size()) != 1) {
      return Fail(platform::OsslError("signing"));
    }
    // A DER ECDSA signature varies in length: on P-256 the buffer is 72 bytes, and a signature of
    // 70 leaves two to cut off. An RSA signature fills its buffer exactly.
    sig.resize(len);
    return sig;
  }

  Result<std::vector<uint8_t>> CreateRequest(const x509::CertificateRequestTemplate& tmpl,
                                             EVP_PKEY* key) const override {
    return x509::CreateCertificateRequest(tmpl, key);
  }
};

}  // namespace

std::unique_ptr<Engine> NewLibcryptoEngine() { return std::make_unique<LibcryptoEngine>(); }

}  // namespace orvane::engine
