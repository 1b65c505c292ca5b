/*
 * Drives the factory and both snapshot techniques end to end and checks the exact command lines
 * and log entries they produce. The fixture's state records each command run as one string per
 * call, with every argument in angle brackets. Named entries given to it through put and
 * exit_status steer command exit status, output and the dattobd status text. The log capture
 * returns entries as "Level: message". Expectations follow call order, so a reordered step or a
 * reworded message breaks them.
 */
#include "os_snapshot/os_snapshot.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "os_snapshot/tests/test_support.h"

using foundation_test::LogCapture;
using os_snapshot_test::StandinState;

namespace {

// Log prefixes of the code under test, spelled as that code emits them. An exact match is
// required, so a changed signature must be mirrored here.
constexpr const char* kLvmCreateSig =
    "virtual bool SnapshotLVM::create(const string&, const string&, const string&, const string&, uintmax_t, "
    "std::__cxx11::string&)";
constexpr const char* kDattoCreateSig =
    "virtual bool SnapshotDattobd::create(const string&, const string&, const string&, const string&, uintmax_t, "
    "std::__cxx11::string&)";
constexpr const char* kDattoRemoveSig = "virtual bool SnapshotDattobd::remove(const string&)";
constexpr const char* kExistsSig =
    "bool SnapshotDattobd::is_dattobd_snapshot_exists(const string&, bool&, std::__cxx11::string&) const";
constexpr const char* kFreeMinorSig = "bool SnapshotDattobd::get_dattobd_free_minor(std::__cxx11::string&)";

// Uses lstat, so a path counts as present even when it is a symlink whose target is gone.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// gtest builds a fresh fixture for each test, so log and state are constructed anew every time.
class SnapshotTest : public testing::Test {
protected:
    LogCapture log;
    StandinState state;
};

} // namespace

// Guards against picking a technique that does not fit the device, or a
// silent null, for every row of the factory's table.
TEST_F(SnapshotTest, FactoryTable)
{
    // Rows cover a match, a type mismatch, dattobd on two device types, a wrong case and an empty
    // type; made names the expected class, or "" for null.
    struct Case {
        const char* device_type;
        const char* snapshot_type;
        const char* made;  // "lvm", "dattobd" or ""
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"lvm", "lvm", "lvm", {}},
        {"part", "lvm", "",
         {"Warning: Unable to use LVM snapshot for non-LVM volume: part, skip",
          "Warning: SnapshotFactory:: it is impossible to determine the snapshot type. Block device type: part, "
          "snapshot type: lvm"}},
        {"part", "dattobd", "dattobd", {}},
        {"lvm", "dattobd", "dattobd", {}},
        {"lvm", "LVM", "", {"Error: SnapshotFactory:: wrong value of OS snapshot type: LVM"}},
        {"disk", "", "", {"Error: SnapshotFactory:: wrong value of OS snapshot type:"}},  // the log trims the end
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.device_type) + " / " + c.snapshot_type);
        // Cleared per row so each row is checked against its own messages only.
        log.clear();
        SnapshotFactory factory;
        auto made = factory.createSnapshot(c.device_type, c.snapshot_type);
        const std::string kind = std::string(c.made);
        if (kind == "lvm")
            EXPECT_NE(dynamic_cast<SnapshotLVM*>(made.get()), nullptr);
        else if (kind == "dattobd")
            EXPECT_NE(dynamic_cast<SnapshotDattobd*>(made.get()), nullptr);
        else
            EXPECT_EQ(made, nullptr);
        // Messages are compared in full and in order, so an extra log line fails the row.
        EXPECT_EQ(log.entries(), c.messages);
    }
    // The factory only constructs objects, so no row may run a command.
    EXPECT_TRUE(state.calls().empty());
}

