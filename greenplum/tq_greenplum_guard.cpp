// A record's backup directory is made, handed to gpadmin and removed with
// everything in it on the master and on the segment hosts. Before a road
// does any of that, the folder must be missing or hold nothing but what
// gpbackup and this program put there: "gpseg-1" and "gpseg<N>" folders
// holding a "backups" folder, and the segment copies "<host>___tq___gpseg<N>"
// (on the master, or on every host when the folder is on a shared file
// system).
//
// On the master the folder is gpadmin's while gpbackup, rsync and gprestore
// run, and gpadmin may plant a link, a hard link, a lease or an access list,
// or move or swap an entry there at any moment. Root takes it back with one
// walk by descriptor, top-down: each folder is opened without following a
// link, checked to be the one looked at, and locked before it is listed
// (root:root first, then no access lists, then no group or other write), so
// that nothing in it moves any more. Only folders change owner: a plain file
// stays its owner's, and root reads gpadmin's files through descriptors that
// do not wait on a lease. A root entry in a folder that was gpadmin's was
// moved in by gpadmin and is refused. The hand-over runs the full check over
// the locked tree and then "chown -R gpadmin:gpadmin", which hands a folder
// over only after everything in it.

#include "greenplum/tq_greenplum_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_strings.h"
#include "foundation/tq_utils_common.h"
#include "greenplum/tq_greenplum_filter_file.h"
#include "greenplum/tq_greenplum_parsers.h"
#include "greenplum/tq_greenplum_records.h"
#include "greenplum/tq_greenplum_shell.h"
#include "greenplum/tq_module_greenplum.h"

bool TqModuleGreenPlum::check_backup_dir_layout(const char* sig, const std::string& dir,
                                                const std::list<gp_segment>& segments)
{
    // Once for each host, however often a list names it.
    std::vector<std::string> places{"localhost"};
    for (const auto& host : distinct_hosts(segments)) {
        if (host != "localhost")
            places.push_back(host);
    }
    const std::string shown_dir = telvinor::shown_value(dir, '\'');
    for (const auto& host : places) {
        const std::string where = host == "localhost" ? "the master host" : "segment host " + host;
        std::string listing;
        if (list_backup_dir(host, dir, listing) != 0) {
            TqLogStream(TqLogLvl::Error) << sig << ": the backup directory " << shown_dir << " on " << where
                                         << " could not be checked" << std::endl;
            return false;
        }
        if (listing.empty())
            dir_state.note_missing_on(host);
        const std::string problem = tq_greenplum_parse::backup_layout_problem(listing);
        if (!problem.empty()) {
            TqLogStream(TqLogLvl::Error) << sig << ": the backup directory " << shown_dir << " on " << where
                                         << " is not a backup of this program: " << problem << std::endl;
            return false;
        }
    }
    return true;
}

// ---- backup_dir_state ----

void backup_dir_state::note_made_above(const std::string& host, const std::string& dir, const std::string& made)
{
    if (made.empty() || !lies_below(dir, made))
        return;
    made_above_[host] = made;
    if (host == "localhost")
        made_on_master_.insert(collapse_slashes(made));
}

std::string backup_dir_state::made_above(const std::string& host) const
{
    const auto found = made_above_.find(host);
    return found == made_above_.end() ? std::string() : found->second;
}

void backup_dir_state::forget_made()
{
    restore_made_on_master_.clear();
    restore_made_on_segments_.clear();
    made_above_.clear();
}

