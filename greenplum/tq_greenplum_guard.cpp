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
// link, checked to be the one looked at, and locked before it is listed, so
// that nothing in it moves any more. Only folders change owner: a plain file
// stays its owner's, and root reads gpadmin's files through descriptors that
// do not wait on a lease.
//
// What the walk learns is kept in the folder, not in its memory, so that a
// stop at any point (a refusal, a termination, SIGKILL) loses nothing. A
// folder counts as root's and clean only when, judged on its own descriptor
// before the walk changes anything, it is root:root, nobody else may write
// it, it has no set-gid bit and no access list, and it lies on the backup
// directory's device. Anything else counts as gpadmin's, whoever owns it.
// Locking such a folder marks it: root's, but gpadmin's group, the lists and
// group/other write and set-gid taken off. Only once every entry of it has
// passed does the walk make it clean (root:root), before it goes down into
// any subfolder. A root entry in a folder that counts as gpadmin's was moved
// in by gpadmin and is refused, by this walk and by every later one, until
// root looks. The hand-over runs the full check over the locked tree and
// then "chown -R gpadmin:gpadmin", which hands a folder over only after
// everything in it.

#include "greenplum/tq_greenplum_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <vector>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_signal_events.h"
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
constexpr const char* kNfs4List = "system.nfs4_acl";
// What a clean folder never has: write for anyone but its owner, and a
// set-gid bit that would give what is made in it another group.
constexpr mode_t kNotRootsAlone = S_IWGRP | S_IWOTH | S_ISGID;
// An NFSv4 list longer than this is no list of owner, group and everyone.
constexpr std::size_t kMaxNfs4List = 64 * 1024;
constexpr long kNfsMagic = 0x6969;
// File systems that may report an owner they do not enforce: a mark there
// proves nothing.
struct unenforcing_file_system {
    long type;
    const char* name;
};
constexpr unenforcing_file_system kOwnersNotEnforced[] = {
    {0xFF534D42, "CIFS"}, {0xFE534D42, "SMB2"}, {0x517B, "SMB"}, {0x65735546, "FUSE"}};
// The shutdown's own clean-up gives its walks and removals this long
// together, counted from the first of them: the handler must end well
// inside the watchdog's seconds whatever a folder holds.
constexpr std::chrono::milliseconds kShutdownWalkTime{1500};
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

std::string stopped_at(const std::string& path)
{
    return failure(path, "a termination request stopped the walk here");
}

// Asked between the entries of every loop over a folder that gpadmin filled:
// a termination request stops it. What a stop leaves is clean or marked.
[[nodiscard]] bool may_go_on()
{
    if (!tq_utils_common::shutdown_in_progress())
        return !TqModuleSignalHandler::termination_requested();
    static const auto until = std::chrono::steady_clock::now() + kShutdownWalkTime;
    return std::chrono::steady_clock::now() < until;
}

// A stop outside the shutdown is served at once: the shutdown handler runs,
// and the program ends with its termination status. Within the shutdown
// the caller takes the stop as a failure and goes on with its clean-up.
void serve_stop() { tq_utils_common::dispatch_signal_events(); }

// What an act that a termination request may stop answers: a stop is
// served first.
[[nodiscard]] bool served(bool done, bool stopped)
{
    if (!done && stopped)
        serve_stop();
    return done;
}

// The name of the file system a folder lies on when it may report an owner
// it does not enforce; nullptr for any other.
const char* owners_not_enforced(long type)
{
    for (const auto& fs : kOwnersNotEnforced) {
        if (fs.type == type)
            return fs.name;
    }
    return nullptr;
}

