// greenplum.snap: byte layout, reading back, damaged files, and the check of
// a record read from a reference snapshot.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/tq_paths.h"
#include "gp_test_support.h"

using tq_paths::collapse_slashes;
using tq_paths::lies_below;
using tq_paths::lies_in;

namespace {

using gp_test::LogCapture;
using gp_test::Module;
using gp_test::ScratchDir;

const std::string kGolden = std::string(GP_TEST_DATA) + "/greenplum.snap.golden";

backup_metadata sample_record()
{
    backup_metadata m;
    m.dbname = "demo";
    m.timestamp = "20240102030405";
    m.backup_dir = "/data/op/arch1";
    m.master_backup_dir = "/data/op/arch1/gpseg-1/backups/20240102/20240102030405";
    m.gpbackup_ver = {1, 30, 5};
    gp_segment a;
    a.host = "sdw1";
    a.segment_names = {"gpseg0", "gpseg1"};
    gp_segment b;
    b.host = "sdw2";
    b.segment_names = {"gpseg2"};
    m.segments = {a, b};
    return m;
}

void expect_equal(const backup_metadata& a, const backup_metadata& b)
{
    EXPECT_EQ(a.filtering, b.filtering);
    EXPECT_EQ(a.without_globals, b.without_globals);
    EXPECT_EQ(a.metadata_only, b.metadata_only);
    EXPECT_EQ(a.data_only, b.data_only);
    EXPECT_EQ(a.leaf_partition_data, b.leaf_partition_data);
    EXPECT_EQ(a.dbname, b.dbname);
    EXPECT_EQ(a.timestamp, b.timestamp);
    EXPECT_EQ(a.backup_dir, b.backup_dir);
    EXPECT_EQ(a.master_backup_dir, b.master_backup_dir);
    EXPECT_EQ(a.gpbackup_ver.major, b.gpbackup_ver.major);
    EXPECT_EQ(a.gpbackup_ver.minor, b.gpbackup_ver.minor);
    EXPECT_EQ(a.gpbackup_ver.patch, b.gpbackup_ver.patch);
    ASSERT_EQ(a.segments.size(), b.segments.size());
    auto left = a.segments.begin();
    for (auto right = b.segments.begin(); right != b.segments.end(); ++left, ++right) {
        EXPECT_EQ(left->host, right->host);
        EXPECT_EQ(left->segment_names, right->segment_names);
    }
}

// Reads dir/greenplum.snap into the reference record.
int read_back(Module& module, const std::string& dir)
{
    module.set_reference_directory(dir);
    return module.fill_backup_metadata();
}

// Guards against a change of field order, class versions or tracking that
// another build of this program could not read.
TEST(GreenplumSnap, WrittenFileIsTheGoldenText)
{
    LogCapture log;
    ScratchDir dir;
    Module module(Module::backup_options(""));
    module.current() = sample_record();
    ASSERT_EQ(module.write_backup_metadata(dir / "greenplum.snap"), 0);
    EXPECT_EQ(gp_test::read_file(dir / "greenplum.snap"), gp_test::read_file(kGolden));
    EXPECT_EQ(gp_test::read_file(dir / "greenplum.snap").rfind("22 serialization::archive 19 0 1 ", 0), 0u);
}

// Guards against a reader that loses or shifts fields of the golden file.
TEST(GreenplumSnap, GoldenFileReadsBackFieldByField)
{
    LogCapture log;
    ScratchDir dir;
    gp_test::write_file(dir / "greenplum.snap", gp_test::read_file(kGolden));
    Module module(Module::backup_options(""));
    ASSERT_EQ(read_back(module, dir.path()), 0);
    expect_equal(module.reference(), sample_record());
}

// Guards against a round trip that loses empty strings, set flags or an
// empty segment list (a metadata-only backup stores none).
TEST(GreenplumSnap, RoundTripOfEdgeValues)
{
    LogCapture log;
    std::vector<backup_metadata> records(3);
    records[1].filtering = true;
    records[1].without_globals = true;
    records[1].data_only = true;
    records[1].leaf_partition_data = false;
    records[1].dbname = "a name with \"quotes\", blanks and $dollar";
    records[2] = sample_record();
    records[2].metadata_only = true;
    records[2].segments.clear();
    records[2].gpbackup_ver = {-1, 0, 2147483647};
    for (const auto& record : records) {
        ScratchDir dir;
        Module writer(Module::backup_options(""));
        writer.current() = record;
        ASSERT_EQ(writer.write_backup_metadata(dir / "greenplum.snap"), 0);
        Module reader(Module::backup_options(""));
        ASSERT_EQ(read_back(reader, dir.path()), 0);
        expect_equal(reader.reference(), record);
    }
}

// Guards against an older chain (class version 0, no leaf_partition_data, an
// older archive library) being refused or read as made without leaf files.
TEST(GreenplumSnap, ClassVersionZeroLoadsWithLeafPartitionData)
{
    LogCapture log;
    for (const std::string library : {"19", "17"}) {
        ScratchDir dir;
        gp_test::write_file(dir / "greenplum.snap",
                            "22 serialization::archive " + library +
                                " 0 0 0 0 1 0 4 demo 14 20240102030405 14 /data/op/arch1 54 "
                                "/data/op/arch1/gpseg-1/backups/20240102/20240102030405 0 0 1 30 5 0 0 1 0 0 0 4 "
                                "sdw1 0 0 1 0 6 gpseg0\n");
        Module module(Module::backup_options(""));
        ASSERT_EQ(read_back(module, dir.path()), 0) << library;
        EXPECT_TRUE(module.reference().leaf_partition_data);
        EXPECT_TRUE(module.reference().metadata_only);
        EXPECT_EQ(module.reference().master_backup_dir, "/data/op/arch1/gpseg-1/backups/20240102/20240102030405");
        ASSERT_EQ(module.reference().segments.size(), 1u);
        EXPECT_EQ(module.reference().segments.front().segment_names.front(), "gpseg0");
    }
}

// Guards against a damaged, foreign or newer file being taken as a record:
// each gives status 1 and the reader's message.
TEST(GreenplumSnap, UnreadableFilesGiveStatusOne)
{
    const std::string golden = gp_test::read_file(kGolden);
    struct Case {
        const char* name;
        std::string content;
    };
    const std::vector<Case> cases = {
        {"empty", ""},
        {"truncated", golden.substr(0, golden.size() / 2)},
        {"foreign", "TQFD file list:\n   /x : y\n"},
        {"newer library", "22 serialization::archive 99 0 1 0 0 0 0 1 4 demo\n"},
    };
    const std::string prefix = "Error: int TqModuleGreenPlum::fill_backup_metadata(): std exception:";
    for (const auto& c : cases) {
        LogCapture log;
        ScratchDir dir;
        gp_test::write_file(dir / "greenplum.snap", c.content);
        Module module(Module::backup_options(""));
        EXPECT_EQ(read_back(module, dir.path()), 1) << c.name;
        const auto errors = log.messages("Error");
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_EQ(("Error: " + errors[0]).rfind(prefix, 0), 0u) << c.name << ": " << errors[0];
    }
}

// Replaces the first occurrence of `from` in the golden text.
std::string golden_with(const std::string& from, const std::string& to)
{
    std::string text = gp_test::read_file(kGolden);
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

// Guards against a whole, well-formed record of a newer format (Boost reads
// any class version as the current one) or with counts and lengths that the
// file cannot hold (Boost allocates for them before it reads) being taken:
// each is refused with the reader's message, without allocating for it.
TEST(GreenplumSnap, NewerFormatsAndImpossibleSizesAreRefused)
{
    const std::string prefix = "int TqModuleGreenPlum::fill_backup_metadata(): std exception:";
    struct Case {
        const char* name;
        std::string content;
        std::string reason;  // the rest of the Error message
    };
    const std::vector<Case> cases = {
        {"backup_metadata class version 2", golden_with("archive 19 0 1 ", "archive 19 0 2 "),
         "the record 'backup_metadata' has class version 2, newer than this program reads (1)"},
        {"gpbackup_version class version 1", golden_with(" 0 0 1 30 5 ", " 0 1 1 30 5 "),
         "the record 'gpbackup_version' has class version 1, newer than this program reads (0)"},
        {"gp_segment class version 1", golden_with(" 0 0 4 sdw1 ", " 0 1 4 sdw1 "),
         "the record 'gp_segment' has class version 1, newer than this program reads (0)"},
        // Sizes that a reader without the bound survives: the end-to-end test
        // has the ones that exhaust the machine.
        {"segment count of a million", golden_with(" 0 0 2 0 0 0 4 sdw1", " 0 0 1000000 0 0 0 4 sdw1"),
         "a collection of 1000000 elements where 60 characters are left"},
        {"segment name count beyond the file", golden_with(" 4 sdw2 1 0 ", " 4 sdw2 7 0 "),
         "a collection of 7 elements where 12 characters are left"},
        {"string length of a hundred million", golden_with("14 20240102030405", "100000000 20240102030405"),
         "the backup timestamp is 100000000 bytes long, longer than the 14 it may be"},
        {"string length one beyond the file", golden_with("6 gpseg2", "10 gpseg2"),
         "a string of 10 characters where 7 are left"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ScratchDir dir;
        gp_test::write_file(dir / "greenplum.snap", c.content);
        Module module(Module::backup_options(""));
        EXPECT_EQ(read_back(module, dir.path()), 1) << c.name;
        EXPECT_EQ(log.messages("Error"), std::vector<std::string>{prefix + c.reason}) << c.name;
    }
}

// Guards against a bound that refuses what the program writes: a cluster
// of many hosts and segments, host and segment names, a database name and
// paths as long as they may be, still load, also from a file without its
// final line end.
TEST(GreenplumSnap, LargeRecordsStillLoad)
{
    LogCapture log;
    backup_metadata record = sample_record();
    record.segments.clear();
    for (int h = 0; h < 300; ++h) {
        gp_segment segment;
        segment.host = "sdw" + std::to_string(h);
        for (int n = 0; n < 8; ++n)
            segment.segment_names.push_back("gpseg" + std::to_string(h * 8 + n));
        record.segments.push_back(segment);
    }
    record.dbname = std::string(kMaxDatabaseNameBytes, 'd');
    record.backup_dir = "/" + std::string(kMaxRecordPathBytes - 1, 'b');
    record.master_backup_dir = "/" + std::string(kMaxRecordPathBytes - 1, 'm');
    record.segments.front().host = std::string(kMaxHostNameBytes, 'h');
    record.segments.front().segment_names.push_back(std::string(kMaxSegmentNameBytes, 'g'));
    gp_segment empty_names;
    empty_names.host = "";
    record.segments.push_back(empty_names);
    ScratchDir dir;
    Module writer(Module::backup_options(""));
    writer.current() = record;
    ASSERT_EQ(writer.write_backup_metadata(dir / "greenplum.snap"), 0);
    Module reader(Module::backup_options(""));
    ASSERT_EQ(read_back(reader, dir.path()), 0) << gp_test::read_file(dir / "greenplum.snap").substr(0, 200);
    expect_equal(reader.reference(), record);

    std::string text = gp_test::read_file(kGolden);
    ASSERT_EQ(text.back(), '\n');
    text.pop_back();
    gp_test::write_file(dir / "greenplum.snap", text);
    Module unterminated(Module::backup_options(""));
    ASSERT_EQ(read_back(unterminated, dir.path()), 0);
    expect_equal(unterminated.reference(), sample_record());
}

// Guards against a record's host or segment name of megabytes being held,
// or a host or a segment listed many times and so acted on as many times:
// each value is bounded by its length before a character is read, and a
// host, or a segment of one host, listed twice is refused as it is read. A
// segment name on two hosts is no repetition.
TEST(GreenplumSnap, HostsAndSegmentsAreShapedAsTheyAreRead)
{
    const std::string prefix = "int TqModuleGreenPlum::fill_backup_metadata(): std exception:";
    struct Case {
        const char* name;
        std::string content;
        std::string reason;  // the rest of the Error message; empty: the record loads
    };
    const std::vector<Case> cases = {
        {"host of 254 bytes", golden_with("4 sdw1", "254 " + std::string(254, 'h')),
         "a segment host name is 254 bytes long, longer than the 253 it may be"},
        {"host claiming 15 MiB", golden_with("4 sdw1", "15728640 sdw1"),
         "a segment host name is 15728640 bytes long, longer than the 253 it may be"},
        {"segment name of 254 bytes", golden_with("6 gpseg1", "254 " + std::string(254, 'g')),
         "a segment name is 254 bytes long, longer than the 253 it may be"},
        {"timestamp of 15 bytes", golden_with("14 20240102030405", "15 202401020304050"),
         "the backup timestamp is 15 bytes long, longer than the 14 it may be"},
        {"host listed twice", golden_with("4 sdw2", "4 sdw1"), "the segment host 'sdw1' is listed twice"},
        {"segment listed twice for a host", golden_with("6 gpseg1", "6 gpseg0"),
         "the segment 'gpseg0' of the segment host 'sdw1' is listed twice"},
        {"segment name on two hosts", golden_with("6 gpseg2", "6 gpseg0"), ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ScratchDir dir;
        gp_test::write_file(dir / "greenplum.snap", c.content);
        Module module(Module::backup_options(""));
        EXPECT_EQ(read_back(module, dir.path()), c.reason.empty() ? 0 : 1) << c.name;
        const auto errors = log.messages("Error");
        EXPECT_EQ(errors, c.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{prefix + c.reason})
            << c.name;
        for (const auto& segment : module.reference().segments)
            EXPECT_LE(segment.host.size(), kMaxHostNameBytes) << c.name;
    }

    // The record of a hundred thousand list elements of one host: refused
    // at the second.
    LogCapture log;
    backup_metadata record = sample_record();
    record.segments.assign(100000, gp_segment{"sdw1", {}});
    ScratchDir dir;
    Module writer(Module::backup_options(""));
    writer.current() = record;
    ASSERT_EQ(writer.write_backup_metadata(dir / "greenplum.snap"), 0);
    Module reader(Module::backup_options(""));
    EXPECT_EQ(read_back(reader, dir.path()), 1);
    EXPECT_EQ(log.messages("Error"), std::vector<std::string>{prefix + "the segment host 'sdw1' is listed twice"});
}

// Guards against a record this program writes that its own reader then
// refuses, or one it acts on twice: the check before the record is written
// holds the reader's bounds and its uniqueness.
TEST(GreenplumSnap, TheRecordCheckHoldsTheReadersBounds)
{
    struct Case {
        const char* name;
        void (*mutate)(backup_metadata&);
        std::string reason;  // empty: the record passes
    };
    const std::vector<Case> cases = {
        {"host and segment name of 253 bytes",
         [](backup_metadata& m) {
             m.segments.front().host = std::string(kMaxHostNameBytes, 'h');
             m.segments.front().segment_names = {std::string(kMaxSegmentNameBytes, 'g')};
         },
         ""},
        {"host of 254 bytes", [](backup_metadata& m) { m.segments.front().host = std::string(254, 'h'); },
         "a segment host name is 254 bytes long, longer than the 253 it may be"},
        {"segment name of 254 bytes",
         [](backup_metadata& m) { m.segments.back().segment_names = {std::string(254, 'g')}; },
         "a segment name is 254 bytes long, longer than the 253 it may be"},
        {"host listed twice", [](backup_metadata& m) { m.segments.back().host = "sdw1"; },
         "the segment host 'sdw1' is listed twice"},
        {"segment listed twice for a host",
         [](backup_metadata& m) { m.segments.front().segment_names = {"gpseg0", "gpseg1", "gpseg0"}; },
         "the segment 'gpseg0' of the segment host 'sdw1' is listed twice"},
        {"segment name on two hosts", [](backup_metadata& m) { m.segments.back().segment_names = {"gpseg0"}; },
         ""},
    };
    for (const auto& c : cases) {
        backup_metadata record = sample_record();
        c.mutate(record);
        std::string reason;
        EXPECT_EQ(validate_backup_metadata(record, reason), c.reason.empty()) << c.name;
        EXPECT_EQ(c.reason, reason) << c.name;
    }
}

// Guards against a record's database name or path of megabytes being held
// and then quoted whole: a name longer than the server takes (63 bytes) and
// a path longer than PATH_MAX are refused by the length the file gives,
// before their characters are read, also when the file holds far less.
TEST(GreenplumSnap, NamesAndPathsAreBoundedAsTheyAreRead)
{
    const std::string prefix = "int TqModuleGreenPlum::fill_backup_metadata(): std exception:";
    const std::string dir63 = "/" + std::string(kMaxRecordPathBytes - 1, 'b');
    const std::string master63 = "/" + std::string(kMaxRecordPathBytes - 1, 'm');
    const auto text_of = [](const std::string& db, const std::string& dir, const std::string& master) {
        return "22 serialization::archive 19 0 1 0 0 0 0 1 " + std::to_string(db.size()) + " " + db +
               " 14 20240102030405 " + std::to_string(dir.size()) + " " + dir + " " +
               std::to_string(master.size()) + " " + master + " 0 0 1 30 5 0 0 0 0\n";
    };
    struct Case {
        const char* name;
        std::string content;
        std::string reason;  // the rest of the Error message; empty: the record loads
    };
    const std::vector<Case> cases = {
        {"name of 63 bytes, paths of 4096", text_of(std::string(63, 'd'), dir63, master63), ""},
        {"name of 64 bytes", text_of(std::string(64, 'd'), dir63, master63),
         "the database name is 64 bytes long, longer than the 63 it may be"},
        {"backup directory of 4097 bytes", text_of("demo", dir63 + "b", master63),
         "the backup directory is 4097 bytes long, longer than the 4096 it may be"},
        {"master directory of 4097 bytes", text_of("demo", dir63, master63 + "m"),
         "the master backup directory is 4097 bytes long, longer than the 4096 it may be"},
        {"name claiming 8388000 bytes, the file far shorter", golden_with("4 demo", "8388000 demo"),
         "the database name is 8388000 bytes long, longer than the 63 it may be"},
        {"name of 8388000 bytes held by the file",
         text_of(std::string(8388000, 'd'), "/data/op/arch1", "/data/op/arch1/20240102030405"),
         "the database name is 8388000 bytes long, longer than the 63 it may be"},
        {"path claiming 2^63 bytes", golden_with("14 /data/op/arch1", "9223372036854775808 /data/op/arch1"),
         "the backup directory is 9223372036854775808 bytes long, longer than the 4096 it may be"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ScratchDir dir;
        gp_test::write_file(dir / "greenplum.snap", c.content);
        Module module(Module::backup_options(""));
        EXPECT_EQ(read_back(module, dir.path()), c.reason.empty() ? 0 : 1) << c.name;
        const auto errors = log.messages("Error");
        EXPECT_EQ(errors, c.reason.empty() ? std::vector<std::string>{} : std::vector<std::string>{prefix + c.reason})
            << c.name;
        // Nothing of a refused name is held.
        EXPECT_LE(module.reference().dbname.size(), kMaxDatabaseNameBytes) << c.name;
    }
}

// Guards against a reason that quotes a record's value of megabytes whole
// (and so an Error line of megabytes in the log and the output), or one that
// lets the value end its quotes or start a line: each value a reason quotes
// is cut after 200 bytes, its line breaks and quotes escaped.
TEST(GreenplumSnap, ReasonsQuoteAtMost200BytesOfAValue)
{
    const std::string long_text(1u << 20, 'v');
    const std::string shown = "'" + std::string(200, 'v') + "'...";
    struct Case {
        const char* name;
        void (*mutate)(backup_metadata&, const std::string&);
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"database name with a line break",
         [](backup_metadata& m, const std::string&) { m.dbname = "demo\n'x"; },
         "the database name can't be used: 'demo\\n\\'x'"},
        {"long relative backup directory",
         [](backup_metadata& m, const std::string& v) { m.backup_dir = v; },
         "the backup directory is not an absolute path: " + shown},
        {"long timestamp", [](backup_metadata& m, const std::string& v) { m.timestamp = v; },
         "the backup timestamp is not 14 digits: " + shown},
        {"long master directory outside",
         [](backup_metadata& m, const std::string& v) { m.master_backup_dir = "/x/" + v; },
         "the master backup directory '/x/" + std::string(197, 'v') +
             "'... is not a directory named after the timestamp inside the backup directory '/data/op/arch1'"},
        {"long host name", [](backup_metadata& m, const std::string& v) { m.segments.front().host = v + " "; },
         "the segment host name is not plain: " + shown},
        {"long segment name",
         [](backup_metadata& m, const std::string& v) { m.segments.back().segment_names = {"/" + v}; },
         "the segment name is not plain: '/" + std::string(199, 'v') + "'..."},
    };
    for (const auto& c : cases) {
        backup_metadata record = sample_record();
        c.mutate(record, long_text);
        std::string reason;
        EXPECT_FALSE(validate_backup_metadata(record, reason)) << c.name;
        EXPECT_EQ(c.reason, reason) << c.name;
    }
}

// A record of `hosts` segment hosts with `names` segment directories each,
// as the program writes it.
backup_metadata cluster_record(int hosts, int names)
{
    backup_metadata record = sample_record();
    record.segments.clear();
    for (int h = 0; h < hosts; ++h) {
        gp_segment segment;
        segment.host = "sdw" + std::to_string(h);
        for (int n = 0; n < names; ++n)
            segment.segment_names.push_back("gpseg" + std::to_string(h * names + n));
        record.segments.push_back(segment);
    }
    return record;
}

// Guards against lists whose elements the file holds but whose loading
// costs many times the file (a few characters per element, a hundred bytes
// each once loaded): the lists of a record together are bounded, and a
// record of the largest clusters still loads.
TEST(GreenplumSnap, ListsBeyondWhatARecordHoldsAreRefused)
{
    const std::string prefix = "int TqModuleGreenPlum::fill_backup_metadata(): std exception:";
    struct Case {
        const char* name;
        int hosts;
        int names;
        std::string reason;  // the rest of the Error message; empty: the record loads
    };
    const std::vector<Case> cases = {
        {"1000 hosts of 64 segment directories", 1000, 64, ""},
        {"one host of 100000 segment directories", 1, 100000,
         "a collection of 100000 elements after 1, more than the 100000 a record's lists may hold"},
        {"60000 hosts of one segment directory", 60000, 1,
         "a collection of 1 elements after 100000, more than the 100000 a record's lists may hold"},
        {"100001 hosts", 100001, 0,
         "a collection of 100001 elements after 0, more than the 100000 a record's lists may hold"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ScratchDir dir;
        const backup_metadata record = cluster_record(c.hosts, c.names);
        Module writer(Module::backup_options(""));
        writer.current() = record;
        ASSERT_EQ(writer.write_backup_metadata(dir / "greenplum.snap"), 0) << c.name;
        Module reader(Module::backup_options(""));
        if (c.reason.empty()) {
            EXPECT_EQ(read_back(reader, dir.path()), 0) << c.name;
            expect_equal(reader.reference(), record);
        } else {
            EXPECT_EQ(read_back(reader, dir.path()), 1) << c.name;
            EXPECT_EQ(log.messages("Error"), std::vector<std::string>{prefix + c.reason}) << c.name;
        }
    }
}

// Guards against reading a huge file into memory only to find that it is
// not a record.
TEST(GreenplumSnap, OversizedFileIsRefusedUnread)
{
    LogCapture log;
    ScratchDir dir;
    const std::string path = dir / "greenplum.snap";
    { std::ofstream(path) << gp_test::read_file(kGolden); }
    boost::filesystem::resize_file(path, 64u * 1024 * 1024);
    Module module(Module::backup_options(""));
    EXPECT_EQ(read_back(module, dir.path()), 1);
    EXPECT_EQ(log.messages("Error"), std::vector<std::string>{"int TqModuleGreenPlum::fill_backup_metadata(): the file "
                                                        "is too large for a backup record (67108864 bytes): " +
                                                        path});
}

// Guards against a missing reference record or an unwritable target passing
// unnoticed.
TEST(GreenplumSnap, MissingAndUnopenableFiles)
{
    LogCapture log;
    ScratchDir dir;
    Module module(Module::backup_options(""));
    EXPECT_EQ(read_back(module, dir.path()), 1);
    EXPECT_EQ(log.messages("Error"), std::vector<std::string>{"int TqModuleGreenPlum::fill_backup_metadata(): file '" +
                                                        dir.path() + "/greenplum.snap' doesn't exist"});
    log.clear();
    const std::string target = dir / "no/such/greenplum.snap";
    EXPECT_EQ(module.write_backup_metadata(target), 1);
    EXPECT_EQ(log.messages("Error"), std::vector<std::string>{
                                   "int TqModuleGreenPlum::write_backup_metadata(const string&): unable to open: " +
                                   target});
}

// Guards against a record read through what stands at its name: a link
// (to a record, or to a root-only file) is not followed, a FIFO does not
// hold the run, a folder is no record; each is refused at once.
TEST(GreenplumSnap, OnlyAPlainFileIsRead)
{
    const std::string unopenable = "int TqModuleGreenPlum::fill_backup_metadata(): unable to open: ";
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
    };
    const std::vector<Case> cases = {
        {"link to a record", [](const std::string& path) { boost::filesystem::create_symlink(kGolden, path); }},
        {"fifo", [](const std::string& path) { ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600)); }},
        {"folder", [](const std::string& path) { boost::filesystem::create_directory(path); }},
    };
    for (const auto& c : cases) {
        LogCapture log;
        ScratchDir dir;
        c.make(dir / "greenplum.snap");
        Module module(Module::backup_options(""));
        EXPECT_EQ(read_back(module, dir.path()), 1) << c.name;
        EXPECT_EQ(log.messages("Error"), std::vector<std::string>{unopenable + dir.path() + "/greenplum.snap"})
            << c.name;
    }
}

// Guards against paths and names from a foreign record driving "rm -rf" or
// "chown -R" outside the backup, while every record this program writes
// (also with "//" from a -d ending in "/") still passes.
TEST(GreenplumSnap, RecordCheckBeforePathsAreUsed)
{
    struct Case {
        const char* name;
        void (*mutate)(backup_metadata&);
        bool valid;
    };
    const std::vector<Case> cases = {
        {"as written", [](backup_metadata&) {}, true},
        {"double slashes from -d ending in /",
         [](backup_metadata& m) {
             m.backup_dir = "/data/op//arch1";
             m.master_backup_dir = "/data/op//arch1/gpseg-1/backups/20240102/20240102030405";
         },
         true},
        {"master directory printed without double slash",
         [](backup_metadata& m) { m.backup_dir = "/data/op//arch1"; }, true},
        {"empty backup directory", [](backup_metadata& m) { m.backup_dir = ""; }, false},
        {"root backup directory",
         [](backup_metadata& m) {
             m.backup_dir = "//";
             m.master_backup_dir = "/gpseg-1/backups/20240102/20240102030405";
         },
         false},
        {"dot-dot in backup directory", [](backup_metadata& m) { m.backup_dir = "/data/op/../op/arch1"; }, false},
        {"dot-dot in master directory",
         [](backup_metadata& m) { m.master_backup_dir = "/data/op/arch1/../../20240102030405"; }, false},
        {"master directory outside",
         [](backup_metadata& m) { m.master_backup_dir = "/data/op/arch10/20240102030405"; }, false},
        {"master directory not named after the timestamp",
         [](backup_metadata& m) { m.master_backup_dir = "/data/op/arch1/gpseg-1/backups/20240102"; }, false},
        {"short timestamp",
         [](backup_metadata& m) {
             m.timestamp = "2024010203040";
             m.master_backup_dir = "/data/op/arch1/2024010203040";
         },
         false},
        {"timestamp with a slash",
         [](backup_metadata& m) {
             m.timestamp = "/";
             m.master_backup_dir = "/data/op/arch1/";
         },
         false},
        {"host with a blank", [](backup_metadata& m) { m.segments.front().host = "sdw1 rm"; }, false},
        {"host like an option", [](backup_metadata& m) { m.segments.front().host = "-oProxyCommand=x"; }, false},
        {"segment name with a slash", [](backup_metadata& m) { m.segments.back().segment_names = {"../x"}; }, false},
        {"segment name dot-dot", [](backup_metadata& m) { m.segments.back().segment_names = {".."}; }, false},
        {"segment name with a quote", [](backup_metadata& m) { m.segments.back().segment_names = {"gp'seg"}; },
         false},
        {"relative backup directory",
         [](backup_metadata& m) {
             m.backup_dir = "data/op/arch1";
             m.master_backup_dir = "data/op/arch1/gpseg-1/backups/20240102/20240102030405";
         },
         false},
        {"backup directory of one component",
         [](backup_metadata& m) {
             m.backup_dir = "//data/";
             m.master_backup_dir = "/data/gpseg-1/backups/20240102/20240102030405";
         },
         false},
        {"dot in backup directory",
         [](backup_metadata& m) {
             m.backup_dir = "/data/./op/arch1";
             m.master_backup_dir = "/data/./op/arch1/gpseg-1/backups/20240102/20240102030405";
         },
         false},
        {"dot in master directory",
         [](backup_metadata& m) { m.master_backup_dir = "/data/op/arch1/./20240102030405"; }, false},
        {"empty database name", [](backup_metadata& m) { m.dbname.clear(); }, false},
        {"database name like an option", [](backup_metadata& m) { m.dbname = "--if-exists"; }, false},
        {"database name with a line break", [](backup_metadata& m) { m.dbname = "demo\nrm"; }, false},
        {"database name with blanks and quotes", [](backup_metadata& m) { m.dbname = "my 'db\""; }, true},
    };
    for (const auto& c : cases) {
        backup_metadata record = sample_record();
        c.mutate(record);
        std::string reason;
        EXPECT_EQ(validate_backup_metadata(record, reason), c.valid) << c.name << ": " << reason;
        EXPECT_EQ(reason.empty(), c.valid) << c.name;
    }
}

// Guards against an archive name that leaves the operation directory.
TEST(GreenplumSnap, ArchiveNames)
{
    EXPECT_TRUE(is_valid_archive_name("arch1"));
    EXPECT_TRUE(is_valid_archive_name("a b.c"));
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "/", "a\nb"})
        EXPECT_FALSE(is_valid_archive_name(bad)) << bad;
    EXPECT_EQ(collapse_slashes("/a//b///c/"), "/a/b/c");
    EXPECT_EQ(collapse_slashes("//"), "/");
}

} // namespace

// Guards against a path taken as lying in a folder whose name it merely
// starts with ("/a/bc" in "/a/b"), and against doubled or trailing slashes
// changing the answer.
TEST(GreenplumSnap, PathsLieInAndBelowFolders)
{
    const struct {
        const char* path;
        const char* top;
        bool in;
        bool below;
    } cases[] = {
        {"/a/b", "/a/b", true, false},      {"/a/b/", "/a//b", true, false}, {"/a/b/c", "/a/b", true, true},
        {"/a//b/c/", "/a/b/", true, true},  {"/a/bc", "/a/b", false, false}, {"/a", "/a/b", false, false},
        {"/x", "/", true, true},            {"/a/b", "", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(lies_in(c.path, c.top), c.in) << c.path << " in " << c.top;
        EXPECT_EQ(lies_below(c.path, c.top), c.below) << c.path << " below " << c.top;
    }
}