namespace {

using tq_utils_common::unique_fd;

constexpr const char* kAccessList = "system.posix_acl_access";
constexpr const char* kDefaultList = "system.posix_acl_default";
// Deeper than any backup's folders.
constexpr unsigned kMaxDepth = 64;
// As the framework's own folders and files: whatever the umask, nobody
// else writes what root made.
constexpr mode_t kFolderMode = made_mode::folder;
constexpr mode_t kFileMode = made_mode::file;
// A folder is never followed through a link nor waited on.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// A file is read without following a link, without waiting on a FIFO or on
// a lease gpadmin took (EWOULDBLOCK).
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

std::string quoted(const std::string& path) { return "'" + path + "'"; }

std::string joined(const std::string& folder, const std::string& name)
{
    if (name.empty())
        return folder;
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The folder above a path with slashes collapsed ("/a/b" -> "/a").
std::string parent_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The path of the names below a folder.
std::string path_below(const std::string& folder, const std::vector<std::string>& parts, std::size_t count)
{
    std::string path = collapse_slashes(folder);
    for (std::size_t i = 0; i < count; ++i)
        path = joined(path, parts[i]);
    return path;
}

std::string failure(const std::string& path, const std::string& what) { return quoted(path) + ": " + what; }

std::string failure(const std::string& path) { return failure(path, std::strerror(errno)); }

// The names of a name inside the folder; false for an absolute one or one
// holding "..", which could lead out of it.
[[nodiscard]] bool split_inside(const std::string& name, std::vector<std::string>& parts)
{
    parts.clear();
    if (!name.empty() && name.front() == '/')
        return false;
    for (const auto& part : tq_strings::split(name, "/")) {
        if (part == "..")
            return false;
        if (!part.empty() && part != ".")
            parts.push_back(part);
    }
    return true;
}

std::string refused_name(const std::string& dir, const std::string& name)
{
    return quoted(name) + " is not a name inside " + quoted(dir);
}

// gpadmin's user id; false when there is no such user.
[[nodiscard]] bool gpadmin_uid(uid_t& uid)
{
    gid_t gid = 0;
    return tq_greenplum_filter::gpadmin_ids(uid, gid);
}

// A folder below `at`, opened without following a link, or the error.
[[nodiscard]] bool open_folder_at(int at, const std::string& name, const std::string& path, unique_fd& out,
                                  std::string& error)
{
    out.reset(::openat(at, name.c_str(), kFolderFlags));
    if (out.get() >= 0)
        return true;
    const int saved = errno;
    error = saved == ELOOP || saved == ENOTDIR ? failure(path, "not a folder") : failure(path);
    errno = saved;
    return false;
}

// A folder made below `at` (root's, its mode given after it is made, never
// left to the umask), or taken as it is when it is there; `made` is set to
// the first one made.
[[nodiscard]] bool make_folder_at(int at, const std::string& name, const std::string& path, unique_fd& out,
                                  std::string& made, std::string& error)
{
    const bool new_folder = ::mkdirat(at, name.c_str(), 0700) == 0;
    if (!new_folder && errno != EEXIST) {
        error = failure(path);
        return false;
    }
    if (!open_folder_at(at, name, path, out, error))
        return false;
    if (new_folder && ::fchmod(out.get(), kFolderMode) != 0) {
        error = failure(path);
        return false;
    }
    if (new_folder && made.empty())
        made = path;
    return true;
}

// The folder reached through the first `count` names below `top`.
[[nodiscard]] bool open_below(int top, const std::string& top_path, const std::vector<std::string>& parts,
                              std::size_t count, unique_fd& out, std::string& error)
{
    out.reset(::fcntl(top, F_DUPFD_CLOEXEC, 0));
    if (out.get() < 0) {
        error = failure(top_path);
        return false;
    }
    std::string path = top_path;
    for (std::size_t i = 0; i < count; ++i) {
        path = joined(path, parts[i]);
        unique_fd next;
        if (!open_folder_at(out.get(), parts[i], path, next, error))
            return false;
        out = std::move(next);
    }
    return true;
}

// The names of a folder's entries, "." and ".." aside.
[[nodiscard]] bool list_folder(int fd, const std::string& path, std::vector<std::string>& names, std::string& error)
{
    names.clear();
    const int listing_fd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) {
        error = failure(path);
        return false;
    }
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        error = failure(path);
        return false;
    }
    ::rewinddir(listing);
    errno = 0;
    for (const dirent* entry = ::readdir(listing); entry != nullptr; entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    const int read_error = errno;
    ::closedir(listing);
    if (read_error != 0) {
        errno = read_error;
        error = failure(path);
        return false;
    }
    return true;
}

[[nodiscard]] bool remove_entry(int parent, const std::string& name, const std::string& path, unsigned depth,
                                std::string& error);

// Everything in a folder of the locked tree, through its descriptor.
[[nodiscard]] bool remove_contents(int fd, const std::string& path, unsigned depth, std::string& error)
{
    if (depth > kMaxDepth) {
        error = failure(path, "folders nested too deep");
        return false;
    }
    std::vector<std::string> names;
    if (!list_folder(fd, path, names, error))
        return false;
    for (const auto& name : names) {
        if (!remove_entry(fd, name, joined(path, name), depth + 1, error))
            return false;
    }
    return true;
}

// A folder is emptied through its own descriptor; nothing is followed.
bool remove_entry(int parent, const std::string& name, const std::string& path, unsigned depth, std::string& error)
{
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT)
            return true;
        error = failure(path);
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        unique_fd folder;
        if (!open_folder_at(parent, name, path, folder, error))
            return false;
        if (!remove_contents(folder.get(), path, depth, error))
            return false;
    }
    if (::unlinkat(parent, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
        error = failure(path);
        return false;
    }
    return true;
}

