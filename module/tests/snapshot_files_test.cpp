// Snapshot files, backup completion, restore directory and restore command.
// Runs under a private root, with a recording archiver at the fixed path.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "foundation/tq_utils_common.h"
#include "module/tests/module_test_support.h"
#include "module/tq_snapshot_reader.h"

namespace fs = boost::filesystem;
using foundation_test::LogFileCapture;
using foundation_test::read_file;
using foundation_test::ScratchDir;
using foundation_test::write_file;
using module_test::TestModule;

namespace {

constexpr const char* kUnpackSig = "int TqModuleUniversal::unpack_snapshot_file(const string&)";
constexpr const char* kRestoreSig = "bool TqModuleUniversal::make_restore(const bool&)";
const std::string kTqfd = "/opt/telvinor/bin/tqfd";

// Records its arguments, one per line, prints a pid line and exits with the
// status in a file beside it (0 when none).
void install_recording_archiver(const std::string& record)
{
    fs::create_directories("/opt/telvinor/bin");
    write_file(kTqfd, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record +
                               "'\necho \"TQFD PID: $$\"\necho 'Unpacked: 3 files'\n"
                               "[ -f /opt/telvinor/bin/tqfd.exit ] && exit $(cat /opt/telvinor/bin/tqfd.exit)\nexit 0\n");
    chmod(kTqfd.c_str(), 0755);
}

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        op = scratch.path() + "/op";
        fs::create_directories(op);
        record = scratch.path() + "/args";
        install_recording_archiver(record);
        boost::system::error_code ec;
        fs::remove("/opt/telvinor/bin/tqfd.exit", ec);
    }

    // A snapshot file as close_backup leaves it.
    std::string make_snapshot(const std::string& name, bool with_meta)
    {
        TestModule module;
        module.opts().tmp_operation_directory = op;
        module.opts().archive_name = name;
        fs::create_directories(module.leveldb_directory_path());
        write_file(module.snapshot_directory_path() + "/greenplum.snap", "records");
        if (with_meta)
            write_file(module.meta_filename(), "meta");
        EXPECT_EQ(module.pack_snapshot_file(), 0);
        return module.snapshot_filename();
    }

    std::vector<std::string> archiver_args() const
    {
        std::vector<std::string> args;
        std::string text = read_file(record);
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find('\n', start);
            args.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return args;
    }

    ScratchDir scratch{"snapshot"};
    LogFileCapture log{scratch.path() + "/test.log", TqLogLvl::DebugMask};
    std::string op;
    std::string record;
};

// Guards against file names that differ from the ones the client daemon and
// the archiver use.
TEST_F(SnapshotTest, OperationDirectoryNames)
{
    TestModule module;
    module.opts().tmp_operation_directory = "/d";
    module.opts().archive_name = "n";
    EXPECT_EQ(module.archive_filename(), "/d/n");
    EXPECT_EQ(module.snapshot_directory_path(), "/d/n.snap_dir");
    EXPECT_EQ(module.meta_filename(), "/d/n.snap_dir/n.meta");
    EXPECT_EQ(module.snapshot_filename(), "/d/n.snap");
    EXPECT_EQ(module.leveldb_directory_path(), "/d/n.snap_dir/leveldb");
    EXPECT_EQ(module.archive_sign_filename(), "/d/n.signature");
    module.opts().autonomous = true;
    EXPECT_EQ(module.archive_filename(), "/d/n.tqfd");
    EXPECT_EQ(module.archive_sign_filename(), "/d/n.tqfd.signature");
}

