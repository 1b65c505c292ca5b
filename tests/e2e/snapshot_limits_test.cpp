// Snapshot files from outside, handed to a restore (-M) and to an
// incremental backup (-s) as the client daemon hands them: what root
// unpacks is checked as it is written, never with the archive's owners or
// modes, greenplum.snap is read within bounded memory, and a refused file
// leaves nothing behind.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "cluster_support.h"
#include "forged_record.h"
#include "module/tests/crafted_tar.h"
#include "operation_dir_test.h"

namespace {

namespace fs = boost::filesystem;
using e2e::Cluster;
using e2e::LogTail;
using e2e::MeasuredRun;
using e2e::any_starts_with;
using e2e::contains;
using e2e::entries_of;
using e2e::tool_calls;
using namespace std::chrono_literals;

const char* const kUnpackSig = "int TqModuleUniversal::unpack_snapshot_file(const string&)";
const char* const kReaderSig = "int TqModuleGreenPlum::fill_backup_metadata(): std exception:";
const char* const kBeforeSig = "virtual bool TqModuleGreenPlum::before_restore()";
const char* const kPrepareSig = "virtual bool TqModuleGreenPlum::prepare_resource_before_backup(const bool&)";

// A run past this is killed: a reader that sizes a list from a forged
// count would otherwise take the machine's memory.
constexpr long kKillLimitKb = 512 * 1024;

// The two roads that unpack a snapshot file they are handed and read its
// record, and verify, which unpacks the client's own copy beside itself.
enum class Road { restore, incremental_backup, verify };
const Road kRoads[] = {Road::restore, Road::incremental_backup};
const Road kUnpackRoads[] = {Road::restore, Road::incremental_backup, Road::verify};
const char* road_name(Road road)
{
    switch (road) {
    case Road::restore:
        return "restore";
    case Road::incremental_backup:
        return "incremental backup";
    default:
        return "verify";
    }
}

class SnapshotLimitsTest : public e2e::OperationDirTest {
protected:
    SnapshotLimitsTest() : OperationDirTest("gpsl_") {}

    // The program's arguments for handing <op>/<snapshot>.snap to a road.
    std::vector<std::string> road_args(Road road, const std::string& snapshot, const std::string& params) const
    {
        const std::string file = op_in() + "/" + snapshot + ".snap";
        std::vector<std::string> a;
        if (road == Road::restore)
            a = {"-r", "9001", "-M", file, "-d", op_in(), "-m", "media1", "-T", "7", "-e", "last:true" + params};
        else if (road == Road::verify)
            a = {"--verify_in_client_defined_storage", "-M", file};
        else
            a = {"-2", "-b", "demo", "-d", op_in(), "-n", snapshot + "_next", "-m", "media1", "-T", "7", "-s", file};
        return a;
    }

    // Packs <op>/<name>.snap holding <name>.meta, greenplum.snap with `record`
    // and the two yaml files, after `setup` ran in its folder, with
    // `tar_options` given to tar.
    void pack_forged(const std::string& name, const std::string& record, const std::string& setup = "",
                     const std::string& tar_options = "")
    {
        ASSERT_TRUE(e2e::pack_snapshot(op_out(), name, record, "20240102030405", true, setup, tar_options)) << name;
    }

