// The restore road's steps that need no cluster: entry names, the record
// check, the refusal of unknown segment copies and what a failed or
// terminated restore may remove.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "gp_test_support.h"

namespace {

namespace fs = boost::filesystem;

constexpr const char* kBeforeSig = "virtual bool TqModuleGreenPlum::before_restore()";
constexpr const char* kAfterSig = "virtual bool TqModuleGreenPlum::after_restore()";

class RestoreModule : public gp_test::Module {
public:
    explicit RestoreModule(const std::string& operation_dir) : gp_test::Module(restore_options(operation_dir)) {}

    static TqModuleOptions restore_options(const std::string& operation_dir)
    {
        TqModuleOptions options;
        options.operation = op_restore;
        options.record_id = "9001";
        options.tmp_operation_directory = operation_dir;
        return options;
    }

    void set_last() { last = true; }
};

bool starts_with_any(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
}

// A wrong split would push a segment copy to the wrong host or directory.
TEST(RestoreEntryNames, SplitAtTheSeparatorInAnyLetterCase)
{
    struct Case {
        const char* name;
        const char* host;
        const char* segment;
    };
    const Case cases[] = {
        {"sdw1___tq___gpseg0", "sdw1", "gpseg0"},
        {"sdw1___TQ___gpseg0", "sdw1", "gpseg0"},
        {"a___tq___b___tq___c", "a", "b"},
        {"no-separator", "no-separator", "kept"},
        {"___tq___gpseg3", "", "gpseg3"},
    };
    RestoreModule module("/nonexistent");
    for (const auto& c : cases) {
        std::string host = "kept";
        std::string segment = "kept";
        module.get_segment_and_host_name(c.name, host, segment);
        EXPECT_EQ(c.host, host) << c.name;
        EXPECT_EQ(c.segment, segment) << c.name;
    }
}

// A restore that fails before its restore directory is known must not let
// the clean-up remove the client daemon's -d directory.
TEST(RestoreFailure, BeforeTheRestoreDirectoryKeepsTheOperationDirectory)
{
    gp_test::LogCapture log;
    gp_test::ScratchDir dir;
    gp_test::write_file(dir / "other_task.file", "keep me");
    fs::create_directories(dir / "arch1.snap_dir");
    RestoreModule module(dir.path());
    module.set_reference_directory(dir / "arch1.snap_dir");

    EXPECT_FALSE(module.before_restore());
    const std::vector<std::string> errors = log.messages("Error");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(std::string(kBeforeSig) + ": unable to get backup metadata from the reference snapshot", errors.back());
    module.set_last();
    module.close_restore();

    EXPECT_EQ("keep me", gp_test::read_file(dir / "other_task.file"));
    EXPECT_FALSE(fs::exists(dir / "arch1.snap_dir"));
}

// Paths from greenplum.snap drive rm -rf, chown -R, ssh and rsync: a record
// pointing at the root directory or outside its backup is refused before
// anything is created or removed.
TEST(RestoreFailure, ForeignRecordIsRefused)
{
    struct Case {
        const char* name;
        std::string backup_dir;
        std::string master_dir;
        std::string timestamp;
    };
    gp_test::ScratchDir dir;
    const std::string b = dir / "arch1";
    const std::vector<Case> cases = {
        {"root", "/", "/gpseg-1/backups/20261212/20261212101010", "20261212101010"},
        {"dotdot", b + "/..", b + "/../gpseg-1/backups/20261212/20261212101010", "20261212101010"},
        {"outside", b, dir / "elsewhere/20261212101010", "20261212101010"},
        {"timestamp", b, b + "/gpseg-1/backups/20261212/x;rm -rf y", "x;rm -rf y"},
    };
    for (const auto& c : cases) {
        gp_test::LogCapture log;
        fs::create_directories(dir / "arch1.snap_dir");
        {
            RestoreModule writer(dir.path());
            writer.current().backup_dir = c.backup_dir;
            writer.current().master_backup_dir = c.master_dir;
            writer.current().timestamp = c.timestamp;
            writer.current().dbname = "demo";
            ASSERT_EQ(0, writer.write_backup_metadata(dir / "arch1.snap_dir/greenplum.snap"));
        }
        RestoreModule module(dir.path());
        module.set_reference_directory(dir / "arch1.snap_dir");
        EXPECT_FALSE(module.before_restore()) << c.name;
        EXPECT_TRUE(starts_with_any(log.messages("Error"),
                                    std::string(kBeforeSig) + ": the reference snapshot holds an unusable record: "))
            << c.name;
        EXPECT_EQ(dir.path(), module.opts().tmp_operation_directory) << c.name;
        module.set_last();
        module.close_restore();
        EXPECT_TRUE(fs::is_directory(dir.path())) << c.name;
        EXPECT_FALSE(fs::exists(b + "/gpseg-1")) << c.name;
    }
}

// An unpacked entry that the backup did not record is not pushed anywhere
// (its name would become an ssh host and a remote path); the unpacked
// copies are removed.
TEST(RestoreFailure, UnrecordedSegmentCopyIsRefused)
{
    gp_test::LogCapture log;
    gp_test::ScratchDir dir;
    const std::string entry = dir / "-oProxyCommand=x___tq___gpseg0";
    fs::create_directories(entry + "/20261212101010");
    fs::create_directories(dir / "20261212101010");
    RestoreModule module(dir.path());
    module.reference().timestamp = "20261212101010";
    // The restore directory lies in the backup directory.
    module.reference().backup_dir = dir.path();
    gp_segment recorded;
    recorded.host = "sdw1";
    recorded.segment_names = {"gpseg0"};
    module.reference().segments = {recorded};
    ASSERT_TRUE(module.hold_backup_dir(dir.path()));

    EXPECT_FALSE(module.after_restore());
    EXPECT_EQ((std::vector<std::string>{std::string(kAfterSig) + ": the segment copy '" + entry +
                                        "' is not recorded in the backup"}),
              log.messages("Error"));
    EXPECT_FALSE(fs::exists(entry));
    EXPECT_TRUE(fs::is_directory(dir / "20261212101010"));
}

// Only entries with the separator in its own letter case are segment copies:
// another entry is neither pushed nor removed.
TEST(RestoreEntryNames, OtherLetterCaseIsNotASegmentCopy)
{
    gp_test::LogCapture log;
    gp_test::ScratchDir dir;
    fs::create_directories(dir / "sdw1___TQ___gpseg0/20261212101010");
    RestoreModule module(dir.path());
    module.reference().timestamp = "20261212101010";
    // The restore directory lies in the backup directory.
    module.reference().backup_dir = dir.path();
    ASSERT_TRUE(module.hold_backup_dir(dir.path()));

    EXPECT_TRUE(module.after_restore());
    EXPECT_TRUE(log.messages("Error").empty());
    EXPECT_TRUE(fs::is_directory(dir / "sdw1___TQ___gpseg0/20261212101010"));
}

// A termination during a restore removes the unpacked snapshot directory but
// never the -d directory while the restore directory is not yet known.
TEST(RestoreTermination, KeepsTheOperationDirectoryAndRemovesTheSnapshotDirectory)
{
    gp_test::LogCapture log;
    gp_test::ScratchDir dir;
    gp_test::write_file(dir / "other_task.file", "keep me");
    fs::create_directories(dir / "arch1.snap_dir");
    gp_test::write_file(dir / "arch1.snap_dir/arch1.meta", "key=media1/arch1\n");
    RestoreModule module(dir.path());
    module.set_reference_directory(dir / "arch1.snap_dir");

    module.handle_shutdown_signal();

    EXPECT_FALSE(fs::exists(dir / "arch1.snap_dir"));
    EXPECT_EQ("keep me", gp_test::read_file(dir / "other_task.file"));
}

// The log shows the drop_db decision when a data-only backup is restored or
// the restore only unpacks: a wrong flag would drop a database whose
// metadata the backup cannot bring back.
TEST(RestoreDropDb, DataOnlyTurnsItOffAndUnpackingOnlyKeepsIt)
{
    gp_test::ScratchDir dir;
    {
        gp_test::LogCapture log;
        RestoreModule module(dir.path());
        module.reference().backup_dir = dir.path();
        module.reference().data_only = true;
        module.reference().metadata_only = true;  // nothing to push
        ASSERT_TRUE(module.hold_backup_dir(dir.path()));
        EXPECT_TRUE(module.after_restore());
        EXPECT_FALSE(module.conf().drop_db);
        EXPECT_EQ((std::vector<std::string>{
                      "The flag 'drop_db' is set. At the same time backup was done with option 'data_only'. It means "
                      "that DB with original metadata should exist before the restore",
                      "The 'drop_db' flag will be turned off"}),
                  log.messages("Warning"));
    }
    {
        gp_test::LogCapture log;
        TqModuleOptions options = RestoreModule::restore_options(dir.path());
        options.module_params = "without_deployment_restore:yes";
        gp_test::Module module(options);
        module.parce_param_string();
        module.reference().backup_dir = dir.path();
        module.reference().data_only = true;
        module.reference().metadata_only = true;
        ASSERT_TRUE(module.hold_backup_dir(dir.path()));
        EXPECT_TRUE(module.after_restore());
        EXPECT_TRUE(module.conf().drop_db);
        EXPECT_EQ((std::vector<std::string>{"The backup unpacking without deployment has been chosen, the flag "
                                            "'drop_db' wont be taken into account"}),
                  log.messages("Warning"));
    }
}

} // namespace

