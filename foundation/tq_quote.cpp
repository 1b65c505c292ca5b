/*
 * Builds quoted and escaped forms of strings for two uses. Shell command lines use is_shell_safe,
 * quote_for_shell and the escape_in_* helpers, which share refuse_line_breaks so that a newline or
 * NUL throws unsafe_shell_value before any output is built. Messages use escaped_text, which backs
 * printable and shown_text with UTF-8 checks and a byte limit. shown_words and shown_value bound
 * how much of each outside value appears.
 */
#include "foundation/tq_quote.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace telvinor {

namespace {

void refuse_line_breaks(const std::string& value)
{
    if (value.find('\n') != std::string::npos)
        throw unsafe_shell_value("a newline cannot go into a shell command line");
    if (value.find('\0') != std::string::npos)
        throw unsafe_shell_value("a NUL character cannot go into a shell command line");
}

bool is_safe_char(unsigned char c)
{
    // The whitelist of bytes that a shell passes through unchanged in an unquoted word.
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '_': case '.': case ',': case ':': case '/': case '@': case '%': case '+': case '=': case '-':
        return true;
    default:
        return false;
    }
}

// Length of the UTF-8 sequence starting at text[i], 0 when it is not valid.
std::size_t utf8_sequence_length(const std::string& text, std::size_t i)
{
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char c = byte(i);
    std::size_t n = 0;
    unsigned min = 0;
    unsigned value = 0;
    // Lead bytes 0xC0 and 0xC1 could only give overlong two-byte forms, and bytes from 0xF5 up
    // would exceed U+10FFFF, so all of them fall to the else branch.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        min = 0x80;
        value = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        min = 0x800;
        value = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        min = 0x10000;
        value = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is not valid.
    if (i + n > text.size())
        return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80)
            return 0;
        value = (value << 6) | (byte(i + k) & 0x3F);
    }
    // Rejects overlong forms, values past U+10FFFF and surrogates. For example, E0 80 80 decodes
    // to 0, which is below 0x800.
    if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
        return 0;
    return n;
}

} // namespace

std::string path_text(const boost::filesystem::path& path)
{
    std::ostringstream out;
    out << path;
    return out.str();
}

namespace {

// The text as printable() writes it, the bytes in `kept` also as they are,
// up to `limit` bytes written; `cut` tells whether some of it was left out.
std::string escaped_text(const std::string& text, const char* kept, std::size_t limit, bool& cut)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    // The minimum is taken because printable passes npos as the limit.
    out.reserve(std::min(text.size(), limit));
    cut = false;
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t n = 1;
        std::string piece;
        // The c != 0 test is needed because strchr also finds the terminating NUL of kept, which
        // would let a NUL byte through.
        if ((c >= 0x20 && c < 0x7F) || (c != 0 && std::strchr(kept, c) != nullptr)) {
            piece.assign(1, static_cast<char>(c));
        } else if (c >= 0x80 && (n = utf8_sequence_length(text, i)) != 0) {
            piece.assign(text, i, n);
        } else {
            n = 1;
            // A byte that is neither kept nor valid UTF-8 becomes one escape, such as 0x1B giving
            // "\x1b", and the byte after it is examined afresh.
            piece = {'\\', 'x', kHex[c >> 4], kHex[c & 0x0F]};
        }
        // A piece is never split: output stays within limit and never ends inside a UTF-8 sequence
        // or an escape.
        if (out.size() + piece.size() > limit) {
            cut = true;
            break;
        }
        out += piece;
        i += n;
    }
    return out;
}

} // namespace

std::string printable(const std::string& text)
{
    bool cut = false;
    return escaped_text(text, "", std::string::npos, cut);
}

std::string shown_text(const std::string& text, std::size_t limit)
{
    bool cut = false;
    std::string out = escaped_text(text, "\n\t", limit, cut);
    if (cut)
        out += "...";
    return out;
}

std::string shown_words(const std::string& command)
{
    std::string words;
    std::size_t word = 0;
    for (const char c : command) {
        // word counts the bytes since the last blank. A 205-byte word keeps 200 bytes, gets "..."
        // once at byte 201 and drops the rest. The blank itself has count 0 and is always kept.
        word = c == ' ' ? 0 : word + 1;
        if (word <= kShownValueBytes)
            words += c;
        else if (word == kShownValueBytes + 1)
            words += "...";
    }
    return words;
}

std::string shown_command(const std::string& command) { return shown_text(shown_words(command)); }

bool has_control_character(const std::string& text) noexcept
{
    for (const char ch : text) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            return true;
    }
    return false;
}

std::string shown_value(const std::string& value, char quote, std::size_t limit)
{
    const std::size_t shown = std::min(value.size(), limit);
    std::string out(1, quote);
    for (std::size_t i = 0; i < shown; ++i) {
        const char c = value[i];
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == quote || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20 || u >= 0x7f) {
            char escaped[5];
            // Bytes below 0x20 and from 0x7F up, UTF-8 bytes included, become three octal digits,
            // so 0xC3 gives "\303"; five bytes hold the backslash, the digits and the NUL.
            std::snprintf(escaped, sizeof escaped, "\\%03o", u);
            out += escaped;
        } else {
            out += c;
        }
    }
    out += quote;
    if (shown < value.size())
        out += "...";
    return out;
}

std::string as_quoted_single(const std::string& s) { return as_quoted(s, '\'', '\\'); }

bool is_shell_safe(const std::string& value) noexcept
{
    // An empty value would vanish as a word and a leading '-' could be read as an option, so both
    // are left to be quoted.
    if (value.empty() || value[0] == '-')
        return false;
    for (unsigned char c : value) {
        if (!is_safe_char(c))
            return false;
    }
    return true;
}

std::string escape_in_single_quotes(const std::string& value)
{
    refuse_line_breaks(value);
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        // Closes the quote, adds an escaped quote, and reopens, since nothing can be escaped
        // inside single quotes.
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out;
}

std::string escape_in_double_quotes(const std::string& value)
{
    refuse_line_breaks(value);
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        // These four characters are the ones the shell still interprets between double quotes.
        if (c == '"' || c == '\\' || c == '$' || c == '`')
            out += '\\';
        out += c;
    }
    return out;
}

std::string quote_for_shell(const std::string& value)
{
    refuse_line_breaks(value);
    if (is_shell_safe(value))
        return value;
    return "'" + escape_in_single_quotes(value) + "'";
}

std::string quote_operand_for_shell(const std::string& value)
{
    // Quoting cannot help here: the shell removes the quotes before the tool sees the value.
    if (!value.empty() && value[0] == '-')
        throw unsafe_shell_value("a value starting with '-' would be read as an option: " + value);
    return quote_for_shell(value);
}

} // namespace telvinor

namespace telvinor_common {

std::string single_quoted(const std::string& s) { return telvinor::as_quoted_single(s); }

} // namespace telvinor_common
