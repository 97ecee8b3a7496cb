// SPDX-License-Identifier: Apache-2.0
// The JOSE pieces of the ACME client against published vectors and an
// independent implementation (python's cryptography verifies our JWS
// signatures, thumbprints and EAB MAC), and the parsing of what a CA sends
// back (Link, Retry-After, problem documents).
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>

#include "issuer/acme/client.h"
#include "issuer/acme/jose.h"
#include "platform/ossl.h"
#include "support/keys.h"
#include "support/run_tool.h"

namespace orvane::issuer::acme {
namespace {

using testing::RunPython;

// Each case runs both ways, so the encoder and the decoder are held to the same text. The lengths
// from 0 to 6 bytes cover every remainder modulo 3, and "f" giving "Zg" shows that no "=" padding
// is written.
TEST(AcmeJoseTest, Base64UrlMatchesTheStandardVectors) {
  // The last pair reaches the two letters that differ from plain base64: fb ff splits into the
  // six-bit groups 62, 63 and 60, the last filled up with two zero bits, which gives "-", "_" and
  // "8".
  const std::pair<std::string, std::string> kCases[] = {
      {"", ""},           {"f", "Zg"},          {"fo", "Zm8"},          {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff", "-_8"},
  };
  for (const auto& [raw, encoded] : kCases) {
    EXPECT_EQ(Base64Url(raw), encoded);
    auto back = DecodeBase64Url(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(back->view(), raw);
  }
  // A lone character carries six bits, too few for a byte. "+" and "/" belong to the other base64
  // alphabet, and a space or a trailing line feed is refused rather than skipped.
  for (const char* bad : {"a", "ab+c", "ab/c", "ab c", "Zm9v\n"}) {
    EXPECT_FALSE(DecodeBase64Url(bad)) << bad;
  }
}

// The example of RFC 7638 section 3.1; members outside the required ones
// do not count.
TEST(AcmeJoseTest, ThumbprintOfThePublishedExample) {
  // The alg and kid members are here to be left out: for an RSA key only e, kty and n enter the
  // hash, so the thumbprint stays the same whatever else the JWK carries.
  const json jwk = {
      {"kty", "RSA"},
      {"n",
       "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_"
       "BJECPebWKRXjBZCiFV4n3oknjhMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_"
       "FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQvRL5hajrn1n91CbOpbISD08qNLyrdkt-"
       "bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKnqDKgw"},
      {"e", "AQAB"},
      {"alg", "RS256"},
      {"kid", "2011-04-29"}};
  auto t = Thumbprint(jwk);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*t, "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
  // A key type without a supported member list is an error even when its own member is present,
  // and so is an EC key that lacks y. Neither is hashed from what happens to be there.
  EXPECT_FALSE(Thumbprint(json{{"kty", "oct"}, {"k", "AA"}}));
  EXPECT_FALSE(Thumbprint(json{{"kty", "EC"}, {"crv", "P-256"}, {"x", "AA"}}));
}

// The memory BIO owns the bytes that data points to and they carry no terminating NUL, so the
// string is built with the explicit length, before the BIO is freed on return.
std::string publicPem(EVP_PKEY* key) {
  platform::Bio bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PUBKEY(bio.get(), key);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// python verifies the flattened JWS with the public key alone, rebuilds
// the JWK from the key's numbers and checks the thumbprint.
constexpr char kVerifyJws[] = R"(
import base64, hashlib, json, sys
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec, padding, utils
def d(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
def e(b): return base64.urlsafe_b64encode(b).rstrip(b"=").decode()
key = serialization.load_pem_public_key(sys.argv[1].encode())
jws = json.loads(sys.argv[2]); thumb = sys.argv[3]
header = json.loads(d(jws["protected"]))
signing_input = (jws["protected"] + "." + jws["payload"]).encode()
sig = d(jws["signature"])
if isinstance(key, ec.EllipticCurvePublicKey):
    assert header["alg"] == "ES256" and len(sig) == 64
    r, s = int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big")
    key.verify(utils.encode_dss_signature(r, s), signing_input, ec.ECDSA(hashes.SHA256()))
    n = key.public_numbers()
    jwk = {"crv": "P-256", "kty": "EC", "x": e(n.x.to_bytes(32, "big")), "y": e(n.y.to_bytes(32, "big"))}
else:
    assert header["alg"] == "RS256"
    key.verify(sig, signing_input, padding.PKCS1v15(), hashes.SHA256())
    n = key.public_numbers()
    jwk = {"e": e(n.e.to_bytes((n.e.bit_length() + 7) // 8, "big")), "kty": "RSA",
           "n": e(n.n.to_bytes((n.n.bit_length() + 7) // 8, "big"))}
assert header["jwk"] == jwk, (header["jwk"], jwk)
canon = json.dumps(jwk, sort_keys=True, separators=(",", ":")).encode()
assert e(hashlib.sha256(canon).digest()) == thumb
assert d(jws["payload"]) == b'{"a":1}'
print("ok")
)";

// Both engines: in process, and the openssl program (FIPS mode).
TEST(AcmeJoseTest, SignaturesVerifyInAnIndependentImplementation) {
  const auto in_process = engine::NewLibcryptoEngine();
  const auto program = engine::NewOpensslEngine();
  // All four pairs of engine and key go through the same script. It chooses between ES256 and
  // RS256 by the type of the key it loads from the PEM, and then requires the header to name that
  // algorithm.
  for (const engine::Engine* engine : {in_process.get(), program.get()})
    for (EVP_PKEY* key : {testing::SharedEcKey(), testing::SharedRsaKey()}) {
      auto signer = NewKeySigner(key, *engine);
      ASSERT_TRUE(signer) << signer.error().Text();
      // Several signatures: an R or S with leading zero bytes must still be
      // 32 bytes wide.
      for (int i = 0; i < (engine == in_process.get() ? 8 : 2); ++i) {
        // The header passed in has no alg, yet the script demands one, so FlattenedJws has to add
        // it from the signer. The payload is given as text because the script compares its decoded
        // bytes exactly, not as parsed JSON.
        auto jws =
            FlattenedJws(**signer, json{{"jwk", (*signer)->Jwk()}, {"nonce", "n"}}, R"({"a":1})");
        ASSERT_TRUE(jws) << jws.error().Text();
        auto thumb = Thumbprint((*signer)->Jwk());
        ASSERT_TRUE(thumb);
        // The arguments arrive as sys.argv[1] to [3]: PEM, JWS, thumbprint. "ok" is printed only
        // after every assert has held; otherwise the output stays empty and the traceback is in
        // r.err.
        auto r = RunPython(kVerifyJws, {publicPem(key), *jws, *thumb});
        EXPECT_EQ(r.out, "ok\n") << r.err;
      }
    }
  // An Ed25519 key is turned away when the signer is made, before anything could be signed with
  // it.
  EXPECT_FALSE(NewKeySigner(testing::SharedEd25519Key(), *in_process));
}

TEST(AcmeJoseTest, ExternalAccountBindingIsAnHs256MacOverTheAccountKey) {
  // The key is printable text because it also travels as a program argument, where a NUL byte
  // would end it, and python's encode() must give back the same 32 bytes.
  const platform::Secret key(std::string_view("a secret hmac key of 32 bytes..."));
  // The coordinates decode to three bytes each and are no real P-256 point. The binding carries
  // the JWK as data only and needs no usable key.
  const json jwk = {{"crv", "P-256"}, {"kty", "EC"}, {"x", "AAAA"}, {"y", "BBBB"}};
  auto eab = ExternalAccountBinding("kid-1", key, jwk, "https://ca.test/new-account");
  ASSERT_TRUE(eab);
  // Header and payload are compared as parsed JSON, so member order is free, but an extra member
  // such as a nonce would fail. The MAC is checked over the encoded text as sent, joined by a dot.
  auto r = RunPython(R"(
import base64, hashlib, hmac, json, sys
def d(s): return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))
eab = json.loads(sys.argv[1])
h = json.loads(d(eab["protected"]))
assert h == {"alg": "HS256", "kid": "kid-1", "url": "https://ca.test/new-account"}, h
assert json.loads(d(eab["payload"])) == {"crv": "P-256", "kty": "EC", "x": "AAAA", "y": "BBBB"}
mac = hmac.new(sys.argv[2].encode(), (eab["protected"] + "." + eab["payload"]).encode(), hashlib.sha256)
assert hmac.compare_digest(mac.digest(), d(eab["signature"]))
print("ok")
)",
                     {eab->dump(), std::string(key.view())});
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

TEST(AcmeJoseTest, DnsValueIsTheDigestOfTheKeyAuthorization) {
  // base64url(SHA-256("token.thumb")), computed independently with
  // `printf %s token.thumb | openssl dgst -sha256 -binary | basenc --base64url`.
  EXPECT_EQ(KeyAuthorization("token", "thumb"), "token.thumb");
  // The raw 32-byte digest is encoded, not its hex form, which gives 43 characters without
  // padding.
  EXPECT_EQ(DnsTxtValue("token.thumb"), "lCdftpJCXapaZHkBGIZbcubeKW8RmA0jSG_aZN01zbU");
}

TEST(AcmeResponseTest, LinksRetryAfterAndProblems) {
  // The link header comes twice, and its second value holds two links, one with a space before rel
  // and one without. All of these forms have to be split correctly.
  HttpResponse resp{
      .status = 403,
      .body = R"({"type": "urn:ietf:params:acme:error:rejectedIdentifier",
                      "detail": "two names refused",
                      "subproblems": [
                        {"type": "urn:ietf:params:acme:error:rejectedIdentifier",
                         "detail": "blocked", "identifier": {"type": "dns", "value": "a.test"}},
                        {"type": "urn:ietf:params:acme:error:caa",
                         "detail": "CAA forbids", "identifier": {"type": "dns", "value": "b.test"}}]})",
      .headers = {
          {"link", R"(<https://ca.test/cert/1/1>;rel="alternate")"},
          {"link",
           R"(<https://ca.test/dir>;rel="index", <https://ca.test/cert/1/2>; rel="alternate")"},
          {"retry-after", "120"}}};
  // Matches are gathered across both headers in the order received, and the index link standing
  // between the two alternates is passed over.
  EXPECT_EQ(resp.Links("alternate"),
            (std::vector<std::string>{"https://ca.test/cert/1/1", "https://ca.test/cert/1/2"}));
  EXPECT_EQ(resp.Links("index"), (std::vector<std::string>{"https://ca.test/dir"}));
  // The given context, the status, the type and the detail make up the error's text. Each
  // subproblem becomes a line of its own that starts with the name it concerns.
  const platform::Error err = ProblemError("POST https://ca.test/order", resp);
  EXPECT_EQ(err.Text(),
            "POST https://ca.test/order: 403 urn:ietf:params:acme:error:rejectedIdentifier: two "
            "names refused");
  EXPECT_EQ(err.Lines(), (std::vector<std::string>{
                             "a.test: urn:ietf:params:acme:error:rejectedIdentifier: blocked",
                             "b.test: urn:ietf:params:acme:error:caa: CAA forbids"}));

  // A fixed clock makes the date forms exact: 22:14:20 lies 60 seconds after it.
  const auto now = std::chrono::system_clock::from_time_t(1700000000);  // 2023-11-14 22:13:20
  EXPECT_EQ(RetryAfter("120", now), std::chrono::seconds(120));
  EXPECT_EQ(RetryAfter("Tue, 14 Nov 2023 22:14:20 GMT", now), std::chrono::seconds(60));
  // This date is 800 seconds in the past and gives zero, never a negative wait.
  EXPECT_EQ(RetryAfter("Tue, 14 Nov 2023 22:00:00 GMT", now), std::chrono::seconds(0));
  // An empty or unreadable value gives no duration at all, which a caller can tell apart from a
  // wait of zero.
  EXPECT_EQ(RetryAfter("", now), std::nullopt);
  EXPECT_EQ(RetryAfter("soon", now), std::nullopt);
}

}  // namespace
}  // namespace orvane::issuer::acme
