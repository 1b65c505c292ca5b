// A record's backup directory is made, handed to gpadmin and removed with
// everything in it on the master and on the segment hosts. Before a road
// does any of that, the folder must be missing or hold nothing but what
// gpbackup and this program put there: "gpseg-1" and "gpseg<N>" folders
// holding a "backups" folder, and the segment copies "<host>___tq___gpseg<N>"
// (on the master, or on every host when the folder is on a shared file
// system).
//
// On the master the folder is gpadmin's while gpbackup, rsync and gprestore
// run, and gpadmin may plant a link or swap a folder there at any moment.
// Root acts in it only after taking it back: "chown -R root:root" (which
// changes links themselves and never follows them), then a walk that goes
// through every folder by descriptor, takes group and other write off it
// before it reads its entries, and refuses what gpadmin could still change or
// what root must not act through. The folder goes back to gpadmin only after
// root's last write, when a tool run as gpadmin writes next.

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "greenplum/tq_greenplum_parsers.h"
#include "greenplum/tq_greenplum_shell.h"
#include "greenplum/tq_module_greenplum.h"

bool TqModuleGreenPlum::check_backup_dir_layout(const char* sig, const std::string& dir,
                                                const std::list<gp_segment>& segments)
{
    std::vector<std::string> places{"localhost"};
    for (const auto& segment : segments)
        places.push_back(segment.host);
    for (const auto& host : places) {
        const std::string where = host == "localhost" ? "the master host" : "segment host " + host;
        std::string listing;
        if (list_backup_dir(host, dir, listing) != 0) {
            TqLogStream(TqLogLvl::Error) << sig << ": the backup directory '" << dir << "' on " << where
                                         << " could not be checked" << std::endl;
            return false;
        }
        if (listing.empty())
            backup_dir_missing_on.insert(host);
        const std::string problem = tq_greenplum_parse::backup_layout_problem(listing);
        if (!problem.empty()) {
            TqLogStream(TqLogLvl::Error) << sig << ": the backup directory '" << dir << "' on " << where
                                         << " is not a backup of this program: " << problem << std::endl;
            return false;
        }
    }
    return true;
}

