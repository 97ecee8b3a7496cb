// SPDX-License-Identifier: Apache-2.0
// Black-box runs against hostile inputs and a broken openssl program: every
// fault ends in a clear refusal (or a warning where the result stays usable)
// and leaves no file half-made. Stand-in "openssl" scripts go first on PATH;
// each delegates what it does not break to the real program.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "auth/algo.h"
#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::FileMode;
using testing::ParseLog;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::RunTool;
using testing::TempDir;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kReal[] = "/usr/bin/openssl";

// A stand-in body: `step` gets `action`, everything else the real program.
std::string Breaks(const std::string& step, const std::string& action) {
  return "case \"$1\" in " + step + ") " + action + ";; esac\nexec " + kReal + " \"$@\"\n";
}

// "W message" / "F message" lines of a run, first line of each message only.
std::vector<std::string> Heads(const ToolRun& run, const std::string& severities) {
  std::vector<std::string> out;
  for (const auto& l : ParseLog(run.err)) {
    if (severities.find(l.severity) != std::string::npos) {
      out.push_back(std::string(1, l.severity) + " " + l.message.substr(0, l.message.find('\n')));
    }
  }
  return out;
}

class HardeningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFileOrDie(dir_.File("enc.key"), testing::kTestEncKeyFile);
    // A plain key to start from, made outside FIPS mode by the tool itself.
    WriteFileOrDie(dir_.File("mk.yaml"),
                   "key: " + dir_.File("plain.key") + "\ncert: " + dir_.File("plain.pem") +
                       "\nkeysize: 1024\nexpiry: 48\nisca: true\nsubject: {CN: p}\n");
    ASSERT_EQ(RunTool({"-config", dir_.File("mk.yaml")}).exit_status, 0);
    ASSERT_EQ(::mkfifo(dir_.File("fifo").c_str(), 0600), 0);
    WriteFileOrDie(dir_.File("lf.key"), std::string(40, '\n'));
  }

  std::string File(const std::string& name) const { return dir_.File(name); }

  ToolRun Run(const std::string& yaml, const std::string& stand_in, bool fips) {
    WriteFileOrDie(dir_.File("c.yaml"), yaml);
    std::map<std::string, std::string> env = {{"TMPDIR", dir_.path()}};
    if (fips) {
      env["ORVANE_ENABLE_FIPS"] = "1";
    }
    TempDir bin;
    if (!stand_in.empty()) {
      WriteFileOrDie(bin.File("openssl"), "#!/bin/sh\n" + stand_in, 0755);
      env["PATH"] = bin.path() + ":/usr/bin:/bin";
    }
    return RunProgram(
        {"/usr/bin/timeout", "-k", "5", "60", ORVANE_TOOL, "-config", dir_.File("c.yaml")},
        {.env = env});
  }

  TempDir dir_;
};

