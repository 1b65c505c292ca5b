// Snapshot files from outside, handed to a restore (-M) and to an
// incremental backup (-s) as the client daemon hands them: what root
// unpacks is checked from the archive's own listing first, greenplum.snap
// is read within bounded memory, and a refused file leaves nothing behind.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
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
using e2e::entries_of;
using e2e::tool_calls;
using namespace std::chrono_literals;

const char* const kUnpackSig = "int TqModuleUniversal::unpack_snapshot_file(const string&)";
const char* const kReaderSig = "int TqModuleGreenPlum::fill_backup_metadata(): std exception:";
const char* const kBeforeSig = "virtual bool TqModuleGreenPlum::before_restore()";
const char* const kPrepareSig = "virtual bool TqModuleGreenPlum::prepare_resource_before_backup(const bool&)";

// What any run may take, whatever snapshot file it is handed. In a build
// with AddressSanitizer (this tree's program has it too), its shadow memory,
// redzones and quarantine come on top of what the program itself holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakLimitKb = 2 * 64 * 1024;
#else
constexpr long kPeakLimitKb = 64 * 1024;
#endif
// A run past this is killed: a reader that sizes a list from a forged
// count would otherwise take the machine's memory.
constexpr long kKillLimitKb = 512 * 1024;

// The two roads that unpack a snapshot file they are handed.
enum class Road { restore, incremental_backup };
const Road kRoads[] = {Road::restore, Road::incremental_backup};
const char* road_name(Road road) { return road == Road::restore ? "restore" : "incremental backup"; }

class SnapshotLimitsTest : public e2e::OperationDirTest {
protected:
    SnapshotLimitsTest() : OperationDirTest("gpsl_") {}

    static void SetUpTestSuite()
    {
        Cluster::up();
        e2e::write_file(Cluster::info("root_mdw") + "/var/tasks/task_secret_7", "secret\n");
    }

    // The program's arguments for handing <op>/<snapshot>.snap to a road.
    std::vector<std::string> road_args(Road road, const std::string& snapshot, const std::string& params) const
    {
        const std::string file = op_in() + "/" + snapshot + ".snap";
        std::vector<std::string> a;
        if (road == Road::restore)
            a = {"-r", "9001", "-M", file, "-d", op_in(), "-m", "media1", "-T", "7", "-e", "last:true" + params};
        else
            a = {"-2", "-b", "demo", "-d", op_in(), "-n", snapshot + "_next", "-m", "media1", "-T", "7", "-s", file};
        return a;
    }

    // Packs <op>/<name>.snap from a folder holding <name>.meta, greenplum.snap
    // with `record` and the two yaml files, after `setup` ran in it; `tar_options`
    // go to tar, which packs "." in name order with -P (names kept as they
    // are), then gzip -1.
    void craft_snapshot(const std::string& name, const std::string& record, const std::string& setup = "",
                        const std::string& tar_options = "")
    {
        const std::string work = op_out() + "/" + name + ".forge";
        fs::create_directories(work);
        e2e::write_file(work + "/" + name + ".meta", "key=media1/" + name + "\n");
        e2e::write_file(work + "/greenplum.snap", record);
        for (const char* kind : {"toc", "config"})
            e2e::write_file(work + "/gpbackup_20240102030405_" + kind + ".yaml", "dataentries: []\n");
        const std::string line = "cd " + e2e::sh_quote(work) + (setup.empty() ? "" : " && " + setup) +
                                 " && /usr/bin/tar -cPf - --sort=name " + tar_options + " . | gzip -1 > " +
                                 e2e::sh_quote(op_out() + "/" + name + ".snap");
        const e2e::RunResult r = e2e::run({"/bin/sh", "-c", line}, 120s);
        ASSERT_EQ(0, r.exit_status) << line << "\n" << r.out << r.err;
        fs::remove_all(work);
    }

    // A record the stand-in cluster's tools would take, of the database `db`.
    std::string plain_record(const std::string& db = "demo") const
    {
        e2e::ForgedRecord record;
        record.dbname = db;
        record.backup_dir = op_in() + "/chain";
        return e2e::record_text(record);
    }
};

