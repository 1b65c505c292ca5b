// Module parameters: value words, ranges and their warnings, the two
// listings, and the checks before a backup.

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "gp_test_support.h"

namespace {

using gp_test::LogCapture;
using gp_test::Module;
using gp_test::ScratchDir;

// Settings one parse should leave in force. The defaults equal what an empty value string yields
// with no warnings: leaf on, drop_db on, level 0, jobs 1, gzip. A case therefore states only the
// fields it changes.
struct Expected {
    bool leaf = true;
    bool data_only = false;
    bool metadata_only = false;
    bool without_globals = false;
    bool resize_cluster = false;
    bool drop_db = true;
    // The value is unsigned. The "-1" case below shows the warning quoting 4294967295, so a
    // negative value wraps before the range check.
    unsigned level = 0;
    unsigned jobs = 1;
    std::string type = "gzip";
};

// One parse scenario. With backup_type 2, 'data_only' and 'metadata_only' draw the
// incremental-backup warning and are turned off, so the cases that expect them kept use 1.
struct Case {
    const char* params;
    int backup_type;
    Expected expected;
    // Compared by vector equality with the captured "Warning" messages, so count, order and exact
    // text all matter.
    std::vector<std::string> warnings;
};

// Runs a listing method with std::cout pointed at a string buffer and returns everything it
// printed.
std::string capture_stdout(void (TqModuleGreenPlum::*operation)(), TqModuleGreenPlum& module)
{
    std::ostringstream captured;
    // rdbuf hands back the previous buffer, which must be put back before 'captured' is destroyed.
    // Otherwise later writes to std::cout would go to a dead buffer.
    std::streambuf* old = std::cout.rdbuf(captured.rdbuf());
    (module.*operation)();
    std::cout.rdbuf(old);
    return captured.str();
}

// Starts from the default settings and lets the lambda change only the fields a case differs in,
// so each table row stays short.
Expected make(std::function<void(Expected&)> change)
{
    Expected e;
    change(e);
    return e;
}

// Guards against a wrong word list, a wrong range, warnings out of order or
// a chain record that disagrees with the settings in force.
TEST(GreenplumParameters, ValueStringsGiveSettingsAndWarnings)
{
    // Traces: "data_only:yes,metadata_only:yes" keeps data_only and drops metadata_only with one
    // warning. "metadata_only:true,jobs:4" keeps jobs at 4 and drops metadata_only with two
    // warnings. "jobs:0" silently stays at 1, while 65 warns. Words "0", "1" and "TRUE" leave
    // flags unchanged without a warning, and "ZSTD" is refused because the type match is
    // case-sensitive.
    const std::vector<Case> cases = {
        {"", 1, Expected{}, {}},
        {"leaf_partition_data:no", 1, make([](Expected& e) { e.leaf = false; }), {}},
        {"leaf_partition_data:yes,drop_db:0,data_only:1,without_globals:TRUE", 1, Expected{}, {}},
        {"leaf_partition_data:f,data_only:y", 1, make([](Expected& e) {
             // "f" counts as false and "y" as true, just as "n" and "t" do elsewhere in the table.
             e.leaf = false;
             e.data_only = true;
         }),
         {}},
        {"data_only:yes", 2, Expected{},
         {"The flag 'data_only' is set, but it cannot be used for incremental backup. This flag will be turned off"}},
        {"metadata_only:t", 2, Expected{},
         {"The flag 'metadata_only' is set, but it cannot be used for incremental backup. This flag will be turned "
          "off"}},
        {"data_only:yes,metadata_only:yes", 1, make([](Expected& e) { e.data_only = true; }),
         {"Both flags 'data_only' and 'metadata_only' are set, which is wrong. The 'metadata_only' flag will be "
          "turned off"}},
        {"metadata_only:true,jobs:4,leaf_partition_data:n", 1, make([](Expected& e) {
             // jobs above 1 wins over metadata_only, so only the jobs value survives.
             e.leaf = false;
             e.jobs = 4;
         }),
         {"The flag 'metadata_only' is set, but it cannot be used if 'jobs' value is higher than 1",
          "Selected 4 number of jobs, so this flag will be turned off"}},
        {"metadata_only:true,jobs:1", 1, make([](Expected& e) { e.metadata_only = true; }), {}},
        {"without_globals:yes,resize_cluster:t,drop_db:false", 1, make([](Expected& e) {
             // Both flags are set in one call and one is cleared, with no interplay between them.
             e.without_globals = true;
             e.resize_cluster = true;
             e.drop_db = false;
         }),
         {}},
        {"compression_level:9,compression_type:zstd", 1, make([](Expected& e) {
             // 9 is the top of the accepted level range; 10 falls back to 0.
             e.level = 9;
             e.type = "zstd";
         }),
         {}},
        {"compression_level:10", 1, Expected{},
         {"Selected value '10' for parameter 'compression_level' is out of range [0,9]",
          "The default value will be used: 0 (no-compression)"}},
        {"compression_level:-1", 1, Expected{},
         {"Selected value '4294967295' for parameter 'compression_level' is out of range [0,9]",
          "The default value will be used: 0 (no-compression)"}},
        {"compression_type:ZSTD", 1, Expected{},
         {"Selected wrong value 'ZSTD' for parameter 'compression_type'", "The default value will be used: gzip"}},
        {"jobs:0", 1, Expected{}, {}},
        {"jobs:64", 1, make([](Expected& e) { e.jobs = 64; }), {}},
        {"jobs:65", 1, Expected{},
         {"Selected value '65' for parameter 'jobs' is out of range [1,64]", "The default value will be used: 1"}},
        {"jobs:-2", 1, Expected{},
         {"Selected value '4294967294' for parameter 'jobs' is out of range [1,64]",
          "The default value will be used: 1"}},
    };
    // Each case gets its own LogCapture and Module, so warnings and settings from one case never
    // leak into the next.
    for (const auto& c : cases) {
        LogCapture log;
        Module module(Module::backup_options(c.params, c.backup_type));
        // Parsing fills both conf() and current(), and the checks below read both.
        module.parce_param_string();
        const greenplum_conf& conf = module.conf();
        const Expected& e = c.expected;
        EXPECT_EQ(conf.leaf_partition_data, e.leaf) << c.params;
        EXPECT_EQ(conf.data_only, e.data_only) << c.params;
        EXPECT_EQ(conf.metadata_only, e.metadata_only) << c.params;
        EXPECT_EQ(conf.without_globals, e.without_globals) << c.params;
        EXPECT_EQ(conf.resize_cluster, e.resize_cluster) << c.params;
        EXPECT_EQ(conf.drop_db, e.drop_db) << c.params;
        EXPECT_EQ(conf.compression_level, e.level) << c.params;
        EXPECT_EQ(conf.jobs, e.jobs) << c.params;
        EXPECT_EQ(conf.compression_type, e.type) << c.params;
        // The four flags stored in current() must match conf() after the parse, including flags
        // the parse turned off.
        EXPECT_EQ(module.current().leaf_partition_data, e.leaf) << c.params;
        EXPECT_EQ(module.current().data_only, e.data_only) << c.params;
        EXPECT_EQ(module.current().metadata_only, e.metadata_only) << c.params;
        EXPECT_EQ(module.current().without_globals, e.without_globals) << c.params;
        // An empty expected list also asserts that no warning was logged.
        EXPECT_EQ(log.messages("Warning"), c.warnings) << c.params;
    }
}

// Guards against filter paths being altered or keys being read loosely.
TEST(GreenplumParameters, FilterPathsAreKeptAsGiven)
{
    // The space inside "/a b/s" must survive, and "Jobs" with a capital letter is not the 'jobs'
    // key.
    LogCapture log;
    Module module(Module::backup_options(
        "exclude_schema_file:/a b/s,exclude_table_file:/t,include_schema_file:/is,include_table_file:/it,"
        "Jobs:4"));
    module.parce_param_string();
    EXPECT_EQ(module.conf().exclude_schema_file, "/a b/s");
    EXPECT_EQ(module.conf().exclude_table_file, "/t");
    EXPECT_EQ(module.conf().include_schema_file, "/is");
    EXPECT_EQ(module.conf().include_table_file, "/it");
    // The miscased key is ignored, leaving the default of 1.
    EXPECT_EQ(module.conf().jobs, 1u);
}

// Guards against a non-numeric level or job count being taken silently: the
// parser refuses the command line.
TEST(GreenplumParameters, NonNumericValuesThrow)
{
    // One capture covers both iterations, so any log output stays out of the test's console.
    LogCapture log;
    for (const char* params : {"jobs:many", "compression_level:x9"}) {
        Module module(Module::backup_options(params));
        // Unlike a negative number, which wraps and draws a range warning, a non-numeric level or
        // job count makes the parse throw.
        EXPECT_ANY_THROW(module.parce_param_string()) << params;
    }
}

// Guards against any byte change in the lines the client daemon parses.
TEST(GreenplumParameters, RestoreParameterLines)
{
    LogCapture log;
    Module module(Module::backup_options(""));
    // Each line has the form "name: type :default or choices:description:". The jobs choices are
    // joined by "##SEP##", and only the restore-side parameters appear.
    EXPECT_EQ(capture_stdout(&TqModuleGreenPlum::list_restore_parameters, module),
              "resize_cluster: bool :false:Invoke this option to enable restoring data to a cluster that has a "
              "different number of segments than the cluster from which the data was backed up:\n"
              "drop_db: bool :true:Invoke this option to drop existing database before restoring it from backup:\n"
              "exclude_schema_file: string ::Specifies a text file containing a list of schemas to exclude from "
              "restore:\n"
              "exclude_table_file: string ::Specifies a text file containing a list of tables to exclude from "
              "restore:\n"
              "include_schema_file: string ::Specifies a text file containing a list of schemas to restore:\n"
              "include_table_file: string ::Specifies a text file containing a list of tables to restore:\n"
              "jobs: integer :1##SEP##2##SEP##4##SEP##8##SEP##16##SEP##32##SEP##64:Specifies the number of parallel "
              "connections to use when restoring table data and metadata:\n");
}

// Guards against any byte change in the --show-backup-options help block.
TEST(GreenplumParameters, BackupOptionsHelpBlock)
{
    LogCapture log;
    Module module(Module::backup_options(""));
    // The continuation indent: six tabs and two spaces, repeated before every wrapped help line.
    const std::string c = "\t\t\t\t\t\t  ";
    const std::string expected =
        "leaf_partition_data\t\t : [boolean] \t- For partitioned tables, creates one data file per leaf partition "
        "instead of \n" +
        c + "one data file for the entire table (the default).\n" + c +
        "Using this option also enables you to specify individual leaf partitions to include in or exclude from a "
        "backup.\n"
        "data_only\t\t : [boolean] \t- Backs up only the table data into CSV files, but does not backup metadata "
        "files \n" +
        c + "needed to recreate the tables and other database objects.\n" + c + "This flag is not set by default.\n" +
        "metadata_only\t\t : [boolean] \t- Creates only the metadata files (DDL) needed to recreate the database "
        "objects,\n" +
        c + "but does not back up the actual table data.\n" + c + "This flag is not set by default.\n" +
        "without_globals\t\t : [boolean] \t- Omit the global Greenplum Database system objects during backup.\n" + c +
        "This flag is not set by default.\n" +
        "resize_cluster\t\t : [boolean] \t- Invoke this option to enable restoring data to a cluster that has a "
        "different number\n" +
        c + "of segments than the cluster from which the data was backed up.\n" + c +
        "This flag is not set by default.\n" +
        "drop_db\t\t\t : [boolean] \t- Invoke this option to drop existing database before restoring it from "
        "backup.\n" +
        c + "This flag is set by default.\n" +
        "compression_level\t : [integer] \t- Specifies the compression level (from 0 to 9) used to compress data "
        "files.\n" +
        c + "Possible values: [0-9].\n" + c + "The default is 0 (no compression).\n" +
        "compression_type\t : [string] \t- Specifies the compression type ('gzip' or 'zstd') used to compress data "
        "files.\n" +
        c + "The default is 'gzip'.\n" +
        "exclude_schema_file\t : [string] \t- Specifies a text file containing a list of schemas to exclude from the "
        "backup.\n" +
        c + "At restore case it specifies a text file containing a list of schemas to exclude from restore.\n" + c +
        "Path to the file is not set by default.\n" +
        "exclude_table_file\t : [string] \t- Specifies a text file containing a list of tables to exclude from the "
        "backup.\n" +
        c + "At restore case it specifies a text file containing a list of tables to exclude from restore.\n" + c +
        "Path to the file is not set by default.\n" +
        "include_schema_file\t : [string] \t- Specifies a text file containing a list of schemas to include in the "
        "backup.\n" +
        c + "At restore case it specifies a text file containing a list of schemas to restore.\n" + c +
        "Path to the file is not set by default.\n" +
        "include_table_file\t : [string] \t- Specifies a text file containing a list of tables to include in the "
        "backup.\n" +
        c + "At restore case it specifies a text file containing a list of tables to restore.\n" + c +
        "Path to the file is not set by default.\n" +
        "jobs\t\t\t : [integer] \t- Specifies the number of parallel connections to use when backing up or\n" + c +
        "restoring table data and metadata.\n" + c + "Possible values: [1-64].\n" + c +
        "By default, gprestore uses 1 connection(s).\n";
    // The whole block is compared at once, so any changed tab, space or trailing blank fails the
    // test.
    EXPECT_EQ(capture_stdout(&TqModuleGreenPlum::autonomous_options, module), expected);
}

// Guards against a backup started with settings that gpbackup or a later
// restore cannot honour, and against archiving (dropping the database) after
// a backup that does not hold all of it.
TEST(GreenplumParameters, CheckBeforeBackup)
{
    // Gives 'include_schema_file' a path that exists. The "/none" case relies on that file's
    // neighbour being absent.
    ScratchDir dir;
    gp_test::write_file(dir / "schemas", "public\n");
    // Every error the check logs starts with this function signature.
    const std::string sig = "bool TqModuleGreenPlum::check_module_parameters(): ";
    struct Case {
        std::string params;
        bool archiving;
        bool ok;
        std::vector<std::string> errors;
    };
    // One message covers all three causes: 'metadata_only', 'data_only' or any filtering file.
    const std::string archiving_error =
        sig + "archiving needs a backup of the whole database, it cannot be combined with 'metadata_only', "
              "'data_only' or a filtering file";
    // 'leaf_partition_data' defaults to on and clashes with either 'data_only' or 'metadata_only',
    // so those pass only with "leaf_partition_data:no". Archiving then still refuses them, and
    // refuses a filter file. A missing filter path logs two errors: the path message first, then
    // the summary.
    const std::vector<Case> cases = {
        {"", false, true, {}},
        {"", true, true, {}},
        {"data_only:yes", false, false,
         {sig + "option 'leaf_partition_data' is not compatible with 'data_only' option and 'metadata_only' "
                "option."}},
        {"metadata_only:yes", false, false,
         {sig + "option 'leaf_partition_data' is not compatible with 'data_only' option and 'metadata_only' "
                "option."}},
        {"data_only:yes,leaf_partition_data:no", false, true, {}},
        {"data_only:yes,leaf_partition_data:no", true, false, {archiving_error}},
        {"metadata_only:yes,leaf_partition_data:no", true, false, {archiving_error}},
        {"include_schema_file:" + dir.path() + "/schemas", true, false, {archiving_error}},
        {"include_schema_file:" + dir.path() + "/schemas", false, true, {}},
        {"include_schema_file:" + dir.path() + "/none", false, false,
         {"Specified path '" + dir.path() + "/none' for parameter 'include_schema_file' does not exist",
          sig + "filtering settings check failed"}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        TqModuleOptions options = Module::backup_options(c.params);
        // Archiving belongs to the options, so it must be set before the module is built from
        // them.
        options.archiving = c.archiving;
        Module module(options);
        // The check reads parsed settings, so parsing has to come first.
        module.parce_param_string();
        // Ok and the exact error list are asserted together, so a failing check must explain
        // itself and a passing one must stay silent.
        EXPECT_EQ(module.check_module_parameters(), c.ok) << c.params;
        EXPECT_EQ(log.messages("Error"), c.errors) << c.params;
    }
}

// Guards against a backup of the template database going ahead silently.
TEST(GreenplumParameters, TemplateDatabaseWarns)
{
    LogCapture log;
    Module module(Module::backup_options(""));
    // With the master database named "demo", the check warns about a template database.
    module.set_master_db_name("demo");
    // The warning does not stop the backup; the check still returns true.
    EXPECT_TRUE(module.check_module_parameters());
    EXPECT_EQ(log.messages("Warning"),
              std::vector<std::string>{"bool TqModuleGreenPlum::check_module_parameters(): a template database is "
                                       "selected for backup, probably it won't be possible to drop this database "
                                       "at restore time"});
}

} // namespace
