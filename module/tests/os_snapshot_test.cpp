// The framework's OS-snapshot members, called directly on a small module.
// Real stat, realpath, lsblk, /proc/mounts, mount and umount work on the loop
// devices of standin/enter; LVM, dattobd and, where a row needs another
// device type, lsblk are stand-ins.

#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "module/tests/module_test_support.h"
#include "module/tq_modules_common.h"
#include "os_snapshot/tests/test_support.h"

namespace fs = boost::filesystem;
using foundation_test::LogCapture;
using foundation_test::read_file;
using foundation_test::write_file;
using os_snapshot_test::StandinState;

namespace {

constexpr const char* kSigMountpoint = "std::__cxx11::string TqModuleUniversal::get_mountpoint(const string&) const";
constexpr const char* kSigInfo =
    "bool TqModuleUniversal::get_block_device_info(const string&, TqModuleUniversal::block_device_info&) const";
constexpr const char* kSigCreate =
    "bool TqModuleUniversal::create_OS_snapshot(std::__cxx11::string&, bool, std::__cxx11::string&, "
    "std::__cxx11::string&)";
constexpr const char* kSigMount =
    "bool TqModuleUniversal::mount_OS_snapshot(const string&, std::__cxx11::string&, const string&) const";
constexpr const char* kSigUmount = "bool TqModuleUniversal::umount_OS_snapshot() const";
constexpr const char* kSigMountMultiple =
    "bool TqModuleUniversal::mount_OS_snapshot_multiple(const string&, std::__cxx11::string&, const string&) const";

std::string env(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

class TestModule : public module_test::TrivialModule {
public:
    explicit TestModule(const TqModuleOptions& options) : TrivialModule(options) {}

    void settings(const std::string& type, int percent = 10)
    {
        use_snapshot = true;
        snapshot_type = type;
        snapshot_size = percent;
    }
    void not_used() { use_snapshot = false; }
    void scripts(const std::string& before, const std::string& after, const std::string& error)
    {
        script_before_snapshot_ = before;
        script_after_snapshot_ = after;
        script_error_snapshot_ = error;
    }
    bool incomplete() const { return completeness_not_guaranteed; }
    Snapshot* held() const { return os_snapshot.get(); }
    const std::vector<OsSnapshot>& held_multiple() const { return os_snapshots; }

};

class ModuleOsSnapshotTest : public testing::Test {
protected:
    void SetUp() override
    {
        options.resource = "/data/db";
        options.tmp_operation_directory = op_dir;
        options.task_id = "42";
        fs::create_directories("/opt/telvinor/scripts");
    }
    void TearDown() override
    {
        // Anything a failing test left mounted below the operation folder.
        for (const auto& dir : {op_dir + "/42", op_dir + "/second", op_dir + "/my data"})
            umount2(dir.c_str(), MNT_DETACH);
        boost::system::error_code ec;
        for (const char* name : {"before.sh", "after.sh", "error.sh"})
            fs::remove(std::string("/opt/telvinor/scripts/") + name, ec);
    }

    bool loop_devices() const { return !env("TQ_TEST_ORIGIN_DEV").empty() && !env("TQ_TEST_SNAP_DEV").empty(); }

    // A script that records its argument and exits with status.
    std::string script(const std::string& name, int status) const
    {
        const std::string path = "/opt/telvinor/scripts/" + name;
        write_file(path, "#!/bin/sh\necho \"" + name + " $1\" >>\"$STANDIN_STATE/scripts.log\"\nexit " +
                             std::to_string(status) + "\n");
        chmod(path.c_str(), 0755);
        return path;
    }
    std::string scripts_run() const { return read_file(state.dir() + "/scripts.log"); }

    // lsblk answers for an LVM volume of the given size and file system.
    void lvm_volume(uintmax_t size, const std::string& fstype = "ext4") const { lvm_volume_in(state, size, fstype); }
    static void lvm_volume_in(const StandinState& state, uintmax_t size, const std::string& fstype = "ext4")
    {
        state.put("lsblk-bJ.json", R"({"blockdevices":[{"name":"vg0-data","maj:min":"254:1","rm":false,"size":)" +
                                       std::to_string(size) +
                                       R"(,"ro":false,"type":"lvm","mountpoints":["/data"]}]})");
        state.put("lsblk-bfJ.json", R"({"blockdevices":[{"name":"vg0-data","fstype":")" + fstype +
                                        R"(","fsver":"1.0","label":null,"uuid":"u-1","fsavail":1024,)"
                                        R"("fsuse%":"1%","mountpoints":["/data"]}]})");
    }

