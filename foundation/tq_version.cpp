/*
 * Builds Version's text forms through the header's stream operator, decides which versions may
 * follow one another, and fills the two version_current strings at static initialization.
 */
#include "foundation/tq_version.h"

namespace telvinor {

std::string Version::to_string() const { return std_string_from<char>(*this); }

std::wstring Version::to_wstring() const { return std_string_from<wchar_t>(*this); }

bool Version::is_accessible_from(const Version& other) const
{
    // From 2.1.0, 2.1.1, 2.2.0 and 3.0.0 qualify, but 2.1.2 and 2.2.1 do not.
    if (major == other.major && minor == other.minor)
        return patch == other.patch || patch - other.patch == 1U;
    if (major == other.major && minor - other.minor == 1U)
        return patch == 0;
    if (major - other.major == 1U)
        return minor == 0 && patch == 0;
    return false;
}

const std::string version_current_string = std_string_from<char>(version_current);
const std::wstring version_current_wstring = std_string_from<wchar_t>(version_current);

} // namespace telvinor
