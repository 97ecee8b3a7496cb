// SPDX-License-Identifier: Apache-2.0
#pragma once

// The JOSE pieces an ACME client needs, on libcrypto: base64url, the public
// JWK of an account key and its thumbprint, flattened JWS objects signed
// with ES256 or RS256, and the HS256 external account binding.

#include <openssl/evp.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "engine/engine.h"
#include "platform/error.h"
#include "platform/secret.h"

namespace orvane::issuer::acme {

using nlohmann::json;
using platform::Result;
using platform::Secret;

// Unpadded base64url (RFC 4648 section 5).
std::string Base64Url(std::span<const uint8_t> bytes);
std::string Base64Url(std::string_view bytes);

// Decodes unpadded (or padded) base64url; white space is refused.
[[nodiscard]] Result<Secret> DecodeBase64Url(std::string_view text);

// Signs the JWS signing input with an account key. The in-process signer is
// NewKeySigner; another engine may sign through a program.
class JwsSigner {
 public:
  virtual ~JwsSigner() = default;
  // "ES256" or "RS256".
  virtual std::string_view Alg() const = 0;
  // The public key as a JWK (members in the order of the thumbprint).
  virtual const json& Jwk() const = 0;
  // The JWS signature of `input` (for ES256 the 64 bytes R || S).
  [[nodiscard]] virtual Result<std::string> Sign(std::string_view input) const = 0;
};

// The public JWK of `key`: an ECDSA P-256 key ({"crv","kty","x","y"}) or an
// RSA key ({"e","kty","n"}). Error for any other kind.
[[nodiscard]] Result<json> PublicJwk(EVP_PKEY* key);

// The RFC 7638 thumbprint of `jwk`: base64url of SHA-256 over its required
// members in lexical order without white space.
[[nodiscard]] Result<std::string> Thumbprint(const json& jwk);

// An ES256 signature in DER (as libcrypto and the openssl program make it)
// as the 64 bytes R || S of JWS.
[[nodiscard]] Result<std::string> EcdsaDerToJose(std::span<const uint8_t> der);

// A signer over `key` through `engine` (both borrowed; they must outlive the
// signer): in FIPS mode the openssl program signs.
[[nodiscard]] Result<std::unique_ptr<JwsSigner>> NewKeySigner(EVP_PKEY* key,
                                                              const engine::Engine& engine);

// The flattened JWS of `payload` (empty: POST-as-GET) under `header`, to
// which "alg" is added, signed by `signer`.
[[nodiscard]] Result<std::string> FlattenedJws(const JwsSigner& signer, json header,
                                               std::string_view payload);

// The external account binding of newAccount: a JWS with HS256 under
// `hmac_key` over the account's JWK, with the key identifier `kid` and `url`.
// The MAC runs in this process (EVP_MAC), whatever engine the run uses.
[[nodiscard]] Result<json> ExternalAccountBinding(std::string_view kid, const Secret& hmac_key,
                                                  const json& account_jwk, std::string_view url);

// The key authorization of `token`: token "." thumbprint.
std::string KeyAuthorization(std::string_view token, std::string_view thumbprint);

// The dns-01 TXT value: base64url(SHA-256(key authorization)).
std::string DnsTxtValue(std::string_view key_authorization);

}  // namespace orvane::issuer::acme
