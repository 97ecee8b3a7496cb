// SPDX-License-Identifier: Apache-2.0
// The operator's path, through the executable: rotating the encryption-key
// file under a CA and the services it signs, the onchange hook, the owner,
// group and mode of the outputs, -strict refusals and a configuration named
// without -config. The openssl program judges keys and certificates.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::FileMode;
using testing::LogLine;
using testing::ParseLog;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::RunTool;
using testing::TempDir;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kOtherEncKeyFile[] = "rotated\nQUJDREVGR0hJSktMTU5PUFFSU1RVVldY\n";

class OperatorTest : public ::testing::Test {
 protected:
  ToolRun Tool(const std::vector<std::string>& args, const std::string& stdin_data = "") {
    return RunTool(args, {.stdin_data = stdin_data, .cwd = dir_.path()});
  }
  ToolRun Openssl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/openssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, {.cwd = dir_.path()});
  }
  // Whether the passphrase file opens the key file `key`.
  bool PassphraseFileOpens(const std::string& key) {
    return Openssl({"pkey", "-in", key, "-passin", "file:passphrase", "-noout"}).exit_status == 0;
  }
  std::string Read(const std::string& name) { return ReadFileOrDie(dir_.File(name)); }
  void Write(const std::string& name, const std::string& text) {
    WriteFileOrDie(dir_.File(name), text);
  }
  bool Exists(const std::string& name) { return FileMode(dir_.File(name)) != -1; }
  static bool Logged(const ToolRun& run, char severity, const std::string& message) {
    const std::vector<LogLine> lines = ParseLog(run.err);
    return std::ranges::any_of(
        lines, [&](const LogLine& l) { return l.severity == severity && l.message == message; });
  }

  TempDir dir_;
};

constexpr char kCA[] =
    "enckeyfile: enc.key\npassphrasefile: passphrase\nkey: ca.key\ncert: ca.pem\n"
    "keysize: 1024\nisca: yes\nexpiry: 87600h\nrenewbefore: 720h\nsubject: {CN: Rotation CA}\n";
// A service signed by the CA, with {NAME} for its files.
std::string Service(const std::string& name) {
  return "enckeyfile: enc.key\npassphrasefile: passphrase\nkey: " + name + ".key\ncert: " + name +
         ".pem\nkeysize: 1024\nexpiry: 8760\nrenewbefore: 720h\nsubject: {CN: " + name +
         "}\nsan: [" + name +
         ".example.test]\nsigner: {cert: ca.pem, key: ca.key, encrypted: yes}\n";
}
constexpr char kOld[] = "oldenckeyfile: enc.old\n";

