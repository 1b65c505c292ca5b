// The tests run inside the namespace of standin/enter: the binary re-executes
// itself there unless it already runs inside or only lists its tests.

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--gtest_list_tests", 18) == 0)
            listing = true;
    }
    if (!listing && std::getenv("TQ_STANDIN_INSIDE") == nullptr) {
        char self[PATH_MAX];
        const ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
        if (n <= 0) {
            std::perror("readlink /proc/self/exe");
            return 1;
        }
        self[n] = '\0';
        std::vector<char*> args;
        args.push_back(const_cast<char*>("/bin/bash"));
        args.push_back(const_cast<char*>(TQ_STANDIN_ENTER));
        args.push_back(self);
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
