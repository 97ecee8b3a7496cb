// SPDX-License-Identifier: Apache-2.0
// Reruns of the executable: with renewbefore a current certificate and its
// key are left exactly as they are (bytes, inode, mtime), every reason to
// renew renews with its info line, a chain file that is missing or differs
// beside a current certificate is rewritten alone, a certificate in a shape
// earlier releases issued is current, -check writes nothing and plans what a
// run would write, and -report is JSON that python's json module reads.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "auth/algo.h"
#include "auth/cert.h"
#include "platform/ossl.h"
#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"
#include "x509/builder.h"
#include "x509/cert_time.h"
#include "x509/san.h"
#include "x509/template.h"

namespace orvane {
namespace {

using testing::FileId;
using testing::FileIdOf;
using testing::FileMode;
using testing::LogLine;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::RunPython;
using testing::TempDir;
using testing::ToolRun;

// The run's log without the warning its fixtures draw: they use 1024-bit RSA
// keys to stay fast, and every run warns that such a key is weak.
std::vector<LogLine> ParseLog(const std::string& err) {
  std::vector<LogLine> lines = testing::ParseLog(err);
  std::erase_if(lines, [](const LogLine& l) {
    return l.severity == 'W' && l.message.find("-bit RSA key is weak") != std::string::npos;
  });
  return lines;
}
using testing::WriteFileOrDie;
using x509::CertificateTemplate;

constexpr char kFaketime[] = "/usr/bin/faketime";
constexpr char kOpenssl[] = "/usr/bin/openssl";
constexpr char kStrace[] = "/usr/bin/strace";

// One state of a file: what a rewrite, a rename over it or a touch changes.
struct FileState {
  bool exists = false;
  std::string bytes;
  ino_t inode = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

FileState StateOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return {};
  }
  return {true, ReadFileOrDie(path), st.st_ino,
          st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec};
}

// Every entry of `dir` with its state.
std::map<std::string, FileState> StateOfDir(const std::string& dir) {
  std::map<std::string, FileState> out;
  for (const std::string& name : testing::ListDir(dir)) {
    out[name] = StateOf(dir + "/" + name);
  }
  return out;
}

bool HasLine(const ToolRun& run, char severity, const std::string& message) {
  for (const LogLine& l : ParseLog(run.err)) {
    if (l.severity == severity && l.message == message) {
      return true;
    }
  }
  return false;
}

// The server certificate's configuration; each member one thing a case may change.
struct Server {
  std::string cn = "server.example.test";
  std::string san = "[server.example.test, localhost, 127.0.0.1, '::1']";
  bool client = false;
  int keysize = 1024;
  std::string keytype;        // empty: RSA of keysize bits
  bool chain = false;         // chain: chain.pem
  std::string signer = "ca";  // "" for self-signed
  std::string renew = "720h";
  int expiry = 8760;
  std::string auth;  // YAML for the auth section, or empty
  bool encrypted = true;
  bool named = true;  // false: no subject at all (O and CN left unset)

