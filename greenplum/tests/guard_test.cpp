// The take-back of the backup directory from gpadmin and its handle, in a
// scratch folder without a cluster. Run as root: the take-back changes owners.
// Where the machine has no gpadmin account, this test process sees one of its
// own (a private mount namespace with its own /etc/passwd and /etc/group).

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/tq_signal_events.h"
#include "gp_test_support.h"
#include "greenplum/tq_greenplum_walk.h"

// Steps of a walk held on a pipe: while a test holds the walk (in a child
// process), each of these calls, once done, reports itself with one byte on
// `report` (its kind) and waits for one byte on `resume`. The take-back's own
// calls go through them; nothing else in the process is held.
namespace walk_steps {

constexpr char kEntry = 'e';   // an entry looked at (fstatat)
constexpr char kOwner = 'o';   // fchown
constexpr char kMode = 'm';    // fchmod
constexpr char kList = 'l';    // fremovexattr

int report = -1;
int resume = -1;

long stepped(char kind, long result) noexcept
{
    if (report < 0)
        return result;
    const int saved = errno;
    char byte = kind;
    if (::write(report, &byte, 1) != 1 || ::read(resume, &byte, 1) != 1)
        ::_exit(3);
    errno = saved;
    return result;
}

} // namespace walk_steps

extern "C" int fstatat(int fd, const char* path, struct stat* st, int flags) noexcept
{
    return static_cast<int>(walk_steps::stepped(walk_steps::kEntry, ::syscall(SYS_newfstatat, fd, path, st, flags)));
}

extern "C" int fchown(int fd, uid_t owner, gid_t group) noexcept
{
    return static_cast<int>(walk_steps::stepped(walk_steps::kOwner, ::syscall(SYS_fchown, fd, owner, group)));
}

extern "C" int fchmod(int fd, mode_t mode) noexcept
{
    return static_cast<int>(walk_steps::stepped(walk_steps::kMode, ::syscall(SYS_fchmod, fd, mode)));
}

extern "C" int fremovexattr(int fd, const char* name) noexcept
{
    return static_cast<int>(walk_steps::stepped(walk_steps::kList, ::syscall(SYS_fremovexattr, fd, name)));
}

namespace {

namespace fs = boost::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char* kSig = "guard test";
// What a read of a file of the backup directory may take, where a test is
// not about that bound.
constexpr std::uintmax_t kReadLimit = 1024 * 1024;

// The handle exists only through the take-back and is never copied: the
// hand-over takes the only one.
static_assert(!std::is_constructible_v<taken_back_dir, std::string>);
static_assert(!std::is_copy_constructible_v<taken_back_dir>);
static_assert(!std::is_constructible_v<removable_dir, std::string, std::string>);
static_assert(!std::is_copy_constructible_v<removable_dir>);

// The backup directory at dir as a road holds it once its ground was checked.
std::optional<backup_directory> on_ground(gp_test::Module& module, const std::string& dir)
{
    return backup_directory::on_ground(kSig, dir, module);
}

// Taken back as a road takes it back; false when it is refused.
bool taken_back(gp_test::Module& module, const std::string& dir)
{
    std::optional<backup_directory> backup_dir = on_ground(module, dir);
    return backup_dir && backup_dir->take_back(kSig) != nullptr;
}

// The plain file at path copied in, opened as a road opens it.
bool copy_in(const taken_back_dir& taken, const std::string& path, const std::string& name, std::string& error)
{
    outside_file from;
    return open_outside_file(path, from, error) && taken.copy_in(from, name, error);
}

// Copied out to path, in its folder opened as a road opens it.
bool copy_out(const taken_back_dir& taken, const std::string& name, const std::string& path, std::uintmax_t limit,
              std::string& error)
{
    const tq_utils_common::unique_fd folder(
        ::open(fs::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return taken.copy_out(name, outside_place{folder.get(), fs::path(path).filename().string(), path}, limit, error);
}

int sh(const std::string& line)
{
    return foundation_test::shell(line);
}

std::string q(const std::string& path)
{
    return foundation_test::sh_quote(path);
}

bool has_list(const std::string& path, const char* list)
{
    return ::lgetxattr(path.c_str(), list, nullptr, 0) >= 0;
}

struct stat stat_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st;
}

mode_t mode_of(const std::string& path) { return stat_of(path).st_mode & 07777; }

uid_t owner_of(const std::string& path) { return stat_of(path).st_uid; }

struct account {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string missing;  // why there is none
};

// gpadmin's account as the program looks it up.
const account& gpadmin()
{
    static const account found = [] {
        account a;
        if (const passwd* pw = ::getpwnam("gpadmin")) {
            a.uid = pw->pw_uid;
            a.gid = pw->pw_gid;
            return a;
        }
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            a.missing = std::string("no gpadmin account, and no mount namespace: ") + std::strerror(errno);
            return a;
        }
        uid_t id = 4242;
        while (::getpwuid(id) != nullptr || ::getgrgid(id) != nullptr)
            ++id;
        // Never removed: the mounts hold these files for the process's life.
        static foundation_test::ScratchDir* files = new foundation_test::ScratchDir("tq_guard_accounts");
        const std::string passwd_copy = *files / "passwd";
        const std::string group_copy = *files / "group";
        gp_test::write_file(passwd_copy, gp_test::read_file("/etc/passwd") + "gpadmin:x:" + std::to_string(id) +
                                             ":" + std::to_string(id) + "::/nonexistent:/usr/sbin/nologin\n");
        gp_test::write_file(group_copy, gp_test::read_file("/etc/group") + "gpadmin:x:" + std::to_string(id) + ":\n");
        ::chmod(passwd_copy.c_str(), 0644);
        ::chmod(group_copy.c_str(), 0644);
        if (::mount(passwd_copy.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(group_copy.c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
            a.missing = std::string("no gpadmin account, and none could be mounted: ") + std::strerror(errno);
            return a;
        }
        a.uid = id;
        a.gid = id;
        return a;
    }();
    return found;
}

// Gives a tree to gpadmin, as its tools leave what they write.
void give_to_gpadmin(const std::string& path)
{
    ASSERT_EQ(0, sh("chown -R " + std::to_string(gpadmin().uid) + ":" + std::to_string(gpadmin().gid) + " " + q(path)));
}

bool is_root_alone(const struct stat& st, const std::string& path)
{
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH | S_ISGID)) == 0 &&
           !has_list(path, "system.posix_acl_access") && !has_list(path, "system.posix_acl_default");
}

// The folder counts as root's and clean: root:root, nobody else may write,
// no set-gid, no list.
bool is_clean(const std::string& path)
{
    const struct stat st = stat_of(path);
    return S_ISDIR(st.st_mode) && st.st_gid == 0 && is_root_alone(st, path);
}

// Marked by a take-back as gpadmin's: root's, gpadmin's group, nobody else
// may write, no set-gid, no list.
bool is_marked(const std::string& path)
{
    const struct stat st = stat_of(path);
    return S_ISDIR(st.st_mode) && st.st_gid == gpadmin().gid && is_root_alone(st, path);
}

std::string describe(const std::string& path)
{
    const struct stat st = stat_of(path);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + ": " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + mode +
           (has_list(path, "system.posix_acl_access") ? " +acl" : "") +
           (has_list(path, "system.posix_acl_default") ? " +default" : "");
}

using foundation_test::listing_of;

// Every path in a tree, the tree's top first, folders before what they hold.
std::vector<std::string> tree_of(const std::string& top)
{
    std::vector<std::string> paths{top};
    for (fs::recursive_directory_iterator it(top), end; it != end; ++it)
        paths.push_back(it->path().string());
    return paths;
}

// Entries of root's inside folders of gpadmin's, which gpadmin could have
// moved in.
std::vector<std::string> root_entries_in_gpadmin_folders(const std::string& top)
{
    std::vector<std::string> found;
    for (const auto& path : tree_of(top)) {
        if (path == top)
            continue;
        if (owner_of(fs::path(path).parent_path().string()) == gpadmin().uid && owner_of(path) == 0)
            found.push_back(path);
    }
    return found;
}

class GuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the take-back changes owners: run as root";
        if (!gpadmin().missing.empty())
            GTEST_SKIP() << gpadmin().missing;
        backup_dir_ = scratch_ / "B";
        fs::create_directories(backup_dir_ + "/gpseg-1/backups");
        gp_test::write_file(backup_dir_ + "/gpseg-1/backups/plain", "data\n");
    }

    // Why the take-back refused the folder, as it logs it; empty when it
    // took it back.
    std::string refusal()
    {
        gp_test::LogCapture log;
        if (taken_back(module_, backup_dir_))
            return "";
        const std::string prefix =
            std::string(kSig) + ": the backup directory '" + backup_dir_ + "' holds what this program does not make: ";
        for (const auto& error : log.messages("Error")) {
            if (error.compare(0, prefix.size(), prefix) == 0)
                return error.substr(prefix.size());
        }
        return "<no message>";
    }

    std::string removal_refusal()
    {
        gp_test::LogCapture log;
        if (on_ground(module_, backup_dir_)->take_back_for_removal(kSig, backup_dir_))
            return "";
        const std::string prefix = std::string(kSig) + ": '" + backup_dir_ + "' is not removed, the backup directory '" +
                                   backup_dir_ + "' holds what this program does not make: ";
        for (const auto& warning : log.messages("Warning")) {
            if (warning.compare(0, prefix.size(), prefix) == 0)
                return warning.substr(prefix.size());
        }
        return "<no message>";
    }

    gp_test::ScratchDir scratch_;
    gp_test::Module module_{TqModuleOptions{}};
    std::string backup_dir_;
};

