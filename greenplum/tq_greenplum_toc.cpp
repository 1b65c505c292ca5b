// What a backup holds, read from the table of contents that gpbackup writes
// beside its metadata file (gpbackup_<timestamp>_toc.yaml): the schemas and
// relations of "predataentries", the tables of "dataentries", and the schema
// every entry of a section of entries belongs to.
//
// gpbackup writes the file with go-yaml in block style: each top-level key
// at the start of a line, each entry of a list as "- key: value" with its
// further keys indented below it, scalars plain, single-quoted ('' for a
// quote) or double-quoted (backslash escapes), long ones folded over
// indented lines. Names are quoted as quote_ident quotes them.

#include "greenplum/tq_greenplum_toc.h"

#include <cctype>
#include <istream>
#include <map>
#include <streambuf>
#include <string>
#include <vector>

#include "foundation/tq_strings.h"

namespace {

// gpbackup folds long scalars over lines of about 80 characters: a line
// longer than this is not of its making, and is refused rather than held.
constexpr std::size_t kMaxLineBytes = 1024 * 1024;

// What read_line gives back. line means a line was read, even a last one with no newline. end
// means nothing was left. too_long means a line went past kMaxLineBytes, and the caller then reads
// nothing more.
enum class line_read { line, end, too_long };

// As std::getline, up to kMaxLineBytes: a longer line stops the reading.
line_read read_line(std::istream& in, std::string& line)
{
    line.clear();
    // Reads straight from the stream buffer, so the stream's own state flags are neither consulted
    // nor set. A stream with no buffer reads as empty.
    std::streambuf* const buffer = in.rdbuf();
    if (buffer == nullptr)
        return line_read::end;
    // Tells a last line with no newline apart from the end of input: "ab" then end of input gives
    // a line, while end of input alone gives end.
    bool any = false;
    for (;;) {
        const int c = buffer->sbumpc();
        if (c == std::char_traits<char>::eof())
            return any ? line_read::line : line_read::end;
        if (c == '\n')
            return line_read::line;
        // Checked before the byte is appended, so a line of exactly kMaxLineBytes bytes still
        // passes when a newline or the end follows it; only one byte more refuses it.
        if (line.size() == kMaxLineBytes)
            return line_read::too_long;
        line += static_cast<char>(c);
        any = true;
    }
}

// Counts leading blanks only, not tabs. An empty line, or one of blanks alone, gives its full
// length, which callers take to mean the line is blank.
std::size_t indent_of(const std::string& line)
{
    const std::size_t first = line.find_first_not_of(' ');
    return first == std::string::npos ? line.size() : first;
}

// Accepts a key of letters, digits and underscores, then ':' and then either the line's end or a
// blank. The value is everything after that blank, untrimmed. "a: b" gives key a and value b, "a:"
// gives an empty value, and "a:b" and "a b: c" are refused.
[[nodiscard]] bool is_key_line(const std::string& text, std::string& key, std::string& value)
{
    std::size_t end = 0;
    while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
        ++end;
    if (end == 0 || end >= text.size() || text[end] != ':')
        return false;
    if (end + 1 < text.size() && text[end + 1] != ' ')
        return false;
    key = text.substr(0, end);
    value = end + 2 <= text.size() ? text.substr(end + 2) : std::string();
    return true;
}

// Chooses one to four bytes by the code point's range: 0xA0 gives C2 A0, and 0x2028 gives E2 80
// A8.
void append_utf8(std::string& out, unsigned long code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// YAML's white space: blanks and tabs.
std::string trim(const std::string& text)
{
    return tq_strings::trim(text, " \t");
}

// An odd run of trailing backslashes means the last one escapes the line break. With two, the pair
// is one literal backslash; with one or three, the break is escaped.
bool ends_in_escape(const std::string& line)
{
    std::size_t backslashes = 0;
    for (auto it = line.rbegin(); it != line.rend() && *it == '\\'; ++it)
        ++backslashes;
    return backslashes % 2 == 1;
}

// Joins the lines of a folded scalar: a line break is a blank, an empty line
// a line end; in a double-quoted scalar an escaped line break is nothing.
std::string fold(const std::vector<std::string>& lines, bool double_quoted)
{
    std::string out;
    // Set when the previous line ended in an escaped break. The next line is then appended with no
    // blank, and an empty next line adds nothing.
    bool joined_without_blank = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // The first line is taken as given, because the caller trimmed it. Later lines lose their
        // indentation and their trailing blanks.
        std::string line = i == 0 ? lines[i] : trim(lines[i]);
        if (i > 0 && !joined_without_blank) {
            if (line.empty()) {
                out += '\n';
                continue;
            }
            // No blank goes after a line end made by an empty line: "a", "", "b" fold to "a\nb",
            // while "a", "b" fold to "a b".
            if (!out.empty() && out.back() != '\n')
                out += ' ';
        }
        joined_without_blank = double_quoted && ends_in_escape(line);
        if (joined_without_blank)
            line.pop_back();
        out += line;
    }
    return out;
}

// Replaces each backslash escape with its character. An unknown escape keeps the character after
// the backslash, and a lone backslash at the very end stays as it is.
std::string decode_double_quoted(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        std::size_t digits = 0;
        switch (c) {
        case '0': out += '\0'; break;
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        // A backslash followed by a real tab also stands for a tab.
        case 't': case '\t': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'v': out += '\v'; break;
        case 'f': out += '\f'; break;
        case 'r': out += '\r'; break;
        case 'e': out += '\x1b'; break;
        case 'N': append_utf8(out, 0x85); break;
        case '_': append_utf8(out, 0xA0); break;
        case 'L': append_utf8(out, 0x2028); break;
        case 'P': append_utf8(out, 0x2029); break;
        case 'x': digits = 2; break;
        case 'u': digits = 4; break;
        case 'U': digits = 8; break;
        default: out += c; break;  // '"', '\\', '/', ' '
        }
        // A hex escape with too few digits, or digits that are not hex, loses its backslash and
        // letter and leaves the digits as text: "\x4G" gives "4G".
        if (digits > 0) {
            const std::string hex = text.substr(i + 1, digits);
            if (hex.size() == digits && hex.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) {
                const unsigned long code = std::stoul(hex, nullptr, 16);
                if (c == 'x')
                    out += static_cast<char>(code);
                else
                    append_utf8(out, code);
                i += digits;
            }
        }
    }
    return out;
}

