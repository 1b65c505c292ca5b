#include "os_snapshot/os_snapshot_parse.h"

#include <sstream>

#include <gtest/gtest.h>

using namespace tq_os_snapshot;

namespace {

struct DattoCase {
    const char* name;
    const char* text;
    bool ok;
    const char* error;  // exact, or the prefix for a parse failure
    bool has_devices;
    std::vector<std::pair<std::string, std::string>> devices;  // block_device, minor
};

} // namespace

// Guards against misreading the dattobd status file: wrong shapes must be
// refused with their exact reason, numbers and strings read alike.
TEST(ParseDattoInfo, CaseTable)
{
    const std::vector<DattoCase> cases = {
        {"empty devices", R"({"version":"0.10.16","devices":[]})", true, "", true, {}},
        {"two devices, number and string minors",
         R"({"version":"0.10.16","devices":[{"minor":0,"block_device":"/dev/sda1","state":3},)"
         R"({"minor":"3","block_device":"/dev/vg0/data","cow_file":"/.x"}]})",
         true, "", true, {{"/dev/sda1", "0"}, {"/dev/vg0/data", "3"}}},
        {"no devices key", R"({"version":"0.10.16"})", true, "", false, {}},
        {"not json", "cat: oops", false, "json parsing failed: ", false, {}},
        {"array at the top", "[1,2]", false, "json value is not an object", false, {}},
        {"empty object", "{}", false, "json object value is empty", false, {}},
        {"devices not an array", R"({"devices":{"minor":1}})", false, "json value is not an array", false, {}},
        {"element not an object", R"({"devices":[1]})", false, "json value is not an object", false, {}},
        {"element empty", R"({"devices":[{}]})", false, "json object value is empty", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        bool has_devices = false;
        std::vector<datto_device> devices;
        std::string error;
        ASSERT_EQ(parse_datto_info(c.text, has_devices, devices, error), c.ok);
        if (!c.ok) {
            if (std::string(c.error) == "json parsing failed: ") {
                EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
                EXPECT_GT(error.size(), std::string(c.error).size());
            } else {
                EXPECT_EQ(error, c.error);
            }
            continue;
        }
        EXPECT_EQ(has_devices, c.has_devices);
        ASSERT_EQ(devices.size(), c.devices.size());
        for (std::size_t i = 0; i < devices.size(); ++i) {
            EXPECT_EQ(devices[i].block_device, c.devices[i].first);
            EXPECT_EQ(devices[i].minor, c.devices[i].second);
            EXPECT_TRUE(devices[i].has_minor);
        }
    }
}

// Recorded from lsblk 2.38 on a loop device (util-linux prints numbers bare
// with -b and null for a missing value).
constexpr const char* kLsblkLoop = R"({
   "blockdevices": [
      {
         "name": "loop0",
         "maj:min": "7:0",
         "rm": false,
         "size": 16777216,
         "ro": false,
         "type": "loop",
         "mountpoints": [
             "/tmp/x11m"
         ]
      }
   ]
})";

constexpr const char* kLsblkFsMulti = R"({
   "blockdevices": [
      {
         "name": "vda",
         "fstype": "ext4",
         "fsver": "1.0",
         "label": null,
         "uuid": "0b7b5a52-4a5e-4a77-9f7a-2a4b0f0b9f11",
         "fsavail": 13222912,
         "fsuse%": "0%",
         "mountpoints": [
             "/run/netns", "/", null
         ]
      },{
         "name": "vdb",
         "fstype": "xfs"
      }
   ]
})";

// Guards against reading the wrong device, losing mount points or their JSON
// form (quotes kept, null as the text null), or mixing up missing fields.
TEST(ParseLsblkJson, ReadsFirstElementOnly)
{
    lsblk_element e;
    std::string error;
    ASSERT_TRUE(parse_lsblk_json(kLsblkLoop, e, error)) << error;
    EXPECT_TRUE(e.found);
    EXPECT_EQ(e.values["name"], "loop0");
    EXPECT_EQ(e.values["size"], "16777216");
    EXPECT_EQ(e.values["ro"], "false");
    EXPECT_EQ(e.values["type"], "loop");
    EXPECT_EQ(e.values.count("fstype"), 0u);

    ASSERT_TRUE(parse_lsblk_json(kLsblkFsMulti, e, error)) << error;
    EXPECT_EQ(e.values["fstype"], "ext4");
    EXPECT_EQ(e.values["label"], "null");
    EXPECT_EQ(e.values["fsavail"], "13222912");
    const std::vector<std::string> mounts = {"\"/run/netns\"", "\"/\"", "null"};
    EXPECT_EQ(e.arrays["mountpoints"], mounts);
}

