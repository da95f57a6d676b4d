#!/usr/bin/env bash
# Times the self-update of a 50 MiB release (check + download + verify) against
# `curl -o` of the same archive from the same loopback nginx, the apply, and
# the download's peak memory for a small and a large archive (see
# bench/update_bench.cpp). Argument: [runs = 5].
set -euo pipefail
cd "$(dirname "$0")/.."

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALO_WERROR=ON -DKALO_TESTS=OFF >/dev/null
cmake --build "$build" --target update_bench -j4

isolate=(unshare -n)
if [ "$(id -u)" != 0 ]; then isolate=(unshare -r -n); fi
"${isolate[@]}" -- bash -euo pipefail -c 'ip link set lo up && "$@"' bench "$build/bench/update_bench" "$@"
