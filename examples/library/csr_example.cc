// Makes an RSA key, a certificate signing request for it and the key as
// encrypted PKCS#8 PEM, using the installed orvane-pki library.
//
//   csr_example OUT_DIR ENC_KEY_FILE [HOST]
//
// Writes OUT_DIR/request.csr (PEM) and OUT_DIR/key.pem; the passphrase that
// protects the key goes to OUT_DIR/key.pass (mode 0600).

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <orvane/pki.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

namespace config = orvane::config;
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

}  // namespace

int main(int argc, char** argv) {
  // The library logs through its leveled logger, which expects the command
  // line (-v, -vmodule, ...) to be parsed first.
  platform::CommandLine().ParseOrExit(argc, argv);
  const auto& rest = platform::CommandLine().Args();
  if (rest.size() < 2) {
    std::fprintf(stderr, "usage: csr_example OUT_DIR ENC_KEY_FILE [HOST]\n");
    return 2;
  }
  const std::string out_dir = rest[0];
  const std::string enc_key_file = rest[1];
  const std::string host = rest.size() > 2 ? rest[2] : "node1.example";

  // The in-process engine does the cryptography; a program picks one and
  // passes it to every step that needs one.
  const auto engine = orvane::engine::NewLibcryptoEngine();
  auto key = run::GenerateRSAKey(2048, *engine);
  if (!key) {
    orvane::log::Fatalf("generating the key: %v", key.error());
  }

  config::Config config;
  config.Subject.Country = "US";
  config.Subject.Organization = "Example";
  config.PassphraseFile = out_dir + "/key.pass";

  auto csr = run::GenerateCSR(config, key->get(), host, {host}, {"10.0.0.5"});
  if (!csr) {
    orvane::log::Fatalf("making the request: %v", csr.error());
  }
  const std::string csr_pem = RequestPem(*csr);
  if (csr_pem.empty()) {
    orvane::log::Fatalf("encoding the request: %v", platform::OsslError("PEM"));
  }
  if (auto r = platform::WriteFileAtomic(out_dir + "/request.csr", csr_pem); !r) {
    orvane::log::Fatalf("writing the request: %v", r.error());
  }

  auto pem = run::GenerateEncryptedPEMKey(config, key->get(), enc_key_file);
  if (!pem) {
    orvane::log::Fatalf("exporting the key: %v", pem.error());
  }
  if (auto r = platform::WriteFileAtomic(out_dir + "/key.pem", pem->bytes(), {.mode = 0400}); !r) {
    orvane::log::Fatalf("writing the key: %v", r.error());
  }

  std::printf("request: %s/request.csr (%zu alternative names)\nkey: %s/key.pem\n", out_dir.c_str(),
              config.SubjectAltNames.size(), out_dir.c_str());
  return 0;
}
