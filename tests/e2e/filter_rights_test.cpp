// Filter files are gpadmin's: the program, which runs as root, reads them
// with gpadmin's rights, never waits on one, and reads a line within a
// bound. They live in gpadmin's home here, where gpadmin can change them at
// any moment of the run.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "cluster_support.h"
#include "operation_dir_test.h"

namespace {

using e2e::Cluster;
using e2e::Knob;
using e2e::LogTail;
using e2e::MeasuredRun;
using e2e::contains;
using e2e::tool_calls;
using namespace std::chrono_literals;

const char* const kContentSig =
    "bool TqModuleGreenPlum::check_filtering_file_content(const string&, const string&) const";

// A run past this is killed.
constexpr long kKillLimitKb = 1024 * 1024;

class FilterRightsTest : public e2e::OperationDirTest {
protected:
    FilterRightsTest() : OperationDirTest("gpfr_") {}

    void SetUp() override
    {
        OperationDirTest::SetUp();
        const e2e::RunResult home = Cluster::run_gpadmin("printf %s \"$HOME\"");
        ASSERT_EQ(0, home.exit_status) << home.err;
        home_ = home.out;
        files_ = home_ + "/" + op_;
        gpadmin("rm -rf " + e2e::sh_quote(files_) + " && mkdir -m 0700 " + e2e::sh_quote(files_));
    }

    void TearDown() override
    {
        Cluster::run_gpadmin("rm -rf " + e2e::sh_quote(files_));
        OperationDirTest::TearDown();
    }

    // Runs a shell line as gpadmin; the test stops when it fails.
    static void gpadmin(const std::string& line)
    {
        const e2e::RunResult r = Cluster::run_gpadmin(line);
        ASSERT_EQ(0, r.exit_status) << line << "\n" << r.out << r.err;
    }

    std::vector<std::string> backup_args(const std::string& name, const std::string& params) const
    {
        return {"-1", "-b", "demo", "-d", op_in(), "-n", name, "-m", "media1", "-T", "7", "-e", params};
    }

    std::string home_;
    std::string files_;  // gpadmin's folder of filter files, in its home
};

// Guards against root reading a file gpadmin can't read through a link
// gpadmin put in place of its filter file (which Error comes back tells a
// bit of every line): gpadmin's open is refused, as gpadmin's tools would
// be, and gpbackup never runs.
TEST_F(FilterRightsTest, LinkToRootOnlyFileIsNotRead)
{
    const std::string secret = op_out() + "/secret";
    e2e::write_file(secret, "public\n");
    ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
    const std::string link = files_ + "/schemas";
    gpadmin("ln -s " + e2e::sh_quote(op_in() + "/secret") + " " + e2e::sh_quote(link));
    LogTail log(Cluster::log_path());
    LogTail calls(Cluster::call_log_path());
    const e2e::RunResult r = Cluster::run_program(backup_args("lnk", "include_schema_file:" + link));
    EXPECT_EQ(6, r.exit_status) << r.out << r.err;
    EXPECT_TRUE(contains(log.messages("Error"),
                         std::string(kContentSig) + ": Can't open " + link + " file. Errno: Permission denied"))
        << log.text();
    EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty());
    EXPECT_EQ("public\n", e2e::read_file(secret));
}

// Guards against the run hanging on a FIFO that gpadmin swaps in for its
// filter file after the existence check (here while the road runs ssh as
// gpadmin): the file is refused at once as no plain file, and the backup
// ends with its failure status.
TEST_F(FilterRightsTest, FifoSwappedInIsRefusedAtOnce)
{
    const std::string filter = files_ + "/schemas";
    gpadmin("printf 'public\\n' > " + e2e::sh_quote(filter) + " && mkfifo " + e2e::sh_quote(files_ + "/fifo"));
    Knob swap("ssh_plant_link", filter + "=" + files_ + "/fifo");
    LogTail log(Cluster::log_path());
    LogTail hostile(Cluster::info("state") + "/log/hostile.log");
    const auto start = std::chrono::steady_clock::now();
    const MeasuredRun run = e2e::run_measured(backup_args("fifo", "include_schema_file:" + filter), 60s, kKillLimitKb);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_FALSE(run.killed) << "still running after 60 s\n" << log.text();
    EXPECT_LT(took, 45s);
    EXPECT_EQ(6, run.result.exit_status) << run.result.out << run.result.err;
    EXPECT_NE(std::string::npos, hostile.text().find("ssh_plant_link\tplanted " + filter)) << hostile.text();
    EXPECT_TRUE(contains(log.messages("Error"),
                         "Specified path '" + filter + "' for parameter 'include_schema_file' does not exist"))
        << log.text();
}

