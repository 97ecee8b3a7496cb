// SPDX-License-Identifier: Apache-2.0
// Certificates from a real local ACME CA (pebble, with pebble-challtestsrv as
// its DNS): issuance through each way of answering a challenge, the chain
// verifying against pebble's root, a current set that sends nothing,
// renewal, revocation, external account binding, and failures that change
// no file.
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "acme/pebble.h"
#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::Background;
using testing::FileIdOf;
using testing::Pebble;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::RunTool;
using testing::TempDir;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kOpenssl[] = "/usr/bin/openssl";
constexpr char kStrace[] = "/usr/bin/strace";
constexpr char kNoLeakCheck[] = "detect_leaks=0";  // LeakSanitizer cannot run under ptrace

class AcmeTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }

  void start(testing::PebbleOptions options) {
    pebble_.reset();
    pebble_ = std::make_unique<Pebble>(dir_.path(), options);
    ASSERT_TRUE(pebble_->Ready()) << ReadFileOrDie(dir_.File("pebble.log"));
    ::mkdir(dir_.File("out").c_str(), 0755);
  }

  // The configuration: a key and a certificate for a.example and b.example
  // (and 127.0.0.1) from pebble through the tool's own responder; `acme`
  // entries replace or add keys of the acme mapping (an empty value drops
  // one), `top` adds top-level lines.
  std::string writeConfig(std::map<std::string, std::string> acme = {}, const std::string& top = "",
                          const std::string& san = "[b.example, 127.0.0.1]",
                          const std::string& renewbefore = "720h") {
    std::map<std::string, std::string> keys = {
        {"directory", pebble_->Directory()},
        {"roots", pebble_->Roots()},
        {"accountkey", dir_.File("out/account.key")},
        {"agreetos", "true"},
        {"listen", "127.0.0.1:" + std::to_string(pebble_->HttpPort())},
    };
    for (auto& [k, v] : acme) {
      if (v.empty()) {
        keys.erase(k);
      } else {
        keys[k] = v;
      }
    }
    std::string yaml = "key: " + dir_.File("out/key.pem") + "\ncert: " + dir_.File("out/cert.pem") +
                       "\nchain: " + dir_.File("out/chain.pem") +
                       "\nkeytype: ecdsa-p256\nsubject:\n  CN: a.example\nsan: " + san +
                       "\nrenewbefore: " + renewbefore + "\n" + top + "acme:\n";
    for (const auto& [k, v] : keys) {
      yaml += "  " + k + ": " + v + "\n";
    }
    const std::string path = dir_.File("orvane.yaml");
    WriteFileOrDie(path, yaml);
    return path;
  }

  ToolRun run(const std::string& config, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-config", config};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunTool(args, {.env = env()});
  }

  // The tool's environment: FIPS mode in the FIPS runs of a test; under
  // strace (`traced`) no leak check, which cannot run under ptrace.
  std::map<std::string, std::string> env(bool traced = false) const {
    std::map<std::string, std::string> out;
    if (traced) {
      out["ASAN_OPTIONS"] = kNoLeakCheck;
    }
    if (fips_) {
      out["ORVANE_ENABLE_FIPS"] = "1";
    }
    return out;
  }

  std::string serial() {
    ToolRun r =
        RunProgram({kOpenssl, "x509", "-in", dir_.File("out/cert.pem"), "-noout", "-serial"});
    return r.out;
  }

  std::map<std::string, testing::FileId> outputs() {
    std::map<std::string, testing::FileId> out;
    for (const char* f : {"key.pem", "cert.pem", "chain.pem", "account.key", "account.key.url",
                          "account-2.key", "account-dns.key"}) {
      out[f] = FileIdOf(dir_.File(std::string("out/") + f));
    }
    return out;
  }

  // A dns-01 hook that logs its arguments to hook.log, runs `before`, sets
  // or clears the TXT record in challtestsrv, then runs `after`.
  std::string writeDnsHook(const std::string& before = "", const std::string& after = "") {
    const std::string hook = dir_.File("hook.sh");
    WriteFileOrDie(hook,
                   "#!/bin/sh\nset -e\necho \"$@\" >> " + dir_.File("hook.log") + "\n" + before +
                       "\nif [ \"$1\" = add ]; then path=set-txt; else path=clear-txt; fi\n"
                       "curl -sf -d \"{\\\"host\\\":\\\"$2.\\\",\\\"value\\\":\\\"$3\\\"}\" " +
                       pebble_->ManagementUrl() + "/$path\n" + after + "\nexit 0\n",
                   0755);
    return hook;
  }

  // The configuration of a dns-01 run through `hook` for a.example and
  // b.example, renewing whatever is there.
  std::string dnsConfig(const std::string& hook) {
    return writeConfig({{"listen", ""},
                        {"challenge", "dns-01"},
                        {"dnshook", "[" + hook + "]"},
                        {"accountkey", dir_.File("out/account-dns.key")}},
                       "", "[b.example]", "50000h");
  }

  // The temporary files of the tool beside the set.
  std::set<std::string> temporaries() {
    std::set<std::string> out;
    for (const std::string& name : testing::ListDir(dir_.File("out"))) {
      if (name.starts_with(".orvane-pki.") && name != testing::kLockFile) {
        out.insert(name);
      }
    }
    return out;
  }

  void expectChainVerifies(int root_index = 0) {
    const std::string root = pebble_->FetchRoot(root_index);
    ToolRun v = RunProgram({kOpenssl, "verify", "-CAfile", root, "-untrusted",
                            dir_.File("out/chain.pem"), dir_.File("out/cert.pem")});
    EXPECT_EQ(v.exit_status, 0) << v.out << v.err;
  }

  TempDir dir_;
  std::unique_ptr<Pebble> pebble_;
  bool fips_ = false;
};

