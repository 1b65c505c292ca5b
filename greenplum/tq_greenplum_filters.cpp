// Filter files: allowed combinations, existence, and the check of every line
// against the database.

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/regex.hpp>

#include "foundation/tq_file_errors.h"
#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_utils_common.h"
#include "greenplum/tq_greenplum_filter_file.h"
#include "greenplum/tq_greenplum_parsers.h"
#include "greenplum/tq_greenplum_shell.h"
#include "greenplum/tq_module_greenplum.h"

namespace {

constexpr const char* kExcludeSchema = "exclude_schema_file";
constexpr const char* kExcludeTable = "exclude_table_file";
constexpr const char* kIncludeSchema = "include_schema_file";
constexpr const char* kIncludeTable = "include_table_file";
// Field separator that get_tables tells psql to use; does_table_exist joins schema and table with
// it so its keys match those output lines.
constexpr const char* kTableSeparator = "##SEP##";

// A schema line is either one plain lowercase name filling the whole line, or, anywhere in the
// line, the text from the first double quote to the last. get_filtering_value keeps only the
// match, so blanks around a quoted name are dropped.
const char* const kSchemaPattern = "(^[a-z0-9_]+$)|(\\\".+\\\")";
// Table lines must be schema.table with each side plain or quoted; every alternative is anchored
// to the whole line.
const char* const kTablePattern =
    "(^[a-z0-9_]+\\.[a-z0-9_]+$)|(^\\\".+\\\"\\.\\\".+\\\"$)|(^[a-z0-9_]+\\.\\\".+\\\"$)|(^\\\".+\\\"\\.[a-z0-9_]+$)";

// A value of a filter file (gpadmin's, a line of up to 4 KiB) as a message
// quotes it.
std::string shown_value(const std::string& value) { return telvinor::shown_value(value, '\''); }

// True for the two schema keys; every other key is read by the table grammar.
bool is_schema_key(const std::string& key)
{
    return key == kExcludeSchema || key == kIncludeSchema;
}

// One name of a filter line: a plain name, or a double-quoted one whose inner
// quotes are doubled. False when the text is neither.
[[nodiscard]] bool unquote_name(const std::string& text, std::string& name)
{
    // A plain name is taken as it is, with no quotes to remove.
    static const boost::regex plain("[a-z0-9_]+");
    if (boost::regex_match(text, plain)) {
        name = text;
        return true;
    }
    // A quoted name needs at least one character between its quotes.
    if (text.size() < 3 || text.front() != '"' || text.back() != '"')
        return false;
    name.clear();
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (text[i] == '"') {
            // A quote is an escape only when the next character is a quote that is not the closing
            // one: "a""b" gives a"b, while a lone inner quote, as in "a"b", rejects the text.
            if (i + 2 < text.size() && text[i + 1] == '"') {
                name += '"';
                ++i;
                continue;
            }
            return false;
        }
        name += text[i];
    }
    return !name.empty();
}

// The schema a filter value names: a double-quoted value loses its quotes.
std::string schema_name_of(const std::string& value)
{
    // Values of two characters or fewer, or not wrapped in quotes, are returned unchanged.
    if (value.size() <= 2 || value.front() != '"' || value.back() != '"')
        return value;
    std::string name;
    // A quoted value that unquote_name rejects, such as one with a lone inner quote, still loses
    // only its outer quotes.
    if (!unquote_name(value, name))
        name = value.substr(1, value.size() - 2);
    return name;
}

constexpr const char* kContentCheckSig =
    "bool TqModuleGreenPlum::check_filtering_file_content(const string&, const string&) const";