// Guards against a snapshot file that carries the leveldb folder, lacks the
// module's files, or result lines that differ from what the daemon reads.
TEST_F(SnapshotTest, CloseBackupPacksAndReports)
{
    TestModule module;
    module.opts().tmp_operation_directory = op;
    module.opts().archive_name = "arch1";
    module.opts().resource = "demo";
    fs::create_directories(module.leveldb_directory_path());
    write_file(module.leveldb_directory_path() + "/LOG", "x");
    write_file(module.snapshot_directory_path() + "/greenplum.snap", "records");
    write_file(module.meta_filename(), "meta");
    module.reference_snapshot_directory = op + "/ref.snap_dir";
    fs::create_directories(module.reference_snapshot_directory);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(module.close_backup(false));
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(printed, "MAIN ARCHIVE FILENAME:" + op + "/arch1.snap\nMAIN SNAPSHOT FILENAME:" + op +
                           "/arch1.snap\nMAIN ARCHIVE SIGN FILENAME:" + op + "/arch1.signature\n");

    std::string listing;
    ASSERT_EQ(tq_utils_common::execute_command("tar tzf " + op + "/arch1.snap | sort", listing), 0);
    EXPECT_EQ(listing, "./\n./arch1.meta\n./greenplum.snap\n");
    EXPECT_FALSE(fs::exists(module.snapshot_directory_path()));
    EXPECT_FALSE(fs::exists(op + "/ref.snap_dir"));
    EXPECT_TRUE(log.has("Info", "The task to make a full backup of resource 'demo' completed successfully"));
    EXPECT_EQ(module.archiving_calls, 0);
}

