// The Greenplum backup road end to end: the installed program against the
// stand-in cluster, as the client daemon runs it, with what it leaves on
// every host checked afterwards.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>
#include <boost/regex.hpp>

#include "cluster_support.h"
#include "forged_record.h"
#include "operation_dir_test.h"

namespace {

namespace fs = boost::filesystem;
using e2e::Cluster;
using e2e::Knob;
using e2e::LogTail;
using e2e::entries_of;
using e2e::split_lines;
using e2e::tool_calls;
using namespace std::chrono_literals;

const char* const kPrepareSig = "virtual bool TqModuleGreenPlum::prepare_resource_before_backup(const bool&)";
const char* const kSegmentHosts[] = {"sdw1", "sdw2"};
// A task id of this suite's own: other suites put storage files under theirs.
const char* const kTaskId = "4711";

bool is_timestamp(const std::string& name)
{
    return name.size() == 14 && name.find_first_not_of("0123456789") == std::string::npos;
}

struct Task {
    std::string name;
    int type = 1;
    std::string db = "demo";
    std::string params = "";
    std::string reference = "";  // snapshot file, for incremental backups
    bool archiving = false;
    std::string dir_suffix = "";  // appended to the operation directory given with -d
};

class BackupTest : public e2e::OperationDirTest {
protected:
    BackupTest() : OperationDirTest("gpbk_") {}

    static void SetUpTestSuite()
    {
        Cluster::up();
        e2e::write_file(Cluster::info("root_mdw") + "/var/tasks/task_secret_" + std::string(kTaskId), "secret\n");
    }

    std::string media(const std::string& name) const { return Cluster::info("media") + "/media1/" + name; }

    // The archive's entries: name to the tar file that holds it.
    std::map<std::string, std::string> media_entries(const std::string& name) const
    {
        std::map<std::string, std::string> entries;
        const std::string index = e2e::read_file(media(name) + "/index.json");
        if (index.empty())
            return entries;
        const boost::json::value doc = boost::json::parse(index);
        for (const auto& entry : doc.at("entries").as_array()) {
            entries[boost::json::value_to<std::string>(entry.at("name"))] =
                media(name) + "/" + boost::json::value_to<std::string>(entry.at("tar"));
        }
        return entries;
    }

    std::set<std::string> media_names(const std::string& name) const
    {
        std::set<std::string> names;
        for (const auto& entry : media_entries(name))
            names.insert(entry.first);
        return names;
    }

    std::vector<std::string> args(const Task& t) const
    {
        std::vector<std::string> a{t.type == 1 ? "-1" : t.type == 2 ? "-2" : "-3",
                                   "-b", t.db, "-d", op_in() + t.dir_suffix, "-n", t.name, "-m", "media1", "-T", kTaskId};
        if (!t.reference.empty()) {
            a.push_back("-s");
            a.push_back(op_in() + t.dir_suffix + "/" + t.reference);
        }
        if (!t.params.empty()) {
            a.push_back("-e");
            a.push_back(t.params);
        }
        if (t.archiving)
            a.push_back("-a");
        return a;
    }

    e2e::RunResult backup(const Task& t) const { return Cluster::run_program(args(t)); }

    // The backup directory, under the archive name, and the list file are
    // gone on every host.
    void expect_backup_dir_removed(const std::string& name, const std::string& context) const
    {
        EXPECT_FALSE(fs::exists(op_out() + "/" + name)) << context;
        EXPECT_FALSE(fs::exists(op_out() + "/" + name + ".tqfd.list")) << context;
        for (const char* host : kSegmentHosts)
            EXPECT_FALSE(fs::exists(op_out(host) + "/" + name)) << context << " on " << host;
    }

    // After a successful backup only the snapshot file is left.
    void expect_only_snapshot_left(const std::string& name) const
    {
        std::set<std::string> expected{name + ".snap"};
        EXPECT_EQ(expected, entries_of(op_out()));
        for (const char* host : kSegmentHosts)
            EXPECT_TRUE(entries_of(op_out(host)).empty()) << host;
    }

