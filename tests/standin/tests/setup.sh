#!/usr/bin/env bash
# Fixture set-up: a fresh environment, with the module installed when built.
set -euo pipefail
cluster="$(cd "$(dirname "$0")" && pwd)/own_cluster"
"$cluster" down
"$cluster" up "$@"
# up is idempotent: a second call changes nothing and succeeds
"$cluster" up "$@"
