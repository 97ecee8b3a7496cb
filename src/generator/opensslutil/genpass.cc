#include "generator/opensslutil/genpass.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <string>

#include "auth/algo.h"
#include "generator/opensslutil/run.h"
#include "platform/process.h"

namespace orvane::generator::opensslutil {

namespace {

constexpr size_t kDigestBytes = 32;
constexpr size_t kMinSaltBytes = 8;

Secret mapOntoAlphabet(const Secret& digest) {
  Secret out;
  out.reserve(digest.size());
  for (uint8_t b : digest.bytes()) {
    out.push_back(
        static_cast<uint8_t>(auth::kPassphraseAlphabet[b % auth::kPassphraseAlphabet.size()]));
  }
  return out;
}

// Lower-case hex, two digits per byte, into a buffer the caller cleanses.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

void cleanse(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

}  // namespace

Result<Secret> sha256Sum(std::string_view data, const Runner& run) {
  platform::RunSpec run_spec = opensslRun({"dgst", "-binary", "-sha256"});
  run_spec.stdin_feed = platform::Feed{.bytes = data};
  run_spec.capture_stdout = true;
  run_spec.quiet_stderr = true;
  auto out = run(run_spec);
  if (!out) {
    return Fail(out.error());
  }
  // A short digest would silently give a different passphrase.
  if (out->size() < kDigestBytes) {
    return Fail(platform::Error::New("openssl dgst printed " + std::to_string(out->size()) +
                                     " bytes, want 32"));
  }
  out->resize(kDigestBytes);
  return out;
}

Result<SaltAndPassword> genSaltAndPassword(std::string_view enc_key, const Runner& run) {
  auto first = sha256Sum(enc_key, run);
  if (!first) {
    return Fail(first.error());
  }
  auto second = sha256Sum(first->view(), run);
  if (!second) {
    return Fail(second.error());
  }
  return SaltAndPassword{.password = mapOntoAlphabet(*first), .salt = mapOntoAlphabet(*second)};
}

Result<Secret> deriveKey(std::string_view password, std::string_view salt, const Runner& run) {
  if (salt.size() < kMinSaltBytes) {
    return Fail(platform::Error::New("salt must be at least 8 bytes"));
  }
  std::string hexpass = "hexpass:" + hex(password);
  std::string hexsalt = "hexsalt:" + hex(salt);
  std::string iter = "iter:" + std::string(kIterations);
  platform::RunSpec run_spec =
      opensslRun({"kdf", "-keylen", kKeyLength, "-kdfopt", hexpass, "-kdfopt", hexsalt, "-kdfopt",
                  "digest:SHA256", "-kdfopt", iter, "-binary", "PBKDF2"});
  cleanse(hexpass);
  cleanse(hexsalt);
  run_spec.capture_stdout = true;
  auto out = run(run_spec);
  for (std::string& arg : run_spec.argv) {
    cleanse(arg);
  }
  if (!out) {
    return Fail(runError(kMsgGenerateKey, out.error()));
  }
  // Anything but the 32 asked-for bytes would make a wrong passphrase.
  if (out->size() != auth::kDerivedKeyBytes) {
    return Fail(runError(kMsgGenerateKey,
                         platform::Error::New("openssl kdf printed " + std::to_string(out->size()) +
                                              " bytes, want 32")));
  }
  return out;
}

Result<Secret> GenPassphrase(std::string_view enc_key, const Runner& run) {
  auto sp = genSaltAndPassword(enc_key, run);
  if (!sp) {
    return Fail(sp.error());
  }
  auto key = deriveKey(sp->password.view(), sp->salt.view(), run);
  if (!key) {
    return Fail(key.error());
  }
  // Standard base64 without padding: 43 characters for the 32-byte key.
  Secret b64;
  b64.resize(4 * ((key->size() + 2) / 3) + 1);
  int n = EVP_EncodeBlock(b64.data(), key->data(), static_cast<int>(key->size()));
  size_t len = n > 0 ? static_cast<size_t>(n) : 0;
  while (len > 0 && b64.data()[len - 1] == '=') {
    --len;
  }
  b64.resize(len);
  return b64;
}

}  // namespace orvane::generator::opensslutil
