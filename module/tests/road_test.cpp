// The framework's roads as the client daemon meets them: a small module on
// the framework (tq_module_probe) run under a private root, with the
// archiver stand-in at /opt/telvinor/bin/tqfd. Checked: exit status, output
// lines, the log, the arguments the archiver received and files left behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <random>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/tq_process_tree.h"
#include "module/tests/module_test_support.h"

namespace fs = boost::filesystem;
using foundation_test::read_file;
using foundation_test::ScratchDir;
using foundation_test::write_file;
using namespace std::chrono_literals;

namespace {

// Key option that every backup command carries as a single token. The restriction-list case
// expects ",/nothing/here" glued onto its end, so it must stay one argument.
const std::string kKeys = "-x /opt/telvinor/keys/master-key,/opt/telvinor/keys/secret-key.pem";
// The doubled slash is expected verbatim in the archiver's "-s" argument, so every comparison
// built from this keeps it.
const std::string kSecret = "/opt/telvinor/var/tasks//task_secret_7";

// Squeezes each run of blanks to one blank and keeps a leading blank. The module's logged command
// has two blanks after the hash option, and the recorded call does not. For example "-a sha2 -2
// -b 16384" becomes "-a sha2 -2 -b 16384". Tabs and other whitespace pass through untouched.
std::string collapse_blanks(const std::string& text)
{
    std::string out;
    for (const char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ')
            continue;
        out += c;
    }
    return out;
}

// Whole-line equality, not a substring search, so a log message must match in full, including any
// function signature the logger prefixes.
bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Archiver processes whose command line names a path under folder.
std::vector<pid_t> archivers_working_in(const std::string& folder)
{
    // Any process whose command line contains "tqfd" anywhere counts. A shell whose command text
    // runs the archiver is therefore caught as well as the archiver itself.
    std::vector<pid_t> found;
    for (const pid_t pid : module_test::processes_mentioning(folder)) {
        if (module_test::command_line_of(pid).find("tqfd") != std::string::npos)
            found.push_back(pid);
    }
    return found;
}

// Each test gets a fresh scratch tree. "state" holds the archiver tool, its knobs, its call log
// and the media folders. "root" is the folder the probe sees as its install root. "data" is the
// backup source and "op" the output folder. All paths are set in SetUp, so members are empty
// before it runs.
class Road : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every folder below is derived from the scratch path, so tests never touch anything
        // outside it and leave nothing behind for the next test.
        const std::string s = scratch.path();
        state = s + "/state";
        root = s + "/opt/telvinor";
        data = s + "/data";
        op = s + "/op";
        for (const auto& d : {state + "/bin", state + "/knobs", state + "/log", state + "/media", root + "/bin",
                              root + "/var/tasks", root + "/etc", data + "/sub", op})
            fs::create_directories(d);
        // The archiver tool and its shared helper are copied into state/bin, so a test that
        // rewrites the archiver changes only its own copy.
        for (const char* tool : {"tqfd", "standin_common.py"})
            fs::copy_file(std::string(TQ_STANDIN_TOOLS) + "/" + tool, state + "/bin/" + tool);
        // Starts empty so tqfd_calls() reports no calls until an archiver actually runs; the
        // refusal tests rely on that.
        write_file(state + "/log/calls.log", "");
        // The module always invokes the archiver by the fixed /bin/tqfd path under the root. The
        // link sends that path to the copied tool, and the verify test swaps the link for its own
        // script.
        fs::create_symlink(state + "/bin/tqfd", root + "/bin/tqfd");
        // Task 7 is the task number backup_args passes with "-T". The storage test's task 9 has no
        // such file and is expected to fail on it.
        write_file(root + "/var/tasks/task_secret_7", "secret\n");
        // Debug level is needed because several tests look for Debug-level messages. The small
        // size and rotation values keep log files short.
        write_file(root + "/etc/tq_logger.config",
                        "log_level Debug\nlog_file_max_size 16\nlog_file_max_rotate 2\n");
        // The two files and the sub folder are exactly what the file_list test expects to see in
        // the listing: data, data/a.txt, data/sub, data/sub/b.txt.
        write_file(data + "/a.txt", "alpha\n");
        write_file(data + "/sub/b.txt", "beta\n");
    }

    // Command line for one probe run: the private-root launcher, the scratch path it maps, the
    // probe binary, then the caller's arguments. Both run() and module_test::Child use it, so
    // blocking and background runs see the same layout.
    std::vector<std::string> argv(const std::vector<std::string>& args) const
    {
        std::vector<std::string> all = {TQ_PRIVATE_ROOT, scratch.path(), TQ_PROBE_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    // A blocking run capped at 60 seconds; the result carries exit status, stdout and stderr.
    module_test::RunResult run(const std::vector<std::string>& args) const { return module_test::run(argv(args), 60s); }

    // Common options of a media backup for task 7 into op. Callers' extra options are appended
    // after them, which is the order CommandCase::args assumes.
    std::vector<std::string> backup_args(const std::string& name, const std::vector<std::string>& extra = {}) const
    {
        std::vector<std::string> args = {"-1", "-b", data, "-d", op, "-n", name, "-m", "media1", "-T", "7"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    // Writes one knob file per name, holding the value plus a newline. Tests set tqfd_exit and
    // sleep_tqfd this way to steer how the archiver tool behaves.
    void knob(const std::string& name, const std::string& value) const
    {
        write_file(state + "/knobs/" + name, value + "\n");
    }
    // Keeps only lines starting with "tqfd" and a tab, and drops that 5-character prefix. So
    // "tqfd\t-l x -v 1" yields "-l x -v 1". Entries come in call order, so back() is the latest
    // call; lines from other tools are ignored.
    std::vector<std::string> tqfd_calls() const
    {
        std::vector<std::string> calls;
        for (const auto& line : foundation_test::split_lines(read_file(state + "/log/calls.log"))) {
            if (line.compare(0, 5, "tqfd\t") == 0)
                calls.push_back(line.substr(5));
        }
        return calls;
    }
    // Log file the probe writes under the root. The exit-status test deletes it between cases so
    // messages from an earlier case cannot satisfy a later check.
    std::string log_file() const { return root + "/log/tq_module_probe.log"; }
    std::vector<std::string> log(const std::string& level) const { return foundation_test::log_messages(log_file(), level); }
    // Lists the names in the module lock folder under the root. The error code turns a missing
    // folder into an empty list instead of an exception, which tests read as "no lock held".
    std::vector<std::string> lock_files() const
    {
        std::vector<std::string> names;
        boost::system::error_code ec;
        for (fs::directory_iterator it(root + "/var/telvinor-modules", ec), end; !ec && it != end; ++it)
            names.push_back(it->path().filename().string());
        return names;
    }

    ScratchDir scratch{"road"};
    std::string state;
    std::string root;
    std::string data;
    std::string op;
};

struct CommandCase {
    const char* name;
    std::vector<std::string> args;  // after the common backup options
    // Starts with a blank, because it is appended directly after the list path in the expected
    // command.
    std::string expected;           // the command after "-c <list>", before " 2>&1"
};

// Guards against a backup command line that differs from the system's own,
// blank for blank, or that the archiver would read differently.
TEST_F(Road, BackupCommandLines)
{
    // The encryption case needs an existing key file, or the module refuses before starting the
    // archiver, as the next test shows.
    const std::string key = scratch.path() + "/key";
    write_file(key, "key material");
    // Needed for the "-j" case: its one line is expected appended to the "-x" key list, and the
    // file itself is passed with "-X".
    write_file(root + "/etc/telvinor_restriction.list.probe", "/nothing/here\n");
    // Tail shared by every case. The meta file lives inside op/arch.snap_dir, named after the
    // archive.
    const std::string server = " -M media1 -N arch -T 7 -s " + kSecret + " -m " + op + "/arch.snap_dir/arch.meta";
    // The expected strings pin several choices. Parallelism 1 and compression 9 produce the same
    // command as the defaults. The four "-e" flags come out in the module's order, with
    // enable_flexible_dedup moved last. The hash-length flag vanishes from "-e" and instead
    // changes the hash option (see below). numeric_owner turns into "--numeric-owner" ahead of
    // "-z".
    const std::vector<CommandCase> cases = {
        {"defaults", {}, " " + kKeys + " -z None" + server},
        {"parallelism 0", {"-p", "0"}, " -p 0 " + kKeys + " -z None" + server},
        {"parallelism 1", {"-p", "1"}, " " + kKeys + " -z None" + server},
        {"parallelism 4", {"-p", "4"}, " -p 4 " + kKeys + " -z None" + server},
        {"compress 2", {"-z", "2"}, " " + kKeys + " -z fast" + server},
        {"compress 3", {"-z", "3"}, " " + kKeys + " -z optimal" + server},
        {"compress 4", {"-z", "4"}, " " + kKeys + " -z best" + server},
        {"compress out of range", {"-z", "9"}, " " + kKeys + " -z None" + server},
        {"memory threshold", {"-G", "100"}, " " + kKeys + " -z None --memory-threshold 100" + server},
        {"four archiver flags",
         {"-e", "enable_flexible_dedup:1,worker_parallelism:4,network_parallelism:2,enable_multithreading:true"},
         " -e worker_parallelism:4,network_parallelism:2,enable_multithreading:true,enable_flexible_dedup:1 " + kKeys +
             " -z None" + server},
        {"hash length 512", {"-e", "tqd_hash_length:512"}, " " + kKeys + " -z None" + server},
        {"numeric owner", {"-e", "numeric_owner:true"}, " " + kKeys + " --numeric-owner -z None" + server},
        {"restriction list", {"-j"},
         " " + kKeys + ",/nothing/here -z None" + server + " -X /opt/telvinor/etc/telvinor_restriction.list.probe"},
        {"digest signing", {"--dgst"},
         " " + kKeys + " -z None" + server + " -g " + op +
             "/arch.signature --passin /opt/telvinor/keys/master-key --sign /opt/telvinor/keys/secret-key.pem"},
        {"encryption", {"-C", "kuznyechik", "-k", key},
         " " + kKeys + " -z None" + server + " -C kuznyechik -k " + key},
    };
    // Each case reruns a full backup named arch in the same op folder. The log keeps growing
    // across cases, which is why the checks look for a matching line rather than the last one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = run(backup_args("arch", c.args));
        ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
        // Only the hash-length-512 case changes the hash option, from "-2" to "-5"; every other
        // case expects "-2".
        const std::string hash = c.name == std::string("hash length 512") ? "-5" : "-2";
        // The double blank after the hash option is deliberate. The logged command is compared
        // with it intact, and the recorded call only after collapse_blanks.
        const std::string tail = "-a sha2 " + hash + "  -b 16384 -c " + op + "/arch.tqfd.list" + c.expected;
        // Separates "the log has no Info lines at all" from "the expected line is missing", so a
        // missing or unreadable log shows up on its own.
        EXPECT_EQ(log("Info").size() > 0, true);
        // The line includes the function signature as the logger prints it. Renaming
        // run_tqfd_command or changing its parameters breaks this match.
        EXPECT_TRUE(contains(log("Info"),
                             "bool TqModuleUniversal::run_tqfd_command(const string&, std::__cxx11::string&, pid_t&, "
                             "std::__cxx11::string&):tqfd command: cd / && /opt/telvinor/bin/tqfd " + tail + " 2>&1"));
        ASSERT_FALSE(tqfd_calls().empty());
        EXPECT_EQ(tqfd_calls().back(), collapse_blanks(tail));
    }
}

// Guards against an archiver started although a required input is missing.
TEST_F(Road, BackupRefusedBeforeTheArchiverStarts)
{
    // Encryption without "-k" and with a nonexistent key file must both end with status 6 before
    // any archiver call.
    auto result = run(backup_args("arch", {"-C", "kuznyechik"}));
    EXPECT_EQ(result.exit_status, 6);
    EXPECT_TRUE(contains(log("Error"), "you must define key file"));
    result = run(backup_args("arch", {"-C", "kuznyechik", "-k", scratch.path() + "/absent"}));
    EXPECT_EQ(result.exit_status, 6);
    EXPECT_TRUE(contains(log("Error"), "there is no key file: " + scratch.path() + "/absent"));
    // Checked once after both runs, so neither refused run may have reached the archiver.
    EXPECT_TRUE(tqfd_calls().empty());
    // The probe's release step must still run on this failure path.
    EXPECT_TRUE(contains(log("Info"), "probe: released")) << "released although the backup failed";
}

// Guards against an autonomous, incremental or differential backup whose
// command line misses its archive file or reference meta file.
TEST_F(Road, AutonomousAndChainedBackups)
{
    // An autonomous run without media options: the command names its own archive file with "-n"
    // and carries no "-M", "-N", "-T" or "-s" options.
    auto result = run({"-1", "-b", data, "-d", op, "-n", "auto", "--autonomous"});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(tqfd_calls().back(), "-a sha2 -2 -b 16384 -c " + op + "/auto.tqfd.list " + kKeys + " -z None -n " + op +
                                       "/auto.tqfd -m " + op + "/auto.snap_dir/auto.meta");
    EXPECT_TRUE(contains(foundation_test::split_lines(result.out), "MAIN ARCHIVE FILENAME:" + op + "/auto.tqfd"));

    // This full backup produces first.snap, the reference for the chained runs below.
    ASSERT_EQ(run(backup_args("first")).exit_status, 0);
    ASSERT_TRUE(fs::exists(op + "/first.snap"));
    // Differential and incremental runs are expected to produce the same command shape, with "-S"
    // pointing at the meta file unpacked from the reference.
    for (const std::string type : {"-2", "-3"}) {
        SCOPED_TRACE(type);
        // The run consumes ref.snap, so it is copied anew each round. Overwriting matters only if
        // an earlier round failed to consume it.
        fs::copy_file(op + "/first.snap", op + "/ref.snap", fs::copy_options::overwrite_existing);
        result = run({type, "-b", data, "-d", op, "-n", "next", "-m", "media1", "-T", "7", "-s", op + "/ref.snap"});
        ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
        // The reference is unpacked into a fresh folder ref.snap_dir.XXXXXX.
        const std::string call = tqfd_calls().back();
        const std::string head = "-a sha2 -2 -b 16384 -c " + op + "/next.tqfd.list " + kKeys + " -S " + op +
                                 "/ref.snap_dir.";
        const std::string tail = "/first.meta -z None -M media1 -N next -T 7 -s " + kSecret + " -m " + op +
                                 "/next.snap_dir/next.meta";
        // The six characters between head and tail are the random suffix of the reference folder.
        // This pins the call to exactly head, six characters, then tail.
        ASSERT_EQ(head.size() + 6 + tail.size(), call.size()) << call;
        EXPECT_EQ(head, call.substr(0, head.size()));
        EXPECT_EQ(tail, call.substr(head.size() + 6));
        EXPECT_FALSE(fs::exists(op + "/ref.snap")) << "consumed";
        // head ends with "/ref.snap_dir.", which is 14 characters. Starting 13 back from its end
        // skips the slash, and 13 + 6 = 19 characters give "ref.snap_dir." plus the suffix, i.e.
        // the folder's own name.
        EXPECT_FALSE(fs::exists(op + "/" + call.substr(head.size() - 13, 19))) << "reference directory removed";
        // After each round op holds only the results. The list files, snapshot folders and the
        // consumed reference are gone. next.snap is overwritten in the second round, and the set
        // compares names only.
        EXPECT_EQ((std::set<std::string>{"auto.snap", "auto.tqfd", "first.snap", "next.snap"}),
                  foundation_test::entries_of(op));
    }
}

// Guards against a backup that reports other result files, packs the
// leveldb folder or leaves its scratch directories and lock file behind.
TEST_F(Road, BackupResultLinesAndSnapshotFile)
{
    const auto result = run(backup_args("arch1"));
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    const auto out = foundation_test::split_lines(result.out);
    std::vector<std::string> results;
    // Collects only the MAIN and CLIENT result lines, in order. For a media backup the archive
    // line names the snapshot file itself.
    for (const auto& line : out) {
        if (line.compare(0, 5, "MAIN ") == 0 || line.compare(0, 7, "CLIENT ") == 0)
            results.push_back(line);
    }
    EXPECT_EQ(results, (std::vector<std::string>{"MAIN ARCHIVE FILENAME:" + op + "/arch1.snap",
                                                 "MAIN SNAPSHOT FILENAME:" + op + "/arch1.snap",
                                                 "MAIN ARCHIVE SIGN FILENAME:" + op + "/arch1.signature"}));
    EXPECT_NE(result.out.find("MODULE PID:"), std::string::npos);
    // The archiver's progress lines reach the daemon.
    bool pid_line = false, packed = false, transferred = false;
    for (const auto& line : out) {
        pid_line |= line.compare(0, 10, "TQFD PID: ") == 0;
        // Comparing the line with the 21-character prefix plus its own remainder amounts to a
        // prefix test. std::min keeps substr from throwing on shorter lines, which then fail the
        // match.
        packed |= line == "Packed: 1/1 entries, " + line.substr(std::min(line.size(), std::size_t(21)));
        transferred |= line.compare(0, 13, "Transferred: ") == 0;
    }
    EXPECT_TRUE(pid_line && packed && transferred) << result.out;

    std::string listing;
    // The sorted listing must hold only the meta file and the probe's own file, so any extra
    // entry, such as a leveldb folder, fails the match.
    module_test::RunResult tar = module_test::run({"/bin/sh", "-c", "tar tzf '" + op + "/arch1.snap' | sort"});
    EXPECT_EQ(tar.out, "./\n./arch1.meta\n./probe.txt\n");
    EXPECT_FALSE(fs::exists(op + "/arch1.snap_dir"));
    EXPECT_FALSE(fs::exists(op + "/arch1.tqfd.list"));
    EXPECT_TRUE(lock_files().empty()) << "the lock file is gone after a normal run";
    // A folder named after the archive is expected under the media folder for media1.
    EXPECT_TRUE(fs::is_directory(state + "/media/media1/arch1"));

    // With file_list the archive's files are listed between the two lines.
    const auto listed = run(backup_args("arch2", {"-e", "file_list:true"}));
    ASSERT_EQ(listed.exit_status, 0) << listed.err;
    const std::string start = "FILE LISTING START:\n";
    // The listing is framed by the START and END lines; END is searched only after START.
    const std::size_t at = listed.out.find(start);
    ASSERT_NE(at, std::string::npos) << listed.out;
    const std::size_t stop = listed.out.find("FILE LISTING END\n", at);
    ASSERT_NE(stop, std::string::npos);
    std::string block;
    // The archiver's PID line can fall inside the block, so it is dropped before comparing.
    for (const auto& line : foundation_test::split_lines(listed.out.substr(at + start.size(), stop - at - start.size()))) {
        if (line.compare(0, 10, "TQFD PID: ") != 0)
            block += line + "\n";
    }
    // The listing holds archive paths relative to the source's parent, matching the tree SetUp
    // wrote.
    EXPECT_EQ(block, "data\ndata/a.txt\ndata/sub\ndata/sub/b.txt\n");
    // The listing is a second archiver call on the meta file, after the backup call.
    EXPECT_EQ(tqfd_calls().back(), "-l " + op + "/arch2.snap_dir/arch2.meta -v 1");
}

// Guards against an archiver status read the wrong way: a failure taken for
// success, or a defect flag lost.
TEST_F(Road, ArchiverExitStatusDecidesTheRun)
{
    struct Case {
        const char* status;
        int exit;
        const char* warning;
    };
    // Status 1 and 2 both end the run with 6; only status 1 has its warning checked. Status 100 is
    // passed through as the exit status with its own warning.
    for (const Case c : {Case{"1", 6, "tqfd finished with an error flag"}, Case{"2", 6, nullptr},
                         Case{"100", 100, "tqfd finished with a defect flag"}}) {
        SCOPED_TRACE(c.status);
        fs::remove(log_file());
        // Each case overwrites the same knob, so every run sees only its own status.
        knob("tqfd_exit", c.status);
        const auto result = run(backup_args("arch"));
        EXPECT_EQ(result.exit_status, c.exit) << result.out << result.err;
        const auto warnings = log("Warning");
        if (c.warning != nullptr) {
            EXPECT_TRUE(contains(warnings, c.warning));
        }
        // On a failure the archiver's output is echoed in an Error line and no archive line is
        // printed. Otherwise the run must carry the incompleteness warning.
        if (c.exit == 6) {
            EXPECT_TRUE(contains(log("Error"), std::string("tqfd out: tqfd: failing as asked (status ") + c.status +
                                                   ")"));
            EXPECT_EQ(result.out.find("MAIN ARCHIVE FILENAME:"), std::string::npos);
        } else {
            EXPECT_TRUE(contains(warnings, "The work of the module is completed without a guarantee of completeness "
                                           "and consistency of the data"));
        }
    }
}

// Guards against an archiver killed under the module being taken for a
// finished one.
TEST_F(Road, KilledArchiverFailsTheBackup)
{
    // Keeps the archiver alive long enough to be killed mid-run.
    knob("sleep_tqfd", "20");
    module_test::Child child(argv(backup_args("arch")));
    ASSERT_TRUE(child.wait_for_output("TQFD PID: ", 20s));
    // Waiting for a newline after the PID line ensures the number is complete. std::stoi then
    // stops at that newline.
    ASSERT_TRUE(child.wait_for_output("\n", 1s));
    const std::string out = child.result().out;
    // 10 is the length of "TQFD PID: ".
    const pid_t tqfd = std::stoi(out.substr(out.find("TQFD PID: ") + 10));
    ASSERT_EQ(kill(tqfd, SIGKILL), 0);
    ASSERT_TRUE(child.wait_for(20s));
    EXPECT_EQ(child.result().exit_status, 6);
    // The shell between module and archiver reports the kill as 128 + 9,
    // unless it had handed its process over to the archiver.
    EXPECT_TRUE(contains(log("Debug"), "tqfd process exits with 0x89 status.") ||
                contains(log("Warning"), "tqfd process terminates with 0x9 signal."));
    // A killed archiver must not produce a reported archive.
    EXPECT_EQ(child.result().out.find("MAIN ARCHIVE FILENAME:"), std::string::npos);
}

// Guards against values that the shell would split or expand on their way
// into the archiver's, tar's and the listing's command lines.
TEST_F(Road, OddNamesReachTheToolsIntact)
{
    // Blanks, single quotes and a dollar sign in the output folder, plus a blank in the archive
    // name.
    const std::string odd = scratch.path() + "/op dir 'q' $x";
    fs::create_directories(odd);
    const auto result = run({"-1", "-b", data, "-d", odd, "-n", "my arch", "-m", "media1", "-T", "7", "-e",
                             "file_list:true"});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    const auto calls = tqfd_calls();
    // Exactly two calls: the backup, then the listing asked for by file_list.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0], "-a sha2 -2 -b 16384 -c " + odd + "/my arch.tqfd.list " + kKeys + " -z None -M media1 -N my arch -T 7 -s " +
                            kSecret + " -m " + odd + "/my arch.snap_dir/my arch.meta");
    EXPECT_EQ(calls[1], "-l " + odd + "/my arch.snap_dir/my arch.meta -v 1");
    EXPECT_TRUE(fs::is_directory(state + "/media/media1/my arch"));
    EXPECT_TRUE(contains(foundation_test::split_lines(result.out), "MAIN SNAPSHOT FILENAME:" + odd + "/my arch.snap"));
    EXPECT_TRUE(fs::exists(odd + "/my arch.snap"));
    EXPECT_FALSE(fs::exists(odd + "/my arch.snap_dir"));

    // The snapshot goes back through tar and the restore command.
    const std::string dest = scratch.path() + "/dest 'd'";
    // The restore name and the destination both contain a blank or a quote. The restored file must
    // land under "<dest>/rec 1.rest/data".
    const auto restored = run({"-r", "rec 1", "-d", dest, "-m", "media1", "-T", "7", "-M", odd + "/my arch.snap"});
    ASSERT_EQ(restored.exit_status, 0) << restored.out << restored.err;
    EXPECT_EQ(tqfd_calls().back(), "-a sha2 -2 -b 16384 -R rec 1 -M media1 -T 7 -s " + kSecret + " -m " + dest +
                                       "/rec 1.rest/my arch.snap_dir/my arch.meta -d " + dest + "/rec 1.rest");
    EXPECT_EQ(read_file(dest + "/rec 1.rest/data/a.txt"), "alpha\n");
}

// Guards against pause and continue that do not reach the archiver.
TEST_F(Road, PauseAndContinueReachTheArchiver)
{
    // The archiver sleeps briefly so it is still running when the pause arrives.
    knob("sleep_tqfd", "2");
    module_test::Child child(argv(backup_args("arch")));
    ASSERT_TRUE(child.wait_for_output("TQFD PID: ", 20s));
    ASSERT_TRUE(child.wait_for_output("\n", 1s));
    const std::string out = child.result().out;
    const std::size_t at = out.find("TQFD PID: ");
    const pid_t tqfd = std::stoi(out.substr(at + 10));

    // The signal goes to the module, not to the archiver. The loop polls the archiver's process
    // state for up to 50 × 50 ms = 2.5 s, waiting for 'T' (stopped).
    child.signal(SIGTSTP);
    bool stopped = false;
    for (int i = 0; i < 50 && !stopped; ++i) {
        std::this_thread::sleep_for(50ms);
        stopped = module_test::process_state(tqfd) == 'T';
    }
    EXPECT_TRUE(stopped) << "the archiver stops";
    // The module's message gives the number of the signal it forwarded and the archiver's PID.
    EXPECT_TRUE(child.wait_for_output("sent signal 20 to the process: " + std::to_string(tqfd), 5s));
    // This wait outlasts the archiver's sleep knob of 2. An archiver that had kept running would
    // likely have exited by now, so staying alive shows the pause held.
    std::this_thread::sleep_for(2500ms);
    EXPECT_TRUE(tq_utils_common::process_alive(tqfd)) << "still held while paused";

    child.signal(SIGCONT);
    EXPECT_TRUE(child.wait_for_output("sent signal 18 to the process: " + std::to_string(tqfd), 5s));
    ASSERT_TRUE(child.wait_for(30s));
    EXPECT_EQ(child.result().exit_status, 0) << child.result().out << child.result().err;
    // Both log lines name the module's PID, not the archiver's.
    EXPECT_TRUE(contains(log("Info"), "Module pid: " + std::to_string(child.pid()) + " put on pause"));
    EXPECT_TRUE(contains(log("Info"), "Module pid: " + std::to_string(child.pid()) + " continue working"));
}

// Guards against a termination that leaves the archiver running or skips
// the module's clean-up.
TEST_F(Road, TerminationEndsTheArchiver)
{
    knob("sleep_tqfd", "20");
    module_test::Child child(argv(backup_args("arch")));
    ASSERT_TRUE(child.wait_for_output("TQFD PID: ", 20s));
    ASSERT_TRUE(child.wait_for_output("\n", 1s));
    const std::string out = child.result().out;
    const pid_t tqfd = std::stoi(out.substr(out.find("TQFD PID: ") + 10));
    child.signal(SIGTERM);
    ASSERT_TRUE(child.wait_for(10s));
    // 17 is the status a terminated run must end with here and in the random-moment test.
    EXPECT_EQ(child.result().exit_status, 17);
    // Gives the archiver up to 40 × 50 ms = 2 s to go away after the module exits.
    for (int i = 0; i < 40 && tq_utils_common::process_alive(tqfd); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(tq_utils_common::process_alive(tqfd));
    EXPECT_TRUE(contains(log("Info"), "Module was terminated. PID: " + std::to_string(child.pid())));
    // Clean-up still runs the probe's release step when the module is terminated.
    EXPECT_TRUE(contains(log("Info"), "probe: released"));
}

// Guards against a hang or a left-over archiver when the termination comes
// at any moment of a backup, against a lock that blocks the next run, and
// against a run of rounds none of which the signal ended (it proves nothing).
// TQ_TERMINATION_ROUNDS sets the round count (stress mode).
TEST_F(Road, TerminationAtRandomMoments)
{
    // A full backup first, so each round has base.snap to copy as its reference.
    ASSERT_EQ(run(backup_args("base")).exit_status, 0);
    knob("sleep_tqfd", "0.4");
    // Seeded from the clock, so each run tries different moments; SCOPED_TRACE(round) identifies
    // the failing round.
    std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> delay_ms(0, 900);
    // Eight rounds unless TQ_TERMINATION_ROUNDS asks for more.
    const int rounds = module_test::termination_rounds(8);
    int terminated = 0;
    for (int round = 1; round <= rounds; ++round) {
        SCOPED_TRACE(round);
        const std::string name = "t" + std::to_string(round);
        const std::string ref = op + "/ref" + std::to_string(round);
        // Each round uses its own reference copy ref<n>.snap, because a run consumes its
        // reference.
        fs::copy_file(op + "/base.snap", ref + ".snap");
        module_test::Child child(argv({"-2", "-b", data, "-d", op, "-n", name, "-m", "media1", "-T", "7", "-s", ref + ".snap",
                               "-e", "probe_sleep:0"}));
        // Before its handlers are installed a signal ends any program: the
        // random moment starts once the run has begun.
        ASSERT_TRUE(child.wait_for_output("MODULE PID:", 20s));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
        child.signal(SIGTERM);
        ASSERT_TRUE(child.wait_for(20s)) << "no hang";
        const int status = child.result().exit_status;
        // 0 is accepted because the signal may arrive after the run has already finished. Only a
        // round that ends with 17 counts as terminated.
        EXPECT_TRUE(status == 17 || status == 0) << status << child.result().out << child.result().err;
        if (status == 17)
            ++terminated;
        // A short grace period before checking that no archiver, and no shell running one, is left
        // in the scratch tree.
        std::this_thread::sleep_for(100ms);
        EXPECT_TRUE(archivers_working_in(scratch.path()).empty());
        // Nothing of the framework's scratch is left; a snapshot file stays
        // only when its name reached the daemon.
        EXPECT_FALSE(fs::exists(op + "/" + name + ".snap_dir"));
        EXPECT_FALSE(fs::exists(ref + ".snap_dir"));
        const bool reported = child.result().out.find("MAIN SNAPSHOT FILENAME:" + op + "/" + name + ".snap\n") !=
                              std::string::npos;
        // A snapshot file may remain exactly when its MAIN SNAPSHOT line, newline included,
        // reached the output.
        EXPECT_EQ(fs::exists(op + "/" + name + ".snap"), reported) << child.result().out;
    }
    EXPECT_GT(terminated, 0) << "no round was ended by the signal";
    // Removes the archiver delay for the final run. Its success shows no round left a lock on the
    // data folder.
    knob("sleep_tqfd", "0");
    const auto next = run(backup_args("after"));
    EXPECT_EQ(next.exit_status, 0) << next.out << next.err;
}

// Guards against a termination while the snapshot file is being packed that
// leaves a half-written snapshot file nobody was told about.
TEST_F(Road, TerminationWhilePackingLeavesNoSnapshotFile)
{
    // The probe pauses during preparation, giving time to fill the snapshot folder before packing
    // starts.
    module_test::Child child(argv(backup_args("arch", {"-e", "probe_sleep:2"})));
    ASSERT_TRUE(child.wait_for_output("probe: preparing", 20s));
    // Enough data in the snapshot directory to keep tar busy for a while.
    ASSERT_EQ(module_test::run({"/bin/sh", "-c", "head -c 32M /dev/urandom > '" + op + "/arch.snap_dir/big'"}).exit_status,
              0);
    bool packing = false;
    // Polls up to 2000 × 5 ms = 10 s for a tar process whose command line contains " czf " and the
    // snapshot path. The signal is sent only once packing has begun.
    for (int i = 0; i < 2000 && !packing; ++i) {
        packing = !module_test::processes_mentioning(" czf " + op + "/arch.snap").empty();
        if (!packing)
            std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(packing) << "tar never started";
    child.signal(SIGTERM);
    ASSERT_TRUE(child.wait_for(20s));
    EXPECT_EQ(child.result().exit_status, 17) << child.result().out << child.result().err;
    EXPECT_EQ(child.result().out.find("MAIN SNAPSHOT FILENAME:"), std::string::npos);
    EXPECT_FALSE(fs::exists(op + "/arch.snap")) << "an unreported, half-written snapshot file";
    // Both the partial archive and the folder being packed must be removed.
    EXPECT_FALSE(fs::exists(op + "/arch.snap_dir"));
}

// Guards against two runs working on one resource at once, a lock that
// blocks other resources, and a lock left by a killed run that blocks.
TEST_F(Road, OneBackupOfAResourceAtATime)
{
    const std::string data2 = scratch.path() + "/data2";
    fs::create_directories(data2);
    write_file(data2 + "/c.txt", "gamma\n");

    // The first run sits in the probe's preparation step, holding the lock on data.
    module_test::Child first(argv(backup_args("arch", {"-e", "probe_sleep:3"})));
    ASSERT_TRUE(first.wait_for_output("probe: preparing", 20s));
    // Exactly one lock file while a single run holds its resource.
    ASSERT_EQ(lock_files().size(), 1u);

    const auto second = run(backup_args("arch2"));
    // A second run on the same folder ends with 2 and logs the busy resource.
    EXPECT_EQ(second.exit_status, 2);
    EXPECT_TRUE(contains(log("Error"), "resource \"" + data + "\" is busy by another process!"));
    // This holds only because the first run is still in preparation and has not called the
    // archiver yet.
    EXPECT_TRUE(tqfd_calls().empty()) << "the second run started nothing";

    // A different source folder is not blocked while data is locked, so locks are per resource.
    const auto other = run({"-1", "-b", data2, "-d", op, "-n", "arch3", "-m", "media1", "-T", "7"});
    EXPECT_EQ(other.exit_status, 0) << other.out << other.err;

    ASSERT_TRUE(first.wait_for(30s));
    EXPECT_EQ(first.result().exit_status, 0) << first.result().err;
    EXPECT_TRUE(lock_files().empty());

    module_test::Child killed(argv(backup_args("arch4", {"-e", "probe_sleep:20"})));
    ASSERT_TRUE(killed.wait_for_output("probe: preparing", 20s));
    // SIGKILL skips all clean-up, so the lock file stays.
    killed.signal(SIGKILL);
    ASSERT_TRUE(killed.wait_for(10s));
    EXPECT_EQ(lock_files().size(), 1u) << "a killed run leaves its file";
    // The next run on the same folder must succeed despite that leftover file and remove it.
    const auto next = run(backup_args("arch5"));
    EXPECT_EQ(next.exit_status, 0) << next.out << next.err;
    EXPECT_TRUE(lock_files().empty());
}

// Guards against a restore or replica that finds another archive, unpacks
// elsewhere or leaves its directories behind.
TEST_F(Road, RestoreAndApplyReplica)
{
    ASSERT_EQ(run(backup_args("arch")).exit_status, 0);
    const std::string snap = op + "/arch.snap";
    const std::string dest = scratch.path() + "/dest";
    fs::create_directories(dest);

    fs::copy_file(snap, op + "/copy1.snap");
    // The meta path pairs the snapshot file's name for the folder (copy1.snap_dir) with the
    // archive's name for the meta file (arch.meta). The restore folder is "<name>.rest" under
    // dest.
    auto result = run({"-r", "rec1", "-d", dest, "-m", "media1", "-T", "7", "-M", op + "/copy1.snap"});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    const std::string dir = dest + "/rec1.rest";
    EXPECT_EQ(tqfd_calls().back(), "-a sha2 -2 -b 16384 -R rec1 -M media1 -T 7 -s " + kSecret + " -m " + dir +
                                       "/copy1.snap_dir/arch.meta -d " + dir);
    EXPECT_EQ(read_file(dir + "/data/sub/b.txt"), "beta\n");
    EXPECT_FALSE(fs::exists(dir + "/copy1.snap_dir")) << "reference directory removed";
    EXPECT_FALSE(fs::exists(op + "/copy1.snap")) << "consumed";

    // The last file: the restore directory goes too.
    fs::copy_file(snap, op + "/copy2.snap");
    // With "last:true" the probe still deploys into rec2.rest, as the Info line shows, and the
    // folder is removed afterwards.
    result = run({"-r", "rec2", "-d", dest, "-m", "media1", "-T", "7", "-M", op + "/copy2.snap", "-e", "last:true"});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_TRUE(contains(log("Info"), "probe: deployment in " + dest + "/rec2.rest"));
    EXPECT_FALSE(fs::exists(dest + "/rec2.rest"));

    // A meta file is used as it is.
    fs::copy_file(snap, op + "/copy3.snap");
    ASSERT_EQ(module_test::run({"/bin/sh", "-c", "mkdir -p " + op + "/m && tar xzf " + op + "/copy3.snap -C " + op + "/m"})
                  .exit_status,
              0);
    // A meta file given with "-M" is passed to "-m" unchanged, with nothing unpacked.
    result = run({"-r", "rec3", "-d", dest, "-m", "media1", "-T", "7", "-M", op + "/m/arch.meta"});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(tqfd_calls().back(), "-a sha2 -2 -b 16384 -R rec3 -M media1 -T 7 -s " + kSecret + " -m " + op +
                                       "/m/arch.meta -d " + dest + "/rec3.rest");

    fs::copy_file(snap, op + "/copy4.snap");
    // "-R" unpacks next to dest rather than into a ".rest" folder, restores straight into dest and
    // adds "-E". The unpacked folder is removed afterwards.
    result = run({"-R", "rec4", "-d", dest, "-m", "media1", "-T", "7", "-M", op + "/copy4.snap"});
    ASSERT_EQ(result.exit_status, 0) << result.out << result.err;
    EXPECT_EQ(tqfd_calls().back(), "-a sha2 -2 -b 16384 -R rec4 -M media1 -T 7 -s " + kSecret + " -m " + dest +
                                       "/copy4.snap_dir/arch.meta -d " + dest + " -E");
    EXPECT_FALSE(fs::exists(dest + "/copy4.snap_dir"));
}

// Guards against a restore that goes on without its snapshot's meta file.
TEST_F(Road, UnusableSnapshotFilesStopTheRestore)
{
    const std::string dest = scratch.path() + "/dest";
    write_file(op + "/x.tar.gz", "x");
    // A file without the .snap extension ends with 2 and two Error lines.
    auto result = run({"-r", "rec", "-d", dest, "-m", "media1", "-T", "7", "-M", op + "/x.tar.gz"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_TRUE(contains(log("Error"), "Invalid snapshot file extension: \"" + op + "/x.tar.gz\""));
    EXPECT_TRUE(contains(log("Error"), "Unable to unpack snapshot file: \"" + op + "/x.tar.gz\"."));

    // Packs only the data files, so the archive holds no meta file.
    ASSERT_EQ(module_test::run({"/bin/sh", "-c", "cd " + data + " && tar czf " + op + "/nometa.snap ."}).exit_status, 0);
    result = run({"-r", "rec", "-d", dest, "-m", "media1", "-T", "7", "-M", op + "/nometa.snap"});
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_TRUE(contains(log("Error"),
                         "int TqModuleUniversal::unpack_snapshot_file(const string&): Snapshot doesn't contain any metafile!"));
    // Neither refused restore may reach the archiver.
    EXPECT_TRUE(tqfd_calls().empty());
}

// Guards against a task with client-defined storage that the module cannot
// serve going on as if there were none.
TEST_F(Road, ClientDefinedStorageRefusedByTheModule)
{
    // Task 9 has no task file under var/tasks, so the module stops with 14 before any archiver
    // call.
    auto result = run({"-1", "-b", data, "-d", op, "-n", "a", "-m", "media1", "-T", "9"});
    EXPECT_EQ(result.exit_status, 14);
    EXPECT_TRUE(contains(log("Error"), "bool TqModuleUniversal::load_client_defined_storages(): task secret file "
                                       "doesn't exist: /opt/telvinor/var/tasks//task_secret_9"));

    const std::string local = scratch.path() + "/local";
    fs::create_directories(local);
    const std::string secret = "task secret of seven";
    const std::string text = "{\"id\": 7, \"method\": {\"local-directory\": \"" + local + "\"}}\n";
    // The task file is rewritten with a known secret, so the storage file encrypted with it below
    // can be read.
    write_file(root + "/var/tasks/task_secret_7", secret + "\n");
    write_file(root + "/var/tasks/7.client_defined_storages", module_test::encrypted_storages(secret, text));
    // The stored local-directory method is read but is not supported by this module, which again
    // ends the run with 14.
    result = run(backup_args("a"));
    EXPECT_EQ(result.exit_status, 14);
    EXPECT_TRUE(contains(log("Info"), "The module doesn't support client defined storage type: 1"));
    EXPECT_TRUE(contains(log("Error"),
                         "bool TqModuleUniversal::init(int, char**): can't prepare the module to work with client "
                         "defined storage"));
    EXPECT_TRUE(tqfd_calls().empty());
}

// Guards against a signature file that can't be removed after the check
// skipping the "VERIFICATION RESULT" line and ending the task with 13.
TEST_F(Road, VerifyGivesItsResultWhenASignatureFileStays)
{
    const std::string keys = scratch.path() + "/keys";
    fs::create_directories(keys);
    foundation_test::write_file(op + "/arch1.tqfd", "archive arch1\n");
    foundation_test::write_file(keys + "/arch1.meta", "key=media1/arch1\n");
    const std::string snapshot = op + "/arch1.snap";
    // Runs a shell line, expects status 0 and returns its output; on failure the command and
    // output are reported.
    const auto shell = [](const std::string& line) {
        std::string output;
        EXPECT_EQ(foundation_test::shell(line, &output), 0) << line << "\n" << output;
        return output;
    };
    // Packs the meta file into the snapshot, makes an EC key pair and signs the snapshot file with
    // SHA-256.
    shell("cd " + keys + " && tar czf " + snapshot + " arch1.meta && openssl ecparam -name prime256v1 -genkey "
          "-noout -out private.pem && openssl ec -in private.pem -pubout -out public.pem 2>/dev/null && "
          "openssl dgst -sha256 -sign private.pem -out snap.sig " + snapshot);
    // od prints the signature's bytes in hex, and tr strips blanks and newlines, leaving one
    // continuous hex string.
    const std::string snapshot_sign = shell("od -An -tx1 -v " + keys + "/snap.sig | tr -d ' \\n'");
    // The archiver's check passes and leaves a folder at the signature file's path.
    fs::remove(root + "/bin/tqfd");
    // The script picks out the value after "-g" and replaces that path with a non-empty folder.
    // The module's later removal of the signature file then fails.
    foundation_test::write_file(root + "/bin/tqfd", "#!/bin/sh\n"
                                        "while [ $# -gt 0 ]; do [ \"$1\" = -g ] && g=\"$2\"; shift; done\n"
                                        "rm -f \"$g\" && mkdir \"$g\" && : > \"$g/kept\"\n");
    // owner_all grants read, write and execute to the owner, so the module can run the script.
    fs::permissions(root + "/bin/tqfd", fs::owner_all);

    // The archive signature is a dummy "00"; only the snapshot signature is the real one computed
    // above.
    const std::string esign = R"({"archive_name":"local-directory@3@)" + op + R"(/arch1.tqfd","archive_sign":"00",)"
                              R"("snapshot_sign":")" + snapshot_sign + "\"}";
    const auto result = run({"--verify_in_client_defined_storage", "--esign", esign, "-k", keys + "/public.pem",
                             "--sign_hash", "sha256", "-M", snapshot, "-T", "7"});
    EXPECT_EQ(result.exit_status, 0) << result.out << result.err;
    // The verification result line must still be printed although removing the signature file
    // failed.
    EXPECT_TRUE(contains(foundation_test::split_lines(result.out), "VERIFICATION RESULT:Trusted")) << result.out;
    const std::string archive_sign = "/opt/telvinor/var/tasks/task_7.archive.sign";
    EXPECT_TRUE(contains(log("Debug"), "Remove obsoleted e-sign " + archive_sign));
    const auto warnings = log("Warning");
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& line) {
        return line.rfind("virtual bool TqModuleUniversal::verify_in_client_defined_storage(): can't remove " +
                              archive_sign + ": ",
                          0) == 0;
    }));
    // The snapshot signature file is still removed, even though the archive signature path stays.
    EXPECT_FALSE(fs::exists(root + "/var/tasks/task_7.snapshot.sign"));
}

} // namespace
