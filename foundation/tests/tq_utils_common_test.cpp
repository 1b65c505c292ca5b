#include "foundation/tq_descriptors.h"
#include "foundation/tq_utils_common.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include "foundation/tests/test_support.h"
#include "foundation/tq_process_tree.h"

using foundation_test::run_in_child;
using foundation_test::wait_until;
using foundation_test::ScratchDir;
using foundation_test::write_file;
using tq_utils_common::execute_command;

namespace {

bool process_exists(pid_t pid) { return kill(pid, 0) == 0; }

// Direct children of pid, as the kernel lists them.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> result;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t child;
    while (in >> child)
        result.push_back(child);
    return result;
}

} // namespace

// Guards against lost standard error, wrong exit codes, and a killed shell reported as success.
TEST(ExecuteCommand, StatusAndMergedOutput)
{
    struct Case {
        std::string command;
        int status;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"sh -c 'echo out; echo err >&2'", 0, "out\nerr\n"},
        {"ls /nonexistent-dir", 2, "ls: cannot access '/nonexistent-dir': No such file or directory\n"},
        {"sh -c 'echo only-error >&2; exit 3'", 3, "only-error\n"},
        {"echo out; echo to-program-stderr >&2", 0, "out\n"},
        {"exit 255", 255, ""},
        {"printf 'no newline'", 0, "no newline"},
        {"printf 'a\\0b\\nc\\0d'", 0, "ac"},
        // fgets pieces of 1023 bytes: the NUL cuts only the rest of its own piece.
        {"head -c 1000 /dev/zero | tr '\\0' x; printf '\\0'; head -c 100 /dev/zero | tr '\\0' y; echo", 0,
         std::string(1000, 'x') + std::string(78, 'y') + "\n"},
        {"/nonexistent/tool", 127, "sh: 1: /nonexistent/tool: not found\n"},
        {"kill -9 $$", 128 + SIGKILL, ""},
        {"kill -TERM $$; sleep 5", 128 + SIGTERM, ""},
        {"sleep 5 & kill $!; wait $!", 128 + SIGTERM, "Terminated\n"},
    };
    for (const auto& c : cases) {
        std::string output;
        EXPECT_EQ(execute_command(c.command, output), c.status) << c.command;
        EXPECT_EQ(output, c.output) << c.command;
    }
}

// Guards against the output string being cleared, and against long output being cut.
TEST(ExecuteCommand, AppendsToOutput)
{
    std::string output = "before:";
    ASSERT_EQ(execute_command("echo one", output), 0);
    ASSERT_EQ(execute_command("ls -d /nonexistent-x", output), 2);
    EXPECT_EQ(output, "before:one\nls: cannot access '/nonexistent-x': No such file or directory\n");

    std::string big;
    ASSERT_EQ(execute_command("head -c 300000 /dev/zero | tr '\\0' x", big), 0);
    EXPECT_EQ(big, std::string(300000, 'x'));
}

// Guards against a command's output growing root's memory without end: an
// endless or huge output is cut at the bound, the command ended and waited
// for, and the run reported as failed, never as the command's own status.
TEST(ExecuteCommand, OutputIsBounded)
{
    struct Case {
        const char* command;
        std::size_t limit;
        int status;
        std::string output;
    };
    const Case cases[] = {
        {"head -c 4096 /dev/zero | tr '\\0' x", 4096, 0, std::string(4096, 'x')},
        {"head -c 4097 /dev/zero | tr '\\0' x", 4096, -1, std::string(4096, 'x')},
        // Never ends by itself: only the closed pipe ends it.
        {"yes", 100000, -1, ""},
        {"yes | cat", 10, -1, ""},
    };
    for (const auto& c : cases) {
        const auto child = run_in_child([&] {
            std::string output;
            const int status = execute_command(c.command, output, c.limit);
            if (status != c.status)
                return 1;
            if (!c.output.empty() && output != c.output)
                return 2;
            return output.size() <= c.limit ? 0 : 3;
        });
        EXPECT_EQ(child.exit_code(), 0) << c.command;
        if (c.status != 0) {
            EXPECT_NE(child.err.find("tq_utils_common::execute_command: error: the command printed more than " +
                                     std::to_string(c.limit) + " bytes"),
                      std::string::npos)
                << c.command << ": " << child.err;
        }
    }
}