    std::string timestamp_in_media(const std::string& name) const
    {
        for (const auto& entry : media_names(name)) {
            if (is_timestamp(entry))
                return entry;
        }
        return std::string();
    }
};

std::set<std::string> snapshot_members(const std::string& snap)
{
    const e2e::RunResult r = e2e::run({"/usr/bin/tar", "tzf", snap});
    std::set<std::string> members;
    for (auto line : split_lines(r.out)) {
        if (line.rfind("./", 0) == 0)
            line.erase(0, 2);
        if (!line.empty() && line != ".")
            members.insert(line);
    }
    return members;
}

const std::set<std::string> kAllSegments = {"sdw1___tq___gpseg0", "sdw1___tq___gpseg1", "sdw2___tq___gpseg2",
                                            "sdw2___tq___gpseg3"};

// A full backup hands the archiver the master directory under the timestamp
// and every segment copy under host___tq___segment, prints the result lines,
// packs greenplum.snap with both yaml files, and leaves only the snapshot file.
TEST_F(BackupTest, FullBackup)
{
    LogTail calls(Cluster::call_log_path());
    const e2e::RunResult r = backup({"full1"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("MAIN ARCHIVE FILENAME:" + op_in() + "/full1.snap\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("MAIN SNAPSHOT FILENAME:" + op_in() + "/full1.snap\n")) << r.out;

    const std::string ts = timestamp_in_media("full1");
    ASSERT_FALSE(ts.empty());
    std::set<std::string> expected_media = kAllSegments;
    expected_media.insert(ts);
    EXPECT_EQ(expected_media, media_names("full1"));
    const auto entries = media_entries("full1");
    EXPECT_NE(std::string::npos,
              e2e::run({"/usr/bin/tar", "tf", entries.at(ts)}).out.find("gpbackup_" + ts + "_metadata.sql"));
    EXPECT_NE(std::string::npos,
              e2e::run({"/usr/bin/tar", "tf", entries.at("sdw2___tq___gpseg3")}).out.find("gpbackup_3_" + ts + "_"));

    const std::set<std::string> members = snapshot_members(op_out() + "/full1.snap");
    for (const std::string& m : {std::string("greenplum.snap"), "gpbackup_" + ts + "_toc.yaml",
                                 "gpbackup_" + ts + "_config.yaml"})
        EXPECT_EQ(1u, members.count(m)) << m;
    EXPECT_EQ(0u, members.count("leveldb"));

    const auto gpbackup = tool_calls(calls, "gpbackup", op_in());
    ASSERT_EQ(1u, gpbackup.size());
    EXPECT_EQ("--dbname demo --backup-dir " + op_in() + "/full1 --no-compression --leaf-partition-data", gpbackup[0]);
    expect_only_snapshot_left("full1");
}

// An incremental chain: each backup starts from the previous snapshot file
// and asks gpbackup for the increment from the previous timestamp.
TEST_F(BackupTest, IncrementalChain)
{
    LogTail calls(Cluster::call_log_path());
    ASSERT_EQ(0, backup({"c1"}).exit_status);
    const std::string ts1 = timestamp_in_media("c1");
    ASSERT_EQ(0, Cluster::run_gpadmin("psql -X -qc 'INSERT INTO archive.events(happened) VALUES (now())' -d demo")
                     .exit_status);
    const e2e::RunResult r2 = backup({"c2", 2, "demo", "", "c1.snap"});
    ASSERT_EQ(0, r2.exit_status) << r2.out << r2.err;
    const std::string ts2 = timestamp_in_media("c2");
    const e2e::RunResult r3 = backup({"c3", 2, "demo", "", "c2.snap"});
    ASSERT_EQ(0, r3.exit_status) << r3.out << r3.err;
    const std::string ts3 = timestamp_in_media("c3");
    ASSERT_FALSE(ts1.empty() || ts2.empty() || ts3.empty());
    EXPECT_LT(ts1, ts2);
    EXPECT_LT(ts2, ts3);

    const auto gpbackup = tool_calls(calls, "gpbackup", op_in());
    ASSERT_EQ(3u, gpbackup.size());
    const std::string chain_dir = op_in() + "/c1";
    EXPECT_EQ("--dbname demo --backup-dir " + chain_dir +
                  " --no-compression --incremental --from-timestamp " + ts1 + " --leaf-partition-data",
              gpbackup[1]);
    EXPECT_EQ("--dbname demo --backup-dir " + chain_dir +
                  " --no-compression --incremental --from-timestamp " + ts2 + " --leaf-partition-data",
              gpbackup[2]);
    // A differential backup runs exactly the incremental command line.
    LogTail differential_calls(Cluster::call_log_path());
    const e2e::RunResult r4 = backup({"c4", 3, "demo", "", "c3.snap"});
    ASSERT_EQ(0, r4.exit_status) << r4.out << r4.err;
    const auto differential = tool_calls(differential_calls, "gpbackup", op_in());
    ASSERT_EQ(1u, differential.size());
    EXPECT_EQ("--dbname demo --backup-dir " + chain_dir + " --no-compression --incremental --from-timestamp " + ts3 +
                  " --leaf-partition-data",
              differential[0]);

    std::set<std::string> expected_media = kAllSegments;
    expected_media.insert(ts3);
    EXPECT_EQ(expected_media, media_names("c3"));
    // The framework removes each reference snapshot file once unpacked.
    EXPECT_EQ((std::set<std::string>{"c4.snap"}), entries_of(op_out()));
    for (const char* host : kSegmentHosts)
        EXPECT_TRUE(entries_of(op_out(host)).empty()) << host;
}

// A -d ending in "/" puts "//" into the stored paths; the next backup of the
// chain must still accept the record this program wrote.
TEST_F(BackupTest, TrailingSlashInOperationDirectory)
{
    const e2e::RunResult full = backup({"s1", 1, "demo", "", "", false, "/"});
    ASSERT_EQ(0, full.exit_status) << full.out << full.err;
    const e2e::RunResult incremental = backup({"s2", 2, "demo", "", "s1.snap", false, "/"});
    EXPECT_EQ(0, incremental.exit_status) << incremental.out << incremental.err;
    expect_only_snapshot_left("s2");
}

// The settings reach gpbackup as its options; a metadata-only backup touches
// no segment host and archives the master directory alone.
TEST_F(BackupTest, SettingsReachGpbackup)
{
    struct Case {
        const char* name;
        std::string params;
        std::string options;  // after --backup-dir
        bool segments;
    };
    const std::vector<Case> cases = {
        {"meta", "metadata_only:yes,leaf_partition_data:no", " --no-compression --metadata-only", false},
        {"data", "data_only:yes,leaf_partition_data:no", " --no-compression --data-only", true},
        {"gzip", "compression_level:6", " --compression-level 6 --leaf-partition-data", true},
        {"zstd", "compression_level:3,compression_type:zstd",
         " --compression-level 3 --compression-type zstd --leaf-partition-data", true},
        {"zstd0", "compression_type:zstd", " --no-compression --leaf-partition-data", true},
        {"jobs", "jobs:4,without_globals:yes", " --no-compression --without-globals --jobs 4 --leaf-partition-data",
         true},
        // Every option at once keeps gpbackup's option order.
        {"all",
         "include_schema_file:" + op_in() + "/is,exclude_table_file:" + op_in() +
             "/et,leaf_partition_data:no,without_globals:yes,jobs:2,compression_level:1,compression_type:zstd,"
             "data_only:yes",
         " --compression-level 1 --compression-type zstd --exclude-table-file " + op_in() +
             "/et --include-schema-file " + op_in() + "/is --without-globals --jobs 2 --data-only",
         true},
    };
    e2e::write_file(op_out() + "/is", "public\n");
    e2e::write_file(op_out() + "/et", "public.orders\n");
    e2e::run({"chmod", "644", op_out() + "/is", op_out() + "/et"});
    for (const auto& c : cases) {
        LogTail calls(Cluster::call_log_path());
        const e2e::RunResult r = backup({c.name, 1, "demo", c.params});
        ASSERT_EQ(0, r.exit_status) << c.name << "\n" << r.out << r.err;
        const auto gpbackup = tool_calls(calls, "gpbackup", op_in());
        ASSERT_EQ(1u, gpbackup.size()) << c.name;
        EXPECT_EQ("--dbname demo --backup-dir " + op_in() + "/" + c.name + c.options, gpbackup[0]) << c.name;
        const std::string ts = timestamp_in_media(c.name);
        std::set<std::string> expected{ts};
        if (c.segments)
            expected.insert(kAllSegments.begin(), kAllSegments.end());
        EXPECT_EQ(expected, media_names(c.name)) << c.name;
        EXPECT_EQ(c.segments ? 2u : 0u, tool_calls(calls, "gpssh", op_in()).size()) << c.name;
        for (const char* host : kSegmentHosts)
            EXPECT_TRUE(entries_of(op_out(host)).empty()) << c.name << " " << host;
    }
}

// Each of the four filter files is checked against the database and handed
// to gpbackup; a missing table, an empty line or an unquoted capital stops
// the road before gpbackup, with clean-up.
TEST_F(BackupTest, FilterFiles)
{
    const std::string dir = op_out();
    e2e::write_file(dir + "/is", "\"Sales\"\narchive\n");
    e2e::write_file(dir + "/es", "archive\n");
    e2e::write_file(dir + "/it", "public.orders\n\"Sales\".\"Order Items\"\narchive.\"MixedCase\"\n");
    e2e::write_file(dir + "/et", "\"Sales\".\"Order Items\"\n");
    e2e::write_file(dir + "/missing", "public.orders\npublic.nosuch\n");
    e2e::run({"chmod", "644", dir + "/is", dir + "/es", dir + "/it", dir + "/et", dir + "/missing"});
    const std::string in = op_in();
    struct Case {
        const char* name;
        std::string params;
        std::string option;
    };
    const std::vector<Case> cases = {
        {"fis", "include_schema_file:" + in + "/is", " --include-schema-file " + in + "/is"},
        {"fes", "exclude_schema_file:" + in + "/es", " --exclude-schema-file " + in + "/es"},
        {"fit", "include_table_file:" + in + "/it", " --include-table-file " + in + "/it"},
        {"fet", "exclude_table_file:" + in + "/et,leaf_partition_data:no", " --exclude-table-file " + in + "/et"},
    };
    for (const auto& c : cases) {
        LogTail calls(Cluster::call_log_path());
        const e2e::RunResult r = backup({c.name, 1, "demo", c.params});
        ASSERT_EQ(0, r.exit_status) << c.name << "\n" << r.out << r.err;
        const auto gpbackup = tool_calls(calls, "gpbackup", op_in());
        ASSERT_EQ(1u, gpbackup.size()) << c.name;
        EXPECT_NE(std::string::npos, gpbackup[0].find(c.option)) << gpbackup[0];
    }

    e2e::write_file(dir + "/blank", "public\n\narchive\n");
    e2e::write_file(dir + "/upper", "Sales\n");
    e2e::run({"chmod", "644", dir + "/blank", dir + "/upper"});
    const std::string sig = "bool TqModuleGreenPlum::check_filtering_file_content(const string&, const string&) const: ";
    struct Refused {
        const char* name;
        std::string params;
        std::string error;
    };
    const std::vector<Refused> refused = {
        {"fmiss", "include_table_file:" + in + "/missing",
         sig + "Filtering file '" + in + "/missing' for parameter 'include_table_file' has table at line 2 that does "
               "not exist in database or database is unavailable."},
        {"fblank", "exclude_schema_file:" + in + "/blank",
         sig + "Filtering file '" + in + "/blank' for parameter 'exclude_schema_file' has incorrect value at line 2."},
        {"fupper", "include_schema_file:" + in + "/upper",
         sig + "Filtering file '" + in + "/upper' for parameter 'include_schema_file' has incorrect value at line 1."},
    };
    for (const auto& c : refused) {
        LogTail calls(Cluster::call_log_path());
        LogTail log(Cluster::log_path());
        const e2e::RunResult r = backup({c.name, 1, "demo", c.params});
        EXPECT_EQ(6, r.exit_status) << c.name;
        EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty()) << c.name;
        const auto errors = log.messages("Error");
        EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(), c.error)) << log.text();
        expect_backup_dir_removed(c.name, c.name);
    }
}

// A missing database is refused before anything runs.
TEST_F(BackupTest, UnknownDatabase)
{
    LogTail calls(Cluster::call_log_path());
    const e2e::RunResult r = backup({"nodb", 1, "nosuchdb"});
    EXPECT_EQ(2, r.exit_status);
    EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty());
    expect_backup_dir_removed("nodb", "unknown database");
}