// The same test in and outside FIPS mode.
class AcmeModesTest : public AcmeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    fips_ = GetParam();
    AcmeTest::SetUp();
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, AcmeModesTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Fips" : "InProcess"; });

TEST_P(AcmeModesTest, IssuesThenFindsTheSetCurrentWithoutAnyRequestThenRenews) {
  const std::string config = writeConfig();
  ToolRun first = run(config);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  expectChainVerifies();
  ToolRun names = RunProgram(
      {kOpenssl, "x509", "-in", dir_.File("out/cert.pem"), "-noout", "-ext", "subjectAltName"});
  EXPECT_NE(names.out.find("DNS:a.example"), std::string::npos) << names.out;
  EXPECT_NE(names.out.find("DNS:b.example"), std::string::npos) << names.out;
  EXPECT_NE(names.out.find("IP Address:127.0.0.1"), std::string::npos) << names.out;
  // The chain file is the certificate, then the CA's certificates.
  const std::string chain = ReadFileOrDie(dir_.File("out/chain.pem"));
  EXPECT_TRUE(chain.starts_with(ReadFileOrDie(dir_.File("out/cert.pem"))));
  const std::string account = ReadFileOrDie(dir_.File("out/account.key.url"));
  EXPECT_NE(account.find(pebble_->Directory()), std::string::npos) << account;

  // Current: not one connection is opened.
  const auto before = outputs();
  ToolRun again =
      RunProgram({kStrace, "-f", "-qq", "-e", "trace=connect", ORVANE_TOOL, "-config", config},
                 {.env = env(/*traced=*/true)});
  ASSERT_EQ(again.exit_status, 0) << again.err;
  EXPECT_NE(again.err.find("is current"), std::string::npos) << again.err;
  EXPECT_EQ(again.err.find("connect("), std::string::npos) << again.err;
  EXPECT_EQ(outputs(), before);

  // Renewal: a new certificate and key, the same account.
  const std::string old_serial = serial();
  ToolRun renew = run(writeConfig({}, "", "[b.example, 127.0.0.1]", "50000h"));
  ASSERT_EQ(renew.exit_status, 0) << renew.err;
  EXPECT_NE(serial(), old_serial);
  EXPECT_EQ(FileIdOf(dir_.File("out/account.key")), before.at("account.key"));
  EXPECT_EQ(ReadFileOrDie(dir_.File("out/account.key.url")), account);
  EXPECT_NE(FileIdOf(dir_.File("out/key.pem")), before.at("key.pem"));
  expectChainVerifies();
}

