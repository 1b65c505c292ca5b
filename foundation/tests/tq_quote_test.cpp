#include "foundation/tq_quote.h"

#include <gtest/gtest.h>

#include <vector>

#include "foundation/tq_utils_common.h"

using telvinor::quote_for_shell;

namespace {

const std::vector<std::string> kHostileValues = {
    "it's",      "''",         "'",      "\"",       "a b",   "  lead and trail  ", "a\tb",
    "$HOME",     "${PATH}",    "$(id)",  "`id`",     "\\",    "\\'",                "a\\nb",
    "a;b",       "a && b",     "a|b",    "a>b<c",    "*",     "?",                  "[ab]",
    "~",         "~root",      "{a,b}",  "#x",       "!x",    "&",                  "ÄÖ € 日本",
    "-n",        "--help",     "-",      "",         "%s%n",  "\x01\x7f",           "a'b\"c$d`e\\f",
};

// Runs the command through a real /bin/sh and returns what it printed.
std::string run_sh(const std::string& command)
{
    std::string output;
    EXPECT_EQ(tq_utils_common::execute_command(command, output), 0) << command;
    return output;
}

} // namespace

// Guards against ordinary values changing in command texts (they must stay byte-identical).
TEST(QuoteForShell, SafeValuesStayVerbatim)
{
    for (const std::string v : {"gpadmin", "/opt/telvinor/log/x.log", "host-1.example:5432", "a@b%c+d=e,f_g"}) {
        EXPECT_TRUE(telvinor::is_shell_safe(v)) << v;
        EXPECT_EQ(quote_for_shell(v), v);
        EXPECT_EQ(telvinor::quote_operand_for_shell(v), v);
    }
    EXPECT_FALSE(telvinor::is_shell_safe(""));
    EXPECT_FALSE(telvinor::is_shell_safe("-x"));
    EXPECT_EQ(quote_for_shell(""), "''");
    EXPECT_EQ(quote_for_shell("-x"), "'-x'");
    EXPECT_EQ(quote_for_shell("it's"), "'it'\\''s'");
}

// Guards against values that no quoting can carry, or that a tool would read as an option.
TEST(QuoteForShell, RefusesLineBreaksNulAndOptions)
{
    const std::string with_nul("a\0b", 3);
    for (const std::string& v : {std::string("a\nb"), with_nul}) {
        EXPECT_THROW(quote_for_shell(v), telvinor::unsafe_shell_value);
        EXPECT_THROW(telvinor::escape_in_single_quotes(v), telvinor::unsafe_shell_value);
        EXPECT_THROW(telvinor::escape_in_double_quotes(v), telvinor::unsafe_shell_value);
    }
    EXPECT_THROW(telvinor::quote_operand_for_shell("-rf"), telvinor::unsafe_shell_value);
    EXPECT_THROW(telvinor::quote_operand_for_shell("--"), telvinor::unsafe_shell_value);
}

// Guards against injection or mangling: every hostile value arrives byte-identical at 1, 2 and 3 shell levels.
TEST(QuoteForShell, HostileValuesSurviveNestedShells)
{
    for (const auto& value : kHostileValues) {
        std::string command = "printf %s " + quote_for_shell(value);
        for (int level = 1; level <= 3; ++level) {
            EXPECT_EQ(run_sh(command), value) << "level " << level << ": " << command;
            command = "/bin/sh -c " + quote_for_shell(command);
        }
    }
}

// Guards against quotes that a command text already has being ended by the value.
TEST(QuoteForShell, EscapesInsideExistingQuotes)
{
    for (const auto& value : kHostileValues) {
        const std::string single = "printf %s '" + telvinor::escape_in_single_quotes(value) + "'";
        EXPECT_EQ(run_sh(single), value) << single;
        const std::string dbl = "printf %s \"" + telvinor::escape_in_double_quotes(value) + "\"";
        EXPECT_EQ(run_sh(dbl), value) << dbl;
        // The already-quoted form nested inside an outer shell.
        EXPECT_EQ(run_sh("/bin/sh -c " + quote_for_shell(single)), value) << single;
    }
}