// A database name with blanks, quotes and a command substitution reaches
// gpbackup as one intact argument, and the shell runs nothing of it.
TEST_F(BackupTest, DatabaseNameNeedingQuotes)
{
    const std::string db = "odd \"db\" $(touch /tmp/tq_gp_pwned) x'y";
    const std::string sql = "CREATE DATABASE \"odd \"\"db\"\" $(touch /tmp/tq_gp_pwned) x'y\"";
    Cluster::run_gpadmin("psql -X -qc " + e2e::sh_quote("DROP DATABASE IF EXISTS \"odd \"\"db\"\" $(touch "
                                                         "/tmp/tq_gp_pwned) x'y\"") +
                         " -d postgres");
    ASSERT_EQ(0, Cluster::run_gpadmin("psql -X -qc " + e2e::sh_quote(sql) + " -d postgres").exit_status);
    ASSERT_EQ(0, Cluster::run_gpadmin("psql -X -qc 'CREATE TABLE t(x int); INSERT INTO t VALUES (42)' -d " +
                                      e2e::sh_quote(db))
                     .exit_status);
    LogTail calls(Cluster::call_log_path());
    const e2e::RunResult r = backup({"odd", 1, db});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    const auto gpbackup = tool_calls(calls, "gpbackup", op_in());
    ASSERT_EQ(1u, gpbackup.size());
    EXPECT_EQ("--dbname " + db + " --backup-dir " + op_in() + "/odd --no-compression --leaf-partition-data",
              gpbackup[0]);
    EXPECT_NE(0, Cluster::run_shell("test -e /tmp/tq_gp_pwned").exit_status);
    EXPECT_FALSE(fs::exists("/tmp/tq_gp_pwned"));
    expect_only_snapshot_left("odd");
    Cluster::run_gpadmin("psql -X -qc " + e2e::sh_quote("DROP DATABASE IF EXISTS \"odd \"\"db\"\" $(touch "
                                                         "/tmp/tq_gp_pwned) x'y\"") +
                         " -d postgres");
}

// Turns a message with <DIR>, <DATE>, <TS> and <ANY> into a pattern that matches
// it whole; everything else is literal.
boost::regex message_pattern(const std::string& text, const std::string& dir)
{
    const auto literal = [](const std::string& plain) {
        std::string escaped;
        for (const char c : plain) {
            if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos)
                escaped += '\\';
            escaped += c;
        }
        return escaped;
    };
    std::string pattern;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 5, "<DIR>") == 0) {
            pattern += literal(dir);
            i += 4;
        } else if (text.compare(i, 6, "<DATE>") == 0) {
            pattern += "[0-9]{8}";
            i += 5;
        } else if (text.compare(i, 4, "<TS>") == 0) {
            pattern += "[0-9]{14}";
            i += 3;
        } else if (text.compare(i, 5, "<ANY>") == 0) {
            pattern += ".*";
            i += 4;
        } else {
            pattern += literal(std::string(1, text[i]));
        }
    }
    return boost::regex(pattern);
}

// Every step that can fail ends the task with 6, logs the failed command as
// it was run (byte for byte), and removes the backup directory on the master
// and on every segment host, and the list file.
TEST_F(BackupTest, FailureAtEveryStepCleansUp)
{
    const std::string sig = std::string(kPrepareSig) + ": ";
    const std::string gpbackup_command =
        "runuser -l gpadmin -c 'gpbackup --dbname demo --backup-dir <DIR> --no-compression --leaf-partition-data'";
    struct Case {
        const char* name;
        const char* knob;
        const char* value;
        std::vector<std::string> errors;  // each is among the Error messages
    };
    const std::vector<Case> cases = {
        {"gpstate", "fail_gpstate", "2",
         {"int TqModuleGreenPlum::get_segment_hosts(): the following command produced an error: runuser -l gpadmin "
          "-c 'gpstate -s'",
          sig + "unable to get list of Greenplum segment hosts"}},
        {"nohosts", "gpstate_no_segments", "1",
         {"int TqModuleGreenPlum::get_segment_hosts(): got empty list of Greenplum segment hosts",
          "Command was: runuser -l gpadmin -c 'gpstate -s'", sig + "unable to get list of Greenplum segment hosts"}},
        // A host the backup directory cannot be checked on stops the road
        // before anything is made.
        {"unreachable", "gpstate_extra_host", "sdw9",
         {"int TqModuleGreenPlum::list_backup_dir(const string&, const string&, string&): the following command "
          "produced an error: runuser -l gpadmin -c \"ssh sdw9 'if test -e <DIR> <ANY>",
          sig + "the backup directory '<DIR>' on segment host sdw9 could not be checked"}},
        {"gpssh", "fail_gpssh", "255",
         {"int TqModuleGreenPlum::get_segment_names(): the following command produced an error: runuser -l gpadmin "
          "-c \"gpssh -h sdw1 -e 'ls -la <DIR>'\"",
          sig + "unable to get Greenplum segment names"}},
        {"gpbackup", "fail_gpbackup", "3",
         {"int TqModuleGreenPlum::get_gpbackup_version(): the following command produced an error: runuser -l "
          "gpadmin -c 'gpbackup --version'",
          sig + "can't get version of 'gpbackup'"}},
        {"version", "gpbackup_version", "dev",
         {"int TqModuleGreenPlum::get_gpbackup_version(): can't read version of 'gpbackup' utility: 'dev', command "
          "was: runuser -l gpadmin -c 'gpbackup --version'",
          sig + "can't get version of 'gpbackup'"}},
        {"run", "fail_gpbackup_backup", "4", {sig + "the following command produced an error: " + gpbackup_command}},
        {"nometa", "gpbackup_no_metadata_line", "1",
         {"int TqModuleGreenPlum::get_backup_metadata(std::__cxx11::string&): got empty backup directory path for "
          "master host",
          sig + "unable to get the backup metadata", "Command was: " + gpbackup_command}},
        {"rsync", "unreadable_segment", "2",
         {sig + "unable to copy backup directory '<DIR>/gpseg2/backups/<DATE>/<TS>' from segment host: sdw2 to "
                "master host",
          "Command was: runuser -l gpadmin -c \"/usr/bin/rsync -az sdw2:<DIR>/gpseg2/backups/<DATE>/<TS> "
          "<DIR>/sdw2___tq___gpseg2\""}},
        {"noyaml", "gpbackup_no_yaml", "1",
         {sig + "yaml file does not exist: <DIR>/gpseg-1/backups/<DATE>/<TS>/gpbackup_<TS>_toc.yaml"}},
        {"tqfd", "tqfd_exit", "1", {}},
    };
    for (const auto& c : cases) {
        Knob knob(c.knob, c.value);
        LogTail log(Cluster::log_path());
        const e2e::RunResult r = backup({c.name});
        EXPECT_EQ(6, r.exit_status) << c.name << "\n" << r.out << r.err;
        const auto errors = log.messages("Error");
        for (const auto& expected : c.errors) {
            const boost::regex pattern = message_pattern(expected, op_in() + "/" + c.name);
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                    [&](const std::string& e) { return boost::regex_match(e, pattern); }))
                << c.name << ": no Error " << expected << "\n" << log.text();
        }
        EXPECT_EQ(std::string::npos, r.out.find("MAIN SNAPSHOT FILENAME:")) << c.name;
        expect_backup_dir_removed(c.name, c.name);
    }
}

// gpadmin owns the backup directory while gpbackup runs: a link it puts
// where a segment copy is made must not hand root's chown, or the copy, to
// the folder the link leads to.
TEST_F(BackupTest, LinkInPlaceOfASegmentCopyIsRefused)
{
    const std::string victim = op_out() + "/victim";
    fs::create_directories(victim);
    ASSERT_EQ(0, ::chown(victim.c_str(), 0, 0));
    Knob knob("gpbackup_plant_link", "sdw1___tq___gpseg0=" + op_in() + "/victim");
    LogTail log(Cluster::log_path());
    const e2e::RunResult r = backup({"planted"});
    EXPECT_EQ(6, r.exit_status) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("MAIN SNAPSHOT FILENAME:"));
    struct stat owner {};
    ASSERT_EQ(0, ::stat(victim.c_str(), &owner));
    EXPECT_EQ(0u, owner.st_uid);
    EXPECT_EQ(0u, owner.st_gid);
    EXPECT_TRUE(entries_of(victim).empty());
    const std::string expected = std::string(kPrepareSig) + ": can't create directory: " + op_in() +
                                 "/planted/sdw1___tq___gpseg0: not a folder";
    const auto errors = log.messages("Error");
    EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(), expected)) << log.text();
    expect_backup_dir_removed("planted", "planted");
    fs::remove_all(victim);
}

