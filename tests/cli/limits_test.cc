// SPDX-License-Identifier: Apache-2.0
// Resource bounds: endless, huge or writer-less inputs end with a clear error
// or a bounded result, never a hang or a crash. Every tool run is bounded by
// timeout(1) so a regression fails instead of stalling the suite.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "auth/cert.h"
#include "auth/pemutil/decode.h"
#include "auth/pemutil/internal.h"
#include "platform/error.h"
#include "support/keys.h"
#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane {
namespace {

using testing::FileMode;
using testing::ParseLog;
using testing::ReadFileOrDie;
using testing::RunProgram;
using testing::TempDir;
using testing::ToolRun;
using testing::WriteFileOrDie;

constexpr char kBound[] = "60";  // seconds; `timeout` exits 124 when it fires

ToolRun RunBounded(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "-k", "5", kBound, ORVANE_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv);
}

// The run ended with status 255 and its last log line is this fatal message.
void ExpectFatal(const ToolRun& run, const std::string& message) {
  EXPECT_EQ(run.exit_status, 255) << run.err;
  auto lines = ParseLog(run.err);
  ASSERT_FALSE(lines.empty()) << run.err;
  EXPECT_EQ(lines.back().severity, 'F');
  EXPECT_EQ(lines.back().message, message);
}

TEST(LimitsTest, EndlessConfigurationIsRefusedAtTheSizeLimit) {
  auto run = RunBounded({"-config", "/dev/zero"});
  ExpectFatal(run, "Error in reading configuration file: read /dev/zero: larger than 64 MiB");
}

TEST(LimitsTest, ConfigurationAtTheSizeLimitIsRead) {
  TempDir dir;
  // 64 MiB exactly: a comment line padded out, then a real setting.
  const std::string setting = "passphrasefile: " + dir.File("pass") + "\n";
  std::string yaml = "#" + std::string((64u << 20) - 2 - setting.size(), 'x') + "\n" + setting;
  ASSERT_EQ(yaml.size(), 64u << 20);
  WriteFileOrDie(dir.File("c.yaml"), yaml);
  auto run = RunBounded({"-config", dir.File("c.yaml")});
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(FileMode(dir.File("pass")), -1);

  WriteFileOrDie(dir.File("c.yaml"), yaml + "\n");
  auto over = RunBounded({"-config", dir.File("c.yaml")});
  ExpectFatal(over, "Error in reading configuration file: read " + dir.File("c.yaml") +
                        ": larger than 64 MiB");
}

TEST(LimitsTest, FifoWithoutWriterIsRefusedWithoutWaiting) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  auto run = RunBounded({"-config", fifo});
  ExpectFatal(run, "Error opening configuration file: open " + fifo + ": FIFO has no writer");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(LimitsTest, FifoHoldingAConfigurationIsRead) {
  TempDir dir;
  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Fill the pipe, keep it alive through a reader, and let the writer go: the
  // data stays readable and end of input follows it.
  int rw = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(rw, 0);
  const std::string yaml = "passphrasefile: " + dir.File("pass") + "\n";
  ASSERT_EQ(::write(rw, yaml.data(), yaml.size()), static_cast<ssize_t>(yaml.size()));
  int holder = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ::close(rw);
  auto run = RunBounded({"-config", fifo});
  ::close(holder);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  EXPECT_NE(FileMode(dir.File("pass")), -1);
}

struct EncKeyCase {
  const char* name;
  std::string enckeyfile;
  std::string error;  // the reason in the fatal line
};

