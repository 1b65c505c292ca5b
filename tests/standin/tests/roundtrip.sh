#!/usr/bin/env bash
# Backs up a database with the stand-in gpbackup (full, then incremental),
# restores it with the stand-in gprestore into a dropped database and
# compares every table row for row.
. "$(dirname "$0")/lib.sh"

dir="$area/roundtrip"
trap 'in_env rm -rf "$dir"; as_gpadmin "dropdb --if-exists rt; dropdb --if-exists rt_copy" >/dev/null 2>&1 || true' EXIT
in_env rm -rf "$dir"
in_env install -d -o gpadmin -g gpadmin "$dir"
as_gpadmin "dropdb --if-exists rt >/dev/null 2>&1; createdb -T demo rt"

# Every row of every user table, sorted, as COPY prints it.
snapshot() {
    as_gpadmin "psql -X -d $1 -tA --field-separator-zero --record-separator-zero -c \"
        SELECT n.nspname, c.relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
        WHERE c.relkind = 'r' AND n.nspname NOT IN ('pg_catalog', 'information_schema')
        AND n.nspname NOT LIKE 'pg_toast%' ORDER BY 1, 2\" | while IFS= read -r -d '' s && IFS= read -r -d '' t; do
            q=\$(printf '%s' \"\$s\" | sed 's/\"/\"\"/g'); r=\$(printf '%s' \"\$t\" | sed 's/\"/\"\"/g')
            printf '== %s.%s\n' \"\$s\" \"\$t\"
            psql -X -d $1 -c \"COPY (SELECT * FROM \\\"\$q\\\".\\\"\$r\\\") TO STDOUT\" | LC_ALL=C sort
        done"
}

timestamp_of() { sed -n 's/.*Backup Timestamp = \([0-9]\{14\}\)$/\1/p' <<<"$1"; }

before=$(snapshot rt)
[ "$(grep -c '^== ' <<<"$before")" = 6 ] || fail "expected six tables in the sample database: $before"
grep -q 'Order Items' <<<"$before" || fail "mixed-case table missing from the snapshot"

# The full backup spreads rows over all four segments on both hosts.
out=$(as_gpadmin "gpbackup --dbname rt --backup-dir $dir --compression-level 1 --leaf-partition-data")
t0=$(timestamp_of "$out")
[ -n "$t0" ] || fail "no timestamp in: $out"
grep -q "Metadata will be written to $dir/gpseg-1/backups/${t0:0:8}/$t0/gpbackup_${t0}_metadata.sql" <<<"$out" ||
    fail "metadata line missing: $out"
for f in metadata.sql config.yaml toc.yaml report; do
    [ -f "$(info backup_area_mdw)/roundtrip/gpseg-1/backups/${t0:0:8}/$t0/gpbackup_${t0}_$f" ] || fail "master file $f missing"
done
for seg in sdw1:0 sdw1:1 sdw2:2 sdw2:3; do
    h=${seg%:*} c=${seg#*:}
    n=$(ls "$(info backup_area_$h)/roundtrip/gpseg$c/backups/${t0:0:8}/$t0" | grep -c "^gpbackup_${c}_${t0}_[0-9]*\.gz$" || true)
    expect_eq "data files of segment $c on $h" 6 "$n"
done
[ ! -e "$(info backup_area_mdw)/roundtrip/gpseg0" ] || fail "segment data landed on the master"

# An incremental backup after one table changed keeps the others pointing
# at the full backup.
as_gpadmin "psql -X -q -d rt -c \"INSERT INTO \\\"Sales\\\".region VALUES ('xx', E'added\\\\tlater')\""
out=$(as_gpadmin "gpbackup --dbname rt --backup-dir $dir --no-compression --leaf-partition-data --incremental --from-timestamp $t0")
t1=$(timestamp_of "$out")
[ "$t1" \> "$t0" ] || fail "incremental timestamp $t1 not after $t0"
n=$(ls "$(info backup_area_sdw2)/roundtrip/gpseg2/backups/${t1:0:8}/$t1" | wc -l)
expect_eq "data files of the incremental backup on segment 2" 1 "$n"
before=$(snapshot rt)

# Restoring the chain needs the full backup's segment data too.
hidden="$(info backup_area_sdw1)/roundtrip/gpseg1/backups/${t0:0:8}"
mv "$hidden/$t0" "$hidden/away"
as_gpadmin "dropdb rt"
out=$(as_gpadmin "gprestore --backup-dir $dir --timestamp $t1 --create-db" 2>&1) && fail "restore without earlier data succeeded"
grep -q "Backup directory $dir/gpseg1/backups/${t0:0:8}/$t0 missing or inaccessible on segment 1 on host sdw1" <<<"$out" ||
    fail "missing segment directory not reported: $out"
mv "$hidden/away" "$hidden/$t0"

as_gpadmin "gprestore --backup-dir $dir --timestamp $t1 --create-db" >/dev/null
after=$(snapshot rt)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after") >&2 || true; fail "restored rows differ"; }

# The existing database with --create-db, and a missing one without it.
out=$(as_gpadmin "gprestore --backup-dir $dir --timestamp $t1 --create-db" 2>&1) && fail "restore over an existing database succeeded"
grep -q 'Database "rt" already exists. Run gprestore again without the --create-db flag.' <<<"$out" || fail "wrong message: $out"
as_gpadmin "dropdb rt"
out=$(as_gpadmin "gprestore --backup-dir $dir --timestamp $t1" 2>&1) && fail "restore into a missing database succeeded"
grep -q 'Database "rt" does not exist. Use the --create-db flag' <<<"$out" || fail "wrong message: $out"

# A zstd-compressed, table-filtered backup restores only the chosen table.
printf '"Sales"."Order Items"\n' >"$(info backup_area_mdw)/roundtrip/tables.txt"
as_gpadmin "createdb -T demo rt_copy"
out=$(as_gpadmin "gpbackup --dbname rt_copy --backup-dir $dir --compression-level 3 --compression-type zstd --include-table-file $dir/tables.txt")
t2=$(timestamp_of "$out")
ls "$(info backup_area_sdw2)/roundtrip/gpseg3/backups/${t2:0:8}/$t2" | grep -q '\.zst$' || fail "no zstd data files"
as_gpadmin "dropdb rt_copy"
as_gpadmin "gprestore --backup-dir $dir --timestamp $t2 --create-db" >/dev/null
tables=$(as_gpadmin "psql -X -d rt_copy -tAc \"SELECT count(*) FROM pg_tables WHERE schemaname NOT IN ('pg_catalog', 'information_schema')\"")
expect_eq "tables after a filtered restore" 1 "$tables"
rows=$(as_gpadmin "psql -X -d rt_copy -tAc 'SELECT count(*) FROM \"Sales\".\"Order Items\" WHERE \"Note\" IS NULL'")
expect_eq "NULL notes restored" 1 "$rows"
echo "roundtrip: ok"
