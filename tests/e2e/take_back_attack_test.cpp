// gpadmin beside a run that takes the backup directory back: while
// gprestore, rsync or the archiver runs, gpadmin acts in the folders it can
// write, and the run must hand none of root's rights across, whatever the
// caller's umask. Then the clean-up lines a restore prints on its way out.

#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>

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
using e2e::sh_quote;
using e2e::tool_calls;
using namespace std::chrono_literals;

const char* const kHosts[] = {"mdw", "sdw1", "sdw2"};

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

} // namespace
