#!/usr/bin/env bash
# Output formats of gpconfig, gpstate, gpssh and gpbackup where the module
# parses them, the knobs that change them, the call log, and the option
# combinations gpbackup refuses.
. "$(dirname "$0")/lib.sh"

knobs=(gp_server_version adcc_db fail_gpconfig fail_gpconfig_adcc_db gpbackup_version gpbackup_no_metadata_line
       unreadable_segment sleep_gpstate fail_gpbackup_backup gpstate_extra_host gpstate_no_segments gpbackup_no_yaml
       hold_ssh)
trap 'clear_knobs "${knobs[@]}"; in_env rm -rf "$area/tools_$$"' EXIT

# gpconfig: four lines, two blanks after "Master", the version in the
# fourth blank-separated field of the third line.
expected=$'Values on all segments are consistent\nGUC          : gp_server_version\nMaster  value: 6.22.1\nSegment value: 6.22.1'
expect_eq "gpconfig layout" "$expected" "$(as_gpadmin 'gpconfig -s gp_server_version')"
"$cluster" knob gp_server_version 7.0.0
expect_eq "gpconfig version knob" "7.0.0" "$(as_gpadmin 'gpconfig -s gp_server_version' | sed -n 3p | cut -d' ' -f4)"
expect_eq "connection database" "Master  value: adcc" "$(as_gpadmin 'gpconfig -s adcc.db' | sed -n 3p)"
"$cluster" knob adcc_db other
expect_eq "connection database knob" "Master  value: other" "$(as_gpadmin 'gpconfig -s adcc.db' | sed -n 3p)"
"$cluster" knob fail_gpconfig 3
expect_status "fail_gpconfig" 3 as_gpadmin 'gpconfig -s gp_server_version'
clear_knobs fail_gpconfig
# one setting can fail alone: the version probe still answers
"$cluster" knob fail_gpconfig_adcc_db 4
expect_status "fail_gpconfig_adcc_db" 4 as_gpadmin 'gpconfig -s adcc.db'
expect_status "other settings still answer" 0 as_gpadmin 'gpconfig -s gp_server_version'
clear_knobs fail_gpconfig_adcc_db

# Every call is logged as tool, tab, arguments joined by blanks.
grep -qxF "gpconfig	-s adcc.db" "$(info call_log)" || fail "gpconfig call not logged"

# gpstate: the module's pipeline yields each segment host once.
hosts=$(as_gpadmin "gpstate -s" | grep Hostname | awk '{print $5}' | sort | uniq)
expect_eq "segment hosts" $'sdw1\nsdw2' "$hosts"
raw=$(as_gpadmin "gpstate -s" | grep Hostname | awk '{print $5}' | tr '\n' ' ')
[ "$raw" != "sdw1 sdw1 sdw1 sdw1 sdw2 sdw2 sdw2 sdw2 " ] || fail "gpstate lists hosts in order: $raw"
expect_eq "Hostname lines" 8 "$(as_gpadmin "gpstate -s" | grep -c Hostname)"
"$cluster" knob sleep_gpstate 1
start=$(date +%s); as_gpadmin "gpstate -s" >/dev/null; end=$(date +%s)
[ $((end - start)) -ge 1 ] || fail "sleep_gpstate not honoured"
clear_knobs sleep_gpstate
"$cluster" knob gpstate_extra_host bkp1
hosts=$(as_gpadmin "gpstate -s" | grep Hostname | awk '{print $5}' | sort | uniq)
expect_eq "extra host listed" $'bkp1\nsdw1\nsdw2' "$hosts"
clear_knobs gpstate_extra_host
"$cluster" knob gpstate_no_segments 1
expect_eq "no segment lines" 0 "$(as_gpadmin "gpstate -s" | grep -c Hostname || true)"
clear_knobs gpstate_no_segments

# gpssh: the echo line, then every output line as [HOST] line CR LF; the
# module's pipeline finds the segment directories.
dir="$area/tools_$$"
as_gpadmin "ssh sdw1 'mkdir -p $dir/gpseg0 $dir/gpseg1'"
out=$(as_gpadmin "gpssh -h sdw1 -e 'ls -la $dir'" | od -An -c | tr -s ' \n' ' ')
first=$(as_gpadmin "gpssh -h sdw1 -e 'ls -la $dir'" | head -1)
expect_eq "gpssh echo line" "[sdw1] ls -la $dir" "$first"
grep -q 'g p s e g 0 \\r \\n' <<<"$out" || fail "gpssh output lines do not end in CR LF: $out"
names=$(as_gpadmin "gpssh -h sdw1 -e 'ls -la $dir'" | grep gpadmin | awk '{print $10}' | grep gpseg | sed 's/.$//')
expect_eq "segment names through gpssh" $'gpseg0\ngpseg1' "$names"
as_gpadmin "ssh sdw1 'rm -rf $dir'"

