// A record's backup directory is made, handed to gpadmin and removed with
// everything in it on the master and on the segment hosts. Before a road
// does any of that, the folder must be missing or hold nothing but what
// gpbackup and this program put there: "gpseg-1" and "gpseg<N>" folders
// holding a "backups" folder, and the segment copies "<host>___tq___gpseg<N>"
// (on the master, or on every host when the folder is on a shared file
// system).
//
// On the master the folder is gpadmin's while gpbackup, rsync and gprestore
// run, and gpadmin may plant a link, a hard link or an access list, or swap a
// folder there at any moment. Root acts in it only through what the take-back
// gives: "chown -R --from=gpadmin root:root" (which changes links themselves
// and never follows them, and leaves anyone else's entries to be refused),
// then a walk that goes through every folder by descriptor, takes group and
// other write and every access list off each folder and file before it reads
// on, and refuses what gpadmin could still change or what root must not act
// through. The hand-over runs that same take-back again before
// "chown -R gpadmin:gpadmin", when a tool run as gpadmin writes next.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <list>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_utils_common.h"
#include "greenplum/tq_greenplum_filter_file.h"
#include "greenplum/tq_greenplum_parsers.h"
#include "greenplum/tq_greenplum_records.h"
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

namespace fs = boost::filesystem;

using tq_utils_common::unique_fd;

constexpr const char* kAccessList = "system.posix_acl_access";
constexpr const char* kDefaultList = "system.posix_acl_default";

// The walk over a folder being taken back; `problem` says what stopped it.
class take_back_walk {
public:
    explicit take_back_walk(bool for_removal) : for_removal_(for_removal) {}

    // dir_fd is a folder's descriptor, `path` its name for messages.
    [[nodiscard]] bool folder(int dir_fd, const std::string& path, unsigned depth)
    {
        struct stat st {};
        if (::fstat(dir_fd, &st) != 0)
            return fail(path, std::strerror(errno));
        if (st.st_uid != 0)
            return fail(path, "a folder that is not root's");
        // A default list would hand gpadmin every folder and file root makes
        // here later.
        if (!settle(dir_fd, st, path, true))
            return false;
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
            unique_fd child(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0)
                return fail(path, std::strerror(errno));
            return folder(child.get(), path, depth + 1);
        }
        if (st.st_uid != 0)
            return fail(path, "an entry that is not root's");
        // A removal unlinks the rest without opening or following it.
        if (for_removal_)
            return true;
        if (S_ISLNK(st.st_mode))
            return fail(path, "a link");
        if (!S_ISREG(st.st_mode))
            return fail(path, "neither a folder nor a plain file");
        if (st.st_nlink > 1)
            return fail(path, "a file with more than one hard link");
        // Without blocking, and only the plain file just looked at.
        unique_fd file(::openat(parent_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (file.get() < 0)
            return fail(path, std::strerror(errno));
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0)
            return fail(path, std::strerror(errno));
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            return fail(path, "an entry that changed while it was checked");
        return settle(file.get(), opened, path, false);
    }

