// Path algebra on names alone.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/tq_paths.h"

namespace {

// Guards against the folder above a name being guessed differently in
// different places: a name without a slash lies in ".", one below "/" in "/".
TEST(Paths, ParentNameAndJoin)
{
    struct Case {
        const char* path;
        const char* parent;
        const char* name;
    };
    const std::vector<Case> cases = {
        {"/a/b", "/a", "b"}, {"/a", "/", "a"}, {"a", ".", "a"}, {"a/b", "a", "b"}, {"/a//b/", "/a", ""},
        {"//a", "/", "a"},   {"/", "/", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.parent, tq_paths::parent_of(c.path)) << c.path;
        EXPECT_EQ(c.name, tq_paths::name_of(c.path)) << c.path;
    }
    EXPECT_EQ("/a", tq_paths::joined("/", "a"));
    EXPECT_EQ("/a/b", tq_paths::joined("/a", "b"));
    EXPECT_EQ("/a", tq_paths::joined("/a", ""));
}

// Guards against a name leading out of the folder it is taken in: an
// absolute name or one holding ".." is refused, empty names and "." drop out.
TEST(Paths, SplitRelativeRefusesWhatLeadsOut)
{
    std::vector<std::string> parts;
    ASSERT_TRUE(tq_paths::split_relative("a//./b/", parts));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), parts);
    ASSERT_TRUE(tq_paths::split_relative("", parts));
    EXPECT_TRUE(parts.empty());
    for (const char* name : {"/a", "..", "a/../b", "a/.."}) {
        EXPECT_FALSE(tq_paths::split_relative(name, parts)) << name;
        EXPECT_TRUE(parts.empty()) << name;
    }
}

// Guards against a path taken as lying in a folder whose name it only
// begins with.
TEST(Paths, BelowAndInside)
{
    EXPECT_TRUE(tq_paths::lies_below("/a/b", "/a"));
    EXPECT_FALSE(tq_paths::lies_below("/ab", "/a"));
    EXPECT_FALSE(tq_paths::lies_below("/a", "/a"));
    EXPECT_TRUE(tq_paths::lies_in("/a//", "/a"));
    EXPECT_EQ("b/c", tq_paths::name_below("/a//b/c", "/a/"));
    EXPECT_EQ("", tq_paths::name_below("/a", "/a"));
    EXPECT_EQ("/x", tq_paths::name_below("/x", "/a"));
    EXPECT_EQ((std::vector<std::string>{"/a", "/a/b"}), tq_paths::folders_on_the_way("/a//b/"));
}

} // namespace