// The value of a scalar written over `lines` (its first line without the key).
std::string scalar_of(const std::vector<std::string>& lines)
{
    if (lines.empty())
        return std::string();
    // Trimmed before folding, so that a quote opening the value is the first character.
    const std::string first = trim(lines.front());
    std::vector<std::string> all = lines;
    all.front() = first;
    if (!first.empty() && first.front() == '\'') {
        const std::string text = fold(all, false);
        std::string out;
        // Starts after the opening quote and stops at the first quote that is not doubled. A
        // doubled quote stands for one, anything after the closing quote is dropped, and with no
        // closing quote the rest is taken.
        for (std::size_t i = 1; i < text.size(); ++i) {
            if (text[i] == '\'') {
                if (i + 1 < text.size() && text[i + 1] == '\'') {
                    out += '\'';
                    ++i;
                    continue;
                }
                break;
            }
            out += text[i];
        }
        return out;
    }
    if (!first.empty() && first.front() == '"') {
        const std::string text = fold(all, true);
        // Steps over each escaped character to find the closing quote. With no closing quote, end
        // can pass the size by one, and then everything after the opening quote is decoded.
        std::size_t end = 1;
        while (end < text.size() && text[end] != '"')
            end += text[end] == '\\' ? 2 : 1;
        return decode_double_quoted(text.substr(1, end > text.size() ? text.size() - 1 : end - 1));
    }
    // trim takes off only blanks and tabs, so a line end made by a trailing empty line stays in a
    // plain value.
    return trim(fold(all, false));
}

