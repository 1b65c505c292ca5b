#include "foundation/tq_version.h"
namespace telvinor {
std::string Version::to_string() const { return std_string_from<char>(*this); }
std::wstring Version::to_wstring() const { return std_string_from<wchar_t>(*this); }
bool Version::is_accessible_from(const Version&) const { return false; }
const std::string version_current_string = version_current.to_string();
const std::wstring version_current_wstring = version_current.to_wstring();
}
