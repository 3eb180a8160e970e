#!/usr/bin/env bash
# Bash completion of tamso-convert and tamso-send, run through bash itself:
#   completion_test.sh COMPLETION_DIR BIN_DIR
set -euo pipefail
source "$(dirname "$0")/e2e_common.sh"
completions=$(cd "$1" && pwd)
export PATH="$(cd "$2" && pwd):$PATH"

# The words bash offers for the command line "$@", the last word being the
# one completed; one a line, sorted.
complete_words() {
  bash --norc --noprofile -c '
    source "$1/tamso-convert"; source "$1/tamso-send"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    func=$(complete -p "$1" | sed -E "s/.*-F ([^ ]+) .*/\1/")
    "$func"
    printf "%s\n" "${COMPREPLY[@]}" | sort' _ "$completions" "$@"
}

expect_words() {
  local expected=$1; shift
  local got
  got=$(complete_words "$@")
  [ "$got" = "$expected" ] || fail "completing '$*': expected [$expected], got [$got]"
}

# Both commands are registered with a function of their own.
bash --norc -c "source '$completions/tamso-convert'; complete -p tamso-convert" | grep -q -- "-F _tamso_convert tamso-convert" ||
  fail "tamso-convert is not registered"
bash --norc -c "source '$completions/tamso-send'; complete -p tamso-send" | grep -q -- "-F _tamso_send tamso-send" ||
  fail "tamso-send is not registered"

# Options come from the program's own --help.
expect_words $'--verify\n--version' tamso-convert --ver
expect_words "--strict" tamso-convert --str
expect_words $'--flow' tamso-send --fl
expect_words $'none\nrtscts\nxonxoff' tamso-send --flow ""
expect_words "xonxoff" tamso-send --flow x
expect_words "xonxoff" tamso-send --flow = x
for option in $(tamso-send --help | grep -oE -- '--[a-z][a-z-]*' | sort -u); do
  complete_words tamso-send "$option" | grep -qx -- "$option" || fail "tamso-send does not complete $option"
done

# Files for the operands and for -o.
mkdir "$work/dir"; : >"$work/dir/prog.kvb"; : >"$work/dir/other.txt"
cd "$work/dir"
expect_words "prog.kvb" tamso-convert pr
expect_words "prog.kvb" tamso-convert -q pr
expect_words "other.txt" tamso-convert -o ot
expect_words "prog.kvb" tamso-send --port /dev/ttyUSB0 pr

# --port offers what --list-ports lists, else device files.
ports=$(tamso-send --list-ports 2>/dev/null | cut -f1)
if [ -n "$ports" ]; then
  expect_words "$(printf '%s\n' $ports | sort)" tamso-send --port ""
else
  complete_words tamso-send --port /dev/tty | grep -q '^/dev/tty' || fail "--port offers no device"
fi
echo "completion: ok"