// quote_ident's form back to the name: "a""b" is a"b, a plain name stays.
std::string unquoted_identifier(const std::string& name)
{
    // Only a name that both starts and ends with a double quote is unquoted. Inside it, each
    // doubled quote becomes one, and a name of one quote alone stays as it is.
    if (name.size() < 2 || name.front() != '"' || name.back() != '"')
        return name;
    std::string out;
    for (std::size_t i = 1; i + 1 < name.size(); ++i) {
        out += name[i];
        if (name[i] == '"' && i + 2 < name.size() && name[i + 1] == '"')
            ++i;
    }
    return out;
}

// The top-level sections whose list items are read as entries; every line of any other section is
// passed over.
bool is_entry_section(const std::string& section)
{
    return section == "globalentries" || section == "predataentries" || section == "postdataentries" ||
           section == "statisticsentries" || section == "dataentries";
}

// The predataentries object types that count as relations.
bool is_relation_type(const std::string& type)
{
    return type == "TABLE" || type == "VIEW" || type == "MATERIALIZED VIEW" || type == "SEQUENCE" ||
           type == "FOREIGN TABLE" || type == "EXTERNAL TABLE";
}

// Fed one line at a time, it tracks the current section, the indent of that section's items, and
// the entry and field being gathered. An entry reaches found_ only when the next item, the next
// section or finish() closes it.
class toc_reader {
public:
    explicit toc_reader(tq_greenplum_parse::toc_objects& found) : found_(found) {}

    void line(const std::string& raw)
    {
        std::string text = raw;
        // Drops the carriage return of a CRLF line end before indentation and keys are judged.
        if (!text.empty() && text.back() == '\r')
            text.pop_back();
        const std::size_t indent = indent_of(text);
        if (indent == text.size()) {
            // A blank line inside a field's value is kept as an empty line, which fold turns into
            // a line end.
            if (!field_.empty())
                value_lines_.push_back(std::string());
            return;
        }
        const std::string rest = text.substr(indent);
        // A line at column 0 that is not a list item ends the open entry and starts a section. A
        // line that is not a key line starts an unnamed section that is skipped. The item indent
        // is forgotten, so the new section's first item sets it again.
        if (indent == 0 && rest.compare(0, 1, "-") != 0) {
            end_entry();
            std::string key;
            std::string value;
            section_ = is_key_line(rest, key, value) ? key : std::string();
            item_indent_ = std::string::npos;
            return;
        }
        if (!is_entry_section(section_))
            return;
        const bool item = rest == "-" || rest.compare(0, 2, "- ") == 0;
        // The first item of a section fixes item_indent_. Only items at that indent start a new
        // entry.
        if (item && (item_indent_ == std::string::npos || indent == item_indent_)) {
            end_entry();
            item_indent_ = indent;
            in_entry_ = true;
            // The text after "- " is the entry's first field; a bare "-" gives none.
            field_line(rest.size() > 2 ? rest.substr(2) : std::string());
            return;
        }
        if (!in_entry_)
            return;
        // Fields sit two columns to the right of the dash, where "- key: value" puts the first
        // one: a dash at column 2 means fields at column 4.
        if (indent == item_indent_ + 2 && !item) {
            field_line(rest);
            return;
        }
        // Deeper: a folded scalar goes on, a nested list (tier) is not needed.
        if (indent > item_indent_ + 2 && !field_.empty())
            value_lines_.push_back(rest);
        else if (item)
            end_field();
    }

    void finish() { end_entry(); }

private:
    // When the text is not a key line, no field stays open, and deeper lines are dropped until the
    // next field.
    void field_line(const std::string& text)
    {
        end_field();
        std::string key;
        std::string value;
        if (!is_key_line(text, key, value))
            return;
        field_ = key;
        value_lines_.assign(1, value);
    }

