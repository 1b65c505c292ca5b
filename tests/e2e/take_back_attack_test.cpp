// gpadmin beside a run that takes the backup directory back: while
// gprestore, rsync or the archiver runs, gpadmin acts in the folders it can
// write, and the run must hand none of root's rights across, whatever the
// caller's umask or whatever stops the run. Then the clean-up lines a
// restore prints on its way out.

#include <gtest/gtest.h>

#include <dirent.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "cluster_support.h"
#include "operation_dir_test.h"

namespace {

namespace fs = boost::filesystem;
using e2e::Cluster;
using e2e::Knob;
using e2e::LogTail;
using e2e::entries_of;
using e2e::expect_secret_untouched;
using e2e::listing_of;
using e2e::sh_quote;
using e2e::tool_calls;
using namespace std::chrono_literals;

const char* const kHosts[] = {"mdw", "sdw1", "sdw2"};
constexpr const char* kBeforeRestoreSig = "virtual bool TqModuleGreenPlum::before_restore()";
// A restore that leaves the unpacked backup to gpadmin for a later gprestore.
constexpr const char* kUnpackOnly = "last:true,without_deployment_restore:yes";

uid_t gpadmin_uid()
{
    const passwd* pw = ::getpwnam("gpadmin");
    return pw == nullptr ? static_cast<uid_t>(-1) : pw->pw_uid;
}

// lstat of path; the mode -1 when there is nothing.
struct stat status_of(const std::string& path)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        st.st_mode = static_cast<mode_t>(-1);
    return st;
}

gid_t gpadmin_gid()
{
    const passwd* pw = ::getpwnam("gpadmin");
    return pw == nullptr ? static_cast<gid_t>(-1) : pw->pw_gid;
}

std::size_t place_of(const std::vector<std::string>& names, const std::string& name)
{
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// A folder as a stop may leave it: clean (root:root) or marked (root,
// gpadmin's group), nobody else may write either; or still gpadmin's.
bool clean_marked_or_gpadmins(const std::string& path)
{
    const struct stat st = status_of(path);
    if (st.st_uid == gpadmin_uid())
        return true;
    return st.st_uid == 0 && (st.st_gid == 0 || st.st_gid == gpadmin_gid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH | S_ISGID)) == 0;
}

// Index of the first message that starts with `prefix`; -1 when none does.
long index_of(const std::vector<std::string>& messages, const std::string& prefix)
{
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].rfind(prefix, 0) == 0)
            return static_cast<long>(i);
    }
    return -1;
}

class TakeBackAttackTest : public e2e::OperationDirTest {
protected:
    TakeBackAttackTest() : OperationDirTest("gptb_") {}

