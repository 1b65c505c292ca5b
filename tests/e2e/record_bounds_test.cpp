// A greenplum.snap from outside whose strings claim megabytes, handed to a
// restore (-M) and to an incremental backup (-s) as the client daemon hands
// it: the record is refused as it is read, within bounded memory, and no
// message quotes more of a value than a line can bear. The same for the
// configuration that gpbackup wrote beside the backup, which the restore
// reads.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "cluster_support.h"
#include "forged_record.h"
#include "operation_dir_test.h"

namespace {

namespace fs = boost::filesystem;
using e2e::Cluster;
using e2e::LogTail;
using e2e::MeasuredRun;
using e2e::any_starts_with;
using e2e::contains;
using e2e::tool_calls;
using namespace std::chrono_literals;

const char* const kReaderSig = "int TqModuleGreenPlum::fill_backup_metadata(): std exception:";
const char* const kBeforeSig = "virtual bool TqModuleGreenPlum::before_restore()";
const char* const kPrepareSig = "virtual bool TqModuleGreenPlum::prepare_resource_before_backup(const bool&)";
const char* const kDeploySig = "virtual bool TqModuleGreenPlum::deployment(const bool&)";

// A run past this is killed rather than left to take the machine.
constexpr long kKillLimitKb = 512 * 1024;
// greenplum.snap's largest size, which the reader reads whole.
constexpr std::size_t kRecordFileBytes = 16u * 1024 * 1024;
// The longest line a message of a refused record may make.
constexpr std::size_t kLongestLine = 1000;

// The single file of the archive's entry tars below `archive` whose listing
// holds `member`; empty when none does.
std::string entry_holding(const std::string& archive, const std::string& member)
{
    for (const auto& entry : e2e::entries_of(archive)) {
        if (entry.compare(0, 6, "entry_") != 0)
            continue;
        const e2e::RunResult listing = e2e::run({"/usr/bin/tar", "tf", archive + "/" + entry});
        for (const auto& line : e2e::split_lines(listing.out)) {
            if (line == member)
                return archive + "/" + entry;
        }
    }
    return std::string();
}

class RecordBoundsTest : public e2e::OperationDirTest {
protected:
    RecordBoundsTest() : OperationDirTest("gprb_") {}

    void TearDown() override
    {
        OperationDirTest::TearDown();
        Cluster::run_gpadmin("dropdb --if-exists " + e2e::sh_quote(db_));
    }

    // No line of a run's output or of its log reaches kLongestLine bytes.
    static void expect_short_lines(const MeasuredRun& run, const LogTail& log, const std::string& context)
    {
        for (const auto& text : {run.result.out, run.result.err, log.text()}) {
            for (const auto& line : e2e::split_lines(text))
                EXPECT_LT(line.size(), kLongestLine) << context << ": " << line.substr(0, 200);
        }
    }

    // A full backup "yb" of db_, and the archiver's entry tar that holds its
    // yaml files, unpacked into `work`: <work>/<ts>/gpbackup_<ts>_*.yaml.
    struct YamlEntry {
        std::string ts;
        std::string entry;
        std::string work;
    };
    void back_up_with_yaml_entry(YamlEntry& out)
    {
        Cluster::run_gpadmin("dropdb --if-exists " + e2e::sh_quote(db_));
        ASSERT_EQ(0, Cluster::run_gpadmin("createdb -T demo " + e2e::sh_quote(db_)).exit_status);
        const e2e::RunResult backup =
            Cluster::run_program({"-1", "-b", db_, "-d", op_in(), "-n", "yb", "-m", "media1", "-T", "7"});
        ASSERT_EQ(0, backup.exit_status) << backup.out << backup.err;
        for (const auto& name : e2e::split_lines(e2e::run({"/usr/bin/tar", "tzf", op_out() + "/yb.snap"}).out)) {
            if (name.size() == 37 && name.compare(0, 11, "./gpbackup_") == 0 && name.find("_config.yaml") == 25)
                out.ts = name.substr(11, 14);
        }
        ASSERT_EQ(14u, out.ts.size());
        out.entry = entry_holding(Cluster::info("media") + "/media1/yb",
                                  out.ts + "/gpbackup_" + out.ts + "_config.yaml");
        ASSERT_FALSE(out.entry.empty());
        out.work = op_out() + "/entry";
        fs::create_directories(out.work);
        ASSERT_EQ(0, e2e::run({"/usr/bin/tar", "xpf", out.entry, "-C", out.work}).exit_status);
    }