// A rotation of the encryption-key file in converge mode, in either order of
// the runs, and with a service issued while the CA key is still under the
// old passphrase: the CA's certificate and key pair survive, every key ends
// under the new passphrase (the passphrase file opens it), the certificates
// stay and verify; once oldenckeyfile is removed every run finds its set current.
TEST_F(OperatorTest, RotationOfTheEncryptionKeyKeepsTheCAAndItsCertificates) {
  const struct {
    const char* name;
    std::vector<std::string> order;  // configurations run after the rotation
  } kCases[] = {
      {"CA first", {"ca.yaml", "web.yaml"}},
      {"service first", {"web.yaml", "ca.yaml"}},
      {"new service before the CA", {"web.yaml", "api.yaml", "ca.yaml"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"ca.key", "ca.pem", "web.key", "web.pem", "api.key", "api.pem",
                          "passphrase", "enc.old"}) {
      ::unlink(dir_.File(f).c_str());
    }
    Write("enc.key", testing::kTestEncKeyFile);
    Write("ca.yaml", kCA);
    Write("web.yaml", Service("web"));
    ASSERT_EQ(Tool({"-config", "ca.yaml"}).exit_status, 0);
    ASSERT_EQ(Tool({"-config", "web.yaml"}).exit_status, 0);
    const std::string ca_pem = Read("ca.pem");
    const std::string ca_key = Read("ca.key");
    const std::string web_pem = Read("web.pem");

    // The rotation: the old file kept as enc.old, a new enc.key.
    ASSERT_EQ(::rename(dir_.File("enc.key").c_str(), dir_.File("enc.old").c_str()), 0);
    Write("enc.key", kOtherEncKeyFile);
    Write("ca.yaml", kOld + std::string(kCA));
    Write("web.yaml", kOld + Service("web"));
    Write("api.yaml", kOld + Service("api"));
    for (const std::string& config : c.order) {
      SCOPED_TRACE(config);
      const ToolRun run = Tool({"-config", config});
      ASSERT_EQ(run.exit_status, 0) << run.err;
      if (config == "ca.yaml") {
        EXPECT_TRUE(Logged(run, 'I',
                           "Re-encrypting key file ca.key: it opens only under the passphrase "
                           "of enc.old"))
            << run.err;
      }
    }
    EXPECT_EQ(Read("ca.pem"), ca_pem);
    EXPECT_NE(Read("ca.key"), ca_key);
    EXPECT_EQ(Read("web.pem"), web_pem);
    for (const char* key : {"ca.key", "web.key"}) {
      EXPECT_TRUE(PassphraseFileOpens(key)) << key;
    }
    std::vector<std::string> leaves = {"web.pem"};
    if (Exists("api.pem")) {
      EXPECT_TRUE(PassphraseFileOpens("api.key"));
      leaves.push_back("api.pem");
    }
    for (const std::string& leaf : leaves) {
      const ToolRun verify = Openssl({"verify", "-CAfile", "ca.pem", leaf});
      EXPECT_EQ(verify.exit_status, 0) << leaf << ": " << verify.out << verify.err;
    }

    // Rotation done: without oldenckeyfile nothing is left to do.
    Write("ca.yaml", kCA);
    Write("web.yaml", Service("web"));
    for (const char* config : {"ca.yaml", "web.yaml"}) {
      const ToolRun check = Tool({"-check", "-config", config});
      EXPECT_EQ(check.exit_status, 0) << config << ": " << check.out << check.err;
    }
  }
}

// Outside converge mode too: in-place encryption and a renewal with the
// reused key re-encrypt a key that opens only under the old passphrase.
TEST_F(OperatorTest, RotationReEncryptsInPlaceAndReusedKeys) {
  const std::string make =
      "enckeyfile: enc.key\npassphrasefile: passphrase\nkey: k.pem\ncert: c.pem\n"
      "keysize: 1024\nexpiry: 24\nsubject: {CN: k}\n";
  const struct {
    const char* name;
    std::string after;  // the configuration run after the rotation
    bool cert_kept;
  } kCases[] = {
      {"in-place encryption", "enckeyfile: enc.key\npassphrasefile: passphrase\nkey: k.pem\n",
       true},
      {"reused key", make + "reusekey: yes\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Write("enc.key", testing::kTestEncKeyFile);
    ASSERT_EQ(Tool({}, make).exit_status, 0);
    const std::string key = Read("k.pem");
    const std::string cert = Read("c.pem");
    ASSERT_EQ(::rename(dir_.File("enc.key").c_str(), dir_.File("enc.old").c_str()), 0);
    Write("enc.key", kOtherEncKeyFile);
    const ToolRun run = Tool({}, kOld + c.after);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_TRUE(Logged(run, 'I',
                       "Re-encrypting key file k.pem: it opens only under the passphrase of "
                       "enc.old"))
        << run.err;
    EXPECT_NE(Read("k.pem"), key);
    EXPECT_TRUE(PassphraseFileOpens("k.pem"));
    EXPECT_EQ(Read("c.pem") == cert, c.cert_kept);
    // The certificate, old or renewed, is still the key's.
    const ToolRun pub_key =
        Openssl({"pkey", "-in", "k.pem", "-passin", "file:passphrase", "-pubout"});
    const ToolRun pub_cert = Openssl({"x509", "-in", "c.pem", "-noout", "-pubkey"});
    EXPECT_NE(pub_key.out.find("BEGIN PUBLIC KEY"), std::string::npos) << pub_key.err;
    EXPECT_EQ(pub_key.out, pub_cert.out);
  }
}

// -check names the re-encryption and writes nothing.
TEST_F(OperatorTest, CheckTellsOfTheReEncryption) {
  Write("enc.key", testing::kTestEncKeyFile);
  Write("ca.yaml", kCA);
  ASSERT_EQ(Tool({"-config", "ca.yaml"}).exit_status, 0);
  const std::string ca_key = Read("ca.key");
  ASSERT_EQ(::rename(dir_.File("enc.key").c_str(), dir_.File("enc.old").c_str()), 0);
  Write("enc.key", kOtherEncKeyFile);
  Write("ca.yaml", kOld + std::string(kCA));
  const ToolRun check = Tool({"-check", "-config", "ca.yaml"});
  EXPECT_EQ(check.exit_status, 1) << check.err;
  EXPECT_NE(check.out.find("would write ca.key: it opens only under the passphrase of "
                           "oldenckeyfile: re-encrypted, its certificate kept\n"),
            std::string::npos)
      << check.out;
  EXPECT_EQ(Read("ca.key"), ca_key);
}

// A pending record that another user put beside the key is not the tool's:
// it starts no hook.
TEST_F(OperatorTest, APendingRecordOfAnotherUserStartsNoHook) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the record to another user";
  }
  Write("enc.key", testing::kTestEncKeyFile);
  Write("web.yaml",
        "enckeyfile: enc.key\nkey: web.key\ncert: web.pem\nkeysize: 1024\nexpiry: 8760\n"
        "renewbefore: 720h\nsubject: {CN: web}\nonchange: [touch, hooked]\n");
  ASSERT_EQ(Tool({"-config", "web.yaml"}).exit_status, 0);
  ::unlink(dir_.File("hooked").c_str());
  Write(".web.key.onchange-pending", "/etc/shadow\n");
  ASSERT_EQ(::chown(dir_.File(".web.key.onchange-pending").c_str(), 65534, 65534), 0);
  const ToolRun run = Tool({"-config", "web.yaml"});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_FALSE(Exists("hooked")) << run.err;
  EXPECT_EQ(Tool({"-check", "-config", "web.yaml"}).exit_status, 0);
}

