#!/usr/bin/env bash
# The bash completions of qlquery, vxpoint and qlnode: each offers its commands first, then the
# options of the command given (qlquery and vxpoint as the built programs' --help lists them),
# and the values of the options that take a fixed set. Runs the completion functions with a
# small stand-in for bash-completion's _init_completion and _filedir, so it needs no
# bash-completion package.
# Usage: completion_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
dir=$1/packaging/completions
export PATH=$2/tools:$PATH
failures=0

_init_completion() {
  words=("${COMP_WORDS[@]}")
  cword=$COMP_CWORD
  cur=${words[cword]}
  prev=${words[cword - 1]:-}
}
_filedir() { COMPREPLY=(FILES); }

# expect "COMMAND LINE" "candidate..." : the line's last word is being completed.
expect() {
  local line=$1 want=$2
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  "_${COMP_WORDS[0]}"
  local got="${COMPREPLY[*]}"
  if [ "$got" != "$want" ]; then
    echo "FAIL: '$line' completes to '$got', not '$want'"
    failures=$((failures + 1))
  fi
}

for tool in qlquery vxpoint qlnode; do
  # shellcheck disable=SC1090
  source "$dir/$tool" || { echo "FAIL: $tool does not load"; exit 1; }
  complete -p "$tool" >/dev/null || { echo "FAIL: $tool registers no completion"; exit 1; }
done

expect "qlquery s" "summary start-new-file"
expect "qlquery ra" "range"
expect "qlquery range P --f" "--from --format"
expect "qlquery range P --format " "csv json table"
expect "qlquery summary P --time u" "utc"
expect "qlquery --node " "FILES"
expect "qlquery --node n chart P -o" "-o"
expect "qlquery delete-old-files --b" "--before"
expect "qlquery --v" "--version"
expect "vxpoint --domain plant w" "write write-existing watch"
expect "vxpoint write --type " "string real integer"
expect "vxpoint watch --c" "--count"
expect "vxpoint --s" "--security"
expect "qlnode " "start status stop --help --version"
expect "qlnode start --" "--node --histories --config --simulate --bin --web"
expect "qlnode stop --" "--node"

if ((failures)); then exit 1; fi
echo "ok"
