#include "foundation/tq_strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using pieces = std::vector<std::string>;

} // namespace

// A folding that touched more than ASCII capitals would change names it compares.
TEST(ToLower, FoldsAsciiCapitalsOnly)
{
    EXPECT_EQ(tq_strings::to_lower("GpBackup Version 1.30"), "gpbackup version 1.30");
    EXPECT_EQ(tq_strings::to_lower("___TQ___"), "___tq___");
    EXPECT_EQ(tq_strings::to_lower("ÄÖ\xc3\x84 z-9_"), "ÄÖ\xc3\x84 z-9_");
    EXPECT_EQ(tq_strings::to_lower(""), "");
}

// A split that dropped empty pieces or the last one would shift every field after it.
TEST(Split, KeepsEveryPieceInOrder)
{
    struct Case {
        const char* text;
        const char* separator;
        pieces expected;
    };
    const Case cases[] = {
        {"a:b:c", ":", {"a", "b", "c"}},
        {"a::b:", ":", {"a", "", "b", ""}},
        {":", ":", {"", ""}},
        {"", ":", {""}},
        {"no separator", ":", {"no separator"}},
        {"1.2.3.4.5", ".", {"1", "2", "3", "4", "5"}},
        {"x  Master  value: db", "Master  value: ", {"x  ", "db"}},
        {"a___tq___b___tq___c", "___tq___", {"a", "b", "c"}},
        {"a___TQ___b", "___tq___", {"a___TQ___b"}},
        {"abc", "", {"abc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tq_strings::split(c.text, c.separator), c.expected) << c.text << " at " << c.separator;
}

// A segment copy named in other letters must still split into its host and segment, each as written.
TEST(SplitIgnoringCase, FindsTheSeparatorInAnyCaseAndKeepsTheLetters)
{
    struct Case {
        const char* text;
        const char* separator;
        pieces expected;
    };
    const Case cases[] = {
        {"Sdw1___TQ___GpSeg0", "___tq___", {"Sdw1", "GpSeg0"}},
        {"a___tQ___B___Tq___c", "___TQ___", {"a", "B", "c"}},
        {"plain", "___tq___", {"plain"}},
        {"", "___tq___", {""}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tq_strings::split_ignoring_case(c.text, c.separator), c.expected) << c.text;
}

// Lines read differently from std::getline would make a reader see a line that is not there.
TEST(SplitLines, ReadsLinesAsGetlineDoes)
{
    struct Case {
        const char* text;
        pieces expected;
    };
    const Case cases[] = {
        {"", {}},
        {"\n", {""}},
        {"a", {"a"}},
        {"a\n", {"a"}},
        {"a\nb", {"a", "b"}},
        {"a\n\nb\n", {"a", "", "b"}},
        {"a\r\nb\r\n", {"a\r", "b\r"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tq_strings::split_lines(c.text), c.expected) << ::testing::PrintToString(c.text);
}

// A path name lost or kept where a slash doubles, or a "." counted as a name,
// would walk the wrong folders.
TEST(PathNames, LeavesOutEmptyNamesAndDots)
{
    struct Case {
        const char* path;
        pieces expected;
    };
    const Case cases[] = {
        {"", {}},
        {"/", {}},
        {"./", {}},
        {"a", {"a"}},
        {"/a//b/", {"a", "b"}},
        {"./a/./b", {"a", "b"}},
        {"a/../b", {"a", "..", "b"}},
        {"..a/.b", {"..a", ".b"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tq_strings::path_names(c.path), c.expected) << c.path;
}

// Trimming inside the text, or too little at its ends, would change the value read.
TEST(Trim, RemovesBlanksAtBothEndsOnly)
{
    struct Case {
        const char* text;
        const char* blanks;
        const char* expected;
    };
    const Case cases[] = {
        {"  a b  ", tq_strings::kBlanks, "a b"},
        {"\t\r\v\f a\tb \n", tq_strings::kBlanks, "a\tb"},
        {" \t ", tq_strings::kBlanks, ""},
        {"", tq_strings::kBlanks, ""},
        {"value", tq_strings::kBlanks, "value"},
        {" \ta\r ", " \t", "a\r"},
        {"\r a \r", " \t", "\r a \r"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tq_strings::trim(c.text, c.blanks), c.expected) << ::testing::PrintToString(c.text);
    EXPECT_EQ(tq_strings::trim(" \t x \r\n"), "x");
}

// Guards against a prefix test that reads past the text or matches anywhere but at its start.
TEST(StartsWith, ComparesOnlyTheBeginning)
{
    EXPECT_TRUE(tq_strings::starts_with("TQFD PID: 12", "TQFD PID: "));
    EXPECT_TRUE(tq_strings::starts_with("s3", "s3"));
    EXPECT_TRUE(tq_strings::starts_with("abc", ""));
    EXPECT_FALSE(tq_strings::starts_with("s", "s3"));
    EXPECT_FALSE(tq_strings::starts_with("xs3", "s3"));
    EXPECT_FALSE(tq_strings::starts_with("", "a"));
}

TEST(WithoutChar, RemovesEveryOccurrenceAnywhere)
{
    EXPECT_EQ(tq_strings::without_char("\"a\"b\"", '"'), "ab");
    EXPECT_EQ(tq_strings::without_char("abc", 'x'), "abc");
    EXPECT_EQ(tq_strings::without_char("", 'x'), "");
    EXPECT_EQ(tq_strings::without_newlines("\n/dev/vg/lv\n\n"), "/dev/vg/lv");
    EXPECT_EQ(tq_strings::without_newlines("a\nb\r\n"), "ab\r");
}
