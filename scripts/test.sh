#!/usr/bin/env bash
# The README's test command: installs what is missing, then builds the
# project three times and runs its tests there:
#   plain      g++, RelWithDebInfo                          every suite
#   sanitizer  g++, Debug, AddressSanitizer and UBSan       every suite
#   clang      clang++ 14, RelWithDebInfo                   the unit suites (ctest -LE cluster)
# The three share the machine's cores: the two g++ builds compile first, half
# the cores each; then their suites run on three eighths each (the cluster
# suites are the longest part of the run) while the clang build compiles and
# runs its suites on the rest.
#
# A build tree's cluster tests use that tree's own stand-in environments. At
# the end, whatever happens, exactly those are taken down: no other
# environment on the machine is touched.
#
# A line per finished test suite (and one per failed test) shows the
# progress; the logs stay in <build folder>/test-logs/.
#
# Environment: TQ_TEST_BUILD, TQ_TEST_BUILD_ASAN, TQ_TEST_BUILD_CLANG: the
# build folders (default build, build-asan, build-clang; relative to the
# project, blanks allowed).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
self="$top/scripts/test.sh"

plain_dir=${TQ_TEST_BUILD:-build}
asan_dir=${TQ_TEST_BUILD_ASAN:-build-asan}
clang_dir=${TQ_TEST_BUILD_CLANG:-build-clang}

cores=$(nproc)
half=$(( cores / 2 > 0 ? cores / 2 : 1 ))
suite=$(( cores * 3 / 8 > 0 ? cores * 3 / 8 : 1 ))
rest=$(( cores - 2 * suite > 0 ? cores - 2 * suite : 1 ))

elapsed() { local s=$(( EPOCHSECONDS - ${TQ_TEST_START:-$EPOCHSECONDS} )); printf '%3d:%02d' $(( s / 60 )) $(( s % 60 )); }
say() { printf '[%s] %s\n' "$(elapsed)" "$*"; }

# ---- one lane: configure, build and test one build tree --------------------

# Sets dir, the configure arguments, the ctest arguments and the job counts
# of a lane.
lane_settings() {
    case $1 in
        plain)
            dir=$plain_dir
            configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo)
            ctest_filter=()
            build_jobs=$half test_jobs=$suite ;;
        sanitizer)
            dir=$asan_dir
            configure=(-DCMAKE_BUILD_TYPE=Debug -DTQ_SANITIZE=ON -DTQ_BUILD_BENCH=OFF)
            ctest_filter=()
            build_jobs=$half test_jobs=$suite ;;
        clang)
            dir=$clang_dir
            configure=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-14)
            ctest_filter=(-LE cluster)
            build_jobs=$rest test_jobs=$rest ;;
        *) echo "test.sh: no lane $1" >&2; exit 2 ;;
    esac
}

