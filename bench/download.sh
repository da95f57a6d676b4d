#!/usr/bin/env bash
# Times the firmware download of a 64 MiB image against `curl -o` of the same
# loopback URL and reports the updater's peak memory (see
# bench/download_bench.cpp). Argument: [runs = 9].
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALO_WERROR=ON -DKALO_TESTS=OFF >/dev/null
cmake --build "$build" --target download_bench

isolate=(unshare -n)
if [ "$(id -u)" != 0 ]; then isolate=(unshare -r -n); fi
"${isolate[@]}" -- bash -euo pipefail -c 'ip link set lo up && "$@"' bench "$build/bench/download_bench" "$@"
