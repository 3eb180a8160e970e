#!/usr/bin/env bash
# The window as a desktop shows it, on an X server of its own (1280 x 1024)
# with and without a window manager (openbox), read with the window system's
# own tools: the outer size, frame included, is 603 x 375 at 200,107, the
# controls stay where they are in the client area, and at twice the scale
# the window is moved onto the screen, as little as needed.
# Usage: window_manager_e2e.sh TAMSO
set -euo pipefail
tamso=$(realpath "$1")

source "$(dirname "$0")/../e2e_common.sh"
command -v openbox >/dev/null || fail "openbox is not installed (script/setup installs it)"

# The X server picks a free display and says which.
server="" manager=""
stop_all() {
  cleanup
  [ -z "$manager" ] || kill "$manager" 2>/dev/null || true
  [ -z "$server" ] || kill "$server" 2>/dev/null || true
}
trap stop_all EXIT
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" >/dev/null 2>&1 &
server=$!
wait_for test -s "$work/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$work/display")"
unset WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
wait_for xdpyinfo || fail "no X server at $DISPLAY"

main_window() { xdotool search --all --onlyvisible --pid "$pid" --name "^tamso ver1\\.0b'\$" | head -1; }
# "x y width height" of the client area and of the window with its frame.
client_geometry() {
  xwininfo -id "$window" | awk '/Absolute upper-left X/ {x=$NF} /Absolute upper-left Y/ {y=$NF}
    /^ *Width:/ {w=$NF} /^ *Height:/ {h=$NF} END {print x, y, w, h}'
}
outer_geometry() {
  local extents
  extents=$(xprop -id "$window" _NET_FRAME_EXTENTS | sed -n 's/.* = //p' | tr -d ,)
  read -r x y w h <<<"$(client_geometry)"
  read -r left right top bottom <<<"${extents:-0 0 0 0}"
  echo "$((x - left)) $((y - top)) $((w + left + right)) $((h + top + bottom))"
}
outer_is() { [ "$(outer_geometry)" = "$1" ]; }
# Starts tamso with the given environment; sets pid and window.
start() {
  (cd "$work" && exec env "$@" "$tamso" >"$work/stdout" 2>"$work/stderr") &
  pid=$!
  wait_for main_window || fail "no window ($*): $(cat "$work/stderr")"
  window=$(main_window)
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=""; }
# The whole window on the 1280 x 1024 screen.
on_screen() {
  read -r x y w h <<<"$(outer_geometry)"
  [ "$x" -ge 0 ] && [ "$y" -ge 0 ] && [ $((x + w)) -le 1280 ] && [ $((y + h)) -le 1024 ]
}

# No window manager: the client area is the whole window.
start QT_SCALE_FACTOR=1
wait_for outer_is "200 107 603 375" || fail "without a window manager: $(outer_geometry)"
[ "$(client_geometry)" = "200 107 603 375" ] || fail "client area $(client_geometry)"
stop
# Twice the scale: 1206 wide at 400 would leave "open" off the screen; it
# moves left until its right edge is the screen's.
start QT_SCALE_FACTOR=2
wait_for outer_is "74 214 1206 750" || fail "at scale 2 without a window manager: $(outer_geometry)"
stop

openbox >/dev/null 2>&1 &
manager=$!
framed() { xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window; }
wait_for framed || fail "openbox did not start"

# The frame counts in the outer size; the client area gives it the room.
start QT_SCALE_FACTOR=1
has_frame() { xprop -id "$window" _NET_FRAME_EXTENTS | grep -q ' = '; }
wait_for has_frame || fail "openbox gave the window no frame"
wait_for outer_is "200 107 603 375" || fail "with openbox: outer $(outer_geometry), client $(client_geometry)"
read -r _ _ cw ch <<<"$(client_geometry)"
[ "$cw" -lt 603 ] && [ "$ch" -lt 375 ] || fail "the client area did not give the frame room: $cw x $ch"
# The controls are where they are in the client area: "open" at 496,312,
# 75 x 25, opens the dialog when clicked at its centre.
xdotool mousemove --window "$window" 533 324 click 1
other_windows() { xdotool search --all --onlyvisible --pid "$pid" --name . | grep -vx "$window"; }
wait_for other_windows || fail "a click on \"open\" at its place in the client area opened no dialog"
stop

# Twice the scale under openbox: frame and all on the screen.
start QT_SCALE_FACTOR=2
wait_for has_frame || fail "openbox gave the window no frame at scale 2"
wait_for on_screen || fail "at scale 2 with openbox the window is off the screen: $(outer_geometry)"
read -r x _ w _ <<<"$(outer_geometry)"
# Moved as little as needed: its right edge at the screen's (the frame's
# odd pixels are rounded at this scale).
[ $((x + w)) -ge 1276 ] || fail "at scale 2 with openbox moved further than needed: $(outer_geometry)"
stop
echo "ok: outer size and place with and without openbox, at scale 1 and 2"