    LogCapture log;
    StandinState state;
    TqModuleOptions options;
    foundation_test::ScratchDir op_scratch{"os_snapshot_op"};
    std::string op_dir = op_scratch.path();
};

} // namespace

// Guards against a wrong mount point for a path, and a failed stat read as
// a mount point.
TEST_F(ModuleOsSnapshotTest, GetMountpoint)
{
    TestModule module(options);
    if (loop_devices()) {
        EXPECT_EQ(module.get_mountpoint(env("TQ_TEST_ORIGIN_MNT") + "/marker"), env("TQ_TEST_ORIGIN_MNT"));
    }
    EXPECT_EQ(module.get_mountpoint("/proc/self/status"), "/proc");
    EXPECT_TRUE(log.entries().empty());

    EXPECT_EQ(module.get_mountpoint("/nonexistent/it's here"), "");
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], std::string("Error: ") + kSigMountpoint +
                              ": command: stat -c %m -- '/nonexistent/it'\\''s here'");
    EXPECT_NE(entries[1].find("/nonexistent/it's here"), std::string::npos) << entries[1];
}

// Guards against missing a mount point with a blank, taking a later line
// for the same directory, and returning a link instead of the device.
TEST_F(ModuleOsSnapshotTest, GetBlockDevice)
{
    TestModule module(options);
    const std::string spaced = op_dir + "/my data";
    fs::create_directories(spaced);
    ASSERT_EQ(mount("tq_first", spaced.c_str(), "tmpfs", 0, nullptr), 0);
    ASSERT_EQ(mount("tq_second", spaced.c_str(), "tmpfs", 0, nullptr), 0);
    EXPECT_EQ(module.get_block_device(spaced, false), "tq_first");
    umount2(spaced.c_str(), MNT_DETACH);
    umount2(spaced.c_str(), MNT_DETACH);

    if (loop_devices()) {
        EXPECT_EQ(module.get_block_device(env("TQ_TEST_ORIGIN_MNT"), true), env("TQ_TEST_ORIGIN_DEV"));
        // A link to the device, as /dev/mapper and /dev/datto names are.
        const std::string dir = op_dir + "/42";
        fs::create_directories(dir);
        ASSERT_EQ(symlink(env("TQ_TEST_SNAP_DEV").c_str(), "/dev/tq_link"), 0);
        ASSERT_EQ(mount("/dev/tq_link", dir.c_str(), "ext4", MS_RDONLY, "norecovery"), 0);
        EXPECT_EQ(module.get_block_device(dir, true), env("TQ_TEST_SNAP_DEV"));
        umount2(dir.c_str(), MNT_DETACH);
        unlink("/dev/tq_link");
    }
    EXPECT_TRUE(log.entries().empty());

    EXPECT_EQ(module.get_block_device("/mnt/no such", true), "");
    EXPECT_EQ(log.entries(), std::vector<std::string>{"Error: Mount point /mnt/no such not found in '/proc/mounts'"});
}

