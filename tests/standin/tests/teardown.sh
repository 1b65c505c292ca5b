#!/usr/bin/env bash
# Fixture clean-up: take the environment down and check nothing is left.
set -euo pipefail
cluster="$(cd "$(dirname "$0")" && pwd)/own_cluster"
state=$("$cluster" info | sed -n 's/^state=//p')
ns=$("$cluster" info | sed -n 's/^netns=//p')
fail() { echo "FAIL: $*" >&2; exit 1; }
# a process a test left running inside the environment must not survive
sleeper=""
if [ -f "$state/up" ]; then
    sleeper=$("$cluster" run -- sh -c 'sleep 600 </dev/null >/dev/null 2>&1 & echo $!')
fi
"$cluster" down
alive() { # a process that is gone or only waits to be reaped counts as ended
    local st; st=$(ps -o stat= -p "$1" 2>/dev/null || true)
    [ -n "$st" ] && [ "${st#Z}" = "$st" ]
}
if [ -n "$sleeper" ]; then
    for _ in $(seq 20); do alive "$sleeper" || break; sleep 0.1; done
    ! alive "$sleeper" || fail "process $sleeper survived down"
fi
if ip netns list | awk '{print $1}' | grep -qxF "$ns"; then fail "network namespace $ns is still there"; fi
[ ! -e "$state" ] || fail "state folder $state is still there"
# no process of the environment survives (sshd, postgres, tools)
left=$(ps -eo pid=,args= | grep -F "$state/" | grep -v grep || true)
[ -z "$left" ] || fail "still running: $left"
# a second down is harmless
"$cluster" down