    // The restore of "yb" (last:true) as `snapshot`, with the module
    // parameters `params` after "last:true,".
    std::vector<std::string> restore_args(const std::string& snapshot, const std::string& params = "") const
    {
        return {"-r", "9001", "-M", op_in() + "/" + snapshot + ".snap", "-d", op_in(), "-m", "media1", "-T", "7",
                "-e", "last:true" + (params.empty() ? "" : "," + params)};
    }

    const std::string db_ = "gprb_yaml";
};

// The record of the database demo with its database name's length raised
// to `claimed`: the name takes the rest of the record, line end included,
// and filler up to that length, and a whole record's fields follow it; a
// segment host named by what is left fills the file to greenplum.snap's
// 16 MiB. A reader that takes the length as it stands holds the name, the
// host and the file, and a check quoting them writes megabytes.
std::string record_of_claimed_name(const std::string& backup_dir, std::size_t claimed)
{
    const std::string host_mark = "host-to-fill";
    e2e::ForgedRecord record;
    record.dbname = "demo";
    record.backup_dir = backup_dir;
    record.segments = {{"sdw1", {"gpseg0"}}, {host_mark, {"gpseg1"}}};
    const std::string plain = e2e::record_text(record);
    const std::string stored = " " + e2e::archived(record.dbname) + " ";
    const std::size_t name_at = plain.find(stored);
    const std::string fields = plain.substr(name_at + stored.size());

    std::string name = record.dbname + " " + fields;
    name.resize(claimed, 'x');
    std::string text = plain.substr(0, name_at + 1) + std::to_string(claimed) + " " + name + " " + fields;
    const std::string mark = e2e::archived(host_mark);
    const std::size_t left = kRecordFileBytes - (text.size() - mark.size()) - 16;
    return text.replace(text.rfind(mark), mark.size(), e2e::archived(std::string(left, 'h')));
}

// Guards against a record whose database name claims 8,388,000 characters
// being held and then quoted whole: 89 MB on a restore, 73 MB on an
// incremental backup, and an Error line of 8 MB in the log and the output.
// On both roads the name is refused by its length as the record is read,
// the run stays under 64 MB, ends as a refused record ends (7 on a restore,
// 6 on an incremental backup) before any tool ran, and no line of its
// output or its log reaches 1,000 bytes.
TEST_F(RecordBoundsTest, NameClaimingMegabytesIsRefusedAsItIsRead)
{
    const std::string record = record_of_claimed_name(op_in() + "/chain", 8388000);
    ASSERT_LE(record.size(), kRecordFileBytes);
    ASSERT_GT(record.size(), kRecordFileBytes - 64);
    struct Road {
        const char* name;
        std::vector<std::string> args;
        int exit_status;
        std::string road_error;
    };
    const std::vector<Road> roads = {
        {"restore",
         {"-r", "9001", "-M", op_in() + "/claimed_r.snap", "-d", op_in(), "-m", "media1", "-T", "7", "-e",
          "last:true"},
         7,
         std::string(kBeforeSig) + ": unable to get backup metadata from the reference snapshot"},
        {"incremental backup",
         {"-2", "-b", "demo", "-d", op_in(), "-n", "claimed_next", "-m", "media1", "-T", "7", "-s",
          op_in() + "/claimed_b.snap"},
         6,
         std::string(kPrepareSig) + ": unable to get backup metadata from the reference snapshot"},
    };
    for (const auto& road : roads) {
        const std::string snapshot = road.exit_status == 7 ? "claimed_r" : "claimed_b";
        ASSERT_TRUE(e2e::pack_snapshot(op_out(), snapshot, record, "20240102030405")) << road.name;
        LogTail log(Cluster::log_path());
        LogTail calls(Cluster::call_log_path());
        const MeasuredRun run = e2e::run_measured(road.args, 120s, kKillLimitKb);
        const std::string context = road.name;
        ASSERT_FALSE(run.killed) << context;
        EXPECT_EQ(road.exit_status, run.result.exit_status) << context << "\n"
                                                            << run.result.out.substr(0, 4000)
                                                            << run.result.err.substr(0, 4000);
        const auto errors = log.messages("Error");
        const std::string refusal =
            std::string(kReaderSig) + "the database name is 8388000 bytes long, longer than the 63 it may be";
        EXPECT_TRUE(contains(errors, refusal)) << context << "\n" << log.text().substr(0, 4000);
        EXPECT_TRUE(contains(errors, road.road_error)) << context << "\n" << log.text().substr(0, 4000);
        EXPECT_NE(std::string::npos, (run.result.out + run.result.err).find(refusal)) << context;
        EXPECT_TRUE(tool_calls(calls, "tqfd", op_in()).empty()) << context;
        EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty()) << context;
        EXPECT_LT(run.peak_kb, e2e::kPeakLimitKb) << context << ": peak resident set in KiB";
        expect_short_lines(run, log, context);
        EXPECT_FALSE(fs::exists(op_out() + "/chain")) << context;
    }
}

