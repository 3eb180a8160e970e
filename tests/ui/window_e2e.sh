#!/usr/bin/env bash
# Starts the tamso binary on the X server in $DISPLAY, checks its window with
# the window system's own tools, opens an example through the window, saves
# a screenshot, and closes the window as a window manager would.
# Usage: window_e2e.sh TAMSO CLOSE_WINDOW EXAMPLE SCREENSHOT
set -euo pipefail
tamso=$(realpath "$1") close_window=$(realpath "$2") example=$(realpath "$3")
screenshot=$(realpath -m "$4")
title="tamso ver1.0b'"

source "$(dirname "$0")/../e2e_common.sh"
require_x_server
cp "$example" "$work/"
name=$(basename "$example")

# A screenshot of the main window; import holds the X server while it reads.
shot() { timeout 20 import -window "$window" "$1"; }
viewable() { xwininfo -id "$1" | grep -q 'Map State: IsViewable'; }
not_viewable() { ! viewable "$1"; }

cd "$work"
"$tamso" >"$work/stdout" 2>"$work/stderr" &
pid=$!

wait_for xdotool search --all --onlyvisible --pid "$pid" --name "^tamso ver1\\.0b'\$" || fail "no window titled $title"
window=$(xdotool search --all --onlyvisible --pid "$pid" --name "^tamso ver1\\.0b'\$" | head -1)
wait_for viewable "$window" || fail "window not mapped"

# The title exactly as the window system holds it.
[ "$(xdotool getwindowname "$window")" = "$title" ] || fail "getwindowname: $(xdotool getwindowname "$window")"
wm_name=$(xprop -id "$window" WM_NAME)
[ "$wm_name" = "WM_NAME(STRING) = \"$title\"" ] || fail "WM_NAME: $wm_name"
net_name=$(xprop -id "$window" _NET_WM_NAME)
[ "$net_name" = "_NET_WM_NAME(UTF8_STRING) = \"$title\"" ] || fail "_NET_WM_NAME: $net_name"
xprop -id "$window" WM_CLASS | grep -q '"tamso"' || fail "WM_CLASS: $(xprop -id "$window" WM_CLASS)"

# Size and place; with no window manager the frame adds nothing.
info=$(xwininfo -id "$window")
field() { echo "$info" | sed -n "s/^ *$1: *//p"; }
[ "$(field Width)" = 603 ] || fail "width $(field Width)"
[ "$(field Height)" = 375 ] || fail "height $(field Height)"
[ "$(field 'Absolute upper-left X')" = 200 ] || fail "left $(field 'Absolute upper-left X')"
[ "$(field 'Absolute upper-left Y')" = 107 ] || fail "top $(field 'Absolute upper-left Y')"

# The reference picture once the window is drawn: until its first paint
# reaches the screen the window is one flat colour, and a slow build (the
# sanitizers) is still there after the checks above.
crop() { convert "$1" -crop "$2" +repage "$3"; }
colours() { convert "$1" -crop "$2" +repage -format %k info:; }
editor=560x249+16+40 address=145x35+220+305
drawn() {
  shot "$work/start.png"
  [ "$(colours "$work/start.png" "$editor")" -gt 1 ] && [ "$(colours "$work/start.png" "$address")" -gt 2 ]
}
wait_for drawn || fail "the window was never drawn (the address area has $(colours "$work/start.png" "$address") colours)"

# "open" (its centre in client coordinates), then the file's name typed into
# the dialog, which starts in the working directory.
xdotool mousemove --window "$window" 533 324 click 1
other_windows() { xdotool search --all --onlyvisible --pid "$pid" --name . | grep -vx "$window"; }
wait_for other_windows || fail "the open dialog did not show"
dialog=$(other_windows | tail -1)
timeout 10 xdotool windowfocus --sync "$dialog" || fail "the open dialog took no focus"
xdotool type --delay 20 "$name"
xdotool key Return
wait_for not_viewable "$dialog" || fail "the open dialog did not close"
# Nothing of the dialog stays on screen, its name box's completion list
# included (that carries no process id, hence all windows with a name).
only_main_window() { [ -z "$(xdotool search --onlyvisible --name . | grep -vx "$window")" ]; }
wait_for only_main_window || fail "windows left on screen: $(xdotool search --onlyvisible --name . | grep -vx "$window")"

# The screenshot, once the window shows what "open" leads to: the editor
# drawn anew with the text, and what "open" does not touch (the address
# label and field) as it was, with nothing of the dialog left over it.
# Under load the window may repaint for a while; the wait is for the
# expected pixels, not for two screenshots that agree.
pixels_apart() { compare -metric AE "$1" "$2" null: 2>&1 || true; }
differs() { [ "$(pixels_apart "$1" "$2")" != 0 ]; }
crop "$work/start.png" "$editor" "$work/start-editor.png"
crop "$work/start.png" "$address" "$work/start-address.png"
shows_the_opened_file() {
  shot "$work/now.png"
  crop "$work/now.png" "$editor" "$work/editor.png"
  crop "$work/now.png" "$address" "$work/address.png"
  differs "$work/start-editor.png" "$work/editor.png" && ! differs "$work/start-address.png" "$work/address.png"
}
if ! wait_for shows_the_opened_file; then
  differs "$work/start-editor.png" "$work/editor.png" || fail "the window did not change after opening $name"
  cp "$work/now.png" "$screenshot"
  fail "the address area changed after opening $name: $(pixels_apart "$work/start-address.png" "$work/address.png") pixels differ (see $screenshot)"
fi
cp "$work/now.png" "$screenshot"
[ "$(identify -format '%wx%h' "$screenshot")" = 603x375 ] || fail "screenshot size"

# The close box: the program ends at once, with status 0.
"$close_window" "$window"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "exit status $status; stderr: $(cat "$work/stderr")"
echo "ok: title, size, open and close checked; screenshot in $screenshot"
