// The tests of this program run inside the stand-in cluster: outside it, the
// program runs itself again there and ends with that run's status.

#include <gtest/gtest.h>

#include "module/tests/module_test_support.h"

int main(int argc, char** argv)
{
    const int status = module_test::reenter_cluster(argc, argv);
    if (status >= 0)
        return status;
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
