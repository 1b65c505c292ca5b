// The program's entry on the framework: the file-creation mask a run works
// under.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "module/tests/module_test_support.h"
#include "module/tq_module_main.h"

namespace {

// Guards against a caller's loose mask (000, 002) opening what root makes to
// others, and against the run loosening a caller's stricter mask.
TEST(ModuleMain, UmaskForRunTable)
{
    struct Case {
        mode_t given;
        mode_t expected;
    };
    const std::vector<Case> cases = {
        {0000, 0022}, {0002, 0022}, {0020, 0022}, {0022, 0022}, {0007, 0027},
        {0027, 0027}, {0077, 0077}, {0277, 0277}, {0777, 0777},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, umask_for_run(c.given)) << std::oct << c.given;
}

// Guards against the entry leaving the caller's mask as it is: run with no
// arguments (the usage answer) under masks 000 and 027, the process goes on
// under 022 and 027.
TEST(ModuleMain, RunSetsTheMaskBeforeAnything)
{
    for (const mode_t given : {mode_t{0000}, mode_t{0027}}) {
        int report[2];
        ASSERT_EQ(0, ::pipe(report));
        const pid_t child = ::fork();
        if (child == 0) {
            ::umask(given);
            char name[] = "/opt/telvinor/bin/tq_module_test";
            char* argv[] = {name, nullptr};
            const int status = run_module_program(1, argv, [] {
                return std::unique_ptr<TqModuleUniversal>(std::make_unique<module_test::TrivialModule>());
            });
            const mode_t now = ::umask(0);
            const unsigned char out[2] = {static_cast<unsigned char>(status), static_cast<unsigned char>(now)};
            _exit(::write(report[1], out, sizeof out) == 2 ? 0 : 1);
        }
        ::close(report[1]);
        unsigned char in[2] = {0, 0};
        EXPECT_EQ(2, ::read(report[0], in, sizeof in));
        ::close(report[0]);
        int status = 0;
        ASSERT_EQ(child, ::waitpid(child, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(14, in[0]) << "no arguments: the usage answer";
        EXPECT_EQ(umask_for_run(given), static_cast<mode_t>(in[1])) << std::oct << given;
    }
}

} // namespace