// An encryption-key file replaced without oldenckeyfile: a CA in converge
// mode is not re-made under the new passphrase (that would orphan what it
// signed); the run and the check fail naming the key, and the CA stays.
TEST_F(OperatorTest, ACAWhoseKeyNoLongerOpensIsNotReplaced) {
  Write("enc.key", testing::kTestEncKeyFile);
  Write("ca.yaml", kCA);
  ASSERT_EQ(Tool({"-config", "ca.yaml"}).exit_status, 0);
  const std::string ca_pem = Read("ca.pem");
  const std::string ca_key = Read("ca.key");
  Write("enc.key", kOtherEncKeyFile);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-config", "ca.yaml"}, {"-check", "-config", "ca.yaml"}}) {
    SCOPED_TRACE(args.front());
    const ToolRun run = Tool(args);
    EXPECT_EQ(run.exit_status, 255) << run.err;
    EXPECT_TRUE(Logged(run, 'E',
                       "CA key file ca.key does not open under the passphrase of enc.key: a new "
                       "CA would orphan every certificate ca.pem signed; set oldenckeyfile to the "
                       "encryption-key file it was made under, or remove ca.key to make a new CA"))
        << run.err;
    EXPECT_EQ(Read("ca.pem"), ca_pem);
    EXPECT_EQ(Read("ca.key"), ca_key);
  }
}