// Archiving drops the database only after a backup of all of it that the
// archiver vouches for.
TEST_F(BackupTest, Archiving)
{
    const std::string db = "gp_archiving_scratch";
    auto create = [&]() {
        Cluster::run_gpadmin("dropdb --if-exists " + db);
        ASSERT_EQ(0, Cluster::run_gpadmin("createdb " + db).exit_status);
        ASSERT_EQ(0, Cluster::run_gpadmin("psql -X -qc 'CREATE TABLE t(x int)' -d " + db).exit_status);
    };
    create();
    {
        LogTail calls(Cluster::call_log_path());
        LogTail log(Cluster::log_path());
        const e2e::RunResult r = backup({"arm", 1, db, "metadata_only:yes,leaf_partition_data:no", "", true});
        EXPECT_EQ(6, r.exit_status);
        EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty());
        const auto errors = log.messages("Error");
        EXPECT_NE(errors.end(),
                  std::find(errors.begin(), errors.end(),
                            "bool TqModuleGreenPlum::check_module_parameters(): archiving needs a backup of the whole "
                            "database, it cannot be combined with 'metadata_only', 'data_only' or a filtering file"))
            << log.text();
        EXPECT_TRUE(Cluster::database_exists(db));
    }
    {
        Knob incomplete("tqfd_exit", "100");
        LogTail log(Cluster::log_path());
        const e2e::RunResult r = backup({"ar100", 1, db, "", "", true});
        EXPECT_EQ(100, r.exit_status) << r.out << r.err;
        EXPECT_TRUE(Cluster::database_exists(db));
        const auto errors = log.messages("Error");
        EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(),
                                          "virtual void TqModuleGreenPlum::make_archiving(): the archiver does not "
                                          "guarantee the completeness of the backup, the database is not dropped: " +
                                              db))
            << log.text();
    }
    {
        LogTail log(Cluster::log_path());
        const e2e::RunResult r = backup({"ar", 1, db, "", "", true});
        EXPECT_EQ(0, r.exit_status) << r.out << r.err;
        EXPECT_FALSE(Cluster::database_exists(db));
        const auto infos = log.messages("Info");
        EXPECT_NE(infos.end(), std::find(infos.begin(), infos.end(), "Archive (delete) the resource: " + db));
    }
    Cluster::run_gpadmin("dropdb --if-exists " + db);
}

// Boost text-archive string: its length, a blank, its characters.
std::string archived(const std::string& text) { return std::to_string(text.size()) + " " + text; }

// A reference snapshot whose record would send removals outside the backup
// (or odd host names into ssh) is refused before anything is touched.
TEST_F(BackupTest, ForeignReferenceRecordIsRefused)
{
    ASSERT_EQ(0, backup({"t1"}).exit_status);
    const std::string unpacked = op_out() + "/unpacked";
    ASSERT_TRUE(e2e::unpack_snapshot(op_out() + "/t1.snap", unpacked));
    fs::create_directories(op_out() + "/keep");
    e2e::write_file(op_out() + "/keep/precious", "x");
    const std::string ts = "20240102030405";
    struct Case {
        const char* name;
        std::string backup_dir;
        std::string master_dir;
        std::string host;
    };
    const std::vector<Case> cases = {
        {"dotdot", op_in() + "/t1/../keep", op_in() + "/t1/../keep/gpseg-1/backups/20240102/" + ts, "sdw1"},
        {"root", "//", "/gpseg-1/backups/20240102/" + ts, "sdw1"},
        {"outside", op_in() + "/t1", op_in() + "/keep/" + ts, "sdw1"},
        {"host", op_in() + "/keep", op_in() + "/keep/gpseg-1/backups/20240102/" + ts, "sdw1;touch${IFS}/tmp/x"},
        {"one component", "/keep", "/keep/gpseg-1/backups/20240102/" + ts, "sdw1"},
        {"relative", "keep/t1", "keep/t1/gpseg-1/backups/20240102/" + ts, "sdw1"},
        {"dot component", op_in() + "/./keep", op_in() + "/./keep/gpseg-1/backups/20240102/" + ts, "sdw1"},
    };
    for (const auto& c : cases) {
        e2e::write_file(unpacked + "/greenplum.snap",
                        "22 serialization::archive 19 0 1 0 0 0 0 1 " + archived("demo") + " " + archived(ts) + " " +
                            archived(c.backup_dir) + " " + archived(c.master_dir) + " 0 0 1 30 5 0 0 1 0 0 0 " +
                            archived(c.host) + " 0 0 1 0 " + archived("gpseg0") + "\n");
        const std::string snap = std::string(c.name) + ".snap";
        ASSERT_TRUE(e2e::pack_snapshot_folder(unpacked, op_out() + "/" + snap));
        LogTail calls(Cluster::call_log_path());
        LogTail log(Cluster::log_path());
        const e2e::RunResult r = backup({std::string("i_") + c.name, 2, "demo", "", snap});
        EXPECT_EQ(6, r.exit_status) << c.name << "\n" << r.out << r.err;
        const auto errors = log.messages("Error");
        const std::string expected = std::string(kPrepareSig) + ": the reference snapshot holds an unusable record: ";
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                [&](const std::string& e) { return e.rfind(expected, 0) == 0; }))
            << c.name << "\n" << log.text();
        EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty()) << c.name;
        EXPECT_TRUE(fs::exists(op_out() + "/keep/precious")) << c.name;
    }
}

// An incremental backup that its settings or its reference snapshot do not
// allow stops with 6 and its own message: before any host is touched when
// the record is missing, made without leaf files or without its yaml files;
// and a table exclusion with leaf files on stops after the file's check,
// with clean-up.
TEST_F(BackupTest, RefusedIncrementalAndTableExclusion)
{
    ASSERT_EQ(0, backup({"base"}).exit_status);
    ASSERT_EQ(0, backup({"baseml", 1, "demo", "metadata_only:yes,leaf_partition_data:no"}).exit_status);
    const std::string unpacked = op_out() + "/unpacked";
    ASSERT_TRUE(e2e::unpack_snapshot(op_out() + "/base.snap", unpacked));
    // Reference snapshots without the record, and without the yaml files.
    for (const auto& name : entries_of(unpacked)) {
        if (name.find(".yaml") != std::string::npos)
            fs::remove(unpacked + "/" + name);
    }
    ASSERT_TRUE(e2e::pack_snapshot_folder(unpacked, op_out() + "/noyaml.ref"));
    fs::remove(unpacked + "/greenplum.snap");
    ASSERT_TRUE(e2e::pack_snapshot_folder(unpacked, op_out() + "/norecord.ref"));
    e2e::write_file(op_out() + "/et", "public.orders\n");
    e2e::run({"chmod", "644", op_out() + "/et"});

    const std::string sig = std::string(kPrepareSig) + ": ";
    struct Case {
        const char* name;
        int type;
        std::string params;
        const char* reference;  // copied to <name>.snap first
        bool touches_hosts;
        std::vector<std::string> errors;
    };
    const std::vector<Case> cases = {
        {"ileaf", 2, "leaf_partition_data:no", "base.snap", false,
         {sig + "can't create incremental backup with disabled 'leaf_partition_data' option"}},
        {"irefleaf", 2, "", "baseml.snap", false,
         {sig + "previous backup in chain has disabled 'leaf_partition_data' option. Please make new full backup "
                "of 'demo' database with enabled 'leaf_partition_data' option."}},
        {"inorecord", 3, "", "norecord.ref", false,
         {"int TqModuleGreenPlum::fill_backup_metadata(): file '<ANY>/greenplum.snap' doesn't exist",
          sig + "unable to get backup metadata from the reference snapshot"}},
        {"inoyaml", 2, "", "noyaml.ref", false,
         {sig + "reference yaml file does not exist: <ANY>/gpbackup_<TS>_toc.yaml"}},
        {"fexcl", 1, "exclude_table_file:" + op_in() + "/et", nullptr, true,
         {sig + "can't exclude tables with 'exclude_table_file' option because 'leaf_partition_data' option "
                "enabled."}},
    };
    for (const auto& c : cases) {
        std::string snap;
        if (c.reference != nullptr) {
            snap = std::string(c.name) + ".snap";
            fs::copy_file(op_out() + "/" + c.reference, op_out() + "/" + snap);
        }
        LogTail calls(Cluster::call_log_path());
        LogTail log(Cluster::log_path());
        const e2e::RunResult r = backup({c.name, c.type, "demo", c.params, snap});
        EXPECT_EQ(6, r.exit_status) << c.name << "\n" << r.out << r.err;
        const auto errors = log.messages("Error");
        for (const auto& expected : c.errors) {
            const boost::regex pattern = message_pattern(expected, "");
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                    [&](const std::string& e) { return boost::regex_match(e, pattern); }))
                << c.name << ": no Error " << expected << "\n" << log.text();
        }
        EXPECT_EQ(c.touches_hosts, !tool_calls(calls, "gpstate", "").empty()) << c.name;
        EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty()) << c.name;
        const auto infos = log.messages("Info");
        const std::string removing = "Removing the archive directory on segment host: sdw1";
        EXPECT_EQ(c.touches_hosts, std::find(infos.begin(), infos.end(), removing) != infos.end()) << c.name;
        // The chain's directory (an incremental's backup directory) and this
        // run's are gone everywhere.
        expect_backup_dir_removed("base", c.name);
        expect_backup_dir_removed(c.name, c.name);
    }
}