std::string over_limit(const std::string& from, std::uintmax_t limit)
{
    return quoted(from) + " holds more than the " + std::to_string(limit) + " bytes a copy may take";
}

// Copies everything `in` holds to `out`, but never more than `limit` bytes:
// a file that holds more (or grows past it while it is read) fails the copy
// there. The names are for messages.
[[nodiscard]] bool copy_descriptor(int in, int out, const std::string& from, const std::string& to,
                                   std::uintmax_t limit, std::string& error)
{
    char buffer[64 * 1024];
    std::uintmax_t copied = 0;
    for (;;) {
        // A byte past the limit is read to tell a file that is too large.
        const std::uintmax_t left = limit - copied;
        const std::size_t wanted = left < sizeof buffer ? static_cast<std::size_t>(left) + 1 : sizeof buffer;
        const ssize_t n = ::read(in, buffer, wanted);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = "can't read " + from + ": " + std::strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        if (static_cast<std::uintmax_t>(n) > left) {
            error = over_limit(from, limit);
            return false;
        }
        if (!tq_utils_common::write_all(out, buffer, static_cast<std::size_t>(n))) {
            error = "can't write " + to + ": " + std::strerror(errno);
            return false;
        }
        copied += static_cast<std::uintmax_t>(n);
    }
}

// A new file of root's with the mode given after it is made: whatever stood
// there (a link, a file of two names) is never written through.
[[nodiscard]] bool make_file_at(int folder, const std::string& name, const std::string& path, unique_fd& out,
                                std::string& error)
{
    if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
        error = "can't write " + path + ": " + std::strerror(errno);
        return false;
    }
    out.reset(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0 || ::fchmod(out.get(), kFileMode) != 0) {
        error = "can't write " + path + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

[[nodiscard]] bool close_written(unique_fd& out, const std::string& path, std::string& error)
{
    if (::close(out.release()) == 0)
        return true;
    error = "can't write " + path + ": " + std::strerror(errno);
    return false;
}

// A plain file below `folder`, opened to be read.
[[nodiscard]] bool open_file_at(int folder, const std::string& name, const std::string& path, unique_fd& out,
                                std::string& error)
{
    out.reset(::openat(folder, name.c_str(), kFileFlags));
    if (out.get() < 0) {
        error = errno == EWOULDBLOCK ? failure(path, "a lease is held on it") : failure(path);
        return false;
    }
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) {
        error = failure(path);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = failure(path, "not a plain file");
        return false;
    }
    return true;
}

// The walk over a folder being taken back; `problem` says what stopped it.
class take_back_walk {
public:
    enum class use { act, remove };

    take_back_walk(use purpose, std::optional<uid_t> gpadmin) : purpose_(purpose), gpadmin_(gpadmin) {}

    // The backup directory itself, opened below its parent.
    [[nodiscard]] bool top(int fd, const std::string& path)
    {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return fail(failure(path));
        if (st.st_uid != 0 && !is_gpadmin(st.st_uid))
            return fail(quoted(path) + " belongs to neither root nor gpadmin");
        device_ = st.st_dev;
        return folder(fd, st, path, 0);
    }

    const std::string& problem() const { return problem_; }

private:
    bool is_gpadmin(uid_t uid) const { return gpadmin_ && *gpadmin_ == uid; }

    // A folder, once it is known to be the one looked at: locked, then
    // listed; every entry is checked before the walk goes down into any.
    // `st` is what it was when the walk reached it.
    [[nodiscard]] bool folder(int fd, const struct stat& st, const std::string& path, unsigned depth)
    {
        if (!lock(fd, st, path))
            return false;
        if (depth > kMaxDepth)
            return fail(failure(path, "folders nested too deep"));
        std::vector<std::string> names;
        std::string error;
        if (!list_folder(fd, path, names, error))
            return fail(error);
        const bool was_gpadmins = st.st_uid != 0;
        std::vector<std::pair<std::string, struct stat>> subfolders;
        for (const auto& name : names) {
            if (!member(fd, name, joined(path, name), was_gpadmins, subfolders)) {
                give_back(fd, st);
                return false;
            }
        }
        for (const auto& sub : subfolders) {
            if (!subfolder(fd, sub.first, joined(path, sub.first), sub.second, depth))
                return false;
        }
        return true;
    }