// Guards against misreading lsblk: the real tool on a loop device, and
// recorded outputs with several mount points, null values and bad sizes.
TEST_F(ModuleOsSnapshotTest, GetBlockDeviceInfo)
{
    TestModule module(options);
    if (loop_devices()) {
        TqModuleUniversal::block_device_info info;
        ASSERT_TRUE(module.get_block_device_info(env("TQ_TEST_ORIGIN_DEV"), info));
        EXPECT_EQ("/dev/" + info.name, env("TQ_TEST_ORIGIN_DEV"));
        EXPECT_EQ(info.size, 32u * 1024 * 1024);
        EXPECT_EQ(info.type, "loop");
        EXPECT_FALSE(info.ro);
        EXPECT_EQ(info.mountpoints, std::vector<std::string>{"\"" + env("TQ_TEST_ORIGIN_MNT") + "\""});
        EXPECT_EQ(state.calls_of("lsblk"),
                  (std::vector<std::string>{"lsblk <-bJ> <" + env("TQ_TEST_ORIGIN_DEV") + ">",
                                            "lsblk <-bfJ> <" + env("TQ_TEST_ORIGIN_DEV") + ">"}));
    }

    log.clear();
    state.put("lsblk-bJ.json", R"({"blockdevices":[{"name":"sdb1","size":21474836480,"ro":true,"type":"part"}]})");
    state.put("lsblk-bfJ.json", R"({"blockdevices":[{"name":"sdb1","fstype":"xfs","fsver":null,"label":"data",)"
                                R"("uuid":"9f1e","fsavail":null,"mountpoints":["/mnt/a b",null,"/srv"]}]})");
    TqModuleUniversal::block_device_info info;
    ASSERT_TRUE(module.get_block_device_info("/dev/sdb1", info));
    EXPECT_EQ(info.name, "sdb1");
    EXPECT_EQ(info.size, 21474836480ULL);
    EXPECT_TRUE(info.ro);
    EXPECT_EQ(info.type, "part");
    EXPECT_EQ(info.fstype, "xfs");
    EXPECT_EQ(info.fsver, "null");
    EXPECT_EQ(info.label, "data");
    EXPECT_EQ(info.uuid, "9f1e");
    EXPECT_EQ(info.fsavail, 0u);
    EXPECT_EQ(info.mountpoints, (std::vector<std::string>{"\"/mnt/a b\"", "null", "\"/srv\""}));
    EXPECT_EQ(log.entries(), std::vector<std::string>{std::string("Error: ") + kSigInfo +
                                                      ": can't convert null to uintmax_t"});

    struct Case {
        const char* name;
        const char* first;   // lsblk -bJ output
        int status;          // lsblk's exit status
        std::vector<std::string> messages;
    };
    const std::vector<Case> cases = {
        {"size not a number", R"({"blockdevices":[{"name":"sdb1","size":"12G","type":"part"}]})", 0,
         {std::string("Error: ") + kSigInfo + ": can't convert 12G to uintmax_t"}},
        {"empty list", R"({"blockdevices":[]})", 0, {std::string("Error: ") + kSigInfo + ": array is empty"}},
        {"lsblk fails", "lsblk: /dev/sdb1: not a block device", 32,
         {std::string("Error: ") + kSigInfo + ": command: lsblk -bJ '/dev/sdb1'",
          "Error: lsblk: /dev/sdb1: not a block device"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        state.put("lsblk-bJ.json", c.first);
        state.exit_status("lsblk", c.status);
        TqModuleUniversal::block_device_info other;
        EXPECT_FALSE(module.get_block_device_info("/dev/sdb1", other));
        EXPECT_EQ(log.entries(), c.messages);
    }
}

// Guards against the size rule as the module applies its snapshot_size.
TEST_F(ModuleOsSnapshotTest, CalculateSize)
{
    TestModule module(options);
    module.settings("lvm", 10);
    EXPECT_EQ(module.calculate_OS_snapshot_size(5 * 512), 512u);
    EXPECT_EQ(module.calculate_OS_snapshot_size(2550), 0u);
    module.settings("lvm", 50);
    EXPECT_EQ(module.calculate_OS_snapshot_size(1 << 20), 1u << 19);
}

// Guards against snapshot work when the parameters do not ask for it.
TEST_F(ModuleOsSnapshotTest, NotUsed)
{
    TestModule module(options);
    std::string device, mount_dir, mountpoint;
    EXPECT_FALSE(module.create_OS_snapshot(device, true, mount_dir, mountpoint));
    EXPECT_FALSE(module.create_OS_snapshot_multiple("/data", device, true, mount_dir, mountpoint));
    EXPECT_EQ(log.entries(),
              (std::vector<std::string>{"Info: Snapshots are not used ", "Info: Snapshots are not used "}));
    EXPECT_FALSE(module.incomplete());
    EXPECT_TRUE(module.remove_OS_snapshot());
    EXPECT_TRUE(module.remove_all_OS_snapshots());
    EXPECT_TRUE(state.calls().empty());
}

// The whole single form on real devices: dattobd (stand-in) snapshots the
// loop device under the resource, the snapshot is mounted read-only in the
// operation folder, then unmounted, the folder removed and the snapshot
// destroyed. Guards against any step of that road going astray.
TEST_F(ModuleOsSnapshotTest, DattobdRoadOnLoopDevices)
{
    if (!loop_devices())
        GTEST_SKIP() << "no loop devices";
    const std::string origin = env("TQ_TEST_ORIGIN_DEV");
    const std::string mnt = env("TQ_TEST_ORIGIN_MNT");
    options.resource = mnt + "/marker";
    TestModule module(options);
    module.settings("dattobd");
    module.scripts(script("before.sh", 0), script("after.sh", 0), script("error.sh", 0));
    state.put("dattobd.loaded", "");
    state.put("datto-info", R"({"version":"0.10.16","devices":[]})");

    std::string device, mount_dir = "ignored", mountpoint = "ignored";
    ASSERT_TRUE(module.create_OS_snapshot(device, true, mount_dir, mountpoint));
    EXPECT_EQ(device, "/dev/datto0");
    EXPECT_EQ(mount_dir, op_dir + "/42");
    EXPECT_EQ(mountpoint, mnt);
    EXPECT_FALSE(module.incomplete());
    // The snapshot's own file system is what is mounted, read-only.
    EXPECT_TRUE(fs::exists(mount_dir + "/snapshot_marker"));
    EXPECT_NE(read_file("/proc/mounts").find(mount_dir + " ext4 ro,"), std::string::npos);
    EXPECT_EQ(scripts_run(), "before.sh before\nafter.sh after\n");
    EXPECT_EQ(state.calls_of("dbdctl"),
              std::vector<std::string>{"dbdctl <setup-snapshot> <-f> <3> <" + origin + "> <" + mnt +
                                       "/.telvinor_dattobd_42> <0>"});
    const std::vector<std::string> expected_head = {
        "Info: Resource mountpoint: " + mnt,
        "Info: Resource is located at the block device: " + origin,
        "Info: Block device " + origin + ", name: " + origin.substr(5) + ", size: 33554432 bytes",
        "Info: Expected OS snapshot size: 3355648 bytes",
        "Info: Try to use snapshot to make a backup: dattobd",
        "Info: Free dattobd minor to create a snapshot: 0",
        "Info: Run script '/opt/telvinor/scripts/before.sh' before snapshot creation",
    };
    const auto entries = log.entries();
    ASSERT_GE(entries.size(), expected_head.size());
    EXPECT_EQ(std::vector<std::string>(entries.begin(), entries.begin() + expected_head.size()), expected_head);
    EXPECT_TRUE(log.contains("Info: Dattobd snapshot was created: /dev/datto0"));
    EXPECT_TRUE(log.contains("Info: Mount: " + op_dir + "/42, block device: /dev/datto0"));
    EXPECT_TRUE(log.contains("Info: Run script '/opt/telvinor/scripts/after.sh' after snapshot creation"));

    log.clear();
    state.put("datto-info", R"({"devices":[{"minor":0,"block_device":")" + origin + R"("}]})");
    EXPECT_TRUE(module.remove_OS_snapshot());
    EXPECT_FALSE(fs::exists(op_dir + "/42"));
    EXPECT_EQ(state.calls_of("dbdctl").back(), "dbdctl <destroy> <0>");
    EXPECT_EQ(log.entries(),
              (std::vector<std::string>{"Info: Unmount successful: " + op_dir + "/42, block device: " +
                                            env("TQ_TEST_SNAP_DEV") + "; remove obsoleted: " + op_dir + "/42",
                                        "Info: Dattobd snapshot was destroyed: /dev/datto0"}));
    EXPECT_TRUE(fs::exists(mnt + "/marker"));
}

// Guards against an LVM snapshot of a given device: the caller's mount
// point is used as it is (also empty), nothing is mounted.
TEST_F(ModuleOsSnapshotTest, LvmGivenDeviceWithoutMount)
{
    lvm_volume(10737418240ULL);
    for (const std::string given_mountpoint : {"/data", ""}) {
        SCOPED_TRACE(given_mountpoint);
        TestModule module(options);
        module.settings("lvm");
        std::string device = "/dev/mapper/vg0-data", mount_dir, mountpoint = given_mountpoint;
        ASSERT_TRUE(module.create_OS_snapshot(device, false, mount_dir, mountpoint));
        EXPECT_EQ(device, "/dev/mapper/vg0-data--tq--snap--42");
        EXPECT_EQ(mountpoint, given_mountpoint);
        EXPECT_EQ(mount_dir, "");
        EXPECT_FALSE(module.incomplete());
        EXPECT_TRUE(log.contains("Info: Resource mountpoint: " + given_mountpoint));
        EXPECT_TRUE(state.calls_of("stat").empty());
        EXPECT_EQ(state.calls_of("lvcreate").back(),
                  "lvcreate <--size=1073741824B> <--snapshot> <--name> </dev/mapper/vg0-data--tq--snap--42> "
                  "</dev/mapper/vg0-data>");
        EXPECT_TRUE(module.remove_OS_snapshot());
        EXPECT_EQ(state.calls_of("lvremove").back(), "lvremove <-y> </dev/mapper/vg0-data--tq--snap--42>");
        log.clear();
    }
}

// Guards against the mount options (xfs needs nouuid) and against a failed
// mount looking like success. The snapshot device is the ext4 loop device,
// so the xfs options make mount fail; the snapshot stays held for removal.
TEST_F(ModuleOsSnapshotTest, MountOptionsAndMountFailure)
{
    if (!loop_devices())
        GTEST_SKIP() << "no loop devices";
    struct Case {
        const char* fstype;
        bool mounts;
    };
    for (const Case c : {Case{"xfs", false}, Case{"ext4", true}}) {
        SCOPED_TRACE(c.fstype);
        log.clear();
        lvm_volume(10737418240ULL, c.fstype);
        TestModule module(options);
        module.settings("lvm");
        std::string device = "/dev/mapper/vg0-data", mount_dir, mountpoint = "/data";
        EXPECT_EQ(module.create_OS_snapshot(device, true, mount_dir, mountpoint), c.mounts);
        EXPECT_EQ(module.incomplete(), !c.mounts);
        EXPECT_NE(module.held(), nullptr);
        EXPECT_EQ(mount_dir, op_dir + "/42");
        if (c.mounts) {
            EXPECT_TRUE(fs::exists(mount_dir + "/snapshot_marker"));
            EXPECT_TRUE(log.contains("Info: Mount: " + op_dir + "/42, block device: /dev/mapper/vg0-data--tq--snap--42"));
        } else {
            EXPECT_TRUE(log.contains(std::string("Error: ") + kSigMount +
                                     ": command: mount -o ro,norecovery,nouuid /dev/mapper/vg0-data--tq--snap--42 " +
                                     op_dir + "/42"))
                << testing::PrintToString(log.entries());
        }
        EXPECT_TRUE(state.calls_of("lvremove").empty());
        EXPECT_TRUE(module.remove_OS_snapshot());
        EXPECT_FALSE(fs::exists(op_dir + "/42/snapshot_marker"));
        EXPECT_EQ(state.calls_of("lvremove").size(), 1u);
        std::remove((state.dir() + "/calls.log").c_str());
    }
}

// Guards against the before, after and error scripts running at the wrong
// time, or their failures being ignored (table of the script rows).
TEST_F(ModuleOsSnapshotTest, ScriptRows)
{
    struct Case {
        const char* name;
        int before, after, error;  // script exit statuses; -1: no such script
        int lvcreate;              // lvcreate's exit status
        bool result;
        const char* scripts_run;
        bool lvcreate_called;
        bool held;
    };
    const std::vector<Case> cases = {
        {"all succeed", 0, 0, 0, 0, true, "before.sh before\nafter.sh after\n", true, true},
        {"before fails", 3, 0, 0, 0, false, "before.sh before\n", false, true},
        {"create fails", 0, 0, 0, 5, false, "before.sh before\nerror.sh error\n", true, false},
        {"create fails, error script fails too", -1, -1, 4, 5, false, "error.sh error\n", true, false},
        {"after fails", 0, 2, 0, 0, false, "before.sh before\nafter.sh after\n", true, true},
        {"no scripts", -1, -1, -1, 0, true, "", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinState fresh;
        lvm_volume_in(fresh, 10737418240ULL);
        fresh.exit_status("lvcreate", c.lvcreate);
        TestModule module(options);
        module.settings("lvm");
        module.scripts(c.before < 0 ? "" : script("before.sh", c.before), c.after < 0 ? "" : script("after.sh", c.after),
                       c.error < 0 ? "" : script("error.sh", c.error));
        std::string device = "/dev/mapper/vg0-data", mount_dir, mountpoint = "/data";
        EXPECT_EQ(module.create_OS_snapshot(device, false, mount_dir, mountpoint), c.result);
        EXPECT_EQ(module.incomplete(), !c.result);
        EXPECT_EQ(read_file(fresh.dir() + "/scripts.log"), c.scripts_run);
        EXPECT_EQ(fresh.calls_of("lvcreate").size(), c.lvcreate_called ? 1u : 0u);
        EXPECT_EQ(module.held() != nullptr, c.held);
        // A snapshot made before a failing after-script stays made (removed later).
        EXPECT_TRUE(fresh.calls_of("lvremove").empty());
    }
}

// Guards against creating a snapshot of zero bytes, and against a task id
// that would escape the operation folder or split a command line.
TEST_F(ModuleOsSnapshotTest, Refusals)
{
    lvm_volume(2550);
    TestModule module(options);
    module.settings("lvm");
    std::string device = "/dev/mapper/vg0-data", mount_dir, mountpoint = "/data";
    EXPECT_FALSE(module.create_OS_snapshot(device, false, mount_dir, mountpoint));
    EXPECT_TRUE(log.contains(std::string("Error: ") + kSigCreate + ": unable to create a snapshot with a size of zero"));
    EXPECT_TRUE(state.calls_of("lvcreate").empty());
    EXPECT_TRUE(module.incomplete());

    for (const char* task : {"x; rm -rf ~", "..", ""}) {
        log.clear();
        options.task_id = task;
        TestModule hostile(options);
        hostile.settings("lvm");
        EXPECT_FALSE(hostile.create_OS_snapshot(device, true, mount_dir, mountpoint));
        EXPECT_EQ(log.entries(), std::vector<std::string>{std::string("Error: ") + kSigCreate +
                                                          ": wrong task id for a snapshot name: '" + task + "'"});
        EXPECT_FALSE(hostile.umount_OS_snapshot());
        std::string dir;
        EXPECT_FALSE(hostile.mount_OS_snapshot("/dev/sdb1", dir, "-o ro"));
    }
    EXPECT_TRUE(fs::exists(op_dir));
    EXPECT_TRUE(state.calls_of("lvcreate").empty());
}

// Guards against the unmount rows: no folder and nothing mounted are
// silent successes; a failing umount keeps the folder; the folder is never
// removed while something is still mounted there.
TEST_F(ModuleOsSnapshotTest, UmountRows)
{
    TestModule module(options);
    const std::string dir = op_dir + "/42";
    EXPECT_TRUE(module.umount_OS_snapshot());
    EXPECT_TRUE(log.entries().empty());

    fs::create_directories(dir);
    EXPECT_TRUE(module.umount_OS_snapshot());
    EXPECT_EQ(log.entries(), std::vector<std::string>{"Error: Mount point " + dir + " not found in '/proc/mounts'"});
    EXPECT_TRUE(state.calls_of("umount").empty());

    // A tmpfs has no device to unmount by: umount fails, the folder stays.
    log.clear();
    ASSERT_EQ(mount("tq_tmp", dir.c_str(), "tmpfs", 0, nullptr), 0);
    write_file(dir + "/keep", "x");
    EXPECT_FALSE(module.umount_OS_snapshot());
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 1u);
    // An absolute path, quoted when it needs it (the working folder's path).
    const std::string umount_head = std::string("Error: ") + kSigUmount + ": command: umount -lf ";
    EXPECT_EQ(entries[0].rfind(umount_head, 0), 0u) << entries[0];
    EXPECT_TRUE(entries[0].compare(umount_head.size(), 1, "/") == 0 ||
                entries[0].compare(umount_head.size(), 2, "'/") == 0)
        << entries[0];
    EXPECT_NE(entries[0].find("; result: "), std::string::npos);
    EXPECT_TRUE(fs::exists(dir + "/keep"));
    umount2(dir.c_str(), MNT_DETACH);

    if (!loop_devices())
        return;
    // The same device mounted again elsewhere later: umount by device takes
    // that later mount, and the folder must survive with its contents.
    const std::string snap = env("TQ_TEST_SNAP_DEV");
    const std::string other = op_dir + "/second";
    fs::create_directories(other);
    ASSERT_EQ(mount(snap.c_str(), dir.c_str(), "ext4", MS_RDONLY, "norecovery"), 0);
    ASSERT_EQ(mount(snap.c_str(), other.c_str(), "ext4", MS_RDONLY, "norecovery"), 0);
    log.clear();
    EXPECT_FALSE(module.umount_OS_snapshot());
    EXPECT_EQ(log.entries(), std::vector<std::string>{std::string("Error: ") + kSigUmount + ": " + dir +
                                                      " is still a mount point, it is not removed"});
    EXPECT_TRUE(fs::exists(dir + "/snapshot_marker"));
    umount2(dir.c_str(), MNT_DETACH);

    // And the plain case: unmounted and removed.
    ASSERT_EQ(mount(snap.c_str(), dir.c_str(), "ext4", MS_RDONLY, "norecovery"), 0);
    log.clear();
    EXPECT_TRUE(module.umount_OS_snapshot_multiple(dir));
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(log.entries(), std::vector<std::string>{"Info: Unmount successful: " + dir + ", block device: " + snap +
                                                      "; remove obsoleted: " + dir});
}

// Guards against the two mount forms' folder rules: the single form mounts
// into an existing folder, the multiple form refuses one; a folder that
// cannot be made is a failure, not an exception.
TEST_F(ModuleOsSnapshotTest, MountFolders)
{
    TestModule module(options);
    std::string dir = "replaced";
    fs::create_directories(op_dir + "/42");
    EXPECT_FALSE(module.mount_OS_snapshot("/dev/tq_none", dir, "-o ro"));
    EXPECT_EQ(dir, op_dir + "/42");
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], std::string("Error: ") + kSigMount + ": command: mount -o ro /dev/tq_none " + op_dir + "/42");

    // A device name with a blank stays one word of the mount command.
    log.clear();
    EXPECT_FALSE(module.mount_OS_snapshot("/dev/tq none", dir, "-o ro"));
    ASSERT_FALSE(log.entries().empty());
    EXPECT_EQ(log.entries()[0],
              std::string("Error: ") + kSigMount + ": command: mount -o ro '/dev/tq none' " + op_dir + "/42");

    log.clear();
    std::string multi_dir;
    EXPECT_FALSE(module.mount_OS_snapshot_multiple("/dev/tq_none", multi_dir, "-o ro"));
    EXPECT_EQ(multi_dir, op_dir + "/42");
    EXPECT_EQ(log.entries(), std::vector<std::string>{std::string("Error: ") + kSigMountMultiple +
                                                      ": Create directory failed: " + op_dir + "/42"});

    log.clear();
    options.tmp_operation_directory = op_dir + "/missing";
    TestModule lost(options);
    EXPECT_FALSE(lost.mount_OS_snapshot("/dev/tq_none", dir, "-o ro"));
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].rfind(std::string("Error: ") + kSigMount + ": ", 0), 0u);
}