# Reads ctest's output: a line for each test that did not pass, and one when
# the last test of a suite (GoogleTest's first name part) has ended.
progress() {
    local lane=$1 list=$2 line num name suite result
    local -A suite_of=() name_of=() left=() passed=() failed=()
    while IFS= read -r line; do
        [[ $line =~ ^\ *Test\ +#([0-9]+):\ (.*)$ ]] || continue
        num=${BASH_REMATCH[1]} name=${BASH_REMATCH[2]}
        suite=${name%%.*}
        suite=${suite%%  #*}
        suite_of[$num]=$suite name_of[$num]=$name
        left[$suite]=$(( ${left[$suite]:-0} + 1 ))
    done <"$list"
    while IFS= read -r line; do
        [[ $line =~ ^\ *[0-9]+/[0-9]+\ Test\ +#([0-9]+):\ .*[\ .](Passed|\*\*\*[^0-9]*[^0-9\ ])\ +[0-9.]+\ sec$ ]] || continue
        num=${BASH_REMATCH[1]} result=${BASH_REMATCH[2]}
        suite=${suite_of[$num]:-?}
        case $result in
            Passed|'***Skipped') passed[$suite]=$(( ${passed[$suite]:-0} + 1 )) ;;
            *)
                failed[$suite]=$(( ${failed[$suite]:-0} + 1 ))
                say "$(printf '%-9s' "$lane") FAILED ${name_of[$num]:-test $num} (${result#\*\*\*})" ;;
        esac
        left[$suite]=$(( ${left[$suite]:-1} - 1 ))
        if [ "${left[$suite]}" -eq 0 ]; then
            if [ "${failed[$suite]:-0}" -eq 0 ]; then
                say "$(printf '%-9s %-44s %d passed' "$lane" "$suite" "${passed[$suite]:-0}")"
            else
                say "$(printf '%-9s %-44s %d passed, %d FAILED' "$lane" "$suite" "${passed[$suite]:-0}" "${failed[$suite]}")"
            fi
        fi
    done
}

# Runs one lane; its status is the lane's. Waits for the marker files given
# in TQ_TEST_WAIT_FOR before it builds, and leaves "<lane>.built" in
# TQ_TEST_RUN once its build has ended.
run_lane() {
    local lane=$1 dir configure ctest_filter build_jobs test_jobs logs status=0 f pid
    lane_settings "$lane"
    logs="$dir/test-logs"
    mkdir -p "$logs"
    rm -f "$logs/configure.log" "$logs/build.log" "$logs/tests.txt" "$logs/ctest.log"
    for f in ${TQ_TEST_WAIT_FOR:-}; do
        while [ ! -e "$TQ_TEST_RUN/$f" ]; do sleep 1; done
    done
    say "$(printf '%-9s' "$lane") configuring and building in $dir/ (-j $build_jobs)"
    if ! cmake -S . -B "$dir" "${configure[@]}" >"$logs/configure.log" 2>&1; then
        touch "$TQ_TEST_RUN/$lane.built"
        say "$(printf '%-9s' "$lane") configuring FAILED:"
        tail -n 40 "$logs/configure.log"
        return 1
    fi
    cmake --build "$dir" -j "$build_jobs" >"$logs/build.log" 2>&1 || status=$?
    touch "$TQ_TEST_RUN/$lane.built"
    if [ "$status" -ne 0 ]; then
        say "$(printf '%-9s' "$lane") build FAILED:"
        grep -E -m 40 'error|Error' "$logs/build.log" || tail -n 40 "$logs/build.log"
        return 1
    fi
    ctest --test-dir "$dir" -N "${ctest_filter[@]}" >"$logs/tests.txt"
    say "$(printf '%-9s' "$lane") built; $(sed -n 's/^Total Tests: //p' "$logs/tests.txt") tests (-j $test_jobs)"
    # The progress lines come from the log, so that nothing they do can
    # disturb the suite.
    : >"$logs/ctest.log"
    ctest --test-dir "$dir" -j "$test_jobs" --timeout 300 --output-on-failure "${ctest_filter[@]}" \
        >>"$logs/ctest.log" 2>&1 &
    pid=$!
    trap 'kill -TERM "$pid" 2>/dev/null' EXIT
    tail -n +1 -s 0.5 --pid="$pid" -f "$logs/ctest.log" | (set +e; progress "$lane" "$logs/tests.txt"; cat >/dev/null) ||
        true
    wait "$pid" || status=$?
    trap - EXIT
    return "$status"
}

if [ "${1:-}" = --lane ]; then
    run_lane "$2"
    exit
fi

# ---- the whole run ----------------------------------------------------------

bash scripts/install-deps.sh

export TQ_TEST_START=$EPOCHSECONDS
TQ_TEST_RUN=$(mktemp -d /tmp/tq_test_run.XXXXXX)
export TQ_TEST_RUN
declare -A lane_pid=()
started=()

# The stand-in environments of the build trees of the lanes this run
# started, from their caches.
own_environments() {
    local lane dir cache
    for lane in "${started[@]}"; do
        lane_settings "$lane"
        cache="$dir/CMakeCache.txt"
        [ -f "$cache" ] || continue
        sed -n 's/^TQ_STANDIN_STATES:INTERNAL=//p' "$cache" | tr ';' '\n'
    done | sed '/^$/d'
}

# Whatever happens: end the lanes still running (each is a process group of
# its own), then take down this run's environments and nothing else.
finish() {
    local status=$? pid state
    trap - EXIT INT TERM
    set +e
    for pid in "${lane_pid[@]}"; do kill -TERM -- "-$pid" 2>/dev/null; done
    wait
    while IFS= read -r state; do
        TQ_STANDIN_STATE=$state tests/standin/cluster down >/dev/null 2>&1 ||
            echo "test.sh: could not take down the stand-in environment $state" >&2
    done < <(own_environments)
    rm -rf "$TQ_TEST_RUN"
    exit "$status"
}
trap finish EXIT
trap 'say "test.sh: interrupted"; exit 130' INT
trap 'say "test.sh: terminated"; exit 143' TERM

say "test.sh: $cores cores; logs in <build folder>/test-logs/"
started=(plain sanitizer clang)
setsid bash "$self" --lane plain &
lane_pid[plain]=$!
setsid bash "$self" --lane sanitizer &
lane_pid[sanitizer]=$!
TQ_TEST_WAIT_FOR="plain.built sanitizer.built" setsid bash "$self" --lane clang &
lane_pid[clang]=$!

failed=()
for lane in plain sanitizer clang; do
    wait "${lane_pid[$lane]}" || failed+=("$lane")
    # A lane that died before its build ended must not hold the clang lane.
    touch "$TQ_TEST_RUN/$lane.built"
done
lane_pid=()

echo
for lane in plain sanitizer clang; do
    lane_settings "$lane"
    if [[ " ${failed[*]} " == *" $lane "* ]]; then
        echo "$lane ($dir/): FAILED"
        sed -n '/^The following tests FAILED:/,/^Errors while running CTest/p' "$dir/test-logs/ctest.log" 2>/dev/null |
            sed '/^Errors while running CTest/d'
    else
        echo "$lane ($dir/): $(grep -E '^[0-9]+% tests passed' "$dir/test-logs/ctest.log")"
    fi
done
if [ "${#failed[@]}" -eq 0 ]; then
    say "test.sh: all three builds passed"
else
    say "test.sh: FAILED: ${failed[*]} (logs in <build folder>/test-logs/)"
    exit 1
fi