// Both lists off a folder; a file system without lists has none.
[[nodiscard]] bool remove_lists(int fd)
{
    for (const char* list : {kAccessList, kDefaultList}) {
        if (::fremovexattr(fd, list) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
            return false;
    }
    return true;
}

// Whether the folder carries `list`; false when that can't be read.
[[nodiscard]] bool carries(int fd, const char* list, bool& found)
{
    found = ::fgetxattr(fd, list, nullptr, 0) >= 0;
    return found || errno == ENODATA || errno == EOPNOTSUPP;
}

// Whether an NFSv4 list on the folder grants more than owner and mode say.
[[nodiscard]] bool carries_nfs4_grant(int fd, bool& found)
{
    found = false;
    const ssize_t size = ::fgetxattr(fd, kNfs4List, nullptr, 0);
    if (size < 0)
        return errno == ENODATA || errno == EOPNOTSUPP;
    if (static_cast<std::size_t>(size) > kMaxNfs4List) {
        found = true;
        return true;
    }
    std::string value(static_cast<std::size_t>(size), '\0');
    const ssize_t got = ::fgetxattr(fd, kNfs4List, value.data(), value.size());
    if (got < 0 && errno != ERANGE)
        return false;
    // Grown in between: no list of owner, group and everyone.
    found = got < 0 || tq_greenplum_guard::nfs4_list_grants_more(value.substr(0, static_cast<std::size_t>(got)));
    return true;
}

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

// A folder root has just made, opened as `fd` and seen by name as `seen`,
// made clean: root:root whatever group the folder above hands down, no
// list, and its mode given, never left to the umask, without set-gid.
[[nodiscard]] bool make_clean_from_birth(int fd, const struct stat& seen, const std::string& path,
                                         std::string& error)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = failure(path);
        return false;
    }
    if (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino || st.st_uid != 0) {
        error = failure(path, "not the folder root made");
        return false;
    }
    if (::fchown(fd, 0, 0) != 0 || !remove_lists(fd) || ::fchmod(fd, kFolderMode) != 0) {
        error = failure(path);
        return false;
    }
    return true;
}

