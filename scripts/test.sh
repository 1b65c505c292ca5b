#!/usr/bin/env bash
# Builds the project twice (plain, and with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs the whole test suite in each build.
# The two builds and their suites run side by side: each build tree has its
# own stand-in cluster environment.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
jobs=$(nproc)
logs=$(mktemp -d /tmp/tq_test_logs.XXXXXX)

# Every stand-in environment is taken down whatever happens.
cleanup() { tests/standin/cluster down --all >/dev/null 2>&1 || true; }
trap cleanup EXIT

build_and_test() {
    local dir=$1; shift
    cmake -S . -B "$dir" "$@" >"$logs/$dir.configure.log" 2>&1 || { cat "$logs/$dir.configure.log"; return 1; }
    cmake --build "$dir" -j "$jobs" >"$logs/$dir.build.log" 2>&1 || { tail -n 100 "$logs/$dir.build.log"; return 1; }
    ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 900
}

build_and_test build -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$logs/plain.log" 2>&1 &
plain=$!
build_and_test build-asan -DCMAKE_BUILD_TYPE=Debug -DTQ_SANITIZE=ON -DTQ_BUILD_BENCH=OFF >"$logs/asan.log" 2>&1 &
asan=$!

status=0
wait "$plain" || status=1
wait "$asan" || status=1
echo "==== plain build (build/) ===="
cat "$logs/plain.log"
echo "==== sanitizer build (build-asan/) ===="
cat "$logs/asan.log"
rm -rf "$logs"
if [ "$status" -eq 0 ]; then
    echo "test.sh: both builds passed"
else
    echo "test.sh: FAILED (see above)"
fi
exit "$status"