    // Hands <op>/<name>.snap to a restore, an incremental backup and a
    // verify, and expects it refused for `reason` before any tool ran,
    // within bounded memory, with the operation directory as it was (the
    // file kept, nothing unpacked left) and `secret` nowhere in the run's
    // output or log.
    void expect_refused_unwritten(const std::string& name, const std::string& reason, const std::string& secret = "")
    {
        const std::string file = op_in() + "/" + name + ".snap";
        const std::set<std::string> before = entries_of(op_out());
        for (const Road road : kUnpackRoads) {
            const std::string context = name + ", " + road_name(road);
            LogTail log(Cluster::log_path());
            LogTail calls(Cluster::call_log_path());
            const MeasuredRun run = e2e::run_measured(road_args(road, name, ""), 120s, kKillLimitKb);
            EXPECT_EQ(2, run.result.exit_status) << context << "\n" << run.result.out << run.result.err;
            const auto errors = log.messages("Error");
            EXPECT_TRUE(contains(errors, std::string(kUnpackSig) + ": refusing the snapshot file " + file + ": " +
                                             reason))
                << context << "\n" << log.text();
            EXPECT_TRUE(contains(errors, road != Road::incremental_backup
                                             ? "Unable to unpack snapshot file: \"" + file + "\"."
                                             : "Backup module: Unable to unpack reference snapshot file: \"" +
                                                   file + "\"."))
                << context << "\n" << log.text();
            EXPECT_TRUE(tool_calls(calls, "tqfd", op_in()).empty()) << context;
            EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty()) << context;
            EXPECT_EQ(before, entries_of(op_out())) << context;
            EXPECT_LT(run.peak_kb, e2e::kPeakLimitKb) << context << ": peak resident set in KiB";
            if (!secret.empty()) {
                EXPECT_EQ(std::string::npos, (run.result.out + run.result.err + log.text()).find(secret)) << context;
            }
        }
    }

    // A record the stand-in cluster's tools would take, of the database `db`.
    std::string plain_record(const std::string& db = "demo") const
    {
        e2e::ForgedRecord record;
        record.dbname = db;
        record.backup_dir = op_in() + "/chain";
        return e2e::record_text(record);
    }
};

// Guards against root unpacking whatever a snapshot file holds: a member or
// members of hundreds of megabytes from a file of one, links and devices,
// names outside the folder, thousands of files. Each is refused from the
// archive with the unpack's Error and exit 2, on every road that unpacks:
// the operation directory is as it was (the refused file kept, nothing
// unpacked left), no tool ran, and the run stayed small.
TEST_F(SnapshotLimitsTest, MembersRootMustNotUnpackAreRefusedUnwritten)
{
    const std::string toc = "./gpbackup_20240102030405_toc.yaml";
    struct Case {
        const char* name;
        std::string setup;        // shell commands in the folder before packing
        std::string tar_options;  // for names tar would not make from the folder
        std::string reason;       // what the Error gives after the file name
    };
    const std::vector<Case> cases = {
        {"member300m", "truncate -s 300M " + toc, "",
         "its member \"" + toc + "\" holds 314572800 bytes, more than the 268435456 a member may hold"},
        {"total540m", "truncate -s 180M " + toc + " a.yaml b.yaml", "",
         "its members hold more than the 536870912 bytes a snapshot file may hold"},
        {"symlink", "ln -s /etc/shadow shadow", "",
         "its member \"./shadow\" is not a plain file or folder (type 'l')"},
        {"hardlink", "ln greenplum.snap copy.snap", "",
         "its member \"./greenplum.snap\" is not a plain file or folder (type 'h')"},
        {"device", "mknod null c 1 3", "", "its member \"./null\" is not a plain file or folder (type 'c')"},
        {"fifo", "mkfifo fifo", "", "its member \"./fifo\" is not a plain file or folder (type 'p')"},
        {"absolute", "echo x > evil", "--transform='s,^\\./evil$,/etc/cron.d/evil,'",
         "its member \"/etc/cron.d/evil\" has an absolute name"},
        {"dotdot", "echo x > evil", "--transform='s,^\\./evil$,./../../evil,'",
         "its member \"./../../evil\" has a '..' component"},
        {"members1001", "mkdir many && cd many && seq 1001 | xargs touch", "",
         "it holds more than 1000 entries, counting the folders its members' names imply"},
    };
    for (const auto& c : cases) {
        pack_forged(c.name, plain_record(), c.setup, c.tar_options);
        expect_refused_unwritten(c.name, c.reason);
        fs::remove(op_out() + "/" + c.name + ".snap");
    }
}

