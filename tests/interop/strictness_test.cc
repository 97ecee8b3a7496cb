// SPDX-License-Identifier: Apache-2.0
// Every kind of certificate the tool issues, in and outside FIPS mode, judged
// by the strictest validators at hand: `openssl verify -x509_strict` with its
// chain, `certtool -i` (no error line) and `certtool --verify` with the medium
// profile, and a real TLS handshake from Python's ssl module with
// VERIFY_X509_STRICT (the default from Python 3.13 on) to `openssl s_server`;
// client certificates in mutual TLS, checked by s_server with -x509_strict.
// RSA keys are 2048 bits: the medium profile and the default security level
// refuse smaller ones.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"
#include "support/tls_server.h"

namespace orvane {
namespace {

using testing::RunProgram;
using testing::RunTool;
using testing::TempDir;
using testing::TlsServer;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kOpenssl[] = "/usr/bin/openssl";
constexpr char kCerttool[] = "/usr/bin/certtool";

// A strict TLS client: trusts `cafile` only, insists on the name localhost,
// presents `certfile`/`keyfile` when given (the key under the passphrase in
// `pwfile`), asks for a page and prints the status line it gets.
constexpr char kClientPy[] = R"PY(
import socket, ssl, sys
port, cafile, certfile, keyfile, pwfile = sys.argv[1:6]
ctx = ssl.create_default_context(cafile=cafile)
ctx.verify_flags |= ssl.VERIFY_X509_STRICT
if certfile:
    ctx.load_cert_chain(certfile, keyfile, password=open(pwfile, "rb").read().strip())
with socket.create_connection(("127.0.0.1", int(port)), timeout=10) as raw:
    with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
        tls.sendall(b"GET / HTTP/1.0\r\n\r\n")
        data = b""
        while True:
            chunk = tls.recv(4096)
            if not chunk:
                break
            data += chunk
print(data.split(b"\r\n", 1)[0].decode())
)PY";

// The configuration of one issued file set: key NAME.key, certificate NAME.pem.
std::string Yaml(const std::string& name, const std::string& rest) {
  return "enckeyfile: enc.key\npassphrasefile: passphrase\nkey: " + name + ".key\ncert: " + name +
         ".pem\nexpiry: 48h\n" + rest;
}

std::string SignedBy(const std::string& ca) {
  return "signer: {cert: " + ca + ".pem, key: " + ca + ".key, encrypted: yes}\n";
}

// What one row of the matrix issues, in the order it must be issued (CAs
// first): its name and the configuration's own lines.
struct Issue {
  const char* name;
  const char* keytype;  // rsa (2048 bits), ecdsa-p256 or ed25519
  const char* signer;   // nullptr: self-signed
  const char* extra;    // further configuration lines
};

constexpr Issue kIssues[] = {
    {"rsa-ca", "rsa", nullptr, "isca: yes\nsubject: {O: Test, CN: RSA CA}\n"},
    {"ec-ca", "ecdsa-p256", nullptr, "isca: yes\nsubject: {O: Test, CN: EC CA}\n"},
    {"auth-ca", "rsa", nullptr,
     "isca: yes\nsubject: {O: Test, CN: Auth CA}\nauth: {group: client, datasetid: ca-7}\n"},
    {"rsa-by-rsa", "rsa", "rsa-ca", ""},
    {"ec-by-rsa", "ecdsa-p256", "rsa-ca", ""},
    {"ed-by-rsa", "ed25519", "rsa-ca", ""},
    {"rsa-by-ec", "rsa", "ec-ca", ""},
    {"ec-by-ec", "ecdsa-p256", "ec-ca", ""},
    {"ed-by-ec", "ed25519", "ec-ca", ""},
    {"client-by-rsa", "rsa", "rsa-ca", "isclient: yes\nauth: {group: client, datasetid: ds-1}\n"},
    {"client-by-auth", "ecdsa-p256", "auth-ca",
     "isclient: yes\nauth: {group: client, datasetid: ds-2}\n"},
};

// Everything issued once per mode, shared by the whole matrix.
class StrictnessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (bool fips : {false, true}) {
      auto dir = std::make_unique<TempDir>();
      WriteFileOrDie(dir->File("enc.key"), testing::kTestEncKeyFile, 0600);
      std::map<std::string, std::string> env;
      if (fips) {
        env["ORVANE_ENABLE_FIPS"] = "1";
      }
      for (const Issue& issue : kIssues) {
        if (fips && issue.keytype == std::string("ed25519")) {
          continue;  // FIPS mode does not make Ed25519 keys
        }
        std::string rest = std::string("keytype: ") + issue.keytype + "\n" + issue.extra;
        if (issue.keytype == std::string("rsa")) {
          rest += "keysize: 2048\n";
        }
        if (issue.signer != nullptr) {
          rest += SignedBy(issue.signer);
        }
        if (std::string(issue.extra).find("subject:") == std::string::npos) {
          rest += "subject: {O: Test, CN: localhost}\nsan: [localhost, 127.0.0.1]\n";
        }
        runs_[{fips, issue.name}] =
            RunTool({}, {.stdin_data = Yaml(issue.name, rest), .cwd = dir->path(), .env = env});
      }
      dirs_[fips] = std::move(dir);
    }
  }
  static void TearDownTestSuite() {
    dirs_.clear();
    runs_.clear();
  }

  static std::map<bool, std::unique_ptr<TempDir>> dirs_;
  static std::map<std::pair<bool, std::string>, ToolRun> runs_;
};
std::map<bool, std::unique_ptr<TempDir>> StrictnessTest::dirs_;
std::map<std::pair<bool, std::string>, ToolRun> StrictnessTest::runs_;

