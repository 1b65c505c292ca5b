// The main of the tests that use the OS-snapshot stand-ins: they run inside
// the namespace of standin/enter, so the binary re-executes itself there
// unless it already runs inside or only lists its tests.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "foundation/tests/test_support.h"

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            listing = true;
    }
    if (!listing && std::getenv("TQ_STANDIN_INSIDE") == nullptr) {
        std::string self = foundation_test::self_exe();
        if (self.empty()) {
            std::perror("readlink /proc/self/exe");
            return 1;
        }
        std::vector<char*> args;
        args.push_back(const_cast<char*>("/bin/bash"));
        args.push_back(const_cast<char*>(TQ_STANDIN_ENTER));
        args.push_back(self.data());
        for (int i = 1; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv("/bin/bash", args.data());
        std::perror("execv " TQ_STANDIN_ENTER);
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