TEST_F(HardeningTest, EachFaultIsRefusedOrWarnedAbout) {
  const std::string enc = "enckeyfile: " + File("enc.key") + "\n";
  const std::string pass = "passphrasefile: " + File("out.pass") + "\n";
  // A new leaf: key and certificate in out.key / out.pem.
  const std::string leaf = "key: " + File("out.key") + "\ncert: " + File("out.pem") +
                           "\nkeysize: 1024\nsubject: {CN: node1}\n";
  const std::string ca =
      "signer: {cert: " + File("plain.pem") + ", key: " + File("plain.key") + "}\n";
  std::string many_names = "san:\n";
  for (int i = 0; i < 100001; ++i) {
    many_names += "- n\n";
  }
  std::string long_names = "san:\n";
  for (int i = 0; i < 17; ++i) {
    long_names += "- " + std::string(1 << 20, 'a') + "\n";
  }
  const std::string fatal = "F Error generating certificate/key: ";
  const std::string decode =
      "F Error in unmarshaling the configuration file: yaml: unmarshal errors:";

  const struct {
    const char* name;
    bool fips;
    std::string stand_in;  // empty: the real program
    std::string yaml;
    int status;
    std::vector<std::string> lines;  // W and F lines
    std::string decode_detail;       // the second line of a decode error
    bool key_written;                // out.key exists afterwards
  } kCases[] = {
      {"digest longer than 32 bytes",
       true,
       Breaks("dgst", "head -c 62 /dev/zero; exit 0"),
       enc + pass + leaf + "expiry: 48\n",
       255,
       {fatal + "openssl dgst printed 62 bytes, want 32"},
       "",
       false},
      {"digest killed by a signal",
       true,
       Breaks("dgst", "kill -9 $$"),
       enc + pass + leaf + "expiry: 48\n",
       255,
       {fatal + "signal: killed"},
       "",
       false},
      {"key generation prints garbage",
       true,
       Breaks("genpkey", "echo garbage; exit 0"),
       enc + pass + leaf + "expiry: 48\n",
       255,
       {fatal + "PEM-block is nil"},
       "",
       false},
      {"key encryption output truncated",
       true,
       Breaks("pkcs8", std::string(kReal) + " \"$@\" | head -n 3; exit 0"),
       enc + pass + leaf + "expiry: 48\n",
       255,
       {fatal + "failed to encrypt private key: no PEM key on standard output"},
       "",
       false},
      {"certificate of another key",
       true,
       Breaks("req",
              std::string(kReal) + " x509 -in " + File("plain.pem") + " -outform DER; exit 0"),
       enc + pass + leaf + "expiry: 48\n",
       255,
       {fatal + "failed to create self-signed certificate: the certificate's public key is not "
                "the key's"},
       "",
       false},
      {"signing run prints garbage",
       true,
       Breaks("x509", "echo garbage; exit 0"),
       pass + leaf + ca + "expiry: 48\n",
       255,
       {fatal + "failed to create signed certificate: no DER certificate on standard output"},
       "",
       false},
      {"signer certificate is a device",
       true,
       "",
       pass + leaf +
           "expiry: 48\nsigner: {cert: "
           "/dev/zero, key: " +
           File("plain.key") + "}\n",
       255,
       {fatal + "failed to read PEM-encoded file: open /dev/zero: not a regular file"},
       "",
       false},
      {"key file is a FIFO",
       false,
       "",
       "key: " + File("fifo") + "\nreusekey: true\n",
       255,
       {fatal + "failed to read PEM-encoded file: open " + File("fifo") + ": not a regular file"},
       "",
       false},
      {"encryption key file is a FIFO",
       false,
       "",
       "enckeyfile: " + File("fifo") + "\n" + pass,
       255,
       {fatal + "open " + File("fifo") + ": not a regular file"},
       "",
       false},
      {"encryption key file of line feeds",
       false,
       "",
       "enckeyfile: " + File("lf.key") + "\n" + "key: " + File("out.key") +
           "\ncert: " + File("out.pem") + "\nkeysize: 1024\nexpiry: 24\n",
       255,
       {fatal + "no key in encryption key file " + File("lf.key") +
        ": the 32 bytes after its "
        "first line (the whole file when it has no line feed) must hold the key in "
        "base64"},
       "",
       false},
      {"key size over the cap",
       false,
       "",
       leaf + "keysize: 100000\n",
       255,
       {decode},
       "  line 5: keysize: 100000 bits is more than the largest key size, 16384 bits",
       false},
      {"too many alternative names",
       false,
       "",
       many_names,
       255,
       {decode},
       "  line 2: san: 100001 entries, at most 100000",
       false},
      {"too many bytes of alternative names",
       false,
       "",
       long_names,
       255,
       {decode},
       "  line 2: san: 17825792 bytes of names, at most 16 MiB",
       false},
      {"NUL in a subject value",
       true,
       "",
       leaf + "subject: {CN: \"a\\0b\"}\n",
       255,
       {decode},
       "  line 5: subject.CN: control character \\x00 in `a\\x00b`: a certificate cannot carry it",
       false},
      {"control character in a san entry",
       false,
       "",
       leaf + "san: [ok, \"x\\ty\"]\n",
       255,
       {decode},
       "  line 5: san: control character \\t in `x\\ty`: a certificate cannot carry it",
       false},
      {"san entry that is no host name",
       false,
       "",
       leaf + "expiry: 48\nsan: ['sp ace', ok]\n",
       0,
       {"W config: line 6: san entry \"sp ace\" is neither an IP address nor a host name: it "
        "becomes a DNS name "
        "that no client will match"},
       "",
       true},
      {"FIPS: start date and partial days",
       true,
       "",
       leaf + "expiry: 36\nstartdate: Mar 7 09:30:00 2024\n",
       0,
       {"W startdate is ignored in FIPS mode: the certificate is valid from the moment of the run",
        "W expiry of 36 hours is not a whole number of days: FIPS mode rounds it down to 24 "
        "hours"},
       "",
       true},
      {"FIPS: expiry under a day",
       true,
       "",
       enc + pass + leaf + "expiry: 23\n",
       255,
       {fatal + "expiry of 23 hours is less than one day, the shortest validity in FIPS mode"},
       "",
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"out.key", "out.pem", "out.pass"}) {
      ::unlink(File(f).c_str());
    }
    ToolRun run = Run(c.yaml, c.stand_in, c.fips);
    EXPECT_EQ(run.exit_status, c.status) << run.err;
    // The quick 1024-bit test keys earn a weak-key warning, a leaf of the
    // short-lived signer one that it outlives it, and FIPS mode one about the
    // openssl program's providers: not what this table checks.
    std::vector<std::string> heads = Heads(run, "WF");
    std::erase_if(heads, [](const std::string& h) {
      return h.find("keysize 1024: a 1024-bit RSA key is weak") != std::string::npos ||
             h.find("FIPS provider active") != std::string::npos ||
             h.starts_with("W the new certificate outlives its signer: ");
    });
    EXPECT_EQ(heads, c.lines) << run.err;
    if (!c.decode_detail.empty()) {
      auto lines = ParseLog(run.err);
      ASSERT_FALSE(lines.empty());
      const std::string& m = lines.back().message;
      EXPECT_EQ(m.substr(m.find('\n') + 1), c.decode_detail);
    }
    // A failed run leaves no certificate (and, as key and certificate are
    // committed together, no new key), and no passphrase file when it failed
    // before the passphrase existed.
    if (c.status != 0) {
      EXPECT_EQ(FileMode(File("out.pem")), -1);
    }
    EXPECT_EQ(FileMode(File("out.key")) != -1, c.key_written);
    if (c.key_written && c.status != 0) {
      // What was written is a whole key, never a stub.
      const std::string key = ReadFileOrDie(File("out.key"));
      EXPECT_TRUE(key.ends_with("-----END ENCRYPTED PRIVATE KEY-----\n") ||
                  key.ends_with("-----END PRIVATE KEY-----\n"))
          << key;
    }
  }
}