# hold_ssh: gpadmin's ssh on the master whose arguments hold the knob's text
# logs its call and waits until the knob goes; any other passes.
"$cluster" knob hold_ssh "held_$$"
expect_eq "ssh without the mark passes" ok "$(as_gpadmin "ssh sdw1 echo ok")"
as_gpadmin "ssh sdw1 echo held_$$" >/dev/null &
held=$!
for _ in $(seq 1500); do
    grep -qxF "ssh	sdw1 echo held_$$" "$(info call_log)" && break
    sleep 0.02
done
grep -qxF "ssh	sdw1 echo held_$$" "$(info call_log)" || fail "held ssh call not logged"
kill -0 "$held" 2>/dev/null || fail "hold_ssh did not hold the call"
clear_knobs hold_ssh
wait "$held" || fail "the held ssh failed once the knob went"

# gpbackup --version and its knob.
expect_eq "gpbackup version" "gpbackup version 1.30.5" "$(as_gpadmin 'gpbackup --version')"
"$cluster" knob gpbackup_version 1.25.9
expect_eq "gpbackup version knob" "gpbackup version 1.25.9" "$(as_gpadmin 'gpbackup --version')"
# the backup run can fail while the version probe answers
"$cluster" knob fail_gpbackup_backup 5
expect_status "fail_gpbackup_backup" 5 as_gpadmin "gpbackup --dbname demo --backup-dir $dir"
expect_status "version with fail_gpbackup_backup" 0 as_gpadmin 'gpbackup --version'
clear_knobs fail_gpbackup_backup

# Option combinations gpbackup refuses (each with its message).
in_env install -d -o gpadmin -g gpadmin "$dir"
cases=0
while IFS='|' read -r args message <&3; do
    cases=$((cases + 1))
    out=$(as_gpadmin "gpbackup --dbname demo --backup-dir $dir $args" 2>&1) && fail "gpbackup $args succeeded"
    grep -qF -- "$message" <<<"$out" || fail "gpbackup $args: expected '$message' in: $out"
done 3<<'EOF_CASES'
--data-only --metadata-only|The following flags may not be specified together: data-only, metadata-only
--metadata-only --incremental --leaf-partition-data|The following flags may not be specified together: metadata-only, incremental
--exclude-table-file /dev/null --leaf-partition-data|The following flags may not be specified together: exclude-table-file, leaf-partition-data
--jobs 4 --metadata-only|The following flags may not be specified together: jobs, metadata-only
--incremental --from-timestamp 20200101000000|--leaf-partition-data must be specified with --incremental
--incremental --leaf-partition-data --from-timestamp 20200101000000|no such file or directory
--compression-type lz4|Invalid compression type lz4
--no-such-flag|unknown flag: --no-such-flag
EOF_CASES
expect_eq "cases run" 8 "$cases"
out=$(as_gpadmin "gpbackup --dbname nosuchdb --backup-dir $dir" 2>&1) && fail "backup of a missing database succeeded"
grep -q 'database "nosuchdb" does not exist' <<<"$out" || fail "missing database not reported: $out"

# The metadata line can be left out; a segment's data can be made unreadable.
"$cluster" knob gpbackup_no_metadata_line 1
"$cluster" knob unreadable_segment 2
out=$(as_gpadmin "gpbackup --dbname demo --backup-dir $dir --metadata-only")
! grep -q "Metadata will be written to" <<<"$out" || fail "metadata line printed despite the knob"
clear_knobs gpbackup_no_metadata_line
"$cluster" knob gpbackup_no_yaml 1
out=$(as_gpadmin "gpbackup --dbname demo --backup-dir $dir --metadata-only")
ts=$(sed -n 's/.*Backup Timestamp = \([0-9]\{14\}\)$/\1/p' <<<"$out")
[ -f "$(info backup_area_mdw)/tools_$$/gpseg-1/backups/${ts:0:8}/$ts/gpbackup_${ts}_metadata.sql" ] || fail "no metadata file"
[ ! -e "$(info backup_area_mdw)/tools_$$/gpseg-1/backups/${ts:0:8}/$ts/gpbackup_${ts}_toc.yaml" ] || fail "toc written despite the knob"
clear_knobs gpbackup_no_yaml
out=$(as_gpadmin "gpbackup --dbname demo --backup-dir $dir --no-compression --leaf-partition-data")
ts=$(sed -n 's/.*Backup Timestamp = \([0-9]\{14\}\)$/\1/p' <<<"$out")
seg2="$dir/gpseg2/backups/${ts:0:8}/$ts"
as_gpadmin "rsync -az sdw2:$seg2 $dir/copy2" 2>/dev/null && fail "rsync read the unreadable segment"
as_gpadmin "rsync -az sdw1:$dir/gpseg1/backups/${ts:0:8}/$ts $dir/copy1" || fail "rsync of a readable segment failed"
as_gpadmin "ssh sdw1 'rm -rf $dir'; ssh sdw2 'rm -rf $dir'"
echo "tools: ok"