// Each thing that root must not act through, or that gpadmin could still
// change, stops the take-back with its own reason.
TEST_F(GuardTest, EveryRefusalNamesWhatStoppedIt)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;  // given <B>/gpseg-1/backups/x
        std::string problem;                            // after "'<B>/gpseg-1/backups/x': "
    };
    const std::string backups = backup_dir_ + "/gpseg-1/backups";
    const std::vector<Case> cases = {
        {"a folder of another user",
         [](const std::string& x) {
             fs::create_directory(x);
             ASSERT_EQ(0, ::chown(x.c_str(), kNobody, kNobody));
         },
         "a folder of another user"},
        {"a file of another user",
         [](const std::string& x) {
             gp_test::write_file(x, "theirs\n");
             ASSERT_EQ(0, ::chown(x.c_str(), kNobody, kNobody));
         },
         "an entry of another user"},
        {"a link", [](const std::string& x) { fs::create_symlink("/etc/passwd", x); }, "a link"},
        {"a special file", [](const std::string& x) { ASSERT_EQ(0, ::mkfifo(x.c_str(), 0600)); },
         "neither a folder nor a plain file"},
        {"a root file of two names", [&](const std::string& x) { fs::create_hard_link(backups + "/plain", x); },
         "a file with more than one hard link"},
        // gpadmin can move a root-only file it cannot read into its folder.
        {"a root file in a folder of gpadmin's",
         [&](const std::string& x) {
             gp_test::write_file(x, "root only\n");
             ASSERT_EQ(0, ::chown(backups.c_str(), gpadmin().uid, gpadmin().gid));
         },
         "a root entry in a folder that was gpadmin's"},
    };
    for (const auto& c : cases) {
        const std::string x = backups + "/x";
        c.plant(x);
        EXPECT_EQ("'" + x + "': " + c.problem, refusal()) << c.name;
        fs::remove(x);
    }
}

// Guards against a refused root entry passing a later take-back: once
// locked, the folder gpadmin moved it into would look like root's own. It
// stays marked as gpadmin's (root's, gpadmin's group, nobody else may
// write), and every later take-back, to act or to remove, refuses the entry
// again; the entry itself stays root's.
TEST_F(GuardTest, ARootEntryInAGpadminFolderIsRefusedAgainLater)
{
    const std::string backups = backup_dir_ + "/gpseg-1/backups";
    fs::create_directory(backups + "/sub");
    give_to_gpadmin(backup_dir_);
    const std::string moved = backups + "/moved";
    gp_test::write_file(moved, "root only\n");
    ASSERT_EQ(0, ::chmod(moved.c_str(), 0600));
    const std::string problem = "'" + moved + "': a root entry in a folder that was gpadmin's";
    EXPECT_EQ(problem, removal_refusal());
    EXPECT_TRUE(is_marked(backups)) << describe(backups);
    EXPECT_EQ(gpadmin().uid, owner_of(backups + "/sub")) << "locked before its folder was checked";
    EXPECT_EQ(problem, refusal());
    EXPECT_EQ(problem, refusal());
    EXPECT_EQ(0u, owner_of(moved));
    EXPECT_EQ(0600u, mode_of(moved));
}

// A take-back run in a child process and held at each step of its walk (see
// walk_steps): the child is sent `sig` when it reports step `at`.
struct held_walk {
    bool reached = false;     // the walk got to step `at`
    std::string steps_after;  // the kinds of the steps it still made after the signal
    int wait_status = 0;
};

held_walk walk_held_at(gp_test::Module& module, const std::string& dir, int at, int sig)
{
    held_walk result;
    int report[2];
    int resume[2];
    if (::pipe(report) != 0 || ::pipe(resume) != 0) {
        ADD_FAILURE() << "no pipe: " << std::strerror(errno);
        return result;
    }
    std::cout.flush();
    std::cerr.flush();
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        ::close(resume[1]);
        std::unique_ptr<TqModuleSignalHandler> handler;
        if (sig == SIGTERM)
            handler = TqModuleSignalHandler::init(&module);
        // Its ground is checked before the walk is held.
        std::optional<backup_directory> backup_dir = on_ground(module, dir);
        walk_steps::report = report[1];
        walk_steps::resume = resume[0];
        const bool taken = backup_dir && backup_dir->take_back(kSig) != nullptr;
        walk_steps::report = -1;
        // As the driver does between steps: a termination not served yet is
        // served now.
        tq_utils_common::dispatch_signal_events();
        ::_exit(taken ? 0 : 1);
    }
    ::close(report[1]);
    ::close(resume[0]);
    char byte = 0;
    for (int step = 1; ::read(report[0], &byte, 1) == 1; ++step) {
        if (step == at) {
            result.reached = true;
            ::kill(child, sig);
            if (sig == SIGKILL)
                break;
        } else if (step > at) {
            result.steps_after += byte;
        }
        if (::write(resume[1], "g", 1) != 1)
            break;
    }
    ::close(report[0]);
    ::close(resume[1]);
    ::waitpid(child, &result.wait_status, 0);
    return result;
}