TEST_F(HardeningTest, TruncatedEncryptionKeepsThePlainKeyFile) {
  // In-place encryption of the only copy of a key: a truncated conversion
  // must never replace it.
  ASSERT_EQ(::system(("cp " + File("plain.key") + " " + File("only.key")).c_str()), 0);
  const std::string before = ReadFileOrDie(File("only.key"));
  ToolRun run = Run("enckeyfile: " + File("enc.key") + "\nkey: " + File("only.key") + "\n",
                    Breaks("pkcs8", std::string(kReal) + " \"$@\" | head -n 3; exit 0"), true);
  EXPECT_EQ(run.exit_status, 255) << run.err;
  EXPECT_EQ(Heads(run, "F"),
            (std::vector<std::string>{"F Error generating certificate/key: failed to encrypt "
                                      "private key: no PEM key on standard output"}));
  EXPECT_EQ(ReadFileOrDie(File("only.key")), before);
}

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  return lines;
}

// Reads every process's command line until the stop file appears and prints
// each distinct one that mentions openssl, NULs shown as spaces.
constexpr char kScanPy[] = R"PY(
import os, sys
stop, seen = sys.argv[1], set()
while not os.path.exists(stop):
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read().replace(b"\0", b" ")
        except OSError:
            continue
        if b"openssl" in line and line not in seen:
            seen.add(line)
            sys.stdout.buffer.write(line + b"\n")
            sys.stdout.flush()
)PY";

