// SPDX-License-Identifier: Apache-2.0
// The cryptography of one renewal done the leanest way this machine offers,
// linked like the static tool (libcrypto, Nettle and libstdc++ in the binary,
// glibc shared): the floor bench/whole_process.sh holds the tool against.
//
//   lean_floor KEY CAKEY PASSFILE
//
// What it does is what a renewal cannot avoid, through the same libraries
// the tool uses for each step:
//  - the passphrase derivation, PBKDF2-HMAC-SHA256 of 15000 rounds (Nettle),
//    on fixed inputs (PASSFILE holds the passphrase the keys were saved with);
//  - opening KEY and CAKEY, encrypted PKCS#8 (PBES2, PBKDF2-HMAC-SHA256,
//    AES-256-CBC, as the tool writes them): the derivation and AES through
//    Nettle, the DER through libcrypto's decoders;
//  - one RSA signature with SHA-256 over a certificate-sized body with the CA
//    key, through libcrypto's EVP interface, which (like every libcrypto run
//    of the tool) loads the system OpenSSL configuration first.
// Nothing else: no configuration document, no files written.
#include <nettle/aes.h>
#include <nettle/base64.h>
#include <nettle/cbc.h>
#include <nettle/pbkdf2.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "lean_floor: %s\n", what);
  std::exit(1);
}

std::string readFile(const char* path) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) die(path);
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  std::fclose(f);
  return text;
}

// The DER between the "ENCRYPTED PRIVATE KEY" PEM lines.
std::string pemBody(const std::string& text) {
  static const char kBegin[] = "-----BEGIN ENCRYPTED PRIVATE KEY-----";
  static const char kEnd[] = "-----END ENCRYPTED PRIVATE KEY-----";
  const size_t begin = text.find(kBegin);
  const size_t end = text.find(kEnd);
  if (begin == std::string::npos || end == std::string::npos) die("not an encrypted PKCS#8 key");
  const size_t from = begin + sizeof kBegin - 1;
  std::string der(BASE64_DECODE_LENGTH(end - from), '\0');
  base64_decode_ctx ctx;
  base64_decode_init(&ctx);
  size_t len = der.size();
  if (base64_decode_update(&ctx, &len, reinterpret_cast<uint8_t*>(der.data()), end - from,
                           text.data() + from) != 1 ||
      base64_decode_final(&ctx) != 1)
    die("bad base64");
  der.resize(len);
  return der;
}

// Opens an encrypted PKCS#8 RSA key with `pass`.
EVP_PKEY* openKey(const char* path, const std::string& pass) {
  const std::string der = pemBody(readFile(path));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509_SIG* sig = d2i_X509_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) die("read key");
  const X509_ALGOR* alg = nullptr;
  const ASN1_OCTET_STRING* data = nullptr;
  X509_SIG_get0(sig, &alg, &data);
  if (OBJ_obj2nid(alg->algorithm) != NID_pbes2) die("not PBES2");
  PBE2PARAM* pbe2 =
      static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), alg->parameter));
  if (pbe2 == nullptr || OBJ_obj2nid(pbe2->keyfunc->algorithm) != NID_id_pbkdf2 ||
      OBJ_obj2nid(pbe2->encryption->algorithm) != NID_aes_256_cbc ||
      pbe2->encryption->parameter->type != V_ASN1_OCTET_STRING ||
      pbe2->encryption->parameter->value.octet_string->length != AES_BLOCK_SIZE)
    die("not PBKDF2 with AES-256-CBC");
  PBKDF2PARAM* kdf = static_cast<PBKDF2PARAM*>(
      ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBKDF2PARAM), pbe2->keyfunc->parameter));
  int64_t iterations = 0;
  if (kdf == nullptr || kdf->salt->type != V_ASN1_OCTET_STRING ||
      ASN1_INTEGER_get_int64(&iterations, kdf->iter) != 1 || iterations < 1 ||
      kdf->prf == nullptr || OBJ_obj2nid(kdf->prf->algorithm) != NID_hmacWithSHA256)
    die("not PBKDF2-HMAC-SHA256");

  uint8_t key[AES256_KEY_SIZE];
  const ASN1_OCTET_STRING* salt = kdf->salt->value.octet_string;
  pbkdf2_hmac_sha256(pass.size(), reinterpret_cast<const uint8_t*>(pass.data()),
                     static_cast<unsigned>(iterations), static_cast<size_t>(salt->length),
                     salt->data, sizeof key, key);
  uint8_t iv[AES_BLOCK_SIZE];
  std::memcpy(iv, pbe2->encryption->parameter->value.octet_string->data, sizeof iv);
  const size_t len = static_cast<size_t>(data->length);
  if (len == 0 || len % AES_BLOCK_SIZE != 0) die("bad ciphertext");
  unsigned char* plain = static_cast<unsigned char*>(std::malloc(len));
  aes256_ctx aes;
  aes256_set_decrypt_key(&aes, key);
  cbc_decrypt(&aes, reinterpret_cast<nettle_cipher_func*>(aes256_decrypt), AES_BLOCK_SIZE, iv, len,
              plain, data->data);
  const unsigned pad = plain[len - 1];
  if (pad == 0 || pad > AES_BLOCK_SIZE) die("decrypt key");

  p = plain;
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(len - pad));
  if (info == nullptr) die("decode key");
  const unsigned char* rsa_der = nullptr;
  int rsa_len = 0;
  PKCS8_pkey_get0(nullptr, &rsa_der, &rsa_len, nullptr, info);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &rsa_der, rsa_len);
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (rsa == nullptr || pkey == nullptr || EVP_PKEY_assign_RSA(pkey, rsa) != 1) die("decode key");
#pragma GCC diagnostic pop
  PKCS8_PRIV_KEY_INFO_free(info);
  std::memset(plain, 0, len);
  std::free(plain);
  PBKDF2PARAM_free(kdf);
  PBE2PARAM_free(pbe2);
  X509_SIG_free(sig);
  return pkey;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: lean_floor KEY CAKEY PASSFILE");
  std::string pass = readFile(argv[3]);

  uint8_t derived[32];
  static const char kPassword[] = "0123456789abcdefghijklmnopqrstuv";
  static const char kSalt[] = "vutsrqponmlkjihgfedcba9876543210";
  pbkdf2_hmac_sha256(32, reinterpret_cast<const uint8_t*>(kPassword), 15000, 32,
                     reinterpret_cast<const uint8_t*>(kSalt), sizeof derived, derived);

  EVP_PKEY* leaf = openKey(argv[1], pass);
  EVP_PKEY* ca = openKey(argv[2], pass);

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
