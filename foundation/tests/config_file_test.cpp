#include "foundation/config_file.h"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "foundation/tests/test_support.h"

using foundation_test::read_file;
using foundation_test::ScratchDir;
using foundation_test::write_file;
using tq_config::ConfigFile;

namespace {

std::vector<std::string> written_forms(const ConfigFile& file)
{
    std::vector<std::string> lines;
    for (const auto& entity : file)
        lines.push_back(entity->get());
    return lines;
}

} // namespace

// Guards against lines not being trimmed, blank lines kept, or inner blanks of a value lost.
TEST(ConfigFile, NormalisesTheFourLineExample)
{
    ScratchDir dir;
    write_file(dir / "c.conf", "#x\n\n  name   some value  \nflag\n");
    ConfigFile file(dir / "c.conf");

    EXPECT_EQ(written_forms(file), (std::vector<std::string>{"#x", "name some value", "flag "}));
    EXPECT_EQ(file["name"], "some value");
    EXPECT_EQ(file["flag"], "");
    auto first = *file.begin();
    EXPECT_EQ(first->getType(), tq_config::CommentEntity);
    EXPECT_EQ(static_cast<const tq_config::Comment&>(*first).getPure(), "x");

    ASSERT_TRUE(file.save(dir / "out.conf"));
    EXPECT_EQ(read_file(dir / "out.conf"), "#x\nname some value\nflag \n");
}

// Guards against a file already in normal form changing on a load/save round trip.
TEST(ConfigFile, RoundTripIsByteIdentical)
{
    ScratchDir dir;
    const std::string text = "# Logging level\nlog_level Info\n#  two blanks\nlist a,b c\t d\nempty \n";
    write_file(dir / "in.conf", text);
    ConfigFile file(dir / "in.conf");
    ASSERT_TRUE(file.save(dir / "out.conf"));
    EXPECT_EQ(read_file(dir / "out.conf"), text);
}

// Guards against a repeated name adding a second entry or moving to the later position.
TEST(ConfigFile, RepeatedNameKeepsFirstPositionAndLastValue)
{
    ScratchDir dir;
    write_file(dir / "c.conf", "a 1\nb 2\na 3\n");
    ConfigFile file(dir / "c.conf");
    EXPECT_EQ(written_forms(file), (std::vector<std::string>{"a 3", "b 2"}));
}

// Guards against the value's '#' being read as a trailing comment, and tabs splitting wrongly.
TEST(ConfigFile, ParsesValuesAsTheyStand)
{
    struct Case {
        std::string line;
        std::string name;
        std::string value;
    };
    const std::vector<Case> cases = {
        {"a b # c", "a", "b # c"},
        {"\tkey\t\tvalue with\ttab\r", "key", "value with\ttab"},
        {"k=v", "k=v", ""},
        {"x  \"quoted\"", "x", "\"quoted\""},
    };
    ScratchDir dir;
    for (const auto& c : cases) {
        write_file(dir / "c.conf", c.line + "\n");
        ConfigFile file(dir / "c.conf");
        ASSERT_TRUE(file.variableExists(c.name)) << c.line;
        EXPECT_EQ(file[c.name], c.value) << c.line;
    }
}

// Guards against comments losing the blanks after '#' and against the add/remove asymmetry being lost.
TEST(ConfigFile, CommentOperationsTakeWholeLineExceptAdd)
{
    ScratchDir dir;
    write_file(dir / "c.conf", "#  word\n");
    ConfigFile file(dir / "c.conf");
    EXPECT_TRUE(file.commentExists("#  word"));
    EXPECT_FALSE(file.commentExists("  word"));

    file.addComment("second");
    EXPECT_TRUE(file.commentExists("#second"));
    file.removeComment("second");
    EXPECT_TRUE(file.commentExists("#second"));
    file.removeComment("#second");
    EXPECT_FALSE(file.commentExists("#second"));
    file.removeComment("#absent");
    EXPECT_EQ(written_forms(file), (std::vector<std::string>{"#  word"}));
}

// Guards against a missing variable giving anything but its bare name, for lookup and removal.
TEST(ConfigFile, AbsentVariableThrowsItsName)
{
    ConfigFile file;
    try {
        (void)file["missing_name"];
        FAIL() << "no exception";
    } catch (const tq_config::VariableAbsentException& e) {
        EXPECT_STREQ(e.what(), "missing_name");
    }
    EXPECT_THROW(file.removeVariable("other"), tq_config::VariableAbsentException);
}

// Guards against a wrong text for an unopenable file (callers show it to users).
TEST(ConfigFile, UnopenableFileThrowsWithQuotedPath)
{
    try {
        ConfigFile file("/nonexistent/dir/it's.conf");
        FAIL() << "no exception";
    } catch (const tq_config::WrongConfigException& e) {
        EXPECT_STREQ(e.what(), "Can't open file '/nonexistent/dir/it\\'s.conf'");
    }
    ConfigFile file;
    EXPECT_THROW(file.load("/nonexistent/x"), tq_config::WrongConfigException);
}

// Guards against load clearing what is there or duplicating variables.
TEST(ConfigFile, LoadingTwiceDoublesCommentsOnly)
{
    ScratchDir dir;
    write_file(dir / "c.conf", "#c\nv 1\n");
    ConfigFile file;
    file.load(dir / "c.conf");
    write_file(dir / "c.conf", "#c\nv 2\n");
    file.load(dir / "c.conf");
    EXPECT_EQ(written_forms(file), (std::vector<std::string>{"#c", "v 2", "#c"}));
}

// Guards against copies sharing entities or names with the original (dangling names after it dies).
TEST(ConfigFile, CopiesAreIndependentAndInOrder)
{
    auto original = std::make_unique<ConfigFile>();
    original->addComment(" head");
    original->addVariable("a", "1");
    original->addVariable("b", "");
    ConfigFile copy(*original);
    ConfigFile assigned;
    assigned.addVariable("old", "x");
    assigned = *original;
    original->addVariable("a", "changed");
    original.reset();

    for (const ConfigFile* f : {&copy, &assigned}) {
        EXPECT_EQ(written_forms(*f), (std::vector<std::string>{"# head", "a 1", "b "}));
        EXPECT_FALSE(f->variableExists("old"));
    }
}

// Guards against edits losing the index: removed names must be re-addable at the end.
TEST(ConfigFile, EditsKeepIndexAndOrder)
{
    ConfigFile file;
    file.addVariable("a", "1");
    file.addVariable("b", "2");
    file.addVariable("a", "3");
    file.removeVariable("a");
    EXPECT_FALSE(file.variableExists("a"));
    file.addVariable("a", "4");
    EXPECT_EQ(written_forms(file), (std::vector<std::string>{"b 2", "a 4"}));
    std::ostringstream out;
    out << **file.begin();
    EXPECT_EQ(out.str(), "b 2\n");
    file.clear();
    EXPECT_EQ(file.begin(), file.end());
    EXPECT_FALSE(file.variableExists("b"));
}

// Guards against save reporting success when the data never reached the disk.
TEST(ConfigFile, SaveReportsOpenAndWriteFailures)
{
    ConfigFile file;
    file.addVariable("key", std::string(1 << 16, 'v'));
    EXPECT_FALSE(file.save("/nonexistent/dir/out.conf"));
    EXPECT_FALSE(file.save("/dev/full"));
    ScratchDir dir;
    EXPECT_TRUE(file.save(dir / "ok.conf"));
}