    void SetUp() override
    {
        db_ = std::string("gptb_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        OperationDirTest::SetUp();
        remove_area_entries();
    }

    void TearDown() override
    {
        OperationDirTest::TearDown();
        remove_area_entries();
        Cluster::run_gpadmin("dropdb --if-exists " + sh_quote(db_));
    }

    // What the test puts in the backup area beside its -d ("<op>.<what>"),
    // and what a run through it made there on any host.
    void remove_area_entries() const
    {
        for (const char* host : kHosts) {
            const std::string area = Cluster::info(std::string("backup_area_") + host);
            for (const auto& entry : entries_of(area)) {
                boost::system::error_code ec;
                if (entry.rfind(op_ + ".", 0) == 0)
                    fs::remove_all(area + "/" + entry, ec);
            }
        }
    }

    std::string area_in(const std::string& what) const { return Cluster::info("backup_area") + "/" + op_ + "." + what; }
    std::string area_out(const std::string& what) const
    {
        return Cluster::info("backup_area_mdw") + "/" + op_ + "." + what;
    }

    // The outside view of a path inside the test's operation directory.
    std::string out(const std::string& in) const { return op_out() + in.substr(op_in().size()); }

    // Runs a shell line as root on the master; the test stops when it fails.
    static void shell(const std::string& line)
    {
        const e2e::RunResult r = Cluster::run_shell(line);
        ASSERT_EQ(0, r.exit_status) << line << "\n" << r.out << r.err;
    }

    static std::vector<std::string> backup_args(const std::string& db, const std::string& dir, const std::string& name)
    {
        return {"-1", "-b", db, "-d", dir, "-n", name, "-m", "media1", "-T", "7"};
    }

    // A full backup of the test's own database, copied from the sample one,
    // into the operation directory; its timestamp.
    std::string make_backup(const std::string& name)
    {
        Cluster::run_gpadmin("dropdb --if-exists " + sh_quote(db_));
        const e2e::RunResult c = Cluster::run_gpadmin("createdb -T demo " + sh_quote(db_));
        EXPECT_EQ(0, c.exit_status) << c.out << c.err;
        const e2e::RunResult b = Cluster::run_program(backup_args(db_, op_in(), name));
        EXPECT_EQ(0, b.exit_status) << b.out << b.err;
        return Cluster::archived_timestamp(name);
    }

    // The restore consumes the snapshot file it gets: each run gets a copy.
    std::string copy_snapshot(const std::string& name)
    {
        const std::string copy = name + "_r" + std::to_string(++runs_);
        fs::copy_file(op_out() + "/" + name + ".snap", op_out() + "/" + copy + ".snap");
        return copy;
    }

    std::vector<std::string> restore_args(const std::string& snapshot, const std::string& params) const
    {
        return {"-r", "9001", "-M", op_in() + "/" + snapshot + ".snap", "-d", op_in(), "-m", "media1",
                "-T", "7", "-e", params};
    }

    // The chain's backup directory (B) gone from every host.
    void remove_chain(const std::string& chain) const
    {
        for (const char* host : kHosts) {
            boost::system::error_code ec;
            fs::remove_all(op_out(host) + "/" + chain, ec);
        }
    }

    // Waits, while the run goes on, for a held call of `tool` holding `mark`.
    static bool wait_for_call(const LogTail& calls, const std::string& tool, const std::string& mark, e2e::Child& run)
    {
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (tool_calls(calls, tool, mark).empty() && std::chrono::steady_clock::now() < deadline) {
            if (run.wait_for(50ms))
                break;
        }
        return !tool_calls(calls, tool, mark).empty();
    }

    static void as_gpadmin(const std::string& line)
    {
        const e2e::RunResult r = Cluster::run_gpadmin(line);
        ASSERT_EQ(0, r.exit_status) << "gpadmin could not act: " << line << "\n" << r.out << r.err;
    }

    // The chain's backup directory left to gpadmin by a restore without
    // deployment, as a later gprestore needs it; its restore directory.
    std::string leave_to_gpadmin(const std::string& name, const std::string& ts)
    {
        const e2e::RunResult r = Cluster::run_program(restore_args(copy_snapshot(name), kUnpackOnly));
        EXPECT_EQ(0, r.exit_status) << r.out << r.err;
        const std::string restore_dir = op_in() + "/" + name + "/gpseg-1/backups/" + ts.substr(0, 8);
        EXPECT_EQ(gpadmin_uid(), status_of(out(restore_dir)).st_uid);
        return restore_dir;
    }

    // A root-only file (root's, 0600) that gpadmin moves into its folder
    // `folder` as `name`, from a folder of its own beside the chain; its path.
    std::string move_in_secret(const std::string& folder, const std::string& name)
    {
        const std::string drop = op_in() + "/drop";
        shell("rm -rf " + sh_quote(drop) + " && mkdir " + sh_quote(drop) + " && chown gpadmin:gpadmin " +
              sh_quote(drop));
        e2e::write_secret(out(drop) + "/secret");
        as_gpadmin("mv " + sh_quote(drop + "/secret") + " " + sh_quote(folder + "/" + name));
        return folder + "/" + name;
    }

    // The file never reached gpadmin: gpadmin can't read it, and where it
    // is still there it is root's, 0600, as it was.
    void expect_never_handed_over(const std::string& secret, const std::string& context) const
    {
        const e2e::RunResult cat = Cluster::run_shell("runuser -u gpadmin -- cat " + sh_quote(secret));
        EXPECT_NE(0, cat.exit_status) << context << ": gpadmin reads root's file";
        EXPECT_EQ(std::string::npos, cat.out.find("root only")) << context;
        if (status_of(out(secret)).st_mode != static_cast<mode_t>(-1))
            expect_secret_untouched(out(secret), context);
    }

    std::string db_;
    int runs_ = 0;
};

// What gpadmin does while a tool of the run works, and what must hold after.
struct Attack {
    const char* name;
    std::string set_up;              // root's shell line on the master, first
    std::vector<std::string> args;   // the run
    std::string held_tool;           // its call held while gpadmin acts; empty: none
    std::string held_mark;
    std::string gpadmin;             // gpadmin's shell line meanwhile
    std::function<void(const e2e::RunResult&, const std::string& log)> outcome;
};

// Guards against the take-back acting on names before it holds them:
// - a link gpadmin hard-linked into the restore directory while gprestore
//   runs must not become root's when the backup directory is removed (the
//   link also names gpadmin's entry in the sticky area, which gpadmin could
//   then no longer remove, and which a backup would then take as root's
//   ground and write through into a root-only folder);
// - a link of root's standing in the sticky area, leading to a root-only
//   folder, is no ground for a backup's -d: refused before anything is made
//   or removed there;
// - a root-only file gpadmin moves into the restore directory while the
//   segment copies are pushed must not be handed to gpadmin, and a refusal
//   must not end in success.
TEST_F(TakeBackAttackTest, WhatGpadminDoesBesideTheRunHandsNothingOver)
{
    const std::string ts = make_backup("tb");
    ASSERT_EQ(14u, ts.size());
    const std::string chain = op_in() + "/tb";
    const std::string restore_dir = chain + "/gpseg-1/backups/" + ts.substr(0, 8);
    const std::string op = op_in();
    const uid_t gpadmin = gpadmin_uid();
    ASSERT_NE(static_cast<uid_t>(-1), gpadmin);
    // A folder only root may write or list (gpadmin's tools may pass through
    // it to a folder of gpadmin's), holding a root-only file list.
    const auto root_only_folder = [&](const std::string& folder, const std::string& list) {
        return "mkdir -m 0711 " + sh_quote(folder) + " && printf 'root only\\n' > " + sh_quote(folder + "/" + list) +
               " && chmod 0600 " + sh_quote(folder + "/" + list);
    };
    // The backup never wrote, made or removed anything in the folder.
    const auto expect_folder_untouched = [&](const std::string& folder, const std::string& list,
                                             const std::string& log) {
        EXPECT_EQ((std::set<std::string>{list}), entries_of(out(folder))) << log;
        expect_secret_untouched(out(folder) + "/" + list, folder);
    };
    const std::string op5 = area_in("op5");
    const std::string root_link = area_in("rootlink");
    const std::string moved = restore_dir + "/moved";
    const std::vector<Attack> attacks = {
        {"link hard-linked into the restore directory", root_only_folder(op + "/ro_a", "tbl.tqfd.list"),
         restore_args(copy_snapshot("tb"), "last:true"), "gprestore", "--backup-dir " + chain,
         "ln -s " + sh_quote(op + "/ro_a") + " " + sh_quote(op5) + " && ln -P " + sh_quote(op5) + " " +
             sh_quote(restore_dir + "/" + ts + "/x"),
         [&](const e2e::RunResult& r, const std::string& log) {
             EXPECT_EQ(0, r.exit_status) << r.out << r.err << log;
             EXPECT_EQ(gpadmin, status_of(area_out("op5")).st_uid) << "gpadmin's link became another's";
             // Laundered, it would pass as root's ground for a backup.
             LogTail backup_log(Cluster::log_path());
             const e2e::RunResult b = Cluster::run_program(backup_args(db_, op5, "tbl"));
             EXPECT_EQ(6, b.exit_status) << b.out << b.err;
             expect_folder_untouched(op + "/ro_a", "tbl.tqfd.list", backup_log.text());
             const e2e::RunResult rm = Cluster::run_gpadmin("rm " + sh_quote(op5));
             EXPECT_EQ(0, rm.exit_status) << "gpadmin can't remove its own link: " << rm.out << rm.err;
         }},
        {"root's link in the sticky area as -d",
         root_only_folder(op + "/ro_c", "tbc.tqfd.list") + " && ln -s " + sh_quote(op + "/ro_c") + " " +
             sh_quote(root_link),
         backup_args(db_, root_link, "tbc"), "", "", "",
         [&](const e2e::RunResult& r, const std::string& log) {
             EXPECT_EQ(6, r.exit_status) << r.out << r.err << log;
             expect_folder_untouched(op + "/ro_c", "tbc.tqfd.list", log);
         }},
        {"root-only file moved into the restore directory",
         "mkdir " + sh_quote(op + "/drop") + " && chown gpadmin:gpadmin " + sh_quote(op + "/drop") +
             " && printf 'root only\\n' > " + sh_quote(op + "/drop/secret") + " && chmod 0600 " +
             sh_quote(op + "/drop/secret"),
         restore_args(copy_snapshot("tb"), "last:true,without_deployment_restore:yes"), "ssh", "rsync --server",
         "mv " + sh_quote(op + "/drop/secret") + " " + sh_quote(moved),
         [&](const e2e::RunResult& r, const std::string& log) {
             const e2e::RunResult cat = Cluster::run_shell("runuser -u gpadmin -- cat " + sh_quote(moved));
             EXPECT_NE(0, cat.exit_status) << "gpadmin reads root's file: " << cat.out;
             EXPECT_EQ(std::string::npos, cat.out.find("root only"));
             const struct stat st = status_of(out(moved));
             if (st.st_mode == static_cast<mode_t>(-1))
                 return;  // removed with the restore directory
             expect_secret_untouched(out(moved), "moved in");
             // Left root's where gpadmin put it: the take-back refused it.
             if (st.st_uid == 0) {
                 EXPECT_EQ(7, r.exit_status) << r.out << r.err << log;
             }
         }},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        ASSERT_NO_FATAL_FAILURE(shell(attack.set_up));
        LogTail log(Cluster::log_path());
        LogTail calls(Cluster::call_log_path());
        std::optional<Knob> hold;
        if (!attack.held_tool.empty())
            hold.emplace("hold_" + attack.held_tool, attack.held_mark);
        e2e::Child run(Cluster::program_argv(attack.args));
        if (hold) {
            ASSERT_TRUE(wait_for_call(calls, attack.held_tool, attack.held_mark, run))
                << "never held\n" << run.result().out << run.result().err << log.text();
            const e2e::RunResult acted = Cluster::run_gpadmin(attack.gpadmin);
            ASSERT_EQ(0, acted.exit_status) << "gpadmin could not act: " << acted.out << acted.err;
            hold.reset();
        }
        ASSERT_TRUE(run.wait_for(180s)) << "the run did not end";
        attack.outcome(run.result(), log.text());
        remove_chain("tb");
    }
}

// Guards against root's folders taking the caller's umask: under umask 000
// the restore directory would be made open to all, gpadmin would plant a
// link where the archiver writes the backup's yaml file, and a root-only
// file would receive the yaml. Whatever root made up to the archiver's call
// is writable by root alone, and the root-only file keeps its text and mode.
TEST_F(TakeBackAttackTest, CallersUmaskOpensNothingRootMakes)
{
    ASSERT_EQ("0000\n", Cluster::run_shell("umask 000 && umask").out);
    const std::string ts = make_backup("um");
    ASSERT_EQ(14u, ts.size());
    const std::string chain = op_in() + "/um";
    const std::string restore_dir = chain + "/gpseg-1/backups/" + ts.substr(0, 8);
    const std::string yaml = restore_dir + "/" + ts + "/gpbackup_" + ts + "_config.yaml";
    const std::string secret = op_out() + "/secret";
    e2e::write_secret(secret);
    Knob plant("tqfd_plant_link", yaml + "=" + op_in() + "/secret");
    std::optional<Knob> hold;
    hold.emplace("hold_tqfd", restore_dir);
    LogTail calls(Cluster::call_log_path());
    LogTail hostile(Cluster::info("state") + "/log/hostile.log");
    const std::string snapshot = copy_snapshot("um");
    std::vector<std::string> argv = Cluster::program_argv(restore_args(snapshot, "last:true"));
    argv.insert(argv.begin() + 3, {"/bin/sh", "-c", "umask 000 && exec \"$@\"", "sh"});
    e2e::Child run(argv);
    ASSERT_TRUE(wait_for_call(calls, "tqfd", restore_dir, run))
        << "never held\n" << run.result().out << run.result().err;
    std::vector<std::string> made;
    for (fs::path folder = restore_dir; folder.size() >= chain.size(); folder = folder.parent_path())
        made.push_back(out(folder.string()));
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(op_out() + "/" + snapshot + ".snap_dir", ec), end; !ec && it != end;
         it.increment(ec))
        made.push_back(it->path().string());
    for (const auto& path : made) {
        const struct stat st = status_of(path);
        ASSERT_NE(static_cast<mode_t>(-1), st.st_mode) << path;
        EXPECT_EQ(0u, st.st_uid) << path;
        EXPECT_EQ(0u, st.st_mode & (S_IWGRP | S_IWOTH)) << path << " has mode " << std::oct << (st.st_mode & 07777);
    }
    hold.reset();
    ASSERT_TRUE(run.wait_for(180s)) << "the run did not end";
    const e2e::RunResult r = run.result();
    EXPECT_NE(std::string::npos, hostile.text().find("tqfd_plant_link\t")) << "the link was never tried";
    expect_secret_untouched(secret, "umask 000");
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
}