    // Once locked, a folder that was gpadmin's holds a root entry only as
    // gpadmin moved it there, and would pass as root's from then on: it goes
    // back to its owner, so that every later walk refuses it too, until root
    // looks. gpadmin had it before; nothing in it was locked yet.
    void give_back(int fd, const struct stat& st)
    {
        if (root_entry_in_gpadmins_ && ::fchown(fd, st.st_uid, st.st_gid) != 0)
            problem_ += std::string(" (and it could not be given back: ") + std::strerror(errno) + ")";
        root_entry_in_gpadmins_ = false;
    }

    // Root's first, so that gpadmin can change nothing of it any more; then
    // no list that grants gpadmin anything there, or hands it what root makes
    // there later; then nobody else may write.
    [[nodiscard]] bool lock(int fd, const struct stat& st, const std::string& path)
    {
        if ((st.st_uid != 0 || st.st_gid != 0) && ::fchown(fd, 0, 0) != 0)
            return fail(failure(path, std::string("can't make it root's: ") + std::strerror(errno)));
        if (!remove_list(fd, kAccessList, path) || !remove_list(fd, kDefaultList, path))
            return false;
        // fchown may have cleared set-id bits: the mode is read again.
        struct stat now {};
        if (::fstat(fd, &now) != 0)
            return fail(failure(path));
        if ((now.st_mode & (S_IWGRP | S_IWOTH)) != 0 &&
            ::fchmod(fd, now.st_mode & 07777 & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0)
            return fail(failure(path, std::string("can't take write access off: ") + std::strerror(errno)));
        return true;
    }

    [[nodiscard]] bool remove_list(int fd, const char* list, const std::string& path)
    {
        if (::fremovexattr(fd, list) == 0 || errno == ENODATA || errno == EOPNOTSUPP)
            return true;
        return fail(failure(path, std::string("can't remove its access list: ") + std::strerror(errno)));
    }

    // An entry of a locked folder; `in_gpadmins` tells whether that folder
    // was gpadmin's when the walk reached it. A folder is kept in
    // `subfolders` for the walk to go down into.
    [[nodiscard]] bool member(int parent, const std::string& name, const std::string& path, bool in_gpadmins,
                              std::vector<std::pair<std::string, struct stat>>& subfolders)
    {
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return fail(failure(path));
        const bool roots = st.st_uid == 0;
        // gpadmin can't read it, but could link it where root hands things over.
        if (purpose_ == use::act && roots && S_ISREG(st.st_mode) && st.st_nlink > 1)
            return fail(failure(path, "a file with more than one hard link"));
        if (!roots && !is_gpadmin(st.st_uid))
            return fail(failure(path, S_ISDIR(st.st_mode) ? "a folder of another user" : "an entry of another user"));
        // gpadmin can move in a file of root's that it cannot read.
        if (roots && in_gpadmins) {
            root_entry_in_gpadmins_ = true;
            return fail(failure(path, "a root entry in a folder that was gpadmin's"));
        }
        if (S_ISDIR(st.st_mode)) {
            subfolders.emplace_back(name, st);
            return true;
        }
        if (S_ISREG(st.st_mode))
            return true;
        // A removal unlinks the rest without opening or following it.
        if (purpose_ == use::remove)
            return true;
        if (S_ISLNK(st.st_mode))
            return fail(failure(path, "a link"));
        return fail(failure(path, "neither a folder nor a plain file"));
    }

    [[nodiscard]] bool subfolder(int parent, const std::string& name, const std::string& path, const struct stat& st,
                                 unsigned depth)
    {
        unique_fd child(::openat(parent, name.c_str(), kFolderFlags));
        if (child.get() < 0) {
            if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT)
                return fail(failure(path, "an entry that changed while it was checked"));
            return fail(failure(path));
        }
        struct stat opened {};
        if (::fstat(child.get(), &opened) != 0)
            return fail(failure(path));
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
            return fail(failure(path, "an entry that changed while it was checked"));
        if (opened.st_dev != device_)
            return fail(failure(path, "a folder on another device"));
        return folder(child.get(), opened, path, depth + 1);
    }

    [[nodiscard]] bool fail(const std::string& problem)
    {
        problem_ = problem;
        return false;
    }

    use purpose_;
    std::optional<uid_t> gpadmin_;
    dev_t device_ = 0;
    bool root_entry_in_gpadmins_ = false;
    std::string problem_;
};

// The walk over the folder dir_fd names.
[[nodiscard]] bool take_back(int dir_fd, const std::string& path, take_back_walk::use purpose, std::string& problem)
{
    uid_t uid = 0;
    std::optional<uid_t> gpadmin;
    if (gpadmin_uid(uid))
        gpadmin = uid;
    take_back_walk walk(purpose, gpadmin);
    if (walk.top(dir_fd, path))
        return true;
    problem = walk.problem();
    return false;
}

