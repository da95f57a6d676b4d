#!/usr/bin/env bash
# Times the launcher's self-update as a user runs it, with the real programs:
# a key pair made for this run, kalo-launcher built with its public key,
# releases 0.1.0 and 0.2.0 (about 50 MiB of incompressible resources) packed and
# the feed signed with kalo-release, served by a loopback nginx of the
# benchmark's own. Each run installs 0.1.0 afresh and starts it in no-tray mode:
#   check + download + verify   "🔄 Checking for updates from: " .. "✅ Download complete. …"
#                               against `curl -o` of the same archive URL, same run
#   apply                       the helper's own verify + extract + swap time, and
#                               "✅ Download complete. …" .. the restarted 0.2.0's first line
#   memory                      the 0.1.0 launcher's peak RSS with a 5 MiB and a 50 MiB release
# Loopback only: everything after the build runs in a network namespace of its own.
#
#   bash bench/update.sh [runs = 5]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALO_BENCH_BUILD:-$root/build/bench}
runs=${1:-5}

if [ -z "${KALO_UPDATE_BENCH_INSIDE:-}" ]; then
  for tool in nginx curl openssl xvfb-run dbus-run-session /usr/bin/time unshare; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "update bench: $tool is missing (bash scripts/setup)" >&2; exit 1; }
  done
  work=$(mktemp -d /tmp/kalo-update-bench.XXXXXX)
  [ -n "${KALO_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
  # The packer first, to make the key pair the launcher is built to trust. The
  # private key lives only in the temporary folder of this run.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALO_WERROR=ON -DKALO_TESTS=OFF -DKALO_BENCH=ON >/dev/null
  cmake --build "$build" --target kalo-release -j4 >/dev/null
  public_key=$("$build/updates/kalo-release" keygen "$work/release.key")
  cmake -S "$root" -B "$build" -DKALO_LAUNCHER_UPDATE_PUBLIC_KEY="$public_key" >/dev/null
  cmake --build "$build" --target kalo-launcher kalo-update-helper kalo-release -j4 >/dev/null
  isolate=(unshare -n)
  if [ "$(id -u)" != 0 ]; then isolate=(unshare -r -n); fi
  "${isolate[@]}" -- env KALO_UPDATE_BENCH_INSIDE="$work" KALO_BENCH_BUILD="$build" bash ${KALO_BENCH_TRACE:+-x} "$0" "$@"
  exit
fi

ip link set lo up
work=$KALO_UPDATE_BENCH_INSIDE
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
release_tool=$build/updates/kalo-release
id=kalo-launcher
FEEDS=127.0.0.12:8088  # nginx: the release folders; loopback

cleanup() {
  [ -f "$work/nginx.pid" ] && "$nginx_bin" -p "$work/nginx" -c "$work/nginx.conf" -s stop 2>/dev/null || true
}
trap cleanup EXIT

# A harmless program for the launcher to kill and start: a copy of `true` under
# a name of this run's own, so no other process can match it.
dummy="kalo-update-bench-dummy-$(od -An -N4 -tx4 /dev/urandom | tr -d ' ')"
mkdir -p "$work/bin" "$work/nginx" "$work/srv" "$work/cache" "$work/config"
cp /bin/true "$work/bin/$dummy"

settings() {  # settings <feed url>
  printf '{"url":"http://127.0.0.1:9/page","exename":"%s","process_name":"%s","exeargs":[],"update_url":"%s","create_system_tray":false}\n' \
    "$work/bin/$dummy" "$dummy" "$1"
}

# pack <folder> <version> <payload MiB>: a release whose Resources hold the settings and the payload.
pack() {
  local res="$work/res-$1-$2"
  mkdir -p "$res"
  settings "http://$FEEDS/$1" >"$res/appsettings.json"
  [ "$3" = 0 ] || head -c "$(($3 * 1024 * 1024))" /dev/urandom >"$res/payload.bin"
  "$release_tool" pack --id "$id" --version "$2" --program "$build/launcher/kalo-launcher" \
    --helper "$build/updates/kalo-update-helper" --resources "$res" --out "$work/srv/$1" >/dev/null
  rm -rf "$res"
}
pack base 0.1.0 0
for size in 50 5; do
  pack "mib$size" 0.2.0 "$size"
  "$release_tool" feed --key "$work/release.key" --out "$work/srv/mib$size" "$work/srv/mib$size/$id-0.2.0.tar.gz"
done
rm "$work/release.key"

cat >"$work/nginx.conf" <<CONF
$([ "$(id -u)" = 0 ] && echo "user root;")
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx/error.log;
daemon on;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server { listen $FEEDS; root $work/srv; }
}
CONF
"$nginx_bin" -p "$work/nginx" -c "$work/nginx.conf"
for _ in $(seq 50); do curl -s -o /dev/null "http://$FEEDS/mib5/feed.json" && break; sleep 0.1; done

