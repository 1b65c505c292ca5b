// The ground under a folder root acts in: every folder on the way is checked
// by its owner and mode, links included.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "foundation/tests/test_support.h"
#include "foundation/tq_root_ground.h"

namespace {

using foundation_test::ScratchDir;

// Someone other than root.
constexpr uid_t kOther = 54321;

void make_folder(const std::string& path, mode_t mode, uid_t owner = 0)
{
    ASSERT_EQ(0, ::mkdir(path.c_str(), 0700)) << path;
    ASSERT_EQ(0, ::chmod(path.c_str(), mode)) << path;
    ASSERT_EQ(0, ::chown(path.c_str(), owner, 0)) << path;
}

void make_link(const std::string& path, const std::string& target, uid_t owner = 0)
{
    ASSERT_EQ(0, ::symlink(target.c_str(), path.c_str())) << path;
    ASSERT_EQ(0, ::lchown(path.c_str(), owner, 0)) << path;
}

// Guards against root making, reading or removing files by name in a folder
// that someone else can change on the way to it: each way such a folder can
// stand in the path is refused with the folder it names, root's link in a
// folder others can write is not followed, and sound ground (sticky folders,
// root's links in root's folders, missing folders only root can make) passes.
TEST(RootGround, CaseTable)
{
    ScratchDir scratch("root_ground");
    const std::string s = scratch.path();
    ASSERT_EQ(0, ::chmod(s.c_str(), 0755));
    make_folder(s + "/good", 0755);
    make_folder(s + "/open", 0777);
    make_folder(s + "/group", 0775);
    make_folder(s + "/theirs", 0755, kOther);
    make_folder(s + "/sticky", 01777);
    make_folder(s + "/sticky/d", 0755);
    make_folder(s + "/loose", 0777);
    make_folder(s + "/loose/d", 0755);
    make_folder(s + "/taken", 0755, kOther);
    make_folder(s + "/taken/d", 0755);
    foundation_test::write_file(s + "/file", "x\n");
    make_link(s + "/their_link", s + "/good", kOther);
    make_link(s + "/root_link", s + "/good");
    make_link(s + "/relative_link", "sticky/d");
    make_link(s + "/link_to_open", "open");
    make_link(s + "/sticky/their_link", s + "/good", kOther);
    make_link(s + "/sticky/root_link", s + "/good");
    make_link(s + "/sticky/d/root_link", s + "/good");
    make_link(s + "/to_sticky_link", "sticky/root_link");
    make_link(s + "/loop1", "loop2");
    make_link(s + "/loop2", "loop1");

    struct Case {
        std::string dir;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {s + "/good", ""},
        {s + "/good/", ""},
        {s + "//good/./", ""},
        {s + "/sticky/d", ""},
        {s + "/root_link", ""},
        {s + "/relative_link", ""},
        {s + "/root_link/new/deeper", ""},
        {s + "/good/new", ""},
        {s + "/open", "'" + s + "/open' is writable by others"},
        {s + "/group", "'" + s + "/group' is writable by others"},
        {s + "/sticky", "'" + s + "/sticky' is writable by others"},
        {s + "/sticky/d/..", "'" + s + "/sticky' is writable by others"},
        {s + "/theirs", "'" + s + "/theirs' is not root's"},
        {s + "/loose/d", "'" + s + "/loose' is writable by others and has no sticky bit"},
        {s + "/taken/d", "'" + s + "/taken' is not root's"},
        {s + "/file", "'" + s + "/file' is not a folder"},
        {s + "/file/d", "'" + s + "/file' is not a folder"},
        {s + "/their_link", "'" + s + "/their_link' is a link that is not root's"},
        {s + "/sticky/their_link", "'" + s + "/sticky/their_link' is a link that is not root's"},
        {s + "/link_to_open", "'" + s + "/open' is writable by others"},
        // Root's link in a folder others can write may have been planted
        // there and made root's: it is not followed, whatever comes after.
        {s + "/sticky/root_link", "'" + s + "/sticky/root_link' is a link in a folder others can write"},
        {s + "/sticky/root_link/new", "'" + s + "/sticky/root_link' is a link in a folder others can write"},
        {s + "/to_sticky_link", "'" + s + "/sticky/root_link' is a link in a folder others can write"},
        {s + "/sticky/d/root_link", ""},
        {s + "/sticky/new", "'" + s + "/sticky/new' does not exist and others can make it"},
        {s + "/loose/new", "'" + s + "/loose' is writable by others and has no sticky bit"},
        {s + "/open/new", "'" + s + "/open' is writable by others and has no sticky bit"},
        {s + "/good/new/../d", "'" + s + "/good/new' does not exist"},
        {s + "/loop1", "'" + s + "/loop1' leads through too many links"},
        {"relative/path", "'relative/path' is not an absolute path"},
        {"", "'' is not an absolute path"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.problem, telvinor::root_ground_problem(c.dir)) << c.dir;
}

} // namespace
