// SPDX-License-Identifier: Apache-2.0
#include "issuer/acme/jose.h"

#include <openssl/core_names.h>
#include <openssl/ecdsa.h>
#include <openssl/obj_mac.h>
#include <openssl/params.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <array>

#include "platform/ossl.h"

namespace orvane::issuer::acme {

using platform::Error;
using platform::Fail;

namespace {

// The position of a character is its 6-bit value. decodeChar is the inverse, so the two must
// change together.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Returns 0 to 63, or -1 for anything outside the alphabet, including '+', '/', '=' and white
// space.
int decodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Returns the 32 raw bytes, not hex. They may include NULs, so use the string with its size.
std::string sha256(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> md{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md.data());
  return std::string(reinterpret_cast<const char*>(md.data()), md.size());
}

// A big-number parameter of `key` as unsigned big-endian bytes: `width`
// bytes (left-padded), or its minimal length when `width` is 0.
Result<std::string> bnParam(EVP_PKEY* key, const char* name, int width) {
  // Starting from null makes libcrypto allocate the number. The caller then owns it, so it goes
  // into its holder before anything else can return.
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &raw) != 1) {
    return Fail(platform::OsslError(std::string("reading the key's ") + name));
  }
  platform::BigNum bn(raw);
  // JWK coordinates need the fixed width: one whose top byte is zero would otherwise shrink to 31
  // bytes. RSA numbers need the minimal form: an exponent of 65537 is the bytes 01 00 01, which
  // encode as "AQAB". A number too large for `width` makes the call below return -1.
  const int len = width != 0 ? width : BN_num_bytes(bn.get());
  std::string out(static_cast<size_t>(len), '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), len) != len) {
    return Fail(platform::OsslError(std::string("encoding the key's ") + name));
  }
  return out;
}

bool isP256(EVP_PKEY* key) {
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) !=
      1) {
    // A key without a group name just counts as not P-256, so the failed query should leave
    // nothing in the error queue for a later, unrelated report.
    platform::ClearOsslErrors();
    return false;
  }
  // The same curve goes by either name, depending on where the key comes from.
  return std::string_view(group, len) == "prime256v1" || std::string_view(group, len) == "P-256";
}

// `ec_` picks both the algorithm name and the signature format, so the "alg" in a JWS header
// always agrees with the bytes Sign returns. The JWK is computed once, before construction.
class KeySigner final : public JwsSigner {
 public:
  KeySigner(EVP_PKEY* key, const engine::Engine& engine, json jwk, bool ec)
      : key_(key), engine_(engine), jwk_(std::move(jwk)), ec_(ec) {}

  std::string_view Alg() const override { return ec_ ? "ES256" : "RS256"; }
  const json& Jwk() const override { return jwk_; }

  Result<std::string> Sign(std::string_view input) const override {
    auto sig = engine_.SignSha256(key_, input);
    if (!sig) {
      return Fail(sig.error());
    }
    // The engine's ECDSA signature is DER, while JWS wants R || S. An RSA signature already has
    // the form JWS uses and passes unchanged.
    if (ec_) {
      return EcdsaDerToJose(*sig);
    }
    return std::string(sig->begin(), sig->end());
  }

 private:
  EVP_PKEY* key_;
  const engine::Engine& engine_;
  json jwk_;
  bool ec_;
};

}  // namespace