TEST_P(AcmeModesTest, DirectoryChangeIsDrift) {
  ASSERT_EQ(run(writeConfig()).exit_status, 0);
  // The same CA under another spelling of its address is another directory.
  std::string other = pebble_->Directory();
  other.replace(other.find("127.0.0.1"), 9, "localhost");
  // A check names the drift and sends nothing at all.
  const auto before = outputs();
  ToolRun check = RunProgram({kStrace, "-f", "-qq", "-e", "trace=connect", ORVANE_TOOL, "-config",
                              writeConfig({{"directory", other}}), "-check"},
                             {.env = env(/*traced=*/true)});
  EXPECT_EQ(check.exit_status, 1) << check.err;
  EXPECT_NE(check.out.find("its ACME directory differs"), std::string::npos) << check.out;
  EXPECT_EQ(check.err.find("connect("), std::string::npos) << check.err;
  EXPECT_EQ(outputs(), before);
  ToolRun r = run(writeConfig({{"directory", other}}));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.err.find("its ACME directory differs"), std::string::npos) << r.err;
  EXPECT_NE(ReadFileOrDie(dir_.File("out/account.key.url")).find(other), std::string::npos);
}

TEST_P(AcmeModesTest, WebrootAndDnsHook) {
  // http-01 through token files served by a plain web server on pebble's port.
  const std::string webroot = dir_.File("www");
  ::mkdir(webroot.c_str(), 0755);
  {
    Background web({"python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", webroot,
                    std::to_string(pebble_->HttpPort())},
                   {}, dir_.File("web.log"));
    ToolRun up;
    for (int i = 0; i < 50; ++i) {
      up = RunProgram({"/usr/bin/curl", "-s", "-o", "/dev/null",
                       "http://127.0.0.1:" + std::to_string(pebble_->HttpPort()) + "/"});
      if (up.exit_status == 0) break;
      usleep(100000);
    }
    ToolRun r = run(writeConfig({{"listen", ""}, {"webroot", webroot}}));
    ASSERT_EQ(r.exit_status, 0) << r.err << ReadFileOrDie(dir_.File("web.log"));
    // What the run created under the web root is gone again.
    EXPECT_TRUE(testing::ListDir(webroot).empty());
  }
  expectChainVerifies();

  // dns-01 through a hook that sets the TXT record in challtestsrv.
  const std::string hook = writeDnsHook();
  const std::string old_serial = serial();
  ToolRun r = run(dnsConfig(hook));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(serial(), old_serial);
  const std::string calls = ReadFileOrDie(dir_.File("hook.log"));
  // Added, then removed again, for each name.
  for (const char* name : {"a.example", "b.example"}) {
    EXPECT_NE(calls.find(std::string("add _acme-challenge.") + name + " "), std::string::npos)
        << calls;
    EXPECT_NE(calls.find(std::string("remove _acme-challenge.") + name + " "), std::string::npos)
        << calls;
  }
  expectChainVerifies();
}

