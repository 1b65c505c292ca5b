// Resource lock files: names, creation, removal and exclusion between runs.
// Runs under a private root: the lock directory is the fixed one.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <boost/filesystem.hpp>

#include "module/tq_resource_lock.h"
#include "module/tests/module_test_support.h"

namespace fs = boost::filesystem;
using foundation_test::LogFileCapture;
using foundation_test::ScratchDir;
using foundation_test::write_file;
using module_test::TestModule;
using telvinor::module::resource_file_lock;
using telvinor::module::resource_lock_file_handler;

namespace {

const std::string kKey =
    "065737260868639183776959593499065164653881829412301423669239970366412213535255895482421971155";
const fs::path kDir("/opt/telvinor/var/telvinor-modules");

// What a shell line prints.
std::string shell_output(const std::string& command)
{
    std::string out;
    foundation_test::shell(command, &out);
    return out;
}

// The lock file name as an independent tool computes it: the HMAC's bytes
// from the last to the first, of which the first four name the file.
std::string expected_name(const std::string& message)
{
    const std::string out = shell_output("printf '%s' '" + message + "' | openssl dgst -sha256 -hmac '" + kKey +
                                         "' | sed 's/.*= //'");
    std::string reversed;
    for (std::size_t i = 62; i + 2 <= 64 && reversed.size() < 8; i -= 2)
        reversed += out.substr(i, 2);
    return "Telvinor_MOD_mutex_" + reversed;
}

class LockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        boost::system::error_code ec;
        fs::remove_all(kDir, ec);
    }
    ScratchDir scratch{"lock"};
    LogFileCapture log{scratch.path() + "/test.log", TqLogLvl::DebugMask};
};

// Guards against a name rule that differs from the system's (byte order,
// key, truncation): other modules would not see our locks.
TEST_F(LockTest, NameIsTheTruncatedReversedHmac)
{
    ASSERT_FALSE(shell_output("command -v openssl").empty()) << "openssl is needed";
    for (const auto& pair : {std::make_pair(std::string("tq_module_greenplum"), std::string("demo")),
                             std::make_pair(std::string("tq_module_greenplum"), std::string("")),
                             std::make_pair(std::string("m"), std::string("record 17"))}) {
        EXPECT_EQ(resource_lock_file_handler::make_lock_file_name(pair.first, pair.second),
                  expected_name(pair.first + pair.second));
    }
    const auto digest = telvinor::hash::sha::make_hash("tq_module_greenplumdemo");
    const std::string text = telvinor::hash::to_string(digest);
    ASSERT_EQ(text.size(), 64u);
    EXPECT_TRUE(log.has("Debug", "module \"tq_module_greenplum\" resource \"demo\" hash string is " + text +
                                     ". will be truncated to 8 characters at begin."));
}

// Guards against a lock file that stays after a normal run, or that is
// removed while another process holds it.
TEST_F(LockTest, FileIsCreatedAndRemovedOnlyWhenFree)
{
    const fs::path path = resource_lock_file_handler::make_lock_file_path(
        resource_lock_file_handler::make_lock_file_name("probe", "db1"));
    {
        resource_file_lock lock("probe", "db1");
        EXPECT_TRUE(fs::exists(path));
        ASSERT_TRUE(lock.try_lock());
        lock.unlock();
    }
    EXPECT_FALSE(fs::exists(path));

    // Another process holds the lock: our object leaves the file alone.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        resource_file_lock held("probe", "db1");
        if (!held.try_lock())
            _exit(3);
        char c = 'x';
        (void)!write(ready[1], &c, 1);
        sleep(2);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    {
        resource_file_lock mine("probe", "db1");
        EXPECT_FALSE(mine.try_lock()) << "the other process holds it";
    }
    EXPECT_TRUE(fs::exists(path));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);

    // Left by a killed process: it does not block.
    resource_file_lock after("probe", "db1");
    EXPECT_TRUE(after.try_lock());
    after.unlock();
}

// Guards against a destructor that removes a lock file of a pair with an
// empty name (the system leaves such files alone).
TEST_F(LockTest, FileOfAnEmptyNameStays)
{
    for (const auto& pair : {std::make_pair(std::string("probe"), std::string("")),
                             std::make_pair(std::string(""), std::string("db"))}) {
        fs::path path;
        {
            resource_file_lock lock(pair.first, pair.second);
            path = lock.resource_lock_file_path();
            EXPECT_EQ(path.filename().string(), expected_name(pair.first + pair.second));
            ASSERT_TRUE(lock.try_lock());
            lock.unlock();
        }
        EXPECT_TRUE(fs::exists(path)) << path;
    }
}