// Guards against the multiple form dropping a snapshot it made when its
// mount or after-script fails, and against remove_all stopping at the
// first failure.
TEST_F(ModuleOsSnapshotTest, MultipleForm)
{
    lvm_volume(10737418240ULL);
    TestModule module(options);
    module.settings("lvm");

    // Mount fails (the folder exists): the snapshot is removed again.
    fs::create_directories(op_dir + "/taken");
    std::string device = "/dev/mapper/vg0-data", mount_dir = op_dir + "/taken", mountpoint = "/data";
    EXPECT_FALSE(module.create_OS_snapshot_multiple("/data/db", device, true, mount_dir, mountpoint));
    EXPECT_TRUE(module.incomplete());
    EXPECT_TRUE(log.contains(std::string("Error: ") + kSigMountMultiple + ": Create directory failed: " + op_dir +
                             "/taken"));
    EXPECT_EQ(state.calls_of("lvremove"), std::vector<std::string>{"lvremove <-y> </dev/mapper/vg0-data--tq--snap--42>"});
    EXPECT_TRUE(module.held_multiple().empty());

    // After-script fails: removed again too.
    module.scripts("", script("after.sh", 1), "");
    device = "/dev/mapper/vg0-data";
    mount_dir.clear();
    EXPECT_FALSE(module.create_OS_snapshot_multiple("/data/db", device, false, mount_dir, mountpoint));
    EXPECT_EQ(state.calls_of("lvremove").size(), 2u);
    EXPECT_TRUE(module.held_multiple().empty());

    // Two good ones are recorded; remove_all tries both although the first fails.
    module.scripts("", "", "");
    device = "/dev/mapper/vg0-data";
    mountpoint = "/data";
    ASSERT_TRUE(module.create_OS_snapshot_multiple("/data/db", device, false, mount_dir, mountpoint));
    EXPECT_FALSE(module.incomplete());
    device = "/dev/mapper/vg0-data";
    ASSERT_TRUE(module.create_OS_snapshot_multiple("/data/db2", device, false, mount_dir, mountpoint));
    ASSERT_EQ(module.held_multiple().size(), 2u);
    EXPECT_EQ(module.held_multiple()[0].block_device, "/dev/mapper/vg0-data");

    state.exit_status("lvremove", 5);
    log.clear();
    EXPECT_FALSE(module.remove_all_OS_snapshots());
    EXPECT_EQ(state.calls_of("lvremove").size(), 4u);
    EXPECT_EQ(module.held_multiple().size(), 2u);
}