// The members of a snapshot file as a backup packs it, the record of `db`
// in greenplum.snap; `left_out` names one to leave out.
std::vector<e2e::CraftedMember> packed_members(const std::string& name, const std::string& record,
                                              const std::string& left_out = "")
{
    std::vector<e2e::CraftedMember> members = {
        {"./", 'd', "", "", 0755},
        {"./" + name + ".meta", '-', "key=media1/" + name + "\n"},
        {"./greenplum.snap", '-', record},
        {"./gpbackup_20240102030405_toc.yaml", '-', "dataentries: []\n"},
        {"./gpbackup_20240102030405_config.yaml", '-', "compressed: false\n"},
    };
    members.erase(std::remove_if(members.begin(), members.end(),
                                 [&](const e2e::CraftedMember& m) { return m.name == left_out; }),
                  members.end());
    return members;
}

// A regular member whose name ends in "/" (listed as a folder) carrying
// `hidden` as its data.
e2e::CraftedMember hiding(std::vector<e2e::CraftedMember> hidden)
{
    e2e::CraftedMember m{"./h/"};
    m.hidden = std::move(hidden);
    return m;
}

// Guards against a check that sees another archive than the one written:
// members hidden in the data of a member listed as a folder (a link to a
// root-only file in place of a yaml file, a FIFO in place of greenplum.snap,
// devices, links and 700 MiB), and a sparse member whose map reaches far
// past its stated 100 bytes. Each is refused from what is written, on every
// road that unpacks, with nothing left, the secret's text nowhere, and the
// run small. (A sparse member is refused as such: no snapshot file holds one.)
TEST_F(SnapshotLimitsTest, HiddenAndSparseMembersAreRefused)
{
    const std::string secret_text = "gpsl secret: root only";
    e2e::write_file(op_out() + "/secret.txt", secret_text + "\n");
    ASSERT_EQ(0, ::chmod((op_out() + "/secret.txt").c_str(), 0600));
    const std::string config = "./gpbackup_20240102030405_config.yaml";
    const std::uintmax_t mib = 1024 * 1024;
    e2e::CraftedMember large{"./big.yaml"};
    large.zeros = 700 * mib;
    e2e::CraftedMember sparse{"./big.yaml", '-', std::string(100, 'y')};
    sparse.sparse_at = 629 * mib - 100;
    struct Case {
        const char* name;
        std::string left_out;  // of the packed members
        std::vector<e2e::CraftedMember> extra;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"hidden_yaml_link", config, {hiding({{config, 'l', "", op_in() + "/secret.txt"}})},
         "its member \"" + config + "\" is not a plain file or folder (type 'l')"},
        {"hidden_record_fifo", "./greenplum.snap", {hiding({{"./greenplum.snap", 'p'}})},
         "its member \"./greenplum.snap\" is not a plain file or folder (type 'p')"},
        {"hidden_specials",
         "",
         {hiding({{"./shadow", 'l', "", "/etc/shadow"},
                  {"./copy.snap", 'h', "", "./greenplum.snap"},
                  {"./null", 'c', "", "", 0666},
                  {"./fifo", 'p'},
                  large})},
         "its member \"./shadow\" is not a plain file or folder (type 'l')"},
        {"hidden_large", "", {hiding({large})},
         "its member \"./big.yaml\" holds 734003200 bytes, more than the 268435456 a member may hold"},
        {"sparse", "", {sparse}, "its member \"./big.yaml\" is a sparse file"},
    };
    for (const auto& c : cases) {
        std::vector<e2e::CraftedMember> members = packed_members(c.name, plain_record(), c.left_out);
        members.insert(members.end(), c.extra.begin(), c.extra.end());
        ASSERT_TRUE(e2e::craft_snapshot(op_out() + "/" + c.name + ".snap", members)) << c.name;
        expect_refused_unwritten(c.name, c.reason, secret_text);
        fs::remove(op_out() + "/" + c.name + ".snap");
    }
}

// The first folder in the operation directory whose name begins with
// `prefix` and that holds `member`; empty when there is none.
std::string unpack_folder_holding(const std::string& op, const std::string& prefix, const std::string& member)
{
    for (const auto& entry : entries_of(op)) {
        if (entry.compare(0, prefix.size(), prefix) == 0 && fs::exists(op + "/" + entry + "/" + member))
            return entry;
    }
    return std::string();
}

