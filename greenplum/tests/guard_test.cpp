// The take-back of the backup directory from gpadmin and its handle, in a
// scratch folder without a cluster. Run as root: the take-back changes owners.
// Where the machine has no gpadmin account, this test process sees one of its
// own (a private mount namespace with its own /etc/passwd and /etc/group).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include <boost/filesystem.hpp>

#include "gp_test_support.h"

namespace {

namespace fs = boost::filesystem;

constexpr uid_t kNobody = 65534;
constexpr const char* kSig = "guard test";

// The handle exists only through the take-back and is never copied: the
// hand-over takes the only one.
static_assert(!std::is_constructible_v<taken_back_dir, std::string>);
static_assert(!std::is_copy_constructible_v<taken_back_dir>);
static_assert(!std::is_constructible_v<removable_dir, std::string, std::string>);
static_assert(!std::is_copy_constructible_v<removable_dir>);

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
        if (module_.take_back_backup_dir(kSig, backup_dir_))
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
        if (module_.take_back_for_removal(kSig, backup_dir_, backup_dir_))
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
// goes back to gpadmin, and every later take-back, to act or to remove,
// refuses the entry again; the entry itself stays root's.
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
    EXPECT_EQ(gpadmin().uid, owner_of(backups));
    EXPECT_EQ(gpadmin().uid, owner_of(backups + "/sub")) << "locked before its folder was checked";
    EXPECT_EQ(problem, refusal());
    EXPECT_EQ(problem, refusal());
    EXPECT_EQ(0u, owner_of(moved));
    EXPECT_EQ(0600u, mode_of(moved));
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
    std::optional<taken_back_dir> taken = module_.take_back_backup_dir(kSig, backup_dir_);
    ASSERT_TRUE(taken.has_value()) << ::testing::PrintToString(log.entries());
    for (const auto& folder : {backup_dir_, backup_dir_ + "/gpseg-1", backup_dir_ + "/gpseg-1/backups"})
        EXPECT_EQ(0u, owner_of(folder)) << folder;
    for (const auto& file : files)
        EXPECT_EQ(gpadmin().uid, owner_of(file)) << file;
    ASSERT_TRUE(module_.hand_over_backup_dir(kSig, handed(taken))) << ::testing::PrintToString(log.entries());
    EXPECT_FALSE(taken.has_value());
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
    const std::optional<taken_back_dir> taken = module_.take_back_backup_dir(kSig, backup_dir_);
    const auto start = std::chrono::steady_clock::now();
    std::string error;
    taken_back_file reader;
    const bool read = taken.has_value() && taken->read("gpseg-1/backups/plain", reader, error);
    std::string copy_error;
    const bool copied =
        taken.has_value() && taken->copy_out("gpseg-1/backups/plain", scratch_ / "out", UINTMAX_MAX, copy_error);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    finish();
    ASSERT_TRUE(taken.has_value()) << ::testing::PrintToString(log.entries());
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
    std::optional<taken_back_dir> taken = module_.take_back_backup_dir(kSig, backup_dir_);
    ASSERT_TRUE(taken.has_value()) << ::testing::PrintToString(log.entries());
    const std::vector<std::string> names{"../keep", "gpseg-1/../../keep", scratch_ / "keep", "/etc/passwd", ".."};
    for (const auto& name : names) {
        const std::string refused = "'" + name + "' is not a name inside '" + backup_dir_ + "'";
        std::string error;
        std::string made;
        EXPECT_FALSE(taken->make_folders(name + "/new", made, error)) << name;
        EXPECT_EQ("'" + name + "/new' is not a name inside '" + backup_dir_ + "'", error) << name;
        error.clear();
        EXPECT_FALSE(taken->copy_in(backup_dir_ + "/gpseg-1/backups/plain", name, error)) << name;
        EXPECT_EQ(refused, error) << name;
        error.clear();
        EXPECT_FALSE(taken->copy_out(name, scratch_ / "out", UINTMAX_MAX, error)) << name;
        EXPECT_EQ(refused, error) << name;
        taken_back_file file;
        EXPECT_FALSE(taken->read(name, file, error)) << name;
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
    std::optional<taken_back_dir> taken = module_.take_back_backup_dir(kSig, backup_dir_);
    ASSERT_TRUE(taken.has_value()) << ::testing::PrintToString(log.entries());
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
        ASSERT_TRUE(taken->copy_in(source, target, error)) << error;
        const std::string path = backup_dir_ + "/" + target;
        EXPECT_EQ("dataentries: []\n", gp_test::read_file(path)) << target;
        EXPECT_EQ(0644u, mode_of(path)) << target;
        EXPECT_EQ(1u, stat_of(path).st_nlink) << target;
    }
    EXPECT_EQ("root's own\n", gp_test::read_file(victim));

