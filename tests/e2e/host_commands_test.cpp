// The Greenplum module's host commands, run inside the stand-in cluster on
// the master host: what each segment host's shell receives (the stand-in
// sshd logs every remote command), what happens to names with blanks and
// quotes, and that hostile names run nothing.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "e2e_support.h"
#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_utils_common.h"
#include "greenplum/tq_module_greenplum.h"

namespace {

namespace fs = boost::filesystem;

class TestModule : public TqModuleGreenPlum {
public:
    using TqModuleGreenPlum::TqModuleGreenPlum;
    using TqModuleGreenPlum::change_dir_ownership;
    void set_operation_directory(const std::string& dir) { options_.tmp_operation_directory = dir; }
};

class HostCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        area = module_test::cluster_info("backup_area");
        sdw1_area = module_test::cluster_info("backup_area_sdw1");
        remote_log = module_test::cluster_info("remote_log");
        ASSERT_FALSE(area.empty());
    }

    std::vector<std::string> errors() const { return log.messages("Error"); }

    // Remote commands logged for a host since `remote` was taken that mention
    // `text` (other runs may use the cluster meanwhile).
    static std::vector<std::string> remote_commands(const module_test::LogTail& remote, const std::string& host,
                                                    const std::string& text)
    {
        return module_test::tool_calls(remote, host, text);
    }

    e2e::ScratchDir log_dir{"host_commands_log"};
    foundation_test::LogFileCapture log{log_dir / "host_commands.log"};
    TestModule module{TqModuleOptions()};
    static inline std::string area;
    static inline std::string sdw1_area;
    static inline std::string remote_log;
};

std::string owner_of(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return "?";
    const passwd* pw = getpwuid(st.st_uid);
    return pw != nullptr ? pw->pw_name : "?";
}

// Ordinary names keep the command texts byte for byte.
TEST_F(HostCommands, OrdinaryDirectoryKeepsTheCommandText)
{
    const std::string dir = area + "/e2e_host_plain";
    const module_test::LogTail remote(remote_log);
    ASSERT_EQ(0, module.create_remote_dir("sdw1", dir));
    EXPECT_TRUE(module.does_remote_dir_exist("sdw1", dir));
    EXPECT_TRUE(fs::is_directory(sdw1_area + "/e2e_host_plain"));
    EXPECT_FALSE(fs::exists(area + "/e2e_host_plain")) << "made on the master host instead";
    ASSERT_EQ(0, module.remove_remote_dir("sdw1", dir));
    EXPECT_FALSE(module.does_remote_dir_exist("sdw1", dir));
    EXPECT_FALSE(fs::exists(sdw1_area + "/e2e_host_plain"));
    EXPECT_EQ((std::vector<std::string>{"mkdir -p " + dir, "test -d " + dir, "rm -rf " + dir, "test -d " + dir}),
              remote_commands(remote, "sdw1", dir));
    EXPECT_TRUE(errors().empty());
}

// A directory with blanks, quotes and shell words arrives on the segment
// host as one intact name and runs nothing.
TEST_F(HostCommands, DirectoryWithBlanksAndQuotesArrivesIntact)
{
    e2e::ScratchDir scratch("hostcmd");
    const std::string marker = scratch.path() + "/ran";
    const std::string name = "e2e we'ird \"dir\" $(touch " + marker + ") `touch " + marker + "`; touch " + marker;
    const std::string dir = area + "/" + name;
    const module_test::LogTail remote(remote_log);
    ASSERT_EQ(0, module.create_remote_dir("sdw1", dir)) << ::testing::PrintToString(errors());
    EXPECT_TRUE(fs::is_directory(sdw1_area + "/" + name));
    EXPECT_TRUE(module.does_remote_dir_exist("sdw1", dir));
    ASSERT_EQ(0, module.change_dir_ownership("sdw1", dir));
    EXPECT_EQ("gpadmin", owner_of(sdw1_area + "/" + name));
    ASSERT_EQ(0, module.remove_remote_dir("sdw1", dir));
    EXPECT_FALSE(fs::exists(sdw1_area + "/" + name));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(errors().empty());
    // The segment host's shell got the name as one single-quoted word.
    const std::string word = telvinor::quote_for_shell(dir);
    EXPECT_EQ((std::vector<std::string>{"mkdir -p " + word, "test -d " + word,
                                        "/bin/chown -R gpadmin:gpadmin " + word, "rm -rf " + word}),
              remote_commands(remote, "sdw1", "e2e we"));
}

// change_dir_ownership runs chown locally for "localhost".
TEST_F(HostCommands, OwnershipOnTheMasterHost)
{
    const std::string dir = area + "/e2e owner 'local'";
    fs::create_directories(dir + "/inner");
    ASSERT_EQ(0, module.change_dir_ownership("localhost", dir));
    EXPECT_EQ("gpadmin", owner_of(dir));
    EXPECT_EQ("gpadmin", owner_of(dir + "/inner"));
    fs::remove_all(dir);
}