// Guards against a snapshot of the multiple form left mounted and made when
// the after-script fails after a real mount: it is unmounted, its folder
// removed and the snapshot removed.
TEST_F(ModuleOsSnapshotTest, MultipleFormAfterScriptFailsWhenMounted)
{
    if (!loop_devices())
        GTEST_SKIP() << "no loop devices";
    lvm_volume(10737418240ULL);
    TestModule module(options);
    module.settings("lvm");
    module.scripts("", script("after.sh", 1), "");
    std::string device = "/dev/mapper/vg0-data", mount_dir, mountpoint = "/data";
    EXPECT_FALSE(module.create_OS_snapshot_multiple("/data/db", device, true, mount_dir, mountpoint));
    EXPECT_EQ(mount_dir, op_dir + "/42");
    EXPECT_TRUE(log.contains("Info: Mount: " + op_dir + "/42, block device: /dev/mapper/vg0-data--tq--snap--42"));
    EXPECT_TRUE(log.contains("Info: Unmount successful: " + op_dir + "/42, block device: " + env("TQ_TEST_SNAP_DEV") +
                             "; remove obsoleted: " + op_dir + "/42"));
    EXPECT_FALSE(fs::exists(op_dir + "/42"));
    EXPECT_EQ(state.calls_of("lvremove"), std::vector<std::string>{"lvremove <-y> </dev/mapper/vg0-data--tq--snap--42>"});
    EXPECT_TRUE(module.held_multiple().empty());
    EXPECT_TRUE(module.incomplete());
}