// Guards against a stop between the lock of a folder and the verdict on its
// entries leaving the folder to pass as root's, so that a later run would
// hand over a root-only file gpadmin moved in: a take-back of a tree of
// gpadmin's is stopped at each step of its walk in turn (the child killed,
// or terminated with the program's handler installed). Every folder is then
// clean, marked or untouched, the one holding the file is not clean, and the
// next take-back, to act or to remove, refuses the file. A termination stops
// the walk at once and ends with the termination status.
TEST_F(GuardTest, AWalkStoppedAtAnyStepLeavesEveryFolderCleanOrMarked)
{
    const std::string backups = backup_dir_ + "/gpseg-1/backups";
    fs::create_directories(backups + "/sub/inner");
    for (int i = 0; i < 5; ++i)
        gp_test::write_file(backups + "/f" + std::to_string(i), "x");
    const std::string moved = backups + "/moved";
    gp_test::write_file(moved, "root only\n");
    ASSERT_EQ(0, ::chmod(moved.c_str(), 0600));
    const std::string problem = "'" + moved + "': a root entry in a folder that was gpadmin's";
    for (const int sig : {SIGKILL, SIGTERM}) {
        int at = 1;
        for (;; ++at) {
            SCOPED_TRACE(std::string(sig == SIGKILL ? "SIGKILL" : "SIGTERM") + " at step " + std::to_string(at));
            give_to_gpadmin(backup_dir_);
            ASSERT_EQ(0, ::chown(moved.c_str(), 0, 0));
            const held_walk run = walk_held_at(module_, backup_dir_, at, sig);
            if (!run.reached) {
                EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 1) << run.wait_status;
                break;
            }
            if (sig == SIGKILL) {
                EXPECT_TRUE(WIFSIGNALED(run.wait_status)) << run.wait_status;
            } else {
                EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 17) << run.wait_status;
                // At most the lock it was in goes on to its end.
                EXPECT_EQ(std::string::npos, run.steps_after.find_first_of({walk_steps::kEntry, walk_steps::kOwner}))
                    << "the walk went on after the termination request: " << run.steps_after;
            }
            for (const auto& path : tree_of(backup_dir_)) {
                if (fs::is_directory(fs::symlink_status(path))) {
                    EXPECT_TRUE(is_clean(path) || is_marked(path) || owner_of(path) == gpadmin().uid)
                        << describe(path);
                }
            }
            EXPECT_FALSE(is_clean(backups)) << describe(backups);
            EXPECT_EQ(problem, refusal());
            EXPECT_EQ(problem, removal_refusal());
            EXPECT_TRUE(is_marked(backups)) << describe(backups);
            EXPECT_EQ(0u, owner_of(moved));
        }
        EXPECT_GT(at, 10) << "the walk was held at too few steps";
    }
}

// Guards against the walk marking a folder that is clean: a take-back of a
// tree whose top folders are root's and clean, with gpadmin's folders below,
// is killed at each step of its walk in turn. The clean folders are never
// changed (their status-change times stay), and the next take-back passes
// and leaves every folder clean.
TEST_F(GuardTest, AnInterruptedWalkLeavesACleanParentClean)
{
    const std::string backups = backup_dir_ + "/gpseg-1/backups";
    fs::create_directories(backups + "/20261213/20261213101010");
    for (int i = 0; i < 5; ++i)
        gp_test::write_file(backups + "/20261213/20261213101010/f" + std::to_string(i), "x");
    const std::vector<std::string> clean{backup_dir_, backup_dir_ + "/gpseg-1"};
    int at = 1;
    for (;; ++at) {
        SCOPED_TRACE("SIGKILL at step " + std::to_string(at));
        ASSERT_EQ(0, sh("chown -R " + std::to_string(gpadmin().uid) + ":" + std::to_string(gpadmin().gid) + " " +
                        q(backups)));
        std::vector<struct timespec> changed;
        for (const auto& path : clean)
            changed.push_back(stat_of(path).st_ctim);
        const held_walk run = walk_held_at(module_, backup_dir_, at, SIGKILL);
        for (std::size_t i = 0; i < clean.size(); ++i) {
            EXPECT_TRUE(is_clean(clean[i])) << describe(clean[i]);
            const struct timespec now = stat_of(clean[i]).st_ctim;
            EXPECT_TRUE(now.tv_sec == changed[i].tv_sec && now.tv_nsec == changed[i].tv_nsec)
                << clean[i] << " was changed";
        }
        if (!run.reached) {
            EXPECT_TRUE(WIFEXITED(run.wait_status) && WEXITSTATUS(run.wait_status) == 0) << run.wait_status;
            break;
        }
        EXPECT_EQ("", refusal());
        for (const auto& path : tree_of(backup_dir_)) {
            if (fs::is_directory(fs::symlink_status(path))) {
                EXPECT_TRUE(is_clean(path)) << describe(path);
            }
        }
    }
    EXPECT_GT(at, 10) << "the walk was held at too few steps";
}

// Guards against a refusal that names only the first problem in listing
// order: with a link of gpadmin's listed before a root-only file moved into
// its folder, the refusal names the file; once root has removed the link,
// the next take-back still refuses the file, and it stays root's.
TEST_F(GuardTest, TheRefusalNamesTheRootEntryWhateverIsListedBeforeIt)
{
    const std::string backups = backup_dir_ + "/gpseg-1/backups";
    fs::remove(backups + "/plain");
    give_to_gpadmin(backup_dir_);
    const std::string moved = backups + "/moved";
    gp_test::write_file(moved, "root only\n");
    ASSERT_EQ(0, ::chmod(moved.c_str(), 0600));
    std::string link;
    for (int i = 0; i < 200 && link.empty(); ++i) {
        const std::string name = "link" + std::to_string(i);
        fs::create_symlink("/etc/passwd", backups + "/" + name);
        if (listing_of(backups).front() == name)
            link = backups + "/" + name;
        else
            fs::remove(backups + "/" + name);
    }
    ASSERT_FALSE(link.empty()) << "no link could be listed before the file";
    ASSERT_EQ(0, ::lchown(link.c_str(), gpadmin().uid, gpadmin().gid));
    const std::string problem = "'" + moved + "': a root entry in a folder that was gpadmin's";
    EXPECT_EQ(problem, refusal());
    fs::remove(link);
    EXPECT_EQ(problem, refusal());
    EXPECT_EQ(problem, removal_refusal());
    EXPECT_TRUE(is_marked(backups)) << describe(backups);
    EXPECT_EQ(0u, owner_of(moved));
}

// Guards against a folder of root's that others could write being taken as
// root's own: a root file in it may have been moved in, and is refused as in
// a folder of gpadmin's. The folder is left marked.
TEST_F(GuardTest, ARootFolderOthersCouldWriteCountsAsGpadmins)
{
    const std::string backups = backup_dir_ + "/gpseg-1/backups";
    const std::string gpadmin_ids = std::to_string(gpadmin().uid);
    struct Case {
        const char* name;
        std::string set_up;  // a shell line over the folder
    };
    const std::vector<Case> cases = {
        {"group write", "chmod 0775 " + q(backups)},
        {"other write", "chmod 0757 " + q(backups)},
        {"set-gid", "chmod 2755 " + q(backups)},
        {"another group", "chgrp " + std::to_string(gpadmin().gid) + " " + q(backups)},
        {"an access list", "setfacl -m u:" + gpadmin_ids + ":rwx " + q(backups)},
        {"a default list", "setfacl -d -m u:" + gpadmin_ids + ":rwx " + q(backups)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, sh("setfacl -b -k " + q(backups) + " && chown 0:0 " + q(backups) + " && chmod 0755 " +
                        q(backups)));
        ASSERT_TRUE(is_clean(backups)) << describe(backups);
        ASSERT_EQ(0, sh(c.set_up));
        ASSERT_FALSE(is_clean(backups)) << describe(backups);
        EXPECT_EQ("'" + backups + "/plain': a root entry in a folder that was gpadmin's", refusal());
        EXPECT_TRUE(is_marked(backups)) << describe(backups);
    }
}

