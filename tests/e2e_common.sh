# Shared by the shell tests that run the real programs: sourced, not run.
# Gives fail, require_x_server, wait_for, a fresh $work directory and a $pid
# that is killed (and $work removed) when the test ends.

fail() { echo "FAIL: $*" >&2; exit 1; }

require_x_server() {
  [ -n "${DISPLAY:-}" ] || fail "DISPLAY is not set; the test needs an X server"
  xdpyinfo >/dev/null 2>&1 || fail "no X server at $DISPLAY"
}

# Polls a command until it succeeds; gives up after about 60 seconds (a
# bound for a fault, with room for a loaded machine).
wait_for() {
  for _ in $(seq 600); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# The environment that preloads a shim: a sanitizer's runtime must be told
# that it may come after the shim (in a sanitizer build the shim needs it).
# Usage: env $(preload SHIM) VAR=... command
preload() {
  echo "LD_PRELOAD=$1 ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0"
}

# Copies the source tree SOURCE to DEST as it is now: the files git tracks
# and the new ones it does not ignore (outside a git checkout, all but the
# build directories).
copy_source_tree() {
  local source=$1 dest=$2
  local git=(git -c safe.directory="$source" -C "$source")
  mkdir -p "$dest"
  if "${git[@]}" rev-parse >/dev/null 2>&1; then
    "${git[@]}" ls-files -z --cached --others --exclude-standard |
      (cd "$source" && tar --null -T - -cf -) | tar -xf - -C "$dest"
  else
    tar -C "$source" --exclude='./build*' -cf - . | tar -xf - -C "$dest"
  fi
}

work=$(mktemp -d)
pid=""
cleanup() {
  if [ -n "$pid" ]; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
