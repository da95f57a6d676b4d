#!/bin/sh
# Runs a command on its own virtual display and a private D-Bus session. Xvfb
# picks a free display number itself (-displayfd), so tests started side by side
# never end up on the same display, as `xvfb-run -a` can when they race.
set -eu
number_file=$(mktemp)
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$number_file" 2>/dev/null &
server=$!
trap 'kill "$server" 2>/dev/null; rm -f "$number_file"' EXIT
tries=0
while [ ! -s "$number_file" ]; do
  tries=$((tries + 1))
  if [ "$tries" -gt 200 ] || ! kill -0 "$server" 2>/dev/null; then
    echo "with_display.sh: the virtual display did not start" >&2
    exit 1
  fi
  sleep 0.05
done
DISPLAY=":$(head -n 1 "$number_file")"
export DISPLAY
status=0
dbus-run-session -- "$@" || status=$?
exit "$status"
