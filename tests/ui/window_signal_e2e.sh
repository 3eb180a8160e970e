#!/usr/bin/env bash
# The window ended by a signal while "convert" writes a large output, with
# Qt's own threads running: the output is the old file or the whole new
# one, and no temporary stays beside it.
# Usage: window_signal_e2e.sh TAMSO TAMSO_CONVERT
set -euo pipefail
tamso=$(realpath "$1") convert=$(realpath "$2")

source "$(dirname "$0")/../e2e_common.sh"
require_x_server
ulimit -c 0  # SIGQUIT dumps no core here

main_window() { xdotool search --all --onlyvisible --pid "$pid" --name "^tamso ver1\\.0b'\$" | head -1; }
box() { xdotool search --all --onlyvisible --pid "$pid" --name '^tamso$' | head -1; }
has_box() { [ -n "$(box)" ]; }
# Clicks "convert" until the confirmation shows (a click before the window
# has taken the file is lost).
confirm_convert() {
  for _ in $(seq 20); do
    xdotool mousemove --window "$window" 437 324 click 1
    for _ in $(seq 10); do has_box && return 0; sleep 0.1; done
  done
  return 1
}

for i in $(seq 1 120000); do echo "$i print \"line $i of a long program\" ' note"; done >"$work/big.kvb"
"$convert" -q -o "$work/expected.s" "$work/big.kvb"
old="S70500000000FA"

for signal in TERM INT HUP QUIT TERM INT; do
  printf '%s\r\n' "$old" >"$work/big.s"
  cp "$work/big.s" "$work/old.s"
  (cd "$work" && exec "$tamso" big.kvb >"$work/stdout" 2>"$work/stderr") &
  pid=$!
  wait_for main_window || fail "no window: $(cat "$work/stderr")"
  window=$(main_window)
  confirm_convert || fail "no confirmation after convert"
  timeout 10 xdotool windowfocus --sync "$(box)" || fail "the confirmation took no focus"
  xdotool key Return
  # A moment drawn from 0 to 0.39 s after the confirmation.
  sleep "$(printf '0.%02d' $((RANDOM % 40)))"
  kill -"$signal" "$pid"
  status=0
  wait "$pid" || status=$?
  pid=""
  [ "$status" = $((128 + $(kill -l "$signal"))) ] || fail "SIG$signal: exit status $status"
  leftover=$(find "$work" -name '.tamso-*')
  [ -z "$leftover" ] || fail "SIG$signal left $leftover"
  cmp -s "$work/big.s" "$work/old.s" || cmp -s "$work/big.s" "$work/expected.s" ||
    fail "SIG$signal: big.s is neither the old nor the whole new output"
done
echo "ok: signals during convert left the old or the new output and no temporary"
