#!/usr/bin/env bash
# Fixture clean-up: take the environment down and check nothing is left.
set -euo pipefail
cluster="$(cd "$(dirname "$0")/.." && pwd)/cluster"
state=$("$cluster" info | sed -n 's/^state=//p')
ns=$("$cluster" info | sed -n 's/^netns=//p')
"$cluster" down
fail() { echo "FAIL: $*" >&2; exit 1; }
if ip netns list | grep -qw "^$ns"; then fail "network namespace $ns is still there"; fi
[ ! -e "$state" ] || fail "state folder $state is still there"
# no process of the environment survives (sshd, postgres, tools)
left=$(ps -eo pid=,args= | grep -F "$state" | grep -v grep || true)
[ -z "$left" ] || fail "still running: $left"
# a second down is harmless
"$cluster" down
