// Acts on folders and files through descriptors.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/tests/test_support.h"
#include "foundation/tq_descriptors.h"

namespace {

namespace fs = boost::filesystem;
using foundation_test::read_file;
using foundation_test::ScratchDir;
using foundation_test::write_file;
using tq_utils_common::unique_fd;

unique_fd open_dir(const std::string& path)
{
    return unique_fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Guards against a removal that runs out of descriptors on a deep tree, or
// follows a link: a tree a thousand deep goes under a limit of 64 open
// files, and what a link in it leads to stays.
TEST(Descriptors, RemovesADeepTreeWithFewDescriptorsAndFollowsNothing)
{
    ScratchDir scratch("descriptors");
    write_file(scratch / "kept", "kept\n");
    ASSERT_EQ(0, ::mkdir((scratch / "tree").c_str(), 0700));
    // Made through descriptors: a path a thousand deep is longer than a
    // path may be.
    unique_fd at = open_dir(scratch / "tree");
    for (int depth = 0; depth < 1000; ++depth) {
        ASSERT_EQ(0, ::mkdirat(at.get(), "d", 0700)) << depth;
        const unique_fd file(::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_EQ(0, ::symlinkat((scratch / "kept").c_str(), at.get(), "l"));
        unique_fd next(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(next.get(), 0);
        at = std::move(next);
    }
    at.reset();
    const foundation_test::ChildResult child = foundation_test::run_in_child([&] {
        rlimit low {};
        if (::getrlimit(RLIMIT_NOFILE, &low) != 0)
            return 2;
        low.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0)
            return 3;
        const unique_fd top = open_dir(scratch.path());
        tq_descriptors::tree_failure failed;
        if (!tq_descriptors::remove_tree_at(top.get(), "tree", tq_descriptors::tree_removal{}, failed)) {
            std::printf("failed at depth %zu: %s\n", failed.where.size(), std::strerror(failed.error));
            return 1;
        }
        return 0;
    });
    EXPECT_EQ(0, child.exit_code()) << child.out << child.err;
    EXPECT_FALSE(fs::exists(scratch / "tree"));
    EXPECT_EQ("kept\n", read_file(scratch / "kept"));
}

// Guards against a removal that cannot be stopped or goes deeper than its
// caller allows: each stops where it is, and says where.
TEST(Descriptors, RemovalStopsWhereAskedAndRefusesDepth)
{
    ScratchDir scratch("descriptors");
    fs::create_directories(scratch / "tree/a/b/c");
    write_file(scratch / "tree/a/file", "x");
    const unique_fd top = open_dir(scratch.path());
    tq_descriptors::tree_removal how;
    how.max_depth = 2;
    tq_descriptors::tree_failure failed;
    EXPECT_FALSE(tq_descriptors::remove_tree_at(top.get(), "tree", how, failed));
    EXPECT_EQ(tq_descriptors::tree_failure::step::too_deep, failed.what);
    EXPECT_EQ((std::vector<std::string>{"tree", "a", "b", "c"}), failed.where);
    int asked = 0;
    how.max_depth = SIZE_MAX;
    how.go_on = [&] { return ++asked < 3; };
    EXPECT_FALSE(tq_descriptors::remove_tree_at(top.get(), "tree", how, failed));
    EXPECT_EQ(tq_descriptors::tree_failure::step::stopped, failed.what);
    EXPECT_TRUE(fs::exists(scratch / "tree"));
}

// Guards against folders and files made with what the umask leaves, or
// through a link standing at the name.
TEST(Descriptors, MadeFoldersAndFilesGetTheirModes)
{
    ScratchDir scratch("descriptors");
    const unique_fd top = open_dir(scratch.path());
    const mode_t before = ::umask(0);
    unique_fd made;
    bool new_folder = false;
    ASSERT_TRUE(tq_descriptors::make_folder_at(top.get(), "f", 0750, made, new_folder)) << std::strerror(errno);
    EXPECT_TRUE(new_folder);
    ASSERT_TRUE(tq_descriptors::make_folder_at(top.get(), "f", 0700, made, new_folder));
    EXPECT_FALSE(new_folder);
    EXPECT_FALSE(tq_descriptors::make_new_folder_at(top.get(), "f", 0700, made));
    EXPECT_EQ(EEXIST, errno);
    ASSERT_EQ(0, ::symlink(scratch.path().c_str(), (scratch / "link").c_str()));
    EXPECT_FALSE(tq_descriptors::make_folder_at(top.get(), "link", 0700, made, new_folder));
    EXPECT_TRUE(errno == ELOOP || errno == ENOTDIR) << std::strerror(errno);
    unique_fd file;
    ASSERT_TRUE(tq_descriptors::create_file_at(top.get(), "file", 0640, file));
    EXPECT_FALSE(tq_descriptors::create_file_at(top.get(), "link", 0640, file));
    ::umask(before);
    struct stat st {};
    ASSERT_EQ(0, ::stat((scratch / "f").c_str(), &st));
    EXPECT_EQ(0750u, st.st_mode & 07777);
    ASSERT_EQ(0, ::stat((scratch / "file").c_str(), &st));
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

// Guards against a copy that writes more than its bound.
TEST(Descriptors, CopyHoldsItsBound)
{
    ScratchDir scratch("descriptors");
    write_file(scratch / "in", "12345");
    for (const std::uintmax_t limit : {4u, 5u}) {
        const unique_fd in(::open((scratch / "in").c_str(), O_RDONLY | O_CLOEXEC));
        const unique_fd out(::open((scratch / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        tq_descriptors::copy_failure failed = tq_descriptors::copy_failure::none;
        EXPECT_EQ(limit == 5, tq_descriptors::copy_bounded(in.get(), out.get(), limit, failed)) << limit;
        EXPECT_EQ(limit == 5 ? tq_descriptors::copy_failure::none : tq_descriptors::copy_failure::too_large, failed);
        EXPECT_LE(read_file(scratch / "out").size(), limit);
    }
}

} // namespace
