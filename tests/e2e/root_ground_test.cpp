// The ground under the backup directory: the operation directory (-d) of a
// backup, a restore and an apply-replica, and the folder that holds a
// record's backup directory, must be such that nobody but root can change
// them or the folders above them. gpadmin works beside root on the master:
// where it can write, it can swap a folder root acts in for a link.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "cluster_support.h"
#include "operation_dir_test.h"

namespace {

namespace fs = boost::filesystem;
using e2e::Cluster;
using e2e::Knob;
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

    // A run of the program under a shell's umask, started as the client
    // daemon starts it.
    static std::vector<std::string> under_umask(const std::string& mask, const std::vector<std::string>& args)
    {
        std::vector<std::string> argv = Cluster::program_argv(args);
        std::string line = "umask " + mask + " && exec";
        for (std::size_t i = 3; i < argv.size(); ++i)
            line += " " + e2e::sh_quote(argv[i]);
        argv.resize(3);
        argv.insert(argv.end(), {"/bin/sh", "-c", line});
        return argv;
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
// link it can change, or through root's link standing where gpadmin writes,
// as in the sticky backup area): such a -d is refused before anything is
// made, with the folder named, and gpadmin's link at the list file's name,
// or root's list file where a link leads, is never written through; sound
// grounds (a sticky parent, root's link in root's folder) still back up.
TEST_F(RootGroundTest, BackupOperationDirectoryTable)
{
    const std::string op = op_in();
    const std::string victim = op_out() + "/victim";
    const std::string plant = "runuser -u gpadmin -- ln -s " + e2e::sh_quote(op + "/victim") + " ";
    // Root's link in the sticky area itself, beside the test's folder, to a
    // folder only root may enter that holds a list file of that name.
    const std::string area_link = Cluster::info("backup_area") + "/" + op_ + ".link";
    const std::string area_link_out = Cluster::info("backup_area_mdw") + "/" + op_ + ".link";
    const std::string root_only_list = op_out() + "/root_only/a.tqfd.list";
    struct Case {
        const char* name;
        std::string setup;    // shell line run as root in the master's view
        std::string dir;      // the -d
        std::string problem;  // empty: the backup is accepted
        std::string look{};   // where -d leads, from outside; empty: below the test's folder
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
        {"link_of_root_in_sticky_area",
         "mkdir -m 0700 " + op + "/root_only && ln -sfn " + op + "/root_only " + area_link, area_link,
         "'" + area_link + "' is a link in a folder others can write", op_out() + "/root_only"},
        {"sticky_parent", "mkdir -m 1777 " + op + "/t && mkdir " + op + "/t/d", op + "/t/d", ""},
        {"link_of_root", "mkdir " + op + "/r && ln -s r " + op + "/rl", op + "/rl", ""},
    };
    e2e::write_secret(victim);
    for (const auto& c : cases) {
        shell(c.setup);
        if (!c.look.empty())
            e2e::write_secret(root_only_list);
        const std::string dir_out = c.look.empty() ? op_out() + c.dir.substr(op.size()) : c.look;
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
    e2e::expect_secret_untouched(root_only_list, "the list file where root's link leads");
    boost::system::error_code ec;
    fs::remove(area_link_out, ec);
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
// record: its snapshot file consumed). A -d reached through root's link in
// the sticky backup area is refused as well. The archiver never runs.
TEST_F(RootGroundTest, RestoreGroundTable)
{
    const std::string op = op_in();
    shell("mkdir " + op + "/bk " + op + "/rs && mkdir -m 0777 " + op + "/open");
    ASSERT_EQ(0, backup(op + "/bk", "full").exit_status);
    const std::string area_link = Cluster::info("backup_area") + "/" + op_ + ".link";
    const std::string area_link_out = Cluster::info("backup_area_mdw") + "/" + op_ + ".link";
    struct Case {
        const char* name;
        std::string operation;  // -r or -R
        std::string dir;        // the -d, which gets the snapshot file
        std::string setup;      // shell line run before the run
        std::string error;
        bool record_read;       // the snapshot file was unpacked and consumed
        std::string look{};     // where -d leads, from outside; empty: below the test's folder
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
        {"restore_through_root_link_in_sticky_area", "-r", area_link,
         "mkdir -m 0700 " + op + "/root_only && ln -sfn " + op + "/root_only " + area_link,
         std::string(kGroundSig) + ": unsafe operation directory '" + area_link + "': '" + area_link +
             "' is a link in a folder others can write",
         false, op_out() + "/root_only"},
        {"backup_dir_in_open_folder", "-r", op + "/rs", bk_open,
         std::string(kBeforeSig) + ": unsafe folder '" + op + "/bk' above the backup directory '" + op +
             "/bk/full': '" + op + "/bk' is writable by others", true},
        {"backup_dir_in_folder_of_gpadmin", "-r", op + "/rs", bk_gpadmin,
         std::string(kBeforeSig) + ": unsafe folder '" + op + "/bk' above the backup directory '" + op +
             "/bk/full': '" + op + "/bk' is not root's", true},
    };
    for (const auto& c : cases) {
        shell(c.setup);
        const std::string dir_out = c.look.empty() ? op_out() + c.dir.substr(op.size()) : c.look;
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
    boost::system::error_code ec;
    fs::remove(area_link_out, ec);
}

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// A mode as ls and chmod write it.
std::string octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// Each path below dir (not below `skipped`) that group or others can write.
std::vector<std::string> writable_by_others(const std::string& dir, const std::string& skipped)
{
    std::vector<std::string> open;
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().string() == skipped) {
            it.disable_recursion_pending();
            continue;
        }
        if ((mode_of(it->path().string()) & (S_IWGRP | S_IWOTH)) != 0)
            open.push_back(it->path().string());
    }
    return open;
}

// Guards against what root makes in the operation directory coming out as
// open as the caller's umask: a signed full backup run under umask 000 makes
// its snapshot directory, leveldb folder, list file, record and yaml copies
// with the modes they have under 022 (looked at while the archiver runs),
// the archiver's signature 0644 and the snapshot file root's alone, and
// nothing there (the backup directory aside) that group or others can write.
TEST_F(RootGroundTest, CallersUmaskOpensNothingRootMakes)
{
    const std::string op = op_in();
    const std::string out = op_out();
    std::optional<Knob> hold;
    hold.emplace("hold_tqfd", op + "/um.tqfd.list");
    LogTail calls(Cluster::call_log_path());
    e2e::Child child(under_umask("000", {"-1", "-b", kDb, "-d", op, "-n", "um", "-m", "media1", "-T", "7", "--dgst"}));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (tool_calls(calls, "tqfd", op).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(tool_calls(calls, "tqfd", op).empty()) << child.result().out << child.result().err;

    std::map<std::string, mode_t> expected = {
        {"um.snap_dir", 0755}, {"um.snap_dir/leveldb", 0755}, {"um.snap_dir/greenplum.snap", 0644},
        {"um.tqfd.list", 0644},
    };
    std::size_t yaml_files = 0;
    for (const auto& name : entries_of(out + "/um.snap_dir")) {
        if (fs::path(name).extension() == ".yaml") {
            expected["um.snap_dir/" + name] = 0644;
            ++yaml_files;
        }
    }
    EXPECT_EQ(2u, yaml_files);
    for (const auto& [name, mode] : expected)
        EXPECT_EQ(octal(mode), octal(mode_of(out + "/" + name))) << name;
    EXPECT_EQ(std::vector<std::string>{}, writable_by_others(out, out + "/um"));

    hold.reset();
    ASSERT_TRUE(child.wait_for(std::chrono::seconds(90)));
    EXPECT_EQ(0, child.result().exit_status) << child.result().out << child.result().err;
    EXPECT_EQ((std::set<std::string>{"um.snap", "um.signature"}), entries_of(out));
    EXPECT_EQ("0600", octal(mode_of(out + "/um.snap")));
    EXPECT_EQ("0644", octal(mode_of(out + "/um.signature")));
}

} // namespace
