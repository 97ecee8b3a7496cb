// SPDX-License-Identifier: Apache-2.0
// What the openssl program prints is trusted only when it is what was asked
// for: the kind, size and curve of a new key, and the very key given to
// pkcs8, under the passphrase given.
#include "engine/opensslutil/output_check.h"

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>

#include <string>

#include "platform/ossl.h"
#include "support/keys.h"

namespace orvane::engine::opensslutil {
namespace {

// `key` as PKCS#8 PEM, encrypted (AES-256-CBC) when `passphrase` is not empty.
std::string Pkcs8Pem(EVP_PKEY* key, std::string_view passphrase = {}) {
  platform::Bio bio(BIO_new(BIO_s_mem()));
  // A null cipher makes OpenSSL write a plain "PRIVATE KEY" block; with a cipher it writes
  // "ENCRYPTED PRIVATE KEY". The CheckPkcs8 cases rely on that difference.
  const EVP_CIPHER* cipher = passphrase.empty() ? nullptr : EVP_aes_256_cbc();
  // EXPECT is used because ASSERT returns without a value and does not compile in a function that
  // returns a string. The passphrase goes in with its length, so the view needs no terminating
  // NUL.
  EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key, cipher, passphrase.data(),
                                          static_cast<int>(passphrase.size()), nullptr, nullptr),
            1);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the bytes are copied into the result before `bio`
  // is freed on return.
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

TEST(CheckGeneratedKeyTest, OnlyTheKeyAskedForPasses) {
  // The table below stores raw pointers, so this owner has to stay alive until the loop is done.
  platform::PKey p384(EVP_EC_gen("P-384"));
  ASSERT_TRUE(p384);
  EVP_PKEY* rsa = testing::SharedRsaKey();
  EVP_PKEY* p256 = testing::SharedEcKey();
  const std::string printed = "failed to generate key: openssl genpkey printed ";
  const std::string not_rsa = " that is not the RSA key of 1024 bits asked for";
  // A row asks for RSA with a nonzero `bits` and an empty `curve`, or for EC with `bits` 0 and a
  // curve name. A refused RSA request reports the size of the key it got, so P-256 and Ed25519
  // both read "256 bits"; a refused EC request names only the curve wanted.
  const struct {
    const char* name;
    EVP_PKEY* key;
    int bits;
    const char* curve;
    std::string error;  // empty: accepted
  } kCases[] = {
      {"RSA of the size", rsa, 1024, "", ""},
      {"RSA of another size", rsa, 2048, "",
       printed + "a key of 1024 bits that is not the RSA key of 2048 bits asked for"},
      {"EC for RSA", p256, 1024, "", printed + "a key of 256 bits" + not_rsa},
      {"Ed25519 for RSA", testing::SharedEd25519Key(), 1024, "",
       printed + "a key of 256 bits" + not_rsa},
      {"P-256", p256, 0, "P-256", ""},
      {"P-384", p384.get(), 0, "P-384", ""},
      {"P-384 for P-256", p384.get(), 0, "P-256",
       printed + "a key that is not the EC key on P-256 asked for"},
      {"P-256 for P-384", p256, 0, "P-384",
       printed + "a key that is not the EC key on P-384 asked for"},
      {"RSA for P-256", rsa, 0, "P-256",
       printed + "a key that is not the EC key on P-256 asked for"},
      {"Ed25519 for P-256", testing::SharedEd25519Key(), 0, "P-256",
       printed + "a key that is not the EC key on P-256 asked for"},
      {"two keys", rsa, 1024, "", printed + "more than one PKCS#8 key"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::string pem = Pkcs8Pem(c.key);
    // The first block alone would be accepted, as the first row shows, so the refusal comes from
    // the second key appended here.
    if (std::string_view(c.name) == "two keys") {
      pem += Pkcs8Pem(p256);
    }
    auto key = CheckGeneratedKey(pem, c.bits, c.curve);
    if (c.error.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().Text();
      // EVP_PKEY_eq can also return negative values for keys it cannot compare, and those would
      // count as true in a plain boolean check.
      EXPECT_EQ(EVP_PKEY_eq(key->get(), c.key), 1);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().Text(), c.error);
    }
  }
}

TEST(CheckPkcs8Test, OnlyTheGivenKeyUnderThePassphrasePasses) {
  EVP_PKEY* key = testing::SharedRsaKey();
  const Secret pass(std::string_view("right"));
  const std::string encrypt = "failed to encrypt private key: ";
  // A null `passphrase` means that none applies. The same key printed twice is refused just like a
  // truncated block, and a plain key is refused when a passphrase was given, even though it is the
  // right key.
  const struct {
    const char* name;
    std::string pem;
    const Secret* passphrase;
    std::string error;         // empty: accepted
    // Defaults to false so that rows with an exact message can leave it out.
    bool then_reason = false;  // the PEM layer's reason follows `error`
  } kCases[] = {
      {"plain, no passphrase", Pkcs8Pem(key), nullptr, ""},
      {"encrypted under the passphrase", Pkcs8Pem(key, "right"), &pass, ""},
      {"another key", Pkcs8Pem(testing::SharedOtherRsaKey(), "right"), &pass,
       encrypt + "the key openssl pkcs8 printed is not the key it was given"},
      {"under another passphrase", Pkcs8Pem(key, "wrong"), &pass,
       encrypt + "the key openssl pkcs8 printed does not open: ", true},
      {"plain where a passphrase applies", Pkcs8Pem(key), &pass,
       encrypt + "no PEM key on standard output"},
      {"two blocks", Pkcs8Pem(key) + Pkcs8Pem(key), nullptr,
       encrypt + "no PEM key on standard output"},
      {"cut short", Pkcs8Pem(key).substr(0, 200), nullptr,
       encrypt + "no PEM key on standard output"},
  };
  // An empty Secret stands for "no passphrase". It is a named const object so that both arms of
  // the conditional below are const Secret lvalues and no Secret is copied.
  const Secret none;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto r = CheckPkcs8(c.pem, c.passphrase ? *c.passphrase : none, key);
    if (c.error.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
    } else {
      ASSERT_FALSE(r.has_value());
      if (c.then_reason) {
        // The reason's wording comes from the PEM layer, so only the prefix is fixed; the
        // inequality makes sure that some reason does follow it.
        EXPECT_TRUE(r.error().Text().starts_with(c.error) && r.error().Text() != c.error)
            << r.error().Text();
      } else {
        EXPECT_EQ(r.error().Text(), c.error);
      }
    }
  }
}