// Guards against a folder root makes taking what the folder above hands
// down: under a set-gid parent of another group with a default list, each
// folder made (the backup directory, and those made in it) is root:root,
// mode 0755, without set-gid and without a list.
TEST_F(GuardTest, FoldersRootMakesAreCleanUnderASetGidParent)
{
    const std::string parent = scratch_ / "setgid";
    fs::create_directory(parent);
    ASSERT_EQ(0, ::chown(parent.c_str(), 0, gpadmin().gid));
    ASSERT_EQ(0, ::chmod(parent.c_str(), 02755));
    ASSERT_EQ(0, sh("setfacl -d -m u:65534:rwx " + q(parent)));
    ASSERT_TRUE(has_list(parent, "system.posix_acl_default")) << "the file system keeps no access lists";
    backup_dir_ = parent + "/B";
    gp_test::LogCapture log;
    std::optional<backup_directory> backup_dir = on_ground(module_, backup_dir_);
    taken_back_dir* taken = backup_dir ? backup_dir->take_back(kSig) : nullptr;
    ASSERT_NE(nullptr, taken) << ::testing::PrintToString(log.entries());
    std::string made;
    std::string error;
    ASSERT_TRUE(taken->make_folders("gpseg-1/backups/20261213", made, error)) << error;
    for (const auto& path : tree_of(backup_dir_)) {
        EXPECT_TRUE(is_clean(path)) << describe(path);
        EXPECT_EQ(0755u, mode_of(path)) << path;
    }
    EXPECT_EQ(4u, tree_of(backup_dir_).size());
}

// Guards against marks that could not be told from root's: where gpadmin's
// account is in root's group, nothing is taken back.
TEST_F(GuardTest, AGpadminInRootsGroupIsRefused)
{
    give_to_gpadmin(backup_dir_);
    const std::string passwd = scratch_ / "passwd";
    std::string lines;
    for (const auto& line : foundation_test::split_lines(gp_test::read_file("/etc/passwd"))) {
        if (line.rfind("gpadmin:", 0) == 0)
            lines += "gpadmin:x:" + std::to_string(gpadmin().uid) + ":0::/nonexistent:/usr/sbin/nologin\n";
        else
            lines += line + "\n";
    }
    gp_test::write_file(passwd, lines);
    ASSERT_EQ(0, ::chmod(passwd.c_str(), 0644));
    const foundation_test::ChildResult child = foundation_test::run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0)
            return 77;
        gp_test::LogCapture log;
        if (taken_back(module_, backup_dir_))
            return 1;
        for (const auto& error : log.messages("Error"))
            std::cout << error << "\n";
        return 0;
    });
    if (child.exit_code() == 77)
        GTEST_SKIP() << "no passwd file could be mounted here";
    ASSERT_EQ(0, child.exit_code()) << child.out << child.err;
    EXPECT_EQ(std::string(kSig) + ": the backup directory '" + backup_dir_ +
                  "' was not taken back: gpadmin's user or group is root's (0): a folder of gpadmin's could not be "
                  "told from root's\n",
              child.out);
    EXPECT_EQ(gpadmin().uid, owner_of(backup_dir_));
}

// An NFSv4 access list: its entries (type, flags, mask, who) in XDR.
std::string nfs4_list(const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::string>>& aces)
{
    std::string out;
    const auto word = [&](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out += static_cast<char>((v >> shift) & 0xff);
    };
    word(static_cast<std::uint32_t>(aces.size()));
    for (const auto& [type, flags, mask, who] : aces) {
        word(type);
        word(flags);
        word(mask);
        word(static_cast<std::uint32_t>(who.size()));
        out += who;
        out.append((4 - who.size() % 4) % 4, '\0');
    }
    return out;
}