// Guards against the command losing the program's standard input.
TEST(ExecuteCommand, KeepsProgramStandardInput)
{
    const auto child = run_in_child([] {
        int fds[2];
        if (pipe(fds) != 0)
            return 100;
        if (write(fds[1], "hello\n", 6) != 6)
            return 101;
        close(fds[1]);
        dup2(fds[0], STDIN_FILENO);
        std::string output;
        const int rc = execute_command("read line; echo got:$line", output);
        std::cout << output;
        return rc;
    });
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(child.out, "got:hello\n");
}

// Guards against a shell that cannot be started or waited for looking like success.
TEST(ExecuteCommand, StartAndWaitFailuresAreFailures)
{
    // In the child's own mount namespace /bin/sh is no program. (Not a
    // child starved of descriptors: a sanitizer's own checks need some.)
    const auto no_shell = run_in_child([] {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("/dev/null", "/bin/sh", nullptr, MS_BIND, nullptr) != 0) {
            std::perror("hiding /bin/sh");
            return 40;
        }
        std::string output = "kept";
        const int rc = execute_command("echo hi", output);
        return rc == 1 && output == "kept" ? 0 : 50 + rc;
    });
    EXPECT_EQ(no_shell.exit_code(), 0) << no_shell.err;
    EXPECT_EQ(no_shell.err, "Couldn't start OS command: echo hi 2>&1\n");

    // With SIGCHLD ignored the shell is reaped by the kernel and cannot be waited for.
    const auto no_wait = run_in_child([] {
        signal(SIGCHLD, SIG_IGN);
        std::string output;
        return execute_command("true", output);
    });
    EXPECT_NE(no_wait.exit_code(), 0);
    EXPECT_EQ(no_wait.err.rfind("tq_utils_common::execute_command: error: ", 0), 0u) << no_wait.err;
}

// Guards against the running command's pid being unknown to signal handlers.
TEST(RunCommandStreaming, ReportsPidAndRawStatus)
{
    pid_t started = 0;
    pid_t seen_running = 0;
    std::string data;
    const int status = tq_utils_common::run_command_streaming(
        "echo $$; echo to-stderr >&2; exit 7",
        [&](const char* d, std::size_t n) {
            data.append(d, n);
            seen_running = tq_utils_common::running_command_pid();
        },
        [&](pid_t pid) { started = pid; });
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_EQ(data, std::to_string(started) + "\n");
    EXPECT_EQ(seen_running, started);
    EXPECT_EQ(tq_utils_common::running_command_pid(), 0);

    const int term = tq_utils_common::run_command_streaming("kill -TERM $$", [](const char*, std::size_t) {}, nullptr);
    ASSERT_TRUE(WIFSIGNALED(term));
    EXPECT_EQ(WTERMSIG(term), SIGTERM);
    EXPECT_EQ(tq_utils_common::exit_status_from_wait_status(term), 128 + SIGTERM);
}

// Guards against output being held back until the command ends (progress lines must arrive live).
TEST(RunCommandStreaming, DeliversOutputAsItArrives)
{
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    std::vector<std::pair<std::string, double>> pieces;
    const int status = tq_utils_common::run_command_streaming(
        "echo first; sleep 1; echo second",
        [&](const char* d, std::size_t n) {
            pieces.emplace_back(std::string(d, n), std::chrono::duration<double>(clock::now() - start).count());
        },
        nullptr);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].first, "first\n");
    EXPECT_EQ(pieces[1].first, "second\n");
    EXPECT_GE(pieces[1].second - pieces[0].second, 0.5);
}

// Guards against a callback's exception leaving the shell running or unreaped.
TEST(RunCommandStreaming, CallbackExceptionStillReapsTheShell)
{
    pid_t shell = 0;
    EXPECT_THROW(static_cast<void>(tq_utils_common::run_command_streaming(
                     "echo x; sleep 0.3; echo y",
                     [](const char*, std::size_t) { throw std::runtime_error("stop"); },
                     [&](pid_t pid) {
                         shell = pid;
                     })),
                 std::runtime_error);
    ASSERT_NE(shell, 0);
    // The shell is no child of ours any more, and no zombie is left.
    EXPECT_EQ(waitpid(shell, nullptr, WNOHANG), -1);
    EXPECT_EQ(tq_utils_common::running_command_pid(), 0);
}

