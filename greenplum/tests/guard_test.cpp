// The take-back of the backup directory from gpadmin and its handle, in a
// scratch folder without a cluster. Run as root: the take-back changes owners.

#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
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

bool has_list(const std::string& path, const char* list)
{
    return ::lgetxattr(path.c_str(), list, nullptr, 0) >= 0;
}

mode_t mode_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st.st_mode & 07777;
}

uid_t owner_of(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(0, ::lstat(path.c_str(), &st)) << path;
    return st.st_uid;
}

class GuardTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the take-back changes owners: run as root";
        backup_dir_ = scratch_ / "B";
        fs::create_directories(backup_dir_ + "/gpseg-1/backups");
        gp_test::write_file(backup_dir_ + "/gpseg-1/backups/plain", "data\n");
    }

    enum GreenPlumUse { act, remove };

    std::string problem_of(GreenPlumUse use = act)
    {
        std::string problem;
        const bool taken = TqModuleGreenPlum::take_back(backup_dir_, use == act ? TqModuleGreenPlum::take_back_use::act
                                                                                 : TqModuleGreenPlum::take_back_use::remove,
                                                        problem);
        return taken ? "" : problem;
    }

    gp_test::ScratchDir scratch_;
    std::string backup_dir_;
};

// Each thing that root must not act through, or that gpadmin could still
// change, stops the take-back with its own reason.
TEST_F(GuardTest, EveryRefusalNamesWhatStoppedIt)
{
    struct Case {
        const char* name;
        std::function<void(const std::string&)> plant;  // given the folder inside B
        std::string problem;                            // after "'<B>/gpseg-1/backups/x': "
    };
    const std::vector<Case> cases = {
        {"a folder not root's",
         [](const std::string& x) {
             fs::create_directory(x);
             ASSERT_EQ(0, ::chown(x.c_str(), kNobody, kNobody));
         },
         "a folder that is not root's"},
        {"a file not root's",
         [](const std::string& x) {
             gp_test::write_file(x, "theirs\n");
             ASSERT_EQ(0, ::chown(x.c_str(), kNobody, kNobody));
         },
         "an entry that is not root's"},
        {"a link", [](const std::string& x) { fs::create_symlink("/etc/passwd", x); }, "a link"},
        {"a special file", [](const std::string& x) { ASSERT_EQ(0, ::mkfifo(x.c_str(), 0600)); },
         "neither a folder nor a plain file"},
        {"a hard link",
         [this](const std::string& x) { fs::create_hard_link(backup_dir_ + "/gpseg-1/backups/plain", x); },
         "a file with more than one hard link"},
    };
    for (const auto& c : cases) {
        const std::string x = backup_dir_ + "/gpseg-1/backups/x";
        c.plant(x);
        EXPECT_EQ("'" + x + "': " + c.problem, problem_of()) << c.name;
        fs::remove(x);
    }
}

// Folders nested deeper than any backup's are refused, not walked without end.
TEST_F(GuardTest, FoldersNestedTooDeepAreRefused)
{
    std::string deep = backup_dir_;
    for (int i = 0; i < 70; ++i)
        deep += "/d";
    fs::create_directories(deep);
    const std::string problem = problem_of();
    EXPECT_NE(std::string::npos, problem.find("': folders nested too deep")) << problem;
}

// The folder itself must be root's or gpadmin's, and a folder, not a link.
TEST_F(GuardTest, TheFolderItselfIsRefusedWhenItIsAnotherUsersOrALink)
{
    ASSERT_EQ(0, ::chown(backup_dir_.c_str(), kNobody, kNobody));
    EXPECT_EQ("'" + backup_dir_ + "' belongs to neither root nor gpadmin", problem_of());
    EXPECT_EQ(kNobody, owner_of(backup_dir_));
    ASSERT_EQ(0, ::chown(backup_dir_.c_str(), 0, 0));
    const std::string link = scratch_ / "L";
    fs::create_symlink(backup_dir_, link);
    std::string problem;
    EXPECT_FALSE(TqModuleGreenPlum::take_back(link, TqModuleGreenPlum::take_back_use::act, problem));
    EXPECT_EQ("'" + link + "' is not a folder", problem);
}