// Guards against an NFSv4 list that grants gpadmin what owner and mode do
// not show passing as nothing: only owner, group and everyone, without
// inheritance and without write for group or everyone, grant no more.
TEST(GuardNfs4List, OnlyOwnerGroupAndEveryoneWithoutWriteGrantNoMore)
{
    constexpr std::uint32_t kAllow = 0;
    constexpr std::uint32_t kDeny = 1;
    constexpr std::uint32_t kRead = 0x1 | 0x20 | 0x80 | 0x20000 | 0x100000;
    constexpr std::uint32_t kWrite = 0x2 | 0x4;
    const std::string mode_0755 = nfs4_list({{kAllow, 0, kRead | kWrite | 0x40 | 0x100, "OWNER@"},
                                             {kDeny, 0x40, kWrite, "GROUP@"},
                                             {kAllow, 0x40, kRead, "GROUP@"},
                                             {kAllow, 0, kRead, "EVERYONE@"}});
    struct Case {
        const char* name;
        std::string xdr;
        bool grants_more;
    };
    const std::vector<Case> cases = {
        {"as mode 0755", mode_0755, false},
        {"no entry", nfs4_list({}), false},
        {"a named user", nfs4_list({{kAllow, 0, kRead, "gpadmin@example.org"}}), true},
        {"group write", nfs4_list({{kAllow, 0x40, kWrite, "GROUP@"}}), true},
        {"everyone removes children", nfs4_list({{kAllow, 0, 0x40, "EVERYONE@"}}), true},
        {"inherited", nfs4_list({{kAllow, 0x2, kRead, "OWNER@"}}), true},
        {"cut short", mode_0755.substr(0, mode_0755.size() - 4), true},
        {"bytes after it", mode_0755 + std::string(4, '\0'), true},
        {"a count beyond its size", std::string("\xff\xff\xff\xff", 4), true},
        {"empty", "", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.grants_more, tq_greenplum_walk::nfs4_list_grants_more(c.xdr)) << c.name;
}

// Folders nested deeper than any backup's are refused, not walked without end.
TEST_F(GuardTest, FoldersNestedTooDeepAreRefused)
{
    std::string deep = backup_dir_;
    for (int i = 0; i < 70; ++i)
        deep += "/d";
    fs::create_directories(deep);
    const std::string problem = refusal();
    EXPECT_NE(std::string::npos, problem.find("': folders nested too deep")) << problem;
}

// The folder itself must be root's or gpadmin's, and a folder, not a link.
TEST_F(GuardTest, TheFolderItselfIsRefusedWhenItIsAnotherUsersOrALink)
{
    ASSERT_EQ(0, ::chown(backup_dir_.c_str(), kNobody, kNobody));
    EXPECT_EQ("'" + backup_dir_ + "' belongs to neither root nor gpadmin", refusal());
    EXPECT_EQ(kNobody, owner_of(backup_dir_));
    ASSERT_EQ(0, ::chown(backup_dir_.c_str(), 0, 0));
    const std::string real = backup_dir_ + ".real";
    fs::rename(backup_dir_, real);
    fs::create_symlink(real, backup_dir_);
    EXPECT_EQ("'" + backup_dir_ + "' is not a folder", refusal());
}

// Group and other write, access lists and default lists would let gpadmin
// write where root acts, or hand it what root makes there later: the
// take-back takes every one of them off each folder. A file is gpadmin's
// data and is left as it is.
TEST_F(GuardTest, WriteAccessAndEveryAccessListAreTakenOffFolders)
{
    const std::string folder = backup_dir_ + "/gpseg-1/backups";
    const std::string file = folder + "/plain";
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
    ASSERT_EQ(0, ::chmod(file.c_str(), 0666));
    ASSERT_EQ(0, sh("setfacl -m u:65534:rwx " + q(folder) + " " + q(file)));
    ASSERT_EQ(0, sh("setfacl -d -m u:65534:rwx " + q(folder)));
    ASSERT_TRUE(has_list(folder, "system.posix_acl_default")) << "the file system keeps no access lists";
    give_to_gpadmin(backup_dir_);
    EXPECT_EQ("", refusal());
    for (const auto& path : {backup_dir_, backup_dir_ + "/gpseg-1", folder}) {
        EXPECT_FALSE(has_list(path, "system.posix_acl_access")) << path;
        EXPECT_FALSE(has_list(path, "system.posix_acl_default")) << path;
        EXPECT_EQ(0u, mode_of(path) & (S_IWGRP | S_IWOTH)) << path;
        EXPECT_EQ(0u, owner_of(path)) << path;
        EXPECT_EQ(0u, stat_of(path).st_gid) << path;
    }
    EXPECT_EQ(gpadmin().uid, owner_of(file));
    // What root makes there afterwards inherits nothing.
    fs::create_directory(folder + "/new");
    EXPECT_FALSE(has_list(folder + "/new", "system.posix_acl_access"));
    EXPECT_FALSE(has_list(folder + "/new", "system.posix_acl_default"));
}

// Another user's file hard-linked into the folder is refused as it is, for
// an act and for a removal.
TEST_F(GuardTest, AnotherUsersHardLinkedFileKeepsItsOwner)
{
    const std::string theirs = scratch_ / "theirs";
    gp_test::write_file(theirs, "theirs\n");
    ASSERT_EQ(0, ::chown(theirs.c_str(), kNobody, kNobody));
    fs::create_hard_link(theirs, backup_dir_ + "/gpseg-1/backups/linked");
    const std::string problem = "'" + backup_dir_ + "/gpseg-1/backups/linked': an entry of another user";
    EXPECT_EQ(problem, refusal());
    EXPECT_EQ(problem, removal_refusal());
    EXPECT_EQ(kNobody, owner_of(theirs));
}

// Guards against the take-back handing root's rights to gpadmin: only
// folders become root's; a file of gpadmin's, and one with a second name
// outside the folder, stay gpadmin's through the take-back and through the
// hand-over's full check.
TEST_F(GuardTest, FilesKeepTheirOwnerFoldersBecomeRoots)
{
    const std::string outside = scratch_ / "outside";
    gp_test::write_file(outside, "gpadmin's\n");
    fs::create_hard_link(outside, backup_dir_ + "/gpseg-1/backups/second_name");
    give_to_gpadmin(backup_dir_);
    ASSERT_EQ(0, ::chown(outside.c_str(), gpadmin().uid, gpadmin().gid));
    const std::vector<std::string> files{backup_dir_ + "/gpseg-1/backups/plain", outside};
    gp_test::LogCapture log;
    std::optional<backup_directory> backup_dir = on_ground(module_, backup_dir_);
    taken_back_dir* taken = backup_dir ? backup_dir->take_back(kSig) : nullptr;
    ASSERT_NE(nullptr, taken) << ::testing::PrintToString(log.entries());
    for (const auto& folder : {backup_dir_, backup_dir_ + "/gpseg-1", backup_dir_ + "/gpseg-1/backups"})
        EXPECT_EQ(0u, owner_of(folder)) << folder;
    for (const auto& file : files)
        EXPECT_EQ(gpadmin().uid, owner_of(file)) << file;
    ASSERT_TRUE(backup_dir->hand_over(kSig)) << ::testing::PrintToString(log.entries());
    EXPECT_EQ(nullptr, backup_dir->taken());
    for (const auto& path : tree_of(backup_dir_))
        EXPECT_EQ(gpadmin().uid, owner_of(path)) << path;
    EXPECT_EQ(gpadmin().uid, owner_of(outside));
}

// Guards against a chown by name reaching what gpadmin moves out of the
// folder while the walk runs: a process of gpadmin's moves entries (folders
// and files) out of a folder of the tree for as long as it can, from before
// the walk starts; what it moved out never becomes root's.
TEST_F(GuardTest, EntriesMovedOutWhileTheWalkRunsNeverChangeOwner)
{
    const std::string from = backup_dir_ + "/gpseg-1/backups/many";
    const std::string to = scratch_ / "moved";
    fs::create_directories(from);
    fs::create_directories(to);
    constexpr int kEntries = 4000;
    for (int i = 0; i < kEntries; ++i) {
        const std::string name = from + "/e" + std::to_string(i);
        if (i % 2 == 0) {
            fs::create_directory(name);
            gp_test::write_file(name + "/inside", "x");
        } else {
            gp_test::write_file(name, "x");
        }
    }
    give_to_gpadmin(backup_dir_);
    give_to_gpadmin(to);
    int ready[2];
    ASSERT_EQ(0, ::pipe(ready));
    const pid_t mover = ::fork();
    ASSERT_GE(mover, 0);
    if (mover == 0) {
        ::close(ready[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(gpadmin().gid) != 0 || ::setuid(gpadmin().uid) != 0)
            ::_exit(2);
        bool told = false;
        for (int i = 0; i < kEntries; ++i) {
            const std::string name = "e" + std::to_string(i);
            if (::rename((from + "/" + name).c_str(), (to + "/" + name).c_str()) != 0)
                break;  // the folder is locked
            if (!told) {
                told = ::write(ready[1], "m", 1) == 1;
            }
        }
        ::_exit(told ? 0 : 3);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(1, ::read(ready[0], &byte, 1)) << "the mover moved nothing";
    ::close(ready[0]);
    const std::string problem = refusal();
    int status = 0;
    ASSERT_EQ(mover, ::waitpid(mover, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ("", problem);
    std::size_t moved = 0;
    for (const auto& path : tree_of(to)) {
        EXPECT_EQ(gpadmin().uid, owner_of(path)) << path;
        ++moved;
    }
    EXPECT_GT(moved, 1u);
    for (const auto& path : tree_of(backup_dir_)) {
        const struct stat st = stat_of(path);
        EXPECT_EQ(S_ISDIR(st.st_mode) ? 0u : gpadmin().uid, st.st_uid) << path;
    }
}

// A folder mounted inside the backup directory is another file system:
// refused, never walked into (the mount lives in the child's own mount
// namespace).
TEST_F(GuardTest, FolderOnAnotherDeviceIsRefused)
{
    const std::string mount_point = backup_dir_ + "/gpseg-1/backups/mnt";
    fs::create_directory(mount_point);
    const foundation_test::ChildResult child = foundation_test::run_in_child([&] {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("guard_test", mount_point.c_str(), "tmpfs", 0, nullptr) != 0)
            return 77;
        gp_test::write_file(mount_point + "/inside", "x");
        std::cout << refusal() << std::flush;
        return 0;
    });
    if (child.exit_code() == 77)
        GTEST_SKIP() << "no tmpfs could be mounted here";
    ASSERT_EQ(0, child.exit_code()) << child.out << child.err;
    EXPECT_EQ("'" + mount_point + "': a folder on another device", child.out);
}

// A lease gpadmin takes on its file must not hold root up: the read is
// refused at once, not after the lease break time.
TEST_F(GuardTest, FileWithALeaseIsRefusedWithoutBlocking)
{
    const std::string file = backup_dir_ + "/gpseg-1/backups/plain";
    give_to_gpadmin(backup_dir_);
    int held[2];
    int done[2];
    ASSERT_EQ(0, ::pipe(held));
    ASSERT_EQ(0, ::pipe(done));
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        ::close(held[0]);
        ::close(done[1]);
        ::signal(SIGIO, SIG_IGN);
        const int fd = ::open(file.c_str(), O_RDONLY);
        const bool leased = fd >= 0 && ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
        if (::write(held[1], leased ? "y" : "n", 1) != 1)
            ::_exit(2);
        char byte = 0;
        static_cast<void>(::read(done[0], &byte, 1));
        ::_exit(0);
    }
    ::close(held[1]);
    ::close(done[0]);
    char answer = 0;
    ASSERT_EQ(1, ::read(held[0], &answer, 1));
    const auto finish = [&] {
        ::close(done[1]);
        ::waitpid(holder, nullptr, 0);
    };
    if (answer != 'y') {
        finish();
        GTEST_SKIP() << "no lease could be taken here";
    }
    gp_test::LogCapture log;
    std::optional<backup_directory> backup_dir = on_ground(module_, backup_dir_);
    taken_back_dir* taken = backup_dir ? backup_dir->take_back(kSig) : nullptr;
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    taken_back_file reader;
    const bool read = taken != nullptr && taken->read("gpseg-1/backups/plain", kReadLimit, reader, error);
    std::string copy_error;
    const bool copied =
        taken != nullptr && copy_out(*taken, "gpseg-1/backups/plain", scratch_ / "out", UINTMAX_MAX, copy_error);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    finish();
    ASSERT_NE(nullptr, taken) << ::testing::PrintToString(log.entries());
    EXPECT_FALSE(read);
    EXPECT_EQ("'" + file + "': a lease is held on it", error);
    EXPECT_FALSE(copied);
    EXPECT_EQ("'" + file + "': a lease is held on it", copy_error);
    EXPECT_LT(seconds.count(), 5);
    EXPECT_FALSE(fs::exists(scratch_ / "out"));
}

// A name that leads out of the folder is refused by every act, and nothing
// outside is made, read or removed.
TEST_F(GuardTest, NamesLeadingOutOfTheFolderAreRefused)
{
    gp_test::write_file(scratch_ / "keep", "keep\n");
    gp_test::LogCapture log;
    std::optional<backup_directory> backup_dir = on_ground(module_, backup_dir_);
    taken_back_dir* taken = backup_dir ? backup_dir->take_back(kSig) : nullptr;
    ASSERT_NE(nullptr, taken) << ::testing::PrintToString(log.entries());
    const std::vector<std::string> names{"../keep", "gpseg-1/../../keep", scratch_ / "keep", "/etc/passwd", ".."};
    for (const auto& name : names) {
        const std::string refused = "'" + name + "' is not a name inside '" + backup_dir_ + "'";
        std::string error;
        std::string made;
        EXPECT_FALSE(taken->make_folders(name + "/new", made, error)) << name;
        EXPECT_EQ("'" + name + "/new' is not a name inside '" + backup_dir_ + "'", error) << name;
        error.clear();
        EXPECT_FALSE(copy_in(*taken, backup_dir_ + "/gpseg-1/backups/plain", name, error)) << name;
        EXPECT_EQ(refused, error) << name;
        error.clear();
        EXPECT_FALSE(copy_out(*taken, name, scratch_ / "out", UINTMAX_MAX, error)) << name;
        EXPECT_EQ(refused, error) << name;
        taken_back_file file;
        EXPECT_FALSE(taken->read(name, kReadLimit, file, error)) << name;
        EXPECT_FALSE(taken->remove(name, error)) << name;
        EXPECT_EQ(refused, error) << name;
        std::vector<std::string> found;
        EXPECT_FALSE(taken->entries_named(name, "k", found, error)) << name;
        EXPECT_FALSE(taken->is_file(name)) << name;
        EXPECT_FALSE(taken->holds(name)) << name;
    }
    EXPECT_EQ("keep\n", gp_test::read_file(scratch_ / "keep"));
    EXPECT_FALSE(fs::exists(scratch_ / "new"));
    EXPECT_FALSE(fs::exists(scratch_ / "out"));
}

// Root's acts through the handle: folders made root's with their mode given
// (not the umask's), files copied in and out as new files, never written
// through a link or a second name standing at the target, and a source that
// is a link or a FIFO refused.
TEST_F(GuardTest, TheHandlesActsStayInTheFolder)
{
    const mode_t umask_before = ::umask(0);
    gp_test::LogCapture log;
    std::optional<backup_directory> backup_dir = on_ground(module_, backup_dir_);
    taken_back_dir* taken = backup_dir ? backup_dir->take_back(kSig) : nullptr;
    ASSERT_NE(nullptr, taken) << ::testing::PrintToString(log.entries());
    std::string made;
    std::string error;
    ASSERT_TRUE(taken->make_folders("gpseg-1/backups/1/2/3", made, error)) << error;
    EXPECT_EQ(backup_dir_ + "/gpseg-1/backups/1", made);
    EXPECT_EQ(0755u, mode_of(backup_dir_ + "/gpseg-1/backups/1/2/3"));
    EXPECT_TRUE(taken->is_file("gpseg-1/backups/plain"));
    EXPECT_TRUE(taken->holds("gpseg-1/backups/1"));
    EXPECT_FALSE(taken->is_file("gpseg-1/backups/1"));

    const std::string victim = scratch_ / "victim";
    gp_test::write_file(victim, "root's own\n");
    const std::string source = scratch_ / "toc.yaml";
    gp_test::write_file(source, "dataentries: []\n");
    fs::create_symlink(victim, backup_dir_ + "/gpseg-1/backups/target_link");
    fs::create_hard_link(victim, backup_dir_ + "/gpseg-1/backups/target_hard");
    for (const char* target : {"gpseg-1/backups/target_link", "gpseg-1/backups/target_hard"}) {
        ASSERT_TRUE(copy_in(*taken, source, target, error)) << error;
        const std::string path = backup_dir_ + "/" + target;
        EXPECT_EQ("dataentries: []\n", gp_test::read_file(path)) << target;
        EXPECT_EQ(0644u, mode_of(path)) << target;
        EXPECT_EQ(1u, stat_of(path).st_nlink) << target;
    }
    EXPECT_EQ("root's own\n", gp_test::read_file(victim));

    fs::create_symlink(victim, scratch_ / "link.yaml");
    EXPECT_FALSE(copy_in(*taken, scratch_ / "link.yaml", "gpseg-1/backups/out1", error));
    EXPECT_EQ("can't read " + (scratch_ / "link.yaml") + ": Too many levels of symbolic links", error);
    ASSERT_EQ(0, ::mkfifo((scratch_ / "fifo.yaml").c_str(), 0600));
    EXPECT_FALSE(copy_in(*taken, scratch_ / "fifo.yaml", "gpseg-1/backups/out2", error));
    EXPECT_FALSE(taken->holds("gpseg-1/backups/out1"));
    EXPECT_FALSE(taken->holds("gpseg-1/backups/out2"));

    fs::create_symlink(victim, scratch_ / "out_link");
    ASSERT_TRUE(copy_out(*taken, "gpseg-1/backups/plain", scratch_ / "out_link", UINTMAX_MAX, error)) << error;
    EXPECT_EQ("data\n", gp_test::read_file(scratch_ / "out_link"));
    EXPECT_EQ(0644u, mode_of(scratch_ / "out_link"));
    EXPECT_EQ("root's own\n", gp_test::read_file(victim));

    taken_back_file file;
    ASSERT_TRUE(taken->read("gpseg-1/backups/plain", kReadLimit, file, error)) << error;
    std::string line;
    EXPECT_TRUE(std::getline(file, line));
    EXPECT_EQ("data", line);
    std::vector<std::string> found;
    ASSERT_TRUE(taken->entries_named("gpseg-1/backups", "target", found, error)) << error;
    EXPECT_EQ(2u, found.size());
    ASSERT_TRUE(taken->remove("gpseg-1/backups/1", error)) << error;
    EXPECT_FALSE(fs::exists(backup_dir_ + "/gpseg-1/backups/1"));
    ::umask(umask_before);
}

// Guards against root copying a file of gpadmin's of any size into the
// snapshot directory: one over the limit is refused before a byte is
// written, and one at the limit is copied whole.
TEST_F(GuardTest, CopyOutHoldsTheLimit)
{
    gp_test::LogCapture log;
    std::optional<backup_directory> backup_dir = on_ground(module_, backup_dir_);
    taken_back_dir* taken = backup_dir ? backup_dir->take_back(kSig) : nullptr;
    ASSERT_NE(nullptr, taken) << ::testing::PrintToString(log.entries());
    std::string error;
    EXPECT_FALSE(copy_out(*taken, "gpseg-1/backups/plain", scratch_ / "out", 4, error));
    EXPECT_EQ("'" + backup_dir_ + "/gpseg-1/backups/plain' holds more than the 4 bytes a copy may take", error);
    EXPECT_FALSE(fs::exists(scratch_ / "out"));
    ASSERT_TRUE(copy_out(*taken, "gpseg-1/backups/plain", scratch_ / "out", 5, error)) << error;
    EXPECT_EQ("data\n", gp_test::read_file(scratch_ / "out"));
}

// Guards against root reading a file of the backup directory to whatever
// length it has, and against a stream cut short passing as the whole file:
// a file over the limit is refused when it is opened, one that grows past
// it while it is read, or is cut by a read error, ends the stream cut short;
// a file read to its end within the limit is not cut short.
TEST_F(GuardTest, ReadHoldsTheLimitAndTellsAStreamCutShort)
{
    gp_test::LogCapture log;
    std::optional<backup_directory> backup_dir = on_ground(module_, backup_dir_);
    taken_back_dir* taken = backup_dir ? backup_dir->take_back(kSig) : nullptr;
    ASSERT_NE(nullptr, taken) << ::testing::PrintToString(log.entries());
    std::string error;
    taken_back_file refused;
    EXPECT_FALSE(taken->read("gpseg-1/backups/plain", 4, refused, error));
    EXPECT_EQ("'" + backup_dir_ + "/gpseg-1/backups/plain' holds more than the 4 bytes it may be read to", error);

    const auto read_all = [](taken_back_file& file) {
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    taken_back_file whole;
    ASSERT_TRUE(taken->read("gpseg-1/backups/plain", 5, whole, error)) << error;
    EXPECT_EQ("data\n", read_all(whole));
    EXPECT_FALSE(whole.cut_short());

    taken_back_file grown;
    ASSERT_TRUE(taken->read("gpseg-1/backups/plain", 5, grown, error)) << error;
    gp_test::write_file(backup_dir_ + "/gpseg-1/backups/plain", std::string(200000, 'g'));
    EXPECT_LE(read_all(grown).size(), 5u);
    EXPECT_TRUE(grown.cut_short());
}

// A missing backup directory is made with the folders above it, each with
// its mode given after it is made, and the topmost one is what the run made.
TEST_F(GuardTest, AMissingFolderIsMadeWithTheFoldersAboveIt)
{
    const mode_t umask_before = ::umask(0);
    backup_dir_ = scratch_ / "above/middle/B";
    gp_test::LogCapture log;
    std::optional<backup_directory> backup_dir = on_ground(module_, backup_dir_);
    taken_back_dir* taken = backup_dir ? backup_dir->take_back(kSig) : nullptr;
    ASSERT_NE(nullptr, taken) << ::testing::PrintToString(log.entries());
    EXPECT_FALSE(taken->exists());
    std::string made;
    std::string error;
    ASSERT_TRUE(taken->make_folders("gpseg-1/backups/20261213", made, error)) << error;
    ::umask(umask_before);
    EXPECT_EQ(scratch_ / "above", made);
    for (const auto& path : tree_of(scratch_ / "above"))
        EXPECT_EQ(0755u, mode_of(path)) << path;
    EXPECT_TRUE(taken->exists());
}

// A removal does not open or follow what it removes: links and special
// files do not stop it, a link on the way to the target does.
TEST_F(GuardTest, RemovalAcceptsWhatItDoesNotFollowButNoLinkOnTheWay)
{
    const std::string backups = backup_dir_ + "/gpseg-1/backups";
    fs::create_symlink("/etc", backups + "/link");
    ASSERT_EQ(0, ::mkfifo((backups + "/fifo").c_str(), 0600));
    give_to_gpadmin(backup_dir_);
    gp_test::LogCapture log;
    const std::optional<removable_dir> taken = on_ground(module_, backup_dir_)->take_back_for_removal(kSig, backups);
    ASSERT_TRUE(taken.has_value()) << ::testing::PrintToString(log.entries());
    std::string error;
    ASSERT_TRUE(taken->remove(error)) << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(backups)));
    EXPECT_TRUE(fs::exists("/etc/passwd"));

    fs::create_directories(scratch_ / "elsewhere/inner");
    fs::create_symlink(scratch_ / "elsewhere", backups);
    EXPECT_FALSE(on_ground(module_, backup_dir_)->take_back_for_removal(kSig, backups + "/inner").has_value());
    EXPECT_TRUE(log.has("Warning", std::string(kSig) + ": '" + backups + "/inner' is not removed, '" + backups +
                                       "' is not a folder"))
        << ::testing::PrintToString(log.entries());
    EXPECT_TRUE(fs::is_directory(scratch_ / "elsewhere/inner"));
}

// Guards against a removal handle reaching outside the backup directory: a
// sibling, or a name that leads out through "..", is refused when the handle
// is made; a folder the run recorded as made above it goes with it, as far
// as it is empty.
TEST_F(GuardTest, OnlyTheFolderAndWhatTheRunMadeAboveItAreRemoved)
{
    const std::string sibling = scratch_ / "sibling";
    fs::create_directories(sibling);
    gp_test::write_file(sibling + "/keep", "keep\n");
    for (const std::string& target : {sibling, backup_dir_ + "/../sibling", scratch_.path()}) {
        gp_test::LogCapture log;
        EXPECT_FALSE(on_ground(module_, backup_dir_)->take_back_for_removal(kSig, target).has_value()) << target;
        EXPECT_TRUE(log.has("Warning", std::string(kSig) + ": '" + target +
                                           "' is not removed, it is neither the backup directory '" + backup_dir_ +
                                           "', nor in it, nor a folder this run made above it"))
            << ::testing::PrintToString(log.entries());
    }
    EXPECT_EQ("keep\n", gp_test::read_file(sibling + "/keep"));

    const std::string above = scratch_ / "made";
    const std::string deep_dir = above + "/middle/B";
    fs::create_directories(deep_dir + "/gpseg-1");
    std::optional<backup_directory> deep = on_ground(module_, deep_dir);
    ASSERT_TRUE(deep.has_value());
    deep->note_made("localhost", above);
    gp_test::LogCapture log;
    const std::optional<removable_dir> taken = deep->take_back_for_removal(kSig, above);
    ASSERT_TRUE(taken.has_value()) << ::testing::PrintToString(log.entries());
    std::string error;
    ASSERT_TRUE(taken->remove(error)) << error;
    EXPECT_FALSE(fs::exists(above));
    EXPECT_TRUE(fs::is_directory(backup_dir_));
}

// The hand-over runs the full check first: what is not the program's stops
// it, and nothing changes hands.
TEST_F(GuardTest, HandOverRefusesWhatTheFullCheckRefuses)
{
    gp_test::LogCapture log;
    std::optional<backup_directory> backup_dir = on_ground(module_, backup_dir_);
    taken_back_dir* taken = backup_dir ? backup_dir->take_back(kSig) : nullptr;
    ASSERT_NE(nullptr, taken) << ::testing::PrintToString(log.entries());
    const std::string victim = scratch_ / "victim";
    gp_test::write_file(victim, "root only\n");
    ASSERT_EQ(0, ::chmod(victim.c_str(), 0666));
    fs::create_hard_link(victim, backup_dir_ + "/gpseg-1/backups/hard");
    EXPECT_FALSE(backup_dir->hand_over(kSig));
    EXPECT_TRUE(log.has("Error", std::string(kSig) + ": the backup directory '" + backup_dir_ +
                                     "' holds what this program does not make: '" + backup_dir_ +
                                     "/gpseg-1/backups/hard': a file with more than one hard link"))
        << ::testing::PrintToString(log.entries());
    EXPECT_EQ(0u, owner_of(victim));
    EXPECT_EQ(0u, owner_of(backup_dir_));
}

// Guards against a killed hand-over leaving a root entry inside a folder
// gpadmin already owns (gpadmin could move it anywhere): the hand-over is
// killed as soon as the first entry changes hands, and at no such moment
// does a folder of gpadmin's hold anything of root's.
TEST_F(GuardTest, KilledHandOverLeavesNoRootEntryInAGpadminFolder)
{
    for (int f = 0; f < 40; ++f) {
        const std::string folder = backup_dir_ + "/gpseg-1/backups/f" + std::to_string(f);
        fs::create_directories(folder + "/inner");
        for (int i = 0; i < 40; ++i)
            gp_test::write_file(folder + "/file" + std::to_string(i), "x");
    }
    int interrupted = 0;
    for (int round = 0; round < 20 && interrupted < 3; ++round) {
        ASSERT_EQ(0, sh("chown -R 0:0 " + q(backup_dir_)));
        gp_test::LogCapture log;
        std::optional<backup_directory> backup_dir = on_ground(module_, backup_dir_);
    taken_back_dir* taken = backup_dir ? backup_dir->take_back(kSig) : nullptr;
        ASSERT_NE(nullptr, taken) << ::testing::PrintToString(log.entries());
        const int watch = ::inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        for (const auto& path : tree_of(backup_dir_)) {
            if (fs::is_directory(fs::symlink_status(path))) {
                ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_ATTRIB), 0) << path;
            }
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::setpgid(0, 0);
            ::_exit(backup_dir->hand_over(kSig) ? 0 : 1);
        }
        ::setpgid(child, child);
        pollfd event{watch, POLLIN, 0};
        const int ready = ::poll(&event, 1, 30000);
        ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ::close(watch);
        ASSERT_EQ(1, ready) << "nothing changed hands";
        EXPECT_EQ(std::vector<std::string>{}, root_entries_in_gpadmin_folders(backup_dir_)) << "round " << round;
        if (owner_of(backup_dir_) == 0)
            ++interrupted;
    }
    EXPECT_GT(interrupted, 0) << "no hand-over was killed before its end";
}