// Guards against removing the wrong snapshot: remove_OS_snapshot looked the
// device up again from the resource, so a module whose resource names no
// folder (a database) and that gave the device itself had its dattobd
// snapshot reported removed while it stayed.
TEST_F(ModuleOsSnapshotTest, RemoveUsesTheDeviceSnapshotted)
{
    options.resource = "sales";
    TestModule module(options);
    module.settings("dattobd");
    state.put("dattobd.loaded", "");
    state.put("datto-info", R"({"devices":[{"minor":0,"block_device":"/dev/sdc1"}]})");
    state.put("lsblk-bJ.json", R"({"blockdevices":[{"name":"sdb1","size":21474836480,"ro":false,"type":"part"}]})");
    state.put("lsblk-bfJ.json", R"({"blockdevices":[{"name":"sdb1","fstype":"ext4","fsver":"1.0","label":null,)"
                                R"("uuid":"u-2","fsavail":1024,"mountpoints":["/data"]}]})");

    std::string device = "/dev/sdb1", mount_dir, mountpoint = "/data";
    ASSERT_TRUE(module.create_OS_snapshot(device, false, mount_dir, mountpoint));
    EXPECT_EQ(device, "/dev/datto1");

    // dattobd now lists both snapshots; only the one made of /dev/sdb1 goes.
    state.put("datto-info",
              R"({"devices":[{"minor":0,"block_device":"/dev/sdc1"},{"minor":1,"block_device":"/dev/sdb1"}]})");
    log.clear();
    EXPECT_TRUE(module.remove_OS_snapshot());
    EXPECT_EQ(state.calls_of("dbdctl").back(), "dbdctl <destroy> <1>");
    EXPECT_EQ(log.entries(), std::vector<std::string>{"Info: Dattobd snapshot was destroyed: /dev/datto1"});
}