// Group and other write, access lists and default lists would let gpadmin
// write where root acts, or hand it what root makes there later: the
// take-back takes every one of them off folders and files alike.
TEST_F(GuardTest, WriteAccessAndEveryAccessListAreTakenOff)
{
    const std::string folder = backup_dir_ + "/gpseg-1/backups";
    const std::string file = folder + "/plain";
    ASSERT_EQ(0, ::chmod(folder.c_str(), 0777));
    ASSERT_EQ(0, ::chmod(file.c_str(), 0666));
    ASSERT_EQ(0, sh("setfacl -m u:65534:rwx " + foundation_test::sh_quote(folder) + " " +
                    foundation_test::sh_quote(file)));
    ASSERT_EQ(0, sh("setfacl -d -m u:65534:rwx " + foundation_test::sh_quote(folder)));
    ASSERT_TRUE(has_list(folder, "system.posix_acl_default")) << "the file system keeps no access lists";
    ASSERT_TRUE(has_list(file, "system.posix_acl_access"));
    EXPECT_EQ("", problem_of());
    for (const auto& path : {backup_dir_, folder, file}) {
        EXPECT_FALSE(has_list(path, "system.posix_acl_access")) << path;
        EXPECT_FALSE(has_list(path, "system.posix_acl_default")) << path;
        EXPECT_EQ(0u, mode_of(path) & (S_IWGRP | S_IWOTH)) << path;
    }
    // What root makes there afterwards inherits nothing.
    fs::create_directory(folder + "/new");
    EXPECT_FALSE(has_list(folder + "/new", "system.posix_acl_access"));
    EXPECT_FALSE(has_list(folder + "/new", "system.posix_acl_default"));
}

// Another user's file hard-linked into the folder is refused as it is: the
// take-back changes only gpadmin's entries and never hands it to root.
TEST_F(GuardTest, AnotherUsersHardLinkedFileKeepsItsOwner)
{
    const std::string theirs = scratch_ / "theirs";
    gp_test::write_file(theirs, "theirs\n");
    ASSERT_EQ(0, ::chown(theirs.c_str(), kNobody, kNobody));
    fs::create_hard_link(theirs, backup_dir_ + "/gpseg-1/backups/linked");
    for (const auto use : {act, remove}) {
        EXPECT_EQ("'" + backup_dir_ + "/gpseg-1/backups/linked': an entry that is not root's", problem_of(use));
        EXPECT_EQ(kNobody, owner_of(theirs));
    }
}

// gpadmin's entries become root's; the rest of the walk then accepts them.
TEST_F(GuardTest, GpadminsEntriesBecomeRoots)
{
    const passwd* gpadmin = ::getpwnam("gpadmin");
    if (gpadmin == nullptr)
        GTEST_SKIP() << "no user gpadmin on this machine (the stand-in cluster makes one)";
    ASSERT_EQ(0, sh("chown -R gpadmin:gpadmin " + foundation_test::sh_quote(backup_dir_)));
    EXPECT_EQ("", problem_of());
    for (const auto& path : {backup_dir_, backup_dir_ + "/gpseg-1/backups", backup_dir_ + "/gpseg-1/backups/plain"})
        EXPECT_EQ(0u, owner_of(path)) << path;
}

// A removal does not open or follow what it removes: links, special files
// and hard links of root's do not stop it, a link on the way to the target
// does.
TEST_F(GuardTest, RemovalAcceptsWhatItDoesNotFollowButNoLinkOnTheWay)
{
    const std::string backups = backup_dir_ + "/gpseg-1/backups";
    fs::create_symlink("/etc", backups + "/link");
    ASSERT_EQ(0, ::mkfifo((backups + "/fifo").c_str(), 0600));
    fs::create_hard_link(backups + "/plain", backups + "/hard");
    gp_test::LogCapture log;
    TqModuleGreenPlum module{TqModuleOptions{}};
    const std::optional<removable_dir> taken = module.take_back_for_removal(kSig, backup_dir_, backups);
    ASSERT_TRUE(taken.has_value()) << ::testing::PrintToString(log.entries());
    taken->remove();
    EXPECT_FALSE(fs::exists(fs::symlink_status(backups)));
    EXPECT_TRUE(fs::exists("/etc/passwd"));

    fs::create_directories(scratch_ / "elsewhere/inner");
    fs::create_symlink(scratch_ / "elsewhere", backup_dir_ + "/gpseg-1/backups");
    EXPECT_FALSE(module.take_back_for_removal(kSig, backup_dir_, backups + "/inner").has_value());
    EXPECT_TRUE(log.has("Warning", std::string(kSig) + ": '" + backups + "/inner' is not removed, '" + backups +
                                       "' is not a folder"))
        << ::testing::PrintToString(log.entries());
    EXPECT_TRUE(fs::is_directory(scratch_ / "elsewhere/inner"));
}