  std::string Yaml() const {
    std::string y = "passphrasefile: passphrase\nkey: server.key\ncert: server.pem\n";
    if (encrypted) {
      y += "enckeyfile: enc.key\n";
    }
    if (chain) {
      y += "chain: chain.pem\n";
    }
    y += keytype.empty() ? "keysize: " + std::to_string(keysize) + "\n"
                         : "keytype: " + keytype + "\n";
    y += "expiry: " + std::to_string(expiry) + "\n";
    if (!renew.empty()) {
      y += "renewbefore: \"" + renew + "\"\n";
    }
    y += std::string("isclient: ") + (client ? "yes" : "no") + "\n";
    if (named) {
      y += "subject:\n  O: Example Corp\n  CN: " + cn + "\n";
    }
    y += "san: " + san + "\n";
    if (!signer.empty()) {
      y += "signer: {cert: " + signer + ".pem, key: " + signer + ".key, encrypted: yes}\n";
    }
    if (!auth.empty()) {
      y += "auth: " + auth + "\n";
    }
    return y;
  }
};

std::string CaYaml(const std::string& name, const std::string& renew) {
  std::string y = "enckeyfile: enc.key\nkey: " + name + ".key\ncert: " + name +
                  ".pem\nkeysize: 1024\nexpiry: 87600\nisca: yes\nsubject:\n  O: Example "
                  "Corp\n  CN: " +
                  name + " authority\n";
  if (!renew.empty()) {
    y += "renewbefore: " + renew + "\n";
  }
  return y;
}

// What this release issues for Server{} with an RSA key, written out.
CertificateTemplate LeafShape() {
  CertificateTemplate t;
  t.Subject.Organization = {"Example Corp"};
  t.Subject.CommonName = "server.example.test";
  t.DNSNames = {"server.example.test", "localhost"};
  t.IPAddresses = {*x509::ParseIPAddress("127.0.0.1"), *x509::ParseIPAddress("::1")};
  t.BasicConstraintsValid = true;
  t.KeyUsage = x509::KeyUsageDigitalSignature | x509::KeyUsageKeyEncipherment;
  t.ExtKeyUsage = {x509::ExtKeyUsage::ServerAuth};
  return t;
}

// What this release issues for CaYaml("root", ...), under the auth group
// {group: client, datasetid: ds-1} when `auth` is set.
CertificateTemplate RootShape(bool auth) {
  CertificateTemplate t;
  t.Subject.Organization = {"Example Corp"};
  t.Subject.CommonName = "root authority";
  t.BasicConstraintsValid = true;
  t.IsCA = true;
  t.KeyUsage = x509::KeyUsageCertSign | x509::KeyUsageCRLSign;
  if (auth) {
    t.Subject.SerialNumber = "ds-1";
    t.KeyUsage |= x509::KeyUsageDigitalSignature;
    t.ExtKeyUsage = {x509::ExtKeyUsage::ClientAuth};
    t.ExtraExtensions = {{std::string(x509::kGroupAttributeOid), false, {0x00}}};
  }
  return t;
}

class ConvergeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileOrDie(File("enc.key"), testing::kTestEncKeyFile, 0600);
    for (const char* ca : {"ca", "other-ca"}) {
      WriteFileOrDie(File(std::string(ca) + ".yaml"), CaYaml(ca, ""));
      ToolRun run = Tool({"-config", std::string(ca) + ".yaml"});
      ASSERT_EQ(run.exit_status, 0) << run.err;
    }
  }

  std::string File(const std::string& name) const { return dir_.File(name); }

  // The tool in the test directory, under faketime when `offset` is set.
  ToolRun Tool(std::vector<std::string> args, const std::string& offset = "") const {
    std::vector<std::string> argv = {ORVANE_TOOL};
    if (!offset.empty()) {
      argv = {kFaketime, "-f", offset, ORVANE_TOOL};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {.cwd = dir_.path(),
                             .env = {{"TZ", "UTC"},
                                     {"ORVANE_ENABLE_FIPS", fips_ ? "1" : "0"},
                                     // faketime preloads itself ahead of a sanitizer runtime
                                     {"ASAN_OPTIONS", "verify_asan_link_order=0"}}});
  }

  ToolRun Run(const Server& s, std::vector<std::string> extra = {},
              const std::string& offset = "") const {
    WriteFileOrDie(File("server.yaml"), s.Yaml());
    extra.insert(extra.begin(), {"-config", "server.yaml"});
    return Tool(extra, offset);
  }

  // Replaces the certificate file `cert` with a certificate of `tmpl` for
  // the same public key, serial and lifetime, valid from an hour ago,
  // signed by the key file `signer_key` (under the test passphrase) and
  // issued by the certificate file `signer_cert`, or self-signed without one.
  void ReplaceCertificate(const std::string& cert, CertificateTemplate tmpl,
                          const std::string& signer_key, const std::string& signer_cert) const {
    auto own = auth::LoadCertPem(auth::FilePath{File(cert)});
    ASSERT_TRUE(own.has_value()) << own.error().Text();
    auto key = auth::LoadKeyPem(auth::FilePath{File(signer_key)},
                                auth::GenPassphrase(testing::kTestEncKeyRaw));
    ASSERT_TRUE(key.has_value()) << key.error().Text();
    platform::X509Ptr parent;
    if (!signer_cert.empty()) {
      auto loaded = auth::LoadCertPem(auth::FilePath{File(signer_cert)});
      ASSERT_TRUE(loaded.has_value()) << loaded.error().Text();
      parent = std::move(*loaded);
    }
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    tmpl.SerialNumber =
        platform::BigNum(ASN1_INTEGER_to_BN(X509_get0_serialNumber(own->get()), nullptr));
    auto not_before = x509::CertificateTime(X509_get0_notBefore(own->get()));
    auto not_after = x509::CertificateTime(X509_get0_notAfter(own->get()));
    ASSERT_TRUE(not_before && not_after);
    tmpl.NotBefore = now - std::chrono::hours(1);
    tmpl.NotAfter = tmpl.NotBefore + (*not_after - *not_before);
    auto der =
        x509::CreateCertificate(tmpl, parent.get(), X509_get0_pubkey(own->get()), key->get());
    ASSERT_TRUE(der.has_value()) << der.error().Text();
    const int mode = FileMode(File(cert));
    ASSERT_EQ(::unlink(File(cert).c_str()), 0);
    WriteFileOrDie(File(cert), auth::CertificatePemText(*der), mode);
  }

  TempDir dir_;
  bool fips_ = false;  // runs go through the openssl program
};

