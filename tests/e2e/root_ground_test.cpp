// The ground under the backup directory: the operation directory (-d) of a
// backup, a restore and an apply-replica, and the folder that holds a
// record's backup directory, must be such that nobody but root can change
// them or the folders above them. gpadmin works beside root on the master:
// where it can write, it can swap a folder root acts in for a link.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "cluster_support.h"
#include "operation_dir_test.h"

namespace {

namespace fs = boost::filesystem;
using e2e::Cluster;
using e2e::LogTail;
using e2e::contains;
using e2e::entries_of;
using e2e::tool_calls;

const char* const kGroundSig = "bool TqModuleUniversal::check_operation_directory_ground()";
const char* const kPrepareSig = "virtual bool TqModuleGreenPlum::prepare_resource_before_backup(const bool&)";
const char* const kBeforeSig = "virtual bool TqModuleGreenPlum::before_restore()";
const char* const kSegmentHosts[] = {"sdw1", "sdw2"};
const char* const kDb = "gprg_db";

class RootGroundTest : public e2e::OperationDirTest {
protected:
    RootGroundTest() : OperationDirTest("gprg_") {}

    static void SetUpTestSuite()
    {
        OperationDirTest::SetUpTestSuite();
        Cluster::run_gpadmin(std::string("dropdb --if-exists ") + kDb);
        ASSERT_EQ(0, Cluster::run_gpadmin(std::string("createdb -T demo ") + kDb).exit_status);
    }

    static void TearDownTestSuite() { Cluster::run_gpadmin(std::string("dropdb --if-exists ") + kDb); }

    // Runs a shell line as root on the master; the test stops when it fails.
    static void shell(const std::string& line)
    {
        const e2e::RunResult r = Cluster::run_shell(line);
        ASSERT_EQ(0, r.exit_status) << line << "\n" << r.out << r.err;
    }

    e2e::RunResult backup(const std::string& dir, const std::string& name, const std::string& reference = "") const
    {
        std::vector<std::string> a{reference.empty() ? "-1" : "-2", "-b", kDb, "-d", dir, "-n", name,
                                   "-m", "media1", "-T", "7"};
        if (!reference.empty()) {
            a.push_back("-s");
            a.push_back(reference);
        }
        return Cluster::run_program(a);
    }

    // Nothing below the test's operation directory on the segment hosts.
    void expect_nothing_on_segment_hosts(const std::string& context) const
    {
        for (const char* host : kSegmentHosts)
            EXPECT_TRUE(entries_of(op_out(host)).empty()) << context << " on " << host;
    }