// A record of the database gprb_other for the chain in `backup_dir`, listing
// `segments`.
std::string record_of_hosts(const std::string& backup_dir,
                            std::vector<std::pair<std::string, std::vector<std::string>>> segments)
{
    e2e::ForgedRecord record;
    record.dbname = "gprb_other";
    record.backup_dir = backup_dir;
    record.segments = std::move(segments);
    return e2e::record_text(record);
}

// Guards against a record's host names held and quoted whatever their
// length, and against a host acted on once for each time a record lists
// it: a host of 15 MiB gave two Error lines of 15.7 MB, 1,000 hosts of
// 16 KiB lines of 16 KB, and 100,000 list elements of one host 100,000 ssh
// calls (about 6.5 hours). On a restore and an incremental backup, each is
// refused as the record is read, before any host is touched; a host of the
// largest number of segments a record may list is checked with one ssh,
// and a backup directory of 3,000 bytes is shown cut wherever a line names
// it, also in the archiver's command and in the command and ssh's answer
// for a host that can't be reached. Each run ends within a
// minute, under 64 MB, with no line of its output or its log reaching
// 1,000 bytes.
TEST_F(RecordBoundsTest, HostsOfARecordAreBoundedAndActedOnOnce)
{
    const std::string chain = op_in() + "/chain";
    std::vector<std::pair<std::string, std::vector<std::string>>> wide;
    for (int i = 0; i < 1000; ++i) {
        const std::string mark = std::to_string(i) + "-";
        wide.push_back({mark + std::string(16384 - mark.size(), 'h'), {"gpseg0"}});
    }
    std::vector<std::string> many_segments;
    for (int i = 0; i < 99999; ++i)
        many_segments.push_back("gpseg" + std::to_string(i));
    std::string deep = chain;
    for (int i = 0; i < 15; ++i)
        deep += "/" + std::string(200, 'd');
    const std::string shown_deep = "'" + deep.substr(0, 200) + "'...";
    struct Case {
        const char* name;
        std::string record;
        std::string reader_error;   // empty: the record loads
        std::string restore_error;  // then: the beginning of an Error of the restore's
        std::size_t sdw1_ssh;       // the restore's ssh calls to sdw1
    };
    const std::vector<Case> cases = {
        {"host of 15 MiB", record_of_hosts(chain, {{std::string(15u << 20, 'h'), {"gpseg0"}}}),
         "a segment host name is 15728640 bytes long, longer than the 253 it may be", "", 0},
        {"1000 hosts of 16 KiB", record_of_hosts(chain, wide),
         "a segment host name is 16384 bytes long, longer than the 253 it may be", "", 0},
        {"100000 elements of one host",
         record_of_hosts(chain, std::vector<std::pair<std::string, std::vector<std::string>>>(100000, {"sdw1", {}})),
         "the segment host 'sdw1' is listed twice", "", 0},
        // Past the record the archiver refuses the forged meta file.
        {"one host of 99999 segments", record_of_hosts(chain, {{"sdw1", many_segments}}), "",
         "bool TqModuleUniversal::make_restore(const bool&): ", 1},
        // The restore goes on to the archiver, whose command carries the
        // restore directory below it.
        {"backup directory of 3000 bytes", record_of_hosts(deep, {{"sdw1", {"gpseg0"}}}), "",
         "bool TqModuleUniversal::make_restore(const bool&): ", 1},
        {"backup directory of 3000 bytes on a host out of reach",
         record_of_hosts(deep, {{"gprb-nohost", {"gpseg0"}}}), "",
         std::string(kBeforeSig) + ": the backup directory " + shown_deep +
             " on segment host gprb-nohost could not be checked",
         0},
    };
    int runs = 0;
    for (const auto& c : cases) {
        ASSERT_LE(c.record.size(), kRecordFileBytes) << c.name;
        for (const bool restore : {true, false}) {
            const std::string snapshot = "hosts" + std::to_string(++runs);
            ASSERT_TRUE(e2e::pack_snapshot(op_out(), snapshot, c.record, "20240102030405")) << c.name;
            const std::string file = op_in() + "/" + snapshot + ".snap";
            const std::vector<std::string> args =
                restore ? std::vector<std::string>{"-r", "9001", "-M", file, "-d", op_in(), "-m", "media1", "-T", "7",
                                                   "-e", "last:true"}
                        : std::vector<std::string>{"-2", "-b", "demo", "-d", op_in(), "-n", snapshot + "_next", "-m",
                                                   "media1", "-T", "7", "-s", file};
            const std::string context = std::string(c.name) + (restore ? ", restore" : ", incremental backup");
            LogTail log(Cluster::log_path());
            LogTail calls(Cluster::call_log_path());
            LogTail remote(Cluster::remote_log_path());
            const auto start = std::chrono::steady_clock::now();
            const MeasuredRun run = e2e::run_measured(args, 60s, kKillLimitKb);
            const auto took = std::chrono::steady_clock::now() - start;
            ASSERT_FALSE(run.killed) << context;
            EXPECT_LT(took, 60s) << context;
            EXPECT_EQ(restore ? 7 : 6, run.result.exit_status) << context << "\n"
                                                               << run.result.out.substr(0, 4000)
                                                               << run.result.err.substr(0, 4000);
            const auto errors = log.messages("Error");
            std::string expected;
            if (!c.reader_error.empty())
                expected = std::string(kReaderSig) + c.reader_error;
            else if (!restore)
                expected = std::string(kPrepareSig) +
                           ": the reference snapshot is a backup of the database 'gprb_other', not of 'demo'";
            else
                expected = c.restore_error;
            EXPECT_TRUE(any_starts_with(errors, expected)) << context << "\n" << log.text().substr(0, 4000);
            // One ssh for each host the record names, none before it is read.
            EXPECT_EQ(restore ? c.sdw1_ssh : 0u, tool_calls(remote, "sdw1", op_in()).size()) << context;
            EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty()) << context;
            EXPECT_LT(run.peak_kb, e2e::kPeakLimitKb) << context << ": peak resident set in KiB";
            expect_short_lines(run, log, context);
            EXPECT_FALSE(fs::exists(op_out() + "/chain")) << context;
        }
    }
}

