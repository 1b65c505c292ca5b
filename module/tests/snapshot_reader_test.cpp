// The reader of snapshot files, fed archives written here with libarchive's
// writer: what it writes, and what it refuses before writing it.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/tests/test_support.h"
#include "module/tq_snapshot_reader.h"

namespace {

namespace fs = boost::filesystem;
using foundation_test::read_file;
using foundation_test::ScratchDir;
using foundation_test::write_file;
using tq_snapshot_reader::snapshot_limits;

struct Member {
    std::string name;
    char type = '-';  // '-' file, 'd' folder, 'l' link, 'h' hard link, 'c', 'b' devices, 'p' FIFO
    std::string data;
    std::string link;  // the target of 'l' and 'h'
    mode_t mode = 0644;
    int uid = 0;
};

Member file(const std::string& name, const std::string& data = "x") { return Member{name, '-', data, "", 0644, 0}; }
Member folder(const std::string& name) { return Member{name, 'd', "", "", 0755, 0}; }
Member special(const std::string& name, char type, const std::string& link = "", mode_t mode = 0644)
{
    return Member{name, type, "", link, mode, 0};
}

mode_t type_bits(char type)
{
    switch (type) {
    case 'd':
        return AE_IFDIR;
    case 'l':
        return AE_IFLNK;
    case 'c':
        return AE_IFCHR;
    case 'b':
        return AE_IFBLK;
    case 'p':
        return AE_IFIFO;
    default:
        return AE_IFREG;
    }
}

// Writes `members` as a gzip-compressed GNU tar, as tar czf makes it.
void craft(const std::string& path, const std::vector<Member>& members)
{
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_gnutar(a);
    ASSERT_EQ(ARCHIVE_OK, archive_write_open_filename(a, path.c_str())) << archive_error_string(a);
    for (const auto& m : members) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, m.name.c_str());
        archive_entry_set_filetype(e, type_bits(m.type));
        archive_entry_set_perm(e, m.mode);
        archive_entry_set_uid(e, m.uid);
        archive_entry_set_gid(e, m.uid);
        if (m.type == 'l')
            archive_entry_copy_symlink(e, m.link.c_str());
        if (m.type == 'h')
            archive_entry_copy_hardlink(e, m.link.c_str());
        if (m.type == 'c' || m.type == 'b')
            archive_entry_set_rdev(e, makedev(1, 3));
        archive_entry_set_size(e, m.type == '-' ? static_cast<la_int64_t>(m.data.size()) : 0);
        ASSERT_EQ(ARCHIVE_OK, archive_write_header(a, e)) << m.name << ": " << archive_error_string(a);
        if (m.type == '-' && !m.data.empty()) {
            ASSERT_EQ(static_cast<la_ssize_t>(m.data.size()), archive_write_data(a, m.data.data(), m.data.size()));
        }
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
}

class SnapshotReaderTest : public ::testing::Test {
protected:
    // Unpacks the file at `path` into a fresh folder `into`: the reader's
    // answer, or the opening's.
    std::string unpack(const std::string& path, const snapshot_limits& limits = tq_snapshot_reader::kSnapshotLimits)
    {
        fs::remove_all(into);
        std::string problem;
        const int folder = tq_snapshot_reader::make_unpack_folder(into, problem);
        if (folder < 0)
            return "folder: " + problem;
        const int fd = tq_snapshot_reader::open_snapshot_file(path, problem);
        if (fd >= 0) {
            problem = tq_snapshot_reader::unpack_snapshot_archive(fd, folder, limits);
            ::close(fd);
        }
        ::close(folder);
        return problem;
    }

    std::string unpack(const std::vector<Member>& members,
                       const snapshot_limits& limits = tq_snapshot_reader::kSnapshotLimits)
    {
        craft(snap, members);
        return unpack(snap, limits);
    }

    ScratchDir scratch{"snapshot_reader"};
    const std::string snap = scratch / "s.snap";
    const std::string into = scratch / "into";
};

const std::vector<Member> kPacked = {folder("./"), file("./arch1.meta", "key=media1/arch1\n"),
                                     file("./greenplum.snap", "22 serialization::archive 19\n"),
                                     file("./gpbackup_20240102030405_toc.yaml", "dataentries: []\n"),
                                     file("./gpbackup_20240102030405_config.yaml", "compressed: true\n")};