    // Every path below the test's operation directory on the segment hosts.
    std::set<std::string> segment_hosts_tree() const
    {
        std::set<std::string> paths;
        for (const char* host : kSegmentHosts) {
            boost::system::error_code ec;
            for (fs::recursive_directory_iterator it(op_out(host), ec), end; !ec && it != end; it.increment(ec))
                paths.insert(it->path().string());
        }
        return paths;
    }
};

// Guards against a backup making, writing and removing files by name in an
// operation directory that gpadmin can change (or reach through a folder or
// link it can change): such a -d is refused before anything is made, with the
// folder named, and gpadmin's link at the list file's name is never written
// through; sound grounds (a sticky parent, root's link) still back up.
TEST_F(RootGroundTest, BackupOperationDirectoryTable)
{
    const std::string op = op_in();
    const std::string victim = op_out() + "/victim";
    const std::string plant = "runuser -u gpadmin -- ln -s " + e2e::sh_quote(op + "/victim") + " ";
    struct Case {
        const char* name;
        std::string setup;    // shell line run as root in the master's view
        std::string dir;      // the -d
        std::string problem;  // empty: the backup is accepted
    };
    const std::vector<Case> cases = {
        {"dir_of_gpadmin",
         "mkdir " + op + "/g && chown gpadmin:gpadmin " + op + "/g && " + plant + op + "/g/a.tqfd.list",
         op + "/g", "'" + op + "/g' is not root's"},
        {"dir_open_to_all", "mkdir -m 0777 " + op + "/o && " + plant + op + "/o/a.tqfd.list", op + "/o",
         "'" + op + "/o' is writable by others"},
        {"parent_open_without_sticky", "mkdir -m 0777 " + op + "/p && mkdir " + op + "/p/d", op + "/p/d",
         "'" + op + "/p' is writable by others and has no sticky bit"},
        {"parent_of_gpadmin", "mkdir -p " + op + "/q/d && chown gpadmin:gpadmin " + op + "/q", op + "/q/d",
         "'" + op + "/q' is not root's"},
        {"link_of_gpadmin",
         "mkdir -m 1777 " + op + "/s && mkdir " + op + "/real && runuser -u gpadmin -- ln -s " + op + "/real " +
             op + "/s/l",
         op + "/s/l", "'" + op + "/s/l' is a link that is not root's"},
        {"sticky_parent", "mkdir -m 1777 " + op + "/t && mkdir " + op + "/t/d", op + "/t/d", ""},
        {"link_of_root", "mkdir " + op + "/r && ln -s r " + op + "/rl", op + "/rl", ""},
    };
    e2e::write_secret(victim);
    for (const auto& c : cases) {
        shell(c.setup);
        const std::string dir_out = op_out() + c.dir.substr(op.size());
        const std::set<std::string> before = entries_of(dir_out);
        LogTail log(Cluster::log_path());
        LogTail calls(Cluster::call_log_path());
        const e2e::RunResult r = backup(c.dir, "a");
        if (c.problem.empty()) {
            EXPECT_EQ(0, r.exit_status) << c.name << "\n" << r.out << r.err << log.text();
            EXPECT_TRUE(fs::is_regular_file(dir_out + "/a.snap")) << c.name;
            continue;
        }
        EXPECT_EQ(6, r.exit_status) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ((std::vector<std::string>{std::string(kGroundSig) + ": unsafe operation directory '" + c.dir +
                                            "': " + c.problem}),
                  log.messages("Error"))
            << c.name << "\n" << log.text();
        EXPECT_EQ(before, entries_of(dir_out)) << c.name << ": something was made or removed";
        EXPECT_EQ("", calls.text()) << c.name << ": a tool ran";
        expect_nothing_on_segment_hosts(c.name);
    }
    EXPECT_EQ("root only\n", e2e::read_file(victim));
}

// Guards against an incremental backup working in the chain's backup
// directory when the folder that holds it (the full backup's -d, not this
// run's) has become writable by others since: refused before anything is
// made, with that folder named.
TEST_F(RootGroundTest, IncrementalBackupChecksTheFolderAboveTheChain)
{
    const std::string op = op_in();
    shell("mkdir " + op + "/full " + op + "/inc");
    ASSERT_EQ(0, backup(op + "/full", "base").exit_status);
    shell("cp " + op + "/full/base.snap " + op + "/inc/base.snap && chmod 0777 " + op + "/full");
    const std::set<std::string> on_segment_hosts = segment_hosts_tree();
    LogTail log(Cluster::log_path());
    LogTail calls(Cluster::call_log_path());
    const e2e::RunResult r = backup(op + "/inc", "next", op + "/inc/base.snap");
    EXPECT_EQ(6, r.exit_status) << r.out << r.err;
    EXPECT_TRUE(contains(log.messages("Error"), std::string(kPrepareSig) + ": unsafe folder '" + op +
                                                    "/full' above the backup directory '" + op +
                                                    "/full/base': '" + op + "/full' is writable by others"))
        << log.text();
    EXPECT_TRUE(tool_calls(calls, "gpbackup").empty());
    EXPECT_EQ((std::set<std::string>{"base.snap"}), entries_of(op_out() + "/full"));
    EXPECT_EQ(on_segment_hosts, segment_hosts_tree());
}

// Guards against a restore or an apply-replica unpacking into, and removing
// in, an operation directory that gpadmin can change (refused before the
// snapshot file is touched), and against a restore acting in a backup
// directory whose folder gpadmin can change, which it could swap for a link
// once root took it back (refused once the record names it, as any refused
// record: its snapshot file consumed). The archiver never runs.
TEST_F(RootGroundTest, RestoreGroundTable)
{
    const std::string op = op_in();
    shell("mkdir " + op + "/bk " + op + "/rs && mkdir -m 0777 " + op + "/open");
    ASSERT_EQ(0, backup(op + "/bk", "full").exit_status);
    struct Case {
        const char* name;
        std::string operation;  // -r or -R
        std::string dir;        // the -d, which gets the snapshot file
        std::string setup;      // shell line run before the run
        std::string error;
        bool record_read;       // the snapshot file was unpacked and consumed
    };
    const std::string bk_open = "chmod 0777 " + op + "/bk";
    const std::string bk_gpadmin = "chmod 0755 " + op + "/bk && chown gpadmin:gpadmin " + op + "/bk";
    const std::vector<Case> cases = {
        {"restore_into_open_dir", "-r", op + "/open", "true",
         std::string(kGroundSig) + ": unsafe operation directory '" + op + "/open': '" + op +
             "/open' is writable by others", false},
        {"apply_replica_into_open_dir", "-R", op + "/open", "true",
         std::string(kGroundSig) + ": unsafe operation directory '" + op + "/open': '" + op +
             "/open' is writable by others", false},
        {"backup_dir_in_open_folder", "-r", op + "/rs", bk_open,
         std::string(kBeforeSig) + ": unsafe folder '" + op + "/bk' above the backup directory '" + op +
             "/bk/full': '" + op + "/bk' is writable by others", true},
        {"backup_dir_in_folder_of_gpadmin", "-r", op + "/rs", bk_gpadmin,
         std::string(kBeforeSig) + ": unsafe folder '" + op + "/bk' above the backup directory '" + op +
             "/bk/full': '" + op + "/bk' is not root's", true},
    };
    for (const auto& c : cases) {
        shell(c.setup);
        const std::string dir_out = op_out() + c.dir.substr(op.size());
        fs::copy_file(op_out() + "/bk/full.snap", dir_out + "/full.snap", fs::copy_options::overwrite_existing);
        const std::string snapshot = e2e::read_file(dir_out + "/full.snap");
        std::set<std::string> before = entries_of(dir_out);
        std::vector<std::string> a{c.operation, "9001", "-M", c.dir + "/full.snap", "-d", c.dir,
                                   "-m", "media1", "-T", "7"};
        if (c.operation == "-r") {
            a.push_back("-e");
            a.push_back("last:true");
        }
        LogTail log(Cluster::log_path());
        LogTail calls(Cluster::call_log_path());
        const e2e::RunResult r = Cluster::run_program(a);
        EXPECT_EQ(7, r.exit_status) << c.name << "\n" << r.out << r.err << log.text();
        EXPECT_TRUE(contains(log.messages("Error"), c.error)) << c.name << "\n" << log.text();
        EXPECT_TRUE(tool_calls(calls, "tqfd").empty()) << c.name;
        EXPECT_TRUE(tool_calls(calls, "gprestore").empty()) << c.name;
        if (c.record_read)
            before.erase("full.snap");
        else
            EXPECT_EQ(snapshot, e2e::read_file(dir_out + "/full.snap")) << c.name;
        EXPECT_EQ(before, entries_of(dir_out)) << c.name << ": something was made or removed";
        EXPECT_EQ((std::set<std::string>{"full.snap"}), entries_of(op_out() + "/bk")) << c.name;
    }
}

} // namespace