// One row: the certificate judged, the CA that anchors it, and the TLS
// handshake that shows it in use (server certificate, and for a client
// certificate the one the client presents).
struct Row {
  const char* name;
  const char* cert;
  const char* ca;
  const char* server;  // the server's certificate in the handshake
  const char* client;  // the client's certificate; nullptr: none asked for
};

constexpr Row kRows[] = {
    // A CA is shown in use by a chain it anchors.
    {"self-signed RSA CA", "rsa-ca", "rsa-ca", "rsa-by-rsa", nullptr},
    {"self-signed ECDSA CA", "ec-ca", "ec-ca", "ec-by-ec", nullptr},
    {"RSA leaf by RSA CA", "rsa-by-rsa", "rsa-ca", "rsa-by-rsa", nullptr},
    {"ECDSA leaf by RSA CA", "ec-by-rsa", "rsa-ca", "ec-by-rsa", nullptr},
    {"Ed25519 leaf by RSA CA", "ed-by-rsa", "rsa-ca", "ed-by-rsa", nullptr},
    {"RSA leaf by ECDSA CA", "rsa-by-ec", "ec-ca", "rsa-by-ec", nullptr},
    {"ECDSA leaf by ECDSA CA", "ec-by-ec", "ec-ca", "ec-by-ec", nullptr},
    {"Ed25519 leaf by ECDSA CA", "ed-by-ec", "ec-ca", "ed-by-ec", nullptr},
    {"CA with auth", "auth-ca", "auth-ca", "rsa-by-rsa", "client-by-auth"},
    {"client certificate", "client-by-rsa", "rsa-ca", "rsa-by-rsa", "client-by-rsa"},
};

// The CA that issued a certificate of the table, from kIssues.
std::string IssuerOf(const std::string& name) {
  for (const Issue& issue : kIssues) {
    if (name == issue.name) {
      return issue.signer != nullptr ? issue.signer : issue.name;
    }
  }
  return "";
}

TEST_F(StrictnessTest, EveryIssuedKindPassesStrictValidators) {
  for (bool fips : {false, true}) {
    const TempDir& dir = *dirs_.at(fips);
    const std::string d = dir.path();
    for (const Row& row : kRows) {
      if (fips && (std::string(row.cert).starts_with("ed-"))) {
        continue;
      }
      SCOPED_TRACE(std::string(row.name) + (fips ? " (FIPS)" : ""));
      for (const char* name : {row.cert, row.ca, row.server}) {
        const ToolRun& run = runs_.at({fips, name});
        ASSERT_EQ(run.exit_status, 0) << name << ": " << run.err;
      }
      const std::string cert = std::string(row.cert) + ".pem";
      const std::string ca = std::string(row.ca) + ".pem";

      auto verify =
          RunProgram({kOpenssl, "verify", "-x509_strict", "-CAfile", dir.File(ca), dir.File(cert)});
      EXPECT_EQ(verify.out, dir.File(cert) + ": OK\n") << verify.err;

      for (const std::string& file : {cert, ca}) {
        auto info = RunProgram({kCerttool, "-i", "--infile", dir.File(file)});
        EXPECT_EQ(info.exit_status, 0) << file << ": " << info.err;
        const std::string all = info.out + info.err;
        EXPECT_EQ(all.find("error"), std::string::npos) << file << ":\n" << all;
        EXPECT_EQ(all.find("Error"), std::string::npos) << file << ":\n" << all;
      }
      auto gnutls = RunProgram({kCerttool, "--verify", "--verify-profile=medium",
                                "--load-ca-certificate", dir.File(ca), "--infile", dir.File(cert)});
      EXPECT_EQ(gnutls.exit_status, 0) << gnutls.out << gnutls.err;
      EXPECT_NE(gnutls.out.find("Chain verification output: Verified."), std::string::npos)
          << gnutls.out << gnutls.err;

      // The handshake: a strict Python client against s_server, which with a
      // client certificate asks for one and checks it strictly too.
      const std::string server = row.server;
      std::vector<std::string> args = {"-cert",         server + ".pem", "-key",
                                       server + ".key", "-pass",         "file:passphrase"};
      std::string client_cert;
      std::string client_key;
      if (row.client != nullptr) {
        client_cert = dir.File(std::string(row.client) + ".pem");
        client_key = dir.File(std::string(row.client) + ".key");
        args.insert(args.end(), {"-Verify", "1", "-verify_return_error", "-x509_strict", "-CAfile",
                                 IssuerOf(row.client) + ".pem"});
      }
      TlsServer tls(d, args);
      const std::string port = tls.Port();
      ASSERT_FALSE(port.empty()) << tls.Output();
      auto py = testing::RunPython(kClientPy, {port, dir.File(IssuerOf(server) + ".pem"),
                                               client_cert, client_key, dir.File("passphrase")});
      EXPECT_EQ(py.exit_status, 0) << py.err << tls.Output();
      EXPECT_EQ(py.out, "HTTP/1.0 200 ok\n") << py.err << tls.Output();
    }
  }
}

}  // namespace
}  // namespace orvane
