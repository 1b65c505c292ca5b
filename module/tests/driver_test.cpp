// The command line's effect on the options and settings, the module
// parameters, and the driver's sequences and exit statuses, on a module
// whose own operations are scripted by the test. Runs under a scratch root
// (tests/tools/private_root), so /opt/telvinor is the test's own.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/tq_logger.h"
#include "foundation/tq_process_tree.h"
#include "foundation/tq_signal_events.h"
#include "foundation/tq_utils_common.h"
#include "module/tests/module_test_support.h"
#include "module/tq_modules_common.h"

using foundation_test::read_file;
using foundation_test::ScratchDir;
using foundation_test::write_file;

namespace {

namespace fs = boost::filesystem;

// A module whose operations record their calls and answer as told.
class ScriptedModule : public TqModuleUniversal {
public:
    explicit ScriptedModule(const TqModuleOptions& options = TqModuleOptions()) : TqModuleUniversal(options) {}

    bool prepare_resource_before_backup(const bool& replica) override
    {
        calls.push_back(replica ? "prepare(true)" : "prepare(false)");
        leveldb_seen_by_prepare = fs::is_directory(leveldb_directory_path());
        return answer("prepare");
    }
    bool release_resource_after_backup() override { return record("release"); }
    bool load_module_config() override { return record("config"); }
    void usage_custom() override { calls.push_back("usage_custom"); }
    int check_client(const bool& verbose) override
    {
        calls.push_back(verbose ? "check_client(true)" : "check_client(false)");
        return 42;
    }
    std::string get_full_module_version() override { return "9.9.9"; }
    int list_header_labels() override { return record("headers") ? 21 : 0; }
    int list_all_resources() override { return record("list") ? 22 : 0; }
    int list_all_resources_with_header_labels() override { return record("list_headers") ? 23 : 0; }
    bool resource_exists() override { return record("exists"); }
    bool before_restore() override
    {
        if (in_before_restore)
            in_before_restore();
        return record("before_restore");
    }
    std::string resource_to_restore() override { return restored_resource; }
    bool after_restore() override { return record("after_restore"); }
    bool after_restore_last_file() override { return record("after_last"); }
    bool deployment(const bool&) override { return record("deployment"); }
    void autonomous_options() override { calls.push_back("autonomous_options"); }
    void make_archiving() override { calls.push_back("make_archiving"); }
    int define_restore_directory() override { return record("define_restore_directory") ? 0 : 1; }
    void list_restore_parameters() override { calls.push_back("list_restore_parameters"); }
    void close_restore() override { calls.push_back(last ? "close_restore(last)" : "close_restore"); }
    void remove_temporary_operation_directory() override
    {
        calls.push_back("remove_temporary_operation_directory");
        TqModuleUniversal::remove_temporary_operation_directory();
    }
    void load_custom_module_parameters() override { calls.push_back("custom_parameters"); }

    bool record(const std::string& name)
    {
        calls.push_back(name);
        if (name == throw_filesystem_error_in)
            throw fs::filesystem_error("scripted", fs::path("/scripted/path"),
                                       boost::system::errc::make_error_code(boost::system::errc::permission_denied));
        if (name == throw_in)
            throw std::runtime_error("scripted failure");
        return answer(name);
    }
    bool answer(const std::string& name) const
    {
        const auto it = answers.find(name);
        return it == answers.end() || it->second;
    }

    TqModuleOptions& opts() { return options_; }
    using TqModuleUniversal::block_size;
    using TqModuleUniversal::file_list;
    using TqModuleUniversal::hash_algorithm;
    using TqModuleUniversal::hash_length;
    using TqModuleUniversal::ignore_errors_snapshot;
    using TqModuleUniversal::last;
    using TqModuleUniversal::numeric_owner;
    using TqModuleUniversal::reference_snapshot_directory;
    using TqModuleUniversal::remove_tmp_after_restore;
    using TqModuleUniversal::restore_directory_;
    using TqModuleUniversal::shutdown;
    using TqModuleUniversal::snapshot_size;
    using TqModuleUniversal::snapshot_type;
    using TqModuleUniversal::special_params;
    using TqModuleUniversal::tmp_catalog;
    using TqModuleUniversal::tqfd_flags;
    using TqModuleUniversal::use_snapshot;
    using TqModuleUniversal::without_deployment_restore;

    std::vector<std::string> calls;
    std::map<std::string, bool> answers;
    std::string throw_in;
    std::string throw_filesystem_error_in;
    bool leveldb_seen_by_prepare = false;
    std::string restored_resource;
    std::function<void()> in_before_restore;
};

// Every message of the test goes to a file of its own.
class DriverTest : public ::testing::Test {
protected:
    std::vector<std::string> messages(const std::string& level) const { return log.messages(level); }

    ScratchDir log_dir{"driver_log"};
    foundation_test::LogFileCapture log{log_dir / "driver.log"};

