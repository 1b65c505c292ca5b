#!/usr/bin/env bash
# The cluster as tests call it (own_cluster) stops at once, with a message,
# when a test has no environment of its build tree, names the machine's
# default one, would bring one up outside its fixture or take down every
# environment; otherwise it hands the call to the cluster. A copy of it runs here beside a recording stand-in of
# the cluster, so that nothing reaches a real environment.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d /tmp/tq_own_cluster_test.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir "$scratch/tests"
cp "$here/own_cluster" "$scratch/tests/own_cluster"
printf '#!/bin/sh\necho "cluster called: state=$TQ_STANDIN_STATE args=$*"\n' >"$scratch/cluster"
chmod 755 "$scratch/cluster"
own="$scratch/tests/own_cluster"
fail() { echo "FAIL: $*" >&2; exit 1; }

# Guards against a cluster test that falls back to, starts or stops an
# environment that is not its own.
refused() { # MESSAGE ARG... (with the caller's environment)
    local message=$1 out status=0; shift
    out=$("$own" "$@" 2>&1) || status=$?
    [ "$status" -eq 2 ] || fail "own_cluster $*: exit status $status, expected 2 ($out)"
    [[ $out == *"$message"* ]] || fail "own_cluster $*: [$out] does not say [$message]"
    [[ $out != *"cluster called"* ]] || fail "own_cluster $*: the cluster was called"
}
unset TQ_STANDIN_STATE
refused "TQ_STANDIN_STATE is not set" up
refused "TQ_STANDIN_STATE is not set" info
TQ_STANDIN_STATE= refused "TQ_STANDIN_STATE is not set" run -- true
TQ_STANDIN_STATE=/tmp/tq_standin refused "the machine's default environment" up
TQ_STANDIN_STATE=/tmp//tq_standin/ refused "the machine's default environment" down
TQ_STANDIN_STATE=/tmp/tq_standin_x refused "only its own environment" down --all

# Guards against a test that brings up an environment no fixture takes down.
TQ_STANDIN_STATE=$scratch/env refused "is not up (its fixture brings it up" up --program /bin/true

# An environment of the test's own reaches the cluster, arguments whole;
# once its fixture has brought it up, up installs the program again.
out=$(TQ_STANDIN_STATE=/tmp/tq_standin_x "$own" run -- echo 'a b')
[ "$out" = "cluster called: state=/tmp/tq_standin_x args=run -- echo a b" ] || fail "passed on as [$out]"
out=$(TQ_STANDIN_STATE=/tmp/tq_standin_x "$own" down)
[ "$out" = "cluster called: state=/tmp/tq_standin_x args=down" ] || fail "passed on as [$out]"
mkdir "$scratch/env" && touch "$scratch/env/up"
out=$(TQ_STANDIN_STATE=$scratch/env "$own" up --program /bin/true)
[ "$out" = "cluster called: state=$scratch/env args=up --program /bin/true" ] || fail "passed on as [$out]"
echo "own_cluster: OK"
