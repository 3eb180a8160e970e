#!/usr/bin/env bash
# Starts the tamso binary as a desktop starts it, with a file: the window
# comes up with the file opened ("convert" writes what tamso-convert writes);
# a file that cannot be opened gives the error box over the window; a
# second file is ignored with a message.
# Usage: start_e2e.sh TAMSO TAMSO_CONVERT CLOSE_WINDOW EXAMPLE
set -euo pipefail
tamso=$(realpath "$1") convert=$(realpath "$2") close_window=$(realpath "$3")
example=$(realpath "$4")

source "$(dirname "$0")/../e2e_common.sh"
require_x_server

main_window() { xdotool search --all --onlyvisible --pid "$pid" --name "^tamso ver1\\.0b'\$" | head -1; }
error_box() { xdotool search --all --onlyvisible --pid "$pid" --name '^tamso$' | head -1; }
has_error_box() { [ -n "$(error_box)" ]; }
no_error_box() { [ -z "$(error_box)" ]; }
file_is() { cmp -s "$1" "$2"; }
# Starts tamso in $work with the given arguments; sets pid and window.
start() {
  (cd "$work" && exec "$tamso" "$@" >"$work/stdout" 2>"$work/stderr") &
  pid=$!
  wait_for main_window || fail "no window for tamso $*: $(cat "$work/stderr")"
  window=$(main_window)
}
# Clicks "convert" (its centre in client coordinates) until the confirmation
# shows: a click that lands before the window has taken the file is lost, and
# how soon that is depends on the machine's load.
confirm_convert() {
  for _ in $(seq 20); do
    xdotool mousemove --window "$window" 437 324 click 1
    for _ in $(seq 10); do has_error_box && return 0; sleep 0.1; done
  done
  return 1
}
# Closes the window as a window manager does; the program ends with 0.
close() {
  "$close_window" "$window"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" = 0 ] || fail "exit status $status; stderr: $(cat "$work/stderr")"
}

# A relative path, as a file manager in that folder passes it: "convert"
# then writes beside the file what tamso-convert writes.
mkdir "$work/dir with space"
cp "$example" "$work/dir with space/prog.kvb"
"$convert" -q -o "$work/expected.s" "$example"
start "dir with space/prog.kvb"
# "convert", then OK in the confirmation.
confirm_convert || fail "no confirmation after convert: the file was not opened"
timeout 10 xdotool windowfocus --sync "$(error_box)" || fail "the confirmation took no focus"
xdotool key Return
wait_for file_is "$work/dir with space/prog.s" "$work/expected.s" ||
  fail "convert after start did not write what tamso-convert writes"
close
! grep -q "^tamso:" "$work/stderr" || fail "stderr: $(cat "$work/stderr")"

# A file that cannot be opened: the error box over the window, which stays.
start missing.kvb
wait_for has_error_box || fail "no error box for a missing file"
timeout 10 xdotool windowfocus --sync "$(error_box)" || fail "the error box took no focus"
xdotool key Return
wait_for no_error_box || fail "the error box did not close"
[ "$(main_window)" = "$window" ] || fail "the window went away with the error box"
close

# A second file is named on stderr and ignored; after "--" a name that
# starts with "-" is a file.
cp "$example" "$work/-dash.kvb"
start -- -dash.kvb other.kvb
grep -q "other.kvb ignored" "$work/stderr" || fail "no message for a second file: $(cat "$work/stderr")"
confirm_convert || fail "no confirmation after convert of -dash.kvb"
timeout 10 xdotool windowfocus --sync "$(error_box)" || fail "the confirmation took no focus"
xdotool key Return
wait_for file_is "$work/-dash.s" "$work/expected.s" || fail "convert after -- -dash.kvb"
close
echo "ok: start with a file, a missing file, a second file and -- checked"