// A segment host that holds none of the backup's segment directories is a
// warning, not a failure; the road's Info lines come in their order and the
// backup directory is removed there too.
TEST_F(BackupTest, SegmentHostWithoutSegmentsAndTheRoadsInfoLines)
{
    const std::string extra_area = Cluster::info("backup_area_bkp1") + "/" + op_;
    Knob extra("gpstate_extra_host", "bkp1");
    LogTail log(Cluster::log_path());
    LogTail remote(Cluster::remote_log_path());
    const e2e::RunResult r = backup({"xhost"});
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    const std::string dir = op_in() + "/xhost";
    const auto remote_lines = remote.lines();
    EXPECT_NE(remote_lines.end(), std::find(remote_lines.begin(), remote_lines.end(), "bkp1\tmkdir -p " + dir))
        << remote.text();
    EXPECT_NE(remote_lines.end(), std::find(remote_lines.begin(), remote_lines.end(), "bkp1\trm -rf " + dir))
        << remote.text();
    EXPECT_EQ((std::vector<std::string>{"int TqModuleGreenPlum::get_segment_names(): got empty list of segments for "
                                        "the host: bkp1",
                                        "Command was: runuser -l gpadmin -c \"gpssh -h bkp1 -e 'ls -la " + dir +
                                            "'\""}),
              log.messages("Warning"));
    const auto infos = log.messages("Info");
    const std::vector<std::string> in_order = {
        "Got a task to make a full backup a GreenPlum DB 'demo'",
        "Copy name: xhost",
        "Invoke 'gpbackup' utility ...",
        "Gpbackup utility execution completed successfully",
        "Removing the archive directory '" + dir + "' on master host: mdw",
        "Removing the archive directory on segment host: bkp1",
        "Removing the archive directory on segment host: sdw1",
        "Removing the archive directory on segment host: sdw2",
        "Removing the resource list file: " + dir + ".tqfd.list",
    };
    auto at = infos.begin();
    for (const auto& expected : in_order) {
        at = std::find(at, infos.end(), expected);
        EXPECT_NE(infos.end(), at) << "missing or out of order: " << expected << "\n" << log.text();
        if (at == infos.end())
            break;
    }
    EXPECT_EQ(kAllSegments, [&] {
        std::set<std::string> names = media_names("xhost");
        for (auto it = names.begin(); it != names.end();)
            it = is_timestamp(*it) ? names.erase(it) : std::next(it);
        return names;
    }());
    EXPECT_FALSE(fs::exists(extra_area + "/xhost"));
    expect_only_snapshot_left("xhost");
    boost::system::error_code ec;
    fs::remove_all(extra_area, ec);
}

// An archive name that is not one plain path component is refused before
// any host is touched.
TEST_F(BackupTest, ArchiveNameOutsideTheOperationDirectory)
{
    for (const std::string name : {"..", "a/b"}) {
        LogTail calls(Cluster::call_log_path());
        const e2e::RunResult r = backup({name});
        EXPECT_NE(0, r.exit_status) << name;
        EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty()) << name;
        EXPECT_TRUE(tool_calls(calls, "gpssh", op_in()).empty()) << name;
    }
}

// -o and --show-backup-options reach the client daemon through the program
// itself: exit 0 and the listings, nothing else on standard output.
TEST_F(BackupTest, ParameterListingsOfTheProgram)
{
    const e2e::RunResult o = Cluster::run_program({"-o"});
    EXPECT_EQ(0, o.exit_status);
    const auto lines = split_lines(o.out);
    ASSERT_EQ(7u, lines.size()) << o.out;
    EXPECT_EQ("drop_db: bool :true:Invoke this option to drop existing database before restoring it from backup:",
              lines[1]);
    EXPECT_EQ("jobs: integer :1##SEP##2##SEP##4##SEP##8##SEP##16##SEP##32##SEP##64:Specifies the number of parallel "
              "connections to use when restoring table data and metadata:",
              lines[6]);

    const e2e::RunResult show = Cluster::run_program({"--show-backup-options"});
    EXPECT_EQ(0, show.exit_status);
    std::vector<std::string> keys;
    for (const auto& line : split_lines(show.out)) {
        if (!line.empty() && line[0] != '\t')
            keys.push_back(line.substr(0, line.find('\t')));
    }
    EXPECT_EQ((std::vector<std::string>{"leaf_partition_data", "data_only", "metadata_only", "without_globals",
                                        "resize_cluster", "drop_db", "compression_level", "compression_type",
                                        "exclude_schema_file", "exclude_table_file", "include_schema_file",
                                        "include_table_file", "jobs"}),
              keys);
    EXPECT_NE(std::string::npos, show.out.find("jobs\t\t\t : [integer] \t- Specifies the number of parallel "
                                               "connections to use when backing up or\n"));
}

// A backup to a -d that the segment hosts lack left it there, made empty and
// gpadmin's, after a success and after a failure; a -d that was there before
// the run stays with what it holds.
TEST_F(BackupTest, FoldersMadeOnTheSegmentHostsGoWithTheRun)
{
    struct Case {
        const char* name;
        const char* knob;
        int status;
        bool there_before;
    };
    const std::vector<Case> cases = {
        {"backed up", nullptr, 0, false},
        {"failed gpbackup", "fail_gpbackup_backup", 6, false},
        {"backed up, -d there before", nullptr, 0, true},
    };
    const std::string suffix = "/new/deeper";
    fs::create_directories(op_out() + suffix);
    for (const auto& c : cases) {
        const std::string context = c.name;
        for (const char* host : kSegmentHosts) {
            fs::remove_all(op_out(host));
            if (c.there_before) {
                fs::create_directories(op_out(host) + suffix);
                e2e::write_file(op_out(host) + "/new/other_task.file", "keep me");
                ASSERT_EQ(0, e2e::run({"/bin/chown", "-R", "gpadmin:gpadmin", op_out(host)}).exit_status);
            }
        }
        std::unique_ptr<Knob> knob;
        if (c.knob != nullptr)
            knob.reset(new Knob(c.knob, "4"));
        Task task;
        task.name = "made";
        task.dir_suffix = suffix;
        const e2e::RunResult r = backup(task);
        knob.reset();
        EXPECT_EQ(c.status, r.exit_status) << context << "\n" << r.out << r.err;
        for (const char* host : kSegmentHosts) {
            if (c.there_before) {
                EXPECT_EQ("keep me", e2e::read_file(op_out(host) + "/new/other_task.file")) << context;
                EXPECT_TRUE(fs::is_directory(op_out(host) + suffix)) << context << " on " << host;
                EXPECT_FALSE(fs::exists(op_out(host) + suffix + "/made")) << context << " on " << host;
            } else {
                EXPECT_FALSE(fs::exists(op_out(host))) << context << " on " << host;
            }
        }
        fs::remove(op_out() + suffix + "/made.snap");
    }
}