// Loads a report and prints "changed", then "path action reason [cert]" per
// file (cert: whether serial, notBefore, notAfter and renewAt are all RFC 3339
// texts), then the error or None.
constexpr char kReportSummary[] = R"py(
import json, sys, datetime
r = json.loads(open(sys.argv[1], encoding="utf-8").read() if sys.argv[1] != "-" else sys.stdin.read())
print(r["changed"])
for f in r["files"]:
    line = "%s %s %s" % (f["path"], f["action"], f["reason"])
    if "serial" in f:
        int(f["serial"], 16)
        for k in ("notBefore", "notAfter", "renewAt"):
            datetime.datetime.strptime(f[k], "%Y-%m-%dT%H:%M:%SZ")
        line += " [cert]"
    print(line)
print(r.get("error"))
)py";

std::string Summary(const std::string& report_path) {
  ToolRun py = RunPython(kReportSummary, {report_path});
  EXPECT_EQ(py.exit_status, 0) << py.err;
  return py.out;
}

// A second run of a current configuration touches nothing, says so in one
// info line, and reports changed: false. Holds for a CA as for a leaf.
TEST_F(ConvergeTest, CurrentCertificateRunTwiceWritesNothing) {
  Server server;
  ASSERT_EQ(Run(server).exit_status, 0);
  WriteFileOrDie(File("ca-renew.yaml"), CaYaml("ca", "30%"));
  const struct {
    const char* name;
    std::string config;
    std::vector<std::string> files;
    std::string cert;
  } kCases[] = {
      {"leaf", "server.yaml", {"server.key", "server.pem", "passphrase"}, "server.pem"},
      {"authority", "ca-renew.yaml", {"ca.key", "ca.pem"}, "ca.pem"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, FileState> before;
    for (const std::string& f : c.files) {
      before[f] = StateOf(File(f));
    }
    for (int round = 0; round < 2; ++round) {
      ToolRun run = Tool({"-config", c.config, "-report", "report.json"});
      ASSERT_EQ(run.exit_status, 0) << run.err;
      std::vector<LogLine> lines = ParseLog(run.err);
      ASSERT_EQ(lines.size(), 1u) << run.err;
      EXPECT_EQ(lines[0].severity, 'I');
      EXPECT_TRUE(lines[0].message.starts_with("Certificate " + c.cert + " is current until "))
          << lines[0].message;
      EXPECT_TRUE(lines[0].message.ends_with(" UTC); nothing to do")) << lines[0].message;
      for (const std::string& f : c.files) {
        SCOPED_TRACE(f);
        EXPECT_EQ(StateOf(File(f)), before[f]);
      }
      const std::string summary = Summary(File("report.json"));
      EXPECT_TRUE(summary.starts_with("False\n")) << summary;
      EXPECT_NE(summary.find(c.cert + " unchanged it is current [cert]\n"), std::string::npos)
          << summary;
      EXPECT_EQ(summary.find(" written "), std::string::npos) << summary;
    }
  }
  // The CA kept its key: the server certificate it signed still verifies.
  ToolRun verify = RunProgram({kOpenssl, "verify", "-CAfile", File("ca.pem"), File("server.pem")});
  EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
}

// The openssl program orders the subject its own way and leaves empty
// attributes out; what it issued is current for either engine, and a FIPS
// rerun writes nothing.
TEST_F(ConvergeTest, FipsModeConvergesToo) {
  Server server;
  fips_ = true;
  ToolRun first = Run(server);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  // The openssl program's key generation prints progress dots after this line.
  EXPECT_NE(first.err.find("] Renewing server.pem: it does not exist\n"), std::string::npos)
      << first.err;
  const FileState key = StateOf(File("server.key"));
  const FileState cert = StateOf(File("server.pem"));
  for (bool fips : {true, false}) {
    SCOPED_TRACE(fips ? "FIPS mode" : "in process");
    fips_ = fips;
    ToolRun again = Run(server);
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_NE(again.err.find("] Certificate server.pem is current until "), std::string::npos)
        << again.err;
    EXPECT_EQ(StateOf(File("server.key")), key);
    EXPECT_EQ(StateOf(File("server.pem")), cert);
  }
}

// The same names in another order are the same set: nothing to renew.
TEST_F(ConvergeTest, AlternativeNamesCompareAsASet) {
  Server server;
  ASSERT_EQ(Run(server).exit_status, 0);
  const FileState cert = StateOf(File("server.pem"));
  server.san = "['::1', 127.0.0.1, localhost, server.example.test, localhost]";
  ToolRun run = Run(server);
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(StateOf(File("server.pem")), cert);
}

// Each reason to renew: the run renews (a new certificate, and a new key in
// new-key mode) with "Renewing server.pem: <reason>", and the run after it
// finds the result current.
TEST_F(ConvergeTest, EveryReasonToRenewRenewsWithItsLine) {
  const auto shell = [this](const std::string& script) {
    ToolRun r = RunProgram({"/bin/sh", "-c", "cd '" + dir_.path() + "' && " + script});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  };
  const struct {
    const char* name;
    std::function<void(Server&)> change;  // of the configuration
    std::string files;                    // a shell script run in the directory
    std::string offset;                   // faketime offset of the renewing run
    std::string reason;
  } kCases[] = {
      {"due by hours", nullptr, "", "+340d", "it expires within 720h"},
      {"due by share", [](Server& s) { s.renew = "33%"; }, "", "+250d",
       "it is in the last 33% of its lifetime"},
      {"expired", nullptr, "", "+400d", "it has expired"},
      {"subject", [](Server& s) { s.cn = "renamed.example.test"; }, "", "", "its subject differs"},
      {"alternative names", [](Server& s) { s.san = "[server.example.test, 10.0.0.7]"; }, "", "",
       "its alternative names differ"},
      {"usage", [](Server& s) { s.client = true; }, "", "", "its usages differ"},
      {"auth group", [](Server& s) { s.auth = "{group: client, datasetid: ds-1}"; }, "", "",
       "its auth group differs"},
      {"key size", [](Server& s) { s.keysize = 1536; }, "", "", "its key type or size differs"},
      {"key type", [](Server& s) { s.keytype = "ecdsa-p256"; }, "", "",
       "its key type or size differs"},
      {"signer", [](Server& s) { s.signer = "other-ca"; }, "", "",
       "it was not issued by the configured signer"},
      {"self-signed wanted", [](Server& s) { s.signer = ""; }, "", "", "it is not self-signed"},
      {"key replaced", nullptr,
       "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -aes256 -pass "
       "file:passphrase -out k.new && mv -f k.new server.key",
       "", "its key does not match"},
      {"key not encrypted", nullptr,
       "openssl pkey -in server.key -passin file:passphrase -out k.new && mv -f k.new server.key",
       "", "its key is not encrypted"},
      {"key missing", nullptr, "rm -f server.key", "", "its key does not exist"},
      // The CA key is under the old passphrase too, so the renewal signs itself.
      {"passphrase changed", [](Server& s) { s.signer = ""; },
       "printf '# other\\nMDEyMzQ1Njc4OWFiY2RlZmdoaWprbG1v\\n' > enc.key", "",
       "its key does not open with the passphrase"},
      {"certificate missing", nullptr, "rm -f server.pem", "", "it does not exist"},
      {"certificate truncated", nullptr, "head -c 600 server.pem > c.new && mv -f c.new server.pem",
       "", "it does not hold one PEM certificate"},
      {"not a certificate", nullptr, "cp server.key c.new && mv -f c.new server.pem", "",
       "it does not hold one PEM certificate"},
      {"two certificates", nullptr, "cat server.pem ca.pem > c.new && mv -f c.new server.pem", "",
       "it does not hold one PEM certificate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A current certificate of the base configuration, under the real time.
    WriteFileOrDie(File("enc.key"), testing::kTestEncKeyFile, 0600);
    Server server;
    ASSERT_EQ(Run(server).exit_status, 0);
    ASSERT_TRUE(Run(server).err.find("is current until") != std::string::npos);
    if (c.change) {
      c.change(server);
    }
    if (!c.files.empty()) {
      shell(c.files);
    }
    const FileState cert = StateOf(File("server.pem"));
    ToolRun run = Run(server, {}, c.offset);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(HasLine(run, 'I', "Renewing server.pem: " + c.reason)) << run.err;
    EXPECT_NE(StateOf(File("server.pem")).inode, cert.inode);
    ToolRun again = Run(server, {}, c.offset);
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_NE(again.err.find("Certificate server.pem is current until"), std::string::npos)
        << again.err;
  }
}

// Earlier releases issued, for the same configuration, certificates that
// differ from this release's only in shapes strict validators refuse: a CA
// without keyUsage (or with digitalSignature alone under auth),
// keyEncipherment on an ECDSA key, empty subject attributes, and beside a
// subject of empty attributes alone, alternative names that are not critical.
// Such a certificate is current: an upgrade must not re-issue every
// certificate, and a CA in new-key mode would orphan everything it signed.
// The last rows differ for real and renew, so that the rows above can fail.
TEST_F(ConvergeTest, CertificatesOfEarlierShapesAreCurrent) {
  const std::string root = CaYaml("root", "30%");
  Server ecdsa;
  ecdsa.keytype = "ecdsa-p256";
  Server unnamed;
  unnamed.named = false;
  const struct {
    const char* name;
    std::string yaml;
    std::string key;                           // the configured key file ...
    std::string cert;                          // ... and certificate file
    bool self_signed;                          // else signed by ca
    std::function<CertificateTemplate()> old;  // the shape put on disk
    std::string renewal;                       // empty: the certificate is current
  } kCases[] = {
      {"CA without keyUsage, new-key mode", root, "root.key", "root.pem", true,
       [] {
         CertificateTemplate t = RootShape(false);
         t.KeyUsage = 0;
         return t;
       },
       ""},
      {"CA under auth with digitalSignature alone",
       root + "auth: {group: client, datasetid: ds-1}\n", "root.key", "root.pem", true,
       [] {
         CertificateTemplate t = RootShape(true);
         t.KeyUsage = x509::KeyUsageDigitalSignature;
         return t;
       },
       ""},
      // This release gives an ECDSA leaf digitalSignature alone.
      {"ECDSA P-256 leaf with keyEncipherment", ecdsa.Yaml(), "server.key", "server.pem", false,
       LeafShape, ""},
      {"empty C, ST, L and OU", Server{}.Yaml(), "server.key", "server.pem", false,
       [] {
         CertificateTemplate t = LeafShape();
         t.Subject.Country = {""};
         t.Subject.Province = {""};
         t.Subject.Locality = {""};
         t.Subject.OrganizationalUnit = {""};
         return t;
       },
       ""},
      // No subject configured: this release issues the empty name with
      // critical alternative names; earlier ones wrote five empty attributes,
      // so the alternative names were not critical.
      {"subject of empty attributes, alternative names not critical", unnamed.Yaml(), "server.key",
       "server.pem", false,
       [] {
         CertificateTemplate t = LeafShape();
         t.Subject = x509::SubjectName();
         for (auto* values : {&t.Subject.Country, &t.Subject.Province, &t.Subject.Locality,
                              &t.Subject.Organization, &t.Subject.OrganizationalUnit}) {
           *values = {""};
         }
         return t;
       },
       ""},
      {"no alternative names", Server{}.Yaml(), "server.key", "server.pem", false,
       [] {
         CertificateTemplate t = LeafShape();
         t.DNSNames.clear();
         t.IPAddresses.clear();
         return t;
       },
       "its alternative names differ"},
      {"CA with digitalSignature alone, no auth", root, "root.key", "root.pem", true,
       [] {
         CertificateTemplate t = RootShape(false);
         t.KeyUsage = x509::KeyUsageDigitalSignature;
         return t;
       },
       "its usages differ"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(File(c.key).c_str());
    ::unlink(File(c.cert).c_str());
    WriteFileOrDie(File("old.yaml"), c.yaml);
    ToolRun made = Tool({"-config", "old.yaml"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    ASSERT_NO_FATAL_FAILURE(ReplaceCertificate(c.cert, c.old(), c.self_signed ? c.key : "ca.key",
                                               c.self_signed ? "" : "ca.pem"));
    const FileId key = FileIdOf(File(c.key));
    const FileId cert = FileIdOf(File(c.cert));

    ToolRun run = Tool({"-config", "old.yaml", "-report", "report.json"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string summary = Summary(File("report.json"));
    if (!c.renewal.empty()) {
      EXPECT_TRUE(HasLine(run, 'I', "Renewing " + c.cert + ": " + c.renewal)) << run.err;
      EXPECT_TRUE(summary.starts_with("True\n")) << summary;
      EXPECT_NE(FileIdOf(File(c.key)), key);
      EXPECT_NE(FileIdOf(File(c.cert)), cert);
      continue;
    }
    // Not fatal: every row gets its say.
    const std::vector<LogLine> lines = ParseLog(run.err);
    EXPECT_EQ(lines.size(), 1u) << run.err;
    const LogLine said = lines.empty() ? LogLine() : lines[0];
    EXPECT_EQ(said.severity, 'I');
    EXPECT_TRUE(said.message.starts_with("Certificate " + c.cert + " is current until "))
        << said.message;
    EXPECT_TRUE(said.message.ends_with(" UTC); nothing to do")) << said.message;
    EXPECT_TRUE(summary.starts_with("False\n")) << summary;
    EXPECT_NE(summary.find(c.cert + " unchanged it is current [cert]\n"), std::string::npos)
        << summary;
    EXPECT_EQ(FileIdOf(File(c.key)), key);
    EXPECT_EQ(FileIdOf(File(c.cert)), cert);
  }
}

// -check plans and writes nothing: exit 1 and one line per file a run would
// write, or exit 0 and no line; the directory is exactly as before.
TEST_F(ConvergeTest, CheckPlansWithoutWriting) {
  const auto plain_key = [this] {
    ToolRun r = RunProgram({kOpenssl, "genpkey", "-algorithm", "RSA", "-pkeyopt",
                            "rsa_keygen_bits:1024", "-out", File("plain.key")});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  };
  const struct {
    const char* name;
    std::function<void()> prepare;
    std::string yaml;
    int exit;
    std::string out;
  } kCases[] = {
      {"certificate missing", [this] { ::unlink(File("server.pem").c_str()); }, Server{}.Yaml(), 1,
       "would write server.key: renewed with its certificate: it does not exist\n"
       "would write server.pem: it does not exist\n"},
      {"current", [this] { ASSERT_EQ(Run(Server{}).exit_status, 0); }, Server{}.Yaml(), 0, ""},
      {"passphrase file differs", [this] { WriteFileOrDie(File("passphrase"), "x", 0600); },
       Server{}.Yaml(), 1, "would write passphrase: it does not hold the passphrase\n"},
      {"due", [this] { ASSERT_EQ(Run(Server{}).exit_status, 0); },
       [] {
         Server s;
         s.renew = "9000h";
         return s.Yaml();
       }(),
       1,
       "would write server.key: renewed with its certificate: it expires within 9000h\n"
       "would write server.pem: it expires within 9000h\n"},
      {"new-key mode without renewbefore", [this] { ASSERT_EQ(Run(Server{}).exit_status, 0); },
       [] {
         Server s;
         s.renew = "";
         return s.Yaml();
       }(),
       1,
       "would write server.key: without renewbefore every run makes a new key\n"
       "would write server.pem: without renewbefore every run issues a new certificate\n"},
      {"in place, plain key", plain_key, "enckeyfile: enc.key\nkey: plain.key\n", 1,
       "would write plain.key: it is not encrypted\n"},
      {"in place, no passphrase", plain_key, "key: plain.key\n", 0, ""},
      {"in place, encrypted key", nullptr, "enckeyfile: enc.key\nkey: server.key\n", 0, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ::unlink(File("server.pem").c_str());
    ::unlink(File("server.key").c_str());
    ::unlink(File("passphrase").c_str());
    ASSERT_EQ(Run(Server{}).exit_status, 0);  // a current pair to start from
    if (c.prepare) {
      c.prepare();
    }
    WriteFileOrDie(File("check.yaml"), c.yaml);
    const auto before = StateOfDir(dir_.path());
    ToolRun run = Tool({"-config", "check.yaml", "-check"});
    EXPECT_EQ(run.exit_status, c.exit) << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(StateOfDir(dir_.path()), before);
  }
}

// Under strace a check opens nothing for writing and renames, removes or
// creates nothing, even when every file would be written.
TEST_F(ConvergeTest, CheckMakesNoWritingSystemCall) {
  if (RunProgram({kStrace, "-qq", "-o", "/dev/null", "/bin/true"}).exit_status != 0) {
    GTEST_SKIP() << "strace cannot trace here";
  }
  ASSERT_EQ(Run(Server{}).exit_status, 0);
  WriteFileOrDie(File("passphrase"), "stale", 0600);
  Server due;
  due.renew = "9000h";
  WriteFileOrDie(File("server.yaml"), due.Yaml());
  TempDir trace_dir;
  const std::string trace = trace_dir.File("trace");
  ToolRun run = Tool({"-config", "server.yaml", "-check"});
  ASSERT_EQ(run.exit_status, 1) << run.err;
  ToolRun traced =
      RunProgram({kStrace, "-f", "-qq", "-o", trace, "-e",
                  "trace=open,openat,openat2,creat,rename,renameat,renameat2,unlink,unlinkat,"
                  "link,linkat,mkdir,mkdirat,truncate,ftruncate,chmod,fchmod,fchmodat,utimensat",
                  ORVANE_TOOL, "-config", "server.yaml", "-check"},
                 {.cwd = dir_.path()});
  ASSERT_EQ(traced.exit_status, 1) << traced.err;
  const std::string calls = ReadFileOrDie(trace);
  ASSERT_NE(calls.find("server.key"), std::string::npos) << calls;  // the trace saw the reads
  std::string line;
  for (size_t at = 0; at < calls.size(); at += line.size() + 1) {
    line = calls.substr(at, calls.find('\n', at) - at);
    SCOPED_TRACE(line);
    const bool opens = line.find("open") != std::string::npos;
    EXPECT_FALSE(opens && (line.find("O_WRONLY") != std::string::npos ||
                           line.find("O_RDWR") != std::string::npos ||
                           line.find("O_CREAT") != std::string::npos));
    EXPECT_TRUE(opens) << "a call that changes the file system";
  }
}

// -report is JSON after a run that writes, after a check (alone on standard
// output) and after failures, where "error" holds the fatal line's text.
TEST_F(ConvergeTest, ReportIsJsonInEveryOutcome) {
  Server server;
  ToolRun first = Run(server, {"-report", "report.json"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(Summary(File("report.json")),
            "True\n"
            "passphrase written it does not exist\n"
            "server.key written renewed with its certificate: it does not exist\n"
            "server.pem written it does not exist [cert]\n"
            "None\n");

  server.cn = "renamed.example.test";
  ToolRun check = Run(server, {"-check", "-report", "-"});
  ASSERT_EQ(check.exit_status, 1) << check.err;
  WriteFileOrDie(File("check.json"), check.out);
  EXPECT_EQ(Summary(File("check.json")),
            "True\n"
            "passphrase unchanged it holds the passphrase already\n"
            "server.key would-write renewed with its certificate: its subject differs\n"
            "server.pem would-write its subject differs [cert]\n"
            "None\n");

  server.signer = "missing-ca";
  ToolRun failed = Run(server, {"-report", "report.json"});
  ASSERT_EQ(failed.exit_status, 255);
  std::vector<LogLine> lines = ParseLog(failed.err);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back().severity, 'F');
  const std::string summary = Summary(File("report.json"));
  EXPECT_TRUE(summary.ends_with("\n" + lines.back().message + "\n")) << summary;
  EXPECT_NE(summary.find("server.pem unchanged"), std::string::npos) << summary;

  WriteFileOrDie(File("bad.yaml"), "keysize: big\n");
  ToolRun bad = Tool({"-config", "bad.yaml", "-report", "report.json"});
  ASSERT_EQ(bad.exit_status, 255);
  EXPECT_EQ(Summary(File("report.json")), "False\n" + ParseLog(bad.err).back().message + "\n");
}

// Beside a current certificate, a chain file that is missing or differs is
// rewritten alone (a new file, mode 0400, the certificate then its signer's)
// with its own info line, -check plans it and -report records it; an
// identical one is left as it is. The key and certificate are never touched.
TEST_F(ConvergeTest, ChainFileBesideACurrentCertificate) {
  const auto shell = [this](const std::string& script) {
    ToolRun r = RunProgram({"/bin/sh", "-c", "cd '" + dir_.path() + "' && " + script});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  };
  const struct {
    const char* name;
    std::string files;   // a shell script run in the directory
    std::string reason;  // empty: the chain file is left alone
    bool fips = false;
  } kCases[] = {
      {"missing", "rm -f chain.pem", "it does not exist"},
      {"truncated", "head -c 900 chain.pem > c.new && mv -f c.new chain.pem",
       "its content differs"},
      {"written by hand, certificate alone", "cp server.pem c.new && mv -f c.new chain.pem",
       "its content differs"},
      // The authority's certificate issued again for the same key: the server
      // certificate stays current, its chain must carry the new one.
      {"signer certificate reissued",
       "sed 's/^expiry: .*/expiry: 43800/' ca.yaml > ca-reissue.yaml && echo 'reusekey: yes' "
       ">> ca-reissue.yaml && '" ORVANE_TOOL "' -config ca-reissue.yaml 2>/dev/null",
       "its content differs"},
      {"identical", "", ""},
      {"missing, FIPS mode", "rm -f chain.pem", "it does not exist", true},
  };
  Server server;
  server.chain = true;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fips_ = false;
    ::unlink(File("server.pem").c_str());
    ASSERT_EQ(Run(server).exit_status, 0);
    const FileState key = StateOf(File("server.key"));
    const FileState cert = StateOf(File("server.pem"));
    if (!c.files.empty()) {
      shell(c.files);
    }
    fips_ = c.fips;
    const FileState chain = StateOf(File("chain.pem"));
    WriteFileOrDie(File("server.yaml"), server.Yaml());
    const auto before = StateOfDir(dir_.path());
    ToolRun check = Tool({"-config", "server.yaml", "-check"});
    EXPECT_EQ(check.exit_status, c.reason.empty() ? 0 : 1) << check.err;
    EXPECT_EQ(check.out, c.reason.empty() ? "" : "would write chain.pem: " + c.reason + "\n");
    EXPECT_EQ(StateOfDir(dir_.path()), before);

    ToolRun run = Run(server, {"-report", "report.json"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(StateOf(File("server.key")), key);
    EXPECT_EQ(StateOf(File("server.pem")), cert);
    const std::string summary = Summary(File("report.json"));
    std::vector<LogLine> lines = ParseLog(run.err);
    if (c.reason.empty()) {
      EXPECT_EQ(StateOf(File("chain.pem")), chain);
      ASSERT_EQ(lines.size(), 1u) << run.err;
      EXPECT_TRUE(lines[0].message.ends_with("; nothing to do")) << run.err;
      EXPECT_EQ(summary.find("True"), std::string::npos) << summary;
      EXPECT_NE(summary.find("chain.pem unchanged it holds the chain already\n"), std::string::npos)
          << summary;
      continue;
    }
    // The FIPS engine's notice comes first.
    ASSERT_GE(lines.size(), 2u) << run.err;
    lines.erase(lines.begin(), lines.end() - 2);
    EXPECT_EQ(lines[0].severity, 'I');
    EXPECT_TRUE(lines[0].message.starts_with("Certificate server.pem is current until "));
    EXPECT_TRUE(lines[0].message.ends_with(" UTC)")) << lines[0].message;
    EXPECT_EQ(lines[1].severity, 'I');
    EXPECT_EQ(lines[1].message, "Rewriting chain.pem: " + c.reason);
    EXPECT_EQ(ReadFileOrDie(File("chain.pem")),
              ReadFileOrDie(File("server.pem")) + ReadFileOrDie(File("ca.pem")));
    EXPECT_NE(StateOf(File("chain.pem")).inode, chain.inode);
    EXPECT_EQ(FileMode(File("chain.pem")), 0400);
    EXPECT_TRUE(summary.starts_with("True\n")) << summary;
    EXPECT_NE(summary.find("server.pem unchanged it is current [cert]\n"), std::string::npos)
        << summary;
    EXPECT_NE(summary.find("chain.pem written " + c.reason + "\n"), std::string::npos) << summary;
    // Settled: the next run writes nothing.
    const FileState rewritten = StateOf(File("chain.pem"));
    ToolRun again = Run(server);
    ASSERT_EQ(again.exit_status, 0) << again.err;
    EXPECT_NE(again.err.find("; nothing to do"), std::string::npos) << again.err;
    EXPECT_EQ(StateOf(File("chain.pem")), rewritten);
  }
}

// A certificate that is renewed takes its chain file with it: planned, written
// and reported with the certificate's reason.
TEST_F(ConvergeTest, ChainFileFollowsARenewal) {
  Server server;
  server.chain = true;
  ASSERT_EQ(Run(server).exit_status, 0);
  const FileState chain = StateOf(File("chain.pem"));
  server.renew = "9000h";
  ToolRun check = Run(server, {"-check"});
  EXPECT_EQ(check.exit_status, 1) << check.err;
  EXPECT_EQ(check.out,
            "would write server.key: renewed with its certificate: it expires within 9000h\n"
            "would write server.pem: it expires within 9000h\n"
            "would write chain.pem: written with its certificate: it expires within 9000h\n");
  ToolRun run = Run(server, {"-report", "report.json"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(HasLine(run, 'I', "Renewing server.pem: it expires within 9000h")) << run.err;
  EXPECT_EQ(ReadFileOrDie(File("chain.pem")),
            ReadFileOrDie(File("server.pem")) + ReadFileOrDie(File("ca.pem")));
  EXPECT_NE(StateOf(File("chain.pem")).inode, chain.inode);
  EXPECT_NE(Summary(File("report.json"))
                .find("chain.pem written written with its certificate: it expires within 9000h\n"),
            std::string::npos);
}

}  // namespace
}  // namespace orvane
