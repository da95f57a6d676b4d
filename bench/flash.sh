#!/usr/bin/env bash
# Times the firmware upload against `curl -F` to the same loopback sink and
# reports the updater's peak memory (see bench/flash_bench.cpp). Arguments go
# to flash_bench: [image MiB = 32] [runs = 9] [curl = curl].
set -euo pipefail
cd "$(dirname "$0")/.."

# The build type of the shipped program (scripts/test builds the same).
build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALO_WERROR=ON -DKALO_TESTS=OFF >/dev/null
cmake --build "$build" --target flash_bench

isolate=(unshare -n)
if [ "$(id -u)" != 0 ]; then isolate=(unshare -r -n); fi
"${isolate[@]}" -- bash -euo pipefail -c 'ip link set lo up && "$@"' bench "$build/bench/flash_bench" "$@"
