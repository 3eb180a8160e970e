#!/usr/bin/env bash
# tamso-send's terminal and the monitor's answers, against the simulated
# monitor on a pty pair: the README's --error example, a terminal fed by a
# pipe that waits for the answer, and the escape key's commands typed in a
# real terminal (tmux, on a server of its own).
#   send_terminal_e2e.sh TAMSO_SEND MONITOR_TARGET LINE_SHIM
set -euo pipefail
source "$(dirname "$0")/e2e_common.sh"
send=$1
monitor=$2
shim=$3
export TAMSO_LOCK_DIR=$work   # the tests' own lock directory

source "$(dirname "$0")/monitor_common.sh"
server=tamso-terminal-e2e-$$
trap 'tmux -L "$server" kill-server 2>/dev/null || true; stop_monitor; cleanup' EXIT

printf '10 print "hello"\n20 end\n' >"$work/p.kvb"

# The README's example: a load command the monitor does not know is
# answered by "?", which --error turns into status 1 at once (not after
# --timeout), and no record goes out.
start_monitor
set +e
"$send" --port "$work/port" --before 'LOAD\r' --expect '>' --timeout 3600 --error '?' --error ERROR \
  --listen 500 "$work/p.kvb" >"$work/out" 2>"$work/err"
status=$?
set -e
[ $status -eq 1 ] || fail "an answer of ? gave status $status: $(cat "$work/err")"
[ "$(cat "$work/out")" = $'?\r' ] || fail "what was shown: $(od -c "$work/out")"
[ "$(cat "$work/err")" = "$work/port: error: the target said \"?\" (--error \"?\")" ] ||
  fail "the message: $(cat "$work/err")"
if grep -q S3 "$work/line.log"; then fail "records went out after the error"; fi
stop_monitor

# The right command: the answer OK is no error, and the run succeeds.
start_monitor
"$send" --port "$work/port" -q --before 'L\r' --expect '>' --error '?' --error ERROR --listen 500 \
  "$work/p.kvb" >"$work/out" 2>"$work/err" || fail "a good load failed: $(cat "$work/err")"
[ "$(cat "$work/out")" = $'>OK\r' ] || fail "what was shown: $(od -c "$work/out")"
stop_monitor

# A terminal fed by a pipe stays until the monitor's answer has come and
# the line has been quiet; -q leaves the note out.
start_monitor
printf 'RUN\r' | "$send" --port "$work/port" -q --terminal >"$work/out" 2>"$work/err" ||
  fail "the piped terminal failed: $(cat "$work/err")"
grep -q HELLO "$work/out" || fail "the answer did not show: $(od -c "$work/out")"
[ ! -s "$work/err" ] || fail "-q printed: $(cat "$work/err")"
stop_monitor

# The escape key's BREAK and DTR pulse reach the port, in that order (the
# line shim lends the pseudo-terminal modem lines and logs them).
start_monitor
printf '\035b\035p\035q' | env $(preload "$shim") TAMSO_LINE_SHIM_LOG="$work/shim.log" TAMSO_LINE_SHIM_MODEM=1 \
  "$send" --port "$work/port" -q --terminal >/dev/null 2>"$work/err" || fail "BREAK and DTR: $(cat "$work/err")"
[ "$(grep -E '^(tcsendbreak|TIOCMBI)' "$work/shim.log")" = $'tcsendbreak\nTIOCMBIC DTR\nTIOCMBIS DTR' ] ||
  fail "the BREAK and the DTR pulse: $(cat "$work/shim.log")"
grep -q "BREAK sent" "$work/err" && grep -q "DTR pulsed" "$work/err" || fail "their notes: $(cat "$work/err")"
stop_monitor

# In a real terminal: the escape key twice sends it, its commands answer
# with notes (a pseudo-terminal has no DTR to pulse), and q ends it.
command -v tmux >/dev/null || fail "tmux is not installed"
start_monitor
screen() { tmux -L "$server" capture-pane -p -t main; }
screen_has() { screen | grep -q -- "$1"; }
tmux -L "$server" -f /dev/null new-session -d -s main -x 150 -y 30 "bash --norc"
tmux -L "$server" send-keys -t main "$send --port $work/port --terminal --echo --omap crcrlf; echo status=\$? >$work/status" Enter
wait_for screen_has "Ctrl-] q ends it, Ctrl-] h lists the keys" || fail "no note at the start: $(screen)"
tmux -L "$server" send-keys -t main C-] h
wait_for screen_has "p or Ctrl-P: pulse DTR" || fail "h did not list the keys: $(screen)"
tmux -L "$server" send-keys -t main C-] p
wait_for screen_has "cannot lower DTR" || fail "the DTR pulse on a pty said nothing: $(screen)"
tmux -L "$server" send-keys -t main "RUN" Enter
wait_for screen_has HELLO || fail "the program's output did not show: $(screen)"
screen_has "RUN" || fail "--echo did not show the keys: $(screen)"
tmux -L "$server" send-keys -t main C-] C-] Enter
has_escape() { grep -q $'\x1d\r' "$work/line.log"; }
wait_for has_escape || fail "the escape key did not reach the target: $(od -c "$work/line.log")"
tmux -L "$server" send-keys -t main C-] q
wait_for test -s "$work/status" || fail "Ctrl-] q did not end it: $(screen)"
[ "$(cat "$work/status")" = status=0 ] || fail "Ctrl-] q gave $(cat "$work/status")"
stop_monitor
echo "send_terminal: ok"