TEST_P(AcmeModesTest, ReportThenRevokeThenRevokeAgainFails) {
  const std::string report = dir_.File("report.json");
  ToolRun issued = run(writeConfig(), {"-report", report});
  ASSERT_EQ(issued.exit_status, 0) << issued.err;
  const std::string json = ReadFileOrDie(report);
  const std::string base = pebble_->Directory().substr(0, pebble_->Directory().size() - 4);
  for (const std::string& field :
       {"\"acmeDirectory\": \"" + pebble_->Directory() + "\"",
        "\"acmeAccount\": \"" + base + "/my-account/", "\"acmeOrder\": \"" + base + "/my-order/",
        std::string("\"acmeChain\": \"Pebble Root CA ")}) {
    EXPECT_NE(json.find(field), std::string::npos) << field << "\n" << json;
  }
  ToolRun r = run(writeConfig(), {"-revoke"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  ToolRun again = run(writeConfig(), {"-revoke"});
  EXPECT_EQ(again.exit_status, 255);
  EXPECT_NE(again.err.find("alreadyRevoked"), std::string::npos) << again.err;
}

TEST_P(AcmeModesTest, ExternalAccountBinding) {
  start({.eab = true});
  // Without the binding the CA refuses the account.
  ToolRun refused = run(writeConfig());
  EXPECT_EQ(refused.exit_status, 255);
  EXPECT_NE(refused.err.find("external account binding"), std::string::npos) << refused.err;
  const std::string hmac = dir_.File("eab.hmac");
  WriteFileOrDie(hmac, std::string(Pebble::kEabKey) + "\n", 0600);
  ToolRun r = run(writeConfig({{"eabkid", "kid-1"}, {"eabhmacfile", hmac}}));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  expectChainVerifies();
}

// A run killed in the middle of an order leaves the set as it was, and the
// next run gets its certificate.
TEST_P(AcmeModesTest, KilledMidOrderThenTheNextRunSucceeds) {
  ASSERT_EQ(run(writeConfig()).exit_status, 0);
  const auto before = outputs();
  const std::string marker = dir_.File("hook.log");
  const std::string hook = writeDnsHook("[ -e " + dir_.File("slow") + " ] && echo $$ > " +
                                        dir_.File("hook.pid") + " && exec sleep 60");
  const std::string config = dnsConfig(hook);
  WriteFileOrDie(dir_.File("slow"), "");
  {
    ::unlink(dir_.File("tool.log").c_str());
    Background tool({ORVANE_TOOL, "-config", config}, env(), dir_.File("tool.log"));
    for (int i = 0; i < 100 && testing::FileMode(marker) < 0; ++i) {
      usleep(50000);
    }
    ASSERT_GE(testing::FileMode(marker), 0) << ReadFileOrDie(dir_.File("tool.log"));
  }  // killed here; the hook has a session of its own and goes by its pid
  for (int i = 0; i < 100 && testing::FileMode(dir_.File("hook.pid")) < 0; ++i) {
    usleep(20000);
  }
  if (const pid_t hook_pid = std::atoi(ReadFileOrDie(dir_.File("hook.pid")).c_str());
      hook_pid > 0) {
    ::kill(hook_pid, SIGKILL);
  }
  EXPECT_EQ(outputs(), before);
  // The killed run's new key waits beside the set; the next run sweeps it.
  EXPECT_FALSE(temporaries().empty());
  ::unlink(dir_.File("slow").c_str());
  ToolRun next = run(config);
  ASSERT_EQ(next.exit_status, 0) << next.err;
  EXPECT_NE(FileIdOf(dir_.File("out/cert.pem")), before.at("cert.pem"));
  EXPECT_EQ(temporaries(), std::set<std::string>{});
  expectChainVerifies();
}

// A termination signal while the order is pending: the run first takes away
// what it put outside the process (the TXT record through the hook; the
// token files and the folders it made in a web root), then ends as the
// signal ends a run, every file of the set as it was; the next run succeeds.
TEST_F(AcmeTest, TerminationSignalMidOrderTakesTheAnswersAwayFirst) {
  ASSERT_EQ(run(writeConfig()).exit_status, 0);
  const auto before = outputs();
  // Ends the tool running `config` with SIGTERM once `held()` holds, after
  // `check`; returns its exit status, -1 when it did not exit.
  auto terminateOnce = [&](const std::string& config, const std::function<bool()>& held,
                           const std::function<void()>& check) {
    ::unlink(dir_.File("tool.log").c_str());
    Background tool({ORVANE_TOOL, "-config", config}, env(), dir_.File("tool.log"));
    for (int i = 0; i < 600 && !held(); ++i) {
      usleep(50000);
    }
    EXPECT_TRUE(held()) << ReadFileOrDie(dir_.File("tool.log"));
    check();
    ::kill(tool.pid(), SIGTERM);
    int status = 0;
    EXPECT_EQ(::waitpid(tool.pid(), &status, 0), tool.pid());
    const std::string log = ReadFileOrDie(dir_.File("tool.log"));
    // The answers go first, then the run ends as an interrupted run does.
    const size_t answers = log.find("SIGTERM: taking the answers to the CA's challenges away");
    EXPECT_NE(answers, std::string::npos) << log;
    EXPECT_NE(log.find("Interrupted by SIGTERM: temporary files removed", answers),
              std::string::npos)
        << log;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  // dns-01: held in the hook's add of the first name, just after the record
  // went in.
  const std::string held = dir_.File("held");
  const std::string hook = writeDnsHook(
      "", "[ \"$1\" = add ] && [ -e " + dir_.File("slow") + " ] && touch " + held + " && sleep 2");
  const std::string config = dnsConfig(hook);
  WriteFileOrDie(dir_.File("slow"), "");
  auto records = [&] {
    return pebble_->TxtRecords("_acme-challenge.a.example") +
           pebble_->TxtRecords("_acme-challenge.b.example");
  };
  EXPECT_EQ(
      terminateOnce(
          config, [&] { return testing::FileMode(held) >= 0; }, [&] { EXPECT_EQ(records(), 1); }),
      255);
  EXPECT_EQ(records(), 0);
  // Each record added was removed through the hook.
  const std::string calls = ReadFileOrDie(dir_.File("hook.log"));
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t at = calls.find(what); at != std::string::npos; at = calls.find(what, at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_EQ(count("add _acme-challenge."), 1U) << calls;
  EXPECT_EQ(count("remove _acme-challenge."), 1U) << calls;
  EXPECT_EQ(outputs(), before);
  EXPECT_EQ(temporaries(), std::set<std::string>{});

  // http-01 through a web root: held while the CA's validation waits on a
  // web server that never answers. A CA of its own, so that no authorization
  // the interrupted order left pending is handed to this one.
  start({});
  const std::string webroot = dir_.File("www");
  const std::string tokens = webroot + "/.well-known/acme-challenge";
  ::mkdir(webroot.c_str(), 0755);
  {
    const std::string port = std::to_string(pebble_->HttpPort());
    Background silent({"python3", "-c",
                       "import socket, sys\ns = socket.socket()\n"
                       "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                       "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(8); held = []\n"
                       "while True: held.append(s.accept())",
                       port},
                      {}, dir_.File("silent.log"));
    for (int i = 0; i < 100 && RunProgram({"/usr/bin/curl", "-s", "-m", "0.2", "-o", "/dev/null",
                                           "http://127.0.0.1:" + port + "/"})
                                       .exit_status == 7;
         ++i) {
      usleep(50000);  // 7: nothing listens yet
    }
    EXPECT_EQ(
        terminateOnce(
            writeConfig({{"listen", ""}, {"webroot", webroot}}, "", "[b.example]", "50000h"),
            [&] { return testing::FileMode(tokens) >= 0 && testing::ListDir(tokens).size() == 2; },
            [] {}),
        255);
  }
  EXPECT_EQ(testing::ListDir(webroot), std::set<std::string>{});
  EXPECT_EQ(outputs(), before);
  EXPECT_EQ(temporaries(), std::set<std::string>{});

  // The next run, against the CA of the second part, succeeds.
  ToolRun next = run(dnsConfig(writeDnsHook()));
  ASSERT_EQ(next.exit_status, 0) << next.err;
  EXPECT_NE(FileIdOf(dir_.File("out/cert.pem")), before.at("cert.pem"));
  expectChainVerifies();
}

// An authorization the account holds already is not answered again: with
// pebble handing back every valid authorization, the second order of the
// account calls no hook at all.
TEST_F(AcmeTest, ValidAuthorizationIsNotAnsweredAgain) {
  start({.authz_reuse = 100});
  const std::string config = dnsConfig(writeDnsHook());
  ToolRun first = run(config);
  ASSERT_EQ(first.exit_status, 0) << first.err;
  const std::string calls = ReadFileOrDie(dir_.File("hook.log"));
  EXPECT_NE(calls.find("add _acme-challenge.a.example "), std::string::npos) << calls;
  const std::string old_serial = serial();
  ToolRun second = run(config);
  ASSERT_EQ(second.exit_status, 0) << second.err;
  EXPECT_NE(serial(), old_serial);
  EXPECT_EQ(ReadFileOrDie(dir_.File("hook.log")), calls);
  expectChainVerifies();
}

// The account URL beside the account key is a file of the set like the
// others: a -check plans it, a report lists it, and no other file of the
// run (nor the report) may be it.
TEST_F(AcmeTest, AccountStateIsAFileOfTheSet) {
  const std::string state = dir_.File("out/account.key.url");
  ToolRun check = run(writeConfig(), {"-check"});
  EXPECT_EQ(check.exit_status, 1) << check.err;
  EXPECT_NE(check.out.find(state), std::string::npos) << check.out;
  const std::string report = dir_.File("report.json");
  ToolRun issued = run(writeConfig(), {"-report", report});
  ASSERT_EQ(issued.exit_status, 0) << issued.err;
  EXPECT_NE(ReadFileOrDie(report).find("{\"path\": \"" + state + "\", \"action\": \"written\""),
            std::string::npos)
      << ReadFileOrDie(report);

  // The chain configured as the account's state file.
  const std::string config = dir_.File("orvane.yaml");
  std::string yaml = ReadFileOrDie(config);
  yaml.replace(yaml.find("chain: "),
               std::string("chain: ").size() + dir_.File("out/chain.pem").size(),
               "chain: " + state);
  WriteFileOrDie(config, yaml);
  const auto kept = outputs();
  ToolRun overlap = run(config);
  EXPECT_EQ(overlap.exit_status, 255);
  EXPECT_NE(overlap.err.find("'chain' (" + state + ") and 'acme.accountkey (account URL)' (" +
                             state + ") are the same file"),
            std::string::npos)
      << overlap.err;
  EXPECT_EQ(outputs(), kept);
  ToolRun over_report = run(writeConfig(), {"-report", state});
  EXPECT_EQ(over_report.exit_status, 2);
  EXPECT_NE(over_report.err.find("are the same file"), std::string::npos) << over_report.err;
  EXPECT_EQ(outputs(), kept);
}

// owner, group and mode are for the files the service reads: the account
// key (with which anyone can order and revoke the account's certificates)
// and the account URL stay the runner's, 0400 and 0600.
TEST_F(AcmeTest, AccountFilesKeepTheRunnersOwnershipAndModes) {
  const struct group* g = ::getgrgid(::getegid());
  ASSERT_NE(g, nullptr);
  const bool root = ::geteuid() == 0;
  std::string top = std::string("group: ") + g->gr_name + "\nmode: 0440\n";
  if (root) {
    top += "owner: nobody\n";
  }
  ToolRun r = run(writeConfig({}, top));
  ASSERT_EQ(r.exit_status, 0) << r.err;
  for (const char* f : {"key.pem", "cert.pem", "chain.pem"}) {
    EXPECT_EQ(testing::FileMode(dir_.File(std::string("out/") + f)), 0440) << f;
  }
  const struct {
    const char* file;
    int mode;
  } kAccountFiles[] = {{"account.key", 0400}, {"account.key.url", 0600}};
  for (const auto& c : kAccountFiles) {
    SCOPED_TRACE(c.file);
    const std::string path = dir_.File(std::string("out/") + c.file);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(c.mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  if (root) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.File("out/key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getpwnam("nobody")->pw_uid);
  }
  // A current set: nothing to give the account files either.
  ToolRun again = run(writeConfig({}, top), {"-check"});
  EXPECT_EQ(again.exit_status, 0) << again.out << again.err;
}

// FIPS mode: the JWS signatures and the request are made by the openssl
// program with the key on a pipe; keys are stored encrypted; revocation too.
TEST_F(AcmeTest, FipsModeSignsThroughTheOpensslProgram) {
  const std::string enc = dir_.File("enc.key");
  WriteFileOrDie(enc, "header\nQUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVo0NTY3ODkwMTI=\n", 0600);
  const std::string config = writeConfig({}, "enckeyfile: " + enc + "\n");
  const std::string trace = dir_.File("exec.log");
  ToolRun r = RunProgram({kStrace, "-f", "-qq", "-s", "4096", "-e", "trace=execve", "-o", trace,
                          ORVANE_TOOL, "-config", config},
                         {.env = {{"ORVANE_ENABLE_FIPS", "1"}, {"ASAN_OPTIONS", kNoLeakCheck}}});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  expectChainVerifies();
  const std::string execs = ReadFileOrDie(trace);
  EXPECT_NE(execs.find(R"("dgst", "-sha256", "-keyform", "DER", "-sign", "/dev/fd/3")"),
            std::string::npos)
      << execs;
  EXPECT_NE(execs.find(R"("req", "-new", "-keyform", "DER", "-key", "/dev/fd/3")"),
            std::string::npos)
      << execs;
  EXPECT_EQ(execs.find("PRIVATE KEY"), std::string::npos);
  for (const char* f : {"out/key.pem", "out/account.key"}) {
    EXPECT_TRUE(ReadFileOrDie(dir_.File(f)).starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----"))
        << f;
  }
  ToolRun again = RunTool({"-config", config}, {.env = {{"ORVANE_ENABLE_FIPS", "1"}}});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_NE(again.err.find("is current"), std::string::npos) << again.err;
  ToolRun revoked = RunTool({"-config", config, "-revoke"}, {.env = {{"ORVANE_ENABLE_FIPS", "1"}}});
  EXPECT_EQ(revoked.exit_status, 0) << revoked.err;
}

// preferredchain picks the alternate chain whose top issuer it names.
TEST_P(AcmeModesTest, PreferredChainPicksAnAlternate) {
  start({.alternate_roots = 1});
  ToolRun subject = RunProgram({kOpenssl, "x509", "-in", pebble_->FetchRoot(1), "-noout",
                                "-subject", "-nameopt", "RFC2253"});
  ASSERT_TRUE(subject.out.starts_with("subject=CN=")) << subject.out;
  const std::string cn = subject.out.substr(11, subject.out.size() - 12);
  const std::string report = dir_.File("report.json");
  ToolRun r = run(writeConfig({{"preferredchain", cn}}), {"-report", report});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(ReadFileOrDie(report).find("\"acmeChain\": \"" + cn + "\""), std::string::npos)
      << ReadFileOrDie(report);
  expectChainVerifies(1);
}

// The README's examples under -strict, as an operator would run them, with
// pebble's address in place of the CA's: examples/acme.yaml issues and then
// finds its set current; examples/acme-public.yaml, its paths moved into the
// test's directory, plans its files without a warning.
TEST_F(AcmeTest, ExamplesRunUnderStrict) {
  const auto example = [](const std::string& name,
                          const std::vector<std::pair<std::string, std::string>>& edits) {
    std::string text = ReadFileOrDie(std::string(ORVANE_SOURCE_DIR) + "/examples/" + name);
    for (const auto& [from, to] : edits) {
      for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at)) {
        text.replace(at, from.size(), to);
        at += to.size();
      }
    }
    return text;
  };
  const std::string cwd = dir_.File("example");
  ASSERT_EQ(::mkdir(cwd.c_str(), 0700), 0);
  WriteFileOrDie(cwd + "/enc.key", testing::kTestEncKeyFile, 0600);
  WriteFileOrDie(
      cwd + "/acme.yaml",
      example("acme.yaml", {{"https://ca.internal/acme/directory", pebble_->Directory()},
                            {"acme-roots.pem", pebble_->Roots()},
                            {"\"[::]:80\"", "127.0.0.1:" + std::to_string(pebble_->HttpPort())}}));
  const std::vector<std::string> strict = {"-strict", "-config", "acme.yaml"};
  ToolRun issued = RunTool(strict, {.cwd = cwd});
  ASSERT_EQ(issued.exit_status, 0) << issued.err;
  ToolRun verify = RunProgram({kOpenssl, "verify", "-CAfile", pebble_->FetchRoot(), "-untrusted",
                               cwd + "/server-chain.pem", cwd + "/server.crt"});
  EXPECT_EQ(verify.exit_status, 0) << verify.out << verify.err;
  ToolRun again = RunTool(strict, {.cwd = cwd});
  EXPECT_EQ(again.exit_status, 0) << again.err;
  EXPECT_NE(again.err.find("is current"), std::string::npos) << again.err;

  const std::string pub = dir_.File("public");
  ASSERT_EQ(::mkdir(pub.c_str(), 0700), 0);
  WriteFileOrDie(pub + "/enc.key", testing::kTestEncKeyFile, 0600);
  WriteFileOrDie(
      pub + "/acme.yaml",
      example("acme-public.yaml", {{"https://acme-v02.api.letsencrypt.org/directory",
                                    pebble_->Directory() + "\n  roots: " + pebble_->Roots()},
                                   {"/etc/nginx/tls", pub},
                                   {"/var/lib/orvane-pki", pub},
                                   {"/var/www/html", pub}}));
  ToolRun check = RunTool({"-strict", "-check", "-config", "acme.yaml"}, {.cwd = pub});
  EXPECT_EQ(check.exit_status, 1) << check.err;
  EXPECT_EQ(
      check.out,
      "would write " + pub + "/www.key: renewed with its certificate: it does not exist\n" +
          "would write " + pub + "/www.crt: it does not exist\n" + "would write " + pub +
          "/www-chain.pem: written with its certificate: it does not exist\n" + "would write " +
          pub + "/acme-account.key: it does not exist: made for the new " + "certificate\n" +
          "would write " + pub +
          "/acme-account.key.url: written with the certificate: the account that ordered it\n");
}

// Each failure names its cause and leaves every file as it was: a set from
// an earlier run stays, and nothing is added.
TEST_F(AcmeTest, FailuresChangeNothing) {
  ASSERT_EQ(run(writeConfig()).exit_status, 0);
  const std::string wrong_roots = dir_.File("wrong-roots.pem");
  ASSERT_EQ(RunProgram({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", dir_.File("wrong.key"),
                        "-out", wrong_roots, "-days", "1", "-subj", "/CN=localhost"})
                .exit_status,
            0);
  const std::string closed = "https://127.0.0.1:" + std::to_string(testing::FreePort()) + "/dir";
  const std::string renew = "[b.example]";
  const struct {
    const char* name;
    std::map<std::string, std::string> acme;
    std::string san;
    std::string want;
  } kCases[] = {
      {"unreachable", {{"directory", closed}}, renew, "ACME directory " + closed + " unreachable"},
      {"wrong roots", {{"roots", wrong_roots}}, renew, "certificate"},
      {"blocked name", {}, "[" + std::string(Pebble::kBlocked) + "]", "rejectedIdentifier"},
      {"challenge fails",
       {{"listen", "127.0.0.1:" + std::to_string(testing::FreePort())},
        {"accountkey", dir_.File("out/account-2.key")}},
       renew,
       "did not validate"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto before = outputs();
    ToolRun r = run(writeConfig(c.acme, "", c.san, "50000h"));
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ(outputs(), before);
  }
}

// A server that is no ACME CA: garbage, a body without end, or silence;
// and one that is busy for longer than a run waits.
TEST_F(AcmeTest, BrokenServersAreBounded) {
  const std::string stub = R"(
import socket, ssl, sys, time
mode, port, cert, key = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER); ctx.load_cert_chain(cert, key)
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", port)); s.listen(8)
while True:
    c, _ = s.accept()
    if mode == "silent":
        time.sleep(60); continue
    t = ctx.wrap_socket(c, server_side=True)
    if mode == "busy":
        # A directory, nonces, and every POST answered 503 for an hour.
        base = "https://127.0.0.1:%d" % port
        directory = ('{"newNonce": "%s/nonce", "newAccount": "%s/account", '
                     '"newOrder": "%s/order"}' % (base, base, base)).encode()
        problem = b'{"type": "urn:ietf:params:acme:error:rateLimited", "detail": "busy"}'
        busy_once = False
        while True:
            req = t.recv(65536)
            if not req: break
            if req.startswith(b"GET") and not busy_once:
                busy_once = True  # the directory is busy once, for a second
                t.sendall(b"HTTP/1.1 503 Busy\r\nRetry-After: 1\r\nContent-Length: 0\r\n\r\n")
            elif req.startswith(b"GET"):
                t.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(directory) + directory)
            elif req.startswith(b"HEAD"):
                t.sendall(b"HTTP/1.1 200 OK\r\nReplay-Nonce: n1\r\nContent-Length: 0\r\n\r\n")
            else:
                t.sendall(b"HTTP/1.1 503 Busy\r\nRetry-After: 3600\r\nReplay-Nonce: n2\r\n"
                          b"Content-Length: %d\r\n\r\n" % len(problem) + problem)
        continue
    t.recv(65536)
    if mode == "garbage":
        t.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n{garbage!")
        t.close(); continue
    t.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
    try:
        while True: t.sendall(b"x" * 65536)
    except Exception: pass
)";
  WriteFileOrDie(dir_.File("stub.py"), stub);
  const struct {
    const char* mode;
    const char* want;
  } kCases[] = {
      {"garbage", "not a JSON object"},
      {"endless", "response body over"},
      {"silent", "unreachable"},
      {"busy", "The CA is busy (503): retrying in 1s"},
      {"busy", "the CA asks to retry after 20"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.mode);
    const int port = testing::FreePort();
    Background server({"python3", dir_.File("stub.py"), c.mode, std::to_string(port),
                       pebble_->Roots(), dir_.File("pebble-tls.key")},
                      {}, dir_.File("stub.log"));
    usleep(300000);
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/dir";
    const auto before = outputs();
    ToolRun r = run(writeConfig({{"directory", url}}));
    EXPECT_EQ(r.exit_status, 255);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(url), std::string::npos) << r.err;
    EXPECT_EQ(outputs(), before);
  }
}

}  // namespace
}  // namespace orvane