// A second backup of the same database while one runs is refused with 2.
TEST_F(BackupTest, SecondBackupOfTheSameDatabaseAtOnce)
{
    // The first backup's gpbackup runs until the second one was answered.
    std::optional<Knob> hold;
    hold.emplace("hold_gpbackup", op_in());
    LogTail calls(Cluster::call_log_path());
    e2e::Child first(Cluster::program_argv(args({"first"})));
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (tool_calls(calls, "gpbackup", op_in()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const e2e::RunResult second = backup({"second"});
    EXPECT_EQ(2, second.exit_status) << second.out << second.err;
    hold.reset();
    ASSERT_TRUE(first.wait_for(90s));
    EXPECT_EQ(0, first.result().exit_status) << first.result().out << first.result().err;
    EXPECT_EQ((std::set<std::string>{"first.snap"}), entries_of(op_out()));
}

// A backup refused or failed after the driver made its snapshot directory
// must not leave it (nor the unpacked reference snapshot, nor anything outside
// the operation directory) behind; a name the road can't use (an archive name
// that is no plain file name, a database name read as an option) is refused
// before the driver or any host makes anything.
TEST_F(BackupTest, RefusedOrFailedBackupLeavesNothingBehind)
{
    const std::string dash_db = "-gpbk_dash";
    Cluster::run_gpadmin("psql -X -qc 'DROP DATABASE IF EXISTS \"" + dash_db + "\"' -d postgres");
    ASSERT_EQ(0, Cluster::run_gpadmin("psql -X -qc 'CREATE DATABASE \"" + dash_db + "\"' -d postgres").exit_status);
    ASSERT_EQ(0, backup({"base"}).exit_status);
    // A reference snapshot that unpacks but holds no meta file.
    const std::string unpacked = op_out() + "/unpacked";
    ASSERT_TRUE(e2e::unpack_snapshot(op_out() + "/base.snap", unpacked));
    for (const auto& name : entries_of(unpacked)) {
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".meta") == 0)
            fs::remove(unpacked + "/" + name);
    }
    ASSERT_TRUE(e2e::pack_snapshot_folder(unpacked, op_out() + "/nometa.ref"));
    fs::remove_all(unpacked);
    const std::string restrictions = Cluster::info("root_mdw") + "/etc/telvinor_restriction.list.greenplum";

    const std::string plain_name = "Backup module: the archive name is not a plain file name: ";
    struct Case {
        Task task;
        const char* knob;
        const char* value;
        const char* reference;  // copied to <archive name>.ref.snap and given with -s
        bool restricted;        // -j, with demo on the restriction list
        int status;
        std::string error;  // among the Error messages
        bool touches_hosts;
    };
    const std::vector<Case> cases = {
        {{"..", 1, "demo", "", "", false, "/inner"}, nullptr, nullptr, nullptr, false, 5, plain_name + "\"..\"", false},
        {{".", 1, "demo", "", "", false, "/inner"}, nullptr, nullptr, nullptr, false, 5, plain_name + "\".\"", false},
        {{"../esc", 1, "demo", "", "", false, "/inner"}, nullptr, nullptr, nullptr, false, 5,
         plain_name + "\"../esc\"", false},
        {{"a/b", 1, "demo", "", "", false, "/inner"}, nullptr, nullptr, nullptr, false, 5, plain_name + "\"a/b\"",
         false},
        {{"dash", 1, dash_db}, nullptr, nullptr, nullptr, false, 6,
         std::string(kPrepareSig) + ": the database name begins with '-': '" + dash_db + "'", false},
        {{"nodb", 1, "gpbk_no_such_db"}, nullptr, nullptr, nullptr, false, 2,
         "Backup module: Unable to backup this resource \"gpbk_no_such_db\". Resource doesn't exist.", false},
        {{"restricted"}, nullptr, nullptr, nullptr, true, 11,
         "Backup module: Unable to backup this resource \"demo\". Local restriction.", false},
        {{"nometa", 2}, nullptr, nullptr, "nometa.ref", false, 2,
         "int TqModuleUniversal::unpack_snapshot_file(const string&): Snapshot doesn't contain any metafile!", false},
        {{"incfail", 2}, "fail_gpbackup_backup", "4", "base.snap", false, 6, "", true},
        {{"fullfail"}, "fail_gpbackup_backup", "4", nullptr, false, 6, "", true},
        {{"tqfdfail"}, "tqfd_exit", "1", nullptr, false, 6, "", true},
    };
    fs::create_directories(op_out() + "/inner");
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Case c = cases[i];
        const std::string& name = c.task.name;
        if (c.reference != nullptr) {
            c.task.reference = "ref_" + std::to_string(i) + ".snap";
            fs::copy_file(op_out() + "/" + c.reference, op_out() + "/" + c.task.reference);
        }
        std::unique_ptr<Knob> knob;
        if (c.knob != nullptr)
            knob.reset(new Knob(c.knob, c.value));
        std::vector<std::string> argv = args(c.task);
        if (c.restricted) {
            e2e::write_file(restrictions, "other\ndemo\n");
            argv.push_back("-j");
        }
        const std::set<std::string> before = [&] {
            auto e = entries_of(op_out());
            e.erase(c.task.reference);  // the daemon's copy: an unpacked one is consumed
            return e;
        }();
        LogTail calls(Cluster::call_log_path());
        LogTail log(Cluster::log_path());
        const e2e::RunResult r = Cluster::run_program(argv);
        fs::remove(restrictions);
        EXPECT_EQ(c.status, r.exit_status) << name << "\n" << r.out << r.err;
        EXPECT_EQ(std::string::npos, r.out.find("MAIN SNAPSHOT FILENAME:")) << name;
        if (!c.error.empty()) {
            const auto errors = log.messages("Error");
            EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(), c.error)) << name << "\n" << log.text();
        }
        EXPECT_EQ(c.touches_hosts, !tool_calls(calls, "gpstate").empty()) << name;
        if (!c.touches_hosts) {
            EXPECT_TRUE(tool_calls(calls, "gpssh").empty()) << name;
            EXPECT_TRUE(tool_calls(calls, "gpbackup").empty()) << name;
        }
        EXPECT_EQ(before, entries_of(op_out())) << name;
        EXPECT_TRUE(entries_of(op_out() + "/inner").empty()) << name;
        for (const char* host : kSegmentHosts)
            EXPECT_TRUE(entries_of(op_out(host)).empty()) << name << " on " << host;
    }
    Cluster::run_gpadmin("psql -X -qc 'DROP DATABASE IF EXISTS \"" + dash_db + "\"' -d postgres");
}

// A value that can't go into a command line (here a line break) stops the
// task before gpbackup, rsync or the archiver run, and before anything is
// made on any host.
TEST_F(BackupTest, ValueThatCantGoIntoACommandLineRunsNothing)
{
    struct Case {
        const char* option;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"-m", "media1\nx"},
        {"-d", op_in() + "\n"},
        {"-e", "tqd_hash_algorithm:sha2\n"},
        {"-e", "worker_parallelism:4\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = args({"nl"});
        for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
            if (argv[i] == c.option)
                argv[i + 1] = c.value;
        }
        if (std::string(c.option) == "-e") {
            argv.push_back("-e");
            argv.push_back(c.value);
        }
        LogTail calls(Cluster::call_log_path());
        const e2e::RunResult r = Cluster::run_program(argv);
        EXPECT_EQ(14, r.exit_status) << c.option << "\n" << r.out << r.err;
        EXPECT_EQ("", r.out) << c.option;
        EXPECT_EQ("", calls.text()) << c.option;
        EXPECT_TRUE(entries_of(op_out()).empty()) << c.option;
        for (const char* host : kSegmentHosts)
            EXPECT_TRUE(entries_of(op_out(host)).empty()) << c.option << " on " << host;
    }
}

