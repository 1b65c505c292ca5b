// The reader of snapshot files, fed archives written here with libarchive's
// writer, tar czf, or byte by byte: what it writes, what it refuses before
// writing it, and what it leaves when it stops.

#include <gtest/gtest.h>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/tests/test_support.h"
#include "foundation/tq_utils_common.h"
#include "module/tests/crafted_tar.h"
#include "module/tq_snapshot_reader.h"

namespace {

namespace fs = boost::filesystem;
using foundation_test::read_file;
using foundation_test::ScratchDir;
using foundation_test::write_file;
using tq_snapshot_reader::snapshot_limits;
using module_test::gzip_around;
using module_test::gzip_header;
using module_test::gzip_of;
using module_test::old_gnu_sparse;
using module_test::pax_01_sparse;
using module_test::pax_00_sparse;
using module_test::pax_10_sparse;
using module_test::padded;
using module_test::raw_deflate;
using module_test::stored_blocks;
using module_test::tar_end;
using module_test::tar_header;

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

// `members` as a GNU tar, as tar makes it.
std::string tar_of(const std::vector<Member>& members)
{
    std::vector<char> buffer(64u << 20);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_gnutar(a);
    archive_write_set_bytes_in_last_block(a, 1);
    EXPECT_EQ(ARCHIVE_OK, archive_write_open_memory(a, buffer.data(), buffer.size(), &used)) << archive_error_string(a);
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
        EXPECT_EQ(ARCHIVE_OK, archive_write_header(a, e)) << m.name << ": " << archive_error_string(a);
        if (m.type == '-' && !m.data.empty()) {
            EXPECT_EQ(static_cast<la_ssize_t>(m.data.size()), archive_write_data(a, m.data.data(), m.data.size()));
        }
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buffer.data(), used);
}

// Writes `members` as a gzip-compressed GNU tar, as tar czf makes it.
void craft(const std::string& path, const std::vector<Member>& members) { write_file(path, gzip_of(tar_of(members))); }

