#!/usr/bin/env bash
# Times the apply of a release of many small files with the real helper and
# packer: 0.1.0 installed afresh in each run, 0.2.0 (by default 100 000 files of
# 100 bytes in 100 folders) waiting in packages/, then `kalo-update-helper apply`
# as the launcher starts it (its own verify, extraction, write to disk and swap),
# restarting a program that only exits. Prints the helper's own time and the
# wall time of each run; beside it, in each run, the floor: `tar -xzf` of the
# same archive into the same disk followed by `sync -f` (what any unpack that
# survives a power cut costs). The helper's median meets its targets when it is
# within 1.5 times the floor's and at most 10 s.
# Needs no network; it runs in a network namespace of its own all the same.
#
#   bash bench/many_files.sh [runs = 3] [files = 100000]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${KALO_BENCH_BUILD:-$root/build/bench}
runs=${1:-3}
files=${2:-100000}
target_ms=10000
target_ratio=1.5

if [ -z "${KALO_MANY_FILES_INSIDE:-}" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALO_WERROR=ON -DKALO_TESTS=OFF -DKALO_BENCH=ON >/dev/null
  cmake --build "$build" --target kalo-update-helper kalo-release -j4 >/dev/null
  isolate=(unshare -n)
  if [ "$(id -u)" != 0 ]; then isolate=(unshare -r -n); fi
  exec "${isolate[@]}" -- env KALO_MANY_FILES_INSIDE=1 KALO_BENCH_BUILD="$build" bash "$0" "$@"
fi

ip link set lo up
release_tool=$build/updates/kalo-release
helper=$build/updates/kalo-update-helper
id=kalo-many-files
work=$(mktemp -d "${TMPDIR:-/tmp}/kalo-many-files.XXXXXX")
[ -n "${KALO_BENCH_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT

printf '#!/bin/sh\nexit 0\n' >"$work/app"
chmod 755 "$work/app"
mkdir -p "$work/res" "$work/dist"
echo '{}' >"$work/res/appsettings.json"
per_folder=1000
for ((f = 0; f < files; f += per_folder)); do
  folder="$work/res/many/$((f / per_folder))"
  mkdir -p "$folder"
  n=$((files - f < per_folder ? files - f : per_folder))
  head -c $((n * 100)) /dev/zero | tr '\0' x | split -b 100 -d -a 4 - "$folder/"
done
pack() {  # pack <version> [resources]
  "$release_tool" pack --id "$id" --version "$1" --program "$work/app" --helper "$helper" \
    ${2:+--resources "$2"} --out "$work/dist"
}
pack 0.1.0 >/dev/null
read -r archive size sha256 < <(pack 0.2.0 "$work/res")
rm -rf "$work/res"

. "$root/bench/median.sh"
helpers=() walls=() floors=()
for ((run = 1; run <= runs; run++)); do
  data="$work/data-$run"
  "$release_tool" install "$work/dist/$id-0.1.0.tar.gz" "$data" >/dev/null
  app_root="$data/$id"
  cp "$archive" "$app_root/packages/"
  printf '{"app":"%s","releases":[{"version":"0.2.0","file":"%s","size":%s,"sha256":"%s"}]}' \
    "$id" "$(basename "$archive")" "$size" "$sha256" >"$app_root/packages/pending.json"
  # The launcher that handed over has ended already.
  sh -c 'exit 0' & ended=$!
  wait "$ended"
  start=$(date +%s%N)
  out=$("$helper" apply "$app_root" "$ended" "$work" -- 2>&1)
  wall_ms=$((($(date +%s%N) - start) / 1000000))
  [ "$(readlink "$app_root/current")" = versions/0.2.0 ] || { echo "many files: run $run was not applied: $out" >&2; exit 1; }
  helper_ms=$(sed -n 's/^kalo-update-helper: update applied in \([0-9]*\) ms$/\1/p' <<<"$out")
  helpers+=("$helper_ms") walls+=("$wall_ms")
  rm -rf "$data"
  mkdir "$work/floor"
  start=$(date +%s%N)
  tar -xzf "$archive" -C "$work/floor" && sync -f "$work/floor"
  floor_ms=$((($(date +%s%N) - start) / 1000000))
  rm -rf "$work/floor"
  floors+=("$floor_ms")
  echo "  run $run: helper verify+extract+sync+swap $helper_ms ms, wall $wall_ms ms; floor tar -xzf + sync -f $floor_ms ms"
done
m=$(printf '%s\n' "${helpers[@]}" | median)
f=$(printf '%s\n' "${floors[@]}" | median)
ratio=$(awk -v m="$m" -v f="$f" 'BEGIN { printf "%.2f", m / f }')
printf '%-22s %s files: helper median %s ms (runs: %s); wall median %s ms; floor median %s ms (runs: %s)\n' \
  "many files" "$files" "$m" "${helpers[*]}" "$(printf '%s\n' "${walls[@]}" | median)" "$f" "${floors[*]}"
printf '%-22s helper / floor %s (<= %s: %s); helper <= %s ms: %s; load average at the end %s\n' "many files" \
  "$ratio" "$target_ratio" "$(awk -v r="$ratio" -v l="$target_ratio" 'BEGIN { print (r <= l) ? "met" : "MISSED" }')" \
  "$target_ms" "$(awk -v m="$m" -v l="$target_ms" 'BEGIN { print (m <= l) ? "met" : "MISSED" }')" \
  "$(cut -d' ' -f1-3 /proc/loadavg)"