// Guards against a wrong lvcreate line (size unit, name, origin) and a
// snapshot that remove cannot find again.
TEST_F(SnapshotTest, LvmCreateAndRemove)
{
    SnapshotLVM lvm;
    std::string snapshot_device;
    ASSERT_TRUE(lvm.check("/dev/mapper/vg0-data"));
    // 1073741824 bytes is 1 GiB.
    ASSERT_TRUE(lvm.create("/dev/mapper/vg0-data", "vg0-data", "/data", "42", 1073741824ULL, snapshot_device));
    EXPECT_EQ(snapshot_device, "/dev/mapper/vg0-data--tq--snap--42");
    // Each bracket is one argument as lvcreate received it, so the shell quoting must yield
    // exactly these five words.
    EXPECT_EQ(state.calls(), std::vector<std::string>{"lvcreate <--size=1073741824B> <--snapshot> <--name> "
                                                      "</dev/mapper/vg0-data--tq--snap--42> </dev/mapper/vg0-data>"});
    EXPECT_EQ(log.entries(), std::vector<std::string>{"Info: The snapshot was created: /dev/mapper/vg0-data--tq--snap--42"});

    log.clear();
    ASSERT_TRUE(lvm.remove("/dev/mapper/vg0-data"));
    EXPECT_EQ(state.calls_of("lvremove"), std::vector<std::string>{"lvremove <-y> </dev/mapper/vg0-data--tq--snap--42>"});
    EXPECT_EQ(log.entries(), std::vector<std::string>{"Info: LVM snapshot was removed: /dev/mapper/vg0-data--tq--snap--42"});
    // After lvremove the snapshot node must be gone from the path that create returned.
    EXPECT_FALSE(exists("/dev/mapper/vg0-data--tq--snap--42"));
}

// Guards against a failed lvcreate looking like success; the message shows
// the exact command line.
TEST_F(SnapshotTest, LvmCreateFails)
{
    // lvcreate exits 5 and prints the volume group message; the entry shows it without leading
    // blanks or the newline.
    state.exit_status("lvcreate", 5);
    state.put("lvcreate.out", "  Volume group \"vg0\" has insufficient free space (10 extents): 256 required.\n");
    SnapshotLVM lvm;
    std::string snapshot_device = "untouched";
    EXPECT_FALSE(lvm.create("/dev/mapper/vg0-data", "vg0-data", "/data", "42", 1073741824ULL, snapshot_device));
    // snapshot_device is written only after lvcreate succeeds, so the caller's value stays.
    EXPECT_EQ(snapshot_device, "untouched");
    EXPECT_EQ(log.entries(),
              (std::vector<std::string>{
                  std::string("Error: ") + kLvmCreateSig + ": Unable create LVM snapshot for /dev/mapper/vg0-data",
                  "Error: Command: /sbin/lvcreate --size=1073741824B --snapshot --name "
                  "'/dev/mapper/vg0-data--tq--snap--42' /dev/mapper/vg0-data",
                  "Error: Volume group \"vg0\" has insufficient free space (10 extents): 256 required.",
                  "Warning: LVM snapshot wasn't created"}));
}

// Guards against keeping a snapshot volume that cannot be read: it is
// removed again and the result is false.
TEST_F(SnapshotTest, LvmSnapshotNotReadableIsRemoved)
{
    // With lvcreate.nodev present, lvcreate succeeds but the probe finds nothing to open and
    // reports No such file or directory.
    state.put("lvcreate.nodev", "");
    SnapshotLVM lvm;
    std::string snapshot_device;
    EXPECT_FALSE(lvm.create("/dev/mapper/vg0-data", "vg0-data", "/data", "42", 4096, snapshot_device));
    // The path is returned even though create fails, since it is assigned before the probe.
    EXPECT_EQ(snapshot_device, "/dev/mapper/vg0-data--tq--snap--42");
    // The unreadable snapshot is taken down using the path that create stored.
    EXPECT_EQ(state.calls_of("lvremove"), std::vector<std::string>{"lvremove <-y> </dev/mapper/vg0-data--tq--snap--42>"});
    EXPECT_EQ(log.entries(),
              (std::vector<std::string>{
                  "Info: The snapshot was created: /dev/mapper/vg0-data--tq--snap--42",
                  std::string("Error: ") + kLvmCreateSig +
                      ": Unable to read LVM snapshot: /dev/mapper/vg0-data--tq--snap--42. Error: No such file or "
                      "directory",
                  "Info: LVM snapshot was removed: /dev/mapper/vg0-data--tq--snap--42",
                  "Warning: LVM snapshot has been deleted"}));
}