// The hook: once per run that changed a file, never on an unchanged run or
// under -check; a failing one leaves the files committed, exits 255, is
// recorded in the report and runs again at the next run until it succeeds.
TEST_F(OperatorTest, OnchangeRunsOncePerChangeAndAgainAfterAFailure) {
  Write("enc.key", testing::kTestEncKeyFile);
  Write("web.yaml",
        "enckeyfile: enc.key\npassphrasefile: passphrase\nkey: web.key\ncert: web.pem\n"
        "keysize: 1024\nexpiry: 8760\nrenewbefore: 720h\nsubject: {CN: web}\n"
        "onchange: [sh, -c, 'printf \"%s|\" \"$ORVANE_PKI_CHANGED\" >> hook.log; "
        "exit $(cat fail 2>/dev/null || echo 0)', ignored-arg0]\n");
  auto calls = [&] {
    const std::string log = Exists("hook.log") ? Read("hook.log") : "";
    return std::ranges::count(log, '|');
  };
  ToolRun first = Tool({"-config", "web.yaml"});
  ASSERT_EQ(first.exit_status, 0) << first.err;
  EXPECT_EQ(Read("hook.log"), "passphrase\nweb.key\nweb.pem|");

  EXPECT_EQ(Tool({"-config", "web.yaml"}).exit_status, 0);
  EXPECT_EQ(calls(), 1) << "an unchanged run ran the hook";

  ::unlink(dir_.File("web.pem").c_str());
  EXPECT_EQ(Tool({"-check", "-config", "web.yaml"}).exit_status, 1);
  EXPECT_EQ(calls(), 1) << "-check ran the hook";

  Write("fail", "3");
  const ToolRun failed = Tool({"-config", "web.yaml", "-report", "report.json"});
  EXPECT_EQ(failed.exit_status, 255);
  EXPECT_EQ(calls(), 2);
  EXPECT_TRUE(Exists("web.pem")) << "the files stay committed";
  const std::string why = "onchange sh failed: exit status 3; it runs again at the next run";
  EXPECT_TRUE(Logged(failed, 'E', why)) << failed.err;
  EXPECT_TRUE(Logged(failed, 'F', "Error running onchange: " + why)) << failed.err;
  const std::string report = Read("report.json");
  EXPECT_NE(report.find("\"onchange\": \"failed\""), std::string::npos) << report;
  EXPECT_NE(report.find("\"changed\": true"), std::string::npos) << report;
  EXPECT_TRUE(Exists(".web.key.onchange-pending"));
  // -check tells of the hook the next run owes, and runs nothing.
  const ToolRun owed = Tool({"-check", "-config", "web.yaml"});
  EXPECT_EQ(owed.exit_status, 1) << owed.err;
  EXPECT_NE(owed.out.find("would run the onchange hook that failed before: "), std::string::npos)
      << owed.out;
  EXPECT_NE(owed.out.find(".web.key.onchange-pending\n"), std::string::npos) << owed.out;
  EXPECT_EQ(calls(), 2) << "-check ran the hook";

  // Still failing: nothing changed, yet the pending hook runs again.
  EXPECT_EQ(Tool({"-config", "web.yaml"}).exit_status, 255);
  EXPECT_EQ(calls(), 3);

  ::unlink(dir_.File("fail").c_str());
  const ToolRun retried = Tool({"-config", "web.yaml"});
  EXPECT_EQ(retried.exit_status, 0) << retried.err;
  EXPECT_EQ(calls(), 4);
  EXPECT_TRUE(Read("hook.log").ends_with("|web.key\nweb.pem|")) << Read("hook.log");
  EXPECT_FALSE(Exists(".web.key.onchange-pending"));
  EXPECT_EQ(Tool({"-check", "-config", "web.yaml"}).exit_status, 0);

  EXPECT_EQ(Tool({"-config", "web.yaml"}).exit_status, 0);
  EXPECT_EQ(calls(), 4) << "a hook that succeeded ran again";
}

// A hook past its deadline is killed (its process group with it) and counts
// as failed.
TEST_F(OperatorTest, OnchangePastItsDeadlineIsKilled) {
  Write("cfg.yaml",
        "passphrasefile: pp\nonchangetimeout: 1s\nonchange: [sh, -c, 'sleep 30 & wait']\n");
  const ToolRun run = Tool({"-config", "cfg.yaml"});
  EXPECT_EQ(run.exit_status, 255) << run.err;
  EXPECT_TRUE(Logged(run, 'E',
                     "onchange sh failed: sh -c: killed after 1s deadline; it runs again at the "
                     "next run"))
      << run.err;
  EXPECT_TRUE(Exists(".pp.onchange-pending"));
}

struct Stat {
  uid_t uid;
  gid_t gid;
  int mode;
};
Stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, static_cast<int>(st.st_mode & 07777)};
}

