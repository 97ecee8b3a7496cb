// SPDX-License-Identifier: Apache-2.0
#include "config/run_files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace orvane::config {
namespace {

using Keys = std::vector<std::string_view>;

Keys keysOf(const std::vector<const RunFile*>& files) {
  Keys out;
  for (const RunFile* f : files) {
    out.push_back(f->key);
  }
  return out;
}

// Every key of the document that takes a path is a row of the table, and the
// row reads the member that key sets: a file key the table forgot would be
// missing from every list derived from it (the hint, the report's refusal,
// the fuzz property), as the chain once was from two of them.
TEST(RunFilesTest, EveryKeyThatTakesAPathIsARowReadingItsOwnMember) {
  // Keys that take free text but name no file.
  const std::set<std::string> kNotFiles = {
      "startdate",      "san",         "subject.C",      "subject.O",          "subject.OU",
      "subject.L",      "subject.ST",  "subject.CN",     "auth.group",         "auth.datasetid",
      "owner",          "group",       "acme.directory", "acme.email",         "acme.eabkid",
      "acme.challenge", "acme.listen", "acme.webroot",   "acme.preferredchain"};
  const struct {
    ConfigLevel level;
    std::string record;
  } kLevels[] = {{ConfigLevel::kTop, ""},
                 {ConfigLevel::kSubject, "subject"},
                 {ConfigLevel::kSigner, "signer"},
                 {ConfigLevel::kAuth, "auth"},
                 {ConfigLevel::kAcme, "acme"}};
  std::set<std::string> rows_seen;
  for (const auto& level : kLevels) {
    for (std::string_view name : ConfigKeyNames(level.level)) {
      const std::string key =
          level.record.empty() ? std::string(name) : level.record + "." + std::string(name);
      SCOPED_TRACE(key);
      const std::string value = "/probe/" + key;
      // An acme mapping is decoded only with the keys it requires; a later
      // repeat of one of them wins.
      const std::string required = level.record == "acme"
                                       ? "  directory: https://ca.test/dir\n  accountkey: /a\n  "
                                         "eabkid: k\n  eabhmacfile: /e\n"
                                       : "";
      const std::string yaml = level.record.empty() ? std::string(name) + ": " + value + "\n"
                                                    : level.record + ":\n" + required + "  " +
                                                          std::string(name) + ": " + value + "\n";
      Config config;
      if (!DecodeConfig(yaml, config)) {
        continue;  // not a text value
      }
      std::vector<std::string_view> holding;
      for (const RunFile& f : RunFiles()) {
        if (f.path(config) == value) {
          holding.push_back(f.key);
        }
      }
      if (kNotFiles.contains(key)) {
        EXPECT_TRUE(holding.empty());
        continue;
      }
      EXPECT_EQ(holding, Keys{key}) << "a path key without its own row";
      rows_seen.insert(key);
      // A row derived from this key's path: the account state beside the
      // account key.
      for (const RunFile& f : RunFiles()) {
        if (f.derived && f.path(config) == value + ".url") {
          rows_seen.insert(std::string(f.key));
        }
      }
    }
  }
  EXPECT_EQ(rows_seen.size(), RunFiles().size()) << "a row whose key the decoder does not read";
}

// Which files a run writes, in commit order, and which it reads: a
// certificate only beside a key, a chain only beside a certificate.
TEST(RunFilesTest, ActiveFilesFollowTheConfiguration) {
  const struct {
    const char* name;
    void (*set)(Config&);
    Keys outputs;
    Keys inputs;
  } kCases[] = {
      {"nothing", [](Config&) {}, {}, {}},
      {"passphrase file alone",
       [](Config& c) {
         c.EncKeyFile = "e";
         c.PassphraseFile = "p";
       },
       {"passphrasefile"},
       {"enckeyfile"}},
      {"everything",
       [](Config& c) {
         c.EncKeyFile = "e";
         c.PassphraseFile = "p";
         c.KeyFile = "k";
         c.CertFile = "c";
         c.ChainFile = "ch";
         c.Signer.CertFile = "sc";
         c.Signer.KeyFile = "sk";
       },
       {"passphrasefile", "key", "cert", "chain"},
       {"enckeyfile", "signer.cert", "signer.key"}},
      {"key in place: no certificate, so no chain",
       [](Config& c) {
         c.KeyFile = "k";
         c.ChainFile = "ch";
       },
       {"key"},
       {}},
      {"no key: no certificate, no chain",
       [](Config& c) {
         c.PassphraseFile = "p";
         c.CertFile = "c";
         c.ChainFile = "ch";
         c.Signer.CertFile = "sc";
       },
       {"passphrasefile"},
       {"signer.cert"}},
      {"acme: the account key and its state join the set after the chain",
       [](Config& c) {
         c.KeyFile = "k";
         c.CertFile = "c";
         c.ChainFile = "ch";
         c.Acme.AccountKey = "a";
         c.Acme.AccountState = "a.url";
         c.Acme.Roots = "r";
       },
       {"key", "cert", "chain", "acme.accountkey", "acme.accountkey (account URL)"},
       {"acme.roots"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config;
    c.set(config);
    EXPECT_EQ(keysOf(ActiveOutputs(config)), c.outputs);
    EXPECT_EQ(keysOf(ActiveInputs(config)), c.inputs);
  }
}

}  // namespace
}  // namespace orvane::config
