#!/usr/bin/env bash
# tamso-send run from picocom, as its --send-cmd, against the simulated
# monitor on a pty pair: picocom in a real terminal (tmux, on a server of
# its own) holds the port, tamso-send gets it on standard input and output
# and loads the program byte for byte, touching neither the port's settings
# nor its modem lines (seen through the line shim).
#   send_picocom_e2e.sh TAMSO_SEND TAMSO_CONVERT MONITOR_TARGET LINE_SHIM
set -euo pipefail
source "$(dirname "$0")/e2e_common.sh"
send=$1
convert=$2
monitor=$3
shim=$4
source "$(dirname "$0")/monitor_common.sh"
command -v picocom >/dev/null || fail "picocom is not installed"
command -v tmux >/dev/null || fail "tmux is not installed"
server=tamso-picocom-e2e-$$
trap 'tmux -L "$server" kill-server 2>/dev/null || true; stop_monitor; cleanup' EXIT

printf '10 print "hello"\n20 end\n' >"$work/p.kvb"
"$convert" -q -o "$work/p.s" "$work/p.kvb"

start_monitor
screen() { tmux -L "$server" capture-pane -p -t main; }
screen_has() { screen | grep -q -- "$1"; }
tmux -L "$server" -f /dev/null new-session -d -s main -x 150 -y 40 "bash --norc"
# The shim loads here, so an empty log below means untouched, not unseen.
env $(preload "$shim") TAMSO_LINE_SHIM_LOG="$work/probe.log" python3 -c 'import os, tty; tty.setraw(os.openpty()[1])'
grep -q tcsetattr "$work/probe.log" || fail "the line shim does not load"
# picocom cuts a long --send-cmd short: the command is a script of its own.
printf '#!/bin/sh\nexec env %s TAMSO_LINE_SHIM_LOG=%s %s --port - -q "$@"\n' \
  "$(preload "$shim")" "$work/shim.log" "$send" >"$work/send"
chmod +x "$work/send"
tmux -L "$server" send-keys -t main "picocom -b 115200 --noreset --send-cmd $work/send $work/port" Enter
wait_for screen_has "Terminal ready" || fail "picocom did not start: $(screen)"
tmux -L "$server" send-keys -t main C-a C-s
wait_for screen_has "\*\*\* file:" || fail "picocom asked for no file: $(screen)"
tmux -L "$server" send-keys -t main "$work/p.kvb" Enter
wait_for screen_has "exit status: 0" || fail "tamso-send did not succeed in picocom: $(screen)"
wait_for screen_has "^OK" || fail "the monitor's answer did not show in picocom: $(screen)"
# Byte for byte: what arrived, the monitor's own words taken out.
sed 's/\[OK\]//' "$work/line.log" >"$work/arrived"
cmp -s "$work/arrived" "$work/p.s" || fail "what arrived differs: $(od -c "$work/arrived" | head)"
# The port's lines and settings are picocom's: no modem line changed, no
# setting made, nothing closed.
[ ! -s "$work/shim.log" ] || fail "tamso-send touched the port: $(cat "$work/shim.log")"
echo "send_picocom: ok"