// Guards against one endless line taking memory in proportion to its length
// (a 1 GiB line took 2.1 GB): a line longer than any name is refused as an
// incorrect value, within bounded memory.
TEST_F(FilterRightsTest, HugeLineIsRefusedWithinBoundedMemory)
{
    const std::string filter = files_ + "/schemas";
    gpadmin("head -c 201326592 /dev/zero | tr '\\0' a > " + e2e::sh_quote(filter));
    LogTail log(Cluster::log_path());
    LogTail calls(Cluster::call_log_path());
    const MeasuredRun run = e2e::run_measured(backup_args("huge", "include_schema_file:" + filter), 120s, kKillLimitKb);
    EXPECT_FALSE(run.killed) << log.text();
    EXPECT_EQ(6, run.result.exit_status) << run.result.out << run.result.err;
    EXPECT_TRUE(contains(log.messages("Error"), std::string(kContentSig) + ": Filtering file '" + filter +
                                                    "' for parameter 'include_schema_file' has incorrect value at "
                                                    "line 1."))
        << log.text();
    EXPECT_LT(run.peak_kb, e2e::kPeakLimitKb) << "peak resident set in KiB";
    EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty());
}

// Guards against a loop over a long filter file that no signal stops: with
// 24 million lines of gpadmin's to check, a SIGTERM was served only by the
// watchdog after 5 seconds, without the shutdown's clean-up. The check
// serves it between blocks: the backup ends with 17 at once, its backup
// directory removed on the master, nothing of the run left in -d; and a
// filter file larger than 1 GiB is refused as it is opened.
TEST_F(FilterRightsTest, LongFilterFileIsStoppable)
{
    const std::string filter = files_ + "/schemas";
    gpadmin("yes public | head -n 24000000 > " + e2e::sh_quote(filter));
    LogTail log(Cluster::log_path());
    e2e::Child run(Cluster::program_argv(backup_args("long", "include_schema_file:" + filter)));
    pid_t program = 0;
    long long position = -1;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (position < 1024 * 1024 && std::chrono::steady_clock::now() < deadline && !run.wait_for(1ms)) {
        program = Cluster::program_below(run.pid());
        position = program != 0 ? e2e::read_position(program, "/schemas") : -1;
    }
    ASSERT_GE(position, 1024 * 1024) << "the check never read the file\n" << run.result().out << log.text();
    const long took = e2e::signal_and_wait(run, program, SIGTERM);
    ASSERT_LE(0, took) << "the run did not end";
    const e2e::RunResult r = run.result();
    EXPECT_EQ(17, r.exit_status) << r.out << r.err << log.text();
    EXPECT_LT(took, 4000) << "ms from SIGTERM to the program's end";
    const std::vector<std::string> info = log.messages("Info");
    EXPECT_TRUE(e2e::any_starts_with(info, "Removing the archive directory '" + op_in() + "/long' on master host: "))
        << log.text();
    EXPECT_TRUE(e2e::any_starts_with(info, "Module was terminated. PID: " + std::to_string(program))) << log.text();
    EXPECT_TRUE(e2e::entries_of(op_out()).empty());

    gpadmin("truncate -s 1025M " + e2e::sh_quote(filter));
    LogTail big_log(Cluster::log_path());
    const e2e::RunResult big = Cluster::run_program(backup_args("big", "include_schema_file:" + filter));
    EXPECT_EQ(6, big.exit_status) << big.out << big.err;
    EXPECT_TRUE(contains(big_log.messages("Error"),
                         std::string(kContentSig) + ": Can't open " + filter + " file. Errno: File too large"))
        << big_log.text();
}

// Guards against the rights taken being less than gpadmin's own: a filter
// file only gpadmin can read, in gpadmin's home, still filters the backup,
// line for line as before.
TEST_F(FilterRightsTest, FilterOnlyGpadminCanReadStillWorks)
{
    const std::string filter = files_ + "/schemas";
    gpadmin("printf 'public\\n\"Sales\"' > " + e2e::sh_quote(filter) + " && chmod 0600 " + e2e::sh_quote(filter));
    LogTail log(Cluster::log_path());
    LogTail calls(Cluster::call_log_path());
    const e2e::RunResult r = Cluster::run_program(backup_args("ok", "include_schema_file:" + filter));
    EXPECT_EQ(0, r.exit_status) << r.out << r.err << log.text();
    EXPECT_TRUE(log.messages("Error").empty()) << log.text();
    const auto gpbackup = tool_calls(calls, "gpbackup", op_in());
    ASSERT_EQ(1u, gpbackup.size());
    EXPECT_NE(std::string::npos, gpbackup[0].find(" --include-schema-file " + filter)) << gpbackup[0];
}

} // namespace
