// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "config/config.h"
#include "engine/engine.h"
#include "run/converge.h"

namespace orvane::run {
namespace {

// The warnings for a converge configuration of `yaml` at 2026-01-01, from
// the in-process engine or the openssl program's.
std::vector<std::string> Warnings(const std::string& yaml, bool fips) {
  Config config;
  config::DecodeNotes notes;
  const std::string doc = "key: k\ncert: c\n" + yaml;
  EXPECT_TRUE(config::DecodeConfig(doc, config, notes).has_value()) << doc;
  const auto engine = fips ? engine::NewOpensslEngine() : engine::NewLibcryptoEngine();
  const Seconds now = std::chrono::sys_days(std::chrono::year(2026) / 1 / 1);
  AddNeverCurrentWarnings(config, *engine, now, notes);
  std::vector<std::string> out;
  for (const config::ConfigWarning& w : notes.warnings) {
    EXPECT_EQ(w.kind, config::ConfigWarning::Kind::kNeverCurrent);
    out.push_back(w.text);
  }
  return out;
}

TEST(NeverCurrentTest, WarnsOnlyWhereNoRerunCanBeCurrent) {
  using V = std::vector<std::string>;
  const std::string every = ": every run will renew";
  const std::string acme = "acme: {directory: https://ca.test/dir, accountkey: a.key}\n";
  const struct {
    const char* name;
    std::string yaml;
    bool fips;
    V want;
  } kCases[] = {
      {"window shorter than the validity", "expiry: 48\nrenewbefore: 47h\n", false, {}},
      {"window as long as the validity",
       "expiry: 48\nrenewbefore: 48h\n",
       false,
       {"config: line 4: renewbefore 48h is not shorter than expiry 48h, the certificate's "
        "whole validity" +
        every}},
      {"a backdate adds nothing after the run",
       "expiry: 2\nbackdate: 1h\nrenewbefore: 2h\n",
       false,
       {"config: line 5: renewbefore 2h is not shorter than expiry 2h, the certificate's whole "
        "validity" +
        every}},
      {"a share of no validity",
       "renewbefore: \"10%\"\n",
       false,
       {"config: line 3: renewbefore 10% is not shorter than expiry 0h, the certificate's whole "
        "validity" +
        every}},
      {"a share of some validity", "expiry: 1\nrenewbefore: \"99%\"\n", false, {}},
      {"FIPS mode issues whole days",
       "expiry: 47\nrenewbefore: 24h\n",
       true,
       {"config: line 4: renewbefore 24h is not shorter than expiry 47h, the certificate's whole "
        "validity" +
        every}},
      {"ended before the run",
       "expiry: 24\nrenewbefore: 1h\nstartdate: Dec 30 00:00:00 2025\n",
       false,
       {"config: line 5: startdate Dec 30 00:00:00 2025 and expiry 24h end on 2025-12-31 "
        "00:00:00 UTC, before the certificate is issued" +
        every}},
      {"ends after the run",
       "expiry: 72\nrenewbefore: 1h\nstartdate: Dec 30 00:00:00 2025\n",
       false,
       {}},
      {"FIPS mode ignores startdate",
       "expiry: 24\nrenewbefore: 1h\nstartdate: Dec 30 00:00:00 2025\n",
       true,
       {}},
      {"not converge mode", "expiry: 1\n", false, {}},
      // An ACME CA decides the lifetime: no expiry to compare with.
      {"ACME, a share", "renewbefore: \"33%\"\n" + acme, false, {}},
      {"ACME, hours", "renewbefore: 720h\n" + acme, true, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Warnings(c.yaml, c.fips), c.want);
  }
}

}  // namespace
}  // namespace orvane::run
