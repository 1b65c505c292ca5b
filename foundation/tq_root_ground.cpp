#include "foundation/tq_root_ground.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "foundation/tq_descriptors.h"
#include "foundation/tq_paths.h"
#include "foundation/tq_strings.h"

namespace telvinor {

namespace {

using tq_utils_common::unique_fd;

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

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string failure(const std::string& path) { return quoted(path) + ": " + std::strerror(errno); }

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

// The folder at a path without links, opened from "/" down.
[[nodiscard]] bool open_resolved(const std::string& path, unique_fd& out)
{
    const unique_fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::vector<std::string> names = tq_strings::path_names(path);
    std::size_t reached = 0;
    return root.get() >= 0 && tq_descriptors::open_folder_below(root.get(), names, names.size(), out, reached);
}

// The walk down a path, folder by folder through descriptors.
class ground_walk {
public:
    explicit ground_walk(const std::string& dir) : dir_(dir), rest_(names_of(dir)) {}

    std::string walk(root_ground* ground)
    {
        struct stat st {};
        if (!open_resolved(at_, at_fd_) || ::fstat(at_fd_.get(), &st) != 0)
            return failure(at_);
        std::string problem = folder_problem(at_, st, !rest_.empty());
        if (!problem.empty())
            return problem;
        while (!rest_.empty()) {
            const std::string name = rest_.front();
            rest_.pop_front();
            bool missing = false;
            problem = step(name, missing);
            if (!problem.empty())
                return problem;
            if (missing)
                return missing_rest(name, ground);
        }
        // The folder itself, wherever links led: root alone writes there.
        if (::fstat(at_fd_.get(), &st) != 0)
            return failure(at_);
        if (writable_by_others(st))
            return quoted(at_) + " is writable by others";
        hand_over(ground, {});
        return {};
    }

private:
    // One name of the path: `at_` goes down, back up, or along a link.
    std::string step(const std::string& name, bool& missing)
    {
        if (name == "..") {
            at_ = tq_paths::parent_of(at_);
            return open_resolved(at_, at_fd_) ? std::string() : failure(at_);
        }
        const std::string next = tq_paths::joined(at_, name);
        struct stat st {};
        if (::fstatat(at_fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            missing = errno == ENOENT;
            return missing ? std::string() : failure(next);
        }
        if (S_ISLNK(st.st_mode))
            return follow(next, name, st);
        std::string problem = folder_problem(next, st, !rest_.empty());
        if (!problem.empty())
            return problem;
        unique_fd child;
        if (!tq_descriptors::open_folder_at(at_fd_.get(), name, child))
            return failure(next);
        at_ = next;
        at_fd_ = std::move(child);
        return {};
    }

    std::string follow(const std::string& next, const std::string& name, const struct stat& st)
    {
        if (st.st_uid != 0)
            return quoted(next) + " is a link that is not root's";
        // Root's owning it proves nothing where others can write: they
        // may have moved or hard-linked it there, or had it made root's.
        struct stat holder {};
        if (::fstat(at_fd_.get(), &holder) != 0)
            return failure(at_);
        if (writable_by_others(holder))
            return quoted(next) + " is a link in a folder others can write";
        if (++links_ > kMaxLinks)
            return quoted(dir_) + " leads through too many links";
        std::vector<char> target(PATH_MAX + 1);
        const ssize_t n = ::readlinkat(at_fd_.get(), name.c_str(), target.data(), PATH_MAX);
        if (n < 0)
            return failure(next);
        const std::string to(target.data(), static_cast<std::size_t>(n));
        if (!to.empty() && to[0] == '/') {
            at_ = "/";
            if (!open_resolved(at_, at_fd_))
                return failure(at_);
        }
        std::deque<std::string> names = names_of(to);
        rest_.insert(rest_.begin(), names.begin(), names.end());
        return {};
    }

    // Root makes the rest later, by name: only root may be able to make it
    // first.
    std::string missing_rest(const std::string& name, root_ground* ground)
    {
        const std::string next = tq_paths::joined(at_, name);
        struct stat parent {};
        if (::fstat(at_fd_.get(), &parent) != 0)
            return failure(at_);
        if (writable_by_others(parent))
            return quoted(next) + " does not exist and others can make it";
        std::vector<std::string> missing{name};
        for (const auto& later : rest_) {
            if (later == "..")
                return quoted(next) + " does not exist";
            missing.push_back(later);
        }
        hand_over(ground, std::move(missing));
        return {};
    }

    void hand_over(root_ground* ground, std::vector<std::string> missing)
    {
        if (ground == nullptr)
            return;
        ground->folder = std::move(at_fd_);
        ground->path = at_;
        ground->missing = std::move(missing);
    }

    const std::string dir_;
    std::deque<std::string> rest_;
    // The folder reached so far, with every link resolved; each folder on
    // the way to it was checked.
    std::string at_ = "/";
    unique_fd at_fd_;
    unsigned links_ = 0;
};

} // namespace

std::string root_ground_problem(const std::string& dir, root_ground* ground)
{
    if (dir.empty() || dir[0] != '/')
        return quoted(dir) + " is not an absolute path";
    return ground_walk(dir).walk(ground);
}

} // namespace telvinor