struct stat stat_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st;
}

// Guards against a snapshot file of an earlier build (tar czf over ".") that
// no longer unpacks, and against the archive's owners and modes reaching
// what root writes: a set-id file of another user stays root's 0600, a
// folder or "./" open to all stays root's 0700.
TEST_F(SnapshotReaderTest, WritesMembersAsRootsOwnFiles)
{
    std::vector<Member> members = kPacked;
    members.front().mode = 0777;
    members.front().uid = 1000;
    members.push_back(Member{"./x", '-', "#!/bin/sh\nid\n", "", 04755, 0});
    members.push_back(Member{"./sub/", 'd', "", "", 02777, 1000});
    members.push_back(Member{"./sub/deep/y", '-', "y", "", 0666, 1000});
    ASSERT_EQ("", unpack(members));

    EXPECT_EQ((std::set<std::string>{"arch1.meta", "greenplum.snap", "gpbackup_20240102030405_toc.yaml",
                                     "gpbackup_20240102030405_config.yaml", "x", "sub"}),
              foundation_test::entries_of(into));
    EXPECT_EQ("key=media1/arch1\n", read_file(into + "/arch1.meta"));
    EXPECT_EQ("y", read_file(into + "/sub/deep/y"));
    for (const char* name : {"", "/sub", "/sub/deep"}) {
        const struct stat st = stat_of(into + name);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << name;
        EXPECT_EQ(0700u, st.st_mode & 07777) << name;
        EXPECT_EQ(0u, st.st_uid) << name;
    }
    for (const char* name : {"/x", "/sub/deep/y", "/arch1.meta"}) {
        const struct stat st = stat_of(into + name);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(0600u, st.st_mode & 07777) << name;
        EXPECT_EQ(0u, st.st_uid) << name;
    }
}

// Guards against names the shell or a listing would misread: blanks,
// line breaks, quotes, backslashes, dots and bytes beyond ASCII are
// written under their own names.
TEST_F(SnapshotReaderTest, NamesWithOddCharactersAreWrittenAsTheyAre)
{
    const std::vector<std::string> names = {"x..meta", "..x", "a b", "new\nline \"q\" \\", "caf\xc3\xa9", "-rf"};
    std::vector<Member> members = {folder("./"), folder("./a/"), file("./a/...")};
    for (const auto& name : names)
        members.push_back(file("./" + name, name));
    ASSERT_EQ("", unpack(members));
    for (const auto& name : names)
        EXPECT_EQ(name, read_file(into + "/" + name)) << name;
    EXPECT_TRUE(fs::is_regular_file(into + "/a/..."));
}

