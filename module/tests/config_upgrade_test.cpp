// Configuration upgrade: the merge of old, new and update files, run through
// the framework and through an installed module (-u) as the installer does.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "module/tests/module_test_support.h"

namespace fs = boost::filesystem;
using foundation_test::LogCapture;
using foundation_test::read_file;
using foundation_test::ScratchDir;
using foundation_test::write_file;
using module_test::LocalStorageModule;

namespace {

const std::string kData = TQ_TEST_DATA "/config_upgrade";
const std::string kJobsWarning = "Variable 'jobs' is mandatory and has no value. Module cannot be used";

// A scratch folder holding copies of the three fixture files.
struct Fixture {
    ScratchDir dir{"config_upgrade"};
    std::string old_path = dir.path() + "/old.conf";
    std::string new_path = dir.path() + "/new.conf";
    std::string update_path = dir.path() + "/update.conf";

    Fixture()
    {
        for (const char* name : {"old.conf", "new.conf", "update.conf"})
            fs::copy_file(kData + "/" + name, dir.path() + "/" + name);
    }
    std::string list() const { return old_path + ":" + new_path + ":" + update_path; }
};

bool upgrade(const std::string& configs_list)
{
    TqModuleOptions options;
    options.configs_list = configs_list;
    LocalStorageModule module(options);
    return module.upgrade_config();
}

std::vector<std::string> files_in(const std::string& dir)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The merge keeps the template's text only as description, takes update over
// old values, drops variables the template no longer has, and warns about a
// mandatory variable left without a value.
TEST(ConfigUpgrade, MergesTheFixtureByteForByteAndAgainOnASecondRun)
{
    Fixture f;
    LogCapture log;
    ASSERT_TRUE(upgrade(f.list()));
    EXPECT_EQ(read_file(kData + "/merged.conf"), read_file(f.new_path));
    EXPECT_EQ((std::vector<std::string>{kJobsWarning}), log.messages("Warning"));
    EXPECT_TRUE(log.has("Info", "UpgradeConfig options.configs_list: " + f.list()));
    EXPECT_TRUE(log.has("Info", "The module is installed"));
    EXPECT_TRUE(log.messages("Error").empty());

    // The merged file is the template of the second run.
    log.clear();
    ASSERT_TRUE(upgrade(f.list()));
    EXPECT_EQ(read_file(kData + "/merged_second.conf"), read_file(f.new_path));
    EXPECT_EQ((std::vector<std::string>{kJobsWarning}), log.messages("Warning"));
    // Nothing but the three inputs is left in the folder.
    EXPECT_EQ((std::vector<std::string>{"new.conf", "old.conf", "update.conf"}), files_in(f.dir.path()));
}

// A module decides what happens to variables without a value and to old
// values: both virtual operations are asked.
TEST(ConfigUpgrade, AsksTheModuleAboutPresenceAndOldValues)
{
    class Picky : public LocalStorageModule {
    public:
        using LocalStorageModule::LocalStorageModule;
        int get_config_option_presence_type(const std::string& name) override { return name == "jobs" ? 1 : 0; }
        std::string resolve_config_option_merge_conflict(const std::string& name, const std::string& value) override
        {
            return name == "log_level" ? "Info" : value;
        }
    };
    Fixture f;
    LogCapture log;
    TqModuleOptions options;
    options.configs_list = f.list();
    Picky module(options);
    ASSERT_TRUE(module.upgrade_config());
    const std::string text = read_file(f.new_path);
    const std::string values = text.substr(text.find("# Variables value\n"));
    EXPECT_EQ("# Variables value\nlog_level Info\nconnection_db adcc_old\nbackup_dir /data/old\ncompression_level 9\n",
              values);
    EXPECT_TRUE(log.messages("Warning").empty());
}

// The installer's link to the configuration stays a link; the file it points
// at gets the merged text, with its owner and mode.
TEST(ConfigUpgrade, FollowsALinkAndKeepsOwnerAndMode)
{
    Fixture f;
    const std::string real = f.dir.path() + "/real.conf";
    fs::rename(f.new_path, real);
    fs::create_symlink("real.conf", f.new_path);
    ASSERT_EQ(0, ::chown(real.c_str(), 4321, 8765));
    ASSERT_EQ(0, ::chmod(real.c_str(), 0640));

    LogCapture log;
    ASSERT_TRUE(upgrade(f.list()));
    EXPECT_TRUE(fs::is_symlink(f.new_path));
    EXPECT_EQ("real.conf", fs::read_symlink(f.new_path).string());
    EXPECT_EQ(read_file(kData + "/merged.conf"), read_file(real));
    struct stat st {};
    ASSERT_EQ(0, ::stat(real.c_str(), &st));
    EXPECT_EQ(4321u, st.st_uid);
    EXPECT_EQ(8765u, st.st_gid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

// A write that fails half way (here: the file-size limit, as a full disk
// would) leaves the old configuration whole and no scratch file behind.
TEST(ConfigUpgrade, AFailedWriteLeavesTheOldFileWhole)
{
    Fixture f;
    const std::string before = read_file(f.new_path);
    LogCapture log;

    struct rlimit saved {};
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    auto* old_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 100;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    const bool ok = upgrade(f.list());
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, old_handler);

    EXPECT_FALSE(ok);
    EXPECT_EQ((std::vector<std::string>{"Can't save '" + f.new_path + "'"}), log.messages("Error"));
    EXPECT_FALSE(log.has("Info", "The module is installed"));
    EXPECT_EQ(before, read_file(f.new_path));
    EXPECT_EQ((std::vector<std::string>{"new.conf", "old.conf", "update.conf"}), files_in(f.dir.path()));
}

// ---- an installed module, as the installer runs it ----

struct ProgramCase {
    const char* name;
    // "O", "N", "U" stand for the fixture's three paths, "M" for a missing file.
    std::string list;
    int status;
    std::vector<std::string> errors;
    std::vector<std::string> warnings;
    bool new_file_written;
};

void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

std::string expand(std::string list, const Fixture& f)
{
    std::string out;
    for (char c : list) {
        switch (c) {
        case 'O': out += f.old_path; break;
        case 'N': out += f.new_path; break;
        case 'U': out += f.update_path; break;
        case 'M': out += f.dir.path() + "/missing.conf"; break;
        default: out += c;
        }
    }
    return out;
}

std::vector<ProgramCase> program_cases()
{
    return {
        {"merge", "O:N:U", 0, {}, {kJobsWarning}, true},
        {"two paths", "O:N", 1, {"Incorrect configuration file format"}, {}, false},
        {"four paths", "O:N:U:U", 1, {"Incorrect configuration file format"}, {}, false},
        {"missing new", "O:M:U", 1,
         {"Can't open file '@M'", "New configuration file @M doesn't exists. Merge configuration files impossible."},
         {},
         false},
        {"missing old and update", "M:N:M", 0, {},
         {"Can't open file '@M'", "Old configuration file @M doesn't exists. Will use only new configuration file.",
          "Can't open file '@M'", "Update configuration file @M doesn't exists",
          "Variable 'log_level' is mandatory and has no value. Module cannot be used",
          "Variable 'connection_db' is mandatory and has no value. Module cannot be used",
          "Variable 'backup_dir' is mandatory and has no value. Module cannot be used",
          "Variable 'compression_level' is mandatory and has no value. Module cannot be used", kJobsWarning},
         true},
        {"empty old and update", ":N:", 0, {},
         {"Can't open file ''", "Old configuration file doesn't exists. Will use only new configuration file.",
          "Can't open file ''", "Update configuration file doesn't exists",
          "Variable 'log_level' is mandatory and has no value. Module cannot be used",
          "Variable 'connection_db' is mandatory and has no value. Module cannot be used",
          "Variable 'backup_dir' is mandatory and has no value. Module cannot be used",
          "Variable 'compression_level' is mandatory and has no value. Module cannot be used", kJobsWarning},
         true},
    };
}

class ConfigUpgradeProgram : public ::testing::TestWithParam<ProgramCase> {};

// Each row: the exit status the installer reads, the exact error and warning
// lines of the log (the logger squeezes blanks in them), and whether the new
// configuration was replaced.
TEST_P(ConfigUpgradeProgram, AnswersAsTheInstallerExpects)
{
    const ProgramCase& c = GetParam();
    Fixture f;
    const module_test::InstalledModule program(TQ_PROBE_BINARY);
    const std::string before = read_file(f.new_path);
    const std::string list = expand(c.list, f);
    const module_test::RunResult r = program.run({"-u", list});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(c.status, r.exit_status) << r.out << r.err;
    auto with_paths = [&](std::vector<std::string> lines) {
        for (auto& line : lines) {
            std::string::size_type at;
            while ((at = line.find("@M")) != std::string::npos)
                line.replace(at, 2, f.dir.path() + "/missing.conf");
        }
        return lines;
    };
    EXPECT_EQ(with_paths(c.errors), foundation_test::log_messages(program.log, "Error"));
    EXPECT_EQ(with_paths(c.warnings), foundation_test::log_messages(program.log, "Warning"));
    const std::string after = read_file(f.new_path);
    if (!c.new_file_written) {
        EXPECT_EQ(before, after);
        return;
    }
    if (c.list == "O:N:U") {
        EXPECT_EQ(read_file(kData + "/merged.conf"), after);
    } else {
        const std::string description = read_file(kData + "/merged.conf").substr(0, read_file(kData + "/merged.conf").find("log_level Debug\n"));
        EXPECT_EQ(description + "log_level \nconnection_db \nbackup_dir \ncompression_level \njobs \n", after);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ConfigUpgradeProgram, ::testing::ValuesIn(program_cases()),
                         [](const ::testing::TestParamInfo<ProgramCase>& info) {
                             return module_test::case_name(info.param.name);
                         });

} // namespace