// Delete and verify given a snapshot file named like a running backup's
// archive must not unpack into, or remove, that backup's snapshot directory
// beside it: both work in a fresh folder of their own, which they remove.
TEST_F(BackupTest, DeleteAndVerifyBesideARunningBackup)
{
    ASSERT_EQ(0, backup({"src"}).exit_status);
    fs::copy_file(op_out() + "/src.snap", op_out() + "/col.snap");
    // The running backup's archiver (the one call that reads its list file)
    // runs until delete and verify have answered.
    std::optional<Knob> hold;
    hold.emplace("hold_tqfd", op_in() + "/col.tqfd.list");
    LogTail calls(Cluster::call_log_path());
    e2e::Child running(Cluster::program_argv(args({"col"})));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (tool_calls(calls, "tqfd", op_in()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(tool_calls(calls, "tqfd", op_in()).empty());
    ASSERT_TRUE(fs::is_directory(op_out() + "/col.snap_dir"));

    LogTail log(Cluster::log_path());
    const e2e::RunResult deleted =
        Cluster::run_program({"--delete_from_client_defined_storage", "{}", "-M", op_in() + "/col.snap"});
    EXPECT_EQ(0, deleted.exit_status) << deleted.out << deleted.err;
    const e2e::RunResult verified = Cluster::run_program({"--verify_in_client_defined_storage", "-M",
                                                          op_in() + "/col.snap"});
    EXPECT_EQ(12, verified.exit_status) << verified.out << verified.err;
    EXPECT_TRUE(fs::is_directory(op_out() + "/col.snap_dir")) << "the running backup's folder";
    EXPECT_EQ((std::set<std::string>{"src.snap", "col.snap", "col.snap_dir", "col", "col.tqfd.list"}),
              entries_of(op_out()));
    const auto warnings = log.messages("Warning");
    EXPECT_TRUE(std::none_of(warnings.begin(), warnings.end(), [](const std::string& w) {
        return w.find("Removing already existing directory") != std::string::npos;
    })) << log.text();

    hold.reset();
    ASSERT_TRUE(running.wait_for(90s));
    EXPECT_EQ(0, running.result().exit_status) << running.result().out << running.result().err;
    EXPECT_NE(std::string::npos, running.result().out.find("MAIN SNAPSHOT FILENAME:" + op_in() + "/col.snap\n"));
    EXPECT_EQ((std::set<std::string>{"src.snap", "col.snap"}), entries_of(op_out()));
}

// SIGTERM at a random moment of a full and of an incremental backup: exit
// 17, no descendant left running (a parent whose child was ended must not go
// on), and nothing of the run left on any host (a snapshot file already
// reported may stay). TQ_TERMINATION_ROUNDS sets the round count of each
// (stress mode).
TEST_F(BackupTest, TerminationAtRandomMomentLeavesNothing)
{
    Task base;
    base.name = "base";
    ASSERT_EQ(0, backup(base).exit_status);
    Knob slow_gpssh("sleep_gpssh", "0.3");
    Knob slow_gpbackup("sleep_gpbackup", "0.5");
    Knob slow_tqfd("sleep_tqfd", "0.5");
    std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Up to beyond the end of the road, so that every step gets its share.
    std::uniform_int_distribution<int> delay_ms(0, 8000);
    const int rounds = e2e::termination_rounds(6);
    for (const int type : {1, 2}) {
        const std::string kind = type == 1 ? "full backup" : "incremental backup";
        e2e::TerminationTally tally;
        for (int round = 1; round <= rounds; ++round) {
            const std::string name = "term" + std::to_string(type) + "_" + std::to_string(round);
            Task task;
            task.name = name;
            task.type = type;
            if (type == 2) {
                task.reference = name + "_ref.snap";
                fs::copy_file(op_out() + "/base.snap", op_out() + "/" + task.reference);
            }
            e2e::Child child(Cluster::program_argv(args(task)));
            // Before its handlers are in place a signal ends any program: the
            // random moment starts once the road has begun.
            ASSERT_TRUE(child.wait_for_output("MODULE PID:", 60s)) << child.result().out << child.result().err;
            const int delay = delay_ms(random);
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            const std::string context = kind + " round " + std::to_string(round) + " delay " + std::to_string(delay);
            const e2e::Termination t = e2e::terminate_and_watch(child, SIGTERM, 60s);
            ASSERT_TRUE(t.ended) << context;
            const e2e::RunResult r = child.result();
            const std::string running = e2e::describe_live(t.descendants) +
                                        e2e::describe_live(e2e::processes_mentioning(op_in() + "/" + name));
            tally.add(t, r.exit_status, !running.empty());
            e2e::kill_all(t.descendants);
            if (type == 2)
                fs::remove(op_out() + "/" + task.reference);
            if (r.exit_status == 0) {
                fs::remove(op_out() + "/" + name + ".snap");
                continue;  // finished before the signal
            }
            EXPECT_EQ(17, r.exit_status) << context << "\n" << r.out << r.err;
            EXPECT_EQ("", running) << context << ": left running";
            EXPECT_TRUE(e2e::processes_in_group(child.pid()).empty()) << context;
            std::set<std::string> allowed;
            if (r.out.find("MAIN SNAPSHOT FILENAME:") != std::string::npos)
                allowed.insert(name + ".snap");
            EXPECT_FALSE(fs::exists(op_out() + "/" + name)) << context;
            EXPECT_FALSE(fs::exists(op_out() + "/" + name + ".tqfd.list")) << context;
            for (const auto& entry : entries_of(op_out())) {
                if (entry.rfind(name, 0) == 0) {
                    EXPECT_EQ(1u, allowed.count(entry)) << context << ": left " << entry;
                }
            }
            fs::remove(op_out() + "/" + name + ".snap");
            for (const char* host : kSegmentHosts)
                EXPECT_TRUE(entries_of(op_out(host)).empty()) << context << " on " << host;
        }
        std::cout << "[ rounds   ] " << tally.summary(kind) << std::endl;
        EXPECT_GT(tally.terminated + tally.other, 0) << kind << ": no round was ended by the signal";
    }
}

// A real crash (a kernel SIGSEGV, as gdb injects one) while gpbackup runs
// ends the whole tree: exit 17, and neither runuser nor gpbackup nor any
// command of the run goes on, here or on a segment host. (The clean-up is
// skipped after a real crash: the program's state may be broken.)
TEST_F(BackupTest, CrashWhileGpbackupRunsEndsTheWholeTree)
{
    // gpbackup runs until the crash has ended the tree.
    Knob hold("hold_gpbackup", op_in());
    Task task;
    task.name = "crash";
    e2e::Child child(Cluster::program_argv(args(task)));
    const std::string mark = op_in() + "/crash";
    bool running = false;
    for (int i = 0; i < 3000 && !running; ++i) {
        for (const pid_t pid : e2e::descendants_of(child.pid())) {
            const std::string cmdline = e2e::command_line_of(pid);
            if (cmdline.find("python") != std::string::npos && cmdline.find("--backup-dir") != std::string::npos)
                running = true;
        }
        if (!running)
            std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(running) << "gpbackup never started";
    bool injected = false;
    const e2e::Termination t =
        e2e::end_and_watch(child, [&] { injected = e2e::inject_kernel_segv(child.pid()); }, 60s);
    ASSERT_TRUE(injected);
    ASSERT_TRUE(t.ended);
    const e2e::RunResult r = child.result();
    EXPECT_EQ(17, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Module was terminated. PID: " + std::to_string(child.pid()))) << r.err;
    EXPECT_LT(t.took, 15s);
    EXPECT_EQ("", e2e::describe_live(t.descendants)) << "left running";
    e2e::kill_all(t.descendants);
    // Commands on the segment hosts end with their connection.
    std::string left;
    for (int i = 0; i < 50; ++i) {
        left = e2e::describe_live(e2e::processes_mentioning(mark));
        if (left.empty())
            break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ("", left);
}

// A reference record made for something else must not drive gpbackup, rm -rf
// or chown -R: one of another database, one whose backup directory is a
// folder this program did not make (on the master or on a segment host),
// and one without its yaml files while the chain's folder holds a restore's
// leftovers are all refused before any host is touched.
TEST_F(BackupTest, ReferenceRecordMadeForSomethingElse)
{
    const std::string victim = op_in() + "/victim";
    for (const char* host : {"mdw", "sdw1", "sdw2"}) {
        fs::create_directories(op_out(host) + "/victim/gpseg-1/backups");
        e2e::write_file(op_out(host) + "/victim/sentinel", host);
    }
    // What a restore without deployment leaves for a later gprestore.
    const std::string leftover = op_out("sdw1") + "/chain/gpseg0/backups/20240102/20240102030405/data";
    fs::create_directories(fs::path(leftover).parent_path());
    e2e::write_file(leftover, "rows");

    const std::string sig = std::string(kPrepareSig) + ": ";
    struct Case {
        const char* name;
        std::string dbname;
        std::string backup_dir;
        bool yaml;
        const char* unlink_sentinel;  // host whose sentinel goes first, or nullptr
        std::string error;
    };
    const std::vector<Case> cases = {
        {"another database", "victimdb", victim, true, nullptr,
         sig + "the reference snapshot is a backup of the database 'victimdb', not of 'demo'"},
        {"foreign folder", "demo", victim, true, nullptr,
         sig + "the backup directory '" + victim +
             "' on the master host is not a backup of this program: it holds 'sentinel'"},
        {"foreign folder on a segment host", "demo", victim, true, "mdw",
         sig + "the backup directory '" + victim +
             "' on segment host sdw1 is not a backup of this program: it holds 'sentinel'"},
        {"no yaml files", "demo", op_in() + "/chain", false, nullptr,
         sig + "reference yaml file does not exist: " + op_in() + "/" + "<SNAP>/gpbackup_20240102030405_toc.yaml"},
    };
    std::set<std::string> unlinked;
    for (const auto& c : cases) {
        if (c.unlink_sentinel != nullptr) {
            fs::remove(op_out(c.unlink_sentinel) + "/victim/sentinel");
            unlinked.insert(c.unlink_sentinel);
        }
        e2e::ForgedRecord record;
        record.dbname = c.dbname;
        record.backup_dir = c.backup_dir;
        const std::string snap = std::string("ref") + std::to_string(&c - &cases[0]);
        ASSERT_TRUE(e2e::pack_snapshot(op_out(), snap, e2e::record_text(record), record.timestamp, c.yaml));
        LogTail calls(Cluster::call_log_path());
        LogTail log(Cluster::log_path());
        LogTail remote(Cluster::remote_log_path());
        const e2e::RunResult r = backup({std::string("i") + std::to_string(&c - &cases[0]), 2, "demo", "",
                                         snap + ".snap"});
        EXPECT_EQ(6, r.exit_status) << c.name << "\n" << r.out << r.err;
        // The reference is unpacked into a fresh folder <snap>.snap_dir.XXXXXX.
        const std::size_t at = c.error.find("<SNAP>");
        const std::string head = at == std::string::npos ? c.error : c.error.substr(0, at) + snap + ".snap_dir.";
        const std::string tail = at == std::string::npos ? "" : c.error.substr(at + 6);
        const std::size_t fresh = at == std::string::npos ? 0 : 6;
        const auto errors = log.messages("Error");
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
            return e.size() == head.size() + fresh + tail.size() && e.compare(0, head.size(), head) == 0 &&
                   e.compare(head.size() + fresh, std::string::npos, tail) == 0;
        })) << c.name << ": no Error " << c.error << "\n" << log.text();
        EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty()) << c.name;
        for (const auto& line : remote.lines()) {
            EXPECT_EQ(std::string::npos, line.find("rm ")) << c.name << ": " << line;
            EXPECT_EQ(std::string::npos, line.find("mkdir")) << c.name << ": " << line;
        }
        if (std::string(c.name) == "another database" || std::string(c.name) == "no yaml files") {
            EXPECT_TRUE(tool_calls(calls, "gpstate", "").empty()) << c.name;
        }
        for (const char* host : {"mdw", "sdw1", "sdw2"}) {
            const std::string sentinel = op_out(host) + "/victim/sentinel";
            if (unlinked.count(host) == 0) {
                EXPECT_EQ(host, e2e::read_file(sentinel)) << c.name << " on " << host;
            }
            struct stat st {};
            ASSERT_EQ(0, ::stat((op_out(host) + "/victim").c_str(), &st)) << c.name << " on " << host;
            EXPECT_EQ(0u, st.st_uid) << c.name << " on " << host << ": chowned";
        }
        EXPECT_EQ("rows", e2e::read_file(leftover)) << c.name;
        EXPECT_FALSE(fs::exists(op_out() + "/chain")) << c.name;
    }
}

// gpadmin owns the backup directory while gpbackup runs: a yaml file it
// swaps for a link must not carry a root-only file into the snapshot file.
TEST_F(BackupTest, LinkInPlaceOfAYamlFileIsRefused)
{
    const std::string secret = op_out() + "/secret";
    e2e::write_secret(secret);
    Knob knob("gpbackup_plant_link", "gpseg-1/backups/{date}/{ts}/gpbackup_{ts}_config.yaml=" + op_in() + "/secret");
    LogTail log(Cluster::log_path());
    LogTail hostile(Cluster::info("state") + "/log/hostile.log");
    const e2e::RunResult r = backup({"yamllink"});
    EXPECT_NE(std::string::npos, hostile.text().find("planted " + op_in() + "/yamllink/")) << hostile.text();
    EXPECT_EQ(6, r.exit_status) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("MAIN SNAPSHOT FILENAME:"));
    EXPECT_FALSE(fs::exists(op_out() + "/yamllink.snap"));
    EXPECT_EQ("root only\n", e2e::read_file(secret));
    const std::string expected = std::string(kPrepareSig) + ": the backup directory '" + op_in() +
                                 "/yamllink' holds what this program does not make: '" + op_in() + "/yamllink/gpseg-1/";
    const auto errors = log.messages("Error");
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
        return e.rfind(expected, 0) == 0 && e.size() > 8 && e.compare(e.size() - 8, 8, ": a link") == 0;
    })) << log.text();
    expect_backup_dir_removed("yamllink", "yamllink");
}