// Guards against a removal failure that goes unreported, or a report in
// another form than the system's (the error code's own text).
TEST_F(LockTest, RemoveReportsWhatItCouldNotDelete)
{
    EXPECT_TRUE(resource_lock_file_handler().remove()) << "no file: nothing to do";
    const resource_lock_file_handler handler("probe", "db9");
    const std::string path = handler.resource_lock_file_path().string();
    ASSERT_TRUE(fs::exists(path));
    EXPECT_TRUE(handler.remove());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(handler.remove()) << "already gone";
    EXPECT_EQ(log.messages("Error"), std::vector<std::string>{"unable to remove lock file \"" + path +
                                                              "\" for module \"probe\" with resource \"db9\" "
                                                              "(system:0)!"});
}

// Guards against two runs that both believe they hold the lock: one locked
// the old file that the releasing run removed, the other a new file.
TEST_F(LockTest, LockOnARemovedFileIsNotHeld)
{
    resource_file_lock stale("probe", "db2");
    // The holder released and removed the file, a new run created and locked
    // a new one at the same path.
    fs::remove(stale.resource_lock_file_path());
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        resource_file_lock fresh("probe", "db2");
        if (!fresh.try_lock())
            _exit(3);
        char c = 'x';
        (void)!write(ready[1], &c, 1);
        sleep(2);
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    EXPECT_FALSE(stale.try_lock()) << "the new file is held by the other run";
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);
    // Its holder is gone: the reopened lock is taken and the path is ours.
    EXPECT_TRUE(stale.try_lock());
    stale.unlock();
}

// Guards against a run that leaves with an exception (exit 13) instead of
// finding the resource busy when its removed lock file cannot be made again.
TEST_F(LockTest, LockFileThatCannotBeRemadeIsNotHeld)
{
    resource_file_lock stale("probe", "db3");
    fs::remove_all(kDir);
    write_file(kDir.string(), "a file, not a directory");
    bool locked = true;
    EXPECT_NO_THROW(locked = stale.try_lock());
    EXPECT_FALSE(locked);
    EXPECT_TRUE(log.has("Error", "file lock taking fails (unable to prepare resources lock file parent directories)!"));
    fs::remove(kDir);
}

// Guards against a first run that fails because another one created the
// lock directory at the same moment.
TEST_F(LockTest, ConcurrentFirstRunsBothCreateTheirFile)
{
    std::vector<pid_t> children;
    for (int i = 0; i < 8; ++i) {
        const pid_t child = fork();
        if (child == 0) {
            try {
                resource_file_lock lock("probe", "race" + std::to_string(i));
                _exit(lock.try_lock() ? 0 : 4);
            } catch (...) {
                _exit(5);
            }
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = -1;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

// Guards against a failure to lock that is taken for success.
TEST_F(LockTest, ReassignFailsWhenTheDirectoryCannotBeMade)
{
    write_file("/opt/telvinor/var/telvinor-modules", "a file, not a directory");
    TestModule module;
    module.opts().module_path = "/opt/telvinor/bin/probe";
    EXPECT_FALSE(module.reassign_resource_locker("db"));
    EXPECT_TRUE(log.has("Error", "lock file parent directories creation at \"/opt/telvinor/var/telvinor-modules\" fails!"));
    EXPECT_TRUE(log.has("Error", "bool TqModuleUniversal::reassign_resource_locker(const string&): \"db\" resource "
                                 "locking failed (unable to prepare resources lock file parent directories)!"));
    fs::remove("/opt/telvinor/var/telvinor-modules");
}

// Guards against a Warning on a change of only one of the two names, or none
// on a change of both.
TEST_F(LockTest, ReassignWarnsOnlyWhenBothNamesChange)
{
    TestModule module;
    module.opts().module_path = "/opt/telvinor/bin/probe";
    ASSERT_TRUE(module.reassign_resource_locker("db1"));
    ASSERT_TRUE(module.reassign_resource_locker("db2"));
    EXPECT_TRUE(log.messages("Warning").empty());
    module.opts().module_path = "/x/other";
    ASSERT_TRUE(module.reassign_resource_locker("db3"));
    EXPECT_EQ(log.messages("Warning"),
              std::vector<std::string>{
                  "lock resource changes for [ module, resource ] pair { \"probe\", \"db2\" } -> { \"other\", \"db3\" }!"});
    EXPECT_EQ(module.resource_lock.module_name(), "other");
    EXPECT_EQ(module.resource_lock.resource_name(), "db3");
}

} // namespace
