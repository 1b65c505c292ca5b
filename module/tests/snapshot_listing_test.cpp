// The check of a snapshot file's members, fed listings as tar prints them.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "module/tq_snapshot_listing.h"

namespace {

using tq_snapshot_listing::listed_member;
using tq_snapshot_listing::listing_check;
using tq_snapshot_listing::snapshot_limits;

// A snapshot file as close_backup packs it.
const std::string kPacked =
    "drwxr-xr-x 0/0               0 2024-01-02 03:04 \"./\"\n"
    "-rw-r--r-- 0/0              24 2024-01-02 03:04 \"./arch1.meta\"\n"
    "-rw-r--r-- 0/0             190 2024-01-02 03:04 \"./greenplum.snap\"\n"
    "-rw-r--r-- 0/0           41230 2024-01-02 03:04 \"./gpbackup_20240102030405_toc.yaml\"\n"
    "-rw-r--r-- 0/0            1022 2024-01-02 03:04 \"./gpbackup_20240102030405_config.yaml\"\n";

std::string check_all(const std::string& listing, const snapshot_limits& limits = tq_snapshot_listing::kSnapshotLimits)
{
    listing_check check(limits);
    check.feed(listing.data(), listing.size());
    return check.finish();
}

// Guards against a line read into the wrong fields: the type, the size and
// the name as tar lists them, whatever the date column looks like.
TEST(SnapshotListing, LinesAreReadIntoTheirFields)
{
    struct Case {
        const char* name;
        std::string line;
        char type;
        std::uintmax_t size;
        std::string member;
    };
    const std::vector<Case> cases = {
        {"plain file", "-rw-r--r-- 0/0              24 2024-01-02 03:04 \"./arch1.meta\"", '-', 24, "./arch1.meta"},
        {"folder", "drwxr-xr-x 0/0               0 2024-01-02 03:04 \"./sub/\"", 'd', 0, "./sub/"},
        {"padded date", "-rw-r--r-- 0/0 3 1970-01-01 00:00    \"./ sp\"", '-', 3, "./ sp"},
        {"time past the calendar", "-rw-r--r-- 0/0 3 4611686018427387904 \"./big\"", '-', 3, "./big"},
        {"escapes", "-rw-r--r-- 0/0 1 2024-01-02 03:04 \"./new\\nline \\\"q\\\" \\\\\"", '-', 1,
         "./new\\nline \\\"q\\\" \\\\"},
        {"largest size", "-rw-r--r-- 0/0 18446744073709551615 2024-01-02 03:04 \"./x\"", '-',
         18446744073709551615u, "./x"},
        {"symbolic link", "lrwxrwxrwx 0/0 0 2024-01-02 03:04 \"./link\" -> \"/etc/passwd\"", 'l', 0, "./link"},
        {"hard link", "hrw-r--r-- 0/0 0 2024-01-02 03:04 \"./hard\" link to \"./a\"", 'h', 0, "./hard"},
        {"device", "crw-r--r-- 0/0 1,3 2024-01-02 03:04 \"./null\"", 'c', 0, "./null"},
    };
    for (const auto& c : cases) {
        listed_member member;
        ASSERT_TRUE(tq_snapshot_listing::parse_listing_line(c.line, member)) << c.name;
        EXPECT_EQ(c.type, member.type) << c.name;
        EXPECT_EQ(c.size, member.size) << c.name;
        EXPECT_EQ(c.member, member.name) << c.name;
    }
}

// Guards against a line that is not a member's being taken for one: tar's
// complaints, a size that is not a number, a name without its end, text
// after a plain file's name.
TEST(SnapshotListing, LinesThatAreNotMembersAreNotRead)
{
    const std::vector<std::string> lines = {
        "",
        "gzip: stdin: not in gzip format",
        "tar: Child returned status 1",
        "-rw-r--r-- 0/0 3x 2024-01-02 03:04 \"./a\"",
        "-rw-r--r-- 0/0 18446744073709551616 2024-01-02 03:04 \"./a\"",
        "-rw-r--r-- 0/0 3 2024-01-02 03:04 \"./a",
        "-rw-r--r-- 0/0 3 2024-01-02 03:04 \"./a\\\"",
        "-rw-r--r-- 0/0 3 2024-01-02 03:04 \"./a\" -> \"b\"",
        "-rw-r--r-- 0/0 3 \"./a\"",
        "-rw-r--r- 0/0 3 2024-01-02 03:04 \"./a\"",
    };
    for (const auto& line : lines) {
        listed_member member;
        EXPECT_FALSE(tq_snapshot_listing::parse_listing_line(line, member)) << line;
    }
}

// Guards against root unpacking what a snapshot file never holds: links
// and devices, names outside the folder, a member or members larger than a
// snapshot's, or thousands of files; and against refusing a real one.
TEST(SnapshotListing, MembersBeyondASnapshotAreRefused)
{
    const std::string date = " 2024-01-02 03:04 ";
    const auto file = [&](const std::string& name, std::uintmax_t size) {
        return "-rw-r--r-- 0/0 " + std::to_string(size) + date + "\"" + name + "\"\n";
    };
    std::string thousand_and_one;
    for (int i = 0; i < 1001; ++i)
        thousand_and_one += file("./f" + std::to_string(i), 0);
    std::string thousand = "drwxr-xr-x 0/0 0" + date + "\"./\"\n";
    for (int i = 0; i < 999; ++i)
        thousand += file("./f" + std::to_string(i), 0);
    const std::uintmax_t mib = 1024 * 1024;

    struct Case {
        const char* name;
        std::string listing;
        std::string problem;  // empty: it may be unpacked
    };
    const std::vector<Case> cases = {
        {"as packed", kPacked, ""},
        {"empty", "", ""},
        {"names with dots", file("./x..meta", 1) + file("./..x", 1) + file("./a/...", 1), ""},
        {"members as large as allowed", file("./a", 256 * mib) + file("./b", 256 * mib), ""},
        {"a thousand members", thousand, ""},
        {"symbolic link", kPacked + "lrwxrwxrwx 0/0 0" + date + "\"./greenplum.snap\" -> \"/etc/shadow\"\n",
         "its member \"./greenplum.snap\" is not a plain file or folder (type 'l')"},
        {"hard link", "hrw-r--r-- 0/0 0" + date + "\"./b.meta\" link to \"./a.meta\"\n" + kPacked,
         "its member \"./b.meta\" is not a plain file or folder (type 'h')"},
        {"character device", "crw-r--r-- 0/0 1,3" + date + "\"./null\"\n",
         "its member \"./null\" is not a plain file or folder (type 'c')"},
        {"block device", "brw-rw---- 0/6 8,0" + date + "\"./sda\"\n",
         "its member \"./sda\" is not a plain file or folder (type 'b')"},
        {"fifo", "prw-r--r-- 0/0 0" + date + "\"./fifo\"\n",
         "its member \"./fifo\" is not a plain file or folder (type 'p')"},
        {"volume label", "Vrw-r--r-- 0/0 0" + date + "\"./vol\"--Volume Header--\n",
         "its member \"./vol\" is not a plain file or folder (type 'V')"},
        {"absolute name", file("/etc/cron.d/x", 5), "its member \"/etc/cron.d/x\" has an absolute name"},
        {"leading ..", file("../x.meta", 5), "its member \"../x.meta\" has a '..' component"},
        {".. inside", file("./a/../../x", 5), "its member \"./a/../../x\" has a '..' component"},
        {".. at the end", "drwxr-xr-x 0/0 0" + date + "\"./a/..\"\n", "its member \"./a/..\" has a '..' component"},
        {"member too large", kPacked + file("./big.yaml", 256 * mib + 1),
         "its member \"./big.yaml\" holds 268435457 bytes, more than the 268435456 a member may hold"},
        {"members too large together", file("./a", 200 * mib) + file("./b", 200 * mib) + file("./c", 112 * mib + 1),
         "its members hold more than the 536870912 bytes a snapshot file may hold"},
        {"more than a thousand members", thousand_and_one, "it has more than 1000 members"},
        {"a line that is not a member", kPacked + "tar: Unexpected EOF in archive\n",
         "a line of its listing can't be read: tar: Unexpected EOF in archive"},
        {"the first problem", file("/abs", 1) + file("../up", 1), "its member \"/abs\" has an absolute name"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.problem, check_all(c.listing)) << c.name;
}

// Guards against a check that depends on how the listing arrives: pieces of
// any size, a last line without its line end, a line longer than any name.
TEST(SnapshotListing, ListingInPieces)
{
    const std::string listing = kPacked + "lrwxrwxrwx 0/0 0 2024-01-02 03:04 \"./l\" -> \"/\"";
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(4096)}) {
        listing_check check;
        for (std::size_t at = 0; at < listing.size(); at += piece)
            check.feed(listing.data() + at, std::min(piece, listing.size() - at));
        EXPECT_EQ("its member \"./l\" is not a plain file or folder (type 'l')", check.finish()) << piece;
    }
    const std::string long_line = "-rw-r--r-- 0/0 1 2024-01-02 03:04 \"./" + std::string(40000, 'a') + "\"\n";
    EXPECT_EQ("a line of its listing is longer than 32768 characters", check_all(long_line));
    const snapshot_limits small{10, 15, 3};
    EXPECT_EQ("its members hold more than the 15 bytes a snapshot file may hold",
              check_all("-rw-r--r-- 0/0 10 d t \"a\"\n-rw-r--r-- 0/0 6 d t \"b\"\n", small));
}

} // namespace
