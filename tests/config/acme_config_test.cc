// SPDX-License-Identifier: Apache-2.0
// The acme mapping: its keys decoded, the settings an ACME CA cannot take
// refused naming their lines, those it decides itself warned about.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "config/config.h"
#include "support/log_capture.h"

namespace orvane::config {
namespace {

constexpr char kAcme[] =
    "acme:\n"
    "  directory: https://ca.test/dir\n"
    "  accountkey: acct.key\n";

TEST(AcmeConfigTest, DecodesEveryKey) {
  Config c;
  auto r = DecodeConfig(std::string(kAcme) +
                            "  roots: roots.pem\n  email: ops@example.test\n  agreetos: true\n"
                            "  eabkid: kid-1\n  eabhmacfile: eab.hmac\n  challenge: dns-01\n"
                            "  dnshook: [/usr/sbin/hook, --zone, example.test]\n"
                            "  preferredchain: Internal Root\n",
                        c);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(c.Acme.Directory, "https://ca.test/dir");
  EXPECT_EQ(c.Acme.AccountKey, "acct.key");
  EXPECT_EQ(c.Acme.Roots, "roots.pem");
  EXPECT_EQ(c.Acme.Email, "ops@example.test");
  EXPECT_TRUE(c.Acme.AgreeTOS);
  EXPECT_EQ(c.Acme.EabKid, "kid-1");
  EXPECT_EQ(c.Acme.EabHmacFile, "eab.hmac");
  EXPECT_EQ(c.Acme.Challenge, "dns-01");
  EXPECT_EQ(c.Acme.DnsHook, (std::vector<std::string>{"/usr/sbin/hook", "--zone", "example.test"}));
  EXPECT_EQ(c.Acme.PreferredChain, "Internal Root");
}

TEST(AcmeConfigTest, ExamplesDecode) {
  for (const char* name : {"acme.yaml", "acme-public.yaml"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(ORVANE_SOURCE_DIR) + "/examples/" + name);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Config c;
    auto r = DecodeConfig(text, c);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(c.Acme.Directory.starts_with("https://"));
    EXPECT_FALSE(c.Acme.AccountKey.empty());
  }
}

TEST(AcmeConfigTest, RefusalsNameTheirLines) {
  const struct {
    const char* name;
    std::string yaml;
    std::string want;
  } kCases[] = {
      {"signer", "signer:\n  cert: ca.pem\n  key: ca.key\n" + std::string(kAcme),
       "line 4: acme cannot be set together with signer (line 1)"},
      {"isca", std::string(kAcme) + "isca: true\n",
       "line 1: acme cannot be set together with isca (line 4)"},
      {"auth", "auth:\n  group: g\n  datasetid: d\n" + std::string(kAcme),
       "line 1: auth cannot be set with acme"},
      {"http directory", "acme:\n  directory: http://ca.test/dir\n  accountkey: a\n",
       "line 1: acme.directory must be an https URL"},
      {"no account key", "acme:\n  directory: https://ca.test/dir\n",
       "line 1: acme.accountkey is required"},
      {"unknown challenge", std::string(kAcme) + "  challenge: tls-alpn-01\n",
       "acme.challenge must be http-01 or dns-01"},
      {"dns without hook", std::string(kAcme) + "  challenge: dns-01\n",
       "acme.challenge dns-01 needs acme.dnshook"},
      {"listen and webroot", std::string(kAcme) + "  listen: ':80'\n  webroot: /var/www\n",
       "set one"},
      {"eab half", std::string(kAcme) + "  eabkid: kid-1\n", "go together"},
      {"hook not a list", std::string(kAcme) + "  dnshook: /usr/sbin/hook\n",
       "acme.dnshook: cannot unmarshal !!str `/usr/sbin/hook` into []string"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Config config;
    auto r = DecodeConfig(c.yaml, config);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find(c.want), std::string::npos) << r.error().Text();
  }
}

TEST(AcmeConfigTest, WarnsAboutWhatTheCADecides) {
  testing::LogCapture log;
  Config c;
  auto r = DecodeConfig(
      "expiry: 8760\nisclient: true\nstartdate: 2030-01-01T00:00:00Z\n" + std::string(kAcme), c);
  ASSERT_TRUE(r) << r.error().Text();
  const std::string text = log.Take();
  for (const char* line : {"line 1: expiry is ignored with acme", "line 2: isclient is ignored",
                           "line 3: startdate is ignored"}) {
    EXPECT_NE(text.find(line), std::string::npos) << text;
  }
  // Without acme they are the configuration's own.
  Config plain;
  ASSERT_TRUE(DecodeConfig("expiry: 8760\n", plain));
  EXPECT_EQ(log.Take(), "");
}

}  // namespace
}  // namespace orvane::config