    void end_field()
    {
        // A later field with the same key replaces the earlier one in entry_.
        if (!field_.empty())
            entry_[field_] = scalar_of(value_lines_);
        field_.clear();
        value_lines_.clear();
    }

    void end_entry()
    {
        end_field();
        if (in_entry_) {
            // operator[] inserts an empty value for a missing key. An entry without a schema is
            // therefore left out of entry_schemas, but a dataentries entry is still recorded as a
            // relation under an empty schema.
            const std::string schema = unquoted_identifier(entry_["schema"]);
            const std::string name = unquoted_identifier(entry_["name"]);
            if (!schema.empty())
                found_.entry_schemas.insert(schema);
            // A reference into entry_, used before entry_ is cleared below.
            const std::string& type = entry_["objecttype"];
            // Every dataentries entry counts as a relation, whatever its objecttype.
            if (section_ == "dataentries")
                found_.relations.insert({schema, name});
            else if (section_ == "predataentries" && type == "SCHEMA")
                found_.schemas.insert(name);
            else if (section_ == "predataentries" && is_relation_type(type))
                found_.relations.insert({schema, name});
        }
        entry_.clear();
        in_entry_ = false;
    }

    tq_greenplum_parse::toc_objects& found_;
    std::string section_;
    // npos until the current section's first item is seen.
    std::size_t item_indent_ = std::string::npos;
    // Whether an entry is open; the lines before a section's first item are ignored.
    bool in_entry_ = false;
    std::map<std::string, std::string> entry_;
    std::string field_;
    // The lines of the open field's scalar; the first is the text after its key.
    std::vector<std::string> value_lines_;
};

} // namespace

namespace tq_greenplum_parse {

bool toc_objects_of(std::istream& yaml, toc_objects& found)
{
    // found is cleared first. On false it holds what the earlier lines gave, without the entry
    // that was still open, since finish() is not reached.
    found = toc_objects();
    toc_reader reader(found);
    std::string line;
    for (;;) {
        const line_read read = read_line(yaml, line);
        if (read == line_read::too_long)
            return false;
        if (read == line_read::end)
            break;
        reader.line(line);
    }
    reader.finish();
    return true;
}

bool toc_objects::holds_schema(const std::string& schema) const
{
    return schemas.count(schema) != 0 || entry_schemas.count(schema) != 0;
}

bool toc_objects::holds_relation(const std::string& schema, const std::string& name) const
{
    // An exact match on the unquoted pair, with case included.
    return relations.count({schema, name}) != 0;
}

// Only the first top-level databasename counts. Its value goes on over the lines that follow while
// they are empty or start with a blank, and the first other line ends the scan.
bool config_database_name_of(std::istream& yaml, std::string& name)
{
    std::string line;
    std::vector<std::string> value_lines;
    bool in_value = false;
    for (;;) {
        const line_read read = read_line(yaml, line);
        if (read == line_read::too_long)
            return false;
        if (read == line_read::end)
            break;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (in_value) {
            // A folded scalar goes on over indented (or empty) lines.
            if (line.empty() || line.front() == ' ') {
                value_lines.push_back(line);
                continue;
            }
            break;
        }
        std::string key;
        std::string value;
        // Only a key at column 0 counts, so an indented databasename inside a nested map is passed
        // over.
        if (indent_of(line) == 0 && is_key_line(line, key, value) && key == "databasename") {
            value_lines.assign(1, value);
            in_value = true;
        }
    }
    if (!in_value)
        return false;
    // Trailing blank lines are dropped first; otherwise each one would fold into a line end kept
    // in the name.
    while (!value_lines.empty() && trim(value_lines.back()).empty())
        value_lines.pop_back();
    name = scalar_of(value_lines);
    return true;
}

} // namespace tq_greenplum_parse
