#!/usr/bin/env bash
# The main job on a fresh machine: installs what is needed, builds the
# program, installs it into the stand-in Greenplum cluster, and then runs it
# as the client daemon would: a full backup, an incremental backup, and a
# restore of that chain (one run per archive, "last:true" on the final one).
# It checks that the restored database equals the one that was backed up,
# keeps the log, the snapshot files and the archive under the build folder,
# and takes the stand-in cluster down again, also when something fails.
#
# Environment: TQ_MAIN_JOB_BUILD (build folder, default "build"),
# TQ_STANDIN_STATE (the stand-in cluster's scratch folder, default
# /tmp/tq_main_job, so that a cluster of the test suite is left alone).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"

build=${TQ_MAIN_JOB_BUILD:-build}
export TQ_STANDIN_STATE=${TQ_STANDIN_STATE:-/tmp/tq_main_job}
cluster="$top/tests/standin/cluster"
kept="$top/$build/main-job"

step() { printf '\n==== %s\n' "$*"; }
fail() { echo "main job: FAILED: $*" >&2; exit 1; }

step "Installing what is needed"
bash scripts/install-deps.sh

step "Building the program"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)" --target tq_module_greenplum
program_built="$top/$build/greenplum/tq_module_greenplum"

info() { "$cluster" info | sed -n "s/^$1=//p"; }
as_gpadmin() { "$cluster" run -- runuser -l gpadmin -c "$1" </dev/null; }