// Guards against a snapshot file as open as the caller's umask: packed under
// umask 000 (the daemon's copy of the chain's record), it is root's alone.
TEST_F(SnapshotTest, PackedSnapshotFileIsRootsAlone)
{
    const mode_t old = ::umask(0);
    const std::string snap = make_snapshot("loose", true);
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(0, ::stat(snap.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
}

// Guards against a storage line, a listing or archiving where they don't belong.
TEST_F(SnapshotTest, CloseBackupStorageLineListingAndArchiving)
{
    TestModule module;
    module.opts().tmp_operation_directory = op;
    module.opts().archive_name = "a2";
    module.opts().autonomous = true;
    module.opts().archiving = true;
    module.opts().archiving_supported = true;
    module.opts().backup_type = backup_incremental;
    module.chosen_storage_type = 2;
    module.chosen_storage_id = 12;
    module.file_list = true;
    fs::create_directories(module.snapshot_directory_path());
    write_file(module.archive_filename(), "archive");

    testing::internal::CaptureStdout();
    ASSERT_TRUE(module.close_backup(false));
    const std::string printed = testing::internal::GetCapturedStdout();
    const std::string head = "CLIENT DEFINED STORAGE:s3@12\nMAIN ARCHIVE FILENAME:" + op +
                             "/a2.tqfd\nMAIN SNAPSHOT FILENAME:" + op + "/a2.snap\nMAIN ARCHIVE SIGN FILENAME:" + op +
                             "/a2.tqfd.signature\nFILE LISTING START:\nTQFD PID: ";
    const std::string tail = "\nUnpacked: 3 files\nFILE LISTING END\n";
    ASSERT_GT(printed.size(), head.size() + tail.size());
    EXPECT_EQ(printed.substr(0, head.size()), head);
    EXPECT_EQ(printed.substr(printed.size() - tail.size()), tail);
    EXPECT_EQ(archiver_args(), (std::vector<std::string>{"-l", op + "/a2.snap_dir/a2.meta", "-v", "1"}));
    EXPECT_EQ(module.archiving_calls, 1);
    EXPECT_TRUE(log.has("Info", "The task to make an incremental backup of resource '' completed successfully"));

    // A replica never lists; a failed listing fails the backup.
    fs::create_directories(module.snapshot_directory_path());
    fs::remove(record);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(module.close_backup(true));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(fs::exists(record));

    write_file("/opt/telvinor/bin/tqfd.exit", "3");
    fs::create_directories(module.snapshot_directory_path());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(module.close_backup(false));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(fs::exists(module.snapshot_directory_path())) << "left behind on this path";
    EXPECT_TRUE(log.has("Error", "Command output start: ----------------------------------------------"));
}

// Guards against unpacking that extracts into the wrong place, keeps a
// consumed snapshot file, or accepts a snapshot without a meta file.
TEST_F(SnapshotTest, UnpackSnapshotFile)
{
    const std::string snap = make_snapshot("ref", true);
    TestModule module;
    module.opts().tmp_operation_directory = op + "/work dir";
    fs::create_directories(op + "/work dir/ref.snap_dir/stale");
    ASSERT_EQ(module.unpack_snapshot_file(snap), 0);
    EXPECT_EQ(module.reference_snapshot_directory, op + "/work dir/ref.snap_dir");
    EXPECT_EQ(module.options().meta_file_path, op + "/work dir/ref.snap_dir/ref.meta");
    EXPECT_TRUE(fs::exists(op + "/work dir/ref.snap_dir/greenplum.snap"));
    EXPECT_FALSE(fs::exists(op + "/work dir/ref.snap_dir/stale"));
    EXPECT_FALSE(fs::exists(snap)) << "the server-mode snapshot file is consumed";
    EXPECT_TRUE(log.has("Warning", std::string(kUnpackSig) + ": Removing already existing directory " + op +
                                       "/work dir/ref.snap_dir"));

    // Autonomous mode keeps the file.
    const std::string kept = make_snapshot("kept", true);
    TestModule autonomous;
    autonomous.opts().tmp_operation_directory = op;
    autonomous.opts().autonomous = true;
    ASSERT_EQ(autonomous.unpack_snapshot_file(kept), 0);
    EXPECT_TRUE(fs::exists(kept));

    // A meta file is taken as it is.
    TestModule meta;
    ASSERT_EQ(meta.unpack_snapshot_file("/x/y.meta"), 0);
    EXPECT_EQ(meta.options().meta_file_path, "/x/y.meta");
    EXPECT_TRUE(meta.reference_snapshot_directory.empty());

    TestModule bad;
    EXPECT_EQ(bad.unpack_snapshot_file("/x/y.tar.gz"), 12);
    EXPECT_TRUE(log.has("Error", "Invalid snapshot file extension: \"/x/y.tar.gz\""));
    EXPECT_EQ(bad.unpack_snapshot_file("/x/y"), 12);

    const std::string no_meta = make_snapshot("nometa", false);
    TestModule without;
    without.opts().tmp_operation_directory = op;
    EXPECT_EQ(without.unpack_snapshot_file(no_meta), 12);
    EXPECT_TRUE(log.has("Error", std::string(kUnpackSig) + ": Snapshot doesn't contain any metafile!"));
    EXPECT_EQ(without.reference_snapshot_directory, op + "/nometa.snap_dir");
    without.remove_reference_snapshot_directory();
    EXPECT_FALSE(fs::exists(op + "/nometa.snap_dir"));
}

// Guards against delete and verify destroying the snapshot file they were
// given, unpacking it at the root of the file system when no operation
// directory is set, or unpacking it into <stem>.snap_dir beside it, where a
// backup of that archive name keeps its working folder.
TEST_F(SnapshotTest, DeleteAndVerifyKeepTheSnapshotFile)
{
    for (const TqModuleOperations operation :
         {op_delete_from_client_defined_storage, op_verify_in_client_defined_storage}) {
        const std::string snap = make_snapshot("given", true);
        write_file(op + "/given.snap_dir/given.meta", "a running backup's");
        const std::set<std::string> before = foundation_test::entries_of(op);
        TestModule module;
        module.opts().operation = operation;
        ASSERT_EQ(module.unpack_snapshot_file(snap), 0);
        EXPECT_TRUE(fs::exists(snap)) << operation;
        const std::string unpacked = module.reference_snapshot_directory;
        EXPECT_EQ(op + "/given.snap_dir.", unpacked.substr(0, unpacked.size() - 6)) << operation;
        EXPECT_EQ(0u, before.count(fs::path(unpacked).filename().string())) << "a fresh folder: " << unpacked;
        EXPECT_EQ(module.options().meta_file_path, unpacked + "/given.meta") << operation;
        EXPECT_EQ("meta", read_file(unpacked + "/given.meta")) << operation;
        module.remove_reference_snapshot_directory();
        EXPECT_FALSE(fs::exists(unpacked)) << operation;
        EXPECT_EQ(before, foundation_test::entries_of(op)) << operation;
        EXPECT_EQ("a running backup's", read_file(op + "/given.snap_dir/given.meta")) << operation;
        fs::remove(snap);
    }
}

// Guards against pack and listing command lines that differ from the
// system's own, and a file that does not unpack being taken or removed.
TEST_F(SnapshotTest, PackUnpackAndListingCommandLines)
{
    // Not a gzip file: refused, and kept.
    const std::string bad = op + "/bad.snap";
    write_file(bad, "not a tar file");
    TestModule unpack;
    unpack.opts().tmp_operation_directory = op + "/work dir";
    ASSERT_EQ(unpack.unpack_snapshot_file(bad), 12);
    const auto errors = log.messages("Error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), std::string(kUnpackSig) + ": refusing the snapshot file " + bad +
                                 ": it is not a gzip-compressed file");
    EXPECT_TRUE(fs::exists(bad)) << "a snapshot file that did not unpack is kept";
    EXPECT_FALSE(fs::exists(op + "/work dir/bad.snap_dir")) << "nothing of it is left";

    // No snapshot directory: the pack command fails at its cd.
    TestModule pack;
    pack.opts().tmp_operation_directory = op;
    pack.opts().archive_name = "gone";
    testing::internal::CaptureStdout();
    EXPECT_FALSE(pack.close_backup(false));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "no result line for a failed pack";
    const std::string pack_head = "int TqModuleUniversal::pack_snapshot_file() const: command: 'cd " + op +
                                  "/gone.snap_dir && /bin/tar czf " + op + "/gone.snap .' returned code: 2 result:";
    bool logged = false;
    for (const auto& m : log.messages("Debug"))
        logged |= m.compare(0, pack_head.size(), pack_head) == 0;
    EXPECT_TRUE(logged) << pack_head;
    EXPECT_EQ(log.messages("Error").back(),
              "bool TqModuleUniversal::close_backup(const bool&): can't create the main snapshot file:");

    // The listing command, as the failure report gives it.
    write_file("/opt/telvinor/bin/tqfd.exit", "3");
    TestModule listing;
    listing.opts().tmp_operation_directory = op;
    listing.opts().archive_name = "l1";
    listing.file_list = true;
    fs::create_directories(listing.snapshot_directory_path());
    testing::internal::CaptureStdout();
    EXPECT_FALSE(listing.close_backup(false));
    testing::internal::GetCapturedStdout();
    const auto tail = log.messages("Error");
    ASSERT_GE(tail.size(), 4u);
    EXPECT_EQ(tail[tail.size() - 4], "bool TqModuleUniversal::close_backup(const bool&): command produced error: "
                                     "/opt/telvinor/bin/tqfd -l '" + op + "/l1.snap_dir/l1.meta' -v 1");
    EXPECT_EQ(tail[tail.size() - 3], "Command output start: ----------------------------------------------");
    EXPECT_EQ(tail[tail.size() - 1], "Command output end -------------------------------------------------");
}

// A module whose snapshot files may hold little.
class LimitedModule : public TestModule {
public:
    tq_snapshot_reader::snapshot_limits limits{16, 64, 1000};
    tq_snapshot_reader::snapshot_limits snapshot_file_limits() const override { return limits; }
};

// Guards against a backup that reports a snapshot file no restore takes: the
// packed file is read back with the reader's own limits, one over a member's,
// the total or the entry count fails the backup before any result line, and
// the read-back leaves nothing in the snapshot directory.
TEST_F(SnapshotTest, CloseBackupReportsNoFileTheReaderRefuses)
{
    struct Case {
        const char* name;
        tq_snapshot_reader::snapshot_limits limits;
        std::vector<std::size_t> files;  // the sizes of the snapshot directory's files
        std::string refused;             // a word of the reader's reason; empty: taken
    };
    const std::vector<Case> cases = {
        {"member at the limit", {16, 64, 1000}, {16, 4}, ""},
        {"member over the limit", {16, 64, 1000}, {17, 4}, "16"},
        {"total over the limit", {16, 64, 1000}, {15, 15, 15, 15, 5}, "64"},
        {"entries over the limit", {1000, 1000, 3}, {1, 1, 1, 1}, "3"},
    };
    int run = 0;
    for (const auto& c : cases) {
        LimitedModule module;
        module.limits = c.limits;
        module.opts().tmp_operation_directory = op;
        module.opts().archive_name = "limited" + std::to_string(++run);
        module.opts().resource = "demo";
        fs::create_directories(module.leveldb_directory_path());
        for (std::size_t i = 0; i < c.files.size(); ++i)
            write_file(module.snapshot_directory_path() + "/f" + std::to_string(i), std::string(c.files[i], 'x'));
        const std::size_t before = log.messages("Error").size();
        testing::internal::CaptureStdout();
        const bool closed = module.close_backup(false);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.refused.empty(), closed) << c.name;
        if (c.refused.empty()) {
            EXPECT_NE(std::string::npos, out.find("MAIN SNAPSHOT FILENAME:")) << c.name;
            continue;
        }
        EXPECT_EQ("", out) << c.name << ": no result line";
        auto errors = log.messages("Error");
        errors.erase(errors.begin(), errors.begin() + static_cast<std::ptrdiff_t>(before));
        ASSERT_EQ(2u, errors.size()) << c.name;
        const std::string head = "int TqModuleUniversal::pack_snapshot_file() const: a restore would refuse the "
                                 "snapshot file " + module.snapshot_filename() + ": ";
        EXPECT_EQ(0u, errors[0].rfind(head, 0)) << c.name << ": " << errors[0];
        EXPECT_NE(std::string::npos, errors[0].find(c.refused, head.size())) << c.name << ": " << errors[0];
        EXPECT_EQ("bool TqModuleUniversal::close_backup(const bool&): can't create the main snapshot file:", errors[1])
            << c.name;
        for (fs::directory_iterator it(module.snapshot_directory_path()), end; it != end; ++it)
            EXPECT_EQ('f', it->path().filename().string()[0]) << c.name << ": " << it->path();
    }
}

// Guards against a restore directory other than the daemon expects.
TEST_F(SnapshotTest, DefineRestoreDirectory)
{
    struct Case {
        const char* name;
        bool autonomous;
        std::string archive;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"server mode uses the record", false, "srv_full_x1.tqfd", "/rec9.rest"},
        {"autonomous takes the piece after _full_", true, "srv_full_x1.tqfd", "/x1.rest"},
        {"case does not matter, up to the next marker", true, "a_FULL_b_full_c", "/b.rest"},
        {"no marker: the stem", true, "/dir/plain.tqfd", "/plain.rest"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestModule module;
        module.opts().tmp_operation_directory = op;
        module.opts().record_id = "rec9";
        module.opts().autonomous = c.autonomous;
        module.opts().archive_name = c.archive;
        ASSERT_EQ(module.define_restore_directory(), 0);
        EXPECT_EQ(module.restore_directory(), op + c.expected);
        EXPECT_TRUE(fs::is_directory(op + c.expected));
    }
    TestModule patch;
    patch.opts().tmp_operation_directory = op;
    patch.opts().archive_to_patch = "arch";
    EXPECT_EQ(patch.define_restore_directory(), 1);
    EXPECT_FALSE(fs::exists(op + "/arch.rest"));
    EXPECT_TRUE(log.has("Error", "virtual int TqModuleUniversal::define_restore_directory(): catalog 'archive to "
                                 "patch' doesn't exist: " + op + "/arch.rest"));

    // A record id that would name a directory outside the operation
    // directory (removed with everything in it after the restore) is refused.
    for (const std::string record : {"../../victim", "a/b", "..", "."}) {
        TestModule outside;
        outside.opts().tmp_operation_directory = op + "/sub";
        outside.opts().record_id = record;
        EXPECT_EQ(outside.define_restore_directory(), 1) << record;
        EXPECT_EQ(outside.options().tmp_operation_directory, op + "/sub") << record;
        EXPECT_TRUE(log.has("Error", "virtual int TqModuleUniversal::define_restore_directory(): wrong name for a "
                                     "restore directory: " + record));
    }
    EXPECT_FALSE(fs::exists(op + "/sub"));
}

// Guards against a restore command line that differs from the system's own
// or that the shell splits at a blank of the directory.
TEST_F(SnapshotTest, RestoreAndReplicaCommandLines)
{
    TestModule module;
    module.opts().operation = op_restore;
    module.opts().record_id = "r17";
    module.opts().media_server = "media1";
    module.opts().task_id = "7";
    module.opts().meta_file_path = op + "/ref.snap_dir/ref.meta";
    module.opts().tmp_operation_directory = op + "/r 17.rest";
    testing::internal::CaptureStdout();
    ASSERT_TRUE(module.make_restore(false));
    EXPECT_EQ(testing::internal::GetCapturedStdout().substr(0, 10), "TQFD PID: ");
    // The whole path is shielded, the build folder's part included.
    std::string dir_shielded = op + "/r 17.rest";
    shield_string_for_command(dir_shielded);
    std::string meta_shielded = op + "/ref.snap_dir/ref.meta";
    shield_string_for_command(meta_shielded);
    EXPECT_TRUE(log.has("Info", "bool TqModuleUniversal::run_tqfd_command(const string&, std::__cxx11::string&, "
                                "pid_t&, std::__cxx11::string&):tqfd command: /opt/telvinor/bin/tqfd -a sha2 -2  -b "
                                "16384 -R r17 -M media1 -T 7 -s /opt/telvinor/var/tasks//task_secret_7 -m " +
                                    meta_shielded + " -d " + dir_shielded + " 2>&1"));
    EXPECT_EQ(archiver_args(),
              (std::vector<std::string>{"-a", "sha2", "-2", "-b", "16384", "-R", "r17", "-M", "media1", "-T", "7", "-s",
                                        "/opt/telvinor/var/tasks//task_secret_7", "-m", op + "/ref.snap_dir/ref.meta",
                                        "-d", op + "/r 17.rest"}));
    EXPECT_TRUE(log.has("Info", "The archive 'r17' has been unpacked successfully"));
    EXPECT_EQ(module.tqfd_pid, 0);

    // Replica, parallelism 0, granular list, numeric owners, flags, encryption.
    const std::string key = scratch.path() + "/key";
    write_file(key, "k");
    TestModule replica;
    replica.opts().record_id = "r18";
    replica.opts().media_server = "m";
    replica.opts().task_id = "8";
    replica.opts().meta_file_path = "/m.meta";
    replica.opts().tmp_operation_directory = "/dst";
    replica.opts().parallelism = 0;
    replica.opts().granular_list = "/g.list";
    replica.opts().restore_numeric_owner = true;
    replica.opts().crypto = "kuznyechik";
    replica.opts().key_file = key;
    replica.tqfd_flags = {{"network_parallelism", "3"}};
    testing::internal::CaptureStdout();
    ASSERT_TRUE(replica.apply_replica());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(log.has("Info", "bool TqModuleUniversal::run_tqfd_command(const string&, std::__cxx11::string&, "
                                "pid_t&, std::__cxx11::string&):tqfd command: /opt/telvinor/bin/tqfd -a sha2 -2  -b "
                                "16384 -R r18 -M m -T 8 -s /opt/telvinor/var/tasks//task_secret_8 -m /m\\.meta -d /dst "
                                "-C kuznyechik -k " + key + " -E  -p 0 -f /g.list --set-to-numeric -e "
                                "network_parallelism:3 2>&1"));

    // The key file is checked before anything runs.
    fs::remove(record);
    replica.opts().key_file = scratch.path() + "/nokey";
    EXPECT_FALSE(replica.make_restore(false));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(log.has("Error", std::string(kRestoreSig) + ": there is no key file: " + scratch.path() + "/nokey"));
}

// Guards against an autonomous restore from a client-defined storage that
// runs the archiver for the module's default storage or for S3.
TEST_F(SnapshotTest, AutonomousRestoreFromClientDefinedStorage)
{
    TestModule module;
    module.opts().autonomous = true;
    module.opts().tmp_operation_directory = "/dst";
    module.client_defined_storages.push_back({1, 7, "/backup"});
    module.opts().archive_name = "default@5@x";
    EXPECT_TRUE(module.make_restore(false));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(log.has("Info", "Module default storage. Skipping tqfd run."));

    module.opts().archive_name = "s3@5@x";
    EXPECT_FALSE(module.make_restore(false));
    EXPECT_TRUE(log.has("Error", std::string(kRestoreSig) + ": unsupported client defined storage here: s3@5@x"));

    module.opts().archive_name = "local-directory@7@arch.tqfd";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(module.make_restore(false));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(archiver_args(),
              (std::vector<std::string>{"-a", "sha2", "-2", "-b", "16384", "-r", "arch.tqfd", "-d", "/dst"}));
    EXPECT_TRUE(log.has("Info", "Rename restored object to: arch.tqfd"));
}

// Guards against extra entries added to another archive, or through a
// command line that misses its media server, task or list.
TEST_F(SnapshotTest, AppendSomeSpecial)
{
    TestModule module;
    EXPECT_TRUE(module.append_some_special()) << "nothing to add";
    EXPECT_FALSE(fs::exists(record));

    module.special_list_entries = {{"/etc/extra", "extra"}};
    EXPECT_FALSE(module.append_some_special()) << "no list file";

    module.opts().resource_list_file = op + "/special.list";
    module.opts().tmp_operation_directory = op;
    module.opts().archive_name = "arch";
    module.opts().media_server = "m1";
    module.opts().task_id = "7";
    module.opts().parallelism = 2;
    ASSERT_TRUE(module.append_some_special());
    EXPECT_EQ(read_file(op + "/special.list"), "TQFD file list:\n   /etc/extra : extra\n");
    EXPECT_EQ(archiver_args(), (std::vector<std::string>{"-a", "sha2", "-2", "-b", "16384", "-U", "arch", "--add",
                                                         op + "/special.list", "-M", "m1", "-T", "7", "-s",
                                                         "/opt/telvinor/var/tasks//task_secret_7", "-m",
                                                         op + "/arch.snap_dir/arch.meta", "-p", "2", "-z", "None"}));
    EXPECT_TRUE(log.has("Info", "bool TqModuleUniversal::append_some_special(): Execute command:cd '" + op +
                                    "' && /opt/telvinor/bin/tqfd -a sha2 -2  -b 16384 -U arch --add " + op +
                                    "/special.list -M m1 -T 7 -s /opt/telvinor/var/tasks//task_secret_7 -m " + op +
                                    "/arch.snap_dir/arch.meta -p 2 -z None"));

    module.opts().autonomous = true;
    ASSERT_TRUE(module.append_some_special());
    EXPECT_EQ(archiver_args(), (std::vector<std::string>{"-a", "sha2", "-2", "-b", "16384", "-u", op + "/arch.tqfd",
                                                         "--add", op + "/special.list", "-p", "2", "-z", "None"}));

    write_file("/opt/telvinor/bin/tqfd.exit", "1");
    EXPECT_FALSE(module.append_some_special());
}

// Guards against a restore that leaves its directories behind, or removes the
// operation directory before the last file.
TEST_F(SnapshotTest, CloseRestoreCleansUp)
{
    TestModule module;
    module.opts().operation = op_restore;
    module.restore_directory_ = op + "/r.rest";
    fs::create_directories(op + "/r.rest/data");
    module.reference_snapshot_directory = op + "/ref.snap_dir";
    fs::create_directories(module.reference_snapshot_directory);

    module.close_restore();
    EXPECT_FALSE(fs::exists(op + "/ref.snap_dir"));
    EXPECT_TRUE(fs::exists(op + "/r.rest")) << "not the last file";
    EXPECT_TRUE(log.has("Info", "Remove obsolete snapshot directory: " + op + "/ref.snap_dir"));

    module.last = true;
    module.close_restore();
    EXPECT_FALSE(fs::exists(op + "/r.rest"));
    EXPECT_TRUE(log.has("Info", "Remove temporary operation directory: " + op + "/r.rest"));
}

// A module that removes the restore's operation directory its own way, as a
// module whose tools run as another account does.
class OwnRemovalModule : public TestModule {
public:
    void remove_temporary_operation_directory() override
    {
        removals.push_back(restore_directory());
        TestModule::remove_temporary_operation_directory();
    }
    using TqModuleUniversal::remove_tmp_after_restore;
    std::vector<std::string> removals;
};

// Guards against close_restore losing its clean-up lines or their order, or
// removing the operation directory past the module's own step: the unpacked
// snapshot directory goes first, then, only on a restore's last file with
// remove_tmp_after_restore, the operation directory through the module's
// step, each announced word for word.
TEST_F(SnapshotTest, CloseRestoreOrderAndModuleStep)
{
    struct Case {
        const char* name;
        TqModuleOperations operation;
        bool last;
        bool remove_tmp;
        bool removed;  // the operation directory went, through the module's step
    };
    const std::vector<Case> cases = {
        {"last file", op_restore, true, true, true},
        {"not the last file", op_restore, false, true, false},
        {"kept by the module", op_restore, true, false, false},
        {"apply replica", op_apply_replica, true, true, false},
    };
    const std::string rest = op + "/r.rest";
    const std::string ref = op + "/ref.snap_dir";
    for (const auto& c : cases) {
        fs::create_directories(rest + "/data");
        fs::create_directories(ref);
        OwnRemovalModule module;
        module.opts().operation = c.operation;
        module.restore_directory_ = rest;
        module.reference_snapshot_directory = ref;
        module.last = c.last;
        module.remove_tmp_after_restore = c.remove_tmp;
        const std::size_t before = log.messages("Info").size();
        module.close_restore();
        const std::vector<std::string> info = log.messages("Info");
        std::vector<std::string> expected{"Remove obsolete snapshot directory: " + ref};
        if (c.removed)
            expected.push_back("Remove temporary operation directory: " + rest);
        EXPECT_EQ(expected, std::vector<std::string>(info.begin() + static_cast<long>(before), info.end())) << c.name;
        EXPECT_EQ(c.removed ? std::vector<std::string>{rest} : std::vector<std::string>{}, module.removals) << c.name;
        EXPECT_FALSE(fs::exists(ref)) << c.name;
        EXPECT_EQ(!c.removed, fs::exists(rest)) << c.name;
    }
}

// Guards against a termination that leaves the run's scratch directories or
// an unreported snapshot file, or removes a reported one.
TEST_F(SnapshotTest, ScratchRemovedAfterShutdown)
{
    TestModule module;
    module.opts().operation = op_backup;
    module.opts().tmp_operation_directory = op;
    module.opts().archive_name = "a";
    fs::create_directories(module.leveldb_directory_path());
    module.reference_snapshot_directory = op + "/ref.snap_dir";
    fs::create_directories(module.reference_snapshot_directory);
    module.remove_scratch_after_shutdown();
    EXPECT_FALSE(fs::exists(op + "/a.snap_dir"));
    EXPECT_FALSE(fs::exists(op + "/ref.snap_dir"));

    fs::create_directories(module.snapshot_directory_path());
    write_file(module.meta_filename(), "meta");
    testing::internal::CaptureStdout();
    ASSERT_TRUE(module.close_backup(false));
    testing::internal::GetCapturedStdout();
    module.remove_scratch_after_shutdown();
    EXPECT_TRUE(fs::exists(op + "/a.snap")) << "its name was printed as a result";
}

// Guards against a sparse restored file going unnoticed.
TEST_F(SnapshotTest, SparseFileCheck)
{
    TestModule module;
    module.opts().tmp_operation_directory = op;
    const std::string dense = op + "/dense";
    write_file(dense, std::string(8192, 'x'));
    EXPECT_EQ(module.check_file_to_restore_for_sparse(dense), 0);
    const std::string sparse = op + "/sparse";
    std::string out;
    ASSERT_EQ(tq_utils_common::execute_command("truncate -s 64M " + sparse, out), 0);
    EXPECT_EQ(module.check_file_to_restore_for_sparse(sparse), 7);
    EXPECT_EQ(module.check_file_to_restore_for_sparse(op + "/missing"), 0);
}

} // namespace