// Guards against pid 0, negative pids or our own pid ever being signalled (kill(-1) as root hits everything).
TEST(SendSignal, NeverSignalsSelfOrGroups)
{
    testing::internal::CaptureStdout();
    EXPECT_TRUE(tq_utils_common::send_signal(0, SIGCONT));
    EXPECT_FALSE(tq_utils_common::send_signal(-1, SIGCONT));
    EXPECT_FALSE(tq_utils_common::send_signal(-getpgrp(), SIGCONT));
    EXPECT_FALSE(tq_utils_common::send_signal(getpid(), SIGTERM));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Guards against wrong report lines, and against signalling a pid that is gone.
TEST(SendSignal, SignalsAChildAndReports)
{
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    testing::internal::CaptureStdout();
    EXPECT_TRUE(tq_utils_common::send_signal(child, SIGUSR1));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "sent signal " + std::to_string(SIGUSR1) + " to the process: " + std::to_string(child) + "\n");
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));

    testing::internal::CaptureStdout();
    EXPECT_FALSE(tq_utils_common::send_signal(child, SIGUSR1));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Guards against a process that ignores SIGTERM surviving termination.
TEST(SynchronousTerminate, KillsAProcessIgnoringSigterm)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGTERM, SIG_IGN);
        close(ready[0]);
        close(ready[1]);
        for (;;)
            pause();
    }
    close(ready[1]);
    char byte;
    // EOF once the child has closed its end, after ignoring SIGTERM.
    ASSERT_EQ(read(ready[0], &byte, 1), 0);
    close(ready[0]);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(tq_utils_common::synchronous_terminate(child));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(950));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

// Guards against wrong messages for missing processes and against terminating ourselves.
TEST(SynchronousTerminate, RefusesMissingZeroAndSelf)
{
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tq_utils_common::synchronous_terminate(child));
    EXPECT_FALSE(tq_utils_common::synchronous_terminate(0));
    const int self = getpid();
    EXPECT_FALSE(tq_utils_common::synchronous_terminate(self));
    EXPECT_FALSE(tq_utils_common::synchronous_terminate(-1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Process with pid:" + std::to_string(child) + " does not exist\n" +
                  "Refused to terminate process with pid:" + std::to_string(self) + "\n" +
                  "Refused to terminate process with pid:-1\n");
}

// Guards against a tree of children surviving, or the walk killing parents instead of leaves.
TEST(KillChilds, TerminatesTheWholeTreeFromItsLeaves)
{
    const pid_t root = fork();
    if (root == 0) {
        setpgid(0, 0);
        execl("/bin/sh", "sh", "-c", "/bin/sh -c 'sleep 30; true' & sleep 30 & wait", static_cast<char*>(nullptr));
        _exit(127);
    }
    // root -> {sh -> sleep, sleep}
    std::set<pid_t> tree;
    wait_until([&] {
        tree.clear();
        for (pid_t c : children_of(root)) {
            tree.insert(c);
            for (pid_t g : children_of(c))
                tree.insert(g);
        }
        return tree.size() == 3;
    });
    ASSERT_EQ(tree.size(), 3u);

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    tq_utils_common::kill_childs(root);
    const std::string out = testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();

    int status = 0;
    wait_until([&] { return waitpid(root, &status, WNOHANG) == root; });
    EXPECT_TRUE(WIFEXITED(status)) << "the parent ends when its children end";
    for (pid_t p : tree)
        EXPECT_FALSE(process_exists(p)) << p;
    // Only leaves get a line; the shells in between are left to end on their own.
    const std::regex line("(PID was terminated|Error terminate PID): ([0-9]+)\n");
    std::set<pid_t> reported;
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
        reported.insert(std::stoi((*it)[2]));
    EXPECT_EQ(reported.size(), 2u) << out;
    EXPECT_EQ(reported.count(root), 0u) << out;
    kill(-root, SIGKILL);
}