namespace {

// A closed-on-scope descriptor.
class fd_holder {
public:
    explicit fd_holder(int fd) : fd_(fd) {}
    ~fd_holder()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    fd_holder(const fd_holder&) = delete;
    fd_holder& operator=(const fd_holder&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The walk over a reclaimed folder; `problem` says what stopped it.
class reclaim_walk {
public:
    explicit reclaim_walk(bool for_removal) : for_removal_(for_removal) {}

    // dir_fd is a folder's descriptor, `path` its name for messages.
    [[nodiscard]] bool folder(int dir_fd, const std::string& path, unsigned depth)
    {
        struct stat st {};
        if (::fstat(dir_fd, &st) != 0)
            return fail(path, std::strerror(errno));
        if (st.st_uid != 0)
            return fail(path, "a folder that is not root's");
        // Taking group and other write off also masks an access list that
        // would let gpadmin write there.
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
            ::fchmod(dir_fd, st.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0)
            return fail(path, std::string("can't take write access off: ") + std::strerror(errno));
        if (depth > kMaxDepth)
            return fail(path, "folders nested too deep");
        const int listing_fd = ::dup(dir_fd);
        if (listing_fd < 0)
            return fail(path, std::strerror(errno));
        DIR* listing = ::fdopendir(listing_fd);
        if (listing == nullptr) {
            ::close(listing_fd);
            return fail(path, std::strerror(errno));
        }
        bool ok = true;
        errno = 0;
        for (const dirent* entry = ::readdir(listing); ok && entry != nullptr; entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            ok = member(dir_fd, path + "/" + name, name, depth);
            errno = 0;
        }
        if (ok && errno != 0)
            ok = fail(path, std::strerror(errno));
        ::closedir(listing);
        return ok;
    }

    const std::string& problem() const { return problem_; }

private:
    static constexpr unsigned kMaxDepth = 64;

    [[nodiscard]] bool member(int parent_fd, const std::string& path, const std::string& name, unsigned depth)
    {
        struct stat st {};
        if (::fstatat(parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(path, std::strerror(errno));
        if (S_ISDIR(st.st_mode)) {
            fd_holder child(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0)
                return fail(path, std::strerror(errno));
            return folder(child.get(), path, depth + 1);
        }
        if (st.st_uid != 0)
            return fail(path, "an entry that is not root's");
        if (for_removal_)
            return true;
        if (S_ISLNK(st.st_mode))
            return fail(path, "a link");
        if (!S_ISREG(st.st_mode))
            return fail(path, "neither a folder nor a plain file");
        if (st.st_nlink > 1)
            return fail(path, "a file with more than one hard link");
        return true;
    }

    [[nodiscard]] bool fail(const std::string& path, const std::string& what)
    {
        problem_ = "'" + path + "': " + what;
        return false;
    }

    bool for_removal_;
    std::string problem_;
};

// gpadmin's user id; -1 when there is no such user.
long gpadmin_uid()
{
    std::vector<char> buffer(16384);
    passwd entry {};
    passwd* found = nullptr;
    if (::getpwnam_r("gpadmin", &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return -1;
    return static_cast<long>(found->pw_uid);
}

} // namespace

bool TqModuleGreenPlum::reclaim_backup_dir(const std::string& dir, reclaim_use use, std::string& problem)
{
    constexpr const char* kSig = "bool TqModuleGreenPlum::reclaim_backup_dir(const string&, "
                                 "TqModuleGreenPlum::reclaim_use, std::__cxx11::string&)";
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return true;
        problem = "'" + dir + "': " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        problem = "'" + dir + "' is not a folder";
        return false;
    }
    if (st.st_uid != 0 && static_cast<long>(st.st_uid) != gpadmin_uid()) {
        problem = "'" + dir + "' belongs to neither root nor gpadmin";
        return false;
    }
    if (tq_greenplum_shell::run_command(kSig, [&] {
            return "/bin/chown -R root:root " + telvinor::quote_operand_for_shell(dir);
        }) != 0) {
        problem = "'" + dir + "' could not be made root's";
        return false;
    }
    fd_holder top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.get() < 0) {
        problem = "'" + dir + "': " + std::strerror(errno);
        return false;
    }
    reclaim_walk walk(use == reclaim_use::remove);
    if (!walk.folder(top.get(), dir, 0)) {
        problem = walk.problem();
        return false;
    }
    return true;
}

bool TqModuleGreenPlum::take_back_backup_dir(const char* sig, const std::string& dir)
{
    std::string problem;
    if (reclaim_backup_dir(dir, reclaim_use::act, problem))
        return true;
    TqLogStream(TqLogLvl::Error) << sig << ": the backup directory '" << dir
                                 << "' holds what this program does not make: " << problem << std::endl;
    return false;
}

bool TqModuleGreenPlum::take_back_for_removal(const char* sig, const std::string& dir, const std::string& target)
{
    std::string problem;
    if (!reclaim_backup_dir(dir, reclaim_use::remove, problem)) {
        TqLogStream(TqLogLvl::Warning) << sig << ": '" << target << "' is not removed, the backup directory '"
                                       << dir << "' holds what this program does not make: " << problem
                                       << std::endl;
        return false;
    }
    // Nothing below dir changes any more: the way down to target must be
    // folders, not links.
    const std::string top = collapse_slashes(dir);
    const std::string below = collapse_slashes(target);
    if (below == top)
        return true;
    // Only dir is ever gpadmin's.
    if (below.compare(0, top.size() + 1, top + "/") != 0)
        return true;
    const std::string rest = below.substr(top.size());
    std::string path;
    std::size_t begin = 0;
    while (begin < rest.size()) {
        const std::size_t slash = rest.find('/', begin + 1);
        path = top + rest.substr(0, slash);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT)
                return true;
            break;
        }
        if (!S_ISDIR(st.st_mode))
            break;
        if (slash == std::string::npos)
            return true;
        begin = slash;
    }
    TqLogStream(TqLogLvl::Warning) << sig << ": '" << target << "' is not removed, '" << path
                                   << "' is not a folder" << std::endl;
    return false;
}

bool TqModuleGreenPlum::hand_over_backup_dir(const std::string& dir)
{
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 && errno == ENOENT)
        return true;
    return change_dir_ownership("localhost", dir) == 0;
}