// Guards against root reading a segment host's listing of the backup
// directory whole: gpadmin filled a folder of it with 280,000 names of 240
// bytes, and the layout check took the 68 MB that "find" printed into
// memory. The listing is cut at its bound: the restore ends with 7, naming
// the directory that could not be checked, before the archiver ran, under
// 64 MB and with every line under 1,000 bytes; gpadmin's folder stays.
TEST_F(RecordBoundsTest, ListingOfAFilledBackupDirectoryIsBounded)
{
    const std::string chain = op_in() + "/chain";
    const std::string filled = op_out("sdw1") + "/chain/gpseg0";
    fs::create_directories(filled);
    for (int i = 0; i < 280000; ++i) {
        const std::string mark = std::to_string(i) + "-";
        const std::string path = filled + "/" + mark + std::string(240 - mark.size(), 'f');
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ::close(fd);
    }
    ASSERT_TRUE(e2e::pack_snapshot(op_out(), "filled", record_of_hosts(chain, {{"sdw1", {"gpseg0"}}}),
                                   "20240102030405"));
    LogTail log(Cluster::log_path());
    LogTail calls(Cluster::call_log_path());
    const MeasuredRun run = e2e::run_measured({"-r", "9001", "-M", op_in() + "/filled.snap", "-d", op_in(), "-m",
                                               "media1", "-T", "7", "-e", "last:true"},
                                              120s, kKillLimitKb);
    ASSERT_FALSE(run.killed);
    EXPECT_EQ(7, run.result.exit_status) << run.result.out.substr(0, 4000) << run.result.err.substr(0, 4000);
    EXPECT_TRUE(contains(log.messages("Error"), std::string(kBeforeSig) + ": the backup directory '" + chain +
                                                    "' on segment host sdw1 could not be checked"))
        << log.text().substr(0, 4000);
    EXPECT_TRUE(tool_calls(calls, "tqfd", op_in()).empty());
    EXPECT_LT(run.peak_kb, e2e::kPeakLimitKb) << "peak resident set in KiB";
    expect_short_lines(run, log, "filled backup directory");
    EXPECT_TRUE(fs::exists(filled + "/0-" + std::string(238, 'f')));
}