// A field of /proc/self/status in KiB.
long status_kb(const std::string& field)
{
    std::istringstream status(read_file("/proc/self/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

// How much the peak resident set grows while `work` runs, in KiB: the peak
// is set back to the present resident set first.
long peak_growth_kb(const std::function<void()>& work)
{
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";
    }
    const long before = status_kb("VmHWM");
    work();
    const long after = status_kb("VmHWM");
    EXPECT_GT(before, 0);
    return after - before;
}

const snapshot_limits kLimits{256u * 1024 * 1024, 512u * 1024 * 1024, 1000};

class SnapshotReaderTest : public ::testing::Test {
protected:
    // Unpacks the file at `path` into the new folder `into`: the reader's
    // reason, empty when it unpacked. A folder left after anything but a
    // whole unpack is reported as a reason of its own.
    std::string unpack(const std::string& path, const snapshot_limits& limits = kLimits)
    {
        fs::remove_all(into);
        tq_snapshot_reader::unpack_request request;
        request.file = path;
        request.folder = into;
        request.limits = limits;
        request.go_on = go_on;
        last = tq_snapshot_reader::unpack_snapshot_file(request);
        if (last.status != outcome::unpacked && fs::exists(into))
            return last.problem + " (and the folder was left)";
        if (last.status == outcome::unpacked && last.problem.empty() && !fs::is_directory(into))
            return "no folder";
        return last.problem;
    }

    std::string unpack(const std::vector<Member>& members, const snapshot_limits& limits = kLimits)
    {
        craft(snap, members);
        return unpack(snap, limits);
    }

    // Unpacks `bytes` written as the snapshot file.
    std::string unpack_bytes(const std::string& bytes, const snapshot_limits& limits = kLimits)
    {
        write_file(snap, bytes);
        return unpack(snap, limits);
    }

    using outcome = tq_snapshot_reader::unpack_result::outcome;
    ScratchDir scratch{"snapshot_reader"};
    const std::string snap = scratch / "s.snap";
    const std::string into = scratch / "into";
    std::function<bool()> go_on;
    tq_snapshot_reader::unpack_result last;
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
        {"more than a thousand members", thousand_and_one,
         "it holds more than 1000 entries, counting the folders its members' names imply"},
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
        {"folders count as entries", {folder("./"), folder("./d/"), file("./d/a"), file("./b"), file("./c")},
         "it holds more than 4 entries, counting the folders its members' names imply"},
        {"implied folders count", {file("./a/b/c/d")}, ""},
        {"one implied folder too many", {file("./a/b/c/d/e")},
         "it holds more than 4 entries, counting the folders its members' names imply"},
        {"a folder named after it was implied", {file("./a/b"), folder("./a/"), file("./c"), file("./d")},
         "it holds more than 4 entries, counting the folders its members' names imply"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.problem, unpack(c.members, small)) << c.name;
}

// Guards against a file that is no snapshot file being half unpacked or
// taken: text, a plain tar without gzip, a FIFO or a link in place of the
// file, a tar compressed again or no tar at all inside gzip.
TEST_F(SnapshotReaderTest, FilesThatAreNotSnapshotFilesAreRefused)
{
    struct Case {
        const char* name;
        std::string bytes;
        std::string problem;
    };
    const std::string tar = tar_of(kPacked);
    const std::vector<Case> cases = {
        {"text", "not a tar file\n", "it is not a gzip-compressed file"},
        {"empty", "", "it is not a gzip-compressed file"},
        {"plain tar", tar, "it is not a gzip-compressed file"},
        {"text inside gzip", gzip_of("not a tar file\n"), "it is not a tar inside gzip"},
        {"gzip of gzip", gzip_of(gzip_of(tar)), "it is not a tar inside gzip"},
        {"gzip of gzip of gzip", gzip_of(gzip_of(gzip_of(tar))), "it is not a tar inside gzip"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.problem, unpack_bytes(c.bytes)) << c.name;

    const std::string fifo = scratch / "fifo.snap";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    EXPECT_EQ("it is not a plain file", unpack(fifo));
    const std::string link = scratch / "link.snap";
    craft(snap, kPacked);
    fs::create_symlink(snap, link);
    EXPECT_EQ("it can't be opened: Too many levels of symbolic links", unpack(link));
}

// Guards against a gzip member taken without its trailer checked, or with
// more than it: a changed CRC-32, a changed length, a stored byte changed
// (the content a restore would use), a member cut anywhere, a second member
// and bytes after the first. Each is refused with what happened, and
// nothing of it stays. The file as written unpacks.
TEST_F(SnapshotReaderTest, GzipIsTakenOnlyWhole)
{
    std::vector<Member> members = kPacked;
    members[1].data = "key=media1/ORIGINAL\n";
    // Stored blocks: the member's bytes stand in the file as they are.
    const std::string stored = gzip_of(tar_of(members), 0);
    const std::size_t at = stored.find("ORIGINAL");
    ASSERT_NE(std::string::npos, at);
    std::string altered = stored;
    altered.replace(at, 8, "ATTACKER");
    const std::size_t n = stored.size();
    const std::string tar = tar_of(members);
    const auto split_at = [&](std::size_t at) { return gzip_of(tar.substr(0, at)) + gzip_of(tar.substr(at)); };
    const auto flipped = [&](std::size_t i) {
        std::string bytes = stored;
        bytes[i] = static_cast<char>(bytes[i] ^ 0x01);
        return bytes;
    };
    struct Case {
        const char* name;
        std::string bytes;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"as written", stored, ""},
        {"as written, compressed", gzip_of(tar_of(members), 9), ""},
        {"a stored byte changed", altered, "its gzip checksum does not match"},
        {"its CRC changed", flipped(n - 8), "its gzip checksum does not match"},
        {"its length changed", flipped(n - 1), "its gzip length does not match"},
        {"its trailer cut", stored.substr(0, n - 4), "it ends before its gzip trailer"},
        {"its trailer gone", stored.substr(0, n - 8), "it ends before its gzip trailer"},
        {"cut in the tar", stored.substr(0, n / 2), "it ends before its gzip trailer"},
        {"two members", stored + stored, "it holds more than one gzip member"},
        // The tar goes on in the second member: it is named, not taken for
        // a tar cut short.
        {"a tar split in a member's data", split_at(1030), "it holds more than one gzip member"},
        {"a tar split in a header", split_at(1600), "it holds more than one gzip member"},
        {"a tar split between a header and its data", split_at(2048), "it holds more than one gzip member"},
        {"a tar split between members", split_at(1536), "it holds more than one gzip member"},
        {"a tar split in its end", split_at(tar.size() - 700), "it holds more than one gzip member"},
        {"a member and its first byte", stored + stored.substr(0, 1), "it has data after its gzip member"},
        {"data after it", stored + "x", "it has data after its gzip member"},
        {"zeros after it", stored + std::string(512, '\0'), "it has data after its gzip member"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.problem, unpack_bytes(c.bytes)) << c.name;
        if (c.problem.empty()) {
            EXPECT_EQ("key=media1/ORIGINAL\n", read_file(into + "/arch1.meta")) << c.name;
        }
    }
}

// Guards against a gzip header read as far as it says: a file name or a
// comment of 10 MiB (zlib skips them to their end) and an extra field
// longer than tar czf could have written (it writes none of the three) are
// refused at once, after a block or two of the file; fields of 4 KiB, the
// header's checksum and its other damage are read as before.
TEST_F(SnapshotReaderTest, GzipHeaderFieldsAreBounded)
{
    const std::string tar = tar_of(kPacked);
    const std::string deflated = raw_deflate(tar);
    const auto with_header = [&](const std::string& header) { return gzip_around(header, deflated, tar); };
    const auto extra = [](std::size_t size) {
        return std::string(1, static_cast<char>(size & 0xff)) + static_cast<char>(size >> 8) + std::string(size, 'e');
    };
    const std::string mib10(10u << 20, 'n');
    const std::string kib4(4096, 'n');
    std::string crc_changed = with_header(gzip_header(0x0a, kib4 + '\0'));
    crc_changed[10 + 4097] = static_cast<char>(crc_changed[10 + 4097] ^ 0x01);
    std::string method = with_header(gzip_header());
    method[2] = 7;
    struct Case {
        const char* name;
        std::string bytes;
        std::string problem;  // empty: it unpacks
    };
    const std::vector<Case> cases = {
        {"as tar czf writes it", with_header(gzip_header()), ""},
        {"a file name of 4 KiB", with_header(gzip_header(0x08, kib4 + '\0')), ""},
        {"a comment of 4 KiB", with_header(gzip_header(0x10, kib4 + '\0')), ""},
        {"an extra field of 4 KiB", with_header(gzip_header(0x04, extra(4096))), ""},
        {"all three and the header's checksum",
         with_header(gzip_header(0x1e, extra(4096) + kib4 + '\0' + kib4 + '\0')), ""},
        {"a file name of 10 MiB", with_header(gzip_header(0x08, mib10 + '\0')),
         "its gzip header's file name is longer than 4096 bytes"},
        {"a file name of 4 KiB and a byte", with_header(gzip_header(0x08, kib4 + "n" + '\0')),
         "its gzip header's file name is longer than 4096 bytes"},
        {"a comment of 10 MiB", with_header(gzip_header(0x10, mib10 + '\0')),
         "its gzip header's comment is longer than 4096 bytes"},
        {"an extra field of 4 KiB and a byte", with_header(gzip_header(0x04, extra(4097))),
         "its gzip header's extra field is longer than 4096 bytes"},
        {"an extra field of 64 KiB", with_header(gzip_header(0x04, extra(65535))),
         "its gzip header's extra field is longer than 4096 bytes"},
        {"a file name without its end", gzip_header(0x08, kib4), "it ends before its gzip trailer"},
        {"the header's checksum changed", crc_changed, "its gzip data is damaged: header crc mismatch"},
        {"a reserved flag", with_header(gzip_header(0x20)), "its gzip data is damaged: unknown header flags set"},
        {"another method", method, "its gzip data is damaged: unknown compression method"},
    };
    for (const auto& c : cases) {
        int asked = 0;
        go_on = [&] { return ++asked > 0; };
        EXPECT_EQ(c.problem, unpack_bytes(c.bytes)) << c.name;
        if (!c.problem.empty()) {
            EXPECT_LE(asked, 2) << c.name << ": blocks of the file read";
        }
    }
}

// Guards against input that yields no output read without a bound or
// without asking whether to go on: empty stored blocks (legal deflate, five
// bytes that yield nothing), before the first member's data and after the
// members. A file longer than the allowed tar could take compressed (the
// header's fields at their budget, the tar in stored blocks, the trailer:
// 88,132 bytes here) is refused; within it, the reader asks at each block
// of the file, so a stop in the stretch is served and leaves nothing.
TEST_F(SnapshotReaderTest, InputThatYieldsNothingIsBoundedAndAsksToGoOn)
{
    const snapshot_limits small{10, 15, 4};
    const std::string small_tar = tar_of({file("./a", "0123456789")});
    const std::string tar = tar_of(kPacked);
    const std::uintmax_t stretch = (8u << 20) / 5;  // 8 MiB of empty blocks
    struct Case {
        const char* name;
        std::function<std::size_t(const std::string&)> at;
    };
    const std::vector<Case> cases = {
        {"before the first member's data", [](const std::string&) { return 0; }},
        {"after the members", [](const std::string& t) { return t.size(); }},
        {"between the members", [](const std::string& t) { return t.size() / 2 / 512 * 512; }},
    };
    const std::string too_long = "it is longer than the 88132 bytes its members may take compressed";
    for (const auto& c : cases) {
        const auto file_of = [&](const std::string& t, std::uintmax_t empty,
                                 const std::string& header = gzip_header()) {
            return gzip_around(header, stored_blocks(t, c.at(t), empty), t);
        };
        // A file of `size` bytes: empty blocks, and a comment for the rest.
        const auto sized = [&](std::size_t size) {
            const std::size_t room = size - file_of(small_tar, 0).size() - 1;
            return file_of(small_tar, room / 5, gzip_header(0x10, std::string(room % 5, 'c') + '\0'));
        };
        go_on = nullptr;
        EXPECT_EQ("", unpack_bytes(sized(88132), small)) << c.name;
        EXPECT_EQ(too_long, unpack_bytes(sized(88133), small)) << c.name;
        EXPECT_EQ(too_long, unpack_bytes(file_of(small_tar, 1u << 20), small)) << c.name;

        write_file(snap, file_of(tar, stretch));
        int asked = 0;
        go_on = [&] { return ++asked > 0; };
        ASSERT_EQ("", unpack(snap)) << c.name;
        const int asked_in_all = asked;
        EXPECT_GT(asked_in_all, 128) << c.name << ": one ask for each 64 KiB of the file";
        asked = 0;
        go_on = [&] { return ++asked < asked_in_all / 2; };
        EXPECT_EQ("", unpack(snap)) << c.name;
        EXPECT_EQ(outcome::stopped, last.status) << c.name;
        EXPECT_FALSE(fs::exists(into)) << c.name;
    }
}

// Guards against the header budget leaving out what libarchive already
// holds of the block it was handed: a pax header of 300 or 315 KiB that
// starts early in a block is refused, one of 250 KiB still unpacks.
TEST_F(SnapshotReaderTest, TheHeaderBudgetCountsWhatLibarchiveHolds)
{
    struct Case {
        const char* name;
        std::size_t before;  // data of the member ahead of it
        std::size_t size;    // of the pax record
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"250 KiB", 1, 250 * 1024, ""},
        {"250 KiB, later in the block", 40000, 250 * 1024, ""},
        {"300 KiB", 1, 300 * 1024, "a member's header is larger than 256 KiB"},
        {"300 KiB, later in the block", 40000, 300 * 1024, "a member's header is larger than 256 KiB"},
        {"315 KiB", 1, 315 * 1024, "a member's header is larger than 256 KiB"},
    };
    for (const auto& c : cases) {
        const std::string tar = module_test::tar_file("./a.meta", std::string(c.before, 'm')) +
                                module_test::pax_member(module_test::pax_record("comment", std::string(c.size, 'c'))) +
                                module_test::tar_file("./b", "b") + tar_end();
        EXPECT_EQ(c.problem, unpack_bytes(gzip_of(tar))) << c.name;
        if (c.problem.empty()) {
            EXPECT_EQ("b", read_file(into + "/b")) << c.name;
        }
    }
}

// Guards against a member whose holes root writes out, or whose map
// libarchive keeps: a sparse member of each GNU form is refused as sparse,
// before anything of it is written.
TEST_F(SnapshotReaderTest, SparseMembersOfEveryFormAreRefused)
{
    const std::string before = tar_of({folder("./"), file("./a.meta", "m")});
    const std::string head = before.substr(0, before.size() - 1024);
    struct Case {
        const char* name;
        std::string member;
    };
    const std::vector<Case> cases = {
        {"old GNU", old_gnu_sparse(0)},
        {"old GNU, extended", old_gnu_sparse(2)},
        {"pax 0.0", pax_00_sparse(3)},
        {"pax 0.1", pax_01_sparse(3)},
        {"pax 1.0", pax_10_sparse(3)},
        // Stated as large as its one piece, which lies past the start:
        // libarchive shows no map, only data at an offset.
        {"pax 1.0, one piece further on",
         module_test::pax_member(module_test::pax_record("GNU.sparse.major", "1") +
                                 module_test::pax_record("GNU.sparse.minor", "0") +
                                 module_test::pax_record("GNU.sparse.name", "./s") +
                                 module_test::pax_record("GNU.sparse.realsize", "1")) +
             tar_header("./GNUSparseFile.0/s", '0', 1024) + padded("1\n4096\n1\n") + padded("d")},
    };
    for (const auto& c : cases)
        EXPECT_EQ("its member \"./s\" is a sparse file", unpack_bytes(gzip_of(head + c.member + tar_end())))
            << c.name;
    // The crafting itself holds: without its map the member unpacks.
    EXPECT_EQ("", unpack_bytes(gzip_of(head + tar_header("./s", '0', 3) + padded("ddd") + tar_end())));
}

// Guards against libarchive sizing its allocations from a header: a sparse
// 1.0 map of two million pieces, an old GNU chain of 20,000 extension
// blocks and a 0.1 map in one pax record of nearly a megabyte are refused
// once a header passes 256 KiB, and the peak resident set hardly grows.
TEST_F(SnapshotReaderTest, LargeHeadersAreRefusedWithinBoundedMemory)
{
    struct Case {
        const char* name;
        std::function<std::string()> member;
    };
    const std::vector<Case> cases = {
        {"a 1.0 map of 2,000,000 pieces", [] { return pax_10_sparse(2000000); }},
        {"an old GNU chain of 20,000 blocks", [] { return old_gnu_sparse(20000); }},
        {"a 0.1 map in one pax record", [] { return pax_01_sparse(100000); }},
    };
    for (const auto& c : cases) {
        write_file(snap, gzip_of(tar_header("./a.meta", '0', 1) + padded("m") + c.member() + tar_end(), 1));
        std::string problem;
        const long growth = peak_growth_kb([&] { problem = unpack(snap); });
        EXPECT_EQ("a member's header is larger than 256 KiB", problem) << c.name;
        EXPECT_LT(growth, 16 * 1024) << c.name << ": growth of the peak resident set in KiB";
    }
}

// Guards against the limits leaving out the folders a member's name
// implies: 20 zero-length members of 60 new folders each, in a file of a
// few kilobytes, are refused once the folders pass the thousand entries,
// and the folders made up to then are gone again.
TEST_F(SnapshotReaderTest, FoldersImpliedByNamesCountAsEntries)
{
    std::vector<Member> members = {folder("./"), file("./a.meta", "m")};
    for (int i = 0; i < 20; ++i) {
        std::string name = "./m" + std::to_string(i);
        for (int d = 0; d < 59; ++d)
            name += "/d";
        members.push_back(file(name + "/f", ""));
    }
    EXPECT_EQ("it holds more than 1000 entries, counting the folders its members' names imply", unpack(members));
    EXPECT_LT(fs::file_size(snap), 16u * 1024);
    // A thousand entries, folders and files, still unpack.
    members.resize(2 + 16);
    members.push_back(file("./last/" + std::string(100, 'x'), ""));
    ASSERT_EQ("", unpack(members));
    EXPECT_TRUE(fs::is_regular_file(into + members[17].name.substr(1))) << members[17].name;
}

// Guards against a refused file's deepest tree staying, or its removal
// taking long: a chain of 998 folders implied by one name, then one entry
// too many, is removed within seconds.
TEST_F(SnapshotReaderTest, TheDeepestTreeIsRemoved)
{
    std::string name = "./";
    for (int d = 0; d < 998; ++d)
        name += "a/";
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ("it holds more than 1000 entries, counting the folders its members' names imply",
              unpack({folder("./"), file(name + "f"), file("./b")}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// Guards against the decompressed stream read as far as it goes: a tar
// followed by a megabyte of zeros inside the same gzip member passes what
// the limits allow for headers and data, and is refused there.
TEST_F(SnapshotReaderTest, TheTarIsReadNoFurtherThanTheLimitsAllow)
{
    const snapshot_limits small{10, 15, 4};
    // 15 bytes of data, the headers of 4 entries at 16 KiB, the tail.
    const std::string bound = std::to_string(15 + 4 * 16 * 1024 + 10240);
    const std::string tar = tar_of({file("./a", "0123456789")});
    EXPECT_EQ("", unpack_bytes(gzip_of(tar + std::string(50000, '\0')), small));
    EXPECT_EQ("its tar is longer than the " + bound + " bytes its members may take",
              unpack_bytes(gzip_of(tar + std::string(1u << 20, '\0')), small));
}

// Guards against a refusal after members were written leaving them: a
// refused file's folder is gone, the deep ones and a large file included.
TEST_F(SnapshotReaderTest, ARefusedFileLeavesNothing)
{
    std::vector<Member> members = kPacked;
    members.push_back(file("./sub/deep/er/y", std::string(3u << 20, 'y')));
    members.push_back(folder("./empty/"));
    members.push_back(special("./shadow", 'l', "/etc/shadow"));
    EXPECT_EQ("its member \"./shadow\" is not a plain file or folder (type 'l')", unpack(members));
    EXPECT_EQ(outcome::refused, last.status);
    EXPECT_EQ(into, last.folder);
}

// Guards against an unpack that a termination request can't stop: the
// reader asks between blocks, stops when told, and removes what it wrote;
// asked while a large member is written, not only between members.
TEST_F(SnapshotReaderTest, StopsBetweenBlocksWhenTold)
{
    std::vector<Member> members = kPacked;
    members.push_back(file("./big", std::string(4u << 20, 'z')));
    int asked = 0;
    go_on = [&] { return ++asked < 1000; };
    ASSERT_EQ("", unpack(members));
    const int asked_in_all = asked;
    EXPECT_GT(asked_in_all, 16);
    for (const int stop_at : {1, 2, asked_in_all / 2, asked_in_all - 1}) {
        asked = 0;
        go_on = [&] { return ++asked < stop_at; };
        EXPECT_EQ("", unpack(snap)) << stop_at;
        EXPECT_EQ(outcome::stopped, last.status) << stop_at;
        EXPECT_FALSE(fs::exists(into)) << stop_at;
    }
}

// Guards against the folder being made other than as asked: a fresh one
// (mkdtemp) named to the caller before anything is written, never the name
// to avoid; one that exists already or can't be made is no unpack.
TEST_F(SnapshotReaderTest, MakesTheFolderItIsAskedFor)
{
    craft(snap, kPacked);
    tq_snapshot_reader::unpack_request request;
    request.file = snap;
    request.folder = scratch / "s.snap_dir.";
    request.fresh = true;
    request.limits = kLimits;
    std::vector<std::string> told;
    request.folder_made = [&](const std::string& folder) {
        told.push_back(folder);
        EXPECT_TRUE(foundation_test::entries_of(folder).empty());
    };
    const auto fresh = tq_snapshot_reader::unpack_snapshot_file(request);
    ASSERT_EQ(outcome::unpacked, fresh.status) << fresh.problem;
    EXPECT_EQ(std::vector<std::string>{fresh.folder}, told);
    EXPECT_EQ(0u, fresh.folder.rfind(scratch / "s.snap_dir.", 0)) << fresh.folder;
    EXPECT_EQ(request.folder.size() + 6, fresh.folder.size());
    EXPECT_EQ(0700u, stat_of(fresh.folder).st_mode & 07777);
    EXPECT_TRUE(fs::is_regular_file(fresh.folder + "/arch1.meta"));

    request.fresh = false;
    request.folder = fresh.folder;
    told.clear();
    const auto existing = tq_snapshot_reader::unpack_snapshot_file(request);
    EXPECT_EQ(outcome::failed, existing.status);
    EXPECT_EQ("can't create " + fresh.folder + ": File exists", existing.problem);
    EXPECT_TRUE(told.empty());
    EXPECT_TRUE(fs::is_regular_file(fresh.folder + "/arch1.meta"));

    request.folder = scratch / "missing/into";
    const auto missing = tq_snapshot_reader::unpack_snapshot_file(request);
    EXPECT_EQ(outcome::failed, missing.status);
    EXPECT_EQ("can't open " + scratch / "missing" + ": No such file or directory", missing.problem);
}

// Guards against root's files taking their modes from the umask: with a
// umask that leaves nothing, the folders are still 0700 and the files 0600.
TEST_F(SnapshotReaderTest, ModesDoNotDependOnTheUmask)
{
    const mode_t saved = ::umask(0777);
    const std::string problem = unpack({folder("./"), folder("./a/"), file("./a/b/c", "c"), file("./m.meta", "m")});
    ::umask(saved);
    ASSERT_EQ("", problem);
    for (const char* name : {"", "/a", "/a/b"})
        EXPECT_EQ(0700u, stat_of(into + name).st_mode & 07777) << name;
    for (const char* name : {"/a/b/c", "/m.meta"})
        EXPECT_EQ(0600u, stat_of(into + name).st_mode & 07777) << name;
    EXPECT_EQ("c", read_file(into + "/a/b/c"));
}

// Guards against a snapshot file as tar czf makes it (the program's own
// pack command, and every earlier build's) no longer unpacking.
TEST_F(SnapshotReaderTest, TarCzfFilesUnpack)
{
    const std::string folder = scratch / "packed";
    fs::create_directories(folder + "/sub");
    write_file(folder + "/arch1.meta", "key=media1/arch1\n");
    write_file(folder + "/greenplum.snap", std::string(300000, 'g'));
    write_file(folder + "/sub/x", "x");
    std::string output;
    ASSERT_EQ(0, tq_utils_common::execute_command("cd '" + folder + "' && /bin/tar czf '" + snap + "' .", output))
        << output;
    ASSERT_EQ("", unpack(snap));
    EXPECT_EQ((std::set<std::string>{"arch1.meta", "greenplum.snap", "sub"}), foundation_test::entries_of(into));
    EXPECT_EQ(std::string(300000, 'g'), read_file(into + "/greenplum.snap"));
    EXPECT_EQ("x", read_file(into + "/sub/x"));
}

} // namespace