// Root's acts go only into the folder the handle was taken for.
TEST_F(GuardTest, TheHandleActsOnlyInItsFolder)
{
    gp_test::LogCapture log;
    TqModuleGreenPlum module{TqModuleOptions{}};
    const std::optional<taken_back_dir> taken = module.take_back_backup_dir(kSig, backup_dir_);
    ASSERT_TRUE(taken.has_value()) << ::testing::PrintToString(log.entries());
    EXPECT_EQ(backup_dir_ + "/gpseg-1/backups/1", taken->make_folders(backup_dir_ + "/gpseg-1/backups/1/2/3"));
    EXPECT_TRUE(taken->is_file(backup_dir_ + "/gpseg-1/backups/plain"));
    const std::string outside = scratch_ / "outside";
    EXPECT_THROW(static_cast<void>(taken->make_folders(outside)), std::logic_error);
    EXPECT_THROW(taken->remove(scratch_.path()), std::logic_error);
    const std::string elsewhere = scratch_ / "B2/x";
    std::string error;
    EXPECT_THROW(static_cast<void>(taken->copy_in(backup_dir_ + "/gpseg-1/backups/plain", elsewhere, error)),
                 std::logic_error);
    EXPECT_THROW(static_cast<void>(taken->read("/etc/passwd")), std::logic_error);
    EXPECT_FALSE(fs::exists(outside));
}

// The hand-over runs the full check first: what is not the program's stops
// it, and nothing changes hands.
TEST_F(GuardTest, HandOverRefusesWhatTheFullCheckRefuses)
{
    gp_test::LogCapture log;
    TqModuleGreenPlum module{TqModuleOptions{}};
    std::optional<taken_back_dir> taken = module.take_back_backup_dir(kSig, backup_dir_);
    ASSERT_TRUE(taken.has_value()) << ::testing::PrintToString(log.entries());
    const std::string victim = scratch_ / "victim";
    gp_test::write_file(victim, "root only\n");
    ASSERT_EQ(0, ::chmod(victim.c_str(), 0666));
    fs::create_hard_link(victim, backup_dir_ + "/gpseg-1/backups/hard");
    EXPECT_FALSE(module.hand_over_backup_dir(kSig, std::move(*taken)));
    EXPECT_TRUE(log.has("Error", std::string(kSig) + ": the backup directory '" + backup_dir_ +
                                     "' holds what this program does not make: '" + backup_dir_ +
                                     "/gpseg-1/backups/hard': a file with more than one hard link"))
        << ::testing::PrintToString(log.entries());
    EXPECT_EQ(0u, owner_of(victim));
    EXPECT_EQ(0u, owner_of(backup_dir_));
}

} // namespace

namespace {

// A segment copy's folder is made in the backup directory while gpadmin owns
// it: it gets the directory's owner, and whatever gpadmin put in its place (a
// link, a folder of another user) is refused without changing hands.
TEST(SegmentCopyFolder, MadeOwnedLikeTheDirectoryAndNothingElseChangesHands)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the folder changes owners: run as root";
    gp_test::ScratchDir scratch;
    const std::string dir = scratch / "B";
    fs::create_directory(dir);
    ASSERT_EQ(0, ::chown(dir.c_str(), 4242, 4343));
    std::string error;

    ASSERT_TRUE(make_folder_owned_like_parent(dir, "sdw1___tq___gpseg0", error)) << error;
    struct stat st {};
    ASSERT_EQ(0, ::lstat((dir + "/sdw1___tq___gpseg0").c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(4242u, st.st_uid);
    EXPECT_EQ(4343u, st.st_gid);
    // Made already: still the owner's.
    EXPECT_TRUE(make_folder_owned_like_parent(dir, "sdw1___tq___gpseg0", error)) << error;

    const std::string victim = scratch / "victim";
    fs::create_directory(victim);
    fs::create_symlink(victim, dir + "/sdw1___tq___gpseg1");
    EXPECT_FALSE(make_folder_owned_like_parent(dir, "sdw1___tq___gpseg1", error));
    EXPECT_EQ(dir + "/sdw1___tq___gpseg1: not a folder", error);
    EXPECT_EQ(0u, owner_of(victim));

    fs::create_directory(dir + "/sdw2___tq___gpseg2");
    ASSERT_EQ(0, ::chown((dir + "/sdw2___tq___gpseg2").c_str(), kNobody, kNobody));
    EXPECT_FALSE(make_folder_owned_like_parent(dir, "sdw2___tq___gpseg2", error));
    EXPECT_EQ(dir + "/sdw2___tq___gpseg2: a folder of another user", error);
    EXPECT_EQ(kNobody, owner_of(dir + "/sdw2___tq___gpseg2"));
}

} // namespace
