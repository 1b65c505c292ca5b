#include "foundation/tq_process_tree.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "foundation/tests/test_support.h"

using foundation_test::run_in_child;
using foundation_test::wait_until;
using tq_utils_common::ProcessEntry;

namespace {

// The live descendants of root.
std::vector<ProcessEntry> tree_of(pid_t root)
{
    std::vector<ProcessEntry> table(65536);
    table.resize(tq_utils_common::read_process_tree(root, table.data(), table.size()));
    std::vector<ProcessEntry> below;
    for (const auto& e : table) {
        if (e.depth > 0 && e.state != 'Z')
            below.push_back(e);
    }
    return below;
}

// Starts sh -c script as a child; returns its pid.
pid_t start_shell(const std::string& script)
{
    const pid_t pid = fork();
    if (pid == 0) {
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

void report_into(pid_t pid, bool ok, void* context)
{
    (*static_cast<std::map<pid_t, bool>*>(context))[pid] = ok;
}

} // namespace

// Guards against a wrong depth (the sweep ends the deepest first) or a
// process outside the tree taken for a descendant.
TEST(ProcessTree, DepthsBelowTheRoot)
{
    const pid_t shell = start_shell("sh -c 'sleep 30; true' & wait");
    wait_until([&] { return tree_of(getpid()).size() == 3; });
    const auto below = tree_of(getpid());
    ASSERT_EQ(below.size(), 3u);
    std::map<int, int> per_depth;
    for (const auto& e : below) {
        ++per_depth[e.depth];
        EXPECT_NE(e.state, 'Z');
        if (e.pid == shell) {
            EXPECT_EQ(e.depth, 1);
            EXPECT_EQ(e.parent, getpid());
        }
    }
    EXPECT_EQ(per_depth, (std::map<int, int>{{1, 1}, {2, 1}, {3, 1}}));
    EXPECT_TRUE(tree_of(shell).size() == 2u);
    kill(shell, SIGKILL);
    for (const auto& e : below)
        kill(e.pid, SIGKILL);
    waitpid(shell, nullptr, 0);
}

// Guards against a tree that survives the sweep: a process that ignores
// SIGTERM gets SIGKILL after a second, every one is reported, and the
// program can still wait for its own child.
TEST(ProcessTree, EndDescendantsEndsEveryLevel)
{
    const auto child = run_in_child([] {
        const pid_t shell = start_shell("trap '' TERM; sh -c 'trap \"\" TERM; sleep 30' & sleep 30 & wait");
        wait_until([&] { return tree_of(getpid()).size() == 4; });
        if (tree_of(getpid()).size() != 4)
            return 20;
        std::map<pid_t, bool> reported;
        std::vector<ProcessEntry> table(65536);
        const auto start = std::chrono::steady_clock::now();
        const bool none_left =
            tq_utils_common::end_descendants(getpid(), table.data(), table.size(), 10, &report_into, &reported);
        const auto took = std::chrono::steady_clock::now() - start;
        if (!none_left)
            return 21;
        if (!tree_of(getpid()).empty())
            return 22;
        if (waitpid(shell, nullptr, WNOHANG) != shell)
            return 23;
        if (reported.size() != 4 || reported.count(shell) != 1)
            return 24;
        for (const auto& r : reported) {
            if (!r.second)
                return 25;
        }
        // Two levels ignore SIGTERM: a second each before SIGKILL.
        if (took < std::chrono::milliseconds(1900) || took > std::chrono::seconds(8))
            return 26;
        return 0;
    });
    EXPECT_EQ(child.exit_code(), 0) << child.out << child.err;
}

// Guards against a sweep that never ends, or one that leaves a child behind,
// when a parent ignores SIGTERM and starts a new child whenever one ends:
// the bound holds and the adopted orphan is ended too.
TEST(ProcessTree, EndDescendantsEndsAChildFactory)
{
    const auto child = run_in_child([] {
        static_cast<void>(tq_utils_common::adopt_orphaned_descendants());
        start_shell("trap '' TERM; while :; do sleep 30; done");
        wait_until([&] { return tree_of(getpid()).size() == 2; });
        std::vector<ProcessEntry> table(65536);
        const auto start = std::chrono::steady_clock::now();
        static_cast<void>(tq_utils_common::end_descendants(getpid(), table.data(), table.size(), 2, nullptr, nullptr));
        const auto took = std::chrono::steady_clock::now() - start;
        if (took > std::chrono::seconds(12))
            return 30;
        wait_until([&] { return tree_of(getpid()).empty(); }, 3000);
        return tree_of(getpid()).empty() ? 0 : 31;
    });
    EXPECT_EQ(child.exit_code(), 0) << child.out << child.err;
}

// Guards against signalling a root that is not the program: only what is
// below it ends.
TEST(ProcessTree, RootIsNeverSignalled)
{
    const pid_t shell = start_shell("sleep 30 & wait");
    wait_until([&] { return tree_of(shell).size() == 1; });
    std::vector<ProcessEntry> table(65536);
    EXPECT_TRUE(tq_utils_common::end_descendants(shell, table.data(), table.size(), 10, nullptr, nullptr));
    // The shell's wait returns once its sleep is gone, and it exits by itself.
    int status = 0;
    ASSERT_EQ(waitpid(shell, &status, 0), shell);
    EXPECT_TRUE(WIFEXITED(status)) << "the root was signalled";
    EXPECT_FALSE(tq_utils_common::process_alive(shell));
    EXPECT_FALSE(tq_utils_common::end_descendants(0, table.data(), table.size(), 1, nullptr, nullptr));
}