// Guards against running lvremove with an empty name before any create.
TEST_F(SnapshotTest, LvmRemoveBeforeCreate)
{
    SnapshotLVM lvm;
    // No create ran, so snapshot_path is empty and remove refuses without running lvremove.
    EXPECT_FALSE(lvm.remove("/dev/mapper/vg0-data"));
    EXPECT_TRUE(state.calls().empty());
    EXPECT_EQ(log.entries(), std::vector<std::string>{
                                 "Error: SnapshotLVM: LVM snapshot path is empty, unable to remove LVM snapshot"});
}

// Guards against a failed lvremove reported as success.
TEST_F(SnapshotTest, LvmRemoveFails)
{
    SnapshotLVM lvm;
    std::string snapshot_device;
    ASSERT_TRUE(lvm.create("/dev/mapper/vg0-data", "vg0-data", "/data", "42", 4096, snapshot_device));
    // lvremove now exits 5, and the failure is reported as the command line followed by the tool's
    // output.
    state.exit_status("lvremove", 5);
    state.put("lvremove.out", "  Logical volume vg0/data--tq--snap--42 in use.\n");
    log.clear();
    EXPECT_FALSE(lvm.remove("/dev/mapper/vg0-data"));
    EXPECT_EQ(log.entries(), (std::vector<std::string>{
                                 "Error: SnapshotLVM: command: /sbin/lvremove -y /dev/mapper/vg0-data--tq--snap--42",
                                 "Error: Logical volume vg0/data--tq--snap--42 in use."}));
}

// Guards against shell injection through the task id or the device name:
// a hostile task id is refused before any command, an odd name stays one word.
TEST_F(SnapshotTest, LvmHostileValues)
{
    SnapshotLVM lvm;
    std::string snapshot_device;
    // Each id breaks a snapshot name in a different way (a command separator, a path climb, a
    // blank, nothing), and each is refused before any command runs.
    for (const char* task : {"x; rm -rf ~", "../../etc", "a b", ""}) {
        log.clear();
        EXPECT_FALSE(lvm.create("/dev/mapper/vg0-data", "vg0-data", "/data", task, 4096, snapshot_device));
        EXPECT_EQ(log.entries(), std::vector<std::string>{std::string("Error: ") + kLvmCreateSig +
                                                          ": wrong task id for a snapshot name: '" + task + "'"});
    }
    EXPECT_TRUE(state.calls().empty());

    log.clear();
    // A name holding a single quote and $( reaches lvcreate as exactly one argument each for path
    // and origin; nothing in it is run.
    ASSERT_TRUE(lvm.create("/dev/mapper/vg0-da'ta $(touch x)", "vg0-da'ta $(touch x)", "/data", "42", 4096,
                           snapshot_device));
    EXPECT_EQ(state.calls(), std::vector<std::string>{
                                 "lvcreate <--size=4096B> <--snapshot> <--name> "
                                 "</dev/mapper/vg0-da'ta $(touch x)--tq--snap--42> </dev/mapper/vg0-da'ta $(touch x)>"});
    // remove ignores its device argument, so an empty one still finds the stored path.
    ASSERT_TRUE(lvm.remove(""));
    EXPECT_EQ(state.calls_of("lvremove"),
              std::vector<std::string>{"lvremove <-y> </dev/mapper/vg0-da'ta $(touch x)--tq--snap--42>"});
}

namespace {

// Marks the module as loaded and sets the status text that check, create and remove read.
void dattobd_loaded(const StandinState& state, const std::string& status)
{
    state.put("dattobd.loaded", "");
    state.put("datto-info", status);
}

} // namespace