// Guards against the multiple form recording a folder it did not mount: a
// later remove_all_OS_snapshots unmounted whatever the caller had mounted
// there and deleted the folder with its contents.
TEST_F(ModuleOsSnapshotTest, MultipleFormRecordsOnlyWhatItMounted)
{
    lvm_volume(10737418240ULL);
    TestModule module(options);
    module.settings("lvm");

    // The caller's own folder, with a file system mounted on it (named after
    // the folder, so that unmounting it by "device" works).
    const std::string mine = op_dir + "/second";
    fs::create_directories(mine);
    ASSERT_EQ(mount(mine.c_str(), mine.c_str(), "tmpfs", 0, nullptr), 0);
    write_file(mine + "/keep", "caller's data");

    std::string device = "/dev/mapper/vg0-data", mount_dir = mine, mountpoint = "/data";
    ASSERT_TRUE(module.create_OS_snapshot_multiple("/data/db", device, false, mount_dir, mountpoint));
    ASSERT_EQ(module.held_multiple().size(), 1u);
    EXPECT_EQ(module.held_multiple()[0].mount_dir, "");

    log.clear();
    EXPECT_TRUE(module.remove_all_OS_snapshots());
    EXPECT_EQ(read_file(mine + "/keep"), "caller's data");
    EXPECT_NE(read_file("/proc/mounts").find(" " + mine + " tmpfs "), std::string::npos);
    EXPECT_EQ(state.calls_of("lvremove"), std::vector<std::string>{"lvremove <-y> </dev/mapper/vg0-data--tq--snap--42>"});
    EXPECT_EQ(log.entries(), std::vector<std::string>{"Info: LVM snapshot was removed: /dev/mapper/vg0-data--tq--snap--42"});
}
