#!/usr/bin/env bash
# The hosts of the environment: separate backup areas, the remote log, root
# logins, gpadmin's silent profile, the node name, the private root.
. "$(dirname "$0")/lib.sh"

name="isolation_$$"
trap 'in_env rm -f "$area/$name"; for h in sdw1 sdw2; do as_gpadmin "ssh $h rm -f $area/$name" || true; done' EXIT

# A file written through ssh sdw1 exists only in sdw1's backup area.
as_gpadmin "ssh sdw1 'echo on-sdw1 > $area/$name'"
[ -f "$(info backup_area_sdw1)/$name" ] || fail "file not in sdw1's area"
[ ! -e "$(info backup_area_sdw2)/$name" ] || fail "file written on sdw1 is visible on sdw2"
[ ! -e "$(info backup_area_mdw)/$name" ] || fail "file written on sdw1 is visible on the master"
as_gpadmin "ssh sdw2 'test ! -e $area/$name'" || fail "sdw2 sees sdw1's file"
in_env test ! -e "$area/$name" || fail "the master sees sdw1's file"
expect_eq "content seen on sdw1" on-sdw1 "$(as_gpadmin "ssh sdw1 cat $area/$name")"

# Every remote command is logged as host, tab, command.
grep -qxF "sdw1	echo on-sdw1 > $area/$name" "$(info remote_log)" || fail "remote command not logged"

# Each host answers with its own name; the master's node name resolves to
# the address the database listens on.
for h in sdw1 sdw2 bkp1; do expect_eq "hostname of $h" "$h" "$(as_gpadmin "ssh $h hostname")"; done
expect_eq "node name" mdw "$(in_env uname -n)"
expect_eq "node name address" 127.0.0.1 "$(in_env getent hosts "$(in_env uname -n)" | awk '{print $1}')"
expect_eq "createdb on the node name" ok "$(as_gpadmin 'createdb -h $(uname -n) -p 5432 iso_probe && dropdb iso_probe && echo ok')"

# The login profile prints nothing and puts the stand-in tools first.
expect_eq "profile output" "" "$(in_env runuser -l gpadmin -c true 2>&1)"
expect_eq "gpconfig on PATH" "$state/bin/gpconfig" "$(as_gpadmin 'command -v gpconfig')"

# root reaches the remote archiver host, which has its own private root.
expect_eq "root on bkp1" root "$(in_env ssh root@bkp1 id -un)"
expect_eq "ssh -q -l root" bkp1 "$(in_env /usr/bin/ssh -q -l root bkp1 hostname)"
in_env ssh root@bkp1 'test -x /opt/telvinor/bin/tqfd' || fail "no archiver on bkp1"
in_env ssh root@bkp1 'touch /opt/telvinor/var/tasks/probe'
[ -f "$(info root_bkp1)/var/tasks/probe" ] || fail "bkp1's /opt/telvinor is not its private root"
[ ! -e "$(info root)/var/tasks/probe" ] || fail "bkp1 shares the master's private root"
rm -f "$(info root_bkp1)/var/tasks/probe"
# scp both ways, as the remote archiver road copies its files
in_env sh -c 'echo copied >/opt/telvinor/var/tasks/scp_probe && /usr/bin/scp /opt/telvinor/var/tasks/scp_probe root@bkp1:/opt/telvinor/var/tasks/scp_probe'
expect_eq "scp to bkp1" copied "$(cat "$(info root_bkp1)/var/tasks/scp_probe")"
in_env sh -c "/usr/bin/scp root@bkp1:/opt/telvinor/var/tasks/scp_probe $area/scp_back_$$"
expect_eq "scp from bkp1" copied "$(cat "$(info backup_area_mdw)/scp_back_$$")"
rm -f "$(info root_bkp1)/var/tasks/scp_probe" "$(info root)/var/tasks/scp_probe" "$(info backup_area_mdw)/scp_back_$$"

# The master's fixed root is the private scratch folder, never the machine's.
for d in etc log var/tasks keys bin; do in_env test -d "/opt/telvinor/$d" || fail "/opt/telvinor/$d missing"; done
in_env touch /opt/telvinor/var/tasks/task_secret_probe
[ -f "$(info root)/var/tasks/task_secret_probe" ] || fail "/opt/telvinor inside is not the root info names"
rm -f "$(info root)/var/tasks/task_secret_probe"
[ ! -e /opt/telvinor/var/tasks/task_secret_probe ] || fail "the machine's /opt/telvinor was touched"

# run passes the exit status and standard input through.
expect_status "exit status through run" 7 in_env sh -c 'exit 7'
expect_eq "stdin through run" piped "$(echo piped | in_env cat)"

# The database: connection database and sample data.
expect_eq "connection database" adcc "$(as_gpadmin "psql -X -tAc 'SELECT current_database()' -d adcc")"
expect_eq "demo rows" 200 "$(as_gpadmin "psql -X -tAc 'SELECT count(*) FROM customers' -d demo")"
echo "hosts: ok"