// Guards against root unpacking whatever a snapshot file holds: a member or
// members of hundreds of megabytes from a file of one, links and devices,
// names outside the folder, thousands of files. Each is refused from the
// archive's listing with the unpack's Error and exit 2, on both roads that
// unpack, before any folder is made: the operation directory is as it was
// (the refused file kept), no tool ran, and the run stayed small.
TEST_F(SnapshotLimitsTest, MembersRootMustNotUnpackAreRefusedUnwritten)
{
    const std::string toc = "./gpbackup_20240102030405_toc.yaml";
    struct Case {
        const char* name;
        std::string setup;        // shell commands in the folder before packing
        std::string tar_options;  // for names tar would not make from the folder
        std::string reason;       // what the Error gives after the file name
    };
    const std::vector<Case> cases = {
        {"member300m", "truncate -s 300M " + toc, "",
         "its member \"" + toc + "\" holds 314572800 bytes, more than the 268435456 a member may hold"},
        {"total540m", "truncate -s 180M " + toc + " a.yaml b.yaml", "",
         "its members hold more than the 536870912 bytes a snapshot file may hold"},
        {"symlink", "ln -s /etc/shadow shadow", "",
         "its member \"./shadow\" is not a plain file or folder (type 'l')"},
        {"hardlink", "ln greenplum.snap copy.snap", "",
         "its member \"./greenplum.snap\" is not a plain file or folder (type 'h')"},
        {"device", "mknod null c 1 3", "", "its member \"./null\" is not a plain file or folder (type 'c')"},
        {"fifo", "mkfifo fifo", "", "its member \"./fifo\" is not a plain file or folder (type 'p')"},
        {"absolute", "echo x > evil", "--transform='s,^\\./evil$,/etc/cron.d/evil,'",
         "its member \"/etc/cron.d/evil\" has an absolute name"},
        {"dotdot", "echo x > evil", "--transform='s,^\\./evil$,./../../evil,'",
         "its member \"./../../evil\" has a '..' component"},
        {"members1001", "mkdir many && cd many && seq 1001 | xargs touch", "", "it has more than 1000 members"},
    };
    for (const auto& c : cases) {
        craft_snapshot(c.name, plain_record(), c.setup, c.tar_options);
        const std::string file = op_in() + "/" + c.name + ".snap";
        const std::set<std::string> before = entries_of(op_out());
        for (const Road road : kRoads) {
            const std::string context = std::string(c.name) + ", " + road_name(road);
            LogTail log(Cluster::log_path());
            LogTail calls(Cluster::call_log_path());
            const MeasuredRun run = e2e::run_measured(road_args(road, c.name, ""), 120s, kKillLimitKb);
            EXPECT_EQ(2, run.result.exit_status) << context << "\n" << run.result.out << run.result.err;
            const auto errors = log.messages("Error");
            EXPECT_TRUE(contains(errors, std::string(kUnpackSig) + ": refusing the snapshot file " + file + ": " +
                                             c.reason))
                << context << "\n" << log.text();
            EXPECT_TRUE(contains(errors, road == Road::restore
                                             ? "Unable to unpack snapshot file: \"" + file + "\"."
                                             : "Backup module: Unable to unpack reference snapshot file: \"" +
                                                   file + "\"."))
                << context << "\n" << log.text();
            EXPECT_TRUE(tool_calls(calls, "tqfd", op_in()).empty()) << context;
            EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty()) << context;
            EXPECT_EQ(before, entries_of(op_out())) << context;
            EXPECT_LT(run.peak_kb, kPeakLimitKb) << context << ": peak resident set in KiB";
        }
        fs::remove(op_out() + "/" + c.name + ".snap");
    }
}

// A greenplum.snap of `hosts` segment hosts named sdw<N> with `names`
// segment directories each, made by gpbackup 1.20.0 (too old for
// resize_cluster), of the database gpsl_other.
std::string cluster_record(const std::string& backup_dir, int hosts, int names)
{
    e2e::ForgedRecord record;
    record.dbname = "gpsl_other";
    record.backup_dir = backup_dir;
    record.segments.clear();
    for (int h = 1; h <= hosts; ++h) {
        std::vector<std::string> dirs;
        for (int n = 0; n < names; ++n)
            dirs.push_back("gpseg" + std::to_string((h - 1) * names + n));
        record.segments.emplace_back("sdw" + std::to_string(h), dirs);
    }
    std::string text = e2e::record_text(record);
    const std::string version = " 0 0 1 30 5 ";
    text.replace(text.find(version), version.size(), " 0 0 1 20 0 ");
    return text;
}

