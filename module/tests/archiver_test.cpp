// The archiver runner, the backup command line's pieces and the file list.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "module/tests/module_test_support.h"

using foundation_test::LogFileCapture;
using foundation_test::read_file;
using foundation_test::ScratchDir;
using foundation_test::write_file;
using module_test::TestModule;

namespace {

// The runner's and the common builder's signatures as the log prints them before a message; a log
// check matches the signature, then a colon and the text, so both strings must follow any change
// to those functions' parameter lists.
constexpr const char* kRunnerSig =
    "bool TqModuleUniversal::run_tqfd_command(const string&, std::__cxx11::string&, pid_t&, std::__cxx11::string&)";
constexpr const char* kCommonSig = "bool TqModuleUniversal::make_backup_cmd_common(std::__cxx11::string&)";
// kHead is the start of every command line built with the defaults, the double blank after "-2"
// included; kKeys is the key piece that follows " -c <list>", or follows " -p N" when parallelism
// is set.
constexpr const char* kHead = "cd / && /opt/telvinor/bin/tqfd -a sha2 -2  -b 16384";
constexpr const char* kKeys = " -x /opt/telvinor/keys/master-key,/opt/telvinor/keys/secret-key.pem";

// Each test gets its own scratch folder and a log capture at debug level in it, so the checks
// below can see Debug, Info, Warning and Error lines alike.
class ArchiverTest : public ::testing::Test {
protected:
    ScratchDir scratch{"archiver"};
    LogFileCapture log{scratch.path() + "/test.log", TqLogLvl::DebugMask};
};

// One row of the runner table: the shell command, what run_tqfd_command returns and hands back in
// output, pid and progress, what it echoed to stdout, the warnings logged during that row alone,
// and the completeness flag it leaves set.
struct RunnerCase {
    const char* name;
    std::string command;
    bool result;
    std::string output;
    pid_t pid;
    std::string progress;
    std::string stdout_text;
    std::vector<std::string> warnings;
    bool completeness_not_guaranteed;
};

// Guards against a runner that misreads the archiver's lines or exit status:
// lost or echoed lines, a wrong pid, a failure taken for success.
TEST_F(ArchiverTest, RunnerReadsLinesAndMapsExitStatus)
{
    // Traced from the first row: "TQFD PID: 4321" and "Packed: 10 MB" are echoed to stdout and
    // kept out of output, progress keeps "10 MB", pid is back at 0 after the end, and the
    // unterminated "last" never reaches output. A CR ends a line as well, so CR LF yields an empty
    // line, and exit 100 still returns true but raises completeness_not_guaranteed.
    const std::vector<RunnerCase> cases = {
        {"four lines, last one unterminated", "printf 'TQFD PID: 4321\\nPacked: 10 MB\\nordinary line\\nlast'", true,
         "ordinary line\n", 0, "10 MB", "TQFD PID: 4321\nPacked: 10 MB\n", {}, false},
        {"CR LF and LF line ends", "printf 'first\\r\\nsecond\\n'", true, "first\n\nsecond\n", 0, "", "", {}, false},
        {"CR alone ends a line", "printf 'Unpacked: 1\\rTransferred: 2\\rx\\n'", true, "x\n", 0, "2",
         "Unpacked: 1\nTransferred: 2\n", {}, false},
        {"prefix must match exactly", "printf 'packed: 1\\nTQFD PID:7\\n'", true, "packed: 1\nTQFD PID:7\n", 0, "",
         "", {}, false},
        {"exit 1 is the error flag", "echo why; exit 1", false, "why\n", 0, "", "",
         {"tqfd finished with an error flag"}, false},
        {"exit 2 fails quietly", "exit 2", false, "", 0, "", "", {}, false},
        {"exit 100 is a defect flag", "exit 100", true, "", 0, "", "", {"tqfd finished with a defect flag"}, true},
        {"killed by a signal", "kill -9 $$", false, "", 0, "", "", {"tqfd process terminates with 0x9 signal."},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestModule module;
        std::string output;
        std::string progress;
        pid_t pid = 0;
        // The rows share one log, so each row counts the warnings already there and compares only
        // those added after.
        const std::size_t warnings_before = log.messages("Warning").size();
        // Lines with a recognized prefix go to stdout, so stdout is captured around the call and
        // compared with stdout_text.
        testing::internal::CaptureStdout();
        const bool result = module.run_tqfd_command(c.command, output, pid, progress);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(output, c.output);
        EXPECT_EQ(pid, c.pid) << "the pid is cleared once the archiver is gone";
        EXPECT_EQ(progress, c.progress);
        EXPECT_EQ(printed, c.stdout_text);
        EXPECT_EQ(module.completeness_not_guaranteed, c.completeness_not_guaranteed);
        const auto warnings = log.messages("Warning");
        EXPECT_EQ(std::vector<std::string>(warnings.begin() + warnings_before, warnings.end()), c.warnings);
    }
    // These checks sit after the loop because they cover single rows: exit 2 is logged at Info
    // only, and exit 100 shows as 0x64 in the exit line and as 0x6400 in the raw wait status,
    // where the exit code sits in the high byte.
    EXPECT_TRUE(log.has("Info", std::string(kRunnerSig) + ":tqfd command: exit 2"));
    EXPECT_TRUE(log.has("Debug", "tqfd process exits with 0x64 status."));
    EXPECT_TRUE(log.has("Debug", "tqfd process status 0x6400."));
}

// Guards against a malformed pid line that fails the run while the archiver
// is left running, or its later output left unread.
TEST_F(ArchiverTest, MalformedPidLineFailsAfterTheArchiverEnded)
{
    TestModule module;
    std::string output;
    std::string progress;
    pid_t pid = 0;
    const std::string marker = scratch.path() + "/finished";
    testing::internal::CaptureStdout();
    // stoi cannot read "abc", so the run fails, yet "after" still reaches output and the marker
    // exists: the runner reads on to the command's end instead of returning at the bad line.
    const bool result = module.run_tqfd_command(
        "printf 'TQFD PID: abc\\n'; sleep 0.3; echo after; touch " + marker, output, pid, progress);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(result);
    EXPECT_EQ(output, "after\n");
    EXPECT_EQ(printed, "TQFD PID: abc\n");
    EXPECT_TRUE(boost::filesystem::exists(marker)) << "the archiver ran to its end";
    EXPECT_TRUE(log.has("Error", std::string(kRunnerSig) + ": stoi"));
}

// Guards against a command line that differs from the system's own by a
// single blank or piece.
TEST_F(ArchiverTest, CommonHeadOfTheBackupCommandLine)
{
    const std::string list = scratch.path() + "/list";
    write_file(list, "TQFD file list:\n");
    const std::string restrictions = scratch.path() + "/restrictions";
    write_file(restrictions, "/a\n/b\n");
    const std::string sparse_restrictions = scratch.path() + "/sparse_restrictions";
    // Its empty lines turn into empty pieces between commas in the expected ",,/a,,/b": every line
    // is joined as it was read.
    write_file(sparse_restrictions, "\n/a\n\n/b\n");

    struct Case {
        const char* name;
        std::function<void(TestModule&)> set;
        std::string expected;  // after kHead and " -c <list>"
    };
    // The expected order is -p, the keys, any restriction paths joined to the keys by commas, -S,
    // -e before the keys, --numeric-owner, then -z; an unset compress gives "-z None", compress 0
    // drops -z, and the memory threshold follows -z.
    const std::vector<Case> cases = {
        {"defaults", [](TestModule&) {}, std::string(kKeys) + " -z None"},
        {"parallelism 0", [](TestModule& m) { m.opts().parallelism = 0; }, std::string(" -p 0") + kKeys + " -z None"},
        {"parallelism 4", [](TestModule& m) { m.opts().parallelism = 4; }, std::string(" -p 4") + kKeys + " -z None"},
        {"compress 4", [](TestModule& m) { m.opts().compress = 4; }, std::string(kKeys) + " -z best"},
        {"compress 0", [](TestModule& m) { m.opts().compress = 0; }, std::string(kKeys)},
        {"memory threshold", [](TestModule& m) { m.opts().memory_threshold = 512; },
         std::string(kKeys) + " -z None --memory-threshold 512"},
        {"all four flags in list order",
         [](TestModule& m) {
             // Listed here in one order, the flags must come out as worker, network,
             // multithreading, then flexible dedup.
             m.tqfd_flags = {{"enable_flexible_dedup", "1"}, {"worker_parallelism", "4"},
                             {"network_parallelism", "2"}, {"enable_multithreading", "true"}};
         },
         " -e worker_parallelism:4,network_parallelism:2,enable_multithreading:true,enable_flexible_dedup:1" +
             std::string(kKeys) + " -z None"},
        {"only flexible dedup", [](TestModule& m) { m.tqfd_flags = {{"enable_flexible_dedup", "yes"}}; },
         " -e enable_flexible_dedup:yes" + std::string(kKeys) + " -z None"},
        {"numeric owner", [](TestModule& m) { m.numeric_owner = true; },
         std::string(kKeys) + " --numeric-owner -z None"},
        {"restrictions without a list file",
         [&](TestModule& m) {
             m.opts().local_restrictions = true;
             // With local restrictions on and no file at the path, a lone comma is still appended
             // to the keys.
             m.opts().restriction_list_path = scratch.path() + "/none";
         },
         std::string(kKeys) + ", -z None"},
        {"restrictions with a list file",
         [&](TestModule& m) {
             m.opts().local_restrictions = true;
             m.opts().restriction_list_path = restrictions;
         },
         std::string(kKeys) + ",/a,/b -z None"},
        {"restriction list with empty lines",
         [&](TestModule& m) {
             m.opts().local_restrictions = true;
             m.opts().restriction_list_path = sparse_restrictions;
         },
         std::string(kKeys) + ",,/a,,/b -z None"},
        {"incremental with a reference",
         [](TestModule& m) {
             m.opts().backup_type = backup_incremental;
             // -S with the meta file path appears only for an incremental backup given a
             // reference; the next row shows incremental_without_reference leaves it out and still
             // builds.
             m.opts().meta_file_path = "/op/ref.snap_dir/ref.meta";
         },
         std::string(kKeys) + " -S /op/ref.snap_dir/ref.meta -z None"},
        {"incremental without reference wanted",
         [](TestModule& m) {
             m.opts().backup_type = backup_incremental;
             m.incremental_without_reference = true;
         },
         std::string(kKeys) + " -z None"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestModule module;
        module.opts().resource_list_file = list;
        c.set(module);
        // The command holds text beforehand, so the comparison proves the builder replaces it
        // rather than appending.
        std::string command = "old text";
        ASSERT_TRUE(module.make_backup_cmd_common(command));
        EXPECT_EQ(command, std::string(kHead) + " -c " + list + c.expected);
    }

    // With no list file set, the resource goes after -c as given, even when it does not exist; a
    // hash length of 512 turns "-2" into "-5".
    TestModule big;
    big.hash_length = 512;
    big.opts().resource = "/no/such/resource";
    std::string command;
    ASSERT_TRUE(big.make_backup_cmd_common(command));
    EXPECT_EQ(command, "cd / && /opt/telvinor/bin/tqfd -a sha2 -5  -b 16384 -c /no/such/resource" +
                           std::string(kKeys) + " -z None");

    TestModule directory;
    // A directory resource is written as "." followed by an extra blank before the keys.
    directory.opts().resource = scratch.path();
    ASSERT_TRUE(directory.make_backup_cmd_common(command));
    EXPECT_EQ(command, std::string(kHead) + " -c . " + kKeys + " -z None");
}

// Guards against a backup started without what it needs.
TEST_F(ArchiverTest, CommonHeadRefusesMissingInputs)
{
    std::string command;
    // Four refusals, each returning false with its own error under kCommonSig: a differential
    // backup without a reference, the unknown type 7, a missing list file, and a list path that is
    // a directory.
    TestModule differential;
    differential.opts().resource = "/x";
    differential.opts().backup_type = backup_differential;
    differential.incremental_without_reference = true;
    EXPECT_FALSE(differential.make_backup_cmd_common(command));
    EXPECT_TRUE(log.has("Error", std::string(kCommonSig) + ": you must define reference snapshot name (-s option)"));

    TestModule wrong_type;
    wrong_type.opts().resource = "/x";
    wrong_type.opts().backup_type = 7;
    EXPECT_FALSE(wrong_type.make_backup_cmd_common(command));
    EXPECT_TRUE(log.has("Error", std::string(kCommonSig) + ": wrong backup type: 7"));

    TestModule missing_list;
    missing_list.opts().resource_list_file = scratch.path() + "/missing";
    EXPECT_FALSE(missing_list.make_backup_cmd_common(command));
    EXPECT_TRUE(log.has("Error", std::string(kCommonSig) + ": resource list file doesn't exist: " + scratch.path() +
                                     "/missing"));

    TestModule list_is_dir;
    list_is_dir.opts().resource_list_file = scratch.path();
    EXPECT_FALSE(list_is_dir.make_backup_cmd_common(command));
    EXPECT_TRUE(log.has("Error", std::string(kCommonSig) + ": resource list file is not a regular file: " +
                                     scratch.path()));
}

// Guards against a value that a shell would read as more than one word or
// as an expansion.
TEST_F(ArchiverTest, UnsafeValuesAreQuotedInTheCommandLine)
{
    TestModule module;
    // The blank, the semicolon and $(id) must reach the shell as one word without expansion: the
    // resource, and the flag as key and value together, are each wrapped whole in single quotes,
    // while setting hash_algorithm to "sha2" leaves the head as in kHead.
    module.opts().resource = "/data/my db;rm -rf x";
    module.hash_algorithm = "sha2";
    module.tqfd_flags = {{"worker_parallelism", "4 $(id)"}};
    std::string command;
    ASSERT_TRUE(module.make_backup_cmd_common(command));
    EXPECT_EQ(command, std::string(kHead) + " -c '/data/my db;rm -rf x' -e 'worker_parallelism:4 $(id)'" + kKeys +
                           " -z None");
}

TEST_F(ArchiverTest, CompressionNamesAndTaskSecret)
{
    TestModule module;
    // Only 1 to 4 have names; any other value yields an error text in place of a name.
    EXPECT_EQ(module.compress_mode_str(1), "None");
    EXPECT_EQ(module.compress_mode_str(2), "fast");
    EXPECT_EQ(module.compress_mode_str(3), "optimal");
    EXPECT_EQ(module.compress_mode_str(4), "best");
    EXPECT_EQ(module.compress_mode_str(9), "Wrong or deprecated compression type: 9");

    // An empty task ID is logged as an error, yet the path is still returned with nothing after
    // the prefix and the double slash kept.
    EXPECT_EQ(module.get_task_secret(), "/opt/telvinor/var/tasks//task_secret_");
    EXPECT_TRUE(log.has("Error", "Task ID is empty"));
    module.opts().task_id = "77";
    EXPECT_EQ(module.get_task_secret(), "/opt/telvinor/var/tasks//task_secret_77");
}

// Guards against a shielding that misses one of the shell's characters or
// touches others.
TEST(ShieldStringForCommand, EscapesExactlyTheShellCharacters)
{
    // An empty string stays empty, a backslash is doubled, and each character of the fourth row,
    // dot, colon, at and percent included, gets one backslash before it; letters, digits, slash,
    // dash, underscore, comma, equals, plus and tab are left as they are.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"\\", "\\\\"},
        {"/tmp/a b.snap", "/tmp/a\\ b\\.snap"},
        {" \\'\"^*?[]{}><|;&$!()`~#:@.%", "\\ \\\\\\'\\\"\\^\\*\\?\\[\\]\\{\\}\\>\\<\\|\\;\\&\\$\\!\\(\\)\\`\\~\\#\\:\\@\\.\\%"},
        {"az09/-_,=+\t", "az09/-_,=+\t"},
    };
    for (const auto& c : cases) {
        std::string value = c.first;
        shield_string_for_command(value);
        EXPECT_EQ(value, c.second) << c.first;
    }
}

// Guards against a list file in another order or form than the archiver reads.
TEST_F(ArchiverTest, FileListIsWrittenInKeyOrder)
{
    TestModule module;
    const std::string list = scratch.path() + "/tqfd.list";
    // Entries come out sorted by key, each as three blanks, key, " : ", value, under one header;
    // an append (true) adds its lines after the old ones without a second header, and a key with a
    // blank is written without quotes.
    ASSERT_TRUE(module.add_to_tqfd_list_file(list, {{"b", "2"}, {"a", "1"}}, false));
    EXPECT_EQ(read_file(list), "TQFD file list:\n   a : 1\n   b : 2\n");
    ASSERT_TRUE(module.add_to_tqfd_list_file(list, {{"/c d", "c"}}, true));
    EXPECT_EQ(read_file(list), "TQFD file list:\n   a : 1\n   b : 2\n   /c d : c\n");
    EXPECT_TRUE(log.has("Info", "Adding record to tqfd file list: TQFD file list:"));
    EXPECT_TRUE(log.has("Info", "Adding record to tqfd file list: a : 1"));
}

// Guards against a list file as open as the caller's umask, and against one
// written through a link that stands at its name: under umask 000 the list
// is root's to write alone (0644), appending too; a link is refused and what
// it leads to is left as it was.
TEST_F(ArchiverTest, FileListModeAndNoLink)
{
    TestModule module;
    const std::string list = scratch.path() + "/tqfd.list";
    const std::string secret = scratch.path() + "/secret";
    write_file(secret, "root only\n");
    ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
    ASSERT_EQ(0, ::symlink(secret.c_str(), (scratch.path() + "/link.list").c_str()));
    // Under umask 0 the check for 0644 shows the writer sets the mode itself; the chmod to 0666
    // between the two writes shows an append sets it back to 0644. The umask is restored before
    // the expectations run.
    const mode_t old = ::umask(0);
    const bool written = module.add_to_tqfd_list_file(list, {{"a", "1"}}, false);
    ASSERT_EQ(0, ::chmod(list.c_str(), 0666));
    const bool appended = module.add_to_tqfd_list_file(list, {{"b", "2"}}, true);
    // A link at the list's name is refused, and the target's text and 0600 mode are checked as
    // unchanged afterwards.
    const bool through_link = module.add_to_tqfd_list_file(scratch.path() + "/link.list", {{"a", "1"}}, false);
    ::umask(old);
    EXPECT_TRUE(written);
    EXPECT_TRUE(appended);
    EXPECT_FALSE(through_link);
    struct stat st {};
    ASSERT_EQ(0, ::stat(list.c_str(), &st));
    EXPECT_EQ(0644u, st.st_mode & 07777);
    EXPECT_EQ(read_file(list), "TQFD file list:\n   a : 1\n   b : 2\n");
    EXPECT_EQ(read_file(secret), "root only\n");
    ASSERT_EQ(0, ::stat(secret.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

// Guards against an archive made from a truncated list (full disk) or from a
// list whose entries a line break split.
TEST_F(ArchiverTest, FileListWriteErrorsFail)
{
    TestModule module;
    std::map<std::string, std::string> many;
    for (int i = 0; i < 2000; ++i)
        many["/segment/data/path/number/" + std::to_string(i)] = "entry" + std::to_string(i);
    // /dev/full rejects writes for lack of space; 2000 long entries give the write enough bytes to
    // hit that error, which must come back as false rather than as a truncated list. A missing
    // parent folder fails as well, and so does a key holding a line break.
    EXPECT_FALSE(module.add_to_tqfd_list_file("/dev/full", many, false));
    EXPECT_FALSE(module.add_to_tqfd_list_file(scratch.path() + "/no/dir/list", {{"a", "1"}}, false));
    EXPECT_FALSE(module.add_to_tqfd_list_file(scratch.path() + "/list", {{"/a\nb", "1"}}, false));
}

} // namespace