// Guards against root writing what a snapshot file never holds: links and
// devices, names outside the folder or taken twice, a member or members
// larger than a snapshot's, thousands of files; each refused with its
// reason, the first problem first. And against refusing a real one.
TEST_F(SnapshotReaderTest, MembersBeyondASnapshotAreRefused)
{
    std::vector<Member> thousand = {folder("./")};
    for (int i = 0; i < 999; ++i)
        thousand.push_back(file("./f" + std::to_string(i), ""));
    std::vector<Member> thousand_and_one = thousand;
    thousand_and_one.push_back(file("./last", ""));
    // A name of `size` bytes, of folders of 199 characters and a file.
    const auto long_name = [](std::size_t size) {
        std::string name = "./";
        while (name.size() + 200 < size)
            name += std::string(199, 'n') + "/";
        return name + std::string(size - name.size(), 'f');
    };
    const auto with = [](Member extra) {
        std::vector<Member> members = kPacked;
        members.push_back(std::move(extra));
        return members;
    };

    struct Case {
        const char* name;
        std::vector<Member> members;
        std::string problem;  // empty: it unpacks
    };
    const std::vector<Case> cases = {
        {"as packed", kPacked, ""},
        {"empty", {}, ""},
        {"a thousand members", thousand, ""},
        {"more than a thousand members", thousand_and_one, "it has more than 1000 members"},
        {"symbolic link", with(special("./greenplum.snap2", 'l', "/etc/shadow")),
         "its member \"./greenplum.snap2\" is not a plain file or folder (type 'l')"},
        {"hard link", with(special("./b.meta", 'h', "./arch1.meta")),
         "its member \"./b.meta\" is not a plain file or folder (type 'h')"},
        {"character device", with(special("./null", 'c', "", 0666)),
         "its member \"./null\" is not a plain file or folder (type 'c')"},
        {"block device", with(special("./sda", 'b')), "its member \"./sda\" is not a plain file or folder (type 'b')"},
        {"fifo", with(special("./fifo", 'p')), "its member \"./fifo\" is not a plain file or folder (type 'p')"},
        {"odd name in a message", with(special("./new\nline \"q\" \\\x01", 'l', "/")),
         "its member \"./new\\nline \\\"q\\\" \\\\\\001\" is not a plain file or folder (type 'l')"},
        {"absolute name", with(file("/etc/cron.d/x")), "its member \"/etc/cron.d/x\" has an absolute name"},
        {"leading ..", with(file("../x.meta")), "its member \"../x.meta\" has a '..' component"},
        {".. inside", with(file("./a/../../x")), "its member \"./a/../../x\" has a '..' component"},
        {".. at the end", with(folder("./a/..")), "its member \"./a/../\" has a '..' component"},
        {"a name taken twice", with(file("greenplum.snap")),
         "its member \"greenplum.snap\" names what an earlier member took"},
        {"a folder over a file", with(folder("./arch1.meta/")),
         "its member \"./arch1.meta/\" names what an earlier member took"},
        {"a file below a file", with(file("./greenplum.snap/x")),
         "its member \"./greenplum.snap/x\" lies below a member that is not a folder"},
        {"a file for the folder", with(file(".")), "its member \".\" names what an earlier member took"},
        {"a name of a path's length", with(file(long_name(4096))), ""},
        {"a longer name", with(file(long_name(4097))),
         "its member \"" + long_name(4097).substr(0, 200) + "\"... has a name longer than 4096 bytes"},
        {"the first problem", {file("/abs"), file("../up")}, "its member \"/abs\" has an absolute name"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.problem, unpack(c.members)) << c.name;
}

// Guards against limits checked on what the archive says instead of what
// is written, or off by one at their boundaries: a member of exactly the
// limit and members of exactly the total unpack, a byte more does not.
TEST_F(SnapshotReaderTest, LimitsAtTheirBoundaries)
{
    const snapshot_limits small{10, 15, 4};
    const std::string ten(10, 'a');
    struct Case {
        const char* name;
        std::vector<Member> members;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"a member of the limit", {file("./a", ten)}, ""},
        {"a member a byte larger", {file("./a", ten + "b")},
         "its member \"./a\" holds 11 bytes, more than the 10 a member may hold"},
        {"members of the total", {file("./a", ten), file("./b", "12345")}, ""},
        {"members a byte beyond", {file("./a", ten), file("./b", "123456")},
         "its members hold more than the 15 bytes a snapshot file may hold"},
        {"folders count as members", {folder("./"), folder("./d/"), file("./d/a"), file("./b"), file("./c")},
         "it has more than 4 members"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.problem, unpack(c.members, small)) << c.name;
}

// Guards against a file that is no snapshot file being half unpacked or
// taken: text, a plain tar without gzip, a gzip file cut short, a FIFO or
// a link in place of the file.
TEST_F(SnapshotReaderTest, FilesThatAreNotSnapshotFilesAreRefused)
{
    write_file(snap, "not a tar file\n");
    EXPECT_EQ("it can't be read: Unrecognized archive format", unpack(snap));

    craft(snap, kPacked);
    std::string packed = read_file(snap);
    write_file(snap, packed.substr(0, packed.size() / 2));
    const std::string truncated = unpack(snap);
    EXPECT_EQ(0u, truncated.rfind("it can't be read: ", 0)) << truncated;

    const std::string plain = scratch / "plain.tar";
    archive* a = archive_write_new();
    archive_write_set_format_gnutar(a);
    ASSERT_EQ(ARCHIVE_OK, archive_write_open_filename(a, plain.c_str()));
    archive_write_close(a);
    archive_write_free(a);
    EXPECT_EQ("it is not a gzip-compressed file", unpack(plain));

    const std::string fifo = scratch / "fifo.snap";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ("it is not a plain file", unpack(fifo));
    const std::string link = scratch / "link.snap";
    craft(snap, kPacked);
    fs::create_symlink(snap, link);
    EXPECT_EQ("it can't be opened: Too many levels of symbolic links", unpack(link));
}

} // namespace