// Guards against the take-back quoting a record's backup directory whole:
// with a directory of 3,000 bytes that gpadmin had left holding a link, the
// refusal named the directory and the link's path in full, a line of 6 KB.
// The restore ends with 7, the refusal comes with both paths cut after 200
// bytes, and no line of the run reaches 1,000 bytes.
TEST_F(RecordBoundsTest, TakeBackRefusalOfADeepBackupDirectoryIsShownCut)
{
    std::string deep = "chain";
    for (int i = 0; i < 15; ++i)
        deep += "/" + std::string(200, 'd');
    const std::string dir_in = op_in() + "/" + deep;
    const std::string dir_out = op_out() + "/" + deep;
    const std::string backups = dir_out + "/gpseg-1/backups";
    fs::create_directories(backups);
    fs::create_symlink("/etc/shadow", backups + "/planted");
    const e2e::RunResult owned = e2e::run({"/bin/chown", "-R", "-h", "gpadmin:gpadmin", dir_out});
    ASSERT_EQ(0, owned.exit_status) << owned.err;
    ASSERT_TRUE(e2e::pack_snapshot(op_out(), "deep", record_of_hosts(dir_in, {{"sdw1", {"gpseg0"}}}),
                                   "20240102030405"));
    LogTail log(Cluster::log_path());
    LogTail calls(Cluster::call_log_path());
    const MeasuredRun run = e2e::run_measured({"-r", "9001", "-M", op_in() + "/deep.snap", "-d", op_in(), "-m",
                                               "media1", "-T", "7", "-e", "last:true"},
                                              120s, kKillLimitKb);
    ASSERT_FALSE(run.killed);
    EXPECT_EQ(7, run.result.exit_status) << run.result.out.substr(0, 4000) << run.result.err.substr(0, 4000);
    const std::string shown = "'" + dir_in.substr(0, 200) + "'...";
    EXPECT_TRUE(any_starts_with(log.messages("Error"), std::string(kBeforeSig) + ": the backup directory " + shown +
                                                           " holds what this program does not make: " + shown +
                                                           ": a link"))
        << log.text().substr(0, 4000);
    EXPECT_TRUE(tool_calls(calls, "tqfd", op_in()).empty());
    expect_short_lines(run, log, "deep backup directory");
    EXPECT_TRUE(fs::is_symlink(backups + "/planted"));
}