std::string Base64Url(std::span<const uint8_t> bytes) {
  std::string out;
  // An upper bound that rounds up to whole groups of four. The output is shorter when bytes are
  // left over, as no padding is written.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, which would wrap around for inputs under two
  // bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One leftover byte gives two characters and two give three, with the missing low bits as zeros.
  // "Ma" is 4D 61, which splits into 19, 22 and 4 and encodes as "TWE".
  if (i + 1 == bytes.size()) {
    const uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string Base64Url(std::string_view bytes) {
  return Base64Url({reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
}

Result<Secret> DecodeBase64Url(std::string_view text) {
  // Only trailing '=' is dropped. One in the middle is refused by decodeChar below.
  while (text.ends_with('=')) {
    text.remove_suffix(1);
  }
  // One character beyond a group of four carries 6 bits, too few for a byte, so no encoder
  // produces this length.
  if (text.size() % 4 == 1) {
    return Fail(Error::New("illegal base64url data: length " + std::to_string(text.size())));
  }
  Secret out;
  uint32_t acc = 0;
  int bits = 0;
  // For "TWE": 19 leaves 6 bits; 22 makes 12, so the top 8 come out as 77 ('M') and 4 remain; 4
  // makes 10, giving 97 ('a') with 2 bits left over, which are dropped. Old high bits shift out of
  // `acc` harmlessly, since at most 12 bits are in use at a time.
  for (size_t i = 0; i < text.size(); ++i) {
    const int v = decodeChar(text[i]);
    if (v < 0) {
      // The message gives the position and not the character, so no part of a secret input gets
      // into it.
      return Fail(Error::New("illegal base64url data at input byte " + std::to_string(i)));
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  return out;
}

Result<json> PublicJwk(EVP_PKEY* key) {
  // An EC key on another curve matches neither branch and ends in the error at the bottom.
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_EC && isP256(key)) {
    auto x = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_X, 32);
    auto y = bnParam(key, OSSL_PKEY_PARAM_EC_PUB_Y, 32);
    if (!x || !y) {
      return Fail(!x ? x.error() : y.error());
    }
    return json{{"crv", "P-256"}, {"kty", "EC"}, {"x", Base64Url(*x)}, {"y", Base64Url(*y)}};
  }
  if (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    auto n = bnParam(key, OSSL_PKEY_PARAM_RSA_N, 0);
    auto e = bnParam(key, OSSL_PKEY_PARAM_RSA_E, 0);
    if (!n || !e) {
      return Fail(!n ? n.error() : e.error());
    }
    return json{{"e", Base64Url(*e)}, {"kty", "RSA"}, {"n", Base64Url(*n)}};
  }
  return Fail(Error::New("an ACME account key is ECDSA P-256 or RSA"));
}

Result<std::string> Thumbprint(const json& jwk) {
  // nlohmann's object keeps its members sorted, and dump() adds no white
  // space: the canonical form once the optional members are dropped.
  json required;
  const std::string kty = jwk.value("kty", "");
  // An unknown kty selects an empty list, which the next check turns into an error.
  const auto members = kty == "EC"    ? std::vector<std::string>{"crv", "kty", "x", "y"}
                       : kty == "RSA" ? std::vector<std::string>{"e", "kty", "n"}
                                      : std::vector<std::string>{};
  if (members.empty()) {
    return Fail(Error::New("JWK of unknown kty \"" + kty + "\""));
  }
  for (const std::string& m : members) {
    // The contains test must come first: on a const object, operator[] with a missing key is
    // undefined behaviour.
    if (!jwk.contains(m) || !jwk[m].is_string()) {
      return Fail(Error::New("JWK without \"" + m + "\""));
    }
    // Copying just the required members means that extras such as "alg" or "kid" do not change the
    // thumbprint.
    required[m] = jwk[m];
  }
  return Base64Url(sha256(required.dump()));
}

Result<std::string> EcdsaDerToJose(std::span<const uint8_t> der) {
  // d2i advances this copy of the pointer past what it parsed. Stopping short of the end means
  // trailing bytes, which are refused.
  const unsigned char* p = der.data();
  platform::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size())));
  if (!sig || p != der.data() + der.size()) {
    return Fail(platform::OsslError("reading an ECDSA signature"));
  }
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // DER integers vary in length: a value with its top bit set takes 33 bytes, a small one fewer
  // than 32. Both halves are padded to exactly 32, so S always starts at offset 32. The r and s
  // pointers belong to `sig`.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + 32, 32) != 32) {
    return Fail(Error::New("an ECDSA signature too long for P-256"));
  }
  return out;
}

Result<std::unique_ptr<JwsSigner>> NewKeySigner(EVP_PKEY* key, const engine::Engine& engine) {
  auto jwk = PublicJwk(key);
  if (!jwk) {
    return Fail(jwk.error());
  }
  // PublicJwk has already refused other kinds of key and curve, so EC here means P-256.
  const bool ec = EVP_PKEY_get_base_id(key) == EVP_PKEY_EC;
  return std::make_unique<KeySigner>(key, engine, std::move(*jwk), ec);
}

Result<std::string> FlattenedJws(const JwsSigner& signer, json header, std::string_view payload) {
  // `header` is our own copy, and an "alg" set by the caller is replaced by the signer's.
  header["alg"] = signer.Alg();
  const std::string protected64 = Base64Url(header.dump());
  const std::string payload64 = Base64Url(payload);
  // The signature covers the encoded text, so the same two strings must go into the result. An
  // empty payload encodes to nothing, and the signing input then ends with the dot.
  auto sig = signer.Sign(protected64 + "." + payload64);
  if (!sig) {
    return Fail(sig.error());
  }
  return json{{"protected", protected64}, {"payload", payload64}, {"signature", Base64Url(*sig)}}
      .dump();
}

Result<json> ExternalAccountBinding(std::string_view kid, const Secret& hmac_key,
                                    const json& account_jwk, std::string_view url) {
  const json header{{"alg", "HS256"}, {"kid", kid}, {"url", url}};
  // The payload is the account's public JWK, which ties the CA's external account to this key.
  const std::string input = Base64Url(header.dump()) + "." + Base64Url(account_jwk.dump());
  platform::Mac mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  // A failed fetch leaves `ctx` null too, so the single !ctx test below covers both failures.
  platform::MacCtx ctx(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
  // A writable array, because the OSSL_PARAM constructor takes a non-const char pointer. It must
  // outlive EVP_MAC_init, and the size 0 means that the length is taken from the terminating NUL.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                               OSSL_PARAM_construct_end()};
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  size_t len = 0;
  if (!ctx || EVP_MAC_init(ctx.get(), hmac_key.data(), hmac_key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(input.data()),
                     input.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1) {
    return Fail(platform::OsslError("computing the external account binding"));
  }
  // Base64url text contains no dot, so the first one is the separator, and splitting there returns
  // exactly the parts that were authenticated.
  const auto dot = input.find('.');
  return json{{"protected", input.substr(0, dot)},
              {"payload", input.substr(dot + 1)},
              {"signature", Base64Url(std::span<const uint8_t>(out.data(), len))}};
}

std::string KeyAuthorization(std::string_view token, std::string_view thumbprint) {
  return std::string(token) + "." + std::string(thumbprint);
}

std::string DnsTxtValue(std::string_view key_authorization) {
  // The raw digest is encoded, not its hex form: 32 bytes always give 43 characters.
  return Base64Url(sha256(key_authorization));
}

}  // namespace orvane::issuer::acme
