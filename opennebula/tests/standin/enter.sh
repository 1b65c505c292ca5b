#!/usr/bin/env bash
# enter.sh CMD [ARG...]: runs CMD in a private mount namespace where the
# stand-ins of OpenNebula's tools and virsh sit in /usr/bin, lvs in /usr/sbin,
# rbd and ssh first on PATH, and /opt is an empty scratch folder. The
# machine's own folders are not changed.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
if [ -z "${TQ_ONE_STANDIN_NS:-}" ]; then
    export TQ_ONE_STANDIN_NS=1
    exec unshare --mount --propagation private -- "$here/enter.sh" "$@"
fi
scratch=$(mktemp -d /tmp/tq_one_standin.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin" "$scratch/sbin" "$scratch/path" "$scratch/opt"
for tool in onevm oneimage onetemplate onedatastore onehost virsh; do
    ln -s "$here/one-standin" "$scratch/bin/$tool"
done
ln -s "$here/one-standin" "$scratch/sbin/lvs"
ln -s "$here/one-standin" "$scratch/path/rbd"
ln -s "$here/ssh-standin" "$scratch/path/ssh"
mount -t overlay overlay -o "lowerdir=$scratch/bin:/usr/bin" /usr/bin
mount -t overlay overlay -o "lowerdir=$scratch/sbin:/usr/sbin" /usr/sbin
mount --bind "$scratch/opt" /opt
export PATH="$scratch/path:$PATH"
export TQ_ONE_STANDIN_BIN="$scratch"
"$@"
