#!/usr/bin/env bash
# Builds the Debian packages from the build directory and checks them as a
# packager and a user get them: lintian, their fields, dependencies and
# files, stripped and hardened binaries beside their debug symbols, the
# desktop entry, the man pages; installs and removes them (as root), and runs
# both programs from their files.
# Usage: package_test.sh BUILD_DIR SOURCE_DIR PACKAGE_VERSION EXAMPLE CLOSE_WINDOW TAMSO_CONVERT
set -euo pipefail
build=$(realpath "$1") source_dir=$(realpath "$2") version=$3 example=$(realpath "$4")
close_window=$(realpath "$5") built_convert=$(realpath "$6")

here=$(dirname "$0")
source "$here/../e2e_common.sh"
source "$here/package_common.sh"

build_packages "$build" "$work/out" "$work/cpack.log"
convert_deb=$(package_file "$work/out" $convert_package "$version")
window_deb=$(package_file "$work/out" $window_package "$version")
for deb in "$convert_deb" "$window_deb"; do
  [ -f "$deb" ] || fail "no $(basename "$deb"); cpack made: $(ls "$work/out")"
done

# Debian's own checker: no error and no warning (informational tags may
# stay), on the packages and on their debug symbols.
debug_packages=()
for package in $convert_package $window_package; do
  debug_packages+=("$(package_file "$work/out" $package "$version" ddeb)")
  [ -f "${debug_packages[-1]}" ] || fail "no $(basename "${debug_packages[-1]}"); cpack made: $(ls "$work/out")"
done
lintian --fail-on error,warning "$convert_deb" "$window_deb" "${debug_packages[@]}" >"$work/lintian.log" 2>&1 ||
  fail "lintian: $(cat "$work/lintian.log")"
if grep -E '^[EW]: ' "$work/lintian.log"; then fail "lintian has errors or warnings"; fi

field() { dpkg-deb -f "$1" "$2"; }
depends_on() { field "$1" Depends | tr ',' '\n' | awk '{print $1}'; }
for deb in "$convert_deb" "$window_deb"; do
  [ "$(field "$deb" Version)" = "$version" ] || fail "$(basename "$deb"): Version $(field "$deb" Version)"
  [ "$(field "$deb" Architecture)" = "$arch" ] || fail "$(basename "$deb"): Architecture"
  [ -n "$(field "$deb" Description)" ] || fail "$(basename "$deb"): no Description"
done
[ "$(field "$convert_deb" Package)" = $convert_package ] || fail "Package: $(field "$convert_deb" Package)"
[ "$(field "$window_deb" Package)" = $window_package ] || fail "Package: $(field "$window_deb" Package)"

# Dependencies as the binaries need them: the command line only the C++
# run time, the window Qt and the Japanese fonts, and neither the other.
convert_depends=$(depends_on "$convert_deb")
window_depends=$(depends_on "$window_deb")
for package in libc6 libstdc++6; do
  grep -qxF $package <<<"$convert_depends" || fail "$convert_package does not depend on $package"
done
for package in libc6 libstdc++6 libqt6widgets6 libqt6gui6 libqt6core6 fonts-ipafont-gothic fonts-dejavu-core fonts-inconsolata; do
  grep -qxF $package <<<"$window_depends" || fail "$window_package does not depend on $package"
done
if grep -xF $convert_package <<<"$window_depends"; then fail "$window_package depends on $convert_package"; fi
# What installing tamso-convert brings onto a machine: its dependencies and
# theirs, as apt sees them.
closure=$(apt-cache depends --recurse --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances $convert_depends 2>&1 | grep -v '^ ' | sort -u)
grep -qx libc6 <<<"$closure" || fail "apt-cache depends gave no libc6: $closure"
if grep -E '^(libqt|qt6|fonts-|libx11|libgl)' <<<"$closure"; then
  fail "installing $convert_package would bring the above"
fi

