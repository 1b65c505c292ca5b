#!/bin/sh
# Backs up stand-in databases of about 10 MB, 100 MB and 1 GB with the built
# module, then restores each backup (last:true, with deployment), and prints,
# per size and road, the wall time, the CPU time of the child tools, and the
# module's own CPU time and peak memory.
#
# Usage (as root): bench/run-greenplum-backup-bench.sh BUILD_DIR [SIZE_MB...]
# Brings the stand-in cluster up with BUILD_DIR's program; leaves it up.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
build=${1:?usage: $0 BUILD_DIR [SIZE_MB...]}
shift
sizes=${*:-10 100 1000}
cluster="$repo/tests/standin/cluster"
task=4712

"$cluster" up --program "$build/greenplum/tq_module_greenplum" >/dev/null
info() { "$cluster" info | sed -n "s/^$1=//p"; }
root=$(info root_mdw)
area=$(info backup_area)
echo secret > "$root/var/tasks/task_secret_$task"
gp() { "$cluster" run -- runuser -l gpadmin -c "$1"; }

printf '%-8s %-8s %8s %10s %12s %12s %10s\n' size_mb road wall_s tools_cpu_s module_cpu_s module_cpu_% peak_mb
report() {
    eval "$2"
    if [ "$status" -ne 0 ]; then
        echo "$1 of $db failed with $status" >&2
    fi
    awk -v s="$size" -v r="$1" -v w="$wall_s" -v c="$children_cpu_s" -v o="$own_cpu_s" -v m="$peak_rss_kb" \
        'BEGIN { printf "%-8s %-8s %8.2f %10.2f %12.3f %12.3f %10.1f\n", s, r, w, c, o, (w > 0 ? 100 * o / w : 0), m / 1024 }'
}
for size in $sizes; do
    db="bench_$size"
    op="$area/bench_$size"
    gp "dropdb --if-exists $db 2>/dev/null; createdb $db" >/dev/null
    # About 1 kB per row.
    gp "psql -X -q -d $db -c 'CREATE TABLE t (id bigint, pad text); INSERT INTO t SELECT g, repeat(md5(g::text), 31) FROM generate_series(1, $size * 1000) g'" >/dev/null
    "$cluster" run -- sh -c "rm -rf '$op' && mkdir -p '$op'"
    report backup "$("$cluster" run -- python3 "$here/gp_backup_sample.py" /opt/telvinor/bin/tq_module_greenplum \
        -1 -b "$db" -d "$op" -n "b$size" -m media1 -T "$task")"
    # The restore deletes the snapshot file it is handed: it gets a copy.
    "$cluster" run -- cp "$op/b$size.snap" "$op/r$size.snap"
    report restore "$("$cluster" run -- python3 "$here/gp_backup_sample.py" /opt/telvinor/bin/tq_module_greenplum \
        -r 9001 -M "$op/r$size.snap" -d "$op" -m media1 -T "$task" -e last:true)"
    "$cluster" run -- rm -rf "$op"
    rm -rf "$(info media)/media1/b$size"
    gp "dropdb --if-exists $db" >/dev/null 2>&1
done
rm -f "$root/var/tasks/task_secret_$task"