namespace {

// Guards against the clean-up's texts losing the framework's order or
// vanishing: the close of a failed restore, and of a last one whose
// deployment already removed the backup directory, says it removes the
// snapshot directory, then the restore directory, and the restore directory
// is gone.
TEST(RestoreCleanUp, TextsComeInTheFrameworksOrder)
{
    for (const bool deployed : {false, true}) {
        gp_test::ScratchDir dir;
        const std::string ts = "20261213101010";
        const std::string backup_dir = dir / "arch1";
        const std::string restore_dir = backup_dir + "/gpseg-1/backups/20261213";
        fs::create_directories(restore_dir + "/" + ts);
        gp_test::write_file(restore_dir + "/" + ts + "/gpbackup_" + ts + "_config.yaml", "x\n");
        fs::create_directories(dir / "arch1_r.snap_dir");
        if (deployed)
            fs::remove_all(backup_dir);
        gp_test::LogCapture log;
        RestoreModule module(dir.path());
        module.reference().backup_dir = backup_dir;
        module.reference().master_backup_dir = restore_dir + "/" + ts;
        module.reference().timestamp = ts;
        ASSERT_TRUE(module.hold_backup_dir(restore_dir));
        module.set_reference_directory(dir / "arch1_r.snap_dir");
        module.set_last();
        module.close_restore();
        EXPECT_EQ((std::vector<std::string>{"Remove obsolete snapshot directory: " + (dir / "arch1_r.snap_dir"),
                                            "Remove temporary operation directory: " + restore_dir}),
                  log.messages("Info"))
            << deployed;
        EXPECT_TRUE(log.messages("Error").empty()) << ::testing::PrintToString(log.entries());
        EXPECT_TRUE(log.messages("Warning").empty()) << ::testing::PrintToString(log.entries());
        EXPECT_FALSE(fs::exists(restore_dir)) << deployed;
        EXPECT_TRUE(fs::is_directory(dir.path()));
    }
}

} // namespace