// The packed members of `name`'s snapshot file, written byte by byte.
std::string packed_tar(const std::string& name, const std::string& record, const std::string& meta)
{
    return module_test::tar_file("./" + name + ".meta", meta) + module_test::tar_file("./greenplum.snap", record) +
           module_test::tar_file("./gpbackup_20240102030405_toc.yaml", "dataentries: []\n") +
           module_test::tar_file("./gpbackup_20240102030405_config.yaml", "compressed: false\n");
}

// Guards against root unpacking what tar czf never makes, or taking a file
// whose content was changed: 20 members that imply 60 folders each, a
// sparse 1.0 map of two million pieces, and one stored byte of the meta
// file changed. Each is refused, on every road that unpacks, with nothing
// left, no tool run and the run within 64 MB.
TEST_F(SnapshotLimitsTest, ShapesTarCzfNeverMakesAreRefused)
{
    const std::string record = plain_record();
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> bytes;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"folder_bomb",
         [&](const std::string& name) {
             std::string tar = packed_tar(name, record, "key=media1/" + name + "\n");
             for (int i = 0; i < 20; ++i) {
                 std::string path = "./m" + std::to_string(i);
                 for (int d = 0; d < 59; ++d)
                     path += "/d";
                 tar += module_test::tar_file(path + "/f", "");
             }
             return module_test::gzip_of(tar + module_test::tar_end());
         },
         "it holds more than 1000 entries, counting the folders its members' names imply"},
        {"sparse_map",
         [&](const std::string& name) {
             return module_test::gzip_of(packed_tar(name, record, "key=media1/" + name + "\n") +
                                             module_test::pax_10_sparse(2000000) + module_test::tar_end(),
                                         1);
         },
         "a member's header is larger than 256 KiB"},
        {"altered_byte",
         [&](const std::string& name) {
             std::string bytes = module_test::gzip_of(
                 packed_tar(name, record, "key=media1/ORIGINAL\n") + module_test::tar_end(), 0);
             bytes.replace(bytes.find("ORIGINAL"), 8, "ATTACKER");
             return bytes;
         },
         "its gzip checksum does not match"},
    };
    for (const auto& c : cases) {
        e2e::write_file(op_out() + "/" + c.name + ".snap", c.bytes(c.name));
        expect_refused_unwritten(c.name, c.reason);
        fs::remove(op_out() + "/" + c.name + ".snap");
    }
}

// Guards against a termination request that waits for the unpack's end: a
// SIGTERM (on -M) or a SIGINT (on -s) while a slow unpack (two members of
// 250 MiB of zeros, every write held back a millisecond by strace) is under
// way ends the run with 17 well inside the 5 seconds, with the shutdown's
// own line, the client's file kept and no <stem>.snap_dir* folder left.
TEST_F(SnapshotLimitsTest, TerminationDuringTheUnpackRemovesTheFolder)
{
    const std::uintmax_t mib = 1024 * 1024;
    for (const Road road : kRoads) {
        const std::string name = road == Road::restore ? "slow_r" : "slow_b";
        std::vector<e2e::CraftedMember> members = packed_members(name, plain_record());
        for (const char* zero : {"./a.zero", "./b.zero"}) {
            e2e::CraftedMember m{zero};
            m.zeros = 250 * mib;
            members.push_back(m);
        }
        ASSERT_TRUE(e2e::craft_snapshot(op_out() + "/" + name + ".snap", members)) << name;
        LogTail log(Cluster::log_path());
        e2e::Child child(Cluster::traced_program_argv(
            {"-f", "-e", "trace=write,pwrite64", "-e", "inject=write,pwrite64:delay_enter=1000"},
            road_args(road, name, "")));

        // The program, once a member is being written into its folder.
        pid_t program = 0;
        std::string folder;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline && !child.wait_for(10ms)) {
            if (program == 0)
                program = Cluster::program_below(child.pid());
            folder = unpack_folder_holding(op_out(), name + ".snap_dir", "a.zero");
            boost::system::error_code ec;
            if (program != 0 && !folder.empty() && fs::file_size(op_out() + "/" + folder + "/a.zero", ec) > 0)
                break;
        }
        ASSERT_NE(0, program) << road_name(road) << "\n" << child.result().out << child.result().err;
        ASSERT_FALSE(folder.empty()) << road_name(road) << "\n" << child.result().out << child.result().err;

        const long took = e2e::signal_and_wait(child, program, road == Road::restore ? SIGTERM : SIGINT);
        ASSERT_LE(0, took) << road_name(road);
        const e2e::RunResult r = child.result();
        EXPECT_EQ(17, r.exit_status) << road_name(road) << "\n" << r.out << r.err << log.text();
        EXPECT_LT(took, 4000) << road_name(road) << ": ms from SIGTERM to the program's end";
        EXPECT_TRUE(any_starts_with(log.messages("Info"), "Module was terminated. PID: " + std::to_string(program)))
            << road_name(road) << "\n" << log.text();
        for (const auto& entry : entries_of(op_out()))
            EXPECT_NE(0u, entry.rfind(name + ".snap_dir", 0)) << road_name(road) << ": " << entry << " left";
        EXPECT_TRUE(fs::exists(op_out() + "/" + name + ".snap")) << road_name(road) << ": the client's file is kept";
        fs::remove(op_out() + "/" + name + ".snap");
    }
}