// One line of a filter file read by its key's grammar: the value, and for a
// table key its schema and table. A malformed line is the file's own error,
// reported as the content check reports it, whichever check reads the file.
[[nodiscard]] bool read_filtering_line(const std::string& key, const std::string& path, unsigned n,
                                       const std::string& line, const boost::regex& pattern, std::string& value,
                                       std::string& schema, std::string& table)
{
    // Logs under the content check's signature even when called from
    // check_filtering_file_in_backup.
    if (!get_filtering_value(line, pattern, value)) {
        TqLogStream(TqLogLvl::Error) << kContentCheckSig << ": Filtering file '" << path << "' for parameter '"
                                     << key << "' has incorrect value at line " << n << "." << std::endl;
        return false;
    }
    // For a schema key, schema and table are left as the caller passed them.
    if (is_schema_key(key))
        return true;
    if (!get_table_info(value, schema, table)) {
        TqLogStream(TqLogLvl::Error) << kContentCheckSig << ": Can't parse " << shown_value(value) << " value for '"
                                     << key << "' parameter in '" << path << "' file at line " << n << "."
                                     << std::endl;
        return false;
    }
    return true;
}

void log_not_a_filtering_file(const std::string& key, const std::string& path)
{
    TqLogStream(TqLogLvl::Error) << "Specified path '" << path << "' for parameter '" << key << "' does not exist"
                                 << std::endl;
}

// Opened with gpadmin's rights; anything but a plain file is refused as the
// existence check refuses it, without waiting on it.
[[nodiscard]] bool open_filtering_file(const std::string& key, const std::string& path,
                                       tq_greenplum_filter::filter_file& file)
{
    using opened = tq_greenplum_filter::filter_file::opened;
    // A FIFO, device or directory gets the same "does not exist" message that
    // check_filtering_file_existence gives.
    switch (file.open(path)) {
    case opened::ok:
        return true;
    case opened::not_regular:
        log_not_a_filtering_file(key, path);
        return false;
    case opened::failed:
        break;
    }
    TqLogStream(TqLogLvl::Error) << kContentCheckSig << ": Can't open " << path
                                 << " file. Errno: " << std::strerror(file.error()) << std::endl;
    return false;
}

// The next line of an open filter file: true with the line, false at the end
// or on a failure, which `failed` tells and which is logged. A line longer
// than any name is an incorrect value.
[[nodiscard]] bool next_filtering_line(const std::string& key, const std::string& path, unsigned n,
                                       tq_greenplum_filter::filter_file& file, std::string& line, bool& failed)
{
    using line_read = tq_greenplum_filter::filter_file::line_read;
    // failed starts true so that only line and end clear it; too_long and a read error both stop
    // the caller's loop with failed still set.
    failed = true;
    switch (file.next_line(line)) {
    case line_read::line:
        failed = false;
        return true;
    case line_read::end:
        failed = false;
        return false;
    case line_read::too_long:
        TqLogStream(TqLogLvl::Error) << kContentCheckSig << ": Filtering file '" << path << "' for parameter '"
                                     << key << "' has incorrect value at line " << n << "." << std::endl;
        return false;
    case line_read::failed:
        break;
    }
    TqLogStream(TqLogLvl::Error) << kContentCheckSig << ": Can't read " << path
                                 << " file. Errno: " << std::strerror(file.error()) << std::endl;
    return false;
}

// Quotes the database name as a shell operand and wraps the command with runuser_double_quoted. A
// value that cannot be quoted, or a command exiting non-zero, gives an empty set after logging, so
// every later lookup in that set misses.
std::set<std::string> query_names(const char* sig, const std::string& query_command, const std::string& db)
{
    std::string command;
    try {
        command = tq_greenplum_shell::runuser_double_quoted(query_command + telvinor::quote_operand_for_shell(db));
    } catch (const telvinor::unsafe_shell_value& e) {
        tq_greenplum_shell::log_unsafe_value(sig, e);
        return {};
    }
    std::string output;
    if (tq_utils_common::execute_command(command, output) != 0) {
        TqLogStream(TqLogLvl::Error) << sig << ": can't connect to the database '" << db << "'"
                                     << telvinor::shown_text(output) << std::endl;
        return {};
    }
    std::set<std::string> names;
    // Each output line is one name; for get_tables it is schema, separator and table.
    for (const auto& line : tq_greenplum_parse::lines_of(output)) {
        if (!line.empty())
            names.insert(line);
    }
    return names;
}

} // namespace