    // Takes group and other write and every access list off a folder or file
    // of root's, and gives it root's group.
    [[nodiscard]] bool settle(int fd, const struct stat& st, const std::string& path, bool is_folder)
    {
        if (!remove_list(fd, kAccessList, path))
            return false;
        if (is_folder && !remove_list(fd, kDefaultList, path))
            return false;
        if (st.st_gid != 0 && ::fchown(fd, static_cast<uid_t>(-1), 0) != 0)
            return fail(path, std::string("can't give it root's group: ") + std::strerror(errno));
        // fchown may have cleared set-id bits: the mode is read again.
        struct stat now {};
        if (::fstat(fd, &now) != 0)
            return fail(path, std::strerror(errno));
        if ((now.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
            ::fchmod(fd, now.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0)
            return fail(path, std::string("can't take write access off: ") + std::strerror(errno));
        return true;
    }

    [[nodiscard]] bool remove_list(int fd, const char* list, const std::string& path)
    {
        if (::fremovexattr(fd, list) == 0 || errno == ENODATA || errno == EOPNOTSUPP)
            return true;
        return fail(path, std::string("can't remove its access list: ") + std::strerror(errno));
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
    uid_t uid = 0;
    gid_t gid = 0;
    return tq_greenplum_filter::gpadmin_ids(uid, gid) ? static_cast<long>(uid) : -1;
}

} // namespace

// ---- taken_back_dir ----

const std::string& taken_back_dir::inside(const std::string& path) const
{
    if (!lies_in(path, path_))
        throw std::logic_error("'" + path + "' lies outside the taken-back folder '" + path_ + "'");
    return path;
}

std::string taken_back_dir::make_folders(const std::string& dir) const
{
    fs::path path(collapse_slashes(inside(dir)));
    std::string missing;
    for (fs::path p = path; !p.empty() && p != p.root_path() && !fs::exists(fs::symlink_status(p)); p = p.parent_path())
        missing = p.string();
    fs::create_directories(path);
    return missing;
}

bool taken_back_dir::copy_in(const std::string& from, const std::string& to, std::string& error) const
{
    return copy_plain_file(from, inside(to), error);
}

bool taken_back_dir::copy_out(const std::string& from, const std::string& to, std::string& error) const
{
    return copy_plain_file(inside(from), to, error);
}

bool taken_back_dir::is_file(const std::string& file) const
{
    return fs::is_regular_file(fs::symlink_status(inside(file)));
}

std::ifstream taken_back_dir::read(const std::string& file) const
{
    return std::ifstream(inside(file));
}

namespace {

// The entries of dir whose names hold `part`, in the file system's order.
std::vector<fs::path> entries_whose_names_hold(const std::string& dir, const std::string& part)
{
    std::vector<fs::path> found;
    for (fs::directory_iterator it(dir), end; it != end; ++it) {
        if (it->path().filename().string().find(part) != std::string::npos)
            found.push_back(it->path());
    }
    return found;
}

} // namespace

std::vector<fs::path> taken_back_dir::entries_named(const std::string& dir, const std::string& part) const
{
    return entries_whose_names_hold(inside(dir), part);
}

void taken_back_dir::remove(const std::string& target) const
{
    fs::remove_all(inside(target));
}

// ---- removable_dir ----

void removable_dir::remove() const
{
    boost::system::error_code ec;
    remove(ec);
    if (ec)
        throw fs::filesystem_error("boost::filesystem::remove_all", target_, ec);
}

void removable_dir::remove(boost::system::error_code& ec) const
{
    ec.clear();
    if (!lies_below(path_, target_)) {
        fs::remove_all(target_, ec);
        return;
    }
    // A folder this run made on the way to the backup directory: the
    // backup directory goes, then the folders above it up to target as far
    // as they are empty. One that someone else has put something in since
    // stays, and so do those above it.
    fs::remove_all(path_, ec);
    if (ec)
        return;
    const fs::path top(collapse_slashes(target_));
    for (fs::path folder = fs::path(collapse_slashes(path_)).parent_path(); !folder.empty();
         folder = folder.parent_path()) {
        if (::rmdir(folder.c_str()) != 0 && errno != ENOENT) {
            if (errno != ENOTEMPTY && errno != EEXIST)
                ec.assign(errno, boost::system::system_category());
            return;
        }
        if (folder == top)
            return;
    }
}

void removable_dir::remove_entries_named(const std::string& part) const
{
    if (!fs::is_directory(fs::symlink_status(target_)))
        return;
    for (const auto& entry : entries_whose_names_hold(target_, part))
        fs::remove_all(entry);
}

// ---- the take-back and the hand-over ----

bool TqModuleGreenPlum::take_back(const std::string& dir, take_back_use use, std::string& problem)
{
    constexpr const char* kSig = "bool TqModuleGreenPlum::take_back(const string&, "
                                 "TqModuleGreenPlum::take_back_use, std::__cxx11::string&)";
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
    const long gpadmin = gpadmin_uid();
    if (st.st_uid != 0 && static_cast<long>(st.st_uid) != gpadmin) {
        problem = "'" + dir + "' belongs to neither root nor gpadmin";
        return false;
    }
    // Only gpadmin's entries change hands; anyone else's are refused below.
    if (gpadmin >= 0 && tq_greenplum_shell::run_command(kSig, [&] {
            return "/bin/chown -R --from=gpadmin root:root " + telvinor::quote_operand_for_shell(dir);
        }) != 0) {
        problem = "'" + dir + "' could not be made root's";
        return false;
    }
    unique_fd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.get() < 0) {
        problem = "'" + dir + "': " + std::strerror(errno);
        return false;
    }
    take_back_walk walk(use == take_back_use::remove);
    if (!walk.folder(top.get(), dir, 0)) {
        problem = walk.problem();
        return false;
    }
    return true;
}

std::optional<taken_back_dir> TqModuleGreenPlum::take_back_backup_dir(const char* sig, const std::string& dir)
{
    std::string problem;
    if (take_back(dir, take_back_use::act, problem))
        return taken_back_dir(dir);
    TqLogStream(TqLogLvl::Error) << sig << ": the backup directory '" << dir
                                 << "' holds what this program does not make: " << problem << std::endl;
    return std::nullopt;
}

std::optional<removable_dir> TqModuleGreenPlum::take_back_for_removal(const char* sig, const std::string& dir,
                                                                      const std::string& target)
{
    std::string problem;
    if (!take_back(dir, take_back_use::remove, problem)) {
        TqLogStream(TqLogLvl::Warning) << sig << ": '" << target << "' is not removed, the backup directory '"
                                       << dir << "' holds what this program does not make: " << problem
                                       << std::endl;
        return std::nullopt;
    }
    // Nothing below dir changes any more: the way down to target must be
    // folders, not links.
    const std::string top = collapse_slashes(dir);
    const std::string below = collapse_slashes(target);
    // Only dir is ever gpadmin's: what lies above it is the ground root
    // stands on, or folders this run made on the way to it.
    if (below == top || !lies_in(below, top))
        return removable_dir(dir, target);
    const std::string rest = below.substr(top.size());
    std::string path;
    std::size_t begin = 0;
    while (begin < rest.size()) {
        const std::size_t slash = rest.find('/', begin + 1);
        path = top + rest.substr(0, slash);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT)
                return removable_dir(dir, target);
            break;
        }
        if (!S_ISDIR(st.st_mode))
            break;
        if (slash == std::string::npos)
            return removable_dir(dir, target);
        begin = slash;
    }
    TqLogStream(TqLogLvl::Warning) << sig << ": '" << target << "' is not removed, '" << path
                                   << "' is not a folder" << std::endl;
    return std::nullopt;
}

