#pragma once
// The version triple of the module framework.

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

namespace telvinor {

struct Version {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t patch;

    std::string to_string() const;
    std::wstring to_wstring() const;
    // True when this version can be reached from `other`: the same version,
    // the next patch, or the first release of the next minor or major version.
    bool is_accessible_from(const Version& other) const;
};

inline constexpr Version version_current{2, 1, 0};
inline constexpr Version version_unknown{0, 0, 0};
extern const std::string version_current_string;
extern const std::wstring version_current_wstring;

template <class CharT, class Traits>
std::basic_ostream<CharT, Traits>& operator<<(std::basic_ostream<CharT, Traits>& out, const Version& v)
{
    out << v.major << CharT('.') << v.minor << CharT('.') << v.patch;
    return out;
}

template <class CharT>
std::basic_string<CharT> std_string_from(const Version& v)
{
    std::basic_ostringstream<CharT> out;
    out << v;
    return out.str();
}

} // namespace telvinor
