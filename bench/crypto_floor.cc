// SPDX-License-Identifier: Apache-2.0
// The cryptography of one tool run, done straight through libcrypto with
// nothing else: the floor bench/whole_process.sh measures the tool against.
//
//   crypto_floor renew  KEY CAKEY PASSFILE   passphrase derivation, open two
//                                            encrypted keys, one RSA signature
//   crypto_floor newkey KEY CAKEY PASSFILE   the same plus a new 2048-bit key,
//                                            saved encrypted (KEY is not read)
//
// The passphrase derivation runs on fixed inputs (its result is not used:
// PASSFILE holds the passphrase the keys were saved with).
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "crypto_floor: %s\n", what);
  std::exit(1);
}

// Opens an encrypted PKCS#8 key the cheapest way libcrypto offers: PBKDF2 and
// AES inside PKCS8_decrypt, then the RSAPrivateKey decoded directly.
EVP_PKEY* openKey(const char* path, const std::string& pass) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) die(path);
  X509_SIG* sig = PEM_read_PKCS8(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (sig == nullptr) die("read key");
  PKCS8_PRIV_KEY_INFO* info = PKCS8_decrypt(sig, pass.data(), static_cast<int>(pass.size()));
  X509_SIG_free(sig);
  if (info == nullptr) die("decrypt key");
  const unsigned char* p = nullptr;
  int len = 0;
  PKCS8_pkey_get0(nullptr, &p, &len, nullptr, info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, len);
  EVP_PKEY* key = EVP_PKEY_new();
  if (rsa == nullptr || key == nullptr || EVP_PKEY_assign_RSA(key, rsa) != 1) die("decode key");
#pragma GCC diagnostic pop
  PKCS8_PRIV_KEY_INFO_free(info);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) die("usage: crypto_floor renew|newkey KEY CAKEY PASSFILE");
  const bool newkey = std::strcmp(argv[1], "newkey") == 0;
  std::ifstream pf(argv[4], std::ios::binary);
  std::string pass((std::istreambuf_iterator<char>(pf)), {});

  // The passphrase derivation: 15000 rounds of PBKDF2-HMAC-SHA256.
  unsigned char derived[32];
  static const char kPassword[] = "0123456789abcdefghijklmnopqrstuv";
  static const unsigned char kSalt[] = "vutsrqponmlkjihgfedcba9876543210";
  if (PKCS5_PBKDF2_HMAC(kPassword, 32, kSalt, 32, 15000, EVP_sha256(), sizeof derived, derived) !=
      1)
    die("pbkdf2");

  EVP_PKEY* leaf = nullptr;
  if (newkey) {
    leaf = EVP_RSA_gen(2048);
    if (leaf == nullptr) die("keygen");
    // Saved encrypted: PBES2, PBKDF2-HMAC-SHA256 10000 rounds, AES-256-CBC.
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(leaf);
    X509_ALGOR* pbe =
        PKCS5_pbe2_set_iv(EVP_aes_256_cbc(), 10000, nullptr, 8, nullptr, NID_hmacWithSHA256);
    X509_SIG* sig = info && pbe
                        ? PKCS8_set0_pbe(pass.data(), static_cast<int>(pass.size()), info, pbe)
                        : nullptr;
    if (sig == nullptr) die("encrypt key");
    X509_SIG_free(sig);
    PKCS8_PRIV_KEY_INFO_free(info);
  } else {
    leaf = openKey(argv[2], pass);
  }
  EVP_PKEY* ca = openKey(argv[3], pass);

  // One RSA-2048 signature with SHA-256 over a certificate-sized body.
  unsigned char tbs[1024];
  std::memset(tbs, 0x5a, sizeof tbs);
  unsigned char signature[512];
  size_t sig_len = sizeof signature;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  if (md == nullptr || EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, ca) != 1 ||
      EVP_DigestSign(md, signature, &sig_len, tbs, sizeof tbs) != 1)
    die("sign");
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(leaf);
  EVP_PKEY_free(ca);
  return 0;
}
