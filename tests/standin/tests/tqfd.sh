#!/usr/bin/env bash
# The archiver stand-in: the framework's command lines are accepted, anything
# else is refused; entries come back by name with owners and modes; the meta
# file leads restore and listing to the archive; exit statuses follow knobs.
. "$(dirname "$0")/lib.sh"

dir="$area/tqfd_$$"
root=$(info root)
knobs=(tqfd_exit tqfd_verify_exit tqfd_list_exit fail_tqfd sleep_tqfd)
trap 'clear_knobs "${knobs[@]}"; in_env rm -rf "$dir"; rm -f "$root/var/tasks/task_secret_77"; rm -rf "$(info media)/srv1"' EXIT
echo secret >"$root/var/tasks/task_secret_77"

in_env sh -c "mkdir -p $dir/src/master/sub $dir/src/seg $dir/snap $dir/rest &&
    echo meta >$dir/src/master/sub/a.sql && chown gpadmin:gpadmin $dir/src/master/sub/a.sql && chmod 640 $dir/src/master/sub/a.sql &&
    printf 'x\ty\n' >$dir/src/seg/data.gz && chmod 604 $dir/src/seg/data.gz &&
    printf 'TQFD file list:\n   $dir/src/master : 20260101000000\n   $dir/src/seg : sdw1___tq___gpseg0\n' >$dir/list"

head="cd / && /opt/telvinor/bin/tqfd -a sha2 -2  -b 16384"
keys="-x /opt/telvinor/keys/master-key,/opt/telvinor/keys/secret-key.pem"
server="-M srv1 -N arch1 -T 77 -s /opt/telvinor/var/tasks//task_secret_77 -m $dir/snap/arch1.meta"
backup="$head -c $dir/list $keys -z None $server 2>&1"
restore="/opt/telvinor/bin/tqfd -a sha2 -2  -b 16384 -R 1001 -M srv1 -T 77 -s /opt/telvinor/var/tasks//task_secret_77 -m $dir/snap/arch1\\.meta -d $dir/rest 2>&1"

# The framework's backup line: PID first, progress lines, the meta file.
out=$(in_env sh -c "$backup")
expect_eq "first line" "TQFD PID: " "$(head -1 <<<"$out" | cut -c1-10)"
grep -q '^Packed: ' <<<"$out" || fail "no Packed line: $out"
grep -q '^Transferred: ' <<<"$out" || fail "no Transferred line: $out"
grep -qx "key=srv1/arch1" "$(info backup_area_mdw)/tqfd_$$/snap/arch1.meta" || fail "meta file lacks the archive key"
[ -d "$(info media)/srv1/arch1" ] || fail "archive not stored under media/srv1/arch1"
grep -qxF "tqfd	-a sha2 -2 -b 16384 -c $dir/list $keys -z None $server" "$(info call_log)" || fail "tqfd call not logged"

# The restore line puts every entry back under -d by its name.
out=$(in_env sh -c "$restore")
grep -q '^Unpacked: ' <<<"$out" || fail "no Unpacked line: $out"
in_env test -f "$dir/rest/20260101000000/sub/a.sql" || fail "master entry not restored by name"
expect_eq "owner and mode kept" "gpadmin 640" "$(in_env stat -c '%U %a' "$dir/rest/20260101000000/sub/a.sql")"
expect_eq "mode kept" "604" "$(in_env stat -c '%a' "$dir/rest/sdw1___tq___gpseg0/data.gz")"
expect_eq "content kept" $'x\ty' "$(in_env cat "$dir/rest/sdw1___tq___gpseg0/data.gz")"

# Listing finds the archive through the meta file.
out=$(in_env /opt/telvinor/bin/tqfd -l "$dir/snap/arch1.meta" -v 1)
grep -qx "20260101000000/sub/a.sql" <<<"$out" || fail "listing lacks a file: $out"
expect_eq "listing starts with the entries" "20260101000000" "$(head -1 <<<"$out")"
"$cluster" knob tqfd_list_exit 1
expect_status "tqfd_list_exit" 1 in_env /opt/telvinor/bin/tqfd -l "$dir/snap/arch1.meta" -v 1
clear_knobs tqfd_list_exit

# Malformed command lines fail with status 2.
cases=0
while IFS= read -r line <&3; do
    cases=$((cases + 1))
    expect_status "refused: $line" 2 in_env sh -c "$line"
done 3<<EOF_CASES
$head -c $dir/list $keys -z None $server --bogus
$head -c $dir/list $keys -z None $server stray
$head -c $dir/list $keys -z Wrong $server
$head -c $dir/list $keys -z None -M srv1 -N arch1 -T 77 -m $dir/snap/arch1.meta
$head -c $dir/list -z None $server
$head -c $dir/list $keys -z None $server -C kuznyechik
$head -c $dir/list $keys -e worker_parallelism:4, $server
$head -c $dir/list $keys -z None $server -s /nonexistent
/opt/telvinor/bin/tqfd -a sha2 -b 16384 -c $dir/list $keys $server
$restore -z None
/opt/telvinor/bin/tqfd -l $dir/snap/arch1.meta
EOF_CASES
expect_eq "cases run" 11 "$cases"

# A malformed file list or a missing entry path fails with status 1.
in_env sh -c "printf 'TQFD file list:\n$dir/src/seg : x\n' >$dir/badlist"
expect_status "malformed list" 1 in_env sh -c "$head -c $dir/badlist $keys -z None $server"
in_env sh -c "printf 'TQFD file list:\n   $dir/nothing : x\n' >$dir/badlist"
expect_status "missing entry" 1 in_env sh -c "$head -c $dir/badlist $keys -z None $server"

# Exit statuses from knobs.
for s in 0 1 2 100; do
    "$cluster" knob tqfd_exit $s
    expect_status "tqfd_exit $s" $s in_env sh -c "$backup"
done
clear_knobs tqfd_exit
"$cluster" knob fail_tqfd 9
expect_status "fail_tqfd" 9 in_env sh -c "$backup"
clear_knobs fail_tqfd
in_env touch "$dir/sig" "$dir/key"
verify="/opt/telvinor/bin/tqfd -n '$dir/list' -g '$dir/sig' --verify --public-key '$dir/key'"
expect_status "verify" 0 in_env sh -c "$verify"
"$cluster" knob tqfd_verify_exit 1
expect_status "verify knob" 1 in_env sh -c "$verify"

# The archiver runs on the remote host as well.
out=$(in_env ssh -q -l root bkp1 "/opt/telvinor/bin/tqfd -l $dir/nothing.meta -v 1" 2>&1) && fail "listing a missing meta file succeeded"
grep -q "^tqfd: can't read meta file $dir/nothing.meta" <<<"$out" || fail "no archiver on bkp1: $out"
out=$(in_env ssh -q -l root bkp1 "cd / && /opt/telvinor/bin/tqfd -a sha2 -2  -b 16384 -c $dir/list $keys -z None $server 2>&1") &&
    fail "a backup of paths missing on bkp1 succeeded"
grep -q '^TQFD PID: ' <<<"$out" || fail "no pid line from bkp1: $out"
echo "tqfd: ok"
