// The remote backup host, against the stand-in cluster's real sshd on bkp1:
// the archiver stand-in runs there, the files go there with scp, and the
// meta file comes back. No ssh or scp is replaced.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "module/tests/module_test_support.h"

namespace fs = boost::filesystem;
using foundation_test::LogCapture;
using foundation_test::read_file;
using foundation_test::write_file;
using module_test::LocalStorageModule;
using module_test::LogTail;
using module_test::tool_calls;

namespace {

const std::string kSig = "bool TqModuleUniversal::make_backup_remotely()";
const std::string kCleanupSig = "bool TqModuleUniversal::cleanup_remote_host(const string&)";
const std::string kTask = "77";
const std::string kSecret = "/opt/telvinor/var/tasks//task_secret_77";
const std::string kSftp = "/usr/lib/openssh/sftp-server";

// The logger squeezes blanks and line ends of Error, Warning and Debug
// messages; this puts any text into the same form (runs of white space as
// one blank, none at the ends) so that messages compare exactly.
std::string squeezed(const std::string& text)
{
    std::string out;
    bool blank = false;
    for (char c : text) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
            blank = true;
            continue;
        }
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

std::vector<std::string> squeezed(const std::vector<std::string>& texts)
{
    std::vector<std::string> out;
    for (const auto& t : texts)
        out.push_back(squeezed(t));
    return out;
}

std::vector<std::string> files_under(const std::string& dir)
{
    std::vector<std::string> names;
    if (!fs::exists(dir))
        return names;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
        names.push_back(fs::relative(it->path(), dir).string());
    std::sort(names.begin(), names.end());
    return names;
}

class ClusterRemote : public ::testing::Test {
protected:
    void SetUp() override
    {
        remote_log_ = module_test::cluster_info("remote_log");
        call_log_ = module_test::cluster_info("call_log");
        media_ = module_test::cluster_info("media");
        const std::string area = module_test::cluster_info("backup_area");
        bkp1_area_ = module_test::cluster_info("backup_area_bkp1");
        bkp1_root_ = module_test::cluster_info("root_bkp1");
        name_ = "remote_" + std::to_string(::getpid()) + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        op_ = area + "/" + name_;
        // The operation folder exists on both hosts; the data to back up
        // lies on the remote host, at the same path.
        fs::create_directories(op_ + "/" + archive_ + ".snap_dir");
        fs::create_directories(bkp1_area_ + "/" + name_ + "/data");
        write_file(bkp1_area_ + "/" + name_ + "/data/table.csv", "1,one\n2,two\n");
        list_ = op_ + "/" + archive_ + ".list";
        write_file(list_, "TQFD file list:\n   " + op_ + "/data : data\n");
        write_file(kSecret, "remote secret\n");
        remote_log_tail_ = LogTail(remote_log_);
        call_log_tail_ = LogTail(call_log_);
    }
    void TearDown() override
    {
        module_test::cluster_knob("tqfd_exit", "");
        boost::system::error_code ec;
        fs::remove_all(op_, ec);
        fs::remove_all(bkp1_area_ + "/" + name_, ec);
        fs::remove(kSecret, ec);
        fs::remove(bkp1_root_ + "/var/tasks/task_secret_77", ec);
        fs::remove_all(media_ + "/" + media_server_ + "/" + archive_, ec);
    }

    TqModuleOptions options() const
    {
        TqModuleOptions o;
        o.operation = op_backup;
        o.resource = "demo";
        o.resource_list_file = list_;
        o.tmp_operation_directory = op_;
        o.archive_name = archive_;
        o.media_server = media_server_;
        o.task_id = kTask;
        o.remote_host = "bkp1";
        return o;
    }