// Takes the four filter keys in a fixed order and rejects some combinations: exclude_schema_file
// with include_table_file, include_schema_file with any earlier key, and exclude_table_file with
// anything but include_schema_file. For example, include_schema_file plus exclude_table_file gives
// accepted = {include_schema_file, exclude_table_file}, while include_table_file plus
// exclude_table_file fails because accepted.back() is include_table_file. Each file's existence is
// checked as its key is accepted.
bool TqModuleGreenPlum::check_filtering_settings()
{
    std::vector<std::string> accepted;
    if (!gp_conf.exclude_schema_file.empty()) {
        if (!check_filtering_file_existence(kExcludeSchema, gp_conf.exclude_schema_file))
            return false;
        accepted.push_back(kExcludeSchema);
    }
    if (!gp_conf.include_table_file.empty()) {
        if (!accepted.empty()) {
            TqLogStream(TqLogLvl::Error) << "You cannot combine 'exclude_schema_file' option with any table "
                                            "filtering options such as 'include_table_file'"
                                         << std::endl;
            return false;
        }
        if (!check_filtering_file_existence(kIncludeTable, gp_conf.include_table_file))
            return false;
        accepted.push_back(kIncludeTable);
    }
    if (!gp_conf.include_schema_file.empty()) {
        if (!accepted.empty()) {
            TqLogStream(TqLogLvl::Error) << "You cannot combine 'include_schema_file' option with '"
                                         << accepted.back() << "' option" << std::endl;
            return false;
        }
        if (!check_filtering_file_existence(kIncludeSchema, gp_conf.include_schema_file))
            return false;
        accepted.push_back(kIncludeSchema);
    }
    if (!gp_conf.exclude_table_file.empty()) {
        // Only accepted.back() is checked: by this point accepted holds at most one key, since the
        // steps above reject any second one.
        if (!accepted.empty() && accepted.back() != kIncludeSchema) {
            TqLogStream(TqLogLvl::Error) << "You cannot combine 'exclude_table_file' option with '"
                                         << accepted.back() << "' option" << std::endl;
            return false;
        }
        if (!check_filtering_file_existence(kExcludeTable, gp_conf.exclude_table_file))
            return false;
        accepted.push_back(kExcludeTable);
    }
    // Filtering is marked in the current metadata only when at least one key was set and every
    // check passed.
    if (!accepted.empty()) {
        current_metadata.filtering = true;
        TqLogStream info(TqLogLvl::Info);
        info << "The following filtering setting(s) will be enabled:";
        for (const auto& key : accepted)
            info << " '" << key << "'";
        info << std::endl;
    }
    return true;
}

bool check_filtering_file_existence(const std::string& key, const std::string& path)
{
    constexpr const char* kSig = "bool check_filtering_file_existence(const string&, const string&)";
    try {
        // The results are copied out of the rights' block so that logging happens only after
        // root's ids are back; the log file is opened by name.
        bool regular = false;
        bool rights_taken = false;
        int rights_error = 0;
        {
            // What gpadmin can't see is no filter file of its tools.
            tq_greenplum_filter::gpadmin_file_rights rights;
            rights_taken = rights.active();
            rights_error = rights.error();
            if (rights_taken)
                regular = boost::filesystem::is_regular_file(path);
        }
        if (!rights_taken) {
            TqLogStream(TqLogLvl::Error) << kSig << ":filesystem_error: "
                                         << tq_file_errors::filesystem_error_text("can't take gpadmin's rights", path,
                                                                                  rights_error)
                                         << std::endl;
            return false;
        }
        if (!regular) {
            log_not_a_filtering_file(key, path);
            return false;
        }
        return true;
    } catch (const boost::filesystem::filesystem_error& e) {
        TqLogStream(TqLogLvl::Error) << kSig << ":filesystem_error: " << e.what() << std::endl;
        return false;
    }
}

