# The simulated monitor for the shell tests of tamso-send: sourced after
# e2e_common.sh, with $monitor set to monitor_target.py. start_monitor
# [OPTIONS] links $work/port to its line and logs to $work/line.log.
monitor_pid=""
start_monitor() {
  : >"$work/line.log"
  python3 "$monitor" "$@" "$work/port" "$work/line.log" &
  monitor_pid=$!
  wait_for test -L "$work/port" || fail "the monitor did not start"
}
stop_monitor() {
  kill "$monitor_pid" 2>/dev/null || true
  wait "$monitor_pid" 2>/dev/null || true
  rm -f "$work/port"
}