    fs::create_symlink(victim, scratch_ / "link.yaml");
    EXPECT_FALSE(taken->copy_in(scratch_ / "link.yaml", "gpseg-1/backups/out1", error));
    EXPECT_EQ("can't read " + (scratch_ / "link.yaml") + ": Too many levels of symbolic links", error);
    ASSERT_EQ(0, ::mkfifo((scratch_ / "fifo.yaml").c_str(), 0600));
    EXPECT_FALSE(taken->copy_in(scratch_ / "fifo.yaml", "gpseg-1/backups/out2", error));
    EXPECT_FALSE(taken->holds("gpseg-1/backups/out1"));
    EXPECT_FALSE(taken->holds("gpseg-1/backups/out2"));

    fs::create_symlink(victim, scratch_ / "out_link");
    ASSERT_TRUE(taken->copy_out("gpseg-1/backups/plain", scratch_ / "out_link", UINTMAX_MAX, error)) << error;
    EXPECT_EQ("data\n", gp_test::read_file(scratch_ / "out_link"));
    EXPECT_EQ(0644u, mode_of(scratch_ / "out_link"));
    EXPECT_EQ("root's own\n", gp_test::read_file(victim));

    taken_back_file file;
    ASSERT_TRUE(taken->read("gpseg-1/backups/plain", file, error)) << error;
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
    const std::optional<taken_back_dir> taken = module_.take_back_backup_dir(kSig, backup_dir_);
    ASSERT_TRUE(taken.has_value()) << ::testing::PrintToString(log.entries());
    std::string error;
    EXPECT_FALSE(taken->copy_out("gpseg-1/backups/plain", scratch_ / "out", 4, error));
    EXPECT_EQ("'" + backup_dir_ + "/gpseg-1/backups/plain' holds more than the 4 bytes a copy may take", error);
    EXPECT_FALSE(fs::exists(scratch_ / "out"));
    ASSERT_TRUE(taken->copy_out("gpseg-1/backups/plain", scratch_ / "out", 5, error)) << error;
    EXPECT_EQ("data\n", gp_test::read_file(scratch_ / "out"));
}

