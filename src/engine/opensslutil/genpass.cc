// SPDX-License-Identifier: Apache-2.0
#include "engine/opensslutil/genpass.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <algorithm>
#include <string>

#include "auth/algo.h"
#include "engine/opensslutil/output_check.h"
#include "engine/opensslutil/run.h"
#include "platform/base64.h"
#include "platform/ossl.h"
#include "platform/process.h"

namespace orvane::engine::opensslutil {

namespace {

// Turns an encryption key into a passphrase in three stages, each fed by the one before.
// GenPassphrase calls genSaltAndPassword, which hashes the key twice through the caller's Runner.
// deriveKey then stretches the two mapped digests inside this process, and the result is encoded
// as text. The first stage that fails ends the chain, and its error is passed on as it came.
constexpr size_t kMinSaltBytes = 8;

}  // namespace

namespace {

platform::RunRequest digestRun(std::string_view data) {
  platform::RunRequest request = OpensslRun({"dgst", "-binary", "-sha256"});
  request.stdin_feed = platform::Feed{.bytes = data};
  request.capture_stdout = true;
  request.quiet_stderr = true;
  return request;
}

// Any other length means the program did not do what was asked; cutting or
// padding it would silently give a different passphrase.
Result<Secret> checkedDigest(Result<Secret> out) {
  if (!out) {
    return Fail(out.error());
  }
  if (auto checked = CheckDigest(out->view()); !checked) {
    return Fail(checked.error());
  }
  return out;
}

}  // namespace

Result<Secret> sha256Sum(std::string_view data, const Runner& run) {
  return checkedDigest(run(digestRun(data)));
}

Result<SaltAndPassword> genSaltAndPassword(std::string_view enc_key, const Runner& run) {
  // The second digest's run starts first, as the second program of a pipe
  // would: it starts up while the first digest is made, and is fed that
  // digest once it is known.
  Secret first_digest;
  first_digest.resize(kDigestBytes);
  PendingRun pending_second = StartRun(digestRun(first_digest.view()), run);
  auto first = sha256Sum(enc_key, run);
  if (!first) {
    return Fail(first.error());
  }
  std::copy(first->bytes().begin(), first->bytes().end(), first_digest.data());
  auto second = checkedDigest(pending_second());
  if (!second) {
    return Fail(second.error());
  }
  return SaltAndPassword{.password = auth::MapOntoAlphabet(first->bytes()),
                         .salt = auth::MapOntoAlphabet(second->bytes())};
}

Result<Secret> deriveKey(std::string_view password, std::string_view salt) {
  if (salt.size() < kMinSaltBytes) {
    return Fail(platform::Error::New("salt must be at least 8 bytes"));
  }
  // The library's configuration file is what selects the providers and the
  // default properties; load it as the openssl program does before fetching.
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  platform::Kdf kdf(EVP_KDF_fetch(nullptr, "PBKDF2", nullptr));
  // A failed fetch leaves the context null as well, so the one test below covers both failures.
  platform::KdfCtx ctx(kdf ? EVP_KDF_CTX_new(kdf.get()) : nullptr);
  if (!ctx) {
    return Fail(platform::OsslError(kMsgGenerateKey));
  }
  char digest[] = "SHA256";
  unsigned int iterations = auth::kPassphraseIterations;
  // The entries point at the caller's bytes and at the locals above rather than holding copies, so
  // all of them must stay alive until EVP_KDF_derive returns. A length of 0 for the digest name
  // makes the library measure the string itself.
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()),
                                        password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iterations),
      OSSL_PARAM_construct_end(),
  };
  Secret out;
  // The size is set first because the derivation fills exactly as many bytes as it is told the
  // buffer has.
  out.resize(auth::kDerivedKeyBytes);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) != 1) {
    return Fail(platform::OsslError(kMsgGenerateKey));
  }
  return out;
}

Result<Secret> GenPassphrase(std::string_view enc_key, const Runner& run) {
  auto sp = genSaltAndPassword(enc_key, run);
  if (!sp) {
    return Fail(sp.error());
  }
  auto key = deriveKey(sp->password.view(), sp->salt.view());
  if (!key) {
    return Fail(key.error());
  }
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, the last one only
  // partly used.
  return platform::EncodeBase64Unpadded(key->bytes());
}

}  // namespace orvane::engine::opensslutil