// Guards against input that yields no output read on without serving a
// signal: a snapshot file whose tar is followed by 40 MiB of empty stored
// blocks (legal gzip, within what its members may take compressed), each
// read of it held back 50 ms by strace. A SIGTERM in that stretch ends the
// run with 17 well inside the 5 seconds, with the shutdown's own line, the
// client's file kept and neither <stem>.snap_dir* nor <name>_next.snap_dir
// left; a SIGTSTP there is served at once (the reading holds until SIGCONT),
// and so is a SIGTERM while paused.
TEST_F(SnapshotLimitsTest, SignalsDuringInputThatYieldsNothingAreServed)
{
    enum class Pause { none, held, continued };
    struct Case {
        const char* name;
        Road road;
        Pause pause;
    };
    const std::vector<Case> cases = {
        {"empty_r", Road::restore, Pause::none},
        {"empty_b", Road::incremental_backup, Pause::none},
        {"paused_r", Road::restore, Pause::held},
        {"paused_b", Road::incremental_backup, Pause::continued},
    };
    constexpr long long kIntoTheStretch = 256 * 1024;
    for (const auto& c : cases) {
        const std::string name = c.name;
        const std::string tar = packed_tar(name, plain_record(), "key=media1/" + name + "\n") + module_test::tar_end();
        const std::string bytes = module_test::gzip_around(
            module_test::gzip_header(), module_test::stored_blocks(tar, tar.size(), (40u << 20) / 5), tar);
        const std::string file = op_in() + "/" + name + ".snap";
        e2e::write_file(op_out() + "/" + name + ".snap", bytes);
        const std::string suffix = "/" + name + ".snap";
        LogTail log(Cluster::log_path());
        e2e::Child child(Cluster::traced_program_argv(
            {"-f", "-P", file, "-e", "trace=read", "-e", "inject=read:delay_enter=50000"},
            road_args(c.road, name, "")));

        // The program, once it reads in the stretch.
        pid_t program = 0;
        long long position = -1;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        while (std::chrono::steady_clock::now() < deadline && !child.wait_for(10ms)) {
            if (program == 0)
                program = Cluster::program_below(child.pid());
            position = program != 0 ? e2e::read_position(program, suffix) : -1;
            if (position > kIntoTheStretch)
                break;
        }
        ASSERT_GT(position, kIntoTheStretch) << name << "\n" << child.result().out << child.result().err;
        const std::string pid = std::to_string(program);

        if (c.pause != Pause::none) {
            ASSERT_EQ(0, ::kill(program, SIGTSTP));
            EXPECT_TRUE(child.wait_for_output("Module pid: " + pid + " put on pause\n", 2s))
                << name << "\n" << child.result().out;
            const long long held = e2e::read_position(program, suffix);
            child.wait_for(1s);
            EXPECT_EQ(held, e2e::read_position(program, suffix)) << name << ": read on while paused";
            if (c.pause == Pause::continued) {
                ASSERT_EQ(0, ::kill(program, SIGCONT));
                EXPECT_TRUE(child.wait_for_output("Module pid: " + pid + " continue working\n", 2s))
                    << name << "\n" << child.result().out;
                child.wait_for(500ms);
                EXPECT_GT(e2e::read_position(program, suffix), held) << name << ": reading goes on after SIGCONT";
            }
        }
        const long took = e2e::signal_and_wait(child, program, SIGTERM);
        ASSERT_LE(0, took) << name;
        const e2e::RunResult r = child.result();
        EXPECT_EQ(17, r.exit_status) << name << "\n" << r.out << r.err << log.text();
        EXPECT_LT(took, 4000) << name << ": ms from SIGTERM to the program's end";
        EXPECT_TRUE(contains(log.messages("Info"), "Module was terminated. PID: " + pid)) << name << "\n" << log.text();
        std::set<std::string> left;
        for (const auto& entry : entries_of(op_out())) {
            if (entry.rfind(name, 0) == 0)
                left.insert(entry);
        }
        EXPECT_EQ((std::set<std::string>{name + ".snap"}), left) << name;
        EXPECT_EQ(bytes, e2e::read_file(op_out() + "/" + name + ".snap")) << name << ": the client's file is kept";
        fs::remove(op_out() + "/" + name + ".snap");
    }
}