// A missing backup directory is made with the folders above it, each with
// its mode given after it is made, and the topmost one is what the run made.
TEST_F(GuardTest, AMissingFolderIsMadeWithTheFoldersAboveIt)
{
    const mode_t umask_before = ::umask(0);
    backup_dir_ = scratch_ / "above/middle/B";
    gp_test::LogCapture log;
    std::optional<taken_back_dir> taken = module_.take_back_backup_dir(kSig, backup_dir_);
    ASSERT_TRUE(taken.has_value()) << ::testing::PrintToString(log.entries());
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
    const std::optional<removable_dir> taken = module_.take_back_for_removal(kSig, backup_dir_, backups);
    ASSERT_TRUE(taken.has_value()) << ::testing::PrintToString(log.entries());
    std::string error;
    ASSERT_TRUE(taken->remove(error)) << error;
    EXPECT_FALSE(fs::exists(fs::symlink_status(backups)));
    EXPECT_TRUE(fs::exists("/etc/passwd"));

    fs::create_directories(scratch_ / "elsewhere/inner");
    fs::create_symlink(scratch_ / "elsewhere", backups);
    EXPECT_FALSE(module_.take_back_for_removal(kSig, backup_dir_, backups + "/inner").has_value());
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
        EXPECT_FALSE(module_.take_back_for_removal(kSig, backup_dir_, target).has_value()) << target;
        EXPECT_TRUE(log.has("Warning", std::string(kSig) + ": '" + target +
                                           "' is not removed, it is neither the backup directory '" + backup_dir_ +
                                           "', nor in it, nor a folder this run made above it"))
            << ::testing::PrintToString(log.entries());
    }
    EXPECT_EQ("keep\n", gp_test::read_file(sibling + "/keep"));

    const std::string above = scratch_ / "made";
    const std::string deep_dir = above + "/middle/B";
    fs::create_directories(deep_dir + "/gpseg-1");
    module_.state().note_made_above("localhost", deep_dir, above);
    gp_test::LogCapture log;
    const std::optional<removable_dir> taken = module_.take_back_for_removal(kSig, deep_dir, above);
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
    std::optional<taken_back_dir> taken = module_.take_back_backup_dir(kSig, backup_dir_);
    ASSERT_TRUE(taken.has_value()) << ::testing::PrintToString(log.entries());
    const std::string victim = scratch_ / "victim";
    gp_test::write_file(victim, "root only\n");
    ASSERT_EQ(0, ::chmod(victim.c_str(), 0666));
    fs::create_hard_link(victim, backup_dir_ + "/gpseg-1/backups/hard");
    EXPECT_FALSE(module_.hand_over_backup_dir(kSig, handed(taken)));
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
        std::optional<taken_back_dir> taken = module_.take_back_backup_dir(kSig, backup_dir_);
        ASSERT_TRUE(taken.has_value()) << ::testing::PrintToString(log.entries());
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
            ::_exit(module_.hand_over_backup_dir(kSig, handed(taken)) ? 0 : 1);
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
    ASSERT_TRUE(module_.make_segment_copy_folder(dir, "sdw1___tq___gpseg0", error)) << error;
    ::umask(umask_before);
    const struct stat st = stat_of(dir + "/sdw1___tq___gpseg0");
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(gpadmin().uid, st.st_uid);
    EXPECT_EQ(0755u, st.st_mode & 07777);
    // Made already: still gpadmin's.
    EXPECT_TRUE(module_.make_segment_copy_folder(dir, "sdw1___tq___gpseg0", error)) << error;

    const std::string victim = scratch_ / "victim";
    fs::create_directory(victim);
    fs::create_symlink(victim, dir + "/sdw1___tq___gpseg1");
    EXPECT_FALSE(module_.make_segment_copy_folder(dir, "sdw1___tq___gpseg1", error));
    EXPECT_EQ(dir + "/sdw1___tq___gpseg1: not a folder", error);
    EXPECT_EQ(0u, owner_of(victim));

    for (const uid_t owner : {static_cast<uid_t>(0), kNobody}) {
        const std::string other = dir + "/sdw2___tq___gpseg" + std::to_string(owner);
        fs::create_directory(other);
        ASSERT_EQ(0, ::chown(other.c_str(), owner, owner));
        EXPECT_FALSE(module_.make_segment_copy_folder(dir, fs::path(other).filename().string(), error));
        EXPECT_EQ(other + ": a folder of another user", error);
        EXPECT_EQ(owner, owner_of(other));
    }

    ASSERT_EQ(0, ::chown(dir.c_str(), 0, 0));
    EXPECT_FALSE(module_.make_segment_copy_folder(dir, "sdw2___tq___gpseg9", error));
    EXPECT_EQ(dir + "/sdw2___tq___gpseg9: Permission denied", error);
    EXPECT_FALSE(fs::exists(dir + "/sdw2___tq___gpseg9"));
}

} // namespace
