# Shared by the package tests: sourced, not run. Gives build_packages and
# the names of the packages' files; needs e2e_common.sh sourced before.

arch=$(dpkg --print-architecture)
convert_package=tamso-convert
window_package=tamso

# The package file of one package: package_file DIR PACKAGE VERSION [deb|ddeb]
package_file() {
  local suffix=${4:-deb} name=$2
  [ "$suffix" = ddeb ] && name=$2-dbgsym
  echo "$1/${name}_$3_${arch}.$suffix"
}

# Runs cpack on a build directory into OUT: build_packages BUILD OUT LOG.
# One cpack at a time per build directory: the package tests may run at once.
build_packages() {
  local build=$1 out=$2 log=$3
  (
    flock 9
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$out" >"$log" 2>&1
  ) 9>"$build/.cpack.lock" || fail "cpack: $(cat "$log")"
}
