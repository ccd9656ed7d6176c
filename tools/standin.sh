# Sourced by the scripts that need a running stand-in.
#   start_standin PROGRAM ARGS...
# starts PROGRAM ARGS (a morvane-standin) in the background, waits for its first line,
# "listening on HOST:PORT", and sets standin_pid and standin_port; the stand-in stops
# when the script exits. Fails with the stand-in's own message when it does not start.
start_standin() {
  coproc STANDIN { exec "$@"; }
  standin_pid=$STANDIN_PID
  trap 'kill "$standin_pid" 2>/dev/null || true' EXIT
  local first=
  read -r first <&"${STANDIN[0]}" || true
  case $first in
    "listening on "*) standin_port=${first##*:} ;;
    *) echo "the stand-in did not start${first:+: $first}" >&2; return 1 ;;
  esac
}