// The listing of `openssl list -providers` as OpenSSL 3 prints it.
TEST(OutputCheckTest, FipsProviderActiveReadsTheProviderListing) {
  // The status must belong to the fips entry itself. In the "not active" row an active default
  // provider follows the inactive fips one, so a search for any later "status: active" would
  // wrongly say true. The "fipsish" row requires the whole name to match, not a prefix, and an
  // empty listing counts as not active.
  const struct {
    const char* name;
    const char* listing;
    bool active;
  } kCases[] = {
      {"default only",
       "Providers:\n  default\n    name: OpenSSL Default Provider\n    version: 3.0.19\n"
       "    status: active\n",
       false},
      {"fips and base active",
       "Providers:\n  base\n    name: OpenSSL Base Provider\n    status: active\n  fips\n"
       "    name: OpenSSL FIPS Provider\n    version: 3.0.9\n    status: active\n",
       true},
      {"fips loaded, not active",
       "Providers:\n  fips\n    name: OpenSSL FIPS Provider\n    status: inactive\n  default\n"
       "    status: active\n",
       false},
      {"a provider whose name only mentions fips", "Providers:\n  fipsish\n    status: active\n",
       false},
      {"nothing", "", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FipsProviderActive(c.listing), c.active);
  }
}

}  // namespace
}  // namespace orvane::engine::opensslutil
