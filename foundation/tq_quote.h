#pragma once
// Quoted forms of names and paths, for messages and for shell command lines.

#include <boost/filesystem/path.hpp>

#include <cstddef>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <string>

namespace telvinor {

template <class CharT, class Traits, class Alloc>
std::basic_string<CharT, Traits, Alloc> make_quoted_std(const std::basic_string<CharT, Traits, Alloc>& s,
                                                        CharT delim, CharT escape)
{
    std::basic_ostringstream<CharT, Traits, Alloc> out;
    out << std::quoted(s, delim, escape);
    return out.str();
}

template <class CharT, class Traits, class Alloc>
std::basic_string<CharT, Traits, Alloc> as_quoted(const std::basic_string<CharT, Traits, Alloc>& s,
                                                  CharT delim = CharT('"'), CharT escape = CharT('\\'))
{
    return make_quoted_std(s, delim, escape);
}

std::string as_quoted_single(const std::string& s);

// A value refused for a shell command line (newline, NUL, or a leading '-'
// where a tool would read it as an option).
class unsafe_shell_value : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

// True for a non-empty value made only of ASCII letters, digits and
// "_ . , : / @ % + = -" that does not start with '-': such a value goes into a
// command line verbatim.
bool is_shell_safe(const std::string& value) noexcept;

// The value for one shell word: verbatim when is_shell_safe, otherwise
// single-quoted ("'" written as "'\''"). Throws unsafe_shell_value for a value
// holding a newline or NUL. An empty value gives ''.
std::string quote_for_shell(const std::string& value);

// quote_for_shell under the short name that long command lines use.
inline std::string q(const std::string& value) { return quote_for_shell(value); }

// As quote_for_shell, and also refuses a value starting with '-': for operands
// that a tool would otherwise read as an option (host names, database names).
std::string quote_operand_for_shell(const std::string& value);

// For a value placed between single quotes that the command text already has
// ("cd '" + dir + "'"): each "'" becomes "'\''". Throws unsafe_shell_value
// for a newline or NUL.
std::string escape_in_single_quotes(const std::string& value);

// For a value placed between double quotes that the command text already has:
// a backslash before '"', '\\', '$' and '`'. Throws unsafe_shell_value for a
// newline or NUL.
std::string escape_in_double_quotes(const std::string& value);

// The path as boost::filesystem writes it to a stream, for messages: in
// double quotes, with '"' and '&' escaped by '&'.
std::string path_text(const boost::filesystem::path& path);

// The text as it may go into a log message: control bytes (line breaks
// included) and bytes that are not UTF-8 become \xHH, so that no value can
// start a log line of its own or reach a terminal raw.
std::string printable(const std::string& text);

// True when the text holds an ASCII control character (0x00-0x1F, 0x7F).
bool has_control_character(const std::string& text) noexcept;

// The most of a value from outside (a file, an archive) that a message
// quotes, in bytes: a record's field can be megabytes long.
inline constexpr std::size_t kShownValueBytes = 200;

// A value from outside as a message shows it: between `quote` characters,
// with C escapes for that quote, backslashes and bytes that are not
// printable ASCII. A value longer than `limit` bytes is cut there, and
// "..." follows the closing quote.
std::string shown_value(const std::string& value, char quote = '"', std::size_t limit = kShownValueBytes);

// The most of a text from outside (a tool's output, a command line that
// carries values from a file) that a message shows after its own words,
// in bytes: with a signature and those words, a line stays under 1,000.
inline constexpr std::size_t kShownTextBytes = 768;

// A text from outside as a message shows it where the system's texts put
// it bare ("Command output: <output>"): at most `limit` bytes, then "...";
// line breaks and tabs stay, other control bytes and bytes that are not
// UTF-8 become \xHH as printable() writes them. A line of the text is then
// never longer than `limit`.
std::string shown_text(const std::string& text, std::size_t limit = kShownTextBytes);

// A command line with each word (a run without blanks) cut after
// kShownValueBytes like a value, "..." marking the cut: the values inside
// it bounded, its own words and blanks as they are.
std::string shown_words(const std::string& command);

// A command line as a message shows it: shown_words, then the whole as
// shown_text.
std::string shown_command(const std::string& command);

} // namespace telvinor

namespace telvinor_common {
std::string single_quoted(const std::string& s);
} // namespace telvinor_common
