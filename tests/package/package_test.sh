#!/usr/bin/env bash
# Builds the Debian package from the build directory and checks it as a user
# gets it: its name, dependencies and files, the desktop entry, that apt can
# install it, and that both programs run from the unpacked files.
# Usage: package_test.sh BUILD_DIR VERSION EXAMPLE CLOSE_WINDOW TAMSO_CONVERT
set -euo pipefail
build=$(realpath "$1") version=$2 example=$(realpath "$3") close_window=$(realpath "$4")
built_convert=$(realpath "$5")

source "$(dirname "$0")/../e2e_common.sh"

# The package goes to a directory of its own, not over one the user built.
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(cat "$work/cpack.log")"
arch=$(dpkg --print-architecture)
deb="$work/out/tamso_${version}_${arch}.deb"
[ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/out")"

info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = tamso ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
depends=$(field Depends)
depended=$(tr ',' '\n' <<<"$depends" | awk '{print $1}')
for package in fonts-ipafont-gothic libc6 libstdc++6 libqt6widgets6 libqt6gui6 libqt6core6; do
  grep -qxF "$package" <<<"$depended" || fail "Depends lacks $package: $depends"
done
[ -n "$(field Description)" ] || fail "no Description in: $info"

files=$(dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|')
for file in /usr/bin/tamso /usr/bin/tamso-convert \
  /usr/share/applications/tamso.desktop /usr/share/mime/packages/tamso-kelvra.xml \
  /usr/share/icons/hicolor/scalable/apps/tamso.svg \
  /usr/share/icons/hicolor/{16x16,32x32,48x48,64x64,128x128,256x256}/apps/tamso.png \
  /usr/share/man/man1/tamso-convert.1.gz; do
  grep -qx "$file" <<<"$files" || fail "$file not in the package"
done

dpkg -x "$deb" "$work/root"
root=$work/root
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate "$root/usr/share/applications/tamso.desktop" || fail "desktop entry"
else
  echo "note: desktop-file-validate not installed (desktop-file-utils); entry not validated"
fi
for size in 16 32 48 64 128 256; do
  [ "$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/tamso.png")" = "${size}x${size}" ] ||
    fail "icon ${size}x${size} has another size"
done
grep -q 'pattern="\*\.kvb"' "$root/usr/share/mime/packages/tamso-kelvra.xml" || fail "MIME: no *.kvb"
zcat "$root/usr/share/man/man1/tamso-convert.1.gz" | grep -q '^\.TH' || fail "man page"

if [ "$(id -u)" = 0 ]; then
  apt-get install --simulate "$deb" >"$work/apt.log" 2>&1 || fail "apt-get: $(cat "$work/apt.log")"
  grep -q '^Inst tamso ' "$work/apt.log" || fail "apt-get would not install tamso: $(cat "$work/apt.log")"
else
  echo "note: not root; apt-get install --simulate skipped"
fi

# The unpacked command line converts as the build's does.
cp "$example" "$work/prog.kvb"
"$root/usr/bin/tamso-convert" "$work/prog.kvb" || fail "tamso-convert from the package"
srec_info "$work/prog.s" >"$work/info.txt" 2>&1 || fail "srec_info: $(cat "$work/info.txt")"
grep -Eq '^Data: +0*10000 - ' "$work/info.txt" || fail "srec_info: $(cat "$work/info.txt")"
"$built_convert" -q -o "$work/expected.s" "$example"
cmp "$work/prog.s" "$work/expected.s" || fail "the packaged tamso-convert converts differently"

# The unpacked window comes up on the X server and closes.
[ -n "${DISPLAY:-}" ] || fail "DISPLAY is not set; the window needs an X server"
"$root/usr/bin/tamso" >"$work/tamso.log" 2>&1 &
pid=$!
window=$(timeout 20 xdotool search --sync --onlyvisible --pid "$pid" --name "^tamso ver1\\.0b'\$" | head -1) ||
  fail "no window from the packaged tamso: $(cat "$work/tamso.log")"
[ -n "$window" ] || fail "no window from the packaged tamso"
"$close_window" "$window"
status=0
wait "$pid" || status=$?
pid=""
[ "$status" = 0 ] || fail "packaged tamso exited with $status: $(cat "$work/tamso.log")"
echo "ok: $(basename "$deb") checked, installed (simulated) and run"