bool TqModuleGreenPlum::hand_over_backup_dir(const char* sig, taken_back_dir&& dir)
{
    const taken_back_dir held(std::move(dir));
    // The full check again: what root made or unpacked since the take-back,
    // and anything that went in while the folder was out of root's hands.
    if (!take_back_backup_dir(sig, held.path()))
        return false;
    struct stat st {};
    if (::lstat(held.path().c_str(), &st) != 0 && errno == ENOENT)
        return true;
    if (change_dir_ownership("localhost", held.path()) == 0)
        return true;
    TqLogStream(TqLogLvl::Error) << sig << ": can't change ownership to 'gpadmin' for directory: " << held.path()
                                 << std::endl;
    return false;
}

// gpadmin owns dir and may rename or replace entries there at any moment:
// the folder is made, opened and chowned through descriptors that follow no
// link, never by name.
bool make_folder_owned_like_parent(const std::string& dir, const std::string& name, std::string& error)
{
    const std::string path = dir + "/" + name;
    const unique_fd top(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat owner {};
    if (top.get() < 0 || ::fstat(top.get(), &owner) != 0) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    if (::mkdirat(top.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    const unique_fd made(::openat(top.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (made.get() < 0) {
        error = path + ": " + (errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::fstat(made.get(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // Root's (just made) or already the owner's: anything else was put there.
    if (st.st_uid != 0 && st.st_uid != owner.st_uid) {
        error = path + ": a folder of another user";
        return false;
    }
    if (::fchown(made.get(), owner.st_uid, owner.st_gid) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}