// A record cut off after the class information of its segment list,
// followed by `tail`.
std::string record_with_segments(const std::string& backup_dir, const std::string& tail)
{
    e2e::ForgedRecord record;
    record.dbname = "gpsl_other";
    record.backup_dir = backup_dir;
    record.segments.clear();
    std::string text = e2e::record_text(record);
    const std::string empty_list = " 0 0 0 0\n";
    return text.substr(0, text.size() - empty_list.size()) + " 0 0" + tail;
}

// `token` repeated until the text is just under greenplum.snap's 16 MiB.
std::string filled(const std::string& text, const std::string& token)
{
    const std::size_t size = 16u * 1024 * 1024 - 64;
    std::string out = text;
    out.reserve(size);
    while (out.size() + token.size() <= size)
        out += token;
    return out;
}

// Guards against a greenplum.snap of a few kilobytes packed that costs
// gigabytes when read: a list sized from its count before any element is
// read, or lists of millions of tiny elements. Each is refused with the
// reader's message; a record of the largest clusters and the largest record
// the reader takes still load. Every run stays within 64 MB, on both roads.
TEST_F(SnapshotLimitsTest, RecordsAreReadWithinBoundedMemory)
{
    const std::string chain = op_in() + "/chain";
    const std::string bound = " more than the 100000 a record's lists may hold";
    // One segment host "a" without segment directories, and its class
    // information for the first.
    const std::string first_host = " 0 0 1 a 0 0 0 0";
    const std::string next_host = " 1 a 0 0";
    // One host of as many segment directories as a record may hold, one of
    // them named by 12 MiB.
    std::string largest = cluster_record(chain, 1, 99998);
    largest.insert(largest.find(" 6 gpseg0 "), " 12582912 " + std::string(12u << 20, 'g'));
    largest.replace(largest.find(" 99998 0 "), 9, " 99999 0 ");
    struct Case {
        const char* name;
        std::string record;
        std::string reader_error;  // empty: the record loads
    };
    const std::vector<Case> cases = {
        {"segment_count_8m", filled(record_with_segments(chain, " 8000000 0" + first_host), next_host),
         "a collection of 8000000 elements after 0," + bound},
        {"name_count_8m", filled(record_with_segments(chain, " 1 0 0 0 1 a 0 0 8000000 0"), " 1 a"),
         "a collection of 8000000 elements after 1," + bound},
        {"hosts_2m", filled(record_with_segments(chain, " 2000000 0" + first_host), next_host),
         "a collection of 2000000 elements after 0," + bound},
        {"largest_cluster", cluster_record(chain, 1000, 64), ""},
        {"largest_record", largest, ""},
    };
    for (const auto& c : cases) {
        for (const Road road : kRoads) {
            const std::string snapshot = std::string(c.name) + (road == Road::restore ? "_r" : "_b");
            craft_snapshot(snapshot, c.record);
            const std::string context = std::string(c.name) + ", " + road_name(road);
            LogTail log(Cluster::log_path());
            LogTail calls(Cluster::call_log_path());
            const MeasuredRun run = e2e::run_measured(road_args(road, snapshot, ",resize_cluster:yes"), 120s, kKillLimitKb);
            EXPECT_EQ(road == Road::restore ? 7 : 6, run.result.exit_status)
                << context << "\n" << run.result.out << run.result.err;
            const auto errors = log.messages("Error");
            const std::string sig = road == Road::restore ? kBeforeSig : kPrepareSig;
            if (!c.reader_error.empty()) {
                EXPECT_TRUE(contains(errors, kReaderSig + c.reader_error)) << context << "\n" << log.text();
            } else if (road == Road::restore) {
                EXPECT_TRUE(contains(errors, sig + ": flag 'resize_cluster' is set, but current version of utility "
                                                   "'gpbackup' is '1.20.0' which does not support this feature"))
                    << context << "\n" << log.text();
            } else {
                EXPECT_TRUE(contains(errors, sig + ": the reference snapshot is a backup of the database "
                                                   "'gpsl_other', not of 'demo'"))
                    << context << "\n" << log.text();
            }
            EXPECT_EQ(!c.reader_error.empty(), any_starts_with(errors, kReaderSig)) << context;
            EXPECT_TRUE(tool_calls(calls, "tqfd", op_in()).empty()) << context;
            EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty()) << context;
            EXPECT_LT(run.peak_kb, kPeakLimitKb) << context << ": peak resident set in KiB";
            EXPECT_FALSE(fs::exists(op_out() + "/chain")) << context;
        }
    }
}

} // namespace
