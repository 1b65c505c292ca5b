/*
 * Implements the name-only path helpers declared in the header. Several of them first pass their
 * inputs through collapse_slashes, so "//a/b/" and "/a/b" split and compare alike. lies_in and
 * name_below are built on lies_below, and split_relative relies on tq_strings::path_names for its
 * splitting.
 */
#include "foundation/tq_paths.h"

#include <algorithm>

#include "foundation/tq_strings.h"

namespace tq_paths {

std::string collapse_slashes(const std::string& path)
{
    std::string out;
    for (const char c : path) {
        // A slash is dropped when the output already ends in one, so "a//b" gives "a/b".
        if (c == '/' && !out.empty() && out.back() == '/')
            continue;
        out += c;
    }
    // The size check keeps the root: "/" stays "/", while "/a/" becomes "/a".
    if (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

std::string parent_of(const std::string& path)
{
    const std::string p = collapse_slashes(path);
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // A slash found only at position 0, as in "/a", makes the root the parent; "/a/b" gives "/a".
    return slash == 0 ? "/" : p.substr(0, slash);
}

// With no slash, rfind gives npos and npos + 1 wraps to 0, so the whole path is the name.
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string joined(const std::string& folder, const std::string& name)
{
    if (name.empty())
        return folder;
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::vector<std::string> folders_on_the_way(const std::string& dir)
{
    const std::string path = collapse_slashes(dir);
    std::vector<std::string> folders;
    if (path.empty() || path.front() != '/')
        return folders;
    // Each slash after the leading one ends one folder: "/a/b/c" gives "/a" and "/a/b" here, then
    // the whole path below.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        folders.push_back(path.substr(0, slash));
    if (path != "/")
        folders.push_back(path);
    return folders;
}

bool lies_below(const std::string& path, const std::string& top)
{
    const std::string p = collapse_slashes(path);
    const std::string t = collapse_slashes(top);
    if (t.empty() || p.size() <= t.size())
        return false;
    // The size check has already ruled out p equal to t. Top must be followed by a slash, so "/ab"
    // does not lie below "/a".
    return t == "/" ? p.front() == '/' : p.compare(0, t.size() + 1, t + "/") == 0;
}

bool lies_in(const std::string& path, const std::string& top)
{
    const std::string t = collapse_slashes(top);
    return !t.empty() && (collapse_slashes(path) == t || lies_below(path, top));
}

std::string name_below(const std::string& path, const std::string& top)
{
    const std::string p = collapse_slashes(path);
    const std::string t = collapse_slashes(top);
    if (p == t)
        return std::string();
    // A path outside top is returned as given, not collapsed.
    if (!lies_below(p, t))
        return path;
    // Drops top and its separating slash: "/a/b/c" below "/a" gives "b/c"; below "/" only the
    // leading slash goes.
    return p.substr(t == "/" ? 1 : t.size() + 1);
}

bool split_relative(const std::string& name, std::vector<std::string>& parts)
{
    parts.clear();
    if (!name.empty() && name.front() == '/')
        return false;
    parts = tq_strings::path_names(name);
    // A single ".." refuses the whole name and leaves parts empty.
    if (std::find(parts.begin(), parts.end(), "..") == parts.end())
        return true;
    parts.clear();
    return false;
}

} // namespace tq_paths