TEST(LimitsTest, EncryptionKeyFileIsReadOnlyAsFarAsNeeded) {
  TempDir dir;
  // 1 MiB + 32 bytes without a line feed, then a valid key line: beyond the
  // bounded header.
  WriteFileOrDie(dir.File("longhead"),
                 std::string((1u << 20) + 40, 'h') + "\n" + testing::kTestEncKeyBase64 + "\n");
  // A 1 MiB - 1 byte header is still accepted; what follows is the key.
  WriteFileOrDie(dir.File("okhead"), std::string((1u << 20) - 1, 'h') + "\n" +
                                         testing::kTestEncKeyBase64 + "\n" +
                                         std::string(4u << 20, 'z'));
  const EncKeyCase kCases[] = {
      {"/dev/zero: not a regular file", "/dev/zero", "open /dev/zero: not a regular file"},
      {"long header", dir.File("longhead"),
       "read " + dir.File("longhead") + ": no line feed in the first 1048576 bytes"},
      {"header at the limit", dir.File("okhead"), ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string pass = dir.File(std::string("pass-") + std::to_string(&c - kCases));
    WriteFileOrDie(dir.File("c.yaml"),
                   "enckeyfile: " + c.enckeyfile + "\npassphrasefile: " + pass + "\n");
    auto run = RunBounded({"-config", dir.File("c.yaml")});
    if (c.error.empty()) {
      EXPECT_EQ(run.exit_status, 0) << run.err;
      EXPECT_EQ(ReadFileOrDie(pass).size(), 43u);
    } else {
      ExpectFatal(run, "Error generating certificate/key: " + c.error);
      EXPECT_EQ(FileMode(pass), -1);
    }
  }
}

TEST(LimitsTest, RandomEncryptionKeyFileEndsWithABase64Error) {
  TempDir dir;
  ToolRun random = RunProgram({"/usr/bin/head", "-c", "65536", "/dev/urandom"});
  ASSERT_EQ(random.exit_status, 0);
  WriteFileOrDie(dir.File("random.key"), random.out);
  WriteFileOrDie(dir.File("c.yaml"), "enckeyfile: " + dir.File("random.key") +
                                         "\npassphrasefile: " + dir.File("pass") + "\n");
  auto run = RunBounded({"-config", dir.File("c.yaml")});
  EXPECT_EQ(run.exit_status, 255) << run.err;
  auto lines = ParseLog(run.err);
  ASSERT_FALSE(lines.empty());
  // Random bytes after the first line feed: the key region cannot decode
  // (a line break alone is skipped, so the odds of success are nil).
  EXPECT_TRUE(lines.back().message.starts_with(
      "Error generating certificate/key: illegal base64 data at input byte "))
      << run.err;
  EXPECT_EQ(FileMode(dir.File("pass")), -1);
}

TEST(LimitsTest, EndlessKeyFileIsRefusedAsNoRegularFile) {
  TempDir dir;
  WriteFileOrDie(dir.File("c.yaml"), "key: /dev/urandom\nreusekey: true\n");
  auto run = RunBounded({"-config", dir.File("c.yaml")});
  ExpectFatal(run,
              "Error generating certificate/key: failed to read PEM-encoded file: open "
              "/dev/urandom: not a regular file");
}

TEST(LimitsTest, PemFileOfBeginLinesHasABoundedResult) {
  TempDir dir;
  const std::string line = "-----BEGIN PRIVATE KEY-----\n";
  std::string under;
  under.reserve(64u << 20);
  while (under.size() + line.size() <= (64u << 20)) {
    under += line;
  }
  const std::string key = dir.File("begin.pem");
  WriteFileOrDie(key, under);
  WriteFileOrDie(dir.File("c.yaml"), "key: " + key + "\nreusekey: true\n");
  auto run = RunBounded({"-config", dir.File("c.yaml")});
  ExpectFatal(run, "Error generating certificate/key: PEM-block is nil: no PEM block in " + key);

  WriteFileOrDie(key, under + line + line);
  auto over = RunBounded({"-config", dir.File("c.yaml")});
  ExpectFatal(over, "Error generating certificate/key: failed to read PEM-encoded file: read " +
                        key + ": larger than 64 MiB");
}

// scrypt's time grows with N*r*p while its memory grows only with N*r and p:
// a key with a large p but modest memory must be refused before any work.
TEST(LimitsTest, ScryptParallelismIsBoundedByTheWorkLimit) {
  const std::string pem =
      ReadFileOrDie(std::string(ORVANE_TESTDATA) + "/keys/rsa_scrypt_aes128cbc.pem");
  auto decoded = auth::pemutil::DecodePEMBlock(pem);
  ASSERT_TRUE(decoded.block);
  auth::pemutil::Block block = std::move(*decoded.block);
  // N=16384 (02 02 40 00), r=8 (02 01 08), p=1 (02 01 01): p becomes 127.
  const std::string params("\x02\x02\x40\x00\x02\x01\x08\x02\x01\x01", 10);
  std::string_view der = block.bytes.view();
  size_t at = der.find(params);
  ASSERT_NE(at, std::string_view::npos);
  block.bytes.data()[at + params.size() - 1] = 127;
  const platform::Secret text = auth::pemutil::EncodeBlock(block);

  auto start = std::chrono::steady_clock::now();
  auto key = auth::LoadKeyPem(auth::pemutil::PemBytes{text.view()},
                              platform::Secret(std::string_view("asdf")));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(key.has_value());
  EXPECT_TRUE(platform::Is(key.error(), auth::pemutil::ErrParseKey)) << key.error().Text();
  EXPECT_NE(
      key.error().Text().find(
          "pkcs8: scrypt parameters N=16384 r=8 p=127 exceed the work limit of 512 MiB mixed"),
      std::string::npos)
      << key.error().Text();
}

}  // namespace
}  // namespace orvane
