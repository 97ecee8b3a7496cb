// Makes an RSA key, a certificate signing request for it and the key as
// encrypted PKCS#8 PEM, using the installed orvane-pki library.
//
//   csr_example OUT_DIR ENC_KEY_FILE [HOST]
//
// Writes OUT_DIR/request.csr (PEM) and OUT_DIR/key.pem; the passphrase that
// protects the key goes to OUT_DIR/key.pass (mode 0600).

#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <orvane/pki.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace config = orvane::config;
namespace engine = orvane::engine;
namespace run = orvane::run;
namespace platform = orvane::platform;

// A request in DER as PEM text.
std::string RequestPem(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  platform::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size())));
  platform::Bio bio(BIO_new(BIO_s_mem()));
  if (!req || !bio || PEM_write_bio_X509_REQ(bio.get(), req.get()) != 1) {
    return {};
  }
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(len));
}

// Writes `bytes` to the new file `path` with `mode`; an existing file is
// refused. Returns false after printing why.
bool WriteNewFile(const std::string& path, std::span<const uint8_t> bytes, mode_t mode) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ok = n > 0 || (n < 0 && errno == EINTR);
    done += n > 0 ? static_cast<size_t>(n) : 0;
  }
  ok = ok && fsync(fd) == 0;
  const int err = errno;
  if (fd >= 0 && close(fd) != 0 && ok) {
    ok = false;
  }
  if (!ok) {
    std::fprintf(stderr, "csr_example: writing %s: %s\n", path.c_str(), std::strerror(err));
  }
  return ok;
}

// The lines a failure carries come first, as the tool prints them.
int Fail(const char* what, const platform::Error& err) {
  for (const std::string& line : err.Lines()) {
    std::fprintf(stderr, "csr_example: %s\n", line.c_str());
  }
  std::fprintf(stderr, "csr_example: %s: %s\n", what, err.Text().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: csr_example OUT_DIR ENC_KEY_FILE [HOST]\n");
    return 2;
  }
  const std::string out_dir = argv[1];
  const std::string enc_key_file = argv[2];
  const std::string host = argc > 3 ? argv[3] : "node1.example";

  // The library's log settings, given as a value: no command line to parse.
  if (auto r = orvane::log::Configure({.verbosity = 0}); !r) {
    return Fail("log settings", r.error());
  }

  const auto crypto = engine::NewLibcryptoEngine();
  auto key = crypto->GenerateKey(engine::KeyRequest::RSA(2048));
  if (!key) {
    return Fail("generating the key", key.error());
  }

  config::Config config;
  config.Subject.Country = "US";
  config.Subject.Organization = "Example";
  config.PassphraseFile = out_dir + "/key.pass";

  auto csr = run::GenerateCSR(config, key->get(), host, {host}, {"10.0.0.5"});
  if (!csr) {
    return Fail("making the request", csr.error());
  }
  const std::string csr_pem = RequestPem(*csr);
  if (csr_pem.empty()) {
    return Fail("encoding the request", platform::OsslError("PEM"));
  }
  if (!WriteNewFile(out_dir + "/request.csr",
                    {reinterpret_cast<const uint8_t*>(csr_pem.data()), csr_pem.size()}, 0644)) {
    return 1;
  }

  auto pem = run::GenerateEncryptedPEMKey(config, key->get(), enc_key_file);
  if (!pem) {
    return Fail("exporting the key", pem.error());
  }
  if (!WriteNewFile(out_dir + "/key.pem", pem->bytes(), 0400)) {
    return 1;
  }

  std::printf("request: %s/request.csr (%zu alternative names)\nkey: %s/key.pem\n", out_dir.c_str(),
              config.SubjectAltNames.size(), out_dir.c_str());
  return 0;
}
