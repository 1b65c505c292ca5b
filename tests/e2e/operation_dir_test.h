#pragma once
// A cluster test with an operation directory of its own in the backup area:
// named after the test behind a suite's prefix, made on the master before
// each test and removed on every host before and after it.

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include <boost/filesystem.hpp>

#include "cluster_support.h"

namespace e2e {

// What a run of the program may take at its peak. In a build with
// AddressSanitizer (the tree's program has it too), its shadow memory,
// redzones and quarantine come on top of what the program itself holds.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kPeakLimitKb = 2 * 64 * 1024;
#else
constexpr long kPeakLimitKb = 64 * 1024;
#endif

class OperationDirTest : public ::testing::Test {
protected:
    explicit OperationDirTest(std::string prefix) : prefix_(std::move(prefix)) {}

    // The cluster up, with the task's secret (-T 7) that a task reads.
    static void SetUpTestSuite()
    {
        Cluster::up();
        write_file(Cluster::info("root_mdw") + "/var/tasks/task_secret_7", "secret\n");
    }

    void SetUp() override
    {
        op_ = prefix_ + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        remove_op_dirs();
        const RunResult r = Cluster::run_shell("mkdir -p " + sh_quote(op_in()));
        ASSERT_EQ(0, r.exit_status) << r.err;
    }

    void TearDown() override { remove_op_dirs(); }

    void remove_op_dirs() const
    {
        for (const char* host : {"mdw", "sdw1", "sdw2"}) {
            boost::system::error_code ec;
            boost::filesystem::remove_all(op_out(host), ec);
        }
    }

    // The operation directory as the program sees it, and from here.
    std::string op_in() const { return Cluster::info("backup_area") + "/" + op_; }
    std::string op_out(const std::string& host = "mdw") const
    {
        return Cluster::info("backup_area_" + host) + "/" + op_;
    }

    std::string op_;

private:
    std::string prefix_;
};

} // namespace e2e