// Guards against the restore's clean-up losing or reordering its lines: a
// run that ends (with last:true, after gprestore, on SIGTERM while gprestore
// runs, or on a failed push before the deployment) says that it removes the
// snapshot directory it unpacked the -M file into, then the restore
// directory, each once, word for word.
TEST_F(TakeBackAttackTest, CleanUpLinesOfARestore)
{
    const std::string ts = make_backup("cl");
    ASSERT_EQ(14u, ts.size());
    const std::string chain = op_in() + "/cl";
    const std::string restore_dir = chain + "/gpseg-1/backups/" + ts.substr(0, 8);
    struct Case {
        const char* name;
        std::string knob;
        std::string value;
        bool terminate;   // SIGTERM once gprestore is held
        int exit_status;
        std::string before;  // a message the clean-up comes after
        std::string after;   // a message that comes after the clean-up; empty: none
    };
    const std::vector<Case> cases = {
        {"after gprestore", "", "", false, 0,
         "Info: Removing obsolete archive directory '" + chain + "' on master host: ", ""},
        {"SIGTERM while gprestore runs", "hold_gprestore", "--backup-dir " + chain, true, 17,
         "Info: Invoke 'gprestore' utility ...", "Info: Module was terminated. PID: "},
        {"failed push before the deployment", "fail_rsync_receive", "1", false, 7,
         "Error: virtual bool TqModuleGreenPlum::after_restore(): unable to copy backup directory", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string snapshot = copy_snapshot("cl");
        const std::string snapshot_dir = op_in() + "/" + snapshot + ".snap_dir";
        std::optional<Knob> knob;
        if (!c.knob.empty())
            knob.emplace(c.knob, c.value);
        LogTail log(Cluster::log_path());
        LogTail calls(Cluster::call_log_path());
        e2e::Child run(Cluster::program_argv(restore_args(snapshot, "last:true")));
        if (c.terminate) {
            ASSERT_TRUE(wait_for_call(calls, "gprestore", c.value, run))
                << "never held\n" << run.result().out << run.result().err << log.text();
            const e2e::Termination t = e2e::terminate_and_watch(run, SIGTERM, 60s);
            e2e::kill_all(t.descendants);
            ASSERT_TRUE(t.ended);
        } else {
            ASSERT_TRUE(run.wait_for(180s)) << "the run did not end";
        }
        knob.reset();
        const e2e::RunResult r = run.result();
        EXPECT_EQ(c.exit_status, r.exit_status) << r.out << r.err << log.text();
        const std::vector<std::string> messages = foundation_test::log_text_messages(log.text());
        const std::string snapshot_line = "Info: Remove obsolete snapshot directory: " + snapshot_dir;
        const std::string restore_line = "Info: Remove temporary operation directory: " + restore_dir;
        std::vector<std::string> removals;
        for (const auto& m : messages) {
            if (m.rfind("Info: Remove obsolete snapshot directory: ", 0) == 0 ||
                m.rfind("Info: Remove temporary operation directory: ", 0) == 0)
                removals.push_back(m);
        }
        EXPECT_EQ((std::vector<std::string>{snapshot_line, restore_line}), removals) << log.text();
        const long first = index_of(messages, snapshot_line);
        const long before = index_of(messages, c.before);
        EXPECT_LE(0, before) << c.before << "\n" << log.text();
        EXPECT_LT(before, first) << c.before << "\n" << log.text();
        if (!c.after.empty()) {
            const long after = index_of(messages, c.after);
            EXPECT_LE(0, after) << c.after << "\n" << log.text();
            EXPECT_LT(index_of(messages, restore_line), after) << c.after << "\n" << log.text();
        }
        EXPECT_FALSE(fs::exists(out(restore_dir)));
        remove_chain("cl");
    }
}

// Guards against a stop between the lock of a folder of gpadmin's and the
// verdict on its entries leaving the folder to pass as root's, so that the
// next run hands over a root-only file gpadmin moved in: in the backup
// directory a restore without deployment left to gpadmin, gpadmin fills a
// folder F with 3,000 files and moves the file in late in listing order. A
// restore whose walk is slowed (each fstatat held 3 ms) is sent SIGTERM, or
// SIGKILL, once F turns root's. A SIGTERM ends the run with 17 and the
// shutdown's own line within 5 seconds. The next run refuses the file, or
// the clean-up removed it; gpadmin never reads it.
TEST_F(TakeBackAttackTest, StopInTheWindowHandsNothingOver)
{
    const std::string ts = make_backup("sw");
    ASSERT_EQ(14u, ts.size());
    const std::string chain = op_in() + "/sw";
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig == SIGTERM ? "SIGTERM" : "SIGKILL");
        const std::string folder = leave_to_gpadmin("sw", ts) + "/F";
        // Moved in first: a file system that lists its newest entries first
        // (tmpfs) lists it last.
        ASSERT_NO_FATAL_FAILURE(as_gpadmin("mkdir " + sh_quote(folder)));
        std::string secret = move_in_secret(folder, "s0");
        ASSERT_NO_FATAL_FAILURE(as_gpadmin("cd " + sh_quote(folder) +
                                           " && i=0 && while [ $i -lt 3000 ]; do : > f$i; i=$((i+1)); done"));
        // Late enough that an earlier build's walk, slowed so, would not
        // reach it within the watchdog's 5 seconds; where the order follows
        // the name (a hashed listing), another name is tried.
        for (int i = 1; place_of(listing_of(out(folder)), name_of(secret)) < 2700 && i < 300; ++i) {
            const std::string renamed = folder + "/s" + std::to_string(i);
            ASSERT_NO_FATAL_FAILURE(as_gpadmin("mv " + sh_quote(secret) + " " + sh_quote(renamed)));
            secret = renamed;
        }
        const std::vector<std::string> names = listing_of(out(folder));
        ASSERT_LT(place_of(names, name_of(secret)), names.size());
        ASSERT_GE(place_of(names, name_of(secret)), 2700u) << "the file could not be placed late in the listing";

        LogTail log(Cluster::log_path());
        e2e::Child run(Cluster::traced_program_argv("newfstatat:delay_enter=3000",
                                                    restore_args(copy_snapshot("sw"), kUnpackOnly)));
        pid_t program = 0;
        bool locked = false;
        const auto deadline = std::chrono::steady_clock::now() + 180s;
        while (!locked && std::chrono::steady_clock::now() < deadline && !run.wait_for(2ms)) {
            if (program == 0)
                program = Cluster::program_below(run.pid());
            locked = program != 0 && status_of(out(folder)).st_uid == 0;
        }
        ASSERT_TRUE(locked) << "F never turned root's\n" << run.result().out << run.result().err << log.text();
        const long took = e2e::signal_and_wait(run, program, sig);
        ASSERT_LE(0, took) << "the run did not end";
        if (sig == SIGTERM) {
            EXPECT_EQ(17, run.result().exit_status) << run.result().out << run.result().err << log.text();
            EXPECT_LT(took, 5000) << "ms from SIGTERM to the program's end";
            EXPECT_TRUE(e2e::any_starts_with(log.messages("Info"),
                                             "Module was terminated. PID: " + std::to_string(program)))
                << log.text();
        }
        EXPECT_TRUE(clean_marked_or_gpadmins(out(folder)));
        EXPECT_NE(0u, status_of(out(folder)).st_gid) << "F passes as root's";
        expect_never_handed_over(secret, "after the stop");

        LogTail second_log(Cluster::log_path());
        const e2e::RunResult second = Cluster::run_program(restore_args(copy_snapshot("sw"), kUnpackOnly));
        expect_never_handed_over(secret, "after the next run");
        if (status_of(out(secret)).st_mode != static_cast<mode_t>(-1)) {
            EXPECT_NE(0, second.exit_status) << second.out << second.err << second_log.text();
            EXPECT_TRUE(e2e::contains(second_log.messages("Error"),
                                      std::string(kBeforeRestoreSig) + ": the backup directory '" + chain +
                                          "' holds what this program does not make: '" + secret +
                                          "': a root entry in a folder that was gpadmin's"))
                << second_log.text();
        }
        remove_chain("sw");
    }
}