// As root: owner, group and mode reach every output; without them a replaced
// file keeps its owner and group.
TEST_F(OperatorTest, OwnerGroupAndModeOfTheOutputs) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files away";
  }
  const struct passwd* nobody = ::getpwnam("nobody");
  const struct group* nogroup = ::getgrnam("nogroup");
  ASSERT_NE(nobody, nullptr);
  ASSERT_NE(nogroup, nullptr);
  const uid_t nobody_uid = nobody->pw_uid;
  const gid_t nogroup_gid = nogroup->gr_gid;
  Write("enc.key", testing::kTestEncKeyFile);
  const std::string base =
      "enckeyfile: enc.key\npassphrasefile: passphrase\nkey: web.key\ncert: web.pem\n"
      "chain: web-chain.pem\nkeysize: 1024\nexpiry: 24\nsubject: {CN: web}\n";
  const ToolRun owned = Tool({}, base + "owner: nobody\ngroup: nogroup\nmode: 0440\n");
  ASSERT_EQ(owned.exit_status, 0) << owned.err;
  for (const char* f : {"passphrase", "web.key", "web.pem", "web-chain.pem"}) {
    SCOPED_TRACE(f);
    const Stat st = StatOf(dir_.File(f));
    EXPECT_EQ(st.uid, nobody_uid);
    EXPECT_EQ(st.gid, nogroup_gid);
    EXPECT_EQ(st.mode, 0440);
  }
  // Numeric ids, and without any of the keys, the owner kept by a new file.
  const ToolRun numeric = Tool({}, base + "group: \"0\"\n");
  ASSERT_EQ(numeric.exit_status, 0) << numeric.err;
  EXPECT_EQ(StatOf(dir_.File("web.key")).gid, 0u);
  EXPECT_EQ(StatOf(dir_.File("web.key")).uid, nobody_uid) << "the owner of the file replaced";
  ASSERT_EQ(::chown(dir_.File("web.pem").c_str(), nobody_uid, nogroup_gid), 0);
  const std::string before = Read("web.pem");
  ASSERT_EQ(Tool({}, base).exit_status, 0);
  EXPECT_NE(Read("web.pem"), before);
  const Stat kept = StatOf(dir_.File("web.pem"));
  EXPECT_EQ(kept.uid, nobody_uid);
  EXPECT_EQ(kept.gid, nogroup_gid);
  EXPECT_EQ(kept.mode, 0400);
}

// In converge mode a current set that lacks the configured owner, group or
// mode gets them: the same bytes written again, nothing re-issued, and a run
// after that changes nothing.
TEST_F(OperatorTest, ConvergeGivesACurrentSetItsOwnership) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files away";
  }
  const struct group* nogroup = ::getgrnam("nogroup");
  ASSERT_NE(nogroup, nullptr);
  const gid_t nogroup_gid = nogroup->gr_gid;
  Write("enc.key", testing::kTestEncKeyFile);
  const std::string base =
      "enckeyfile: enc.key\npassphrasefile: passphrase\nkey: web.key\ncert: web.pem\n"
      "chain: web-chain.pem\nkeysize: 1024\nexpiry: 8760\nrenewbefore: 720h\nsubject: {CN: web}\n";
  Write("web.yaml", base);
  ASSERT_EQ(Tool({"-config", "web.yaml"}).exit_status, 0);
  std::vector<std::string> before;
  for (const char* f : {"web.key", "web.pem", "web-chain.pem"}) {
    before.push_back(Read(f));
  }
  Write("web.yaml", base + "group: nogroup\nmode: 0440\n");
  const ToolRun check = Tool({"-check", "-config", "web.yaml"});
  EXPECT_EQ(check.exit_status, 1);
  EXPECT_EQ(check.out,
            "would write passphrase: its owner, group or mode differs\n"
            "would write web.key: its owner, group or mode differs\n"
            "would write web.pem: its owner, group or mode differs\n"
            "would write web-chain.pem: its owner, group or mode differs\n");
  const ToolRun run = Tool({"-config", "web.yaml"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_TRUE(Logged(run, 'I', "Rewriting web.pem: its owner, group or mode differs")) << run.err;
  size_t i = 0;
  for (const char* f : {"web.key", "web.pem", "web-chain.pem"}) {
    SCOPED_TRACE(f);
    EXPECT_EQ(Read(f), before[i++]);
    EXPECT_EQ(StatOf(dir_.File(f)).gid, nogroup_gid);
    EXPECT_EQ(StatOf(dir_.File(f)).mode, 0440);
  }
  EXPECT_EQ(StatOf(dir_.File("passphrase")).gid, nogroup_gid);
  EXPECT_EQ(Tool({"-check", "-config", "web.yaml"}).exit_status, 0);
  // The passphrase file's group is compared too, not only its mode.
  ASSERT_EQ(::chown(dir_.File("passphrase").c_str(), 0, 0), 0);
  const ToolRun regrouped = Tool({"-check", "-config", "web.yaml"});
  EXPECT_EQ(regrouped.exit_status, 1);
  EXPECT_EQ(regrouped.out, "would write passphrase: its owner, group or mode differs\n");
  ASSERT_EQ(Tool({"-config", "web.yaml"}).exit_status, 0);
  EXPECT_EQ(StatOf(dir_.File("passphrase")).gid, nogroup_gid);
}

// Owners, groups and modes that cannot be applied are refused before
// anything is written; an ordinary user may not give files away.
TEST_F(OperatorTest, OwnershipThatCannotBeAppliedIsRefusedBeforeWriting) {
  const std::string base =
      "passphrasefile: pp\nkey: k.pem\ncert: c.pem\nkeysize: 1024\n"
      "expiry: 24\nsubject: {CN: x}\n";
  const struct {
    const char* name;
    std::string extra;
    std::string error;  // part of the fatal line
    bool as_nobody = false;
  } kCases[] = {
      {"unknown user", "owner: no-such-user-x\n",
       "config: line 7: owner no-such-user-x: no such user"},
      {"unknown group", "group: no-such-group-x\n",
       "config: line 7: group no-such-group-x: no such group"},
      {"mode readable by others", "mode: 0444\n",
       "line 7: mode: 0444 gives others access, and the key is among the files it applies to"},
      {"mode that is no octal number", "mode: 0x1ff\n", "line 7: mode: cannot unmarshal"},
      {"another owner as an ordinary user", "owner: root\n",
       "config: line 7: owner root: only root can give files to another user", true},
      {"a foreign group as an ordinary user", "group: root\n",
       "config: line 7: group root: this user is not a member", true},
  };
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0777), 0);
  }
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Write("cfg.yaml", base + c.extra);
    ToolRun run;
    if (c.as_nobody) {
      if (::geteuid() != 0) {
        continue;  // only root can start the tool as another user here
      }
      run = RunProgram({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                        ORVANE_TOOL, "-config", "cfg.yaml"},
                       {.cwd = dir_.path()});
    } else {
      run = Tool({"-config", "cfg.yaml"});
    }
    EXPECT_EQ(run.exit_status, 255) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    for (const char* f : {"pp", "k.pem", "c.pem"}) {
      EXPECT_FALSE(Exists(f)) << f;
    }
  }
}

