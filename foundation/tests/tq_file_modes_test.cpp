// Folders and files root makes get their modes by fchmod, whatever the umask.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <boost/filesystem/exception.hpp>

#include "foundation/tests/test_support.h"
#include "foundation/tq_file_modes.h"

namespace {

using foundation_test::read_file;
using foundation_test::ScratchDir;
using foundation_test::write_file;

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The umask for the scope of one case, put back after it.
class Umask {
public:
    explicit Umask(mode_t mask) : old_(::umask(mask)) {}
    ~Umask() { ::umask(old_); }
    Umask(const Umask&) = delete;
    Umask& operator=(const Umask&) = delete;

private:
    mode_t old_;
};

// The umasks each case runs under: a caller's that opens everything, and one
// that would leave the owner nothing.
const std::vector<mode_t> kMasks = {0000, 0777};

// Guards against folders that come out as the umask makes them (0777 under
// 000, no access under 0777): each folder made gets the mode asked, folders
// that were there keep theirs, and a relative or dotted path is made too.
TEST(FileModes, FoldersGetTheirModeWhateverTheUmask)
{
    for (const mode_t mask : kMasks) {
        ScratchDir scratch("file_modes");
        const std::string s = scratch.path();
        ASSERT_EQ(0, ::mkdir((s + "/kept").c_str(), 0700));
        ASSERT_EQ(0, ::chmod((s + "/kept").c_str(), 0751));
        {
            Umask scope(mask);
            std::string failed;
            ASSERT_TRUE(tq_file_modes::make_folders(s + "/a/b/c", 0750, failed)) << failed;
            ASSERT_TRUE(tq_file_modes::make_folders(s + "/kept/d/", 0700, failed)) << failed;
            ASSERT_TRUE(tq_file_modes::make_folders(s + "/e/./f/../g", 0755, failed)) << failed;
            ASSERT_TRUE(tq_file_modes::make_folders(s + "/a/b/c", 0700, failed)) << failed;
        }
        for (const char* made : {"/a", "/a/b", "/a/b/c"})
            EXPECT_EQ(0750u, mode_of(s + made)) << made << " under " << std::oct << mask;
        EXPECT_EQ(0751u, mode_of(s + "/kept")) << std::oct << mask;
        EXPECT_EQ(0700u, mode_of(s + "/kept/d")) << std::oct << mask;
        for (const char* made : {"/e", "/e/f", "/e/g"})
            EXPECT_EQ(0755u, mode_of(s + made)) << made << " under " << std::oct << mask;
    }
}

// Guards against a folder path that ends at a file, or passes through one,
// passing for made.
TEST(FileModes, FoldersRefusedWhereAFileStands)
{
    ScratchDir scratch("file_modes");
    write_file(scratch / "file", "x");
    std::string failed;
    EXPECT_FALSE(tq_file_modes::make_folders(scratch / "file", 0755, failed));
    EXPECT_FALSE(tq_file_modes::make_folders(scratch / "file/d", 0755, failed));
}

// Guards against a written file that keeps a loose mode (made under the
// umask, or left by whoever made it before), against appending emptying it,
// and against writing through a link or waiting on a FIFO.
TEST(FileModes, FilesOpenedForWritingGetTheirMode)
{
    for (const mode_t mask : kMasks) {
        ScratchDir scratch("file_modes");
        const std::string s = scratch.path();
        write_file(s + "/old", "old\n");
        ASSERT_EQ(0, ::chmod((s + "/old").c_str(), 0666));
        write_file(s + "/log", "one\n");
        write_file(s + "/secret", "root only\n");
        ASSERT_EQ(0, ::chmod((s + "/secret").c_str(), 0600));
        ASSERT_EQ(0, ::symlink((s + "/secret").c_str(), (s + "/link").c_str()));
        ASSERT_EQ(0, ::mkfifo((s + "/fifo").c_str(), 0600));
        Umask scope(mask);
        struct Case {
            const char* name;
            bool append;
            int error;  // 0: opened
        };
        const std::vector<Case> cases = {
            {"new", false, 0}, {"old", false, 0}, {"log", true, 0}, {"link", false, ELOOP}, {"fifo", false, ENXIO},
        };
        for (const auto& c : cases) {
            tq_utils_common::unique_fd opened;
            const bool ok = tq_file_modes::open_for_writing(s + "/" + c.name, 0644, c.append, opened);
            const int fd = opened.release();
            if (c.error != 0) {
                EXPECT_FALSE(ok) << c.name;
                EXPECT_EQ(-1, fd) << c.name;
                EXPECT_EQ(c.error, errno) << c.name;
                continue;
            }
            ASSERT_GE(fd, 0) << c.name << ": " << std::strerror(errno);
            EXPECT_EQ(2, ::write(fd, "x\n", 2)) << c.name;
            ::close(fd);
            EXPECT_EQ(0644u, mode_of(s + "/" + c.name)) << c.name << " under " << std::oct << mask;
        }
        EXPECT_EQ("x\n", read_file(s + "/new"));
        EXPECT_EQ("x\n", read_file(s + "/old"));
        EXPECT_EQ("one\nx\n", read_file(s + "/log"));
        EXPECT_EQ("root only\n", read_file(s + "/secret"));
        EXPECT_EQ(0600u, mode_of(s + "/secret"));
    }
}

// Guards against a mode set through a link onto what it leads to, or onto
// something that is no plain file.
TEST(FileModes, SetFileModeOnPlainFilesOnly)
{
    ScratchDir scratch("file_modes");
    const std::string s = scratch.path();
    write_file(s + "/made", "x");
    ASSERT_EQ(0, ::chmod((s + "/made").c_str(), 0666));
    write_file(s + "/secret", "root only\n");
    ASSERT_EQ(0, ::chmod((s + "/secret").c_str(), 0600));
    ASSERT_EQ(0, ::symlink((s + "/secret").c_str(), (s + "/link").c_str()));
    ASSERT_EQ(0, ::mkdir((s + "/folder").c_str(), 0700));
    ASSERT_EQ(0, ::mkfifo((s + "/fifo").c_str(), 0600));

    EXPECT_TRUE(tq_file_modes::set_file_mode(s + "/made", 0640));
    EXPECT_EQ(0640u, mode_of(s + "/made"));
    EXPECT_FALSE(tq_file_modes::set_file_mode(s + "/link", 0644));
    EXPECT_EQ(ELOOP, errno);
    EXPECT_EQ(0600u, mode_of(s + "/secret"));
    EXPECT_FALSE(tq_file_modes::set_file_mode(s + "/folder", 0777));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(0700u, mode_of(s + "/folder"));
    EXPECT_FALSE(tq_file_modes::set_file_mode(s + "/fifo", 0666));
    EXPECT_EQ(0600u, mode_of(s + "/fifo"));
    EXPECT_FALSE(tq_file_modes::set_file_mode(s + "/absent", 0644));
    EXPECT_EQ(ENOENT, errno);
}

} // namespace