// Guards against going on when the kernel module is missing.
TEST_F(SnapshotTest, DattobdNotLoaded)
{
    SnapshotDattobd datto;
    // check stops at the module probe: only lsmod runs and the status file is never read.
    EXPECT_FALSE(datto.check("/dev/sdb1"));
    EXPECT_EQ(log.entries(), std::vector<std::string>{"Warning: Dattobd is not ready or not installed"});
    EXPECT_EQ(state.calls(), std::vector<std::string>{"lsmod"});
}

// Guards against choosing a minor in use: the free one is the largest + 1,
// "0" when nothing is in use; then create uses it with whole MiB.
TEST_F(SnapshotTest, DattobdCheckAndCreate)
{
    struct Case {
        const char* status;
        const char* minor;
    };
    // Minors come as numbers or strings. None in use gives 0, minors 0 and 3 give 4, and "7" gives
    // 8.
    const std::vector<Case> cases = {
        {R"({"version":"0.10.16","devices":[]})", "0"},
        {R"({"devices":[{"minor":0,"block_device":"/dev/sda1"},{"minor":3,"block_device":"/dev/sdc1"}]})", "4"},
        {R"({"devices":[{"minor":"7","block_device":"/dev/sda1"}]})", "8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        log.clear();
        dattobd_loaded(state, c.status);
        // A fresh object for each row, since the free minor found by check is held in the object.
        SnapshotDattobd datto;
        ASSERT_TRUE(datto.check("/dev/sdb1"));
        EXPECT_EQ(log.entries(),
                  std::vector<std::string>{std::string("Info: Free dattobd minor to create a snapshot: ") + c.minor});
        // Cleared so that create's single info line is checked apart from check's.
        log.clear();
        std::string snapshot_device;
        // 1572864 bytes is 1.5 MiB, which setup-snapshot receives as -f 1: whole MiB, rounded
        // down.
        ASSERT_TRUE(datto.create("/dev/sdb1", "sdb1", "/mnt/data", "42", 1572864, snapshot_device));
        // The snapshot device is /dev/datto followed by the free minor.
        EXPECT_EQ(snapshot_device, std::string("/dev/datto") + c.minor);
        // The cow file sits in the mount point as .telvinor_dattobd_<task>, and the minor from
        // check is the last argument.
        EXPECT_EQ(state.calls_of("dbdctl").back(),
                  std::string("dbdctl <setup-snapshot> <-f> <1> </dev/sdb1> </mnt/data/.telvinor_dattobd_42> <") +
                      c.minor + ">");
        EXPECT_EQ(log.entries(), std::vector<std::string>{std::string("Info: Dattobd snapshot was created: /dev/datto") +
                                                          c.minor});
    }
}

// Guards against the size and path rules of setup-snapshot: under 1 MiB is
// -f 0, and a file system at / gives "//.telvinor_dattobd_<task>".
TEST_F(SnapshotTest, DattobdCreateSizeAndRootMount)
{
    dattobd_loaded(state, R"({"devices":[]})");
    SnapshotDattobd datto;
    ASSERT_TRUE(datto.check("/dev/sda1"));
    std::string snapshot_device;
    // 1048575 is one byte under 1 MiB, so -f is 0. Mount point / is joined with another slash.
    ASSERT_TRUE(datto.create("/dev/sda1", "sda1", "/", "42", 1048575, snapshot_device));
    EXPECT_EQ(state.calls_of("dbdctl").back(),
              "dbdctl <setup-snapshot> <-f> <0> </dev/sda1> <//.telvinor_dattobd_42> <0>");
}

// Guards against a failed setup-snapshot looking like success; the message
// shows the exact command line.
TEST_F(SnapshotTest, DattobdCreateFails)
{
    // Minor 3 in use makes 4 the free minor, which is why 4 ends the logged command.
    dattobd_loaded(state, R"({"devices":[{"minor":3,"block_device":"/dev/sdc1"}]})");
    state.exit_status("dbdctl", 1);
    state.put("dbdctl.out", "error: Invalid argument\n");
    SnapshotDattobd datto;
    ASSERT_TRUE(datto.check("/dev/sdb1"));
    log.clear();
    std::string snapshot_device = "untouched";
    EXPECT_FALSE(datto.create("/dev/sdb1", "sdb1", "/mnt/data", "42", 1572864, snapshot_device));
    EXPECT_EQ(snapshot_device, "untouched");
    EXPECT_EQ(log.entries(),
              (std::vector<std::string>{std::string("Error: ") + kDattoCreateSig +
                                            ": command: dbdctl setup-snapshot -f 1 /dev/sdb1 "
                                            "/mnt/data/.telvinor_dattobd_42 4",
                                        "Error: error: Invalid argument"}));
}

// Guards against running setup-snapshot without a minor (create before
// check) or with a hostile task id or device.
TEST_F(SnapshotTest, DattobdCreateRefusals)
{
    SnapshotDattobd unchecked;
    std::string snapshot_device;
    // An object that was never checked has no free minor, so create refuses before running
    // anything, not even lsmod.
    EXPECT_FALSE(unchecked.create("/dev/sdb1", "sdb1", "/mnt/data", "42", 1572864, snapshot_device));
    EXPECT_EQ(log.entries(), std::vector<std::string>{std::string("Error: ") + kDattoCreateSig +
                                                      ": free dattobd minor is not defined"});
    EXPECT_TRUE(state.calls().empty());

    dattobd_loaded(state, R"({"devices":[]})");
    SnapshotDattobd datto;
    ASSERT_TRUE(datto.check("/dev/sdb1"));
    log.clear();
    // Even after a good check, the task id is still validated before dbdctl runs.
    EXPECT_FALSE(datto.create("/dev/sdb1", "sdb1", "/mnt/data", "x; rm -rf ~", 1572864, snapshot_device));
    EXPECT_EQ(log.entries(), std::vector<std::string>{std::string("Error: ") + kDattoCreateSig +
                                                      ": wrong task id for a snapshot name: 'x; rm -rf ~'"});
    EXPECT_TRUE(state.calls_of("dbdctl").empty());

    // A device holding $( and a mount point holding a blank each arrive as one argument, and the
    // touch never runs, as the missing file shows.
    ASSERT_TRUE(datto.create("/dev/sdb1 $(touch /tmp/pwned)", "sdb1", "/mnt/my data", "42", 1572864,
                             snapshot_device));
    EXPECT_EQ(state.calls_of("dbdctl"),
              std::vector<std::string>{"dbdctl <setup-snapshot> <-f> <1> </dev/sdb1 $(touch /tmp/pwned)> "
                                       "</mnt/my data/.telvinor_dattobd_42> <0>"});
    EXPECT_FALSE(exists("/tmp/pwned"));
}

// Guards against snapshotting a device that already has a dattobd snapshot.
TEST_F(SnapshotTest, DattobdCheckRefusesExistingSnapshot)
{
    // /dev/sdb1 already holds minor 5, so check refuses and logs the destroy command to run by
    // hand.
    dattobd_loaded(state,
                   R"({"devices":[{"minor":0,"block_device":"/dev/sda1"},{"minor":5,"block_device":"/dev/sdb1"}]})");
    SnapshotDattobd datto;
    EXPECT_FALSE(datto.check("/dev/sdb1"));
    EXPECT_EQ(log.entries(),
              (std::vector<std::string>{
                  "Warning: Can't create dattobd snapshot of the device /dev/sdb1. The snapshot exists: /dev/datto5",
                  "Warning: You can remove it by hand if you are sure it is obsoleted. Command to destroy the "
                  "snapshot: dbdctl destroy 5"}));
}

// Guards against an unreadable or malformed status file turning into a throw
// or a guessed minor: each is a logged failure of check.
TEST_F(SnapshotTest, DattobdCheckStatusFileFailures)
{
    // Final entry logged by check whenever reading the status file fails, after the reader's own
    // reason.
    const std::string cant_check =
        "Error: SnapshotDattobd::check: can't check weather dattobd snapshot exists for the device: /dev/sdb1";
    struct Case {
        const char* name;
        const char* status;  // nullptr: the file is missing
        std::vector<std::string> messages;
    };
    // A missing file fails at cat, and bad shapes fail in parsing. A status without devices, or
    // with a non-numeric minor, passes the existence check but fails when a free minor is chosen,
    // which logs differently.
    const std::vector<Case> cases = {
        {"missing file", nullptr,
         {std::string("Error: ") + kExistsSig + ": command: cat /proc/datto-info",
          "Error: cat: /proc/datto-info: No such file or directory", cant_check}},
        {"empty object", "{}", {std::string("Error: ") + kExistsSig + ": json object value is empty", cant_check}},
        {"devices not an array", R"({"devices":3})",
         {std::string("Error: ") + kExistsSig + ": json value is not an array", cant_check}},
        {"no devices key", R"({"version":"0.10.16"})",
         {"Error: Can't get free minor of dattobd to create snapshot"}},
        {"non-numeric minor", R"({"devices":[{"minor":"x1","block_device":"/dev/sda1"}]})",
         {std::string("Error: ") + kFreeMinorSig + ": can't convert x1 to int",
          "Error: Can't get free minor of dattobd to create snapshot"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        // The module stays marked loaded, so each row reaches the status file.
        state.put("dattobd.loaded", "");
        // A null status removes the file from the state directory, so cat fails.
        if (c.status)
            state.put("datto-info", c.status);
        else
            ::remove((state.dir() + "/datto-info").c_str());
        SnapshotDattobd datto;
        EXPECT_FALSE(datto.check("/dev/sdb1"));
        EXPECT_EQ(log.entries(), c.messages);
    }

    // Parser error text varies, so only its prefix and the entry count are checked.
    log.clear();
    state.put("datto-info", "this is not json");
    SnapshotDattobd datto;
    EXPECT_FALSE(datto.check("/dev/sdb1"));
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].rfind(std::string("Error: ") + kExistsSig + ": json parsing failed: ", 0), 0u) << entries[0];
    EXPECT_EQ(entries[1], cant_check);
}

// Guards against destroying the wrong minor, or failing when there is
// nothing to destroy.
TEST_F(SnapshotTest, DattobdRemove)
{
    // remove finds the minor from the device in the status text, so no check is needed first.
    dattobd_loaded(state,
                   R"({"devices":[{"minor":0,"block_device":"/dev/sda1"},{"minor":7,"block_device":"/dev/sdb1"}]})");
    SnapshotDattobd datto;
    // Minor 7 belongs to /dev/sdb1, so destroy gets 7 and not the 0 of /dev/sda1.
    ASSERT_TRUE(datto.remove("/dev/sdb1"));
    EXPECT_EQ(state.calls_of("dbdctl"), std::vector<std::string>{"dbdctl <destroy> <7>"});
    EXPECT_EQ(log.entries(), std::vector<std::string>{"Info: Dattobd snapshot was destroyed: /dev/datto7"});

    log.clear();
    // A device with no dattobd snapshot counts as success, with no command and no log.
    EXPECT_TRUE(datto.remove("/dev/sdz9"));
    // calls_of counts from the start of the test, so 1 means no new dbdctl call.
    EXPECT_EQ(state.calls_of("dbdctl").size(), 1u);
    EXPECT_TRUE(log.entries().empty());

    // An unparsable status also counts as success and destroys nothing.
    state.put("datto-info", "garbage");
    log.clear();
    EXPECT_TRUE(datto.remove("/dev/sdb1"));
    EXPECT_EQ(state.calls_of("dbdctl").size(), 1u);

    state.put("datto-info", R"({"devices":[{"minor":7,"block_device":"/dev/sdb1"}]})");
    // Destroy exits 1 on a busy device, so remove returns false and logs the command and its
    // output.
    state.exit_status("dbdctl", 1);
    state.put("dbdctl.out", "error: Device or resource busy\n");
    log.clear();
    EXPECT_FALSE(datto.remove("/dev/sdb1"));
    EXPECT_EQ(log.entries(), (std::vector<std::string>{std::string("Error: ") + kDattoRemoveSig +
                                                           ": command: dbdctl destroy 7",
                                                       "Error: error: Device or resource busy"}));
}