// Guards against wrong report lines for a leaf: a childless process is terminated itself, a vanished one is reported.
TEST(KillChilds, ReportsEachLeafExactly)
{
    struct Case {
        std::string name;
        bool alive;
    };
    for (const Case& c : {Case{"childless process", true}, Case{"vanished process", false}}) {
        const pid_t pid = fork();
        if (pid == 0) {
            if (c.alive)
                for (;;)
                    pause();
            _exit(0);
        }
        if (!c.alive)
            waitpid(pid, nullptr, 0);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        tq_utils_common::kill_childs(pid);
        const std::string out = testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string id = std::to_string(pid);
        if (c.alive) {
            EXPECT_EQ(out, "PID was terminated: " + id + "\n") << c.name;
            EXPECT_EQ(err, "") << c.name;
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid) << c.name;
            EXPECT_TRUE(WIFSIGNALED(status)) << c.name;
        } else {
            EXPECT_EQ(out, "Error terminate PID: " + id + "\n") << c.name;
            EXPECT_EQ(err, "Process with pid:" + id + " does not exist\n") << c.name;
        }
    }
}

// Guards against the framework's own call (kill_childs of the program's pid) missing a child, or
// reporting the program or the shell of its own ps listing.
TEST(KillChilds, ProgramOwnPidEndsItsChildrenOnly)
{
    const auto child = run_in_child([] {
        const pid_t sleeper = fork();
        if (sleeper == 0) {
            execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            _exit(127);
        }
        tq_utils_common::kill_childs(getpid());
        int status = 0;
        if (waitpid(sleeper, &status, 0) != sleeper || !WIFSIGNALED(status))
            return 30;
        std::cout << "sleeper " << sleeper << '\n';
        return 0;
    });
    ASSERT_EQ(child.exit_code(), 0) << child.out << child.err;
    const auto at = child.out.find("sleeper ");
    ASSERT_NE(at, std::string::npos) << child.out;
    const std::string sleeper = child.out.substr(at + 8, child.out.size() - at - 9);
    EXPECT_EQ(child.out, "PID was terminated: " + sleeper + "\nsleeper " + sleeper + "\n");
    EXPECT_EQ(child.err, "");
}