// Guards against root keeping the archive's owners and modes: a set-user-id
// copy of id of root's that gpadmin runs with euid 0, and a "./" of
// gpadmin's open to all that hands gpadmin the folder root reads the
// record and the yaml files from. While each road holds, the folder is
// root's alone (0700), the file root's 0600, and gpadmin can't run it; the
// folder is gone after the run.
TEST_F(SnapshotLimitsTest, OwnersAndModesOfTheArchiveAreNotKept)
{
    for (const Road road : kRoads) {
        const std::string name = road == Road::restore ? "modes_r" : "modes_b";
        std::vector<e2e::CraftedMember> members = packed_members(name, plain_record());
        members.front().owner = "gpadmin";
        members.front().mode = 0777;
        members.push_back({"./x", '-', e2e::read_file("/usr/bin/id"), "", 04755});
        ASSERT_TRUE(e2e::craft_snapshot(op_out() + "/" + name + ".snap", members));
        // Holds the run after the unpack: the archiver on a restore, every
        // gpconfig on a backup.
        e2e::Knob hold(road == Road::restore ? "sleep_tqfd" : "sleep_gpconfig", "2");
        e2e::Child child(Cluster::program_argv(road_args(road, name, "")));
        std::string folder;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (folder.empty() && std::chrono::steady_clock::now() < deadline && !child.wait_for(20ms))
            folder = unpack_folder_holding(op_out(), name + ".snap_dir", "x");
        ASSERT_FALSE(folder.empty()) << road_name(road) << "\n" << child.result().out << child.result().err;
        struct stat dir {};
        struct stat x {};
        ASSERT_EQ(0, ::lstat((op_out() + "/" + folder).c_str(), &dir));
        ASSERT_EQ(0, ::lstat((op_out() + "/" + folder + "/x").c_str(), &x));
        EXPECT_EQ(0u, dir.st_uid) << road_name(road);
        EXPECT_EQ(0700u, dir.st_mode & 07777) << road_name(road);
        EXPECT_TRUE(S_ISREG(x.st_mode)) << road_name(road);
        EXPECT_EQ(0u, x.st_uid) << road_name(road);
        EXPECT_EQ(0600u, x.st_mode & 07777) << road_name(road);
        const e2e::RunResult as_gpadmin = Cluster::run_gpadmin(op_in() + "/" + folder + "/x");
        EXPECT_NE(0, as_gpadmin.exit_status) << road_name(road) << "\n" << as_gpadmin.out;
        EXPECT_EQ(std::string::npos, as_gpadmin.out.find("euid=0")) << road_name(road);
        child.wait_for(120s);
        EXPECT_FALSE(fs::exists(op_out() + "/" + folder)) << road_name(road) << ": left behind";
    }
}