// The backup directory opened below the nearest folder above it that is
// there. Those folders are root's ground (checked by name before the road
// acts): nobody else can swap them, so their names lead where the check
// went. The directory itself is opened without following a link.
[[nodiscard]] bool open_backup_dir(const std::string& dir, unique_fd& above, std::vector<std::string>& missing,
                                   unique_fd& opened, std::string& problem)
{
    const std::string path = collapse_slashes(dir);
    std::vector<std::string> names;
    if (path.empty() || path.front() != '/' || !split_inside(path.substr(1), names) || names.empty()) {
        problem = quoted(dir) + " is not an absolute path below '/'";
        return false;
    }
    missing.clear();
    for (std::size_t count = names.size() - 1;; --count) {
        std::string folder = "/";
        for (std::size_t i = 0; i < count; ++i)
            folder = joined(folder, names[i]);
        above.reset(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (above.get() >= 0)
            break;
        if (errno != ENOENT || count == 0) {
            problem = failure(folder);
            return false;
        }
        missing.insert(missing.begin(), names[count - 1]);
    }
    if (!missing.empty()) {
        missing.push_back(names.back());
        return true;
    }
    opened.reset(::openat(above.get(), names.back().c_str(), kFolderFlags));
    if (opened.get() >= 0)
        return true;
    if (errno == ENOENT) {
        missing.push_back(names.back());
        return true;
    }
    problem = errno == ELOOP || errno == ENOTDIR ? quoted(dir) + " is not a folder" : failure(dir);
    return false;
}

} // namespace

// ---- taken_back_file ----