files_of() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ {print $6}' | sed 's|^\./|/|' | sort; }
files_of "$convert_deb" >"$work/convert.files"
files_of "$window_deb" >"$work/window.files"
expect_files() {
  local list=$1; shift
  for file in "$@"; do grep -qxF "$file" "$list" || fail "$file not in $(basename "$list" .files)"; done
}
doc_files() { echo "/usr/share/doc/$1/copyright" "/usr/share/doc/$1/changelog.Debian.gz"; }
expect_files "$work/convert.files" /usr/bin/tamso-convert /usr/share/man/man1/tamso-convert.1.gz \
  /usr/share/bash-completion/completions/{tamso-convert,tamso-send} \
  $(doc_files $convert_package)
expect_files "$work/window.files" /usr/bin/tamso /usr/share/man/man1/tamso.1.gz \
  /usr/share/applications/tamso.desktop /usr/share/mime/packages/tamso-kelvra.xml \
  /usr/share/icons/hicolor/scalable/apps/tamso.svg \
  /usr/share/icons/hicolor/{16x16,32x32,48x48,64x64,128x128,256x256}/apps/tamso.png \
  $(doc_files $window_package)
shared=$(comm -12 "$work/convert.files" "$work/window.files")
[ -z "$shared" ] || fail "files in both packages: $shared"
if grep -E '^/usr/bin/tamso$|/applications/|/icons/|/mime/' "$work/convert.files"; then
  fail "$convert_package carries the window's files"
fi
# tamso-send goes with tamso-convert where it is built.
if [ -x "$build/bin/tamso-send" ]; then expect_files "$work/convert.files" /usr/bin/tamso-send; fi
if [ -f "$source_dir/man/tamso-send.1" ]; then
  expect_files "$work/convert.files" /usr/share/man/man1/tamso-send.1.gz
fi

# Unpacked as dpkg would; every package's md5sums match its files.
unpack() {
  dpkg-deb -x "$1" "$2"
  (cd "$2" && md5sum --quiet -c <(dpkg-deb -I "$1" md5sums)) ||
    fail "$(basename "$1"): its md5sums do not match its files"
}
root=$work/root
unpack "$convert_deb" "$root"
unpack "$window_deb" "$root"

# The changelog packages this version; the copyright file carries the licence.
for package in $convert_package $window_package; do
  doc=$root/usr/share/doc/$package
  zcat "$doc/changelog.Debian.gz" >"$work/changelog"
  [ "$(dpkg-parsechangelog -l "$work/changelog" -S Version)" = "$version" ] ||
    fail "$package's changelog is of version $(dpkg-parsechangelog -l "$work/changelog" -S Version)"
  grep -q '^License: Expat$' "$doc/copyright" || fail "$package's copyright names no licence"
  grep -q '^ Permission is hereby granted' "$doc/copyright" || fail "$package's copyright lacks the licence text"
done

# Stripped binaries with Debian's hardening; their debug information in the
# -dbgsym package, found by the binary's build ID.
dbgsym_root=$work/dbgsym
for ddeb in "${debug_packages[@]}"; do unpack "$ddeb" "$dbgsym_root"; done
for binary in tamso tamso-convert; do
  file=$root/usr/bin/$binary
  sections=$(readelf -SW "$file")
  if grep -E '\.(symtab|debug_info) ' <<<"$sections"; then fail "$binary is not stripped"; fi
  dynamic=$(readelf -dW "$file")
  grep -Eq '\(FLAGS\) +BIND_NOW' <<<"$dynamic" || fail "$binary: not linked with -z now"
  grep -Eq '\(FLAGS_1\) +Flags:.* NOW' <<<"$dynamic" || fail "$binary: not linked with -z now"
  grep -Eq '\(FLAGS_1\) +Flags:.* PIE' <<<"$dynamic" || fail "$binary is not a PIE"
  segments=$(readelf -lW "$file")
  grep -q GNU_RELRO <<<"$segments" || fail "$binary: not linked with -z relro"
  symbols=$(readelf --dyn-syms -W "$file")
  grep -q ' __stack_chk_fail' <<<"$symbols" || fail "$binary: no stack protector"
  build_id=$(readelf -nW "$file" | sed -n 's/.*Build ID: *\([0-9a-f]*\).*/\1/p')
  [ -n "$build_id" ] || fail "$binary has no build ID"
  debug=$dbgsym_root/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
  [ -f "$debug" ] || fail "$binary: no debug symbols for build ID $build_id"
  debug_sections=$(readelf -SW "$debug")
  grep -q '\.debug_info ' <<<"$debug_sections" || fail "$binary: its debug symbols have no debug information"
