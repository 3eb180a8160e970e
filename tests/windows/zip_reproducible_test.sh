#!/usr/bin/env bash
# The Windows release zip: the Windows build's zip (build-windows/, which
# script/build makes) and that of a fresh build of the same source tree in
# another directory are the same bytes. It holds, in one folder of its own
# name, the programs that build made, README.txt and LICENSE.txt with CR LF
# line ends, each entry with the last commit's date, a fixed mode and no
# extra field, sorted by name; its programs run under wine, and its
# tamso-convert.exe converts as this build's tamso-convert does.
# Skipped (77) where mingw-w64, wine or unzip is missing, or the Windows
# build made no zip.
# Usage: zip_reproducible_test.sh SOURCE_DIR WINDOWS_BUILD_DIR VERSION NATIVE_CONVERT EXAMPLE
set -euo pipefail
source_dir=$(realpath "$1") first_build=$(realpath -m "$2") version=$3
native_convert=$(realpath "$4") example=$(realpath "$5")

here=$(dirname "$0")
source "$here/../e2e_common.sh"

skip() { echo "skipped: $*"; exit 77; }
command -v x86_64-w64-mingw32-g++-posix >/dev/null || skip "mingw-w64 is not installed (script/setup installs it)"
command -v wine >/dev/null || skip "wine is not installed (script/setup installs it)"
command -v unzip >/dev/null || skip "unzip is not installed (script/setup installs it)"
folder=tamso-$version-windows-x86_64
first=$first_build/$folder.zip
[ -f "$first" ] || skip "no $first (script/build makes it where mingw-w64 is installed)"

# The time every entry must carry: the last commit's, as the first build
# took it (a zip holds even seconds only).
unset SOURCE_DATE_EPOCH
git=(git -c safe.directory="$source_dir" -C "$source_dir")
if commit_time=$("${git[@]}" log -1 --format=%ct 2>/dev/null); then
  expected_time=$(date -u -d "@$((commit_time - commit_time % 2))" +%Y%m%d.%H%M%S)
else
  echo "note: $source_dir is no git checkout: the entries carry the zip's earliest date"
  commit_time=315532800  # 1980-01-01
  expected_time=19800101.000000
fi

# The same source tree, copied to a directory of another name and depth
# (the files git tracks, and new ones it does not ignore, as they are now),
# built again with only what the zip needs; no git there, so the commit's
# time is given as SOURCE_DATE_EPOCH.
copy=$work/another/place/tamso-copy
copy_source_tree "$source_dir" "$copy"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$first_build/CMakeCache.txt")
second_build=$copy/out/windows
cmake -S "$copy" -B "$second_build" -DCMAKE_TOOLCHAIN_FILE="$copy/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE="$build_type" >"$work/configure.log" 2>&1 || fail "configure: $(cat "$work/configure.log")"
SOURCE_DATE_EPOCH=$commit_time cmake --build "$second_build" -j 2 >"$work/build.log" 2>&1 ||
  fail "build: $(tail -30 "$work/build.log")"
second=$second_build/$folder.zip
[ -f "$second" ] || fail "the second build made no $folder.zip: $(ls "$second_build")"

if ! cmp "$first" "$second"; then
  mkdir -p "$work/a" "$work/b"
  unzip -q "$first" -d "$work/a"
  unzip -q "$second" -d "$work/b"
  fail "the zips differ: $(diff <(unzip -Z -v "$first") <(unzip -Z -v "$second") | head -20)
$(cd "$work" && for f in a/"$folder"/*; do cmp "$f" "b/${f#a/}" || true; done)"
fi

# Its entries: each program the build made, and the two texts, in its
# folder, sorted by name.
programs=$(cd "$second_build/bin" && ls -1 -- *.exe)
grep -qx tamso-convert.exe <<<"$programs" || fail "the build made no tamso-convert.exe: $programs"
expected=$(printf '%s\n' LICENSE.txt README.txt $programs | LC_ALL=C sort | sed "s|^|$folder/|")
entries=$(unzip -Z1 "$first")
[ "$entries" = "$expected" ] || fail "entries:
$entries
expected:
$expected"

# Each entry as zipinfo shows it: made on Unix, a fixed mode, stored without
# extra fields, at the commit's time.
while read -r mode _ system _ _ _ stamp name; do
  want_mode=-rw-r--r--
  [[ $name == *.exe ]] && want_mode=-rwxr-xr-x
  [ "$mode $system $stamp" = "$want_mode unx $expected_time" ] ||
    fail "$name: $mode $system $stamp, not $want_mode unx $expected_time"
done < <(unzip -Z -s -T "$first" | grep " $folder/")
extra=$(unzip -Z -v "$first" | grep -c 'length of extra field: *0 bytes') || true
[ "$extra" = "$(wc -l <<<"$entries")" ] || fail "entries with extra fields: $(unzip -Z -v "$first" | grep 'extra field')"

# The texts: the repository's, each line ended by CR LF.
for pair in README.md:README.txt LICENSE:LICENSE.txt; do
  cmp <(sed 's/$/\r/' "$source_dir/${pair%%:*}") <(unzip -p "$first" "$folder/${pair#*:}") ||
    fail "${pair#*:} is not ${pair%%:*} with CR LF line ends"
done

# The programs as a user gets them: unpacked, each answers --version, and
# tamso-convert.exe converts an example as the native build does.
unzip -q "$first" -d "$work/unpacked"
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
mkdir -p "$WINEPREFIX"
trap 'wineserver -k 2>/dev/null || true; cleanup' EXIT
# Wine's own process can trip glibc's loader on its way out (status 127,
# after the program has finished): such a run is run again.
wine_run() {
  local out=$1 status
  shift
  for _ in 1 2 3; do
    status=0
    wine "$@" >"$out" 2>"$out.err" || status=$?
    [ "$status" = 127 ] && grep -q "Inconsistency detected by ld.so: dl-fini.c" "$out.err" || break
  done
  return "$status"
}
# The first run makes the prefix; what wine says meanwhile is not the program's.
wine "$work/unpacked/$folder/tamso-convert.exe" --version >/dev/null 2>&1 </dev/null || true
for program in $programs; do
  name=${program%.exe}
  wine_run "$work/version" "$work/unpacked/$folder/$program" --version </dev/null ||
    fail "$program --version: status $?: $(cat "$work/version.err")"
  grep -q "^$name $version" "$work/version" || fail "$program --version: $(cat "$work/version")"
done
mkdir "$work/run"
cp "$example" "$work/run/"
cd "$work/run"
source_name=$(basename "$example")
"$native_convert" -o - "$source_name" >"$work/native.s"
wine_run "$work/windows.s" "$work/unpacked/$folder/tamso-convert.exe" -o - "$source_name" </dev/null ||
  fail "tamso-convert.exe $source_name: status $?: $(cat "$work/windows.s.err")"
cmp "$work/native.s" "$work/windows.s" || fail "tamso-convert.exe converts $source_name otherwise than tamso-convert"
echo "ok: $folder.zip is the same from two builds, holds $(echo $entries), and its programs run"