// A folder made below `at`, clean from birth, or taken as it is when it is
// there; `made` is set to the first one made.
[[nodiscard]] bool make_folder_at(int at, const std::string& name, const std::string& path, unique_fd& out,
                                  std::string& made, std::string& error)
{
    const bool new_folder = ::mkdirat(at, name.c_str(), 0700) == 0;
    if (!new_folder && errno != EEXIST) {
        error = failure(path);
        return false;
    }
    struct stat seen {};
    if (new_folder && ::fstatat(at, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        error = failure(path);
        return false;
    }
    if (!open_folder_at(at, name, path, out, error))
        return false;
    if (new_folder && !make_clean_from_birth(out.get(), seen, path, error))
        return false;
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

// The names of a folder's entries, "." and ".." aside; `stopped` tells that
// a termination request stopped the listing.
[[nodiscard]] bool list_folder(int fd, const std::string& path, std::vector<std::string>& names, std::string& error,
                               bool& stopped)
{
    names.clear();
    stopped = false;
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
        if (!may_go_on()) {
            stopped = true;
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
        errno = 0;
    }
    const int read_error = stopped ? 0 : errno;
    ::closedir(listing);
    if (stopped) {
        error = stopped_at(path);
        return false;
    }
    if (read_error != 0) {
        errno = read_error;
        error = failure(path);
        return false;
    }
    return true;
}

[[nodiscard]] bool remove_entry(int parent, const std::string& name, const std::string& path, unsigned depth,
                                std::string& error, bool& stopped);

// Everything in a folder of the locked tree, through its descriptor; a
// termination request stops it between entries (`stopped`).
[[nodiscard]] bool remove_contents(int fd, const std::string& path, unsigned depth, std::string& error,
                                   bool& stopped)
{
    if (depth > kMaxDepth) {
        error = failure(path, "folders nested too deep");
        return false;
    }
    std::vector<std::string> names;
    if (!list_folder(fd, path, names, error, stopped))
        return false;
    for (const auto& name : names) {
        if (!may_go_on()) {
            stopped = true;
            error = stopped_at(path);
            return false;
        }
        if (!remove_entry(fd, name, joined(path, name), depth + 1, error, stopped))
            return false;
    }
    return true;
}

// A folder is emptied through its own descriptor; nothing is followed.
bool remove_entry(int parent, const std::string& name, const std::string& path, unsigned depth, std::string& error,
                  bool& stopped)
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
        if (!remove_contents(folder.get(), path, depth, error, stopped))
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

// The walk over a folder being taken back; `problem` says what stopped it,
// and `stopped` that a termination request did.
class take_back_walk {
public:
    enum class use { act, remove };

    // gpadmin's user and group, when it has an account.
    take_back_walk(use purpose, std::optional<std::pair<uid_t, gid_t>> gpadmin)
        : purpose_(purpose), gpadmin_(gpadmin)
    {
    }

    // The backup directory itself, opened below its parent.
    [[nodiscard]] bool top(int fd, const std::string& path)
    {
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return fail(failure(path));
        if (st.st_uid != 0 && !is_gpadmin(st.st_uid))
            return fail(quoted(path) + " belongs to neither root nor gpadmin");
        struct statfs fs {};
        if (::fstatfs(fd, &fs) != 0)
            return fail(failure(path));
        if (const char* name = owners_not_enforced(static_cast<long>(fs.f_type)))
            return fail(failure(path, std::string("on a ") + name +
                                          " file system, which may report an owner it does not enforce"));
        nfs_ = static_cast<long>(fs.f_type) == kNfsMagic;
        device_ = st.st_dev;
        return folder(fd, st, path, 0);
    }

    const std::string& problem() const { return problem_; }
    bool stopped() const { return stopped_; }

private:
    bool is_gpadmin(uid_t uid) const { return gpadmin_ && gpadmin_->first == uid; }

    // A folder, once it is known to be the one looked at: judged, locked,
    // then listed; every entry is checked before the folder is refused or
    // made clean, and before the walk goes down into any. `st` is what it
    // was when the walk reached it.
    [[nodiscard]] bool folder(int fd, const struct stat& st, const std::string& path, unsigned depth)
    {
        bool clean = false;
        if (!judge(fd, st, path, clean) || (!clean && !mark(fd, st, path)))
            return false;
        std::vector<std::string> names;
        std::string error;
        bool stopped = false;
        if (!list_folder(fd, path, names, error, stopped))
            return stopped ? stop(error) : fail(error);
        std::vector<std::pair<std::string, struct stat>> subfolders;
        std::string first;     // the first problem in listing order
        std::string moved_in;  // the first root entry of a folder that counts as gpadmin's
        for (const auto& name : names) {
            if (!may_go_on())
                return stop(stopped_at(path));
            bool roots_in_gpadmins = false;
            const std::string problem = member(fd, name, joined(path, name), !clean, subfolders, roots_in_gpadmins);
            if (roots_in_gpadmins && moved_in.empty())
                moved_in = problem;
            if (!problem.empty() && first.empty())
                first = problem;
        }
        if (!first.empty())
            return fail(moved_in.empty() ? first : moved_in);
        if (!may_go_on())
            return stop(stopped_at(path));
        if (depth > kMaxDepth)
            return fail(failure(path, "folders nested too deep"));
        if (!(clean ? still_clean(fd, path) : make_clean(fd, path)))
            return false;
        for (const auto& sub : subfolders) {
            if (!may_go_on())
                return stop(stopped_at(path));
            if (!subfolder(fd, sub.first, joined(path, sub.first), sub.second, depth))
                return false;
        }
        return true;
    }

    // Whether a folder counts as root's and clean, judged on its descriptor
    // before the walk changes anything.
    [[nodiscard]] bool judge(int fd, const struct stat& st, const std::string& path, bool& clean)
    {
        clean = false;
        if (st.st_uid != 0 || st.st_gid != 0 || (st.st_mode & kNotRootsAlone) != 0 || st.st_dev != device_)
            return true;
        std::string granted;
        if (!other_access(fd, path, granted))
            return false;
        clean = granted.empty();
        return true;
    }

    // What grants access to the folder besides its owner and mode (empty:
    // nothing does): a list, a default list, an NFSv4 list that grants more.
    [[nodiscard]] bool other_access(int fd, const std::string& path, std::string& granted)
    {
        granted.clear();
        bool found = false;
        if (!carries(fd, kAccessList, found))
            return fail(failure(path, std::string("can't read its access list: ") + std::strerror(errno)));
        if (found) {
            granted = "an access list";
            return true;
        }
        if (!carries(fd, kDefaultList, found))
            return fail(failure(path, std::string("can't read its default list: ") + std::strerror(errno)));
        if (found) {
            granted = "a default list";
            return true;
        }
        if (nfs_ && !carries_nfs4_grant(fd, found))
            return fail(failure(path, std::string("can't read its NFSv4 access list: ") + std::strerror(errno)));
        if (found)
            granted = "an NFSv4 access list that grants more than owner and mode";
        return true;
    }

    // A folder that counts as gpadmin's is marked: root's, but gpadmin's
    // group, so that every later walk, and the check before each hand-over,
    // still takes it as gpadmin's until its verdict. The owner first, so that
    // gpadmin can change nothing of it any more; then no list that grants
    // gpadmin anything there, or hands it what root makes there later; then
    // no group or other write and no set-gid (fchown keeps that on a
    // folder). The file system must show the mark as it was set.
    [[nodiscard]] bool mark(int fd, const struct stat& st, const std::string& path)
    {
        if (!gpadmin_)
            return fail(failure(path, "not root's alone, and there is no gpadmin group to mark it with"));
        const gid_t group = gpadmin_->second;
        if ((st.st_uid != 0 || st.st_gid != group) && ::fchown(fd, 0, group) != 0)
            return fail(failure(path, std::string("can't make it root's: ") + std::strerror(errno)));
        if (!remove_lists(fd))
            return fail(failure(path, std::string("can't remove its access list: ") + std::strerror(errno)));
        struct stat now {};
        if (::fstat(fd, &now) != 0)
            return fail(failure(path));
        const mode_t mode = now.st_mode & 07777 & ~kNotRootsAlone;
        if ((now.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0)
            return fail(failure(path, std::string("can't take write access off: ") + std::strerror(errno)));
        if (!shows(fd, path, group, "the file system did not keep the mark as gpadmin's"))
            return false;
        std::string granted;
        if (!other_access(fd, path, granted))
            return false;
        if (!granted.empty())
            return fail(failure(path, granted + " that the take-back can't remove"));
        return true;
    }

    // Every entry passed: the folder holds only what root may hand over, and
    // becomes root's and clean before the walk goes down into it.
    [[nodiscard]] bool make_clean(int fd, const std::string& path)
    {
        if (::fchown(fd, 0, 0) != 0)
            return fail(failure(path, std::string("can't make it root's: ") + std::strerror(errno)));
        return shows(fd, path, 0, "the file system did not keep it root's");
    }

    // A clean folder was listed as it was: nobody but root could change it.
    [[nodiscard]] bool still_clean(int fd, const std::string& path)
    {
        if (!shows(fd, path, 0, "a folder of root's that changed while it was checked"))
            return false;
        std::string granted;
        if (!other_access(fd, path, granted))
            return false;
        if (!granted.empty())
            return fail(failure(path, "a folder of root's that changed while it was checked: " + granted));
        return true;
    }

    // The folder shows owner root, group `group`, nobody else's write and no
    // set-gid; otherwise the refusal says `what` and what it shows.
    [[nodiscard]] bool shows(int fd, const std::string& path, gid_t group, const char* what)
    {
        struct stat now {};
        if (::fstat(fd, &now) != 0)
            return fail(failure(path));
        if (now.st_uid == 0 && now.st_gid == group && (now.st_mode & kNotRootsAlone) == 0)
            return true;
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(now.st_mode & 07777));
        return fail(failure(path, std::string(what) + ": it shows owner " + std::to_string(now.st_uid) + ", group " +
                                      std::to_string(now.st_gid) + ", mode " + mode));
    }

    // What is wrong with an entry of a locked folder, empty when nothing
    // is. `in_gpadmins` tells that the folder counted as gpadmin's when the
    // walk reached it: a root entry there was moved in (`roots_in_gpadmins`),
    // whatever else is wrong with it.
    // A folder is kept in `subfolders` for the walk to go down into.
    [[nodiscard]] std::string member(int parent, const std::string& name, const std::string& path, bool in_gpadmins,
                                     std::vector<std::pair<std::string, struct stat>>& subfolders,
                                     bool& roots_in_gpadmins)
    {
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            return failure(path);
        const bool roots = st.st_uid == 0;
        roots_in_gpadmins = roots && in_gpadmins;
        // gpadmin can't read it, but could link it where root hands things over.
        if (purpose_ == use::act && roots && S_ISREG(st.st_mode) && st.st_nlink > 1)
            return failure(path, "a file with more than one hard link");
        // gpadmin can move in a file of root's that it cannot read.
        if (roots_in_gpadmins)
            return failure(path, "a root entry in a folder that was gpadmin's");
        if (!roots && !is_gpadmin(st.st_uid))
            return failure(path, S_ISDIR(st.st_mode) ? "a folder of another user" : "an entry of another user");
        if (S_ISDIR(st.st_mode)) {
            subfolders.emplace_back(name, st);
            return {};
        }
        if (S_ISREG(st.st_mode))
            return {};
        // A removal unlinks the rest without opening or following it.
        if (purpose_ == use::remove)
            return {};
        if (S_ISLNK(st.st_mode))
            return failure(path, "a link");
        return failure(path, "neither a folder nor a plain file");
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

    [[nodiscard]] bool stop(const std::string& problem)
    {
        stopped_ = true;
        return fail(problem);
    }

    use purpose_;
    std::optional<std::pair<uid_t, gid_t>> gpadmin_;
    dev_t device_ = 0;
    bool nfs_ = false;
    bool stopped_ = false;
    std::string problem_;
};

// How a walk ended: `unmarkable` where gpadmin's folders could not be told
// from root's, so that no walk starts.
enum class walk_end { passed, refused, stopped, unmarkable };

// The walk over the folder dir_fd names.
[[nodiscard]] walk_end take_back(int dir_fd, const std::string& path, take_back_walk::use purpose,
                                 std::string& problem)
{
    std::optional<std::pair<uid_t, gid_t>> gpadmin;
    uid_t uid = 0;
    gid_t gid = 0;
    if (tq_greenplum_filter::gpadmin_ids(uid, gid)) {
        // A folder marked with root's group would pass as root's.
        if (uid == 0 || gid == 0) {
            problem = "gpadmin's user or group is root's (0): a folder of gpadmin's could not be told from root's";
            return walk_end::unmarkable;
        }
        gpadmin.emplace(uid, gid);
    }
    take_back_walk walk(purpose, gpadmin);
    if (walk.top(dir_fd, path))
        return walk_end::passed;
    problem = walk.problem();
    return walk.stopped() ? walk_end::stopped : walk_end::refused;
}

// Why the backup directory was not taken back, after "'<dir>' ".
std::string not_taken_back(walk_end end, const std::string& problem)
{
    return (end == walk_end::refused ? "holds what this program does not make: " : "was not taken back: ") + problem;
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

// ---- what grants access besides owner and mode ----

namespace tq_greenplum_guard {

bool nfs4_list_grants_more(const std::string& xdr)
{
    // nfsace4 flags that hand the entry down to what is made in the folder.
    constexpr std::uint32_t kInherits = 0x1 | 0x2 | 0x4 | 0x8;
    constexpr std::uint32_t kAllow = 0;
    // Data, append, named attributes, children's removal, attributes,
    // removal, list and owner.
    constexpr std::uint32_t kWrites = 0x2 | 0x4 | 0x10 | 0x40 | 0x100 | 0x10000 | 0x40000 | 0x80000;
    std::size_t at = 0;
    const auto word = [&](std::uint32_t& value) {
        if (xdr.size() - at < 4)
            return false;
        value = 0;
        for (int i = 0; i < 4; ++i)
            value = (value << 8) | static_cast<unsigned char>(xdr[at++]);
        return true;
    };
    std::uint32_t count = 0;
    // Each entry takes 16 bytes at least.
    if (!word(count) || count > (xdr.size() - at) / 16)
        return true;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t type = 0;
        std::uint32_t flags = 0;
        std::uint32_t mask = 0;
        std::uint32_t length = 0;
        if (!word(type) || !word(flags) || !word(mask) || !word(length) || length > xdr.size() - at)
            return true;
        const std::string who = xdr.substr(at, length);
        at += length;
        const std::size_t padding = (4 - length % 4) % 4;
        if (padding > xdr.size() - at)
            return true;
        at += padding;
        if ((flags & kInherits) != 0)
            return true;
        if (who != "OWNER@" && who != "GROUP@" && who != "EVERYONE@")
            return true;
        if (type == kAllow && who != "OWNER@" && (mask & kWrites) != 0)
            return true;
    }
    return at != xdr.size();
}

} // namespace tq_greenplum_guard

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
    bool stopped = false;
    if (!open_through(parts, parts.size(), folder, error) ||
        !served(list_folder(folder.get(), path_below(path_, parts, parts.size()), names, error, stopped), stopped))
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
    bool stopped = false;
    return open_through(parts, parts.size() - 1, folder, error) &&
           served(remove_entry(folder.get(), parts.back(), path_below(path_, parts, parts.size()), parts.size(),
                               error, stopped),
                  stopped);
}

// ---- removable_dir ----

bool removable_dir::remove(std::string& error) const
{
    const std::string top = collapse_slashes(dir_.path());
    bool stopped = false;
    if (!inside_.empty()) {
        if (!dir_.exists())
            return true;
        unique_fd folder;
        return open_below(dir_.dir_.get(), top, inside_, inside_.size() - 1, folder, error) &&
               served(remove_entry(folder.get(), inside_.back(), path_below(top, inside_, inside_.size()),
                                   inside_.size(), error, stopped),
                      stopped);
    }
    if (dir_.exists()) {
        if (!served(remove_contents(dir_.dir_.get(), top, 0, error, stopped), stopped))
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
    bool stopped = false;
    if (!served(list_folder(folder.get(), path, names, error, stopped), stopped))
        return false;
    for (const auto& name : names) {
        if (name.find(part) != std::string::npos &&
            !served(remove_entry(folder.get(), name, joined(path, name), inside_.size() + 1, error, stopped),
                    stopped))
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
    walk_end end = walk_end::refused;
    if (open_backup_dir(dir, above, missing, opened, problem)) {
        end = opened.get() < 0 ? walk_end::passed : take_back(opened.get(), dir, take_back_walk::use::act, problem);
        if (end == walk_end::passed)
            return taken_back_dir(dir, std::move(above), std::move(missing), std::move(opened));
    }
    static_cast<void>(served(false, end == walk_end::stopped));
    TqLogStream(TqLogLvl::Error) << sig << ": the backup directory '" << dir << "' " << not_taken_back(end, problem)
                                 << std::endl;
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
    walk_end end = walk_end::refused;
    if (open_backup_dir(dir, above, missing, opened, problem))
        end = opened.get() < 0 ? walk_end::passed : take_back(opened.get(), dir, take_back_walk::use::remove, problem);
    if (end != walk_end::passed) {
        static_cast<void>(served(false, end == walk_end::stopped));
        TqLogStream(TqLogLvl::Warning) << sig << ": '" << target << "' is not removed, the backup directory '"
                                       << dir << "' " << not_taken_back(end, problem) << std::endl;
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
    const walk_end end = take_back(dir.dir_.get(), dir.path(), take_back_walk::use::act, problem);
    if (end != walk_end::passed) {
        static_cast<void>(served(false, end == walk_end::stopped));
        TqLogStream(TqLogLvl::Error) << sig << ": the backup directory '" << dir.path() << "' "
                                     << not_taken_back(end, problem) << std::endl;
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
