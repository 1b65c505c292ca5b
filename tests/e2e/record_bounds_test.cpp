// A greenplum.snap from outside whose strings claim megabytes, handed to a
// restore (-M) and to an incremental backup (-s) as the client daemon hands
// it: the record is refused as it is read, within bounded memory, and no
// message quotes more of a value than a line can bear.

#include <gtest/gtest.h>

#include <chrono>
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
using e2e::contains;
using e2e::tool_calls;
using namespace std::chrono_literals;

const char* const kReaderSig = "int TqModuleGreenPlum::fill_backup_metadata(): std exception:";
const char* const kBeforeSig = "virtual bool TqModuleGreenPlum::before_restore()";
const char* const kPrepareSig = "virtual bool TqModuleGreenPlum::prepare_resource_before_backup(const bool&)";

// A run past this is killed rather than left to take the machine.
constexpr long kKillLimitKb = 512 * 1024;
// greenplum.snap's largest size, which the reader reads whole.
constexpr std::size_t kRecordFileBytes = 16u * 1024 * 1024;
// The longest line a message of a refused record may make.
constexpr std::size_t kLongestLine = 1000;

class RecordBoundsTest : public e2e::OperationDirTest {
protected:
    RecordBoundsTest() : OperationDirTest("gprb_") {}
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
        for (const auto& text : {run.result.out, run.result.err, log.text()}) {
            for (const auto& line : e2e::split_lines(text))
                EXPECT_LT(line.size(), kLongestLine) << context << ": " << line.substr(0, 200);
        }
        EXPECT_FALSE(fs::exists(op_out() + "/chain")) << context;
    }
}

} // namespace