    // Parses a command line into the module's own options.
    static bool parse(ScriptedModule& m, std::vector<std::string> args)
    {
        args.insert(args.begin(), "/opt/telvinor/bin/tq_module_test");
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        return m.parse_module_options(static_cast<int>(argv.size()), argv.data(), m.opts());
    }
};

const char* const kParamSig = "void TqModuleUniversal::parce_param_string()";

// The operation and backup type that each option set selects.
TEST_F(DriverTest, OperationAndBackupTypeFromOptions)
{
    struct Row {
        std::vector<std::string> args;
        int operation;
        int backup_type;
    };
    const std::vector<Row> rows = {
        {{"-1", "-b", "db"}, op_backup, 1},
        {{"-2", "-b", "db"}, op_backup, 2},
        {{"-b", "db"}, op_backup, 1},
        {{"-1"}, op_backup_type_supported, 1},
        {{"-3"}, op_backup_type_supported, 3},
        {{"-a"}, op_archiving_supported, 1},
        {{"--autonomous"}, op_autonomous_supported, 1},
        {{"-2", "-A", "db"}, op_create_replica, 2},
        {{"-r", "5"}, op_restore, 1},
        {{"-R", "5"}, op_apply_replica, 1},
        {{"-o"}, op_restore_parameters, 1},
        {{"-u", "a:b:c"}, op_update_config, 1},
        {{"--delete_from_client_defined_storage", "{}"}, op_delete_from_client_defined_storage, 1},
        {{"--verify_in_client_defined_storage"}, op_verify_in_client_defined_storage, 1},
    };
    for (const auto& row : rows) {
        ScriptedModule m;
        ASSERT_TRUE(parse(m, row.args)) << ::testing::PrintToString(row.args);
        EXPECT_EQ(row.operation, m.opts().operation) << ::testing::PrintToString(row.args);
        EXPECT_EQ(row.backup_type, m.opts().backup_type) << ::testing::PrintToString(row.args);
    }
}

// Values land in their fields; out-of-range compression becomes 1.
TEST_F(DriverTest, OptionValuesLandInTheirFields)
{
    for (const auto& [value, expected] : std::vector<std::pair<std::string, int>>{{"0", 1}, {"9", 1}, {"3", 3}, {"5", 1}}) {
        ScriptedModule m;
        ASSERT_TRUE(parse(m, {"-b", "db", "-z", value}));
        EXPECT_EQ(expected, m.opts().compress) << value;
    }
    ScriptedModule replica;
    ASSERT_TRUE(parse(replica, {"-R", "7", "-d", "/dest"}));
    EXPECT_EQ("/dest", replica.opts().replica_destination);

    ScriptedModule backup;
    ASSERT_TRUE(parse(backup, {"-b", "db", "-d", "/op", "-n", "arch", "-m", "media", "-T", "t1", "-C", "gost", "-k",
                               "/key", "-p", "4", "-G", "100", "-j", "-a", "--dgst", "-e", "x:y"}))
        << ::testing::PrintToString(messages("Error"));
    const TqModuleOptions& o = backup.opts();
    EXPECT_EQ("db", o.resource);
    EXPECT_EQ("/op", o.tmp_operation_directory);
    EXPECT_EQ("arch", o.archive_name);
    EXPECT_EQ("media", o.media_server);
    EXPECT_EQ("t1", o.task_id);
    EXPECT_EQ("gost", o.crypto);
    EXPECT_EQ("/key", o.key_file);
    EXPECT_EQ(4u, o.parallelism);
    EXPECT_EQ(100u, o.memory_threshold);
    EXPECT_TRUE(o.local_restrictions);
    EXPECT_TRUE(o.archiving);
    EXPECT_TRUE(o.dgst);
    EXPECT_EQ("x:y", o.module_params);
    EXPECT_EQ("/opt/telvinor/bin/tq_module_test", o.module_path);

    // --dgst with a restore has no effect; --autonomous with -T needs no -m.
    ScriptedModule restore;
    ASSERT_TRUE(parse(restore, {"-r", "5", "--dgst"}));
    EXPECT_FALSE(restore.opts().dgst);
    ScriptedModule autonomous;
    ASSERT_TRUE(parse(autonomous, {"-b", "db", "--autonomous", "-T", "5"}));
    EXPECT_TRUE(autonomous.opts().autonomous);
}

// The module parameters: the framework's keys set its settings, the others
// go to the module.
TEST_F(DriverTest, ModuleParameterString)
{
    ScriptedModule m;
    ASSERT_TRUE(parse(m, {"-b", "db", "-e",
                          "tqd_hash_algorithm:gost,tqd_hash_length:512,tqd_block_size:4096,worker_parallelism:4,"
                          "enable_multithreading:true,file_list:t,numeric_owner:true,last:true,tmp_catalog:/tmp/c,"
                          "without_deployment_restore:yes,use_snapshot:t,ignore_errors_snapshot:f,snapshot_type:dattobd,"
                          "snapshot_size:25,jobs:4,jobs:8,,drop_db:no,url:http://h:80/x"}));
    EXPECT_EQ("gost", m.hash_algorithm);
    EXPECT_EQ(512u, m.hash_length);
    EXPECT_EQ(4096u, m.block_size);
    EXPECT_EQ((std::map<std::string, std::string>{{"worker_parallelism", "4"}, {"enable_multithreading", "true"}}),
              m.tqfd_flags);
    EXPECT_TRUE(m.file_list);
    EXPECT_TRUE(m.numeric_owner);
    EXPECT_TRUE(m.last);
    EXPECT_EQ("/tmp/c", m.tmp_catalog);
    EXPECT_TRUE(m.without_deployment_restore);
    EXPECT_TRUE(m.use_snapshot);
    EXPECT_FALSE(m.ignore_errors_snapshot);
    EXPECT_EQ("dattobd", m.snapshot_type);
    EXPECT_EQ(25, m.snapshot_size);
    // The first occurrence of a module key wins; the value keeps its colons.
    EXPECT_EQ((std::map<std::string, std::string>{{"jobs", "4"}, {"drop_db", "no"}, {"url", "http://h:80/x"}}),
              m.special_params);
    // The module reads its own keys last.
    ASSERT_FALSE(m.calls.empty());
    EXPECT_EQ("custom_parameters", m.calls.back());
    EXPECT_TRUE(messages("Warning").empty());
}

// Words other than the accepted ones leave the settings alone.
TEST_F(DriverTest, ModuleParameterWords)
{
    ScriptedModule m;
    ASSERT_TRUE(parse(m, {"-b", "db", "-e", "last:yes,file_list:yes,numeric_owner:1,without_deployment_restore:true,"
                                            "use_snapshot:yes,ignore_errors_snapshot:no"}));
    EXPECT_FALSE(m.last);
    EXPECT_FALSE(m.file_list);
    EXPECT_FALSE(m.numeric_owner);
    EXPECT_FALSE(m.without_deployment_restore);
    EXPECT_FALSE(m.use_snapshot);
    EXPECT_TRUE(m.ignore_errors_snapshot);
}

// Malformed pieces are skipped with the separator warning; bad snapshot
// settings are corrected with their messages.
TEST_F(DriverTest, ModuleParameterWarnings)
{
    ScriptedModule m;
    ASSERT_TRUE(parse(m, {"-b", "db", "-e", "nocolon,empty:,snapshot_type:zfs,lvm_snapshot_size:0,snapshot_size:abc"}));
    EXPECT_EQ((std::vector<std::string>{
                  std::string(kParamSig) + ": Separator ':' is not found in string: nocolon",
                  std::string(kParamSig) + ": Separator ':' is not found in string: empty:",
                  "Wrong value of snapshot_type, ignore...",
                  "Wrong OS snaphot size: 0, set to default value: 10%",
              }),
              messages("Warning"));
    EXPECT_EQ(std::vector<std::string>{std::string(kParamSig) + ": can't convert abc to int"}, messages("Error"));
    EXPECT_EQ(10, m.snapshot_size);
    EXPECT_TRUE(m.use_snapshot);
    EXPECT_EQ("lvm", m.snapshot_type);
    std::string value = "untouched";
    EXPECT_FALSE(m.find_special_param("empty", value));
    EXPECT_EQ("untouched", value);
    EXPECT_FALSE(m.has_special_param_passed_from_client("empty"));
}

// Guards against a 32-bit setting too large for 32 bits being cut short instead of refusing the command line.
TEST_F(DriverTest, ThirtyTwoBitParametersRefuseWhatDoesNotFit)
{
    struct Row {
        std::string params;
        bool accepted;
        std::uint32_t hash_length;
        std::uint32_t block_size;
    };
    const std::vector<Row> rows = {
        {"tqd_hash_length:4294967295,tqd_block_size:4294967295", true, 4294967295u, 4294967295u},
        {"tqd_hash_length:512,tqd_block_size:0", true, 512u, 0u},
        {"tqd_hash_length:4294967296", false, 0u, 0u},
        {"tqd_block_size:4294967296", false, 0u, 0u},
        {"tqd_block_size:18446744073709551615", false, 0u, 0u},
        {"tqd_block_size:18446744073709551616", false, 0u, 0u},
        {"tqd_block_size:-1", false, 0u, 0u},
        {"tqd_hash_length:abc", false, 0u, 0u},
    };
    const std::string refusal = "bool TqModuleUniversal::parse_module_options(int, char**, TqModuleOptions&): stoul";
    for (const auto& row : rows) {
        const std::size_t errors_before = messages("Error").size();
        ScriptedModule m;
        EXPECT_EQ(row.accepted, parse(m, {"-b", "db", "-e", row.params})) << row.params;
        const std::vector<std::string> errors = messages("Error");
        const std::vector<std::string> new_errors(errors.begin() + static_cast<long>(errors_before), errors.end());
        if (row.accepted) {
            EXPECT_EQ(row.hash_length, m.hash_length) << row.params;
            EXPECT_EQ(row.block_size, m.block_size) << row.params;
            EXPECT_TRUE(new_errors.empty()) << row.params;
        } else {
            EXPECT_EQ(std::vector<std::string>{refusal}, new_errors) << row.params;
        }
    }
}

// find_special_param: absent leaves the value, present but empty is false.
TEST_F(DriverTest, FindSpecialParam)
{
    ScriptedModule m;
    ASSERT_TRUE(parse(m, {"-b", "db", "-e", "key:value,script_before_snapshot:/no/such/script"}));
    std::string value = "old";
    EXPECT_FALSE(m.find_special_param("missing", value));
    EXPECT_EQ("old", value);
    EXPECT_TRUE(m.find_special_param("key", value));
    EXPECT_EQ("value", value);
    // A script that does not exist is not taken, but the module sees the key.
    EXPECT_TRUE(m.find_special_param("script_before_snapshot", value));
    EXPECT_EQ("", m.script_before_snapshot());
    EXPECT_TRUE(m.has_special_param_passed_from_client("key"));

    // An existing regular file is taken as the script; a folder is not. The
    // module sees every script key.
    ScratchDir dir("driver");
    const std::string script = dir.path() + "/after.sh";
    write_file(script, "#!/bin/sh\n");
    ScriptedModule scripts;
    ASSERT_TRUE(parse(scripts, {"-b", "db", "-e",
                                "script_after_snapshot:" + script + ",script_error_snapshot:" + dir.path() +
                                    ",script_before_snapshot:" + script}));
    EXPECT_EQ(script, scripts.script_after_snapshot());
    EXPECT_EQ("", scripts.script_error_snapshot());
    EXPECT_EQ(script, scripts.script_before_snapshot());
    EXPECT_EQ((std::map<std::string, std::string>{{"script_after_snapshot", script},
                                                  {"script_error_snapshot", dir.path()},
                                                  {"script_before_snapshot", script}}),
              scripts.special_params);
}

// A backup-list file gives the resources in file order, both shapes.
TEST_F(DriverTest, ResourceListFromJson)
{
    ScratchDir dir("driver");
    const std::string object = dir.path() + "/object.json";
    const std::string array = dir.path() + "/array.json";
    const std::string none = dir.path() + "/none.json";
    const std::string broken = dir.path() + "/broken.json";
    write_file(object, R"({"a": {"path": "/x"}, "b": {"path": "/y", "other": 1}})");
    write_file(array, R"([{"path": "/p"}, {"path": "/q"}])");
    write_file(none, R"({"a": {"name": "/x"}})");
    write_file(broken, R"({"a": )");
    ResourceList list;
    ASSERT_TRUE(list.parse_json_file(object));
    EXPECT_EQ((std::list<std::string>{"/x", "/y"}), static_cast<std::list<std::string>&>(list));
    ASSERT_TRUE(list.parse_json_file(array));
    EXPECT_EQ((std::list<std::string>{"/p", "/q"}), static_cast<std::list<std::string>&>(list));
    EXPECT_FALSE(list.check_local_restrictions({"/a", "/q"}));
    EXPECT_TRUE(list.check_local_restrictions({"/a", "/q2"}));
    ASSERT_TRUE(list.parse_json_file(none));
    EXPECT_TRUE(list.is_empty());
    EXPECT_FALSE(list.parse_json_file(broken));
    const auto errors = messages("Error");
    ASSERT_EQ(2u, errors.size());
    EXPECT_EQ("bool ResourceList::check_local_restrictions(const std::vector<std::__cxx11::basic_string<char> >&) "
              "const: Unable to backup this resource from ResourceList: /q. Local restriction",
              errors[0]);
    EXPECT_EQ(0u, errors[1].rfind("bool ResourceList::parse_json_file(const string&): json parser error: ", 0));
    EXPECT_EQ(std::vector<std::string>{"bool ResourceList::parse_json_file(const string&): there is no any resource "
                                       "in json file: " + none},
              messages("Warning"));
}

// Query operations answer with the module's values; configuration first.
TEST_F(DriverTest, QueryOperations)
{
    struct Row {
        std::vector<std::string> args;
        unsigned status;
        std::vector<std::string> calls;
    };
    const std::vector<Row> rows = {
        {{"-t"}, 42, {"config", "check_client(true)"}},
        {{"-l"}, 22, {"config", "list"}},
        {{"-L"}, 23, {"config", "list_headers"}},
        {{"-c"}, 21, {"config", "headers"}},
        {{"--show-backup-options"}, 0, {"autonomous_options"}},
        {{"-o"}, 0, {"list_restore_parameters"}},
        {{"-V"}, 0, {}},
        // -h answers with the usage text and ends with "no operation".
        {{"-h"}, 1, {}},
    };
    for (const auto& row : rows) {
        ScriptedModule m;
        ASSERT_TRUE(parse(m, row.args));
        m.calls.clear();
        EXPECT_EQ(row.status, m.run()) << ::testing::PrintToString(row.args);
        EXPECT_EQ(row.calls, m.calls) << ::testing::PrintToString(row.args);
    }
    // A configuration that does not load stops the query with 2.
    ScriptedModule m;
    ASSERT_TRUE(parse(m, {"-t"}));
    m.answers["config"] = false;
    EXPECT_EQ(2u, m.run());
    EXPECT_EQ(std::vector<std::string>{"Unable to load configuration from config file."}, messages("Error"));

    // A configuration upgrade that fails ends with 1, without the module's
    // configuration.
    ScriptedModule upgrade;
    ASSERT_TRUE(parse(upgrade, {"-u", "only-one-path"}));
    upgrade.calls.clear();
    EXPECT_EQ(1u, upgrade.run());
    EXPECT_TRUE(upgrade.calls.empty());
}

// The module's properties decide the yes/no questions.
TEST_F(DriverTest, PropertyQuestions)
{
    TqModuleOptions props;
    props.incremental_supported = true;
    props.dedup_supported = false;
    props.archiving_supported = true;
    props.autonomous_supported = true;
    struct Row {
        std::vector<std::string> args;
        unsigned status;
    };
    for (const auto& row : std::vector<Row>{{{"-1"}, 0}, {{"-2"}, 0}, {{"-3"}, 3}, {{"-D"}, 15}, {{"-a"}, 0},
                                            {{"--autonomous"}, 0}, {{"--need_esign", "-V"}, 14},
                                            {{"--need_esign", "--verify_in_client_defined_storage"}, 0}}) {
        ScriptedModule m(props);
        ASSERT_TRUE(parse(m, row.args));
        EXPECT_EQ(row.status, m.run()) << ::testing::PrintToString(row.args);
    }
    EXPECT_EQ(std::vector<std::string>{": differential backup is not supported by module /opt/telvinor/bin/tq_module_test"},
              messages("Error"));
}

// The backup sequence's early checks, each with its exit status and message,
// before anything of the module runs.
TEST_F(DriverTest, BackupSequenceChecks)
{
    ScratchDir dir("driver");
    struct Row {
        std::vector<std::string> args;
        std::map<std::string, bool> answers;
        unsigned status;
        std::vector<std::string> calls;
        std::string error;
    };
    const std::string op = dir.path();
    const std::vector<Row> rows = {
        {{"-b", "db", "-n", "a"}, {}, 4, {"config"}, "Backup module: you must define tmp_operation_directory directory."},
        {{"-b", "db", "-d", op}, {}, 5, {"config"}, "Backup module: you must define archive name."},
        {{"-b", "d\"b", "-d", op, "-n", "a"}, {{"exists", false}}, 2, {"config", "exists"},
         "Backup module: Unable to backup this resource \"d\\\"b\". Resource doesn't exist."},
        {{"-b", "db", "-d", op, "-n", "a"}, {{"prepare", false}}, 6, {"config", "exists", "prepare(false)"}, ""},
        {{"-A", "db", "-d", op, "-n", "a"}, {{"prepare", false}}, 6, {"config", "exists", "prepare(true)"}, ""},
        {{"-b", "db", "-d", op, "-n", "a"}, {{"config", false}}, 2, {"config"},
         "Unable to load configuration from config file."},
        // The snapshot directory is named after the archive: a name that
        // leaves the operation directory is refused before it is made.
        {{"-b", "db", "-d", op, "-n", ".."}, {}, 5, {"config"},
         "Backup module: the archive name is not a plain file name: \"..\""},
        {{"-b", "db", "-d", op, "-n", "."}, {}, 5, {"config"},
         "Backup module: the archive name is not a plain file name: \".\""},
        {{"-b", "db", "-d", op, "-n", "../esc"}, {}, 5, {"config"},
         "Backup module: the archive name is not a plain file name: \"../esc\""},
        {{"-b", "db", "-d", op, "-n", "a/b"}, {}, 5, {"config"},
         "Backup module: the archive name is not a plain file name: \"a/b\""},
    };
    for (const auto& row : rows) {
        ScriptedModule m;
        ASSERT_TRUE(parse(m, row.args));
        m.calls.clear();
        m.answers = row.answers;
        const std::size_t before = messages("Error").size();
        EXPECT_EQ(row.status, m.run()) << ::testing::PrintToString(row.args);
        EXPECT_EQ(row.calls, m.calls) << ::testing::PrintToString(row.args);
        const auto errors = messages("Error");
        if (!row.error.empty()) {
            ASSERT_EQ(before + 1, errors.size()) << ::testing::PrintToString(errors);
            EXPECT_EQ(row.error, errors.back());
        }
        // The snapshot and leveldb directories exist once the checks passed,
        // and a run that reports no snapshot file leaves nothing of them.
        if (m.calls.size() > 2) {
            EXPECT_TRUE(m.leveldb_seen_by_prepare) << ::testing::PrintToString(row.args);
        }
        EXPECT_TRUE(foundation_test::entries_of(op).empty()) << ::testing::PrintToString(row.args);
    }
    EXPECT_FALSE(fs::exists(op + "/../esc.snap_dir"));
}

// Local restrictions refuse a listed resource with 11, before it is probed.
TEST_F(DriverTest, LocalRestrictionRefusesTheResource)
{
    ScratchDir dir("driver");
    const std::string list = dir.path() + "/restrictions";
    write_file(list, "other\n\ndb\n");
    TqModuleOptions props;
    props.restriction_list_path = list;
    {
        ScriptedModule m(props);
        EXPECT_EQ((std::vector<std::string>{"other", "", "db"}), m.read_local_restrictions());
        ASSERT_TRUE(parse(m, {"-b", "db", "-d", dir.path(), "-n", "a", "-j"}));
        EXPECT_FALSE(m.check_local_restrictions());
        m.calls.clear();
        EXPECT_EQ(11u, m.run());
        EXPECT_EQ(std::vector<std::string>{"config"}, m.calls);
    }
    {
        ScriptedModule m(props);
        ASSERT_TRUE(parse(m, {"-A", "db", "-d", dir.path(), "-n", "a", "-j"}));
        EXPECT_EQ(11u, m.run());
    }
    {
        // Without -j the list is not consulted.
        ScriptedModule m(props);
        ASSERT_TRUE(parse(m, {"-b", "db", "-d", dir.path(), "-n", "a"}));
        m.answers["prepare"] = false;
        EXPECT_EQ(6u, m.run());
    }
    EXPECT_EQ((std::vector<std::string>{"Backup module: Unable to backup this resource \"db\". Local restriction.",
                                        "Backup module: Unable to backup this resource \"db\" due to the local "
                                        "restriction."}),
              messages("Error"));
    // A missing list restricts nothing and logs nothing.
    TqModuleOptions missing;
    missing.restriction_list_path = dir.path() + "/absent";
    ScriptedModule m(missing);
    EXPECT_TRUE(m.read_local_restrictions().empty());
    EXPECT_TRUE(m.check_local_restrictions());
}

// A failing before_restore closes the restore as the last file and exits 7.
TEST_F(DriverTest, RestoreSequenceFailures)
{
    {
        ScriptedModule m;
        ASSERT_TRUE(parse(m, {"-r", "5"}));
        m.answers["before_restore"] = false;
        m.calls.clear();
        EXPECT_EQ(7u, m.run());
        EXPECT_EQ((std::vector<std::string>{"config", "define_restore_directory", "before_restore", "close_restore(last)"}),
                  m.calls);
    }
    {
        ScriptedModule m;
        ASSERT_TRUE(parse(m, {"-r", "5"}));
        m.answers["define_restore_directory"] = false;
        m.calls.clear();
        EXPECT_EQ(7u, m.run());
        EXPECT_EQ((std::vector<std::string>{"config", "define_restore_directory"}), m.calls);
    }
}

// Whether another process could take the lock of this key now.
bool free_for_another_process(const std::string& key)
{
    const pid_t child = fork();
    if (child == 0) {
        try {
            telvinor::module::resource_file_lock lock("tq_module_test", key);
            _exit(lock.try_lock() ? 0 : 1);
        } catch (...) {
            _exit(2);
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Guards against two roads changing one resource at once: once a restore
// knows the resource it changes, it holds the lock a backup of it takes (busy:
// exit 2 before the module changes anything), besides the record id's; a
// record id that names the same lock file must not lose it.
TEST_F(DriverTest, RestoreLocksTheResourceItChanges)
{
    TqModuleOptions props;
    props.one_backup_at_a_time = true;
    {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        const pid_t holder = fork();
        if (holder == 0) {
            telvinor::module::resource_file_lock held("tq_module_test", "db1");
            if (!held.try_lock())
                _exit(3);
            char c = 'x';
            (void)!write(ready[1], &c, 1);
            sleep(30);
            _exit(0);
        }
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        ScriptedModule m(props);
        ASSERT_TRUE(parse(m, {"-r", "5"}));
        m.restored_resource = "db1";
        m.calls.clear();
        EXPECT_EQ(2u, m.run());
        EXPECT_EQ((std::vector<std::string>{"config", "define_restore_directory"}), m.calls);
        EXPECT_EQ("resource \"db1\" is busy by another process!", messages("Error").back());
        EXPECT_TRUE(free_for_another_process("5")) << "the record id's lock is released";
        kill(holder, SIGKILL);
        waitpid(holder, nullptr, 0);
        close(ready[0]);
        close(ready[1]);
    }
    for (const std::string key : {"db1", "5"}) {
        ScriptedModule m(props);
        ASSERT_TRUE(parse(m, {"-r", "5"}));
        m.restored_resource = key;
        bool record_free = true;
        bool resource_free = true;
        m.in_before_restore = [&] {
            record_free = free_for_another_process("5");
            resource_free = free_for_another_process(key);
        };
        m.answers["before_restore"] = false;
        EXPECT_EQ(7u, m.run()) << key;
        EXPECT_FALSE(record_free) << key;
        EXPECT_FALSE(resource_free) << key;
        EXPECT_TRUE(free_for_another_process("5")) << key;
        EXPECT_TRUE(free_for_another_process(key)) << key;
    }
}

// The termination clean-up: a backup releases the resource, a restore
// removes its operation directory (when so configured), but never the
// client's -d directory before the restore directory is defined.
TEST_F(DriverTest, ShutdownCleanUp)
{
    ScratchDir dir("driver");
    {
        ScriptedModule m;
        ASSERT_TRUE(parse(m, {"-b", "db"}));
        m.calls.clear();
        m.handle_shutdown_signal();
        EXPECT_TRUE(m.shutdown);
        EXPECT_EQ(std::vector<std::string>{"release"}, m.calls);
    }
    const std::string client_dir = dir.path() + "/client";
    fs::create_directories(client_dir);
    write_file(client_dir + "/other_task.data", "keep");
    {
        // Terminated before define_restore_directory ran.
        ScriptedModule m;
        ASSERT_TRUE(parse(m, {"-r", "5", "-d", client_dir}));
        m.handle_shutdown_signal();
        EXPECT_TRUE(m.shutdown);
        EXPECT_TRUE(fs::exists(client_dir + "/other_task.data"));
    }
    const std::string restore_dir = dir.path() + "/5.rest";
    fs::create_directories(restore_dir + "/inner");
    {
        ScriptedModule m;
        ASSERT_TRUE(parse(m, {"-r", "5"}));
        // The restore directory gets defined, then the restore fails.
        m.answers["before_restore"] = false;
        EXPECT_EQ(7u, m.run());
        m.restore_directory_ = restore_dir;
        m.remove_tmp_after_restore = false;
        m.handle_shutdown_signal();
        EXPECT_TRUE(fs::exists(restore_dir));
        m.remove_tmp_after_restore = true;
        m.handle_shutdown_signal();
        EXPECT_FALSE(fs::exists(restore_dir));
    }
    EXPECT_EQ(std::vector<std::string>{"Remove temporary operation directory: " + restore_dir}, messages("Info"));
}

// Guards against the termination of a restore announcing its clean-up in
// another order than close_restore, or removing the operation directory past
// the module's own step: the unpacked snapshot directory goes first, then
// the restore's operation directory through the module's step, each line
// word for word.
TEST_F(DriverTest, ShutdownOfARestoreKeepsTheCleanUpOrder)
{
    ScratchDir dir("driver");
    const std::string rest = dir.path() + "/5.rest";
    const std::string ref = dir.path() + "/full.snap_dir";
    fs::create_directories(rest + "/inner");
    fs::create_directories(ref);
    ScriptedModule m;
    ASSERT_TRUE(parse(m, {"-r", "5", "-d", dir.path()}));
    // The restore directory gets defined, then the restore fails.
    m.answers["before_restore"] = false;
    EXPECT_EQ(7u, m.run());
    m.restore_directory_ = rest;
    m.reference_snapshot_directory = ref;
    m.calls.clear();
    const std::size_t before = messages("Info").size();
    m.handle_shutdown_signal();
    const std::vector<std::string> info = messages("Info");
    EXPECT_EQ((std::vector<std::string>{"Remove obsolete snapshot directory: " + ref,
                                        "Remove temporary operation directory: " + rest}),
              std::vector<std::string>(info.begin() + static_cast<long>(before), info.end()));
    EXPECT_EQ(std::vector<std::string>{"remove_temporary_operation_directory"}, m.calls);
    EXPECT_FALSE(fs::exists(ref));
    EXPECT_FALSE(fs::exists(rest));
}

// Guards against an exception that escapes the module's operation being
// taken for a result: the run ends with 13 and the exception's text.
TEST_F(DriverTest, ExceptionsEndTheRunWithThirteen)
{
    ScratchDir dir("driver");
    const std::string sig = "unsigned int TqModuleUniversal::run()";
    {
        ScriptedModule m;
        ASSERT_TRUE(parse(m, {"-b", "db", "-d", dir.path(), "-n", "a"}));
        m.throw_in = "exists";
        EXPECT_EQ(13u, m.run());
    }
    {
        ScriptedModule m;
        ASSERT_TRUE(parse(m, {"-r", "5"}));
        m.throw_filesystem_error_in = "before_restore";
        m.calls.clear();
        EXPECT_EQ(13u, m.run());
        // No clean-up runs after the exception.
        EXPECT_EQ((std::vector<std::string>{"config", "define_restore_directory", "before_restore"}), m.calls);
    }
    const auto errors = messages("Error");
    ASSERT_EQ(2u, errors.size()) << ::testing::PrintToString(errors);
    EXPECT_EQ(sig + ": Database error: scripted failure", errors[0]);
    EXPECT_EQ(0u, errors[1].rfind(sig + ": filesystem error: scripted", 0)) << errors[1];
}

// Guards against a deletion task without a usable list going on: an empty
// list is 14, one that is not JSON is 12, each with its message.
TEST_F(DriverTest, DeleteSequenceChecks)
{
    struct Row {
        std::string json;
        unsigned status;
        std::string error;
    };
    for (const auto& row : std::vector<Row>{
             {"", 14, "Empty json content"},
             {"not json", 12, "unsigned int TqModuleUniversal::run(): can't parse json"},
         }) {
        ScriptedModule m;
        ASSERT_TRUE(parse(m, {"--delete_from_client_defined_storage", row.json}));
        m.calls.clear();
        const std::size_t before = messages("Error").size();
        EXPECT_EQ(row.status, m.run()) << row.json;
        EXPECT_EQ(std::vector<std::string>{"config"}, m.calls);
        const auto errors = messages("Error");
        ASSERT_LT(before, errors.size()) << row.json;
        EXPECT_EQ(row.error, errors.back()) << row.json;
    }
}

// Guards against verify and delete destroying the snapshot file they check,
// or leaving the directory it was unpacked into, on any way out.
TEST_F(DriverTest, VerifyAndDeleteKeepTheSnapshotFileAndRemoveItsDirectory)
{
    const ScratchDir scratch("driver_snap");
    const fs::path dir = scratch.path();
    fs::create_directories(dir / "with" );
    fs::create_directories(dir / "without");
    std::ofstream(dir / "with" / "x.meta") << "meta";
    std::ofstream(dir / "without" / "greenplum.snap") << "records";
    const std::string with_meta = (dir / "with.snap").string();
    const std::string without_meta = (dir / "without.snap").string();
    std::string out;
    ASSERT_EQ(0, tq_utils_common::execute_command("tar czf " + with_meta + " -C " + (dir / "with").string() +
                                                      " . && tar czf " + without_meta + " -C " +
                                                      (dir / "without").string() + " .",
                                                  out))
        << out;

    struct Row {
        std::vector<std::string> args;
        std::string snap;
        unsigned status;
    };
    for (const auto& row : std::vector<Row>{
             {{"--verify_in_client_defined_storage", "-M", without_meta}, without_meta, 2},
             {{"--verify_in_client_defined_storage", "-M", with_meta}, with_meta, 12},
             {{"--delete_from_client_defined_storage", "{}", "-M", without_meta}, without_meta, 2},
             {{"--delete_from_client_defined_storage", "{}", "-M", with_meta}, with_meta, 0},
         }) {
        ScriptedModule m;
        ASSERT_TRUE(parse(m, row.args)) << row.snap;
        EXPECT_EQ(row.status, m.run()) << row.snap;
        EXPECT_TRUE(fs::exists(row.snap)) << row.snap;
        const std::string unpacked = (dir / fs::path(row.snap).stem()).string() + ".snap_dir";
        EXPECT_FALSE(fs::exists(unpacked)) << unpacked;
    }
}

// Guards against a real segmentation fault that hangs, returns into the
// faulting code or leaves the running command behind: the handler ends the
// command, writes its one line and exits with 17 at once.
TEST_F(DriverTest, KernelSegmentationFaultEndsTheCommandAndExitsWithSeventeen)
{
    ScratchDir dir("driver");
    const std::string pid_file = dir.path() + "/command.pid";
    // The command keeps the death test's pipe open while it lives.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            ScriptedModule m;
            auto handler = TqModuleSignalHandler::init(&m);
            std::thread command([&pid_file] {
                std::string output;
                static_cast<void>(
                    tq_utils_common::execute_command("echo $$ > " + pid_file + "; exec sleep 60", output));
            });
            command.detach();
            for (int i = 0; i < 500 && (tq_utils_common::running_command_pid() == 0 || !fs::exists(pid_file)); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // A fault raised by the kernel, not a signal sent by a process.
            void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            *static_cast<volatile char*>(page) = 1;
            std::_Exit(3);
        },
        ::testing::ExitedWithCode(17), "^Module was terminated\\. PID: [0-9]+\n$");
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count(),
              20);
    const pid_t command = static_cast<pid_t>(std::stol(read_file(pid_file)));
    ASSERT_GT(command, 0);
    bool gone = false;
    for (int i = 0; i < 300 && !gone; ++i) {
        gone = !tq_utils_common::process_alive(command);
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!gone)
        kill(command, SIGKILL);
    EXPECT_TRUE(gone) << "the running command was left behind: " << command;
}

volatile bool g_recurse = true;

int recurse_without_end(int depth)
{
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    if (!g_recurse)
        return frame[0];
    return recurse_without_end(depth + 1) + frame[0];
}

// Guards against a stack overflow that the segmentation-fault handler cannot
// run for (no stack left): it still ends with its line and 17.
TEST_F(DriverTest, StackOverflowEndsWithSeventeen)
{
    EXPECT_EXIT(
        {
            ScriptedModule m;
            auto handler = TqModuleSignalHandler::init(&m);
            std::_Exit(recurse_without_end(0) == 0 ? 3 : 4);
        },
        ::testing::ExitedWithCode(17), "Module was terminated\\. PID: [0-9]+\n$");
}

// split_full_version keeps at most four pieces.
TEST_F(DriverTest, SplitFullVersion)
{
    std::string version, third, fourth;
    EXPECT_EQ(0, split_full_version("2.1.0.3e001c2.extra", version, third, fourth));
    EXPECT_EQ("2.1", version);
    EXPECT_EQ("0", third);
    EXPECT_EQ("3e001c2", fourth);
    EXPECT_EQ(0, split_full_version("7", version, third, fourth));
    EXPECT_EQ("7.", version);
    EXPECT_EQ("", third);
    EXPECT_EQ("", fourth);
}

// Scripts run only from the scripts folder; a failing one is reported.
TEST_F(DriverTest, RunScript)
{
    const std::string scripts = "/opt/telvinor/scripts";
    fs::create_directories(scripts);
    write_file(scripts + "/ok.sh", "#!/bin/sh\necho \"arg=$1\"\n");
    write_file(scripts + "/fail.sh", "#!/bin/sh\nexit 3\n");
    fs::permissions(scripts + "/ok.sh", fs::perms::owner_all);
    fs::permissions(scripts + "/fail.sh", fs::perms::owner_all);
    ScriptedModule m;
    EXPECT_TRUE(m.run_script("/elsewhere/ok.sh", "before"));
    EXPECT_FALSE(m.run_script(scripts + "/fail.sh", "after"));
    EXPECT_FALSE(m.run_script(scripts + "/absent.sh", "error"));
    EXPECT_EQ((std::vector<std::string>{"Change script path to: /opt/telvinor/scripts", "Script returns code is not NULL"}),
              messages("Warning"));
    EXPECT_EQ(std::vector<std::string>{"Script doesn't exist: \"/opt/telvinor/scripts/absent.sh\""}, messages("Error"));
    const auto infos = messages("Info");
    EXPECT_NE(infos.end(), std::find(infos.begin(), infos.end(), "arg=before"));
    EXPECT_NE(infos.end(), std::find(infos.begin(), infos.end(), "Script returned code: 3"));
}

} // namespace
