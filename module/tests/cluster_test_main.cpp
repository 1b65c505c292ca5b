// The tests of this program run inside the stand-in cluster: outside it, the
// program runs itself again there and ends with that run's status.

#include <sys/file.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <gtest/gtest.h>

#include "module/tests/framework_test_kit.h"

int main(int argc, char** argv)
{
    const int status = framework_test::reenter_cluster(argc, argv);
    if (status >= 0)
        return status;
    ::testing::InitGoogleTest(&argc, argv);
    // Runs from other build trees share the cluster's hosts, task files and
    // knobs: one program of these areas at a time.
    const int lock = ::open("/run/lock/tq_module_framework_areas.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (lock < 0 || ::flock(lock, LOCK_EX) != 0) {
        std::perror("/run/lock/tq_module_framework_areas.lock");
        return 2;
    }
    const int result = RUN_ALL_TESTS();
    ::close(lock);
    return result;
}