// Guards against root reading a line of the backup's configuration whole
// (gpadmin's tool wrote it) and quoting the database name it finds there
// whole. A line of more than 1 MiB makes the configuration unreadable, and
// a database name of 300,000 bytes that is not the record's is quoted by
// its first 200 bytes: the restore ends with 7 before gprestore ran and the
// database is kept, and no line of its output or log reaches 1,000 bytes.
TEST_F(RecordBoundsTest, RestoreReadsTheBackupsConfigurationByBoundedLines)
{
    YamlEntry yaml;
    ASSERT_NO_FATAL_FAILURE(back_up_with_yaml_entry(yaml));
    const std::string& ts = yaml.ts;
    const std::string& entry = yaml.entry;
    const std::string& work = yaml.work;
    const std::string config_name = "gpbackup_" + ts + "_config.yaml";
    const std::string original = e2e::read_file(work + "/" + ts + "/" + config_name);
    const std::string stored = "databasename: " + db_ + "\n";
    ASSERT_NE(std::string::npos, original.find(stored)) << original;
    const std::string config_in =
        op_in() + "/yb/gpseg-1/backups/" + ts.substr(0, 8) + "/" + ts + "/" + config_name;

    struct Case {
        const char* name;
        std::string config;
        std::string error;
    };
    std::string long_line = original;
    long_line.insert(long_line.find(stored), "# " + std::string(1024 * 1024, 'x') + "\n");
    std::string other_name = original;
    other_name.replace(other_name.find(stored), stored.size(), "databasename: " + std::string(300000, 'y') + "\n");
    const std::vector<Case> cases = {
        {"line of more than 1 MiB", long_line,
         std::string(kDeploySig) + ": can't read the database name of the backup: " + config_in},
        {"database name of 300000 bytes", other_name,
         std::string(kDeploySig) + ": the backup holds the database '" + std::string(200, 'y') +
             "'..., but its record names the database '" + db_ + "'"},
    };
    int runs = 0;
    for (const auto& c : cases) {
        e2e::write_file(work + "/" + ts + "/" + config_name, c.config);
        ASSERT_EQ(0, e2e::run({"/usr/bin/tar", "cpf", entry, "-C", work, ts}).exit_status) << c.name;
        const std::string snapshot = "yb_r" + std::to_string(++runs);
        fs::copy_file(op_out() + "/yb.snap", op_out() + "/" + snapshot + ".snap");
        LogTail log(Cluster::log_path());
        LogTail calls(Cluster::call_log_path());
        const MeasuredRun run = e2e::run_measured(restore_args(snapshot), 120s, kKillLimitKb);
        EXPECT_EQ(7, run.result.exit_status) << c.name << "\n" << run.result.out.substr(0, 4000);
        EXPECT_TRUE(contains(log.messages("Error"), c.error)) << c.name << "\n" << log.text().substr(0, 4000);
        EXPECT_TRUE(tool_calls(calls, "gprestore", op_in()).empty()) << c.name;
        EXPECT_TRUE(Cluster::database_exists(db_)) << c.name;
        EXPECT_LT(run.peak_kb, e2e::kPeakLimitKb) << c.name << ": peak resident set in KiB";
        expect_short_lines(run, log, c.name);
    }
}

