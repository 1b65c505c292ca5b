/*
 * Implements the shared string helpers. split and split_ignoring_case use one cutter: it searches
 * a haystack of the same length but copies the pieces out of the original text, so matching on
 * lowered letters still returns the text's own letters. path_names and split_lines filter split's
 * pieces.
 */
#include "foundation/tq_strings.h"

#include <algorithm>
#include <cctype>
#include <utility>

namespace tq_strings {

namespace {

// Cuts `text` at the places where `separator` stands in `haystack`, a text
// of the same length (the text itself, or its folded form).
std::vector<std::string> split_at(const std::string& text, const std::string& haystack, const std::string& separator)
{
    // An empty separator would be found at `start` every time and never move on, so the loop would
    // not end.
    if (separator.empty())
        return {text};
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = haystack.find(separator, start);
        if (at == std::string::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, at - start));
        // Example: "a,,b" with "," cuts at 1 giving "a", then at 2 giving "", then returns "b".
        start = at + separator.size();
    }
}

} // namespace

std::string to_lower(std::string text)
{
    // The lambda takes unsigned char so that bytes above 127 never reach std::tolower as negative
    // values.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::vector<std::string> split(const std::string& text, const std::string& separator)
{
    return split_at(text, text, separator);
}

std::vector<std::string> split_ignoring_case(const std::string& text, const std::string& separator)
{
    return split_at(text, to_lower(text), to_lower(separator));
}

std::vector<std::string> path_names(const std::string& path)
{
    std::vector<std::string> names;
    for (auto& name : split(path, "/")) {
        if (!name.empty() && name != ".")
            names.push_back(std::move(name));
    }
    return names;
}

std::vector<std::string> split_lines(const std::string& text)
{
    std::vector<std::string> lines = split(text, "\n");
    // split always returns at least one piece, so back() is safe. "a\n" gives {"a"} and "" gives
    // none.
    if (lines.back().empty())
        lines.pop_back();
    return lines;
}

std::string trim(const std::string& text, const char* blanks)
{
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    const std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

bool starts_with(const std::string& text, const std::string& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

std::string without_char(std::string text, char c)
{
    text.erase(std::remove(text.begin(), text.end(), c), text.end());
    return text;
}

std::string without_newlines(std::string text)
{
    return without_char(std::move(text), '\n');
}

} // namespace tq_strings
