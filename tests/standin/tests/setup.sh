#!/usr/bin/env bash
# Fixture set-up: a fresh environment of this build tree, with the module
# installed when built. The only place that brings an environment up.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/own_cluster" info >/dev/null  # an environment of this build tree
cluster="$here/../cluster"
"$cluster" down
"$cluster" up "$@"
# up is idempotent: a second call changes nothing and succeeds
"$cluster" up "$@"