// A segment copy's folder is made in the backup directory while gpadmin owns
// it, with gpadmin's rights: gpadmin's, mode 0755; whatever stands in its
// place (a link, a folder of root's or of another user) is refused and
// changes no hands, and in a folder gpadmin can't write nothing is made.
TEST_F(GuardTest, SegmentCopyFolderIsMadeWithGpadminsRights)
{
    const mode_t umask_before = ::umask(0);
    const std::string dir = backup_dir_;
    give_to_gpadmin(dir);
    std::string error;
    ASSERT_TRUE(on_ground(module_, dir)->make_segment_copy_folder("sdw1___tq___gpseg0", error)) << error;
    ::umask(umask_before);
    const struct stat st = stat_of(dir + "/sdw1___tq___gpseg0");
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(gpadmin().uid, st.st_uid);
    EXPECT_EQ(0755u, st.st_mode & 07777);
    // Made already: still gpadmin's.
    EXPECT_TRUE(on_ground(module_, dir)->make_segment_copy_folder("sdw1___tq___gpseg0", error)) << error;

    const std::string victim = scratch_ / "victim";
    fs::create_directory(victim);
    fs::create_symlink(victim, dir + "/sdw1___tq___gpseg1");
    EXPECT_FALSE(on_ground(module_, dir)->make_segment_copy_folder("sdw1___tq___gpseg1", error));
    EXPECT_EQ(dir + "/sdw1___tq___gpseg1: not a folder", error);
    EXPECT_EQ(0u, owner_of(victim));

    for (const uid_t owner : {static_cast<uid_t>(0), kNobody}) {
        const std::string other = dir + "/sdw2___tq___gpseg" + std::to_string(owner);
        fs::create_directory(other);
        ASSERT_EQ(0, ::chown(other.c_str(), owner, owner));
        EXPECT_FALSE(on_ground(module_, dir)->make_segment_copy_folder(fs::path(other).filename().string(), error));
        EXPECT_EQ(other + ": a folder of another user", error);
        EXPECT_EQ(owner, owner_of(other));
    }

    ASSERT_EQ(0, ::chown(dir.c_str(), 0, 0));
    EXPECT_FALSE(on_ground(module_, dir)->make_segment_copy_folder("sdw2___tq___gpseg9", error));
    EXPECT_EQ(dir + "/sdw2___tq___gpseg9: Permission denied", error);
    EXPECT_FALSE(fs::exists(dir + "/sdw2___tq___gpseg9"));
}

} // namespace