// Guards against accepting a listing lsblk did not give, and against
// treating a missing "blockdevices" as an error.
TEST(ParseLsblkJson, RefusedShapes)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"[]", "json value is not an object"},
        {"{}", "json object value is empty"},
        {R"({"blockdevices":{}})", "json value is not an array"},
        {R"({"blockdevices":[]})", "array is empty"},
        {R"({"blockdevices":["sda"]})", "json value is not an object"},
        {R"({"blockdevices":[{}]})", "json object value is empty"},
    };
    for (const auto& c : cases) {
        lsblk_element e;
        std::string error;
        EXPECT_FALSE(parse_lsblk_json(c.first, e, error)) << c.first;
        EXPECT_EQ(error, c.second) << c.first;
    }
    lsblk_element e;
    std::string error;
    EXPECT_FALSE(parse_lsblk_json("lsblk: /dev/nope: not a block device", e, error));
    EXPECT_EQ(error.rfind("json parsing failed: ", 0), 0u);

    ASSERT_TRUE(parse_lsblk_json(R"({"other":[1]})", e, error));
    EXPECT_FALSE(e.found);
}

// Guards against sizes read from partial or signed text ("12abc", "-1").
TEST(ParseNumbers, WholeTextOnly)
{
    uintmax_t u = 7;
    EXPECT_TRUE(parse_uintmax("1073741824", u));
    EXPECT_EQ(u, 1073741824u);
    for (const char* bad : {"", "null", "12abc", "-1", " 5", "+5", "99999999999999999999999"}) {
        u = 7;
        EXPECT_FALSE(parse_uintmax(bad, u)) << bad;
        EXPECT_EQ(u, 7u);
    }
    int i = 0;
    EXPECT_TRUE(parse_int("4", i));
    EXPECT_EQ(i, 4);
    EXPECT_FALSE(parse_int("x", i));
    EXPECT_FALSE(parse_int("3x", i));
}

// Guards against the rounding rule of the snapshot size: half a block rounds
// up, less than half gives zero.
TEST(SnapshotSize, RoundsToWholeBlocks)
{
    struct Case {
        int percent;
        uintmax_t device;
        uintmax_t expected;
    };
    const std::vector<Case> cases = {
        {10, 5 * 512, 512},           // a tenth is exactly half a block
        {10, 2550, 0},                // a tenth is under half a block
        {10, 0, 0},
        {10, 10737418240ULL, 1073741824ULL},
        {10, 16777216, 1677824},      // 1677721.6 -> 3277 blocks
        {100, 1000, 1024},
        {25, 4096, 1024},
        {1, 51200, 512},
    };
    for (const auto& c : cases)
        EXPECT_EQ(snapshot_size_for(c.percent, c.device), c.expected) << c.percent << "% of " << c.device;
}

// Guards against missing a mount point with a blank (the kernel writes
// \040) and against taking a later line for the same directory.
TEST(ProcMounts, FindsFirstMatchingLine)
{
    std::istringstream mounts(
        "proc /proc proc rw,nosuid 0 0\n"
        "/dev/sdb1 /mnt/my\\040data ext4 rw 0 0\n"
        "/dev/sdc1 /mnt/data xfs rw 0 0\n"
        "/dev/sdd1 /mnt/data xfs rw 0 0\n");
    std::string device;
    EXPECT_EQ(escape_mount_point("/mnt/my data"), "/mnt/my\\040data");
    EXPECT_EQ(escape_mount_point("/a\tb\\c\nd"), "/a\\011b\\134c\\012d");
    ASSERT_TRUE(find_mounted_device(mounts, escape_mount_point("/mnt/my data"), device));
    EXPECT_EQ(device, "/dev/sdb1");
    mounts.clear();
    mounts.seekg(0);
    ASSERT_TRUE(find_mounted_device(mounts, "/mnt/data", device));
    EXPECT_EQ(device, "/dev/sdc1");
    mounts.clear();
    mounts.seekg(0);
    device = "kept";
    EXPECT_FALSE(find_mounted_device(mounts, "/mnt", device));
    EXPECT_EQ(device, "kept");
}

// Guards against a task id that would escape its folder or split a command
// line when it becomes part of a snapshot, file or folder name.
TEST(TaskId, OnlyPlainNames)
{
    for (const char* ok : {"42", "task-7.a_b", "0f2c"})
        EXPECT_TRUE(is_valid_task_id(ok)) << ok;
    for (const char* bad : {"", ".", "..", "a/b", "x; rm -rf ~", "a b", "a\tb", "a\nb"})
        EXPECT_FALSE(is_valid_task_id(bad)) << bad;
}
