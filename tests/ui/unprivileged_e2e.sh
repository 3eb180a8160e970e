#!/usr/bin/env bash
# The window run by a user without root's rights (nobody), driven with
# xdotool: an existing output the user may not write is refused with an
# error box and stays as it was, though the user may write its directory;
# an output the user may write is replaced.
# Usage: unprivileged_e2e.sh TAMSO TAMSO_CONVERT CLOSE_WINDOW EXAMPLE
set -euo pipefail
tamso=$(realpath "$1") convert=$(realpath "$2") close_window=$(realpath "$3")
example=$(realpath "$4")

source "$(dirname "$0")/../e2e_common.sh"
require_x_server
if [ "$(id -u)" != 0 ]; then
  echo "skipped: needs root to run the window as another user"
  exit 77
fi
user=nobody group=nogroup
as_user() { setpriv --reuid="$user" --regid="$group" --clear-groups "$@"; }
as_user test -x "$tamso" || { echo "skipped: $user cannot run $tamso"; exit 77; }

main_window() { xdotool search --all --onlyvisible --pid "$pid" --name "^tamso ver1\\.0b'\$" | head -1; }
boxes() { xdotool search --all --onlyvisible --pid "$pid" --name '^tamso$' || true; }
has_box() { [ -n "$(boxes)" ]; }
box_other_than() { [ -n "$(boxes | grep -vx "$1")" ]; }
no_box() { [ -z "$(boxes)" ]; }
same_files() { [ "$(ls -A "$dir")" = "$1" ]; }

"$convert" -q -o "$work/expected.s" "$example"
printf 'S0030000FC\r\n' >"$work/older.s"
chmod 0711 "$work"

# Case: the owner of the output's directory, the output's owner and mode;
# whether the user may replace the output.
run_case() {
  local dir_owner=$1 owner=$2 mode=$3 replaced=$4
  dir="$work/case-$dir_owner-$owner-$mode"
  mkdir "$dir"
  cp "$example" "$dir/prog.kvb"
  cp "$work/older.s" "$dir/prog.s"
  chown "$user:$group" "$dir/prog.kvb"
  chown "$dir_owner" "$dir"
  chown "$owner" "$dir/prog.s"
  chmod "$mode" "$dir/prog.s"
  local files
  files=$(ls -A "$dir")

  (cd "$dir" && exec setpriv --reuid="$user" --regid="$group" --clear-groups \
     env HOME="$dir" "$tamso" prog.kvb >"$work/stdout" 2>"$work/stderr") &
  pid=$!
  wait_for main_window || fail "$owner $mode: no window: $(cat "$work/stderr")"
  window=$(main_window)
  # "convert" until the confirmation shows (the file may not be loaded yet).
  local confirmation=""
  for _ in $(seq 20); do
    xdotool mousemove --window "$window" 437 324 click 1
    for _ in $(seq 10); do has_box && break; sleep 0.1; done
    has_box && { confirmation=$(boxes | head -1); break; }
  done
  [ -n "$confirmation" ] || fail "$owner $mode: no confirmation after convert"
  timeout 10 xdotool windowfocus --sync "$confirmation" || fail "the confirmation took no focus"
  xdotool key Return
  if [ "$replaced" = yes ]; then
    wait_for cmp -s "$dir/prog.s" "$work/expected.s" || fail "$owner $mode: the output was not replaced"
    no_box || fail "$owner $mode: a box after a conversion that worked"
  else
    wait_for box_other_than "$confirmation" || fail "$owner $mode: no error box; prog.s replaced?"
    cmp -s "$dir/prog.s" "$work/older.s" || fail "$owner $mode: the output the user may not write changed"
    [ "$(stat -c %U:%a "$dir/prog.s")" = "$owner:${mode#0}" ] || fail "owner or mode changed"
    local error
    error=$(boxes | grep -vx "$confirmation" | head -1)
    timeout 10 xdotool windowfocus --sync "$error" || fail "the error box took no focus"
    xdotool key Return
    wait_for no_box || fail "$owner $mode: the error box did not close"
  fi
  same_files "$files" || fail "$owner $mode: files left: $(ls -A "$dir")"
  "$close_window" "$window"
  local status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" = 0 ] || fail "$owner $mode: exit status $status; stderr: $(cat "$work/stderr")"
}

#        directory output  mode replaced
run_case "$user"  "$user" 0444 no
run_case "$user"  root    0644 no
run_case root     "$user" 0644 no
run_case "$user"  "$user" 0644 yes
echo "ok: outputs the user may not write are refused, a writable one is replaced"