# Each line with the time it arrived (seconds, microseconds); given as text to
# the shell inside the session, since xvfb-run's shell drops exported functions.
stamp='while IFS= read -r line; do printf "%s\t%s\n" "$EPOCHREALTIME" "$line"; done'
# at <log> <line start>: the time of the first line that starts so.
at() { awk -F'\t' -v p="$2" 'index($2, p) == 1 { print $1; exit }' "$1"; }

# update_run <folder> <size>: installs 0.1.0 afresh, runs it until the restarted
# 0.2.0 has ended; leaves log (stamped output) and time.txt in <folder>.
update_run() {
  local dir=$1 size=$2
  mkdir -p "$dir/data"
  "$release_tool" install "$work/srv/base/$id-0.1.0.tar.gz" "$dir/data" >/dev/null
  settings "http://$FEEDS/mib$size" >"$dir/data/$id/versions/0.1.0/Resources/appsettings.json"
  # The pipe inside the display's session: it ends when the last writer, the
  # restarted 0.2.0, has ended, and the display lives until then.
  (cd "$dir" && XDG_DATA_HOME="$dir/data" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" \
    timeout 300 xvfb-run -a dbus-run-session -- bash -c \
    '/usr/bin/time -v -o "$1/time.txt" "$1/data/$2/current/bin/kalo-launcher" 2>&1 | { '"$stamp"'; } >"$1/log"' \
    bench "$dir" "$id" >"$dir/session.log" 2>&1)
  local now
  now=$(readlink "$dir/data/$id/current")
  if [ "$(basename "$now")" != 0.2.0 ] || ! grep -q $'\t🚪' "$dir/log" || ! grep -q 'Exit status: 0' "$dir/time.txt"; then
    echo "update bench: the update in $dir did not complete (current: $now)" >&2
    cut -f2 "$dir/log" >&2
    cat "$dir/session.log" >&2
    exit 1
  fi
}
peak_mib() { awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$1/time.txt"; }
. "$root/bench/median.sh"

url50="http://$FEEDS/mib50/$id-0.2.0.tar.gz"
archive_bytes=$(stat -c %s "$work/srv/mib50/$id-0.2.0.tar.gz")
curl -s -o /dev/null "$url50"  # both read the archive from the page cache

echo "== self-update, 50 MiB of resources ($((archive_bytes / 1024 / 1024)) MiB archive): launcher check + download + verify vs curl -o (seconds)"
ratios=() hashes=() launchers=() downloads=() curls=() helpers=() restarts=() peaks50=()
for i in $(seq "$runs"); do
  dir="$work/run50-$i"
  mkdir -p "$dir"
  c=$(curl -s -o "$dir/curl.tar.gz" -w '%{time_total}' "$url50")
  # For reference: what the SHA-256 of the same bytes costs on its own (the launcher hashes as it receives).
  h0=$EPOCHREALTIME
  openssl dgst -sha256 "$dir/curl.tar.gz" >/dev/null
  h=$(awk -v a="$h0" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.3f", b - a }')
  rm -f "$dir/curl.tar.gz"
  update_run "$dir" 50
  t0=$(at "$dir/log" "🔄 Checking for updates from: ")
  ta=$(at "$dir/log" "📦 Update available: ")
  t1=$(at "$dir/log" "✅ Download complete. Restarting to apply update...")
  # The helper prints its line just before it becomes the 0.2.0 launcher.
  helper_ms=$(awk -F'\t' 'match($2, /^kalo-update-helper: update applied in [0-9]+ ms/) { split($2, w, " "); print w[5]; exit }' "$dir/log")
  t2=$(awk -F'\t' 'seen { print $1; exit } index($2, "kalo-update-helper: update applied in ") == 1 { seen = 1 }' "$dir/log")
  u=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  d=$(awk -v a="$ta" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
  r=$(awk -v a="$t1" -v b="$t2" 'BEGIN { printf "%.3f", b - a }')
  hashes+=("$h") launchers+=("$u") downloads+=("$d") curls+=("$c") helpers+=("$helper_ms") restarts+=("$r") peaks50+=("$(peak_mib "$dir")")
  ratios+=("$(awk -v u="$u" -v c="$c" 'BEGIN { printf "%.2f", u / c }')")
  echo "  run $i: launcher $u (download+verify alone $d)  curl $c (sha256 alone $h)  ratio ${ratios[-1]}  apply: helper ${helper_ms} ms, restart to first 0.2.0 line $r s  peak RSS ${peaks50[-1]} MiB"
  [ -n "${KALO_BENCH_KEEP:-}" ] || rm -rf "$dir"
done
met=0
for r in "${ratios[@]}"; do awk -v r="$r" 'BEGIN { exit !(r <= 1.2) }' && met=$((met + 1)); done
printf '%-22s launcher median %s s (download+verify alone %s s), curl median %s s, ratio median %s  runs: %s  (<= 1.2 met in %d of %d)\n' \
  "check+download+verify" "$(printf '%s\n' "${launchers[@]}" | median)" "$(printf '%s\n' "${downloads[@]}" | median)" \
  "$(printf '%s\n' "${curls[@]}" | median)" \
  "$(printf '%s\n' "${ratios[@]}" | median)" "${ratios[*]}" "$met" "${#ratios[@]}"
printf '%-22s openssl dgst -sha256 of the same archive alone, median %s s\n' "sha256 reference" \
  "$(printf '%s\n' "${hashes[@]}" | median)"
printf '%-22s helper verify+extract+swap median %s ms (runs: %s); download complete .. first 0.2.0 line median %s s\n' \
  "apply" "$(printf '%s\n' "${helpers[@]}" | median)" "${helpers[*]}" "$(printf '%s\n' "${restarts[@]}" | median)"

echo "== memory: peak RSS of the 0.1.0 launcher, 5 MiB vs 50 MiB release (MiB)"
peaks5=()
for i in $(seq "$runs"); do
  dir="$work/run5-$i"
  update_run "$dir" 5
  peaks5+=("$(peak_mib "$dir")")
  [ -n "${KALO_BENCH_KEEP:-}" ] || rm -rf "$dir"
done
p5=$(printf '%s\n' "${peaks5[@]}" | median)
p50=$(printf '%s\n' "${peaks50[@]}" | median)
small_bytes=$(stat -c %s "$work/srv/mib5/$id-0.2.0.tar.gz")
growth=$(awk -v a="$p5" -v b="$p50" 'BEGIN { printf "%.1f", b - a }')
archive_growth=$(awk -v a="$small_bytes" -v b="$archive_bytes" 'BEGIN { printf "%.1f", (b - a) / 1048576 }')
verdict=$(awk -v g="$growth" -v a="$archive_growth" 'BEGIN { print (g < a / 4) ? "does not follow the archive" : "FOLLOWS THE ARCHIVE" }')
printf '%-22s 5 MiB median %s (runs: %s)  50 MiB median %s (runs: %s)  growth %s MiB for %s MiB more archive: %s\n' \
  "memory" "$p5" "${peaks5[*]}" "$p50" "${peaks50[*]}" "$growth" "$archive_growth" "$verdict"
