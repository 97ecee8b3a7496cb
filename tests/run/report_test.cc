// SPDX-License-Identifier: Apache-2.0
// The run report as JSON: an independent parser (python's json) must read
// back every text exactly, whatever bytes a path or an error holds.
#include "run/report.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/run_tool.h"
#include "support/tempdir.h"

namespace orvane::run {
namespace {

using testing::RunPython;
using testing::TempDir;
using testing::WriteFileOrDie;

// Prints each path, action and reason, the certificate fields and the error
// as Python reprs of what json.load gave back, one per line.
constexpr char kDump[] = R"py(
import json, sys
r = json.load(open(sys.argv[1], encoding="utf-8"))
print(repr(r["changed"]))
for f in r["files"]:
    print(repr((f["path"], f["action"], f["reason"], f.get("serial"), f.get("notBefore"),
                f.get("notAfter"), f.get("renewAt"))))
print(repr(r.get("error")))
)py";

TEST(RunReportTest, EveryTextSurvivesAStrictParser) {
  using std::chrono::sys_days;
  using namespace std::chrono_literals;
  const Seconds nb{sys_days{2026y / 12 / 16} + 5h};
  RunReport report{
      .changed = true,
      .files =
          {
              {.path = "dir/\"quoted\" back\\slash\nnew\tline\x01\x7f",
               .action = "written",
               .reason = "it does not exist"},
              {.path = "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",  // UTF-8 kept as it is
               .action = "unchanged",
               .reason = "",
               .cert = CertificateFacts{.serial = "0A1B",
                                        .not_before = nb,
                                        .not_after = nb + 24h * 365,
                                        .renew_at = nb + 24h * 335}},
              {.path = "bad\xff\xc3(\xed\xa0\x80"
                       "end",  // not UTF-8: each bad byte becomes U+FFFD
               .action = "would-write",
               .reason = "x"},
          },
      .error = "Error generating certificate/key: open \"x\": No such file"};
  TempDir dir;
  WriteFileOrDie(dir.File("r.json"), ReportJson(report));
  auto run = RunPython(kDump, {dir.File("r.json")});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  EXPECT_EQ(run.out,
            "True\n"
            "('dir/\"quoted\" back\\\\slash\\nnew\\tline\\x01\\x7f', 'written', 'it does not "
            "exist', None, None, None, None)\n"
            "('caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91', 'unchanged', '', '0A1B', "
            "'2026-12-16T05:00:00Z', '2027-12-16T05:00:00Z', '2027-11-16T05:00:00Z')\n"
            "('bad\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"
            "end', "
            "'would-write', 'x', None, None, None, None)\n"
            "'Error generating certificate/key: open \"x\": No such file'\n");
}

TEST(RunReportTest, NoFilesAndNoError) {
  EXPECT_EQ(ReportJson(RunReport{}), "{\"changed\": false, \"files\": []}\n");
}

}  // namespace
}  // namespace orvane::run