# Whatever happens from here on: keep what the run produced, then take the
# stand-in cluster down.
keep_results() {
    [ -n "${root:-}" ] || return 0
    rm -rf "$kept"
    mkdir -p "$kept/snapshots" "$kept/archive"
    cp -p "$root/log/tq_module_greenplum.log" "$kept/" 2>/dev/null || true
    cp -p "$store"/*.snap "$kept/snapshots/" 2>/dev/null || true
    cp -rp "$media"/media1/. "$kept/archive/" 2>/dev/null || true
}
finish() {
    local status=$?
    set +e
    keep_results
    step "Taking the stand-in cluster down"
    "$cluster" down
    exit "$status"
}
trap finish EXIT

step "Bringing the stand-in cluster up with the program and its sample database 'demo'"
"$cluster" up --program "$program_built"
root=$(info root)                    # /opt/telvinor as the program sees it
media=$(info media)                  # the archiver's media folder
area=$(info backup_area)             # the backup area, as the program sees it
area_out=$(info backup_area_mdw)     # the same folder, from here
op="$area/main_job"                  # the operation directory (-d) of every task
store="$area_out/client_daemon"      # where the client daemon keeps the snapshot files
"$cluster" run -- rm -rf "$op" "$area/client_daemon"
"$cluster" run -- mkdir -p "$op" "$area/client_daemon"
for task in 1 2 3 4; do echo "secret-$task" >"$root/var/tasks/task_secret_$task"; done

# Every user table of demo with its rows in COPY's text form, sorted.
dump_demo() {
    local tables script="" t
    tables=$(as_gpadmin "psql -X -tA -d demo -c \"SELECT format('%I.%I', schemaname, tablename) FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema') ORDER BY 1\"")
    while IFS= read -r t; do
        [ -n "$t" ] || continue
        script+="\\echo == $t"$'\n'"COPY (SELECT r.* FROM $t r ORDER BY r::text) TO STDOUT;"$'\n'
    done <<<"$tables"
    printf '%s' "$script" | "$cluster" run -- runuser -l gpadmin -c "psql -X -q -v ON_ERROR_STOP=1 -d demo"
}
# Where every sequence of demo stands (its last value, empty before the first
# nextval), one line each.
dump_sequences() {
    as_gpadmin "psql -X -tA -d demo -c \"SELECT format('%I.%I', schemaname, sequencename) || ' ' || coalesce(last_value::text, '') FROM pg_sequences ORDER BY 1\""
}
sql() { printf '%s\n' "$1" | "$cluster" run -- runuser -l gpadmin -c "psql -X -q -v ON_ERROR_STOP=1 -d demo"; }

# Runs the program as the client daemon does and shows its command line, its
# output and its exit status.
module() {
    local status=0 out
    echo "\$ /opt/telvinor/bin/tq_module_greenplum $*"
    out=$("$cluster" run -- /opt/telvinor/bin/tq_module_greenplum "$@" 2>&1 </dev/null) || status=$?
    sed 's/^/    /' <<<"$out"
    echo "    (exit status $status)"
    [ "$status" -eq 0 ] || fail "the program ended with exit status $status"
    last_output=$out
}
# The client daemon keeps the snapshot file a backup reports.
keep_snapshot() {
    local snap
    snap=$(sed -n 's/^MAIN SNAPSHOT FILENAME://p' <<<"$last_output")
    [ -n "$snap" ] || fail "no MAIN SNAPSHOT FILENAME line"
    "$cluster" run -- cp "$snap" "$area/client_daemon/"
    echo "    client daemon keeps $(basename "$snap")"
}
# A task that needs a snapshot file gets a copy of the kept one in its -d
# directory (the program removes the copy once it has unpacked it).
hand_over() { "$cluster" run -- cp "$area/client_daemon/$1" "$op/$1"; }

step "Full backup of 'demo'"
module -1 -b demo -d "$op" -n demo_full -m media1 -T 1
keep_snapshot

step "Changing data, then an incremental backup on top of the full one"
sql "UPDATE public.customers SET city = coalesce(city, '') || ' (moved)';
     INSERT INTO archive.events (id, happened, tags) VALUES (1001, date '2026-12-12', ARRAY['main', E'job\tline']);
     SELECT setval('archive.events_id_seq', 1001);"
hand_over demo_full.snap
module -2 -b demo -d "$op" -n demo_inc1 -m media1 -T 2 -s "$op/demo_full.snap"
keep_snapshot
dump_demo >"$area_out/main_job_before.txt"
dump_sequences >"$area_out/main_job_sequences_before.txt"

step "Damaging the database: rows deleted, a table dropped"
sql 'DELETE FROM public.orders; DROP TABLE "Sales".region; SELECT nextval('"'"'archive.events_id_seq'"'"');'

step "Restoring the chain: the full archive, then the incremental one with last:true"
hand_over demo_full.snap
module -r 101 -M "$op/demo_full.snap" -d "$op" -m media1 -T 3
hand_over demo_inc1.snap
module -r 102 -M "$op/demo_inc1.snap" -d "$op" -m media1 -T 4 -e last:true

step "Comparing the restored database with the one that was backed up"
dump_demo >"$area_out/main_job_after.txt"
if ! diff -u "$area_out/main_job_before.txt" "$area_out/main_job_after.txt"; then
    fail "the restored data differs from the data at the incremental backup"
fi
tables=$(grep -c '^== ' "$area_out/main_job_after.txt")
rows=$(grep -vc '^== ' "$area_out/main_job_after.txt")
echo "restored data equals the original: $tables tables, $rows rows, row for row"
dump_sequences >"$area_out/main_job_sequences_after.txt"
if ! diff -u "$area_out/main_job_sequences_before.txt" "$area_out/main_job_sequences_after.txt"; then
    fail "the restored sequences stand elsewhere than at the incremental backup"
fi
echo "restored sequences stand where they stood: $(wc -l <"$area_out/main_job_sequences_after.txt") sequences"
left=$(find "$area_out/main_job" -mindepth 1 | sed "s|^$area_out|$area|")
[ -z "$left" ] || fail "left in the operation directory: $left"
for host in sdw1 sdw2; do
    left=$(find "$(info "backup_area_$host")" -mindepth 1 -not -type d)
    [ -z "$left" ] || fail "backup data left on $host: $left"
done

keep_results
step "Summary"
cat <<EOF
Backups:   demo_full (full) and demo_inc1 (incremental), restored as one chain.
Program:   /opt/telvinor/bin/tq_module_greenplum on the master host (built at $program_built)
Log:       /opt/telvinor/log/tq_module_greenplum.log on the master host
           kept at $kept/tq_module_greenplum.log
Snapshots: each backup wrote <operation directory>/<archive name>.snap ($op/demo_full.snap,
           $op/demo_inc1.snap) and reported it; the client daemon's copies are kept at
           $kept/snapshots
Archive:   the archiver stored it on media server media1 ($media/media1/demo_full,
           .../demo_inc1); kept at $kept/archive
Left:      nothing in $op, nothing of the backup on sdw1 and sdw2
EOF
echo
echo "main job: OK"
