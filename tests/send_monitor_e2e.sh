#!/usr/bin/env bash
# tamso-send talking with a simulated monitor on a pty pair: the load
# command, the prompt, the answer, and a terminal in a real terminal (tmux).
#   send_monitor_e2e.sh TAMSO_SEND MONITOR_TARGET
set -euo pipefail
source "$(dirname "$0")/e2e_common.sh"
send=$1
monitor=$2
export TAMSO_LOCK_DIR=$work   # the tests' own lock directory

source "$(dirname "$0")/monitor_common.sh"
trap 'stop_monitor; cleanup' EXIT

printf '10 print "hello"\n20 end\n' >"$work/p.kvb"

# Before, expect, records, in that order on the line; the answer on
# standard output, the flow bytes left out.
start_monitor --xon-xoff
"$send" --port "$work/port" -q --flow xonxoff --before 'L\r' --expect '>' --listen 500 "$work/p.kvb" \
  >"$work/out" 2>"$work/err" || fail "send with a prompt: $(cat "$work/err")"
log=$(cat "$work/line.log")
case $log in
  # Sent a byte at a time under XON/XOFF, the LF may come after the answer
  # to the CR (and $(...) drops it there).
  "L"$'\r'"[>]S3"*"S70500000000FA"$'\r\n'"[OK]" | "L"$'\r'"[>]S3"*"S70500000000FA"$'\r'"[OK]") ;;
  *) fail "the order on the line: $(printf '%q' "$log")" ;;
esac
[ "$(cat "$work/out")" = $'>OK\r' ] || fail "what was shown: $(od -c "$work/out")"
if grep -q $'[\x11\x13]' "$work/out"; then fail "XON/XOFF were shown"; fi
stop_monitor

# A prompt that never comes: status 1 once the timeout is over, what came
# is shown escaped, and no record goes out.
start_monitor --silent
start=$(date +%s)
if "$send" --port "$work/port" -q --before 'L\r' --expect '>' --timeout 1 "$work/p.kvb" 2>"$work/err"; then
  fail "a missing prompt was not an error"
fi
[ $(( $(date +%s) - start )) -le 5 ] || fail "the timeout took too long"
grep -q 'no ">" from the target within 1 s; it sent nothing; the program is not sent' "$work/err" ||
  fail "the timeout's message: $(cat "$work/err")"
if grep -q S3 "$work/line.log"; then fail "records went out without the prompt"; fi
stop_monitor

# The terminal needs the keyboard: FILE - is a usage error.
set +e; "$send" --port /dev/null --terminal - 2>"$work/err"; status=$?; set -e
[ $status -eq 2 ] || fail "--terminal with FILE - gave $status"

# --list-ports: status 0, a line a port or a note that there is none.
"$send" --list-ports >"$work/ports" 2>"$work/err" || fail "--list-ports failed"
[ -s "$work/ports" ] || grep -q "no serial port found" "$work/err" || fail "--list-ports said nothing"

# --terminal in tmux: what the target prints shows, typed keys reach it
# (Enter as CR), and every way out leaves the terminal as it was.
command -v tmux >/dev/null || fail "tmux is not installed"
session=tamso-terminal-$$
# A tmux server of this test's own, with no configuration: another server's
# environment and settings do not reach the session.
tmux() { command tmux -L "tamso-terminal-$$" -f /dev/null "$@"; }
trap 'command tmux -L "tamso-terminal-$$" kill-server 2>/dev/null || true; stop_monitor; cleanup' EXIT
screen() { tmux capture-pane -p -t "$session"; }
screen_has() { screen | grep -q -- "$1"; }
run_terminal() {  # the end to bring about: escape, term, hangup
  start_monitor
  tmux new-session -d -s "$session" -x 100 -y 20 "bash --norc"
  tmux send-keys -t "$session" "stty -g >$work/before; $send --port $work/port --terminal; echo status=\$? >$work/status; stty -g >$work/after" Enter
  wait_for screen_has "Ctrl-] q ends it" || fail "no note at the terminal's start: $(screen)"
  tmux send-keys -t "$session" "RUN" Enter
  wait_for screen_has HELLO || fail "the program's output did not show: $(screen)"
  grep -q "RUN"$'\r' "$work/line.log" || fail "the keys did not reach the target: $(od -c "$work/line.log")"
  case $1 in
    escape) tmux send-keys -t "$session" C-] q ;;
    term) pkill -TERM -f -- "--port $work/port --terminal" ;;
    hangup) kill -USR1 "$monitor_pid" ;;
  esac
  wait_for test -s "$work/after" || fail "the terminal did not end ($1): $(screen)"
  cmp -s "$work/before" "$work/after" || fail "the terminal's settings changed ($1)"
  cat "$work/status"
  tmux kill-session -t "$session"
  rm -f "$work/before" "$work/after" "$work/status"
  stop_monitor
}
[ "$(run_terminal escape)" = status=0 ] || fail "Ctrl-] did not end with status 0"
[ "$(run_terminal term)" = status=143 ] || fail "SIGTERM did not end it by the signal"
[ "$(run_terminal hangup)" = status=1 ] || fail "a hang-up did not end it with status 1"
echo "send_monitor: ok"