// A new regex is compiled on every call; schema keys get kSchemaPattern and every other key gets
// the table pattern.
boost::regex get_regex_for_filtering_setting(const std::string& key)
{
    return boost::regex(is_schema_key(key) ? kSchemaPattern : kTablePattern);
}

// Searches rather than matches, so value is only the matched part of the line; the anchored
// alternatives still require the whole line to match.
bool get_filtering_value(const std::string& line, const boost::regex& pattern, std::string& value)
{
    boost::smatch match;
    if (!boost::regex_search(line, match, pattern))
        return false;
    value = match.str(0);
    return true;
}

// Splits at the first "." outside double quotes, so a quoted name may hold
// dots and blanks; each part is a plain or a quoted name.
bool get_table_info(const std::string& value, std::string& schema, std::string& table)
{
    constexpr const char* kSig = "bool get_table_info(const string&, std::__cxx11::string&, std::__cxx11::string&)";
    // Each quote flips the quoted state, so a doubled quote inside a name flips it twice and
    // leaves it unchanged; "a.b".c splits at index 5 into "a.b" and c.
    bool quoted = false;
    std::size_t dot = std::string::npos;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '"')
            quoted = !quoted;
        else if (value[i] == '.' && !quoted) {
            dot = i;
            break;
        }
    }
    // A value with no unquoted dot, or with one at either end, has no schema or no table.
    if (dot == std::string::npos || dot == 0 || dot + 1 == value.size()) {
        TqLogStream(TqLogLvl::Error) << kSig << ": Can't parse ' " << shown_value(value) << " value into tokens"
                                     << std::endl;
        return false;
    }
    std::string schema_name;
    std::string table_name;
    // Both halves are unquoted, so schema and table are compared as bare names.
    if (!unquote_name(value.substr(0, dot), schema_name) || !unquote_name(value.substr(dot + 1), table_name)) {
        TqLogStream(TqLogLvl::Error) << kSig << ": Wrong number of tokens after parsing " << shown_value(value)
                                     << " value" << std::endl;
        return false;
    }
    schema = schema_name;
    table = table_name;
    return true;
}

std::set<std::string> get_schemas(const std::string& db)
{
    constexpr const char* kSig = "std::set<std::__cxx11::basic_string<char> > get_schemas(const string&)";
    // -tA prints bare rows with no alignment, one schema name per line.
    return query_names(kSig, "psql -tAc \"SELECT nspname FROM pg_namespace;\" -d ", db);
}

std::set<std::string> get_tables(const std::string& db)
{
    constexpr const char* kSig = "std::set<std::__cxx11::basic_string<char> > get_tables(const string&)";
    // Rows come as schema, the ##SEP## separator, then table, the same form does_table_exist
    // builds.
    return query_names(
        kSig, "psql -tA -F \"##SEP##\" -c \"SELECT schemaname, tablename FROM pg_catalog.pg_tables\" -d ", db);
}

bool does_schema_exist(std::string value, const std::set<std::string>& schemas)
{
    constexpr const char* kSig =
        "bool does_schema_exist(std::__cxx11::string, const std::set<std::__cxx11::basic_string<char> >&)";
    // The value is taken by copy so it can be replaced by its unquoted name before the lookup.
    value = schema_name_of(value);
    if (schemas.count(value) == 0)
        return false;
    TqLogStream(TqLogLvl::Debug) << kSig << ": schema '" << value << "' exists in db" << std::endl;
    return true;
}