    // Other users of the cluster may reach the segment hosts meanwhile.
    std::vector<std::string> remote_commands() const { return tool_calls(remote_log_tail_, "bkp1"); }
    // Other users of the cluster may call the archiver meanwhile.
    std::vector<std::string> tqfd_calls() const { return tool_calls(call_log_tail_, "tqfd", op_); }
    std::string meta() const { return op_ + "/" + archive_ + ".snap_dir/" + archive_ + ".meta"; }
    std::string snapshot_dir() const { return op_ + "/" + archive_ + ".snap_dir"; }
    std::string archiver_line(const std::string& extra = "") const
    {
        return "cd / && /opt/telvinor/bin/tqfd -a sha2 -2  -b 16384 -c " + list_ +
               " -x /opt/telvinor/keys/master-key,/opt/telvinor/keys/secret-key.pem -z None -M " + media_server_ +
               " -N " + archive_ + " -T " + kTask + " -s " + kSecret + " -m " + meta() + extra + " 2>&1";
    }
    // What the remote host holds of this task once the road is over.
    std::vector<std::string> left_on_remote() const { return files_under(bkp1_area_ + "/" + name_); }

    std::string remote_log_, call_log_, media_, bkp1_area_, bkp1_root_, name_, op_, list_;
    std::string archive_ = "arch1";
    std::string media_server_ = "media1";
    // Taken again in SetUp, once the cluster's logs are known.
    LogTail remote_log_tail_{"/dev/null"};
    LogTail call_log_tail_{"/dev/null"};
};

// The whole road: probe, folder check, folders, copies, the archiver, the
// meta file back, clean-up; in this order and with these texts, and the
// remote host keeps nothing of the task.
TEST_F(ClusterRemote, BacksUpThroughTheRemoteHostAndCleansIt)
{
    LogCapture log;
    LocalStorageModule module(options());
    ASSERT_TRUE(module.make_backup()) << ::testing::PrintToString(log.entries());

    const std::vector<std::string> expected{
        "exit 0",
        "test -d " + op_,
        "mkdir -p " + snapshot_dir() + " /opt/telvinor/var/tasks/",
        kSftp,
        kSftp,
        archiver_line(),
        "test -f " + meta(),
        kSftp,
        "rm " + list_ + " " + kSecret + " " + meta(),
        "rmdir " + snapshot_dir(),
    };
    EXPECT_EQ(expected, remote_commands());
    EXPECT_EQ(1u, tqfd_calls().size());
    EXPECT_NE(std::string::npos, read_file(meta()).find("key=" + media_server_ + "/" + archive_));
    EXPECT_FALSE(files_under(media_ + "/" + media_server_ + "/" + archive_).empty());
    EXPECT_EQ((std::vector<std::string>{"data", "data/table.csv"}), left_on_remote());
    EXPECT_FALSE(fs::exists(bkp1_root_ + "/var/tasks/task_secret_77"));
    EXPECT_TRUE(fs::exists(bkp1_root_ + "/var/tasks"));
    EXPECT_EQ(0, module.tqfd_pid);
    const std::vector<std::string> infos = log.messages("Info");
    for (const char* line :
         {"Testing connection to remote host: bkp1", "Creating directories on remote host: bkp1",
          "Coping files to remote host: bkp1", "Starting remote TQFD execution on remote host: bkp1",
          "Remote TQFD execution finished successfully", "Coping resulting files from remote host: bkp1",
          "Cleaning remote host"}) {
        EXPECT_NE(infos.end(), std::find(infos.begin(), infos.end(), line)) << line;
    }
    EXPECT_TRUE(log.messages("Error").empty()) << ::testing::PrintToString(log.messages("Error"));
    EXPECT_TRUE(log.messages("Warning").empty()) << ::testing::PrintToString(log.messages("Warning"));
}

// The road supports neither autonomous mode, nor digest signing, nor
// encryption: each is refused before any remote command.
TEST_F(ClusterRemote, RefusesWhatTheRoadDoesNotSupport)
{
    const struct {
        const char* name;
        void (*change)(TqModuleOptions&);
        std::string error;
    } cases[] = {
        {"autonomous", [](TqModuleOptions& o) { o.autonomous = true; },
         kSig + ": Autonomous mode is not supported for remote backup tqfd mode"},
        {"digest signing", [](TqModuleOptions& o) { o.dgst = true; },
         kSig + ": Digital signature is not supported for remote backup tqfd mode"},
        {"encryption", [](TqModuleOptions& o) { o.crypto = "kuznyechik"; },
         kSig + ": Encrytping signature is not supported for remote backup tqfd mode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TqModuleOptions o = options();
        c.change(o);
        LogCapture log;
        LocalStorageModule module(o);
        EXPECT_FALSE(module.make_backup());
        EXPECT_EQ(std::vector<std::string>{c.error}, log.messages("Error"));
        EXPECT_TRUE(remote_commands().empty());
        EXPECT_TRUE(tqfd_calls().empty());
    }
}

// A host that does not answer: one probe, its output in the message, no
// clean-up. A missing operation folder there: refused after the probe,
// nothing created.
TEST_F(ClusterRemote, StopsAtTheProbeAndAtAMissingFolder)
{
    {
        TqModuleOptions o = options();
        o.remote_host = "127.0.10.99";
        LogCapture log;
        LocalStorageModule module(o);
        EXPECT_FALSE(module.make_backup());
        const auto errors = log.messages("Error");
        ASSERT_EQ(1u, errors.size());
        EXPECT_EQ(0u, errors[0].rfind(kSig + ": the ssh unable to connect. command output: ", 0)) << errors[0];
        EXPECT_NE(std::string::npos, errors[0].find("ssh connection failed to: 127.0.10.99"));
        EXPECT_FALSE(log.has("Info", "Cleaning remote host"));
    }
    {
        fs::remove_all(bkp1_area_ + "/" + name_);
        LogCapture log;
        LocalStorageModule module(options());
        EXPECT_FALSE(module.make_backup());
        EXPECT_EQ(std::vector<std::string>{kSig + "command output: folder: " + op_ +
                                           " does not exist on remote host: bkp1"},
                  squeezed(log.messages("Error")));
        EXPECT_EQ((std::vector<std::string>{"exit 0", "test -d " + op_}), remote_commands());
        EXPECT_FALSE(fs::exists(bkp1_area_ + "/" + name_));
        EXPECT_FALSE(log.has("Info", "Cleaning remote host"));
    }
}

// The archiver failing on the remote host fails the road, and the remote
// host is still cleaned.
TEST_F(ClusterRemote, ArchiverFailureCleansTheRemoteHost)
{
    module_test::cluster_knob("tqfd_exit", "1");
    LogCapture log;
    LocalStorageModule module(options());
    EXPECT_FALSE(module.make_backup());
    const auto errors = log.messages("Error");
    ASSERT_FALSE(errors.empty());
    const std::string remote_command = "/usr/bin/ssh -q -l root bkp1 \"" + archiver_line() + "\"";
    EXPECT_EQ(squeezed(kSig + ": remote TQFD command " + remote_command + "\n produced an error, tqfd out: " +
                       "tqfd: failing as asked (status 1)"),
              squeezed(errors.back()));
    EXPECT_TRUE(log.has("Info", "Cleaning remote host"));
    const auto commands = remote_commands();
    ASSERT_GE(commands.size(), 2u);
    EXPECT_EQ("rm " + list_ + " " + kSecret + " " + meta(), commands[commands.size() - 2]);
    EXPECT_EQ("rmdir " + snapshot_dir(), commands.back());
    EXPECT_EQ((std::vector<std::string>{"data", "data/table.csv"}), left_on_remote());
    EXPECT_FALSE(fs::exists(bkp1_root_ + "/var/tasks/task_secret_77"));
}

// Both clean-up commands run even when the first fails, each failure is a
// Warning with the command, and the result says the host is not clean.
TEST_F(ClusterRemote, CleanupRunsBothCommandsAndReportsEachFailure)
{
    LogCapture log;
    LocalStorageModule module(options());
    const std::string prefix = "/usr/bin/ssh -q -l root bkp1 ";
    EXPECT_FALSE(module.cleanup_remote_host(prefix));
    EXPECT_EQ((std::vector<std::string>{"rm " + list_ + " " + kSecret + " " + meta(), "rmdir " + snapshot_dir()}),
              remote_commands());
    const auto warnings = squeezed(log.messages("Warning"));
    ASSERT_EQ(2u, warnings.size());
    const std::string head = kCleanupSig + ": the following command produced an error: ";
    EXPECT_EQ(0u, warnings[0].rfind(head + prefix + "'rm " + list_ + " " + kSecret + " " + meta() +
                                        "' command output: rm: cannot remove", 0))
        << warnings[0];
    EXPECT_EQ(0u, warnings[1].rfind(head + prefix + "\"rmdir " + snapshot_dir() + "\" command output: ", 0))
        << warnings[1];
    EXPECT_TRUE(log.has("Info", "Cleaning remote host"));
}

// A restriction list that exists locally is copied and removed again; the
// archiver gets -X only with -j.
TEST_F(ClusterRemote, RestrictionListIsCopiedAndPassedOnlyWithLocalRestrictions)
{
    const std::string restrictions = op_ + "/restrictions.txt";
    write_file(restrictions, "other_db\n");
    for (bool local : {false, true}) {
        SCOPED_TRACE(local);
        remote_log_tail_ = LogTail(remote_log_);
        TqModuleOptions o = options();
        o.restriction_list_path = restrictions;
        o.local_restrictions = local;
        LogCapture log;
        LocalStorageModule module(o);
        ASSERT_TRUE(module.make_backup()) << ::testing::PrintToString(log.entries());
        const auto commands = remote_commands();
        const std::string archiver =
            local ? "cd / && /opt/telvinor/bin/tqfd -a sha2 -2  -b 16384 -c " + list_ +
                        " -x /opt/telvinor/keys/master-key,/opt/telvinor/keys/secret-key.pem,other_db -z None -M " +
                        media_server_ + " -N " + archive_ + " -T " + kTask + " -s " + kSecret + " -m " + meta() +
                        " -X " + snapshot_dir() + "/restrictions.txt 2>&1"
                  : archiver_line();
        const std::vector<std::string> expected{
            "exit 0",
            "test -d " + op_,
            "mkdir -p " + snapshot_dir() + " /opt/telvinor/var/tasks/",
            kSftp,
            kSftp,
            kSftp,
            archiver,
            "test -f " + meta(),
            kSftp,
            "rm " + list_ + " " + kSecret + " " + meta() + " " + snapshot_dir() + "/restrictions.txt",
            "rmdir " + snapshot_dir(),
        };
        EXPECT_EQ(expected, commands);
        EXPECT_EQ((std::vector<std::string>{"data", "data/table.csv"}), left_on_remote());
        EXPECT_TRUE(log.messages("Warning").empty()) << ::testing::PrintToString(log.messages("Warning"));
    }
}

// Names that a shell would read (blanks, quotes, $(...), backquotes, glob
// characters, a backslash) pass both shells and scp whole: the archive is stored under its exact name and nothing
// runs, neither here nor on the remote host.
TEST_F(ClusterRemote, HostileArchiveNamePassesBothShellsWhole)
{
    const std::string marker = "tq_remote_pwned";
    const std::vector<std::string> marker_places{marker, "/" + marker, "/root/" + marker};
    archive_ = "it's $(touch " + marker + ") `touch " + marker + "` \"x\" * ? [a] \\";
    fs::create_directories(snapshot_dir());
    LogCapture log;
    LocalStorageModule module(options());
    ASSERT_TRUE(module.make_backup()) << ::testing::PrintToString(log.entries());
    for (const auto& place : marker_places) {
        EXPECT_FALSE(fs::exists(place)) << place;
        boost::system::error_code ec;
        fs::remove(place, ec);
    }
    EXPECT_FALSE(files_under(media_ + "/" + media_server_ + "/" + archive_).empty());
    EXPECT_TRUE(fs::exists(meta()));
    EXPECT_EQ((std::vector<std::string>{"data", "data/table.csv"}), left_on_remote());
    EXPECT_TRUE(log.messages("Warning").empty()) << ::testing::PrintToString(log.messages("Warning"));
}

} // namespace