namespace {

// Guards against a copy that reaches its outside end by name: the folder a
// copy goes out to and the file a copy comes in from are the descriptors the
// caller opened, and a link put on the way since is never followed.
TEST_F(GuardTest, CopiesActOnTheDescriptorsAtTheOutsideEnd)
{
    std::optional<backup_directory> backup_dir = on_ground(module_, backup_dir_);
    taken_back_dir* taken = backup_dir ? backup_dir->take_back(kSig) : nullptr;
    ASSERT_NE(nullptr, taken);
    const std::string opened = scratch_ / "snapshot_dir";
    const std::string moved = scratch_ / "moved";
    const std::string elsewhere = scratch_ / "elsewhere";
    fs::create_directories(opened);
    fs::create_directories(elsewhere);
    const tq_utils_common::unique_fd folder(::open(opened.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(folder.get(), 0);
    fs::rename(opened, moved);
    fs::create_symlink(elsewhere, opened);
    std::string error;
    ASSERT_TRUE(taken->copy_out("gpseg-1/backups/plain", outside_place{folder.get(), "plain", opened + "/plain"},
                                UINTMAX_MAX, error))
        << error;
    EXPECT_EQ("data\n", gp_test::read_file(moved + "/plain"));
    EXPECT_FALSE(fs::exists(elsewhere + "/plain"));

    const std::string source = moved + "/toc.yaml";
    gp_test::write_file(source, "toc\n");
    outside_file from;
    ASSERT_TRUE(open_outside_file(source, from, error)) << error;
    const std::string secret = scratch_ / "secret";
    gp_test::write_file(secret, "root only\n");
    ASSERT_EQ(0, ::chmod(secret.c_str(), 0600));
    fs::remove(source);
    fs::create_symlink(secret, source);
    ASSERT_TRUE(taken->copy_in(from, "gpseg-1/backups/toc.yaml", error)) << error;
    EXPECT_EQ("toc\n", gp_test::read_file(backup_dir_ + "/gpseg-1/backups/toc.yaml"));
}

// Guards against acting through a handle that was handed on: once the
// hand-over took it, root holds nothing in the backup directory, and a
// handle moved from refuses every act.
TEST_F(GuardTest, AHandleMovedFromActsNoMore)
{
    std::optional<backup_directory> backup_dir = on_ground(module_, backup_dir_);
    ASSERT_TRUE(backup_dir.has_value());
    taken_back_dir* taken = backup_dir->take_back(kSig);
    ASSERT_NE(nullptr, taken);
    ASSERT_TRUE(backup_dir->hand_over(kSig));
    EXPECT_EQ(nullptr, backup_dir->taken());

    taken = backup_dir->take_back(kSig);
    ASSERT_NE(nullptr, taken);
    const taken_back_dir kept(std::move(*taken));
    EXPECT_TRUE(kept.is_file("gpseg-1/backups/plain"));
    std::string error;
    std::string made;
    EXPECT_FALSE(taken->is_file("gpseg-1/backups/plain"));
    EXPECT_FALSE(taken->make_folders("gpseg-1/new", made, error));
    EXPECT_EQ("'" + backup_dir_ + "': handed over, nothing is done through it any more", error);
    EXPECT_FALSE(taken->remove("gpseg-1/backups/plain", error));
    EXPECT_TRUE(fs::exists(backup_dir_ + "/gpseg-1/backups/plain"));
    EXPECT_FALSE(fs::exists(backup_dir_ + "/gpseg-1/new"));
}

} // namespace