TEST_F(HardeningTest, NoSecretOnAnyCommandLineDuringFipsRuns) {
  // A world-readable place for the stop file: the scanner runs as nobody when
  // it can, like any other local user.
  char tmpl[] = "/tmp/orvane-scan-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string scan_dir = tmpl;
  ASSERT_EQ(::chmod(scan_dir.c_str(), 0755), 0);
  const std::string stop = scan_dir + "/stop";
  std::vector<std::string> scanner = {"/usr/bin/python3", "-c", kScanPy, stop};
  const bool unprivileged = ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
  if (unprivileged) {
    scanner.insert(scanner.begin(), {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                     "--clear-groups", "--"});
  }
  ToolRun scan;
  std::thread scanning([&] { scan = RunProgram(scanner); });

  // An encryption key of this run's own, so no other process on the machine
  // can show the same secrets; and the real program under a path of this
  // test's own, so its runs can be told apart from anyone else's.
  std::random_device rd;
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string key_line;
  for (int i = 0; i < 32; ++i) {
    key_line.push_back(kB64[rd() % 64]);
  }
  WriteFileOrDie(File("own.key"), "header\n" + key_line + "\n");
  auto enc_key = auth::EncryptionKey(File("own.key"));
  ASSERT_TRUE(enc_key.has_value() && enc_key->size() == 24u);
  TempDir real_dir;
  const std::string real = real_dir.File("real-openssl");
  ASSERT_EQ(::symlink(kReal, real.c_str()), 0);
  // Each digest run lingers a moment, so the scanner surely sees the runs.
  const std::string stand_in = "sleep 0.05\nexec " + real + " \"$@\"\n";
  for (int i = 0; i < 20; ++i) {
    ToolRun run =
        Run("enckeyfile: " + File("own.key") + "\npassphrasefile: " + File("out.pass") + "\n",
            stand_in, true);
    ASSERT_EQ(run.exit_status, 0) << run.err;
  }
  WriteFileOrDie(stop, "");
  scanning.join();
  ::unlink(stop.c_str());
  ::rmdir(scan_dir.c_str());
  ASSERT_EQ(scan.exit_status, 0) << scan.err;
  // The scanner did see the program's runs, and they were digests only...
  std::string ours;
  for (const auto& line : Split(scan.out)) {
    if (line.starts_with(real + " ")) {
      ours += line + "\n";
    }
  }
  EXPECT_NE(ours.find(real + " dgst -binary -sha256"), std::string::npos) << scan.out;
  EXPECT_EQ(ours.find(" kdf "), std::string::npos) << ours;

  // ...and no process showed any of the secrets, in any spelling.
  const std::string passphrase = ReadFileOrDie(File("out.pass"));
  ASSERT_EQ(passphrase.size(), 43u);
  EXPECT_EQ(passphrase, std::string(auth::GenPassphrase(enc_key->view()).view()));
  auto [password, salt] = auth::genSaltAndPassword(enc_key->view());
  const platform::Secret derived = auth::GenPassphraseOld(enc_key->view());
  auto hex = [](std::string_view s, const char* digits) {
    std::string out;
    for (unsigned char c : s) {
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 15]);
    }
    return out;
  };
  std::vector<std::string> secrets = {passphrase, std::string(password.view()), key_line};
  for (std::string_view s :
       {std::string_view(passphrase), password.view(), derived.view(), enc_key->view()}) {
    secrets.push_back(hex(s, "0123456789abcdef"));
    secrets.push_back(hex(s, "0123456789ABCDEF"));
  }
  for (const std::string& secret : secrets) {
    EXPECT_EQ(scan.out.find(secret), std::string::npos) << secret;
  }
  RecordProperty("scanner_unprivileged", unprivileged ? "yes" : "no");
}

// The derivation runs in whatever provider the OpenSSL configuration selects,
// as the openssl program's would: with "fips=yes" as the default property and
// no FIPS provider, both fail rather than fall back to the default provider.
TEST_F(HardeningTest, DerivationFollowsTheOpensslConfiguration) {
  WriteFileOrDie(File("fips.cnf"),
                 "openssl_conf = init\n[init]\nalg_section = algs\n[algs]\n"
                 "default_properties = fips=yes\n");
  // The program refuses PBKDF2 under this configuration.
  ToolRun kdf =
      RunProgram({kReal, "kdf", "-keylen", "32", "-kdfopt", "pass:x", "-kdfopt", "salt:saltsalt",
                  "-kdfopt", "digest:SHA256", "-kdfopt", "iter:1000", "PBKDF2"},
                 {.env = {{"OPENSSL_CONF", File("fips.cnf")}}});
  EXPECT_NE(kdf.exit_status, 0) << kdf.out;

  // So does the tool, even with digests from an openssl left unconfigured.
  const std::string yaml =
      "enckeyfile: " + File("enc.key") + "\npassphrasefile: " + File("out.pass") + "\n";
  WriteFileOrDie(File("c.yaml"), yaml);
  TempDir bin;
  WriteFileOrDie(bin.File("openssl"),
                 "#!/bin/sh\nOPENSSL_CONF=/dev/null exec " + std::string(kReal) + " \"$@\"\n",
                 0755);
  const std::map<std::string, std::string> fips = {{"ORVANE_ENABLE_FIPS", "1"},
                                                   {"PATH", bin.path() + ":/usr/bin:/bin"}};
  auto env = fips;
  env["OPENSSL_CONF"] = File("fips.cnf");
  ToolRun refused = RunTool({"-config", File("c.yaml")}, {.env = env});
  EXPECT_EQ(refused.exit_status, 255) << refused.err;
  auto lines = ParseLog(refused.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().severity, 'F');
  EXPECT_TRUE(lines.back().message.starts_with(
      "Error generating certificate/key: failed to generate key: "))
      << refused.err;
  EXPECT_EQ(FileMode(File("out.pass")), -1);

  // The system's own configuration gives the passphrase of the default derivation.
  ToolRun fips_run = RunTool({"-config", File("c.yaml")}, {.env = fips});
  ASSERT_EQ(fips_run.exit_status, 0) << fips_run.err;
  EXPECT_EQ(ReadFileOrDie(File("out.pass")),
            std::string(auth::GenPassphrase(testing::kTestEncKeyRaw).view()));
}

}  // namespace
}  // namespace orvane
