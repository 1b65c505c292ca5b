#include "foundation/tq_quote.h"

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
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '_': case '.': case ',': case ':': case '/': case '@': case '%': case '+': case '=': case '-':
        return true;
    default:
        return false;
    }
}

} // namespace

std::string as_quoted_single(const std::string& s) { return as_quoted(s, '\'', '\\'); }

bool is_shell_safe(const std::string& value) noexcept
{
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
    if (!value.empty() && value[0] == '-')
        throw unsafe_shell_value("a value starting with '-' would be read as an option: " + value);
    return quote_for_shell(value);
}

} // namespace telvinor

namespace telvinor_common {

std::string single_quoted(const std::string& s) { return telvinor::as_quoted_single(s); }

} // namespace telvinor_common