// Guards against the module signalling itself when it has no children (kill_childs(getpid())).
TEST(KillChilds, NeverTerminatesTheProgramItself)
{
    const auto child = run_in_child([] {
        tq_utils_common::kill_childs(getpid());
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(child.out, "");
}

// Guards against a parent that goes on after the walk ended its child (a
// shell between two commands) outliving the program.
TEST(KillChilds, EndsAParentThatGoesOnAfterItsChild)
{
    const auto child = run_in_child([] {
        const pid_t shell = fork();
        if (shell == 0) {
            execl("/bin/sh", "sh", "-c", "while :; do sleep 0.3; done", static_cast<char*>(nullptr));
            _exit(127);
        }
        // The shell has started its first sleep.
        wait_until([&] { return !children_of(shell).empty(); });
        tq_utils_common::kill_childs(getpid());
        if (tq_utils_common::process_alive(shell)) {
            std::cerr << "left running: the shell\n";
            kill(shell, SIGKILL);
            return 30;
        }
        for (const pid_t pid : children_of(getpid())) {
            if (tq_utils_common::process_alive(pid))
                return 31;
        }
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 0) << child.out << child.err;
}

// Guards against a descendant started while the walk runs, whose parent
// then ends, escaping to init instead of being ended.
TEST(KillChilds, EndsAnOrphanStartedDuringTheWalk)
{
    ScratchDir dir;
    const std::string mark = dir / "orphan";
    const auto child = run_in_child([&] {
        const pid_t shell = fork();
        if (shell == 0) {
            // When its sleep is ended, the shell leaves a job behind and exits.
            const std::string script =
                "sleep 30; sh -c 'echo $$ > " + mark + ".tmp; mv " + mark + ".tmp " + mark + "; exec sleep 30' & exit 0";
            execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        wait_until([&] { return !children_of(shell).empty(); });
        tq_utils_common::kill_childs(getpid());
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 0) << child.out << child.err;
    const std::string orphan = foundation_test::read_file(mark);
    ASSERT_FALSE(orphan.empty()) << "the shell never started its job";
    const pid_t pid = std::stoi(orphan);
    const bool alive = tq_utils_common::process_alive(pid);
    if (alive)
        kill(pid, SIGKILL);
    EXPECT_FALSE(alive) << "left running: " << pid;
}

// Guards against a failing ps being silently taken for "no children".
TEST(KillChilds, ReportsAFailingPs)
{
    ScratchDir dir;
    write_file(dir / "ps", "#!/bin/sh\necho 'ps: broken /proc'\nexit 2\n");
    chmod((dir / "ps").c_str(), 0755);
    const std::string path = dir.path();
    const auto child = run_in_child([&] {
        setenv("PATH", path.c_str(), 1);
        std::cout << getpid();
        tq_utils_common::kill_childs(getpid());
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 0);
    EXPECT_EQ(child.err, "tq_utils_common::kill_childs: error: the following command produced an error: "
                         "ps -eo pid -h --ppid=" + child.out + " (status 2): ps: broken /proc\n");
}

// Guards against a wrong host name in remote commands.
TEST(SmallHelpers, NodeName)
{
    struct utsname info;
    uname(&info);
    EXPECT_EQ(tq_utils_common::get_nodename(), info.nodename);
    EXPECT_FALSE(tq_utils_common::get_nodename().empty());
}

// Guards against sparse files not being recognised and against errors changing the flag.
TEST(SmallHelpers, SparseFiles)
{
    ScratchDir dir;
    const std::string sparse_path = dir / "sparse";
    {
        const int fd = open(sparse_path.c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
        close(fd);
    }
    write_file(dir / "dense", std::string(1 << 16, 'd'));
    bool sparse = false;
    std::string error;
    ASSERT_TRUE(tq_utils_common::is_sparse_file(sparse_path, sparse, error));
    EXPECT_TRUE(sparse);
    ASSERT_TRUE(tq_utils_common::is_sparse_file(dir / "dense", sparse, error));
    EXPECT_FALSE(sparse);
    sparse = true;
    EXPECT_FALSE(tq_utils_common::is_sparse_file(dir / "missing", sparse, error));
    EXPECT_TRUE(sparse);
    EXPECT_EQ(error, "No such file or directory");
}

// Guards against a file from outside read through a link, a FIFO holding the
// reader, or another kind of file read as a plain one: only a plain file
// opens, at once, and errno tells the rest apart.
TEST(OpenPlainFile, OnlyAPlainFileOpens)
{
    ScratchDir dir;
    write_file(dir / "plain", "text\n");
    ASSERT_EQ(::symlink((dir / "plain").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);

    tq_utils_common::unique_fd plain;
    ASSERT_TRUE(tq_descriptors::open_plain_file(dir / "plain", plain));
    ASSERT_GE(plain.get(), 0);
    char text[5] = {};
    EXPECT_EQ(::read(plain.get(), text, 4), 4);
    EXPECT_EQ(std::string(text), "text");

    const struct {
        const char* name;
        int error;
    } refused[] = {{"link", ELOOP}, {"fifo", EINVAL}, {"folder", EINVAL}, {"missing", ENOENT}};
    for (const auto& c : refused) {
        errno = 0;
        tq_utils_common::unique_fd opened;
        EXPECT_FALSE(tq_descriptors::open_plain_file(dir / c.name, opened)) << c.name;
        EXPECT_EQ(opened.get(), -1) << c.name;
        EXPECT_EQ(errno, c.error) << c.name;
    }
}

// Guards against a descriptor left open or closed twice, and against errno
// lost to the close when a failure is reported after it.
TEST(UniqueFd, ClosesOnceAndKeepsErrno)
{
    ScratchDir dir;
    write_file(dir / "plain", "x");
    int first = -1;
    {
        tq_utils_common::unique_fd held(::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC));
        first = held.get();
        ASSERT_GE(first, 0);
        tq_utils_common::unique_fd moved(std::move(held));
        EXPECT_EQ(held.get(), -1);
        EXPECT_EQ(moved.get(), first);
        errno = ENOSPC;
        moved.reset();
        EXPECT_EQ(errno, ENOSPC);
        EXPECT_EQ(::fcntl(first, F_GETFD), -1);
    }
    tq_utils_common::unique_fd kept(::open((dir / "plain").c_str(), O_RDONLY | O_CLOEXEC));
    const int fd = kept.release();
    EXPECT_EQ(kept.get(), -1);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    ::close(fd);
}
