#include "greenplum/tq_greenplum_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/tq_descriptors.h"
#include "foundation/tq_paths.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_signal_events.h"
#include "foundation/tq_utils_common.h"
#include "greenplum/tq_greenplum_filter_file.h"
#include "module/tq_modules_common.h"

namespace tq_greenplum_walk {

namespace {

using tq_paths::joined;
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
    found = got < 0 || tq_greenplum_walk::nfs4_list_grants_more(value.substr(0, static_cast<std::size_t>(got)));
    return true;
}

// The walk over a folder being taken back; `problem` says what stopped it,
// and `stopped` that a termination request did.
class take_back_walk {
public:
    // gpadmin's user and group, when it has an account.
    take_back_walk(walk_use purpose, std::optional<std::pair<uid_t, gid_t>> gpadmin)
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
        bool stopped = false;
        if (!tq_descriptors::list_folder(fd, names, may_go_on, stopped))
            return stopped ? stop(stopped_at(path)) : fail(failure(path));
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
        if (!tq_descriptors::remove_access_lists(fd))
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
        if (purpose_ == walk_use::act && roots && S_ISREG(st.st_mode) && st.st_nlink > 1)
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
        if (purpose_ == walk_use::remove)
            return {};
        if (S_ISLNK(st.st_mode))
            return failure(path, "a link");
        return failure(path, "neither a folder nor a plain file");
    }

    [[nodiscard]] bool subfolder(int parent, const std::string& name, const std::string& path, const struct stat& st,
                                 unsigned depth)
    {
        unique_fd child;
        if (!tq_descriptors::open_folder_at(parent, name, child)) {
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

    walk_use purpose_;
    std::optional<std::pair<uid_t, gid_t>> gpadmin_;
    dev_t device_ = 0;
    bool nfs_ = false;
    bool stopped_ = false;
    std::string problem_;
};

} // namespace

// The walk over the folder dir_fd names.
walk_end walk(int dir_fd, const std::string& path, walk_use purpose, std::string& problem)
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

std::string not_taken_back(walk_end end, const std::string& problem)
{
    return (end == walk_end::refused ? "holds what this program does not make: " : "was not taken back: ") + problem;
}

bool may_go_on()
{
    if (!tq_utils_common::shutdown_in_progress())
        return !TqModuleSignalHandler::termination_requested();
    static const auto until = std::chrono::steady_clock::now() + kShutdownWalkTime;
    return std::chrono::steady_clock::now() < until;
}

bool served(bool done, bool stopped)
{
    if (!done && stopped)
        tq_utils_common::dispatch_signal_events();
    return done;
}

// A record's folder runs to 4,096 bytes and gpadmin names what lies in it:
// a path is quoted by its first 200 bytes, escaped.
std::string quoted(const std::string& path) { return telvinor::shown_value(path, '\''); }

std::string failure(const std::string& path, const std::string& what) { return quoted(path) + ": " + what; }

std::string failure(const std::string& path) { return failure(path, std::strerror(errno)); }

std::string stopped_at(const std::string& path)
{
    return failure(path, "a termination request stopped the walk here");
}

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

} // namespace tq_greenplum_walk
