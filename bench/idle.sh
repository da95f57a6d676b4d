#!/usr/bin/env bash
# Start-up and idle memory of both programs, each under a virtual display with a
# private D-Bus session (and, for the trays, the tests' StatusNotifier host):
#   launcher   exec -> tray menu readable over D-Bus, against a floor program (a
#              minimal GTK + AppIndicator program with the same four-entry menu;
#              target ratio <= 2.0); tree PSS 6 s after start (target <= 80 MiB)
#   update     after a click on "Update": click -> the page drawn, click -> the
#              check's outcome shown on the page; tree PSS 6 s after the click
#   updater    exec -> 127.0.0.1:8085 accepting; tree PSS 6 s after start
#              (target <= 80 MiB)
# Tree PSS sums /proc/<pid>/smaps_rollup over the program and every process below
# it (WebKit's helpers included); "private" is the tree's private pages alone (PSS
# also counts a share of libraries that other programs on the machine map). Medians of <runs> runs (default 5). Loopback
# only: everything runs in a network namespace of its own.
#
#   bash bench/idle.sh [runs = 5]
# KALO_BENCH_LAUNCHER / KALO_BENCH_UPDATER name other builds of the programs (to
# measure an older build with the same probe and floor).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALO_BENCH_BUILD:-$root/build/bench}
runs=${1:-5}

if [ -z "${KALO_BENCH_INSIDE:-}" ]; then
  if [ -z "${KALO_BENCH_BUILT:-}" ]; then
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALO_WERROR=ON -DKALO_TESTS=OFF -DKALO_BENCH=ON >/dev/null
    cmake --build "$build" --target kalo-launcher kalo-firmware-updater kalo-bench-tray-floor kalo-bench-tray-probe \
      -j4 >/dev/null
  fi
  isolate=(unshare -n)
  if [ "$(id -u)" != 0 ]; then isolate=(unshare -r -n); fi
  exec "${isolate[@]}" -- env KALO_BENCH_INSIDE=1 KALO_BENCH_BUILD="$build" bash "$0" "$@"
fi

ip link set lo up
for tool in Xvfb dbus-run-session gtk-sni-tray-standalone; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (bash scripts/setup)" >&2; exit 1; }
done
launcher=${KALO_BENCH_LAUNCHER:-$build/launcher/kalo-launcher}
updater=${KALO_BENCH_UPDATER:-$build/updater/kalo-firmware-updater}
probe=$build/bench/kalo-bench-tray-probe
floor=$build/bench/kalo-bench-tray-floor
display=$root/shell/tests/support/with-display
icons=$root/launcher/src/lib/icons