bool does_table_exist(const std::string& schema, const std::string& table, const std::set<std::string>& tables)
{
    constexpr const char* kSig =
        "bool does_table_exist(const string&, const string&, const std::set<std::__cxx11::basic_string<char> >&)";
    const std::string key = schema + kTableSeparator + table;
    if (tables.count(key) == 0)
        return false;
    TqLogStream(TqLogLvl::Debug) << kSig << ": table '" << key << "' exists in db" << std::endl;
    return true;
}

bool TqModuleGreenPlum::check_filtering_file_content(const std::string& key, const std::string& path) const
{
    constexpr const char* kSig = kContentCheckSig;
    // The file is opened before the database is queried, so a missing file is reported without
    // running psql.
    const boost::regex pattern = get_regex_for_filtering_setting(key);
    tq_greenplum_filter::filter_file file;
    if (!open_filtering_file(key, path, file))
        return false;
    // Backup and replica creation check the source database named in the options and fail on the
    // first missing name. Other operations check the database recorded in the reference metadata,
    // only warn, and go on to the next line.
    const bool backup_mode = options_.operation == op_backup || options_.operation == op_create_replica;
    const std::string& db = backup_mode ? options_.resource : reference_metadata.dbname;
    const bool schema_key = is_schema_key(key);
    const std::set<std::string> names = schema_key ? get_schemas(db) : get_tables(db);

    std::string line;
    bool failed = false;
    // n counts lines from 1 for the messages; the loop ends at end of file or on a failure, and
    // failed tells the two apart for the return value.
    for (unsigned n = 1; next_filtering_line(key, path, n, file, line, failed); ++n) {
        const std::string where = "Filtering file '" + path + "' for parameter '" + key + "'";
        std::string value;
        std::string schema;
        std::string table;
        // A malformed line fails the whole check in every mode.
        if (!read_filtering_line(key, path, n, line, pattern, value, schema, table))
            return false;
        const bool exists = schema_key ? does_schema_exist(value, names) : does_table_exist(schema, table, names);
        if (exists)
            continue;
        const std::string text = where + " has " + (schema_key ? "schema" : "table") + " at line " +
                                 std::to_string(n) + " that does not exist in database or database is unavailable.";
        if (backup_mode) {
            TqLogStream(TqLogLvl::Error) << kSig << ": " << text << std::endl;
            return false;
        }
        TqLogStream(TqLogLvl::Warning) << text << std::endl;
    }
    return !failed;
}

// Checks each line against the backup's table of contents instead of a database; any name the
// backup does not hold fails at once, whatever the operation.
bool TqModuleGreenPlum::check_filtering_file_in_backup(const char* sig, const std::string& key,
                                                       const std::string& path,
                                                       const tq_greenplum_parse::toc_objects& toc) const
{
    const boost::regex pattern = get_regex_for_filtering_setting(key);
    tq_greenplum_filter::filter_file file;
    if (!open_filtering_file(key, path, file))
        return false;
    const bool schema_key = is_schema_key(key);
    std::string line;
    bool failed = false;
    for (unsigned n = 1; next_filtering_line(key, path, n, file, line, failed); ++n) {
        const std::string named = " named at line " + std::to_string(n) + " of '" + path + "' (" + key + ")";
        std::string value;
        std::string schema;
        std::string table;
        if (!read_filtering_line(key, path, n, line, pattern, value, schema, table))
            return false;
        if (schema_key) {
            // Schema names are unquoted the same way as in the database check before the lookup.
            const std::string name = schema_name_of(value);
            if (!toc.holds_schema(name)) {
                TqLogStream(TqLogLvl::Error) << sig << ": the backup does not hold the schema " << shown_value(name)
                                             << named << std::endl;
                return false;
            }
            continue;
        }
        if (!toc.holds_relation(schema, table)) {
            TqLogStream(TqLogLvl::Error) << sig << ": the backup does not hold the table "
                                         << shown_value(schema + "." + table) << named << std::endl;
            return false;
        }
    }
    // True only when the file was read to its end and every name was found.
    return !failed;
}