// A host name that ssh would read as an option, or that carries shell
// words, runs nothing and fails with a message.
TEST_F(HostCommands, HostileHostNamesRunNothing)
{
    e2e::ScratchDir scratch("hostcmd");
    const std::string marker = scratch.path() + "/ran";
    const std::string dir = area + "/e2e_host_hostile";
    for (const std::string& host : {"-oProxyCommand=touch " + marker, "sdw1; touch " + marker,
                                    "sdw1 'touch " + marker + "'", "$(touch " + marker + ")"}) {
        EXPECT_NE(0, module.create_remote_dir(host, dir)) << host;
        EXPECT_NE(0, module.remove_remote_dir(host, dir)) << host;
        EXPECT_NE(0, module.change_dir_ownership(host, dir)) << host;
        EXPECT_FALSE(module.does_remote_dir_exist(host, area)) << host;
        EXPECT_FALSE(fs::exists(marker)) << host;
    }
    EXPECT_FALSE(fs::exists(sdw1_area + "/e2e_host_hostile"));
    const auto errs = errors();
    ASSERT_FALSE(errs.empty());
    EXPECT_EQ(0u, errs.front().rfind("int TqModuleGreenPlum::create_remote_dir(const string&, const string&): "
                                     "refused a value for the command line",
                                     0))
        << errs.front();
}

// A failing remote command is reported with the command and its output.
TEST_F(HostCommands, FailureShowsCommandAndOutput)
{
    EXPECT_EQ(1, module.create_remote_dir("sdw1", "/proc/e2e_cannot_be_made"));
    const auto errs = errors();
    ASSERT_EQ(2u, errs.size()) << ::testing::PrintToString(errs);
    EXPECT_EQ("int TqModuleGreenPlum::create_remote_dir(const string&, const string&): the following command produced "
              "an error: runuser -l gpadmin -c \"ssh sdw1 'mkdir -p /proc/e2e_cannot_be_made'\"",
              errs[0]);
    EXPECT_EQ(0u, errs[1].rfind("Command output: mkdir: cannot create directory", 0)) << errs[1];
}

// Databases with blanks and quotes are created and dropped by their exact
// names.
TEST_F(HostCommands, CreateAndDropDatabaseWithOddName)
{
    const std::string name = "e2e odd 'db' \"x\" $HOME";
    ASSERT_EQ(0, module.create_database(name)) << ::testing::PrintToString(errors());
    ASSERT_EQ(0, module.get_master_db_name()) << ::testing::PrintToString(errors());
    ASSERT_EQ(0, module.get_db_list());
    const auto& dbs = module.databases();
    EXPECT_NE(dbs.end(), std::find(dbs.begin(), dbs.end(), name));
    ASSERT_EQ(0, module.drop_database(name)) << ::testing::PrintToString(errors());
    const auto infos = log.messages("Info");
    EXPECT_EQ((std::vector<std::string>{"Database '" + name + "' has been created",
                                        "Database '" + name + "' has been dropped"}),
              infos);
}

// A failed dropdb leaves the operation directory alone: on the archiving
// path it holds the snapshot file already reported to the client daemon.
TEST_F(HostCommands, FailedDropKeepsTheOperationDirectory)
{
    e2e::ScratchDir scratch("hostcmd");
    const std::string dir = scratch.path() + "/op";
    fs::create_directories(dir);
    e2e::write_file(dir + "/archive.snap", "snapshot");
    module.set_operation_directory(dir);
    EXPECT_EQ(1, module.drop_database("e2e_no_such_database"));
    EXPECT_TRUE(fs::exists(dir + "/archive.snap"));
    EXPECT_EQ(1, module.create_database("-e2e option like"));
    EXPECT_TRUE(fs::exists(dir + "/archive.snap"));
    const auto errs = errors();
    ASSERT_GE(errs.size(), 3u) << ::testing::PrintToString(errs);
    EXPECT_EQ("int TqModuleGreenPlum::drop_database(const string&): the following command produced an error: "
              "runuser -l gpadmin -c 'dropdb e2e_no_such_database'",
              errs[0]);
}

// Guards against a createdb that fails unnoticed, is logged with another
// command than the one run, or takes the operation directory with it.
TEST_F(HostCommands, FailedCreateShowsTheCommandAndKeepsTheOperationDirectory)
{
    e2e::ScratchDir scratch("hostcmd");
    const std::string dir = scratch.path() + "/op";
    fs::create_directories(dir);
    e2e::write_file(dir + "/archive.snap", "snapshot");
    module.set_operation_directory(dir);
    const std::string name = "e2e_host_twice";
    ASSERT_EQ(0, module.create_database(name)) << ::testing::PrintToString(errors());
    EXPECT_EQ(1, module.create_database(name));
    EXPECT_TRUE(fs::exists(dir + "/archive.snap"));
    const auto errs = errors();
    ASSERT_EQ(2u, errs.size()) << ::testing::PrintToString(errs);
    EXPECT_EQ("int TqModuleGreenPlum::create_database(const string&): the following command produced an error: "
              "runuser -l gpadmin -c 'createdb -h " +
                  tq_utils_common::get_nodename() + " -p 5432 " + name + "'",
              errs[0]);
    EXPECT_EQ(0u, errs[1].rfind("Command output: ", 0)) << errs[1];
    EXPECT_NE(std::string::npos, errs[1].find(name)) << errs[1];
    EXPECT_EQ(0, module.drop_database(name));
}

} // namespace
