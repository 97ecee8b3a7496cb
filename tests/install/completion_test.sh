#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The bash completion: what each command line completes to, in a directory
# holding configurations, other files and a subdirectory.
#   completion_test.sh COMPLETION_FILE
set -uo pipefail

completion=$(realpath "$1")
work=$(mktemp -d "${TMPDIR:-/tmp}/orvane-completion.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
mkdir conf.d
touch ca.yaml server.yml notes.txt enc.key

source /usr/share/bash-completion/bash_completion
source "$completion"

# complete LINE: what bash offers for LINE (the cursor at its end), sorted.
# Words are split as bash splits them for completion, "=" being a word of its own.
complete_line() {
  COMP_LINE=$1
  COMP_POINT=${#1}
  read -ra COMP_WORDS <<<"${1//=/ = }"
  [[ $1 == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _orvane_pki orvane-pki "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd' '
}

failures=0
check() {
  local got
  got=$(complete_line "$1")
  if [ "$got" != "$2" ]; then
    echo "FAIL: '$1' completes to '$got', want '$2'" >&2
    failures=$((failures + 1))
  fi
}

check "orvane-pki -con" "-config"
check "orvane-pki --con" "--config"
check "orvane-pki -v" "-v -version -vmodule"
check "orvane-pki -h" "-h -help"
check "orvane-pki -log" "-log_backtrace_at"
check "orvane-pki -" "-check -config -h -help -log_backtrace_at -report -revoke -strict -v -version -vmodule"
check "orvane-pki -config " "ca.yaml conf.d server.yml"
check "orvane-pki --config s" "server.yml"
check "orvane-pki -config=c" "ca.yaml conf.d"
check "orvane-pki -v 2 -config " "ca.yaml conf.d server.yml"
check "orvane-pki -report " "ca.yaml conf.d enc.key notes.txt server.yml"
check "orvane-pki -vmodule " ""
check "orvane-pki -config ca.yaml " ""

[ "$failures" -eq 0 ] || exit 1
echo "completion: ok"
