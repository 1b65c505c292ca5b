#pragma once
// Small string helpers shared by every library: letter case, splitting and
// trimming. Letter case is ASCII only, as the C locale has it.

#include <string>
#include <vector>

namespace tq_strings {

// The blanks that trim() removes unless told otherwise.
constexpr const char* kBlanks = " \t\n\r\v\f";

// The text with every ASCII capital letter made small.
std::string to_lower(std::string text);

// The pieces between the occurrences of separator, in order; empty pieces
// are kept, so a text without the separator is one piece and an empty text
// one empty piece. An empty separator gives the whole text as one piece.
std::vector<std::string> split(const std::string& text, const std::string& separator);

// As split, with the separator found in any ASCII letter case; the pieces
// keep the text's own letters.
std::vector<std::string> split_ignoring_case(const std::string& text, const std::string& separator);

// The names of a path, in order, without the empty ones and "." that
// doubled, leading and trailing slashes and "./" give.
std::vector<std::string> path_names(const std::string& path);

// The lines of a text as std::getline reads them: the pieces between line
// ends, without an empty piece after a final line end ("" gives none).
std::vector<std::string> split_lines(const std::string& text);

// True when the text begins with prefix (an empty prefix begins every text).
bool starts_with(const std::string& text, const std::string& prefix);

// The text with every occurrence of c removed.
std::string without_char(std::string text, char c);

// The text with every newline removed.
std::string without_newlines(std::string text);

// The text without the characters of `blanks` at either end.
std::string trim(const std::string& text, const char* blanks = kBlanks);

} // namespace tq_strings