class taken_back_file::buffer : public std::streambuf {
public:
    explicit buffer(unique_fd fd) : fd_(std::move(fd)) {}

protected:
    int_type underflow() override
    {
        if (gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        for (;;) {
            const ssize_t n = ::read(fd_.get(), data_, sizeof data_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return traits_type::eof();
            setg(data_, data_, data_ + n);
            return traits_type::to_int_type(*gptr());
        }
    }

private:
    unique_fd fd_;
    char data_[64 * 1024];
};

taken_back_file::taken_back_file() : std::istream(nullptr) {}

taken_back_file::~taken_back_file() = default;

void taken_back_file::hold(unique_fd fd)
{
    buffer_ = std::make_unique<buffer>(std::move(fd));
    rdbuf(buffer_.get());
}

// ---- taken_back_dir ----

bool taken_back_dir::make_folders(const std::string& name, std::string& made, std::string& error)
{
    made.clear();
    std::vector<std::string> parts;
    if (!split_inside(name, parts)) {
        error = refused_name(path_, name);
        return false;
    }
    if (!exists() && !make_missing(made, error))
        return false;
    unique_fd at(::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
    if (at.get() < 0) {
        error = failure(path_);
        return false;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        unique_fd next;
        if (!make_folder_at(at.get(), parts[i], path_below(path_, parts, i + 1), next, made, error))
            return false;
        at = std::move(next);
    }
    return true;
}

// The folders from the nearest one above that is there down to the backup
// directory itself; they lie on root's ground, below a folder root alone
// may write.
bool taken_back_dir::make_missing(std::string& made, std::string& error)
{
    std::string path = collapse_slashes(path_);
    for (std::size_t i = 0; i < missing_.size(); ++i)
        path = parent_of(path);
    unique_fd at(::fcntl(above_.get(), F_DUPFD_CLOEXEC, 0));
    if (at.get() < 0) {
        error = failure(path);
        return false;
    }
    for (std::size_t i = 0; i < missing_.size(); ++i) {
        path = joined(path, missing_[i]);
        unique_fd next;
        if (!make_folder_at(at.get(), missing_[i], path, next, made, error))
            return false;
        if (i + 1 == missing_.size()) {
            above_ = std::move(at);
            dir_ = std::move(next);
        } else {
            at = std::move(next);
        }
    }
    missing_.clear();
    return true;
}

bool taken_back_dir::split_name(const std::string& name, bool may_be_top, std::vector<std::string>& parts,
                                std::string& error) const
{
    if (split_inside(name, parts) && (may_be_top || !parts.empty()))
        return true;
    error = refused_name(path_, name);
    return false;
}

bool taken_back_dir::open_through(const std::vector<std::string>& parts, std::size_t count, unique_fd& folder,
                                  std::string& error) const
{
    if (!exists()) {
        error = failure(path_below(path_, parts, parts.size()), std::strerror(ENOENT));
        errno = ENOENT;
        return false;
    }
    return open_below(dir_.get(), path_, parts, count, folder, error);
}

bool taken_back_dir::copy_in(const std::string& from, const std::string& name, std::string& error) const
{
    std::vector<std::string> parts;
    if (!split_name(name, false, parts, error))
        return false;
    const std::string to = path_below(path_, parts, parts.size());
    const unique_fd in(tq_utils_common::open_plain_file(from));
    if (in.get() < 0) {
        error = "can't read " + from + ": " + std::strerror(errno);
        return false;
    }
    unique_fd folder;
    unique_fd out;
    return open_through(parts, parts.size() - 1, folder, error) &&
           make_file_at(folder.get(), parts.back(), to, out, error) &&
           copy_descriptor(in.get(), out.get(), from, to, UINTMAX_MAX, error) && close_written(out, to, error);
}

bool taken_back_dir::copy_out(const std::string& name, const std::string& to, std::uintmax_t limit,
                              std::string& error) const
{
    std::vector<std::string> parts;
    if (!split_name(name, false, parts, error))
        return false;
    const std::string from = path_below(path_, parts, parts.size());
    unique_fd folder;
    unique_fd in;
    if (!open_through(parts, parts.size() - 1, folder, error) ||
        !open_file_at(folder.get(), parts.back(), from, in, error))
        return false;
    // gpadmin's file: one over the limit is not copied at all.
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) {
        error = "can't read " + from + ": " + std::strerror(errno);
        return false;
    }
    if (static_cast<std::uintmax_t>(st.st_size) > limit) {
        error = over_limit(from, limit);
        return false;
    }
    // The target lies in a folder only root can change (the snapshot
    // directory): by its name, as a new file, gone again when the copy fails.
    unique_fd out;
    if (!make_file_at(AT_FDCWD, to, to, out, error))
        return false;
    if (copy_descriptor(in.get(), out.get(), from, to, limit, error) && close_written(out, to, error))
        return true;
    ::unlink(to.c_str());
    return false;
}

bool taken_back_dir::holds(const std::string& name) const
{
    std::vector<std::string> parts;
    std::string error;
    if (!exists() || !split_name(name, true, parts, error))
        return false;
    if (parts.empty())
        return true;
    unique_fd folder;
    struct stat st {};
    return open_through(parts, parts.size() - 1, folder, error) &&
           ::fstatat(folder.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool taken_back_dir::is_file(const std::string& name) const
{
    std::vector<std::string> parts;
    std::string error;
    unique_fd folder;
    struct stat st {};
    return split_name(name, false, parts, error) && open_through(parts, parts.size() - 1, folder, error) &&
           ::fstatat(folder.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

bool taken_back_dir::read(const std::string& name, taken_back_file& file, std::string& error) const
{
    std::vector<std::string> parts;
    if (!split_name(name, false, parts, error))
        return false;
    unique_fd folder;
    unique_fd in;
    if (!open_through(parts, parts.size() - 1, folder, error) ||
        !open_file_at(folder.get(), parts.back(), path_below(path_, parts, parts.size()), in, error))
        return false;
    file.hold(std::move(in));
    return true;
}

bool taken_back_dir::entries_named(const std::string& name, const std::string& part, std::vector<std::string>& found,
                                   std::string& error) const
{
    found.clear();
    std::vector<std::string> parts;
    if (!split_name(name, true, parts, error))
        return false;
    unique_fd folder;
    std::vector<std::string> names;
    if (!open_through(parts, parts.size(), folder, error) ||
        !list_folder(folder.get(), path_below(path_, parts, parts.size()), names, error))
        return false;
    for (const auto& entry : names) {
        if (entry.find(part) != std::string::npos)
            found.push_back(entry);
    }
    return true;
}

bool taken_back_dir::remove(const std::string& name, std::string& error) const
{
    std::vector<std::string> parts;
    if (!split_name(name, false, parts, error))
        return false;
    if (!exists())
        return true;
    unique_fd folder;
    return open_through(parts, parts.size() - 1, folder, error) &&
           remove_entry(folder.get(), parts.back(), path_below(path_, parts, parts.size()), parts.size(), error);
}

// ---- removable_dir ----

bool removable_dir::remove(std::string& error) const
{
    const std::string top = collapse_slashes(dir_.path());
    if (!inside_.empty()) {
        if (!dir_.exists())
            return true;
        unique_fd folder;
        return open_below(dir_.dir_.get(), top, inside_, inside_.size() - 1, folder, error) &&
               remove_entry(folder.get(), inside_.back(), path_below(top, inside_, inside_.size()), inside_.size(),
                            error);
    }
    if (dir_.exists()) {
        if (!remove_contents(dir_.dir_.get(), top, 0, error))
            return false;
        if (::unlinkat(dir_.above_.get(), name_of(top).c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            error = failure(top);
            return false;
        }
    }
    const std::string stop = collapse_slashes(target_);
    return stop == top || remove_made_above(stop, top, error);
}

// A folder this run made on the way to the backup directory: the folders
// from the directory's parent up to it go as far as they are empty. One that
// someone else has put something in since stays, and so do those above it.
// They lie on root's ground, which nobody else can change.
bool removable_dir::remove_made_above(const std::string& stop, const std::string& top, std::string& error) const
{
    std::vector<std::string> below;
    if (!lies_below(top, stop) || !split_inside(name_below(top, stop), below) || below.empty()) {
        error = refused_name(stop, top);
        return false;
    }
    // The folders from `stop` down to the backup directory's parent, each
    // held by folders[i] under paths[i].
    std::vector<std::string> names{name_of(stop)};
    names.insert(names.end(), below.begin(), below.end() - 1);
    std::vector<unique_fd> folders;
    std::vector<std::string> paths{stop};
    folders.emplace_back(::open(parent_of(stop).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folders.back().get() < 0) {
        error = failure(parent_of(stop));
        return false;
    }
    for (std::size_t i = 1; i < names.size(); ++i) {
        unique_fd next(::openat(folders.back().get(), names[i - 1].c_str(), kFolderFlags));
        if (next.get() < 0) {
            if (errno == ENOENT)
                break;
            error = failure(paths.back());
            return false;
        }
        folders.push_back(std::move(next));
        paths.push_back(joined(paths.back(), names[i]));
    }
    for (std::size_t i = folders.size(); i-- > 0;) {
        if (::unlinkat(folders[i].get(), names[i].c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT)
            continue;
        if (errno == ENOTEMPTY || errno == EEXIST)
            return true;
        error = failure(paths[i]);
        return false;
    }
    return true;
}

bool removable_dir::remove_entries_named(const std::string& part, std::string& error) const
{
    if (!dir_.exists())
        return true;
    const std::string top = collapse_slashes(dir_.path());
    unique_fd folder;
    std::vector<std::string> names;
    const std::string path = collapse_slashes(target_);
    if (!open_below(dir_.dir_.get(), top, inside_, inside_.size(), folder, error)) {
        // A target that is not there holds nothing to remove.
        return errno == ENOENT;
    }
    if (!list_folder(folder.get(), path, names, error))
        return false;
    for (const auto& name : names) {
        if (name.find(part) != std::string::npos &&
            !remove_entry(folder.get(), name, joined(path, name), inside_.size() + 1, error))
            return false;
    }
    return true;
}

// ---- the take-back and the hand-over ----

std::optional<taken_back_dir> TqModuleGreenPlum::take_back_backup_dir(const char* sig, const std::string& dir)
{
    std::string problem;
    unique_fd above;
    std::vector<std::string> missing;
    unique_fd opened;
    if (open_backup_dir(dir, above, missing, opened, problem) &&
        (opened.get() < 0 || take_back(opened.get(), dir, take_back_walk::use::act, problem)))
        return taken_back_dir(dir, std::move(above), std::move(missing), std::move(opened));
    TqLogStream(TqLogLvl::Error) << sig << ": the backup directory '" << dir
                                 << "' holds what this program does not make: " << problem << std::endl;
    return std::nullopt;
}

std::optional<removable_dir> TqModuleGreenPlum::take_back_for_removal(const char* sig, const std::string& dir,
                                                                      const std::string& target)
{
    // Only dir is ever gpadmin's: what lies above it is the ground root
    // stands on, or folders this run made on the way to it.
    const std::string top = collapse_slashes(dir);
    const std::string below = collapse_slashes(target);
    std::vector<std::string> inside;
    const bool in_dir = below == top || (lies_below(below, top) && split_inside(name_below(below, top), inside));
    if (!in_dir && !(dir_state.made_above_on_master(below) && lies_below(top, below))) {
        TqLogStream(TqLogLvl::Warning) << sig << ": '" << target << "' is not removed, it is neither the backup "
                                       << "directory '" << dir << "', nor in it, nor a folder this run made above it"
                                       << std::endl;
        return std::nullopt;
    }
    std::string problem;
    unique_fd above;
    std::vector<std::string> missing;
    unique_fd opened;
    if (!open_backup_dir(dir, above, missing, opened, problem) ||
        (opened.get() >= 0 && !take_back(opened.get(), dir, take_back_walk::use::remove, problem))) {
        TqLogStream(TqLogLvl::Warning) << sig << ": '" << target << "' is not removed, the backup directory '"
                                       << dir << "' holds what this program does not make: " << problem
                                       << std::endl;
        return std::nullopt;
    }
    // Nothing below dir changes any more: the way down to target must be
    // folders, not links.
    unique_fd folder;
    for (std::size_t i = 0; opened.get() >= 0 && i < inside.size(); ++i) {
        const int at = i == 0 ? opened.get() : folder.get();
        const std::string path = path_below(top, inside, i + 1);
        struct stat st {};
        if (::fstatat(at, inside[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            break;
        unique_fd next;
        std::string error;
        if (!S_ISDIR(st.st_mode) || (i + 1 < inside.size() && !open_folder_at(at, inside[i], path, next, error))) {
            TqLogStream(TqLogLvl::Warning) << sig << ": '" << target << "' is not removed, '" << path
                                           << "' is not a folder" << std::endl;
            return std::nullopt;
        }
        folder = std::move(next);
    }
    return removable_dir(taken_back_dir(dir, std::move(above), std::move(missing), std::move(opened)), target,
                         std::move(inside));
}

bool TqModuleGreenPlum::hand_over_backup_dir(const char* sig, taken_back_dir dir)
{
    if (!dir.exists())
        return true;
    // The full check, over the locked tree: what root made or unpacked since
    // the take-back. Nothing can change in it between this check and the
    // chown, which hands each folder over after everything in it.
    std::string problem;
    if (!take_back(dir.dir_.get(), dir.path(), take_back_walk::use::act, problem)) {
        TqLogStream(TqLogLvl::Error) << sig << ": the backup directory '" << dir.path()
                                     << "' holds what this program does not make: " << problem << std::endl;
        return false;
    }
    if (change_dir_ownership("localhost", dir.path()) == 0)
        return true;
    TqLogStream(TqLogLvl::Error) << sig << ": can't change ownership to 'gpadmin' for directory: " << dir.path()
                                 << std::endl;
    return false;
}

int TqModuleGreenPlum::change_dir_ownership(const std::string& host, const std::string& dir)
{
    constexpr const char* kSig = "int TqModuleGreenPlum::change_dir_ownership(const string&, const string&)";
    return tq_greenplum_shell::run_command(kSig, [&] {
        const std::string chown = "/bin/chown -R gpadmin:gpadmin " + telvinor::quote_operand_for_shell(dir);
        return host == "localhost" ? chown : tq_greenplum_shell::ssh_command(host, chown);
    });
}

// The backup directory is gpadmin's while rsync writes the copy: the folder
// is made with gpadmin's file-system rights, so root makes nothing in a
// folder of gpadmin's and hands nothing over. The directory's parent is
// root's ground, so its name leads to the directory checked.
bool TqModuleGreenPlum::make_segment_copy_folder(const std::string& dir, const std::string& name, std::string& error)
{
    const std::string path = dir + "/" + name;
    const unique_fd top(::open(dir.c_str(), kFolderFlags));
    if (top.get() < 0) {
        error = dir + ": " + (errno == ELOOP || errno == ENOTDIR ? "not a folder" : std::strerror(errno));
        return false;
    }
    unique_fd made;
    uid_t uid = 0;
    int failed = 0;
    const char* what = nullptr;
    {
        // Nothing is logged while gpadmin's rights are taken.
        tq_greenplum_filter::gpadmin_file_rights rights;
        if (!rights.active()) {
            failed = rights.error();
        } else {
            // An id that is not valid changes nothing and answers the one in force.
            uid = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1)));
            if (::mkdirat(top.get(), name.c_str(), 0700) == 0) {
                made.reset(::openat(top.get(), name.c_str(), kFolderFlags));
                if (made.get() < 0 || ::fchmod(made.get(), kFolderMode) != 0)
                    failed = errno;
            } else if (errno == EEXIST) {
                made.reset(::openat(top.get(), name.c_str(), kFolderFlags));
                if (made.get() < 0) {
                    failed = errno;
                    what = errno == ELOOP || errno == ENOTDIR ? "not a folder" : nullptr;
                }
            } else {
                failed = errno;
            }
        }
    }
    if (failed != 0) {
        error = path + ": " + (what != nullptr ? what : std::strerror(failed));
        return false;
    }
    struct stat st {};
    if (::fstat(made.get(), &st) != 0) {
        error = path + ": " + std::strerror(errno);
        return false;
    }
    // Made by gpadmin, or there already as gpadmin's: anything else was put there.
    if (st.st_uid != uid) {
        error = path + ": a folder of another user";
        return false;
    }
    return true;
}