// Guards against a refusal of the first problem in listing order leaving a
// root-only file gpadmin moved in unchecked in a folder that then passes as
// root's: in a folder F of gpadmin's, a link of gpadmin's is listed before
// the file. Root removes exactly the entry each run's Error names, run by
// run, until a run refuses the file itself; no run hands it over.
TEST_F(TakeBackAttackTest, WhatIsListedBeforeARootFileNeverLetsItThrough)
{
    const std::string ts = make_backup("lf");
    ASSERT_EQ(14u, ts.size());
    const std::string chain = op_in() + "/lf";
    const std::string folder = leave_to_gpadmin("lf", ts) + "/F";
    ASSERT_NO_FATAL_FAILURE(as_gpadmin("mkdir " + sh_quote(folder)));
    const std::string secret = move_in_secret(folder, "c145");
    std::string link;
    for (int i = 0; i < 300 && link.empty(); ++i) {
        const std::string name = folder + "/c" + std::to_string(i);
        ASSERT_NO_FATAL_FAILURE(as_gpadmin("ln -s /etc/passwd " + sh_quote(name)));
        if (listing_of(out(folder)).front() == name_of(name))
            link = name;
        else
            ASSERT_NO_FATAL_FAILURE(as_gpadmin("rm " + sh_quote(name)));
    }
    ASSERT_FALSE(link.empty()) << "no link could be listed before the file";

    const std::string prefix = std::string(kBeforeRestoreSig) + ": the backup directory '" + chain +
                               "' holds what this program does not make: '";
    bool refused_the_file = false;
    for (int round = 1; round <= 4 && !refused_the_file; ++round) {
        SCOPED_TRACE("run " + std::to_string(round));
        LogTail log(Cluster::log_path());
        const e2e::RunResult r = Cluster::run_program(restore_args(copy_snapshot("lf"), kUnpackOnly));
        expect_never_handed_over(secret, "run " + std::to_string(round));
        ASSERT_NE(0, r.exit_status) << "the run handed F over\n" << r.out << r.err << log.text();
        std::string named;
        std::string reason;
        for (const auto& error : log.messages("Error")) {
            const std::size_t end = error.find("': ", prefix.size());
            if (error.rfind(prefix, 0) == 0 && end != std::string::npos) {
                named = error.substr(prefix.size(), end - prefix.size());
                reason = error.substr(end + 3);
            }
        }
        ASSERT_FALSE(named.empty()) << log.text();
        if (named == secret) {
            refused_the_file = true;
            EXPECT_EQ("a root entry in a folder that was gpadmin's", reason);
        } else {
            // Root looks, and removes what the Error names.
            shell("rm " + sh_quote(named));
        }
    }
    EXPECT_TRUE(refused_the_file);
    expect_never_handed_over(secret, "at the end");
}

