#include "foundation/tq_root_ground.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "foundation/tq_strings.h"

namespace telvinor {

namespace {

// The kernel's own limit on the links one path may lead through.
constexpr unsigned kMaxLinks = 40;

bool writable_by_others(const struct stat& st)
{
    // An access list granting write to anyone else shows in the group bits.
    return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// The names of a path, without empty ones and ".".
std::deque<std::string> names_of(const std::string& path)
{
    const std::vector<std::string> names = tq_strings::path_names(path);
    return std::deque<std::string>(names.begin(), names.end());
}

std::string joined(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

std::string parent_of(const std::string& folder)
{
    const std::size_t slash = folder.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : folder.substr(0, slash);
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

// A folder on the way down: root's, and, when the way goes on below it,
// writable by others only when sticky.
std::string folder_problem(const std::string& path, const struct stat& st, bool above)
{
    if (!S_ISDIR(st.st_mode))
        return quoted(path) + " is not a folder";
    if (st.st_uid != 0)
        return quoted(path) + " is not root's";
    if (above && writable_by_others(st) && (st.st_mode & S_ISVTX) == 0)
        return quoted(path) + " is writable by others and has no sticky bit";
    return {};
}

} // namespace

std::string root_ground_problem(const std::string& dir)
{
    if (dir.empty() || dir[0] != '/')
        return quoted(dir) + " is not an absolute path";
    // `at` is the folder reached so far, with every link resolved; each
    // folder on the way to it was checked.
    std::string at = "/";
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0)
        return quoted(at) + ": " + std::strerror(errno);
    std::deque<std::string> rest = names_of(dir);
    std::string problem = folder_problem(at, st, !rest.empty());
    if (!problem.empty())
        return problem;
    unsigned links = 0;
    while (!rest.empty()) {
        const std::string name = rest.front();
        rest.pop_front();
        if (name == "..") {
            at = parent_of(at);
            continue;
        }
        const std::string next = joined(at, name);
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT)
                return quoted(next) + ": " + std::strerror(errno);
            // Root makes the rest later, by name: only root may be able to
            // make it first.
            struct stat parent {};
            if (::lstat(at.c_str(), &parent) != 0)
                return quoted(at) + ": " + std::strerror(errno);
            if (writable_by_others(parent))
                return quoted(next) + " does not exist and others can make it";
            for (const auto& later : rest) {
                if (later == "..")
                    return quoted(next) + " does not exist";
            }
            return {};
        }
        if (S_ISLNK(st.st_mode)) {
            if (st.st_uid != 0)
                return quoted(next) + " is a link that is not root's";
            // Root's owning it proves nothing where others can write: they
            // may have moved or hard-linked it there, or had it made root's.
            struct stat holder {};
            if (::lstat(at.c_str(), &holder) != 0)
                return quoted(at) + ": " + std::strerror(errno);
            if (writable_by_others(holder))
                return quoted(next) + " is a link in a folder others can write";
            if (++links > kMaxLinks)
                return quoted(dir) + " leads through too many links";
            std::vector<char> target(PATH_MAX + 1);
            const ssize_t n = ::readlink(next.c_str(), target.data(), PATH_MAX);
            if (n < 0)
                return quoted(next) + ": " + std::strerror(errno);
            const std::string to(target.data(), static_cast<std::size_t>(n));
            if (!to.empty() && to[0] == '/')
                at = "/";
            std::deque<std::string> names = names_of(to);
            rest.insert(rest.begin(), names.begin(), names.end());
            continue;
        }
        problem = folder_problem(next, st, !rest.empty());
        if (!problem.empty())
            return problem;
        at = next;
    }
    // The folder itself, wherever links led: root alone writes there.
    if (::lstat(at.c_str(), &st) != 0)
        return quoted(at) + ": " + std::strerror(errno);
    if (writable_by_others(st))
        return quoted(at) + " is writable by others";
    return {};
}

} // namespace telvinor