// -strict: every configuration warning is an error naming its line, and the
// run (or check) stops before anything is written.
TEST_F(OperatorTest, StrictRefusesEveryWarning) {
  Write("enc.key", testing::kTestEncKeyFile);
  const std::string files = "enckeyfile: enc.key\npassphrasefile: pp\nkey: k.pem\ncert: c.pem\n";
  const std::string ok = "keysize: 2048\nexpiry: 24\nsubject: {CN: x}\n";
  const struct {
    const char* name;
    std::string config;
    std::string error;  // the E line
    std::vector<std::string> extra_args = {};
    bool late = false;  // judged on the certificate's template, after the key is made
  } kCases[] = {
      {"expiry 0", files + "keysize: 2048\nexpiry: 0\nsubject: {CN: x}\n",
       "config: line 6: expiry is 0 hours: the certificate is valid for no time; set expiry in "
       "hours (8760 is a year)"},
      {"no expiry", files + "keysize: 2048\nsubject: {CN: x}\n",
       "expiry is 0 hours: the certificate is valid for no time; set expiry in hours (8760 is a "
       "year)"},
      {"weak key", files + "keysize: 1024\nexpiry: 24\nsubject: {CN: x}\n",
       "config: line 5: keysize 1024: a 1024-bit RSA key is weak; use at least 2048 (keysize: "
       "2048)"},
      {"san entry with a space", files + ok + "san: [ok.test, 'sp ace']\n",
       "config: line 8: san entry \"sp ace\" is neither an IP address nor a host name: it becomes "
       "a DNS name that no client will match"},
      {"mistyped renewbefore", files + ok + "renewbefor: 720h\n",
       "config: line 8: unknown key \"renewbefor\"; did you mean \"renewbefore\"?"},
      {"half an auth", files + ok + "auth: {group: client}\n",
       "config: line 8: auth is ignored: auth.group is set but auth.datasetid is empty, and it "
       "needs both"},
      {"chain without a certificate", "passphrasefile: pp\nkey: k.pem\nchain: ch.pem\n",
       "config: line 3: chain is ignored: it is written with a certificate, and cert is empty"},
      {"a certificate that names nothing",
       files + "keysize: 2048\nexpiry: 24\n",
       "the certificate names nothing: its subject and its alternative names are empty; set "
       "subject or san",
       {},
       true},
      {"a leftover argument", files + ok, "ignoring argument extra", {"extra"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Write("cfg.yaml", c.config);
    for (bool check : {false, true}) {
      if (check && c.late) {
        continue;  // a check makes no template
      }
      SCOPED_TRACE(check ? "-check" : "run");
      std::vector<std::string> args = {"-strict", "-config", "cfg.yaml"};
      if (check) {
        args.insert(args.begin(), "-check");
      }
      args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
      const ToolRun run = Tool(args);
      EXPECT_EQ(run.exit_status, 255) << run.err;
      EXPECT_TRUE(Logged(run, 'E', c.error)) << run.err;
      const std::vector<LogLine> lines = ParseLog(run.err);
      ASSERT_FALSE(lines.empty());
      EXPECT_EQ(lines.back().severity, 'F');
      EXPECT_TRUE(std::ranges::none_of(lines, [](const LogLine& l) { return l.severity == 'W'; }))
          << run.err;
      // A late refusal comes after the passphrase file is in place, but
      // before the key and certificate are.
      const std::vector<const char*> outputs =
          c.late ? std::vector<const char*>{"k.pem", "c.pem"}
                 : std::vector<const char*>{"pp", "k.pem", "c.pem", "ch.pem"};
      for (const char* f : outputs) {
        EXPECT_FALSE(Exists(f)) << f;
      }
      ::unlink(dir_.File("pp").c_str());
    }
  }
  // The same configurations without -strict warn and succeed.
  Write("cfg.yaml", files + "keysize: 2048\nexpiry: 0\nsubject: {CN: x}\n");
  const ToolRun lenient = Tool({"-config", "cfg.yaml"});
  EXPECT_EQ(lenient.exit_status, 0) << lenient.err;
  EXPECT_TRUE(Exists("c.pem"));
}

// FIPS mode checks once that the openssl program has a FIPS provider active;
// this machine's has none, so a run warns, and with -strict refuses.
TEST_F(OperatorTest, FipsModeWithoutAFipsProviderWarnsAndStrictRefuses) {
  const std::string warning =
      "the openssl program has no FIPS provider active (openssl list -providers): it runs on "
      "its default provider; activate the FIPS provider in its OpenSSL configuration";
  const ToolRun listing = Openssl({"list", "-providers"});
  if (listing.out.find("\n  fips\n") != std::string::npos) {
    GTEST_SKIP() << "this openssl program has a FIPS provider";
  }
  Write("cfg.yaml", "passphrasefile: pp\n");
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "-strict" : "lenient");
    std::vector<std::string> args = {"-config", "cfg.yaml"};
    if (strict) {
      args.insert(args.begin(), "-strict");
    }
    const ToolRun run = RunTool(args, {.cwd = dir_.path(), .env = {{"ORVANE_ENABLE_FIPS", "1"}}});
    EXPECT_EQ(run.exit_status, strict ? 255 : 0) << run.err;
    EXPECT_TRUE(Logged(run, strict ? 'E' : 'W', warning)) << run.err;
    const std::vector<LogLine> lines = ParseLog(run.err);
    EXPECT_EQ(std::ranges::count_if(lines, [&](const LogLine& l) { return l.message == warning; }),
              1);
    EXPECT_EQ(Exists("pp"), !strict);
    ::unlink(dir_.File("pp").c_str());
  }
}

// A configuration named without -config is a command-line error, before
// standard input is read; an argument that names no file only warns.
TEST_F(OperatorTest, ConfigurationNamedWithoutConfigExitsTwo) {
  Write("web.yaml", "passphrasefile: from-file\n");
  const ToolRun run = Tool({"web.yaml"}, "passphrasefile: from-stdin\n");
  EXPECT_EQ(run.exit_status, 2);
  EXPECT_NE(run.err.find("did you mean -config web.yaml?"), std::string::npos) << run.err;
  EXPECT_FALSE(Exists("from-stdin"));
  EXPECT_FALSE(Exists("from-file"));

  const ToolRun absent = Tool({"none.yaml"}, "passphrasefile: from-stdin\n");
  EXPECT_EQ(absent.exit_status, 0) << absent.err;
  EXPECT_TRUE(Exists("from-stdin"));
}

}  // namespace
}  // namespace orvane