// Guards against root reading the backup's table of contents, which
// gpadmin's gpbackup wrote, to whatever length it has, and without serving
// a signal while it reads: a restore that filters reads it before it drops
// the database. One over the 268435456 bytes a snapshot member may hold is
// refused (7, the database kept, gprestore never run), and a SIGTERM while
// a long one is read, each read held back by strace, ends the run with 17
// within 4 seconds.
TEST_F(RecordBoundsTest, RestoreReadsTheTableOfContentsWithinBounds)
{
    YamlEntry yaml;
    ASSERT_NO_FATAL_FAILURE(back_up_with_yaml_entry(yaml));
    const std::string toc_name = "gpbackup_" + yaml.ts + "_toc.yaml";
    const std::string toc_out = yaml.work + "/" + yaml.ts + "/" + toc_name;
    const std::string toc_in = op_in() + "/yb/gpseg-1/backups/" + yaml.ts.substr(0, 8) + "/" + yaml.ts + "/" + toc_name;
    const std::string original = e2e::read_file(toc_out);
    ASSERT_FALSE(original.empty());
    const std::string filter = op_out() + "/tables";
    e2e::write_file(filter, "public.orders\n");
    ASSERT_EQ(0, ::chmod(filter.c_str(), 0644));
    const std::string params = "include_table_file:" + op_in() + "/tables";
    // Comment lines: whatever their number, the table of contents says the same.
    const auto padded_to = [&](std::size_t size) {
        std::string text = "# " + std::string(1022, 'p') + "\n";
        std::string padded;
        padded.reserve(size);
        while (padded.size() + text.size() <= size - original.size())
            padded += text;
        padded += std::string(size - original.size() - padded.size() - 1, '#') + "\n";
        return padded + original;
    };

    e2e::write_file(toc_out, padded_to(268435456 + 1));
    ASSERT_EQ(0, e2e::run({"/usr/bin/tar", "cpf", yaml.entry, "-C", yaml.work, yaml.ts}).exit_status);
    fs::copy_file(op_out() + "/yb.snap", op_out() + "/yb_big.snap");
    LogTail log(Cluster::log_path());
    LogTail calls(Cluster::call_log_path());
    const MeasuredRun run = e2e::run_measured(restore_args("yb_big", params), 120s, kKillLimitKb);
    EXPECT_EQ(7, run.result.exit_status) << run.result.out.substr(0, 4000);
    EXPECT_TRUE(contains(log.messages("Error"),
                         std::string(kDeploySig) + ": can't read the table of contents of the backup: " + toc_in))
        << log.text().substr(0, 4000);
    EXPECT_TRUE(tool_calls(calls, "gprestore", op_in()).empty());
    EXPECT_TRUE(Cluster::database_exists(db_));
    EXPECT_LT(run.peak_kb, e2e::kPeakLimitKb) << "peak resident set in KiB";
    expect_short_lines(run, log, "table of contents over the limit");

    e2e::write_file(toc_out, padded_to(40u << 20));
    ASSERT_EQ(0, e2e::run({"/usr/bin/tar", "cpf", yaml.entry, "-C", yaml.work, yaml.ts}).exit_status);
    fs::copy_file(op_out() + "/yb.snap", op_out() + "/yb_slow.snap");
    LogTail slow_log(Cluster::log_path());
    e2e::Child child(Cluster::traced_program_argv({"-P", toc_in, "-e", "trace=read", "-e",
                                                   "inject=read:delay_enter=50000"},
                                                  restore_args("yb_slow", params)));
    pid_t program = 0;
    long long position = -1;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (position < (1 << 20) && std::chrono::steady_clock::now() < deadline && !child.wait_for(2ms)) {
        program = Cluster::program_below(child.pid());
        position = program != 0 ? e2e::read_position(program, "/" + toc_name) : -1;
    }
    ASSERT_GE(position, 1 << 20) << "the table of contents was never read\n"
                                 << child.result().out << slow_log.text().substr(0, 4000);
    const long took = e2e::signal_and_wait(child, program, SIGTERM);
    ASSERT_LE(0, took) << "the run did not end";
    EXPECT_EQ(17, child.result().exit_status) << child.result().out << slow_log.text().substr(0, 4000);
    EXPECT_LT(took, 4000) << "ms from SIGTERM to the program's end";
    EXPECT_TRUE(e2e::any_starts_with(slow_log.messages("Info"), "Module was terminated. PID: " + std::to_string(program)))
        << slow_log.text().substr(0, 4000);
    EXPECT_TRUE(Cluster::database_exists(db_));
}

} // namespace
