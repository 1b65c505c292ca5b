// Filter files: allowed combinations, the line patterns, and the split of a
// table line into schema and table.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "gp_test_support.h"

namespace {

using gp_test::LogCapture;
using gp_test::Module;
using gp_test::ScratchDir;

// Guards against a combination that gpbackup refuses (or that filters the
// wrong objects) getting through, and against a missing file.
TEST(GreenplumFilters, CombinationTable)
{
    ScratchDir dir;
    for (const char* name : {"es", "et", "is", "it"})
        gp_test::write_file(dir / name, "x\n");
    // Each string is one key:path pair as the parameter string takes it; the cases below join two
    // of them with a comma.
    const std::string es = "exclude_schema_file:" + dir.path() + "/es";
    const std::string et = "exclude_table_file:" + dir.path() + "/et";
    const std::string is = "include_schema_file:" + dir.path() + "/is";
    const std::string it = "include_table_file:" + dir.path() + "/it";
    // One combination: `ok` is what check_filtering_settings must return, and `message` is the
    // single line expected at the level that outcome logs.
    struct Case {
        std::string params;
        bool ok;
        std::string message;  // the Error, or the Info when ok
    };
    // Only one key alone, or include_schema_file with exclude_table_file, passes. In a refusal the
    // message names the pair in its own fixed order, not in the order given: "it,is" and "es,is"
    // both name include_schema_file first. A folder in place of the file is reported as a path
    // that does not exist.
    const std::vector<Case> cases = {
        {"", true, ""},
        {es, true, "The following filtering setting(s) will be enabled: 'exclude_schema_file'"},
        {et, true, "The following filtering setting(s) will be enabled: 'exclude_table_file'"},
        {is, true, "The following filtering setting(s) will be enabled: 'include_schema_file'"},
        {it, true, "The following filtering setting(s) will be enabled: 'include_table_file'"},
        {is + "," + et, true,
         "The following filtering setting(s) will be enabled: 'include_schema_file' 'exclude_table_file'"},
        {es + "," + it, false,
         "You cannot combine 'exclude_schema_file' option with any table filtering options such as "
         "'include_table_file'"},
        {es + "," + is, false, "You cannot combine 'include_schema_file' option with 'exclude_schema_file' option"},
        {it + "," + is, false, "You cannot combine 'include_schema_file' option with 'include_table_file' option"},
        {es + "," + et, false, "You cannot combine 'exclude_table_file' option with 'exclude_schema_file' option"},
        {it + "," + et, false, "You cannot combine 'exclude_table_file' option with 'include_table_file' option"},
        {"include_table_file:" + dir.path(), false,
         "Specified path '" + dir.path() + "' for parameter 'include_table_file' does not exist"},
        {"exclude_table_file:" + dir.path() + "/missing", false,
         "Specified path '" + dir.path() + "/missing' for parameter 'exclude_table_file' does not exist"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        // A fresh module per case, so no parsed setting or filtering flag carries over from the
        // case before.
        Module module(Module::backup_options(c.params));
        // Parsing must run first: check_filtering_settings works on what parce_param_string read
        // from module_params.
        module.parce_param_string();
        EXPECT_EQ(module.check_filtering_settings(), c.ok) << c.params;
        // The flag is set only when the check passes and some key was given. An empty string
        // passes but leaves filtering false.
        EXPECT_EQ(module.current().filtering, c.ok && !c.params.empty()) << c.params;
        if (c.ok) {
            EXPECT_TRUE(log.messages("Error").empty()) << c.params;
            // A pass logs exactly one Info naming the enabled keys. Empty parameters log none.
            EXPECT_EQ(log.messages("Info"), c.message.empty() ? std::vector<std::string>{}
                                                        : std::vector<std::string>{c.message})
                << c.params;
        } else {
            // A refusal logs exactly that one Error and nothing else at Error level.
            EXPECT_EQ(log.messages("Error"), std::vector<std::string>{c.message}) << c.params;
        }
    }
}

// Guards against the line patterns accepting or refusing other lines than
// they did (the value is the whole match).
TEST(GreenplumFilters, LineGrammar)
{
    struct Case {
        const char* key;
        std::string line;
        bool match;
        std::string value;
    };
    // Unquoted names take only lowercase letters, digits and underscores, so "Sales" and "pub lic"
    // fail. Double quotes admit capitals and blanks. The match may sit inside a longer line ("x
    // \"A b\" y" yields "\"A b\""). A table line needs exactly one dot between two names.
    const std::vector<Case> cases = {
        {"exclude_schema_file", "public", true, "public"},
        {"include_schema_file", "s_1", true, "s_1"},
        {"include_schema_file", "", false, ""},
        {"include_schema_file", "Sales", false, ""},
        {"include_schema_file", "\"Sales\"", true, "\"Sales\""},
        {"include_schema_file", "x \"A b\" y", true, "\"A b\""},
        {"include_schema_file", "pub lic", false, ""},
        {"include_table_file", "public.t1", true, "public.t1"},
        {"include_table_file", "\"Sales\".\"Order Items\"", true, "\"Sales\".\"Order Items\""},
        {"exclude_table_file", "public.\"my tab\"", true, "public.\"my tab\""},
        {"exclude_table_file", "\"a b\".c_d", true, "\"a b\".c_d"},
        {"exclude_table_file", "a.b.c", false, ""},
        {"exclude_table_file", "public", false, ""},
        {"exclude_table_file", "", false, ""},
        {"exclude_table_file", "Public.t", false, ""},
    };
    for (const auto& c : cases) {
        std::string value;
        // The key picks the pattern; on a match, value receives the whole matched text, quotes
        // included.
        EXPECT_EQ(get_filtering_value(c.line, get_regex_for_filtering_setting(c.key), value), c.match)
            << c.key << " " << c.line;
        // On a miss, value is not checked, so whatever it holds then is not relied on.
        if (c.match) {
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

// Guards against a quoted name holding a dot or a blank being cut in the
// wrong place, and against quotes reaching the lookup.
TEST(GreenplumFilters, TableValueSplit)
{
    struct Case {
        std::string value;
        bool ok;
        std::string schema;
        std::string table;
    };
    // Surrounding quotes are stripped, and a doubled quote inside them becomes one
    // ("\"q\"\"uote\".t" gives q"uote). A dot inside quotes does not split. An empty quoted name,
    // a line without a dot and a stray quote are refused.
    const std::vector<Case> cases = {
        {"public.t1", true, "public", "t1"},
        {"\"Sales\".\"Order Items\"", true, "Sales", "Order Items"},
        {"public.\"my tab\"", true, "public", "my tab"},
        {"\"a b\".\"c d\"", true, "a b", "c d"},
        {"\"a.b\".c", true, "a.b", "c"},
        {"s.\"x.y\"", true, "s", "x.y"},
        {"\"q\"\"uote\".t", true, "q\"uote", "t"},
        {"\"\".t", false, "", ""},
        {"nodot", false, "", ""},
        {"\"a\"b\".c", false, "", ""},
    };
    for (const auto& c : cases) {
        LogCapture log;
        std::string schema;
        std::string table;
        EXPECT_EQ(get_table_info(c.value, schema, table), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(schema, c.schema) << c.value;
            EXPECT_EQ(table, c.table) << c.value;
        } else {
            // Each refusal logs exactly one Error, whatever the reason.
            EXPECT_EQ(log.messages("Error").size(), 1u) << c.value;
        }
    }
}

// Guards against quotes reaching the schema lookup and against a lookup that
// ignores the separator of the table set.
TEST(GreenplumFilters, Lookups)
{
    // Captured before any lookup, since the Debug lines of all the calls are compared at the end.
    LogCapture log;
    const std::set<std::string> schemas = {"public", "Sales"};
    EXPECT_TRUE(does_schema_exist("public", schemas));
    // Quotes are stripped before the lookup, so "\"Sales\"" finds Sales. The match is
    // case-sensitive, so "sales" below does not.
    EXPECT_TRUE(does_schema_exist("\"Sales\"", schemas));
    EXPECT_FALSE(does_schema_exist("sales", schemas));
    EXPECT_FALSE(does_schema_exist("\"\"", schemas));
    // Table keys are schema and table joined by "##SEP##", so "Sales" with "Order Items" looks up
    // "Sales##SEP##Order Items".
    const std::set<std::string> tables = {"Sales##SEP##Order Items", "public##SEP##t1"};
    EXPECT_TRUE(does_table_exist("Sales", "Order Items", tables));
    EXPECT_FALSE(does_table_exist("public", "t2", tables));
    EXPECT_FALSE(does_table_exist("Sales##SEP##Order", "Items", std::set<std::string>{}));
    // Only hits log a Debug line, prefixed with the function's full signature: here two schemas
    // and one table. Misses add nothing.
    EXPECT_EQ(log.messages("Debug"),
              (std::vector<std::string>{
                  "bool does_schema_exist(std::__cxx11::string, const std::set<std::__cxx11::basic_string<char> >&): "
                  "schema 'public' exists in db",
                  "bool does_schema_exist(std::__cxx11::string, const std::set<std::__cxx11::basic_string<char> >&): "
                  "schema 'Sales' exists in db",
                  "bool does_table_exist(const string&, const string&, const "
                  "std::set<std::__cxx11::basic_string<char> >&): table 'Sales##SEP##Order Items' exists in db"}));
}

} // namespace

namespace {

// Guards against a filter file that vanished after the existence check being
// read as an empty list (nothing filtered) instead of failing the road.
TEST(GreenplumFilters, UnopenableFileFailsTheContentCheck)
{
    // "gone" is never created in it, so the path passes no existence check and fails at open.
    ScratchDir dir;
    for (const char* key : {"exclude_schema_file", "include_table_file"}) {
        LogCapture log;
        Module module(Module::backup_options(""));
        const std::string path = dir / "gone";
        // Called directly, skipping the existence check, for one schema key and one table key. An
        // unopenable file must make the check return false rather than yield an empty list.
        EXPECT_FALSE(module.check_filtering_file_content(key, path)) << key;
        // The Error carries the path and the errno text, here ENOENT's "No such file or
        // directory".
        EXPECT_EQ(log.messages("Error"),
                  std::vector<std::string>{"bool TqModuleGreenPlum::check_filtering_file_content(const string&, const "
                                           "string&) const: Can't open " +
                                           path + " file. Errno: No such file or directory"})
            << key;
    }
}

} // namespace
