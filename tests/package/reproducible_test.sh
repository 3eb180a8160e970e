#!/usr/bin/env bash
# Two builds of one commit give byte-identical packages: the build
# directory's packages, and those of a second, fresh build of the same
# source tree in another directory, later. The packages' time stamps are the
# last commit's date.
# Usage: reproducible_test.sh BUILD_DIR SOURCE_DIR PACKAGE_VERSION
set -euo pipefail
build=$(realpath "$1") source_dir=$(realpath "$2") version=$3

here=$(dirname "$0")
source "$here/../e2e_common.sh"
source "$here/package_common.sh"

packages=()
for package in $convert_package $window_package; do
  packages+=("$(package_file . $package "$version")" "$(package_file . $package "$version" ddeb)")
done

# Without SOURCE_DATE_EPOCH given, the build takes the last commit's date.
unset SOURCE_DATE_EPOCH
build_packages "$build" "$work/first" "$work/first.log"
for package in "${packages[@]}"; do
  [ -f "$work/first/$package" ] || fail "no $package; cpack made: $(ls "$work/first")"
done
git=(git -c safe.directory="$source_dir" -C "$source_dir")
if commit_time=$("${git[@]}" log -1 --format=%ct 2>/dev/null); then
  stamps=$(dpkg-deb --ctrl-tarfile "$work/first/${packages[0]}" | tar -tv --full-time |
    awk '{print $4 " " $5}' | sort -u)
  expected=$(date -u -d "@$commit_time" '+%Y-%m-%d %H:%M:%S')
  [ "$stamps" = "$expected" ] || fail "time stamps $stamps, not the last commit's $expected"
  for package in "${packages[@]}"; do
    members=$(ar tv "$work/first/$package")
    if grep -qv "$(LC_ALL=C date -u -d "@$commit_time" '+%b %e %H:%M %Y')" <<<"$members"; then
      fail "$package: ar members not of the last commit's date: $members"
    fi
  done
else
  echo "note: $source_dir is no git checkout; time stamps not compared with a commit"
  commit_time=$(dpkg-deb --ctrl-tarfile "$work/first/${packages[0]}" | tar -tv --full-time |
    awk 'NR == 1 {print $4 " " $5}' | xargs -I{} date -u -d {} +%s)
fi

# The same source tree, copied elsewhere (the files git tracks, and new ones
# it does not ignore, as they are now), built afresh with what the package
# build needs, at another time.
copy=$work/tree/tamso
copy_source_tree "$source_dir" "$copy"
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
cmake -S "$copy" -B "$copy/build" -DCMAKE_BUILD_TYPE="$(cache_value CMAKE_BUILD_TYPE)" \
  -DTAMSO_BUILD_TESTS=OFF >"$work/configure.log" 2>&1 || fail "configure: $(cat "$work/configure.log")"
cmake --build "$copy/build" -j "$(nproc)" >"$work/build.log" 2>&1 || fail "build: $(tail -30 "$work/build.log")"
SOURCE_DATE_EPOCH=$commit_time build_packages "$copy/build" "$work/second" "$work/second.log"

for package in "${packages[@]}"; do
  [ -f "$work/second/$package" ] || fail "no $package from the second build: $(ls "$work/second")"
  if ! cmp "$work/first/$package" "$work/second/$package"; then
    mkdir -p "$work/a" "$work/b"
    dpkg-deb -R "$work/first/$package" "$work/a/$package"
    dpkg-deb -R "$work/second/$package" "$work/b/$package"
    fail "$package differs between the builds: $(diff -r "$work/a/$package" "$work/b/$package" | head -20)"
  fi
done
echo "ok: ${packages[*]} are the same from two builds"