// Guards against an incremental backup whose reference is named like the
// backup itself (-n full1 -s full1.snap) unpacking into the backup's own
// snapshot folder: the reference's yaml files would ride along in the new
// snapshot file and the backup's leveldb folder would be gone.
TEST_F(SnapshotLimitsTest, ReferenceNamedLikeTheBackupHasAFolderOfItsOwn)
{
    const std::vector<std::string> full = {"-1", "-b", "demo", "-d", op_in(), "-n", "full1", "-m", "media1", "-T", "7"};
    const e2e::RunResult first = Cluster::run_program(full);
    ASSERT_EQ(0, first.exit_status) << first.out << first.err;
    const auto yaml_of = [&](const std::string& file) {
        const e2e::RunResult listing = e2e::run({"/usr/bin/tar", "tzf", file});
        std::set<std::string> names;
        for (const auto& line : e2e::split_lines(listing.out))
            names.insert(line);
        return names;
    };
    std::set<std::string> before = yaml_of(op_out() + "/full1.snap");
    std::string ts1;
    for (const auto& n : before) {
        if (n.size() > 28 && n.compare(0, 11, "./gpbackup_") == 0)
            ts1 = n.substr(11, 14);
    }
    ASSERT_EQ(14u, ts1.size()) << e2e::run({"/usr/bin/tar", "tzf", op_out() + "/full1.snap"}).out;

    LogTail log(Cluster::log_path());
    const e2e::RunResult next = Cluster::run_program(
        {"-2", "-b", "demo", "-d", op_in(), "-n", "full1", "-m", "media1", "-T", "7", "-s", op_in() + "/full1.snap"});
    ASSERT_EQ(0, next.exit_status) << next.out << next.err << log.text();
    const std::set<std::string> after = yaml_of(op_out() + "/full1.snap");
    std::string ts2;
    for (const auto& n : after) {
        if (n.size() > 28 && n.compare(0, 11, "./gpbackup_") == 0 && n.substr(11, 14) != ts1)
            ts2 = n.substr(11, 14);
    }
    ASSERT_EQ(14u, ts2.size()) << log.text();
    EXPECT_EQ((std::set<std::string>{"./", "./full1.meta", "./greenplum.snap", "./gpbackup_" + ts2 + "_toc.yaml",
                                     "./gpbackup_" + ts2 + "_config.yaml"}),
              after);
    for (const auto& warning : log.messages("Warning"))
        EXPECT_EQ(std::string::npos, warning.find("Removing already existing directory")) << warning;
    EXPECT_EQ((std::set<std::string>{"full1.snap"}), entries_of(op_out()));
}

// A greenplum.snap of `hosts` segment hosts named sdw<N> with `names`
// segment directories each, made by gpbackup 1.20.0 (too old for
// resize_cluster), of the database gpsl_other.
std::string cluster_record(const std::string& backup_dir, int hosts, int names)
{
    e2e::ForgedRecord record;
    record.dbname = "gpsl_other";
    record.backup_dir = backup_dir;
    record.segments.clear();
    for (int h = 1; h <= hosts; ++h) {
        std::vector<std::string> dirs;
        for (int n = 0; n < names; ++n)
            dirs.push_back("gpseg" + std::to_string((h - 1) * names + n));
        record.segments.emplace_back("sdw" + std::to_string(h), dirs);
    }
    std::string text = e2e::record_text(record);
    const std::string version = " 0 0 1 30 5 ";
    text.replace(text.find(version), version.size(), " 0 0 1 20 0 ");
    return text;
}

// A record cut off after the class information of its segment list,
// followed by `tail`.
std::string record_with_segments(const std::string& backup_dir, const std::string& tail)
{
    e2e::ForgedRecord record;
    record.dbname = "gpsl_other";
    record.backup_dir = backup_dir;
    record.segments.clear();
    std::string text = e2e::record_text(record);
    const std::string empty_list = " 0 0 0 0\n";
    return text.substr(0, text.size() - empty_list.size()) + " 0 0" + tail;
}

// `token` repeated until the text is just under greenplum.snap's 16 MiB.
std::string filled(const std::string& text, const std::string& token)
{
    const std::size_t size = 16u * 1024 * 1024 - 64;
    std::string out = text;
    out.reserve(size);
    while (out.size() + token.size() <= size)
        out += token;
    return out;
}

