/*
 * Turns an encryption key into a passphrase through three openssl runs. The key is hashed with
 * SHA-256 and that digest is hashed again; mapped onto an alphabet, the first digest becomes the
 * password and the second the salt. PBKDF2 then stretches the pair into a key, whose unpadded
 * base64 text is the passphrase. A step that fails ends the derivation with its error, and output
 * sizes are checked because wrong bytes would still encode to a plausible passphrase.
 */
#include "generator/opensslutil/genpass.h"

#include <openssl/crypto.h>

#include <string>

#include "auth/algo.h"
#include "generator/opensslutil/run.h"
#include "platform/base64.h"
#include "platform/process.h"

namespace orvane::generator::opensslutil {

namespace {

constexpr size_t kDigestBytes = 32;
constexpr size_t kMinSaltBytes = 8;

// Lower-case hex, two digits per byte, into a buffer the caller cleanses.
std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reserving the full size keeps the loop from reallocating, which would leave digits of the
  // password in freed memory that nobody cleanses.
  out.reserve(bytes.size() * 2);
  // The bytes must be unsigned: 0xAF gives indexes 10 and 15, "af", while a signed char would
  // shift to a negative index.
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

void cleanse(std::string& s) {
  // Wipe first, clear second: after clear() the size is 0 and nothing would be overwritten.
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
  // Output beyond the digest is cut off here, whereas deriveKey refuses a key that is too long.
  out->resize(kDigestBytes);
  return out;
}

Result<SaltAndPassword> genSaltAndPassword(std::string_view enc_key, const Runner& run) {
  auto first = sha256Sum(enc_key, run);
  if (!first) {
    return Fail(first.error());
  }
  // The second hash covers the 32 raw bytes of the first digest, not their mapped form.
  auto second = sha256Sum(first->view(), run);
  if (!second) {
    return Fail(second.error());
  }
  return SaltAndPassword{.password = auth::mapOntoAlphabet(first->bytes()),
                         .salt = auth::mapOntoAlphabet(second->bytes())};
}

Result<Secret> deriveKey(std::string_view password, std::string_view salt, const Runner& run) {
  if (salt.size() < kMinSaltBytes) {
    return Fail(platform::Error::New("salt must be at least 8 bytes"));
  }
  // A password "ab" becomes "hexpass:6162".
  std::string hexpass = "hexpass:" + hex(password);
  std::string hexsalt = "hexsalt:" + hex(salt);
  const std::string iter = "iter:" + std::to_string(auth::kPassphraseIterations);
  const std::string key_length = std::to_string(auth::kDerivedKeyBytes);
  platform::RunSpec run_spec =
      opensslRun({"kdf", "-keylen", key_length, "-kdfopt", hexpass, "-kdfopt", hexsalt, "-kdfopt",
                  "digest:SHA256", "-kdfopt", iter, "-binary", "PBKDF2"});
  // argv holds its own copies by now, so the local strings can go; those copies must last until
  // the run returns and are wiped before its outcome is looked at, so a failed run clears them
  // too.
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
  // 32 key bytes are 256 bits, which makes 43 base64 characters without padding.
  return platform::EncodeBase64Unpadded(key->bytes());
}

}  // namespace orvane::generator::opensslutil