// A run killed while gpbackup runs leaves the chain's folder to gpadmin: the
// next incremental backup must not copy the reference yaml files through a
// link gpadmin put there.
TEST_F(BackupTest, LinkInALeftoverChainFolderIsRefused)
{
    ASSERT_EQ(0, backup({"chain"}).exit_status);
    const std::string ts = timestamp_in_media("chain");
    ASSERT_FALSE(ts.empty());
    fs::copy_file(op_out() + "/chain.snap", op_out() + "/chain_ref1.snap");
    fs::copy_file(op_out() + "/chain.snap", op_out() + "/chain_ref2.snap");
    const std::string toc = "/chain/gpseg-1/backups/" + ts.substr(0, 8) + "/" + ts + "/gpbackup_" + ts + "_toc.yaml";
    {
        // gpbackup runs until the run is killed.
        Knob hold("hold_gpbackup", op_in());
        LogTail calls(Cluster::call_log_path());
        Task killed;
        killed.name = "inc1";
        killed.type = 2;
        killed.reference = "chain_ref1.snap";
        e2e::Child child(Cluster::program_argv(args(killed)));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // The chain's folder is made and handed to gpadmin before gpbackup's
        // first call.
        while (tool_calls(calls, "gpbackup").empty() && std::chrono::steady_clock::now() < deadline)
            child.wait_for(50ms);
        ASSERT_FALSE(tool_calls(calls, "gpbackup").empty());
        child.signal(SIGKILL);
        child.wait_for(30s);
        e2e::kill_all(e2e::processes_mentioning(op_in() + "/chain"));
    }
    ASSERT_TRUE(fs::is_regular_file(op_out() + toc));
    const std::string secret = op_out() + "/secret";
    e2e::write_secret(secret);
    const e2e::RunResult planted = Cluster::run_gpadmin("rm -f " + e2e::sh_quote(op_in() + toc) + " && ln -s " +
                                                        e2e::sh_quote(op_in() + "/secret") + " " +
                                                        e2e::sh_quote(op_in() + toc));
    ASSERT_EQ(0, planted.exit_status) << planted.out << planted.err;

    LogTail log(Cluster::log_path());
    Task next;
    next.name = "inc2";
    next.type = 2;
    next.reference = "chain_ref2.snap";
    const e2e::RunResult r = backup(next);
    EXPECT_EQ(6, r.exit_status) << r.out << r.err;
    e2e::expect_secret_untouched(secret, "the secret a link in the chain's folder led to");
    const auto errors = log.messages("Error");
    const std::string expected = std::string(kPrepareSig) + ": the backup directory '" + op_in() +
                                 "/chain' holds what this program does not make: '" + op_in() + toc + "': a link";
    EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(), expected)) << log.text();
}

// The largest file below `dir` outside `skipped` (the backup directory,
// gpadmin's), by its size; entries that go while it looks are passed over.
std::uintmax_t largest_file_outside(const std::string& dir, const std::string& skipped)
{
    std::uintmax_t largest = 0;
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().string() == skipped) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
            largest = std::max(largest, static_cast<std::uintmax_t>(st.st_size));
    }
    return largest;
}

// Guards against a backup that reports success for a snapshot file no
// restore takes: gpadmin makes the toc yaml 1 GiB while the segments'
// backups are fetched, and root copied the whole of it into the snapshot
// directory. Now nothing over the 256 MiB a member may hold is written in
// the operation directory at any moment of the run; the backup fails as a
// backup fails (6, no result line) with an Error naming the file and the
// limit, and leaves nothing of the run there or on a segment host.
TEST_F(BackupTest, TocMadeHugeDuringTheFetchFailsTheBackup)
{
    constexpr std::uintmax_t kMemberBytes = 256u * 1024 * 1024;
    std::optional<Knob> hold;
    // The ssh of rsync's side that sends from a segment host: the fetch.
    hold.emplace("hold_ssh", "--sender");
    LogTail calls(Cluster::call_log_path());
    LogTail log(Cluster::log_path());
    const std::string backup_dir = op_out() + "/huge";
    std::uintmax_t largest = 0;
    e2e::Child child(Cluster::program_argv(args({"huge"})));
    const auto pump = [&] {
        const bool ended = child.wait_for(10ms);
        largest = std::max(largest, largest_file_outside(op_out(), backup_dir));
        return ended;
    };
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (tool_calls(calls, "ssh").empty() && std::chrono::steady_clock::now() < deadline && !pump()) {
    }
    ASSERT_FALSE(tool_calls(calls, "ssh").empty()) << "the fetch was never held\n" << child.result().out;
    const e2e::RunResult found =
        Cluster::run_gpadmin("ls " + e2e::sh_quote(op_in() + "/huge") + "/gpseg-1/backups/*/*/gpbackup_*_toc.yaml");
    ASSERT_EQ(0, found.exit_status) << found.err;
    const std::string toc = split_lines(found.out).at(0);
    const e2e::RunResult grown = Cluster::run_gpadmin("truncate -s 1G " + e2e::sh_quote(toc));
    ASSERT_EQ(0, grown.exit_status) << grown.err;
    hold.reset();
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline)
        ended = pump();
    ASSERT_TRUE(ended) << "the backup did not end";
    const e2e::RunResult r = child.result();
    EXPECT_EQ(6, r.exit_status) << r.out << r.err;
    EXPECT_EQ(std::string::npos, r.out.find("MAIN SNAPSHOT FILENAME:")) << r.out;
    const auto errors = log.messages("Error");
    const std::string refusal = std::string(kPrepareSig) + ": can't copy yaml file: '" + toc +
                                "' holds more than the 268435456 bytes a copy may take";
    EXPECT_NE(errors.end(), std::find(errors.begin(), errors.end(), refusal)) << log.text();
    EXPECT_LE(largest, kMemberBytes) << "bytes written in one file of the operation directory";
    EXPECT_TRUE(entries_of(op_out()).empty()) << "left in the operation directory";
    for (const char* host : kSegmentHosts)
        EXPECT_TRUE(entries_of(op_out(host)).empty()) << "left on " << host;
}

} // namespace
