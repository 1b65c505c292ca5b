#!/usr/bin/env bash
# The road of one backup and one restore, command for command as the module
# runs them (without the module): everything the environment must carry
# (runuser, gpstate, gpssh, rsync both ways, the archiver over the file list,
# gprestore from the pushed-back segment data) works together.
. "$(dirname "$0")/lib.sh"

op="$area/road_$$"
B="$op/arch1"
root=$(info root)
trap 'in_env rm -rf "$op"; for h in sdw1 sdw2; do as_gpadmin "ssh $h '"'"'rm -rf $op'"'"'" || true; done
      as_gpadmin "dropdb --if-exists road" >/dev/null 2>&1 || true; rm -f "$root/var/tasks/task_secret_71"; rm -rf "$(info media)/road_media"' EXIT
echo secret >"$root/var/tasks/task_secret_71"
as_gpadmin "dropdb --if-exists road >/dev/null 2>&1; createdb -T demo road"
rows() { as_gpadmin "psql -X -d road -tAc 'SELECT count(*) FROM orders'; psql -X -d road -c 'COPY (SELECT * FROM \"Sales\".\"Order Items\" ORDER BY 1) TO STDOUT'"; }
before=$(rows)

sh_in() { in_env /bin/sh -c "$1"; }

# Probes.
expect_eq "version line" "Master  value: 6.22.1" "$(sh_in "runuser -l gpadmin -c 'gpconfig -s gp_server_version'" | sed -n 3p)"
db_list=$(sh_in "runuser -l gpadmin -c \"psql -tAc \\\"SELECT datname FROM pg_database\\\" -d adcc\"")
grep -qx road <<<"$db_list" || fail "database list lacks road: $db_list"
hosts=$(sh_in "runuser -l gpadmin -c 'gpstate -s' | grep Hostname | awk '{print \$5}' | sort | uniq")
expect_eq "segment hosts" $'sdw1\nsdw2' "$hosts"

# Directories on every host, ownership, the backup itself.
sh_in "mkdir -p $op/arch1.snap_dir $B"
for h in $hosts; do
    sh_in "runuser -l gpadmin -c \"ssh $h 'test -d $B'\"" && fail "$B exists on $h before the backup"
    sh_in "runuser -l gpadmin -c \"ssh $h 'mkdir -p $B'\""
done
sh_in "/bin/chown -R gpadmin:gpadmin $B"
expect_eq "gpbackup version" "gpbackup version 1.30.5" "$(sh_in "runuser -l gpadmin -c 'gpbackup --version'")"
out=$(sh_in "runuser -l gpadmin -c 'gpbackup --dbname road --backup-dir $B --compression-level 1 --leaf-partition-data'")
metadata=$(grep "Metadata will be written to" <<<"$out" | sed 's/.*written to //')
M=$(dirname "$metadata"); T=$(basename "$M")
list="$B.tqfd.list"
entries=("   $M : $T")

# Segment names through gpssh, segment copies through rsync.
for h in $hosts; do
    names=$(sh_in "runuser -l gpadmin -c \"gpssh -h $h -e 'ls -la $B'\" | grep gpadmin | awk '{print \$10}'" | grep gpseg | sed 's/.$//')
    [ -n "$names" ] || fail "no segment directories on $h"
    for n in $names; do
        sh_in "runuser -l gpadmin -c \"/usr/bin/rsync -az $h:$B/$n/backups/${T:0:8}/$T $B/${h}___tq___$n\""
        entries+=("   $B/${h}___tq___$n : ${h}___tq___$n")
    done
done
expect_eq "file list entries" 5 "${#entries[@]}"
{ echo "TQFD file list:"; printf '%s\n' "${entries[@]}" | LC_ALL=C sort; } >"$(info backup_area_mdw)/road_$$/arch1.tqfd.list"

meta="$op/arch1.snap_dir/arch1.meta"
out=$(sh_in "cd / && /opt/telvinor/bin/tqfd -a sha2 -2  -b 16384 -c $list -x /opt/telvinor/keys/master-key,/opt/telvinor/keys/secret-key.pem -z None -M road_media -N arch1 -T 71 -s /opt/telvinor/var/tasks//task_secret_71 -m $meta 2>&1")
grep -q '^Transferred: ' <<<"$out" || fail "archiver backup: $out"

# Release: the backup directory goes on every host.
sh_in "rm -rf $B $list"
for h in $hosts; do sh_in "runuser -l gpadmin -c \"ssh $h 'rm -rf $B'\""; done
as_gpadmin "dropdb road"

# Restore: unpack into the date directory, push the segment copies back.
R=$(dirname "$M")
sh_in "mkdir -p $R && /bin/chown -R gpadmin:gpadmin $B"
out=$(sh_in "/opt/telvinor/bin/tqfd -a sha2 -2  -b 16384 -R 9001 -M road_media -T 71 -s /opt/telvinor/var/tasks//task_secret_71 -m ${meta//./\\.} -d ${R//./\\.} 2>&1")
grep -q '^Unpacked: ' <<<"$out" || fail "archiver restore: $out"
for entry in $(in_env ls "$R" | grep ___tq___); do
    h=${entry%%___tq___*} seg=${entry#*___tq___}
    parent="$B/$seg/backups/${T:0:8}"
    sh_in "runuser -l gpadmin -c \"ssh $h 'test -d $parent/$T'\"" && fail "$parent/$T already on $h"
    sh_in "runuser -l gpadmin -c \"ssh $h 'mkdir -p $parent'\""
    sh_in "runuser -l gpadmin -c \"/usr/bin/rsync -az $R/$entry/$T $h:$parent/\""
    sh_in "rm -rf $R/$entry"
done
out=$(sh_in "runuser -l gpadmin -c 'gprestore --backup-dir $B --timestamp $T --create-db'")
grep -q "Restore completed successfully" <<<"$out" || fail "gprestore: $out"
expect_eq "rows after the road" "$before" "$(rows)"
grep -q "^sdw1	rsync --server .* $B/gpseg0/backups/${T:0:8}/\$" "$(info remote_log)" || fail "push back to sdw1 not in the remote log"
echo "road: ok"
