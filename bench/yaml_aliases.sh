#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Whole-process cost of a configuration whose aliases would multiply it: one
# scalar of nearly 4 MiB aliased 100 times in `san` (about 400 MiB if
# expanded). The run must be refused naming the alias's line, quickly and in
# little memory; prints the fatal line, the exit status, and GNU time's wall
# time and peak resident memory. Nothing is written.
#
#   bash bench/yaml_aliases.sh          (ORVANE_PKI: tool path; MIB: scalar size, default 4)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

bench_init yaml_aliases
mib=${MIB:-4}
[ -x /usr/bin/time ] || bench_fail "needs GNU time (/usr/bin/time)"
bench_workdir
{
  printf 'key: k.pem\ncert: c.pem\nsubject: {CN: x}\nbig: &big '
  head -c $((mib * 1048576 - 600)) /dev/zero | tr '\0' x
  printf '\nsan:\n'
  for _ in $(seq 100); do printf -- '- *big\n'; done
} >c.yaml

status=0
/usr/bin/time -v -o time.txt "$tool" -config c.yaml 2>err.txt || status=$?
echo "configuration: $(stat -c %s c.yaml) bytes"
echo "exit status: $status"
tail -1 err.txt
grep -E 'Elapsed \(wall clock\)|Maximum resident set size' time.txt
ls | grep -vqE '^(c.yaml|err.txt|time.txt)$' && bench_fail "the run wrote files"
exit 0