// Guards against message quoting forms drifting from std::quoted.
TEST(QuotedForms, MessageQuoting)
{
    EXPECT_EQ(telvinor_common::single_quoted("it's"), "'it\\'s'");
    EXPECT_EQ(telvinor_common::single_quoted("a\\b"), "'a\\\\b'");
    EXPECT_EQ(telvinor::as_quoted_single(""), "''");
    EXPECT_EQ(telvinor::as_quoted(std::string("a\"b\\c")), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(telvinor::as_quoted(std::string("x|y"), '|', '%'), "|x%|y|");
    EXPECT_EQ(telvinor::make_quoted_std(std::wstring(L"w"), L'\'', L'\\'), L"'w'");
    // Paths in messages as boost::filesystem writes them.
    EXPECT_EQ(telvinor::path_text("/var/lock/a b"), "\"/var/lock/a b\"");
    EXPECT_EQ(telvinor::path_text("/x/\"q\"&r"), "\"/x/&\"q&\"&&r\"");
}

// Guards against a value that forges a log line of its own (a line break and
// a time stamp after it) or sends escape sequences to a terminal, and
// against valid text being mangled on its way into a message.
TEST(PrintableForms, ControlAndInvalidBytesAreEscaped)
{
    struct Case {
        std::string text;
        std::string printable;
    };
    const std::vector<Case> cases = {
        {"plain value-1_/a.b", "plain value-1_/a.b"},
        {"", ""},
        {"a\nb", "a\\x0ab"},
        {"a\r\n[2026-01-01 00:00:00] Info: forged", "a\\x0d\\x0a[2026-01-01 00:00:00] Info: forged"},
        {"tab\there", "tab\\x09here"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[2J\x7f", "\\x1b[2J\\x7f"},
        {"Grüße, 東京 😀", "Grüße, 東京 😀"},
        {"\xff\xc3", "\\xff\\xc3"},
        {"\xc3(", "\\xc3("},
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},  // a UTF-16 surrogate is no UTF-8
        {"\xc0\xaf", "\\xc0\\xaf"},           // an overlong form neither
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.printable, telvinor::printable(c.text)) << c.printable;
}

// Guards against a value with a control character passing for one that can
// go into a command line.
TEST(PrintableForms, ControlCharacterTest)
{
    for (const std::string& v : {std::string("a\nb"), std::string("a\rb"), std::string("a\tb"), std::string("\x1b"),
                                std::string("\x7f"), std::string("a\0", 2)})
        EXPECT_TRUE(telvinor::has_control_character(v)) << telvinor::printable(v);
    for (const std::string v : {"", "media1", "a b'c\"$(x)", "Grüße 東京", "\x80\xff"})
        EXPECT_FALSE(telvinor::has_control_character(v)) << telvinor::printable(v);
}

// Guards against a value from a file of megabytes going whole into a
// message, and against a shown value that forges a line or ends its quotes
// early: at most 200 bytes are shown, the cut is marked after the quotes,
// and the quote character, backslashes and unprintable bytes are escaped.
TEST(PrintableForms, ShownValuesAreEscapedAndCut)
{
    const std::string cut = std::string(telvinor::kShownValueBytes, 'x');
    std::string escaped_breaks;
    for (std::size_t i = 0; i < telvinor::kShownValueBytes; ++i)
        escaped_breaks += "\\n";
    struct Case {
        std::string value;
        char quote;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"gpseg0", '"', "\"gpseg0\""},
        {"", '\'', "''"},
        {"a\"b'c\\d", '"', "\"a\\\"b'c\\\\d\""},
        {"a\"b'c\\d", '\'', "'a\"b\\'c\\\\d'"},
        {"a\nb\tc\r\x1b\x7f\xc3\xbc", '\'', "'a\\nb\\tc\\015\\033\\177\\303\\274'"},
        {cut, '\'', "'" + cut + "'"},
        {cut + "y", '\'', "'" + cut + "'..."},
        {cut + std::string(8388000, 'y'), '"', "\"" + cut + "\"..."},
        // Escapes count after the cut, which is of the value's bytes.
        {std::string(telvinor::kShownValueBytes, '\n') + "y", '"', "\"" + escaped_breaks + "\"..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.shown, telvinor::shown_value(c.value, c.quote)) << c.shown.substr(0, 60);
    // The snapshot reader's member names are shown whole; it cuts long ones itself.
    EXPECT_EQ("\"" + cut + "y\"", telvinor::shown_value(cut + "y", '"', std::string::npos));
}

std::string repeated(const std::string& piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i)
        out += piece;
    return out;
}

// Guards against a tool's output or a command line of megabytes going whole
// into the report of a failed command, and against bytes in it that a
// terminal acts on: at most 768 bytes are shown, escapes included, the cut
// is marked, and line breaks, tabs and UTF-8 stay as they are.
TEST(PrintableForms, ShownTextsAreCutAndKeepTheirLines)
{
    const std::size_t limit = telvinor::kShownTextBytes;
    struct Case {
        const char* name;
        std::string text;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"short output", "ssh: Could not resolve hostname h\r\n\tGrüße\n",
         "ssh: Could not resolve hostname h\\x0d\n\tGrüße\n"},
        {"control bytes", std::string("a\x1b[2Jb\0c", 8), "a\\x1b[2Jb\\x00c"},
        {"at the limit", std::string(limit, 'h'), std::string(limit, 'h')},
        {"over the limit", std::string(15u << 20, 'h'), std::string(limit, 'h') + "..."},
        {"escapes count", std::string(limit, '\x01'), repeated("\\x01", limit / 4) + "..."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.shown, telvinor::shown_text(c.text)) << c.name;
    // A line break never makes a line longer than the limit.
    const std::string lines = std::string(500, 'a') + "\n" + std::string(500, 'b');
    for (const auto& line : {telvinor::shown_text(lines).substr(0, 500), telvinor::shown_text(lines).substr(501)})
        EXPECT_LE(line.size(), limit);
    EXPECT_EQ("ab...", telvinor::shown_text("abc", 2));
}

// Guards against a command line whose values from a file fill the report:
// each word is cut after 200 bytes like a value, and the whole after 768.
TEST(PrintableForms, ShownCommandsCutEachWord)
{
    const std::string cut = std::string(telvinor::kShownValueBytes, 'h');
    EXPECT_EQ("runuser -l gpadmin -c \"ssh sdw1 'test -d /data/op/arch1'\"",
              telvinor::shown_command("runuser -l gpadmin -c \"ssh sdw1 'test -d /data/op/arch1'\""));
    EXPECT_EQ("runuser -l gpadmin -c \"ssh " + cut + "... 'test -d /x'\"",
              telvinor::shown_command("runuser -l gpadmin -c \"ssh " + cut + std::string(15u << 20, 'h') +
                                      " 'test -d /x'\""));
    // shown_words bounds the values alone.
    const std::string tqfd = "/opt/telvinor/bin/tqfd -a sha2 -2  -b 16384 -d /data/op 2>&1";
    EXPECT_EQ(tqfd, telvinor::shown_words(tqfd));
    EXPECT_EQ("tqfd -d " + cut + "... 2>&1", telvinor::shown_words("tqfd -d " + cut + std::string(4000, 'h') + " 2>&1"));
    std::string many;
    for (int i = 0; i < 1000; ++i)
        many += " " + cut;
    const std::string shown = telvinor::shown_command("rsync" + many);
    EXPECT_EQ(telvinor::kShownTextBytes + 3, shown.size());
    EXPECT_EQ("...", shown.substr(shown.size() - 3));
}