done
# The window prints through the fortified functions; tamso-convert calls
# none whose buffer size the compiler knows.
window_symbols=$(readelf --dyn-syms -W "$root/usr/bin/tamso")
grep -q '__[a-z]*_chk@' <<<"$window_symbols" ||
  fail "tamso: no fortified functions (-D_FORTIFY_SOURCE)"

# The desktop entry claims Kelvra program text, and not plain text.
entry=$root/usr/share/applications/tamso.desktop
desktop-file-validate "$entry" || fail "desktop entry"
mime_types=$(sed -n 's/^MimeType=//p' "$entry" | tr ';' '\n' | sed '/^$/d')
[ "$mime_types" = text/x-kelvra ] || fail "the desktop entry claims: $mime_types"
grep -q 'pattern="\*\.kvb"' "$root/usr/share/mime/packages/tamso-kelvra.xml" || fail "MIME: no *.kvb"
for size in 16 32 48 64 128 256; do
  [ "$(identify -format '%wx%h' "$root/usr/share/icons/hicolor/${size}x${size}/apps/tamso.png")" = "${size}x${size}" ] ||
    fail "icon ${size}x${size} has another size"
done

# Every man page renders without a warning, by groff and by man at 80 columns.
pages=("$root"/usr/share/man/man1/*.gz)
[ ${#pages[@]} -ge 2 ] || fail "man pages: ${pages[*]}"
for page in "${pages[@]}"; do
  name=$(basename "$page" .1.gz)
  zcat "$page" | LC_ALL=C.UTF-8 groff -ww -b -z -man -Tutf8 2>"$work/groff.log" || fail "groff: $name"
  [ ! -s "$work/groff.log" ] || fail "groff warns on $name: $(cat "$work/groff.log")"
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" >"$work/man.txt" 2>"$work/man.log" || fail "man $name"
  [ ! -s "$work/man.log" ] || fail "man warns on $name: $(cat "$work/man.log")"
  grep -q "^SEE ALSO" "$work/man.txt" || fail "man $name has no SEE ALSO"
  # A synopsis is read as a command line: no word of it broken by a hyphen.
  synopsis=$(sed -n '/^SYNOPSIS/,/^[A-Z]/p' "$work/man.txt")
  ! grep -Eq '(‐|[[:alnum:]]-)$' <<<"$synopsis" || fail "man $name hyphenates its SYNOPSIS: $synopsis"
done
window_page=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$root/usr/share/man/man1/tamso.1.gz")
grep -q 'tamso-convert(1)' <<<"$window_page" ||
  fail "tamso(1) does not point to tamso-convert(1)"

# The unpacked command line converts as the build's does.
cp "$example" "$work/prog.kvb"
"$root/usr/bin/tamso-convert" "$work/prog.kvb" || fail "tamso-convert from the package"
srec_info "$work/prog.s" >"$work/info.txt" 2>&1 || fail "srec_info: $(cat "$work/info.txt")"
grep -Eq '^Data: +0*10000 - ' "$work/info.txt" || fail "srec_info: $(cat "$work/info.txt")"
"$built_convert" -q -o "$work/expected.s" "$example"
cmp "$work/prog.s" "$work/expected.s" || fail "the packaged tamso-convert converts differently"

# The unpacked window comes up on the X server and closes.
require_x_server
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

# Installing and removing, as root on a machine without the packages.
if [ "$(id -u)" != 0 ]; then
  echo "note: not root; the packages were not installed and removed"
  echo "ok: $(basename "$convert_deb") and $(basename "$window_deb") checked and run"
  exit 0
fi
status_of() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null || true; }
installed() { [ "$(status_of "$1")" = "install ok installed" ]; }
for package in $convert_package $window_package; do
  if [ -n "$(status_of "$package")" ] && [[ "$(status_of "$package")" != unknown* ]]; then
    echo "note: $package is on this machine already; the packages were not installed and removed"
    echo "ok: $(basename "$convert_deb") and $(basename "$window_deb") checked and run"
    exit 0
  fi
done

apt_get() {
  DEBIAN_FRONTEND=noninteractive apt-get -y -q --no-install-recommends \
    -o DPkg::Lock::Timeout=300 "$@" >>"$work/apt.log" 2>&1 || fail "apt-get $*: $(cat "$work/apt.log")"
}
remove_packages() { apt_get purge $convert_package $window_package; }
# One install at a time on this machine; removed again however the test ends.
exec 9>/var/lock/tamso-package-test.lock
flock 9
trap 'apt-get -y -q -o DPkg::Lock::Timeout=300 purge $convert_package $window_package >/dev/null 2>&1 || true
  cleanup' EXIT
mime_cache=/usr/share/applications/mimeinfo.cache
plain_text_before=$(grep '^text/plain=' "$mime_cache" 2>/dev/null || true)

apt_get install "$convert_deb"
installed $convert_package || fail "$convert_package is not installed"
installed $window_package && fail "$window_package came with $convert_package"
if ldd /usr/bin/tamso-convert | grep -i qt; then fail "tamso-convert loads Qt"; fi
/usr/bin/tamso-convert -q -o "$work/installed.s" "$example" || fail "installed tamso-convert"
cmp "$work/installed.s" "$work/expected.s" || fail "the installed tamso-convert converts differently"
[ "$(man -w tamso-convert)" = /usr/share/man/man1/tamso-convert.1.gz ] || fail "man -w tamso-convert: $(man -w tamso-convert)"

apt_get install "$window_deb"
installed $window_package || fail "$window_package is not installed beside $convert_package"
[ "$(man -w tamso)" = /usr/share/man/man1/tamso.1.gz ] || fail "man -w tamso: $(man -w tamso)"
/usr/bin/tamso --help >/dev/null || fail "installed tamso --help"
# The desktop's databases, as the packages' triggers left them: *.kvb is
# Kelvra program text and opens in tamso; plain text is not taken over.
grep -q '^text/x-kelvra:\*\.kvb$' /usr/share/mime/globs ||
  fail "the MIME database does not know *.kvb"
grep -q '^text/x-kelvra=.*tamso\.desktop' "$mime_cache" || fail "tamso is not registered for text/x-kelvra"
[ "$(grep '^text/plain=' "$mime_cache" || true)" = "$plain_text_before" ] ||
  fail "text/plain changed: $(grep '^text/plain=' "$mime_cache")"
if [ -f /etc/mailcap ] && grep -E '^text/plain;.*tamso' /etc/mailcap; then fail "mailcap: tamso for text/plain"; fi

dpkg-query -L $convert_package $window_package | sort -u >"$work/installed.files"
remove_packages
installed $convert_package && fail "$convert_package is still installed"
installed $window_package && fail "$window_package is still installed"
left=()
while read -r path; do
  # Directories such as /usr/bin are shared; a directory of ours must go.
  if [ -d "$path" ] && [ ! -L "$path" ]; then
    case "$path" in */doc/tamso|*/doc/tamso-convert) left+=("$path") ;; esac
  elif [ -e "$path" ] || [ -L "$path" ]; then
    left+=("$path")
  fi
done <"$work/installed.files"
[ ${#left[@]} -eq 0 ] || fail "left behind after removing: ${left[*]}"
if grep -q kelvra /usr/share/mime/globs; then fail "the MIME database still knows *.kvb"; fi
if grep -q 'tamso\.desktop' "$mime_cache" 2>/dev/null; then fail "mimeinfo.cache still names tamso"; fi
if [ -f /etc/mailcap ] && grep -q tamso /etc/mailcap; then fail "mailcap still names tamso"; fi
echo "ok: $(basename "$convert_deb") and $(basename "$window_deb") checked, installed, run and removed"