// Guards against a termination that waits for the walk's end, so that the
// watchdog's crash exit ends the run without the shutdown's lines and
// clean-up: a SIGTERM while the take-back of a backup walks a folder of
// 400,000 entries that gpadmin made beside gpbackup's (the walk's fstatat
// traced, so that it would take longer than the watchdog's seconds) ends
// the run with 17 and the shutdown handler's lines within 5 seconds. Every
// folder left is clean, marked or still gpadmin's.
TEST_F(TakeBackAttackTest, TerminationDuringTheWalkOfALargeFolder)
{
    Cluster::run_gpadmin("dropdb --if-exists " + sh_quote(db_));
    const e2e::RunResult c = Cluster::run_gpadmin("createdb -T demo " + sh_quote(db_));
    ASSERT_EQ(0, c.exit_status) << c.out << c.err;
    const std::string chain = op_in() + "/big";
    const std::string folder = chain + "/gpseg-1/backups/big";
    LogTail log(Cluster::log_path());
    LogTail calls(Cluster::call_log_path());
    std::optional<Knob> hold;
    hold.emplace("hold_gpbackup", "--backup-dir " + chain);
    e2e::Child run(Cluster::traced_program_argv("newfstatat:delay_enter=20", backup_args(db_, op_in(), "big")));
    ASSERT_TRUE(wait_for_call(calls, "gpbackup", "--backup-dir " + chain, run))
        << "never held\n" << run.result().out << run.result().err << log.text();
    const std::string make = "import os\n"
                             "for i in range(400000):\n"
                             "    os.close(os.open('f%06d' % i, os.O_CREAT | os.O_WRONLY, 0o644))\n";
    ASSERT_NO_FATAL_FAILURE(as_gpadmin("mkdir -p " + sh_quote(folder) + " && cd " + sh_quote(folder) +
                                       " && python3 -c " + sh_quote(make)));
    hold.reset();
    const pid_t program = Cluster::program_below(run.pid());
    ASSERT_NE(0, program);
    bool locked = false;
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!locked && std::chrono::steady_clock::now() < deadline && !run.wait_for(1ms))
        locked = status_of(out(folder)).st_uid == 0;
    ASSERT_TRUE(locked) << "the folder never turned root's\n" << run.result().out << run.result().err << log.text();
    const long took = e2e::signal_and_wait(run, program, SIGTERM);
    ASSERT_LE(0, took) << "the run did not end";
    const e2e::RunResult r = run.result();
    EXPECT_EQ(17, r.exit_status) << r.out << r.err << log.text();
    EXPECT_LT(took, 5000) << "ms from SIGTERM to the program's end";
    const std::vector<std::string> messages = log.messages("Info");
    EXPECT_TRUE(e2e::any_starts_with(messages, "Removing the archive directory '" + chain + "' on master host: "))
        << log.text();
    EXPECT_TRUE(e2e::any_starts_with(messages, "Module was terminated. PID: " + std::to_string(program)))
        << log.text();
    for (const auto& path : {chain, chain + "/gpseg-1", chain + "/gpseg-1/backups", folder}) {
        if (status_of(out(path)).st_mode != static_cast<mode_t>(-1)) {
            EXPECT_TRUE(clean_marked_or_gpadmins(out(path))) << path;
        }
    }
}

} // namespace
