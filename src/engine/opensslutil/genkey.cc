// SPDX-License-Identifier: Apache-2.0
#include "engine/opensslutil/genkey.h"

#include <openssl/bio.h>
#include <openssl/pem.h>

#include <cstdio>
#include <string_view>

#include "auth/cert.h"
#include "engine/opensslutil/output_check.h"
#include "engine/opensslutil/run.h"

namespace orvane::engine::opensslutil {

namespace {

using platform::Error;

// The PKCS#8 conversion shared by saving and encrypting: PEM in on standard
// input, the password (when any) on descriptor 3, PEM out on standard output.
// The output is checked to be `want` under `passphrase` before anyone may
// write it over a key file.
Result<Secret> convertToPkcs8(std::string_view pem, const EVP_PKEY* want, const Secret& passphrase,
                              const Runner& run) {
  // The cipher options shape the output only when a passphrase is given; with -nocrypt the program
  // writes a plain PrivateKeyInfo and they have no effect.
  platform::RunRequest request =
      OpensslRun({"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA256", "-inform",
                  "PEM", "-outform", "PEM"});
  // Standard input already carries the key, so the password needs a descriptor of its own. One of
  // the two branches must add its option: with neither, openssl would prompt for a password.
  if (passphrase.empty()) {
    request.argv.emplace_back("-nocrypt");
  } else {
    request.argv.emplace_back("-passout");
    request.argv.emplace_back("fd:3");
    request.fd3_feed = createPasswordReader(passphrase);
  }
  request.stdin_feed = platform::Feed{.bytes = pem};
  request.capture_stdout = true;
  auto out = run(request);
  if (!out) {
    return Fail(RunError(kMsgEncryptKey, out.error()));
  }
  if (auto checked = CheckPkcs8(out->view(), passphrase, want); !checked) {
    return Fail(checked.error());
  }
  return out;
}

// `key` as unencrypted PKCS#8 PEM, held in self-cleansing memory only.
Result<Secret> plainPkcs8Pem(EVP_PKEY* key) {
  platform::Bio bio(BIO_new(BIO_s_secmem()));
  if (!bio) {
    return Fail(platform::OsslError(kMsgEncryptKey));
  }
  // The null cipher is what leaves the PEM unencrypted; the password and callback arguments are
  // then unused.
  if (PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(platform::OsslError(kMsgEncryptKey));
  }
  // `data` will point into the buffer owned by `bio`: it must not be freed here and is valid only
  // until `bio` is released on return.
  char* data = nullptr;
  long len = BIO_get_mem_data(bio.get(), &data);
  // An empty result counts as a failure, not as an empty key, and the test keeps a negative length
  // from becoming a huge size_t in the cast below.
  if (len <= 0 || data == nullptr) {
    return Fail(platform::OsslError(kMsgEncryptKey));
  }
  return Secret(std::string_view(data, static_cast<size_t>(len)));
}

}  // namespace

platform::Feed createPasswordReader(const Secret& passphrase) {
  // The feed borrows the passphrase's bytes, while the callback captures nothing and so adds no
  // lifetime rule of its own.
  return platform::Feed{
      .bytes = passphrase.view(),
      .on_write_error =
          [](const Error& err) {
            std::string line = "failed to write password to pipe: " + err.Text() + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            // Flushed at once, since standard output may be fully buffered when it is not a
            // terminal.
            std::fflush(stdout);
          },
  };
}

namespace {

// A genpkey run whose PEM output is parsed in memory; nothing reaches a file.
Result<platform::PKey> runGenpkey(platform::RunRequest request, int bits, std::string_view curve,
                                  const Runner& run) {
  request.capture_stdout = true;
  auto pem = run(request);
  if (!pem) {
    return Fail(RunError(kMsgGenerateKey, pem.error()));
  }
  // Callers fill in one expectation and leave the other neutral: RSA passes its size with an empty
  // curve, EC passes 0 bits with its curve name.
  return CheckGeneratedKey(pem->view(), bits, curve);
}

}  // namespace

Result<platform::PKey> GenerateRSAPrivateKey(int bits, const Runner& run) {
  // For 2048 bits the option reads "rsa_keygen_bits:2048". A size the program refuses surfaces as
  // the run error of runGenpkey.
  std::string keygen_bits = "rsa_keygen_bits:" + std::to_string(bits);
  return runGenpkey(
      OpensslRun({"genpkey", "-algorithm", "RSA", "-outform", "PEM", "-pkeyopt", keygen_bits}),
      bits, {}, run);
}

Result<platform::PKey> GenerateECPrivateKey(std::string_view curve, const Runner& run) {
  std::string paramgen_curve = "ec_paramgen_curve:" + std::string(curve);
  // named_curve makes the key carry the curve's identifier instead of its full parameters.
  return runGenpkey(OpensslRun({"genpkey", "-algorithm", "EC", "-pkeyopt", paramgen_curve,
                                "-pkeyopt", "ec_param_enc:named_curve"}),
                    0, curve, run);
}

Result<Secret> EncodePrivateKey(EVP_PKEY* key, const Secret& passphrase, const Runner& run) {
  // Because of this early return, the -nocrypt branch of convertToPkcs8 is reached only through
  // EncryptPrivateKey.
  if (passphrase.empty()) {
    return auth::EncodePrivateKeyPEM(key, passphrase);
  }
  auto plain = plainPkcs8Pem(key);
  if (!plain) {
    return Fail(plain.error());
  }
  // `plain` has to stay alive until the run is over, as its view is what feeds standard input.
  return convertToPkcs8(plain->view(), key, passphrase, run);
}

Result<Secret> EncryptPrivateKey(std::string_view pem, const Secret& passphrase,
                                 const Runner& run) {
  // The key as given, to recognise it in what openssl prints.
  auto given = auth::LoadKeyPem(auth::PemBytes{pem}, Secret());
  // Text that does not parse as a key ends here, before any program is started.
  if (!given) {
    return Fail(given.error());
  }
  return convertToPkcs8(pem, given->get(), passphrase, run);
}

Result<platform::PKey> LoadPrivateKey(const std::string& path, const Secret& passphrase,
                                      const Runner& run) {
  // With -topk8 the program reads a private key and writes PKCS#8, whichever supported PEM form
  // the file has.
  platform::RunRequest request =
      OpensslRun({"pkcs8", "-topk8", "-v2", "aes-256-cbc", "-v2prf", "hmacWithSHA256", "-in", path,
                  "-inform", "PEM", "-outform", "PEM"});
  // The key is read by path, which leaves standard input free for the password, unlike in
  // convertToPkcs8.
  if (!passphrase.empty()) {
    request.argv.emplace_back("-passin");
    request.argv.emplace_back("stdin");
    request.stdin_feed = createPasswordReader(passphrase);
  }
  // Added with or without a passphrase: the output is plain, which is why it is parsed below with
  // an empty Secret.
  request.argv.emplace_back("-nocrypt");
  request.capture_stdout = true;
  auto pem = run(request);
  if (!pem) {
    return Fail(RunError(kMsgDecryptKey, pem.error()));
  }
  return auth::LoadKeyPem(auth::PemBytes{pem->view()}, Secret());
}

Result<platform::PKey> DecodePrivateKey(const Secret& pem, const Secret& passphrase,
                                        const Runner& run) {
  auto file = PrivateTempFile("key", pem.bytes());
  if (!file) {
    return Fail(file.error());
  }
  // `file` must outlive this call, since openssl opens the key by its path.
  return LoadPrivateKey(file->path(), passphrase, run);
}

}  // namespace orvane::engine::opensslutil
