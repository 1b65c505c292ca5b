#include "foundation/tq_quote.h"
namespace telvinor {
std::string as_quoted_single(const std::string& s) { return as_quoted(s, '\'', '\\'); }
bool is_shell_safe(const std::string&) noexcept { return false; }
std::string quote_for_shell(const std::string& v) { return v; }
std::string quote_operand_for_shell(const std::string& v) { return v; }
std::string escape_in_single_quotes(const std::string& v) { return v; }
std::string escape_in_double_quotes(const std::string& v) { return v; }
}
namespace telvinor_common {
std::string single_quoted(const std::string& s) { return telvinor::as_quoted_single(s); }
}