work=$(mktemp -d /tmp/kalo-idle.XXXXXX)
dummy=$work/bin/kalo-bench-dummy
cleanup() {
  # The configured program the launcher started (by its path, which is ours).
  for proc in /proc/[0-9]*; do
    [ "$(readlink "$proc/exe" 2>/dev/null)" = "$dummy" ] && kill "${proc#/proc/}" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# The launcher's settings: loopback values only, a dummy configured program.
mkdir -p "$work/bin" "$work/launcher" "$work/data" "$work/tmp"
cp /bin/sleep "$dummy"
cat >"$work/launcher/appsettings.json" <<JSON
{"url": "http://127.0.0.1:9/", "exename": "$dummy", "process_name": "kalo-bench-dummy", "exeargs": ["600"],
 "update_url": "http://127.0.0.1:9/feed", "create_system_tray": true, "open_in_background": false}
JSON
# The updater opens its page in a browser; here in none.
# It looks for Chrome's family on PATH before xdg-open: stand-ins for all of them.
for opener in google-chrome google-chrome-stable chromium chromium-browser microsoft-edge opera xdg-open; do
  printf '#!/bin/sh\nexit 0\n' >"$work/bin/$opener"
  chmod +x "$work/bin/$opener"
done
if [ -e /opt/google/chrome/google-chrome ]; then echo "bench: a Chrome is installed; the updater would start it" >&2; exit 1; fi

. "$root/bench/median.sh"
field() { awk -F= -v k="$1" '$1 == k { print $2 }' <<<"$2"; }
probe_run() {  # probe_run <probe arguments...>: the probe's lines, under a display of its own
  PATH="$work/bin:$PATH" TMPDIR="$work/tmp" XDG_DATA_HOME="$work/data" "$display" "$probe" --log "$work/program.log" "$@" 2>>"$work/display.log" ||
    { echo "bench: the probe failed ($*):" >&2; tail -20 "$work/program.log" >&2; exit 1; }
}

declare -a floor_s launcher_s ratio launcher_pss launcher_uss launcher_wk page_s status_s shown_pss shown_uss shown_wk
declare -a updater_s updater_pss updater_uss updater_wk
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
for i in $(seq "$runs"); do
  f=$(probe_run -- "$floor" "$icons")
  l=$(probe_run --cwd "$work/launcher" -- "$launcher")
  u=$(probe_run --update --cwd "$work/launcher" -- "$launcher")
  p=$(probe_run --port 8085 -- "$updater")
  floor_s+=("$(field menu_s "$f")")
  launcher_s+=("$(field menu_s "$l")")
  ratio+=("$(awk -v l="$(field menu_s "$l")" -v f="$(field menu_s "$f")" 'BEGIN { printf "%.2f", l / f }')")
  launcher_pss+=("$(mib "$(field idle_pss_kib "$l")")")
  launcher_uss+=("$(mib "$(field idle_uss_kib "$l")")")
  launcher_wk+=("$(field idle_webkit "$l")")
  page_s+=("$(field page_s "$u")")
  status_s+=("$(field status_s "$u")")
  shown_pss+=("$(mib "$(field shown_pss_kib "$u")")")
  shown_uss+=("$(mib "$(field shown_uss_kib "$u")")")
  shown_wk+=("$(field shown_webkit "$u")")
  updater_s+=("$(field menu_s "$p")")
  updater_pss+=("$(mib "$(field idle_pss_kib "$p")")")
  updater_uss+=("$(mib "$(field idle_uss_kib "$p")")")
  updater_wk+=("$(field idle_webkit "$p")")
  echo "  run $i: floor menu ${floor_s[-1]} s; launcher menu ${launcher_s[-1]} s, idle ${launcher_pss[-1]} MiB" \
    "(${launcher_wk[-1]} WebKit); update page ${page_s[-1]} s, status ${status_s[-1]} s, shown ${shown_pss[-1]} MiB" \
    "(${shown_wk[-1]} WebKit); updater 8085 ${updater_s[-1]} s, idle ${updater_pss[-1]} MiB (${updater_wk[-1]} WebKit)"
done

m() { printf '%s\n' "$@" | median; }
met() {  # met <limit> <values...>: how many are <= limit
  local limit=$1 n=0 v
  shift
  for v in "$@"; do awk -v v="$v" -v l="$limit" 'BEGIN { exit !(v <= l) }' && n=$((n + 1)); done
  echo "$n of $#"
}
echo "== start-up and idle memory (medians of $runs runs)"
printf '%-34s %s s (floor %s s)  ratio %s  (<= 2.0 met in %s)\n' "launcher exec -> tray menu" \
  "$(m "${launcher_s[@]}")" "$(m "${floor_s[@]}")" "$(m "${ratio[@]}")" "$(met 2.0 "${ratio[@]}")"
printf '%-34s %s MiB (private %s MiB), %s WebKit processes  (<= 80 MiB met in %s)\n' "launcher idle tree PSS" \
  "$(m "${launcher_pss[@]}")" "$(m "${launcher_uss[@]}")" "$(m "${launcher_wk[@]}")" "$(met 80 "${launcher_pss[@]}")"
printf '%-34s page %s s, outcome %s s\n' "Update click -> on the page" "$(m "${page_s[@]}")" "$(m "${status_s[@]}")"
printf '%-34s %s MiB (private %s MiB), %s WebKit processes\n' "launcher tree PSS, update shown" \
  "$(m "${shown_pss[@]}")" "$(m "${shown_uss[@]}")" "$(m "${shown_wk[@]}")"
printf '%-34s %s s\n' "updater exec -> 8085 accepting" "$(m "${updater_s[@]}")"
printf '%-34s %s MiB (private %s MiB), %s WebKit processes  (<= 80 MiB met in %s)\n' "updater idle tree PSS" \
  "$(m "${updater_pss[@]}")" "$(m "${updater_uss[@]}")" "$(m "${updater_wk[@]}")" "$(met 80 "${updater_pss[@]}")"
