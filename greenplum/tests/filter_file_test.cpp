// A filter file read with gpadmin's rights: its lines as std::getline gives
// them, within a bound, and never a wait on a FIFO.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "gp_test_support.h"
#include "greenplum/tq_greenplum_filter_file.h"

namespace {

using gp_test::ScratchDir;
using tq_greenplum_filter::filter_file;
using tq_greenplum_filter::kMaxLineBytes;

// The lines, or "<too long>" / "<failed>" for the read that stopped it.
std::vector<std::string> lines_of(const std::string& path)
{
    filter_file file;
    if (file.open(path) != filter_file::opened::ok)
        return {"<not opened>"};
    std::vector<std::string> lines;
    std::string line;
    for (;;) {
        switch (file.next_line(line)) {
        case filter_file::line_read::line:
            lines.push_back(line);
            continue;
        case filter_file::line_read::end:
            return lines;
        case filter_file::line_read::too_long:
            lines.push_back("<too long>");
            return lines;
        case filter_file::line_read::failed:
            lines.push_back("<failed>");
            return lines;
        }
    }
}

// Guards against the reader splitting lines otherwise than the line reader
// it replaced (a last line without a line end, empty lines, no extra line
// after the last line end) and against a line past the bound being read.
TEST(GreenplumFilterFile, LinesAsGetlineGivesThem)
{
    ScratchDir dir;
    const std::string longest(kMaxLineBytes, 'a');
    struct Case {
        const char* name;
        std::string content;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"one line", "public\n", {"public"}},
        {"no final line end", "public\n\"Sales\"", {"public", "\"Sales\""}},
        {"empty lines", "\n\na\n", {"", "", "a"}},
        {"carriage return kept", "a\r\n", {"a\r"}},
        {"longest line", longest + "\nb\n", {longest, "b"}},
        {"line past the bound", "a\n" + longest + "a\n", {"a", "<too long>"}},
        {"lines across reads", std::string(70000, '\n'), std::vector<std::string>(70000, "")},
    };
    for (const auto& c : cases) {
        const std::string path = dir / "f";
        gp_test::write_file(path, c.content);
        ::chmod(path.c_str(), 0644);
        EXPECT_EQ(c.lines, lines_of(path)) << c.name;
    }
}

// Guards against root's rights reading a file that gpadmin can't, and
// against a FIFO or a folder being waited on or read as an empty list.
TEST(GreenplumFilterFile, OpensOnlyPlainFilesGpadminCanRead)
{
    ScratchDir dir;
    const std::string secret = dir / "secret";
    gp_test::write_file(secret, "public\n");
    ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
    filter_file root_only;
    EXPECT_EQ(filter_file::opened::failed, root_only.open(secret));
    EXPECT_EQ(EACCES, root_only.error());

    const std::string fifo = dir / "fifo";
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0666));
    const auto start = std::chrono::steady_clock::now();
    filter_file pipe;
    EXPECT_EQ(filter_file::opened::not_regular, pipe.open(fifo));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    filter_file folder;
    EXPECT_EQ(filter_file::opened::not_regular, folder.open(dir.path()));
    filter_file missing;
    EXPECT_EQ(filter_file::opened::failed, missing.open(dir / "missing"));
    EXPECT_EQ(ENOENT, missing.error());
    // Root's own rights are back afterwards.
    EXPECT_EQ("public\n", gp_test::read_file(secret));
}

} // namespace
