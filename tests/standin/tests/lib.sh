# Helpers shared by the stand-in cluster's own tests.
set -euo pipefail
standin=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cluster="$standin/tests/own_cluster"

info() { "$cluster" info | sed -n "s/^$1=//p"; }
fail() { echo "FAIL: $*" >&2; exit 1; }
expect_eq() { # WHAT EXPECTED ACTUAL
    [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}
expect_status() { # WHAT EXPECTED CMD...
    local what=$1 want=$2 got=0; shift 2
    "$@" >/tmp/standin_test_out.$$ 2>&1 || got=$?
    [ "$got" = "$want" ] || { cat /tmp/standin_test_out.$$ >&2; rm -f /tmp/standin_test_out.$$; fail "$what: exit status $got, expected $want"; }
    rm -f /tmp/standin_test_out.$$
}
in_env() { "$cluster" run -- "$@"; }
# gpadmin's commands never read the caller's standard input
as_gpadmin() { "$cluster" run -- runuser -l gpadmin -c "$1" </dev/null; }
clear_knobs() { local k; for k in "$@"; do "$cluster" knob "$k"; done; }

area=$(info backup_area)
state=$(info state)