// Guards against a greenplum.snap of a few kilobytes packed that costs
// gigabytes when read: a list sized from its count before any element is
// read, or lists of millions of tiny elements. Each is refused with the
// reader's message; a record of the largest clusters and the largest record
// the reader takes still load, and a segment name of megabytes is refused by
// its length. Every run stays within 64 MB, on both roads.
TEST_F(SnapshotLimitsTest, RecordsAreReadWithinBoundedMemory)
{
    const std::string chain = op_in() + "/chain";
    const std::string bound = " more than the 100000 a record's lists may hold";
    // One segment host "a" without segment directories, and its class
    // information for the first.
    const std::string first_host = " 0 0 1 a 0 0 0 0";
    const std::string next_host = " 1 a 0 0";
    // One host of as many segment directories as a record may hold; and one
    // of them named by 12 MiB, which a segment name may not be.
    const std::string largest = cluster_record(chain, 1, 99999);
    std::string long_name = cluster_record(chain, 1, 99998);
    long_name.insert(long_name.find(" 6 gpseg0 "), " 12582912 " + std::string(12u << 20, 'g'));
    long_name.replace(long_name.find(" 99998 0 "), 9, " 99999 0 ");
    struct Case {
        const char* name;
        std::string record;
        std::string reader_error;  // empty: the record loads
    };
    const std::vector<Case> cases = {
        {"segment_count_8m", filled(record_with_segments(chain, " 8000000 0" + first_host), next_host),
         "a collection of 8000000 elements after 0," + bound},
        {"name_count_8m", filled(record_with_segments(chain, " 1 0 0 0 1 a 0 0 8000000 0"), " 1 a"),
         "a collection of 8000000 elements after 1," + bound},
        {"hosts_2m", filled(record_with_segments(chain, " 2000000 0" + first_host), next_host),
         "a collection of 2000000 elements after 0," + bound},
        {"largest_cluster", cluster_record(chain, 1000, 64), ""},
        {"largest_record", largest, ""},
        {"segment_name_12m", long_name, "a segment name is 12582912 bytes long, longer than the 253 it may be"},
    };
    for (const auto& c : cases) {
        for (const Road road : kRoads) {
            const std::string snapshot = std::string(c.name) + (road == Road::restore ? "_r" : "_b");
            pack_forged(snapshot, c.record);
            const std::string context = std::string(c.name) + ", " + road_name(road);
            LogTail log(Cluster::log_path());
            LogTail calls(Cluster::call_log_path());
            const MeasuredRun run =
                e2e::run_measured(road_args(road, snapshot, ",resize_cluster:yes"), 120s, kKillLimitKb);
            EXPECT_EQ(road == Road::restore ? 7 : 6, run.result.exit_status)
                << context << "\n" << run.result.out << run.result.err;
            const auto errors = log.messages("Error");
            const std::string sig = road == Road::restore ? kBeforeSig : kPrepareSig;
            if (!c.reader_error.empty()) {
                EXPECT_TRUE(contains(errors, kReaderSig + c.reader_error)) << context << "\n" << log.text();
            } else if (road == Road::restore) {
                EXPECT_TRUE(contains(errors, sig + ": flag 'resize_cluster' is set, but current version of utility "
                                                   "'gpbackup' is '1.20.0' which does not support this feature"))
                    << context << "\n" << log.text();
            } else {
                EXPECT_TRUE(contains(errors, sig + ": the reference snapshot is a backup of the database "
                                                   "'gpsl_other', not of 'demo'"))
                    << context << "\n" << log.text();
            }
            EXPECT_EQ(!c.reader_error.empty(), any_starts_with(errors, kReaderSig)) << context;
            EXPECT_TRUE(tool_calls(calls, "tqfd", op_in()).empty()) << context;
            EXPECT_TRUE(tool_calls(calls, "gpbackup", op_in()).empty()) << context;
            EXPECT_LT(run.peak_kb, e2e::kPeakLimitKb) << context << ": peak resident set in KiB";
            EXPECT_FALSE(fs::exists(op_out() + "/chain")) << context;
        }
    }
}

} // namespace
