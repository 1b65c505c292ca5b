// The remote forms ("ssh root@" + host) against the root-login host sdw1 of
// the stand-in cluster. These tests run inside the cluster (the ctest entry
// OpennebulaRemote.InStandinCluster); elsewhere they are skipped.

#include <cstdlib>

#include "one_test_support.h"
#include "opennebula/opennebula.h"

using namespace tq_opennebula_common;
using namespace one_test;
using ::testing::Contains;
using ::testing::ElementsAre;

namespace {

bool in_cluster() { return getenv("TQ_STANDIN_HOST") != nullptr; }

// The commands sdw1's sshd ran for this scenario.
std::vector<std::string> remote_commands(const Scenario& sc)
{
    const char* state = getenv("TQ_STANDIN_STATE");
    if (state == nullptr) {
        ADD_FAILURE() << "TQ_STANDIN_STATE is not set";
        return {};
    }
    std::string lines;
    shell("grep -F -- " + sh_quote(sc.dir()) + " " + sh_quote(std::string(state) + "/log/remote.log"), &lines);
    return split_lines(lines);
}

// A chain top -> mid -> base in a folder whose name needs quoting (no blank:
// a blank cuts the backing file name); the folder.
std::string make_chain(const Scenario& sc)
{
    const std::string dir = sc.path("it's;(1)");
    EXPECT_EQ(shell("mkdir -p " + sh_quote(dir) + " && cd " + sh_quote(dir) +
                    " && qemu-img create -q -f qcow2 base.qcow2 2M && "
                    "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 mid.qcow2 && "
                    "qemu-img create -q -f qcow2 -b mid.qcow2 -F qcow2 top.qcow2"),
              0);
    return dir;
}

// The cluster's ctest entry sets TQ_ONE_REQUIRE_CLUSTER, so that a missing
// cluster fails there instead of skipping.
#define REQUIRE_CLUSTER()                                                                                        \
    if (!in_cluster()) {                                                                                         \
        if (getenv("TQ_ONE_REQUIRE_CLUSTER") != nullptr)                                                         \
            FAIL() << "not inside the stand-in cluster";                                                         \
        GTEST_SKIP() << "needs the stand-in cluster";                                                            \
    }


// Guards against remote links, folders and images probed on this machine or with broken quoting.
TEST(OpennebulaRemote, LinksFoldersAndImagesOnAnotherHost)
{
    REQUIRE_CLUSTER();
    Scenario sc;
    const std::string dir = make_chain(sc);
    ASSERT_EQ(shell("ln -s " + sh_quote(dir + "/top.qcow2") + " " + sh_quote(sc.path("disk.0"))), 0);

    std::string link;
    ASSERT_EQ(read_file_link(sc.path("disk.0"), link, "sdw1", true), 0);
    EXPECT_EQ(link, dir + "/top.qcow2");
    ASSERT_EQ(read_file_link(sc.path("disk.0"), link, "sdw1", false), 0);
    EXPECT_EQ(link, dir + "/top.qcow2");
    // readlink without -f fails on a file that is no link.
    clear_log();
    EXPECT_EQ(read_file_link(dir + "/top.qcow2", link, "sdw1", false), 1);
    EXPECT_THAT(log_lines(), ElementsAre("Error: int tq_opennebula_common::read_file_link(const string&, "
                                         "std::__cxx11::string&, const string&, bool): can't run readlink for " +
                                         dir + "/top.qcow2"));

    std::vector<std::string> chain;
    ASSERT_EQ(fill_backing_image_chain(sc.path("disk.0"), chain, true, "sdw1"), 0);
    EXPECT_THAT(chain, ElementsAre(dir + "/top.qcow2", dir + "/mid.qcow2", dir + "/base.qcow2"));
    std::uint64_t size = 0;
    ASSERT_EQ(get_image_virtual_size(dir + "/mid.qcow2", false, "sdw1", size), 0);
    EXPECT_EQ(size, 2u * 1048576u);

    // A remote qemu-img that cannot read the image ends the walk with an error.
    chain.clear();
    EXPECT_EQ(fill_backing_image_chain(sc.path("missing.qcow2"), chain, true, "sdw1"), 1);

    const auto commands = remote_commands(sc);
    EXPECT_THAT(commands, Contains("sdw1\t/bin/readlink -f " + sc.path("disk.0")));
    EXPECT_THAT(commands, Contains("sdw1\t/bin/readlink " + sc.path("disk.0")));
    EXPECT_THAT(commands,
                Contains("sdw1\t/usr/bin/qemu-img info --force-share " + sh_quote(dir + "/mid.qcow2") + " --output=json"));
    EXPECT_THAT(commands, Contains("sdw1\t/usr/bin/qemu-img info " + sh_quote(dir + "/mid.qcow2") + " --output=json"));
}

// Guards against the VM folder looked for on the wrong host.
TEST(OpennebulaRemote, VmFolderOnAnotherHost)
{
    REQUIRE_CLUSTER();
    Scenario sc;
    sc.answer("onevm show 42 -x", "<VM><ID>42</ID><DEPLOY_ID>one-42</DEPLOY_ID></VM>");
    sc.answer("onehost list -x", "<HOST_POOL><HOST><ID>5</ID><NAME>sdw1</NAME><VMS><ID>42</ID></VMS></HOST></HOST_POOL>");
    sc.answer("onedatastore list -x", "<DATASTORE_POOL><DATASTORE><ID>0</ID><TYPE>1</TYPE><BASE_PATH>" +
                                          sc.path("system//0") + "</BASE_PATH></DATASTORE></DATASTORE_POOL>");
    std::string path;
    EXPECT_EQ(get_real_vm_path("42", path), 1);
    ASSERT_EQ(shell("mkdir -p '" + sc.path("system/0/42") + "'"), 0);
    ASSERT_EQ(get_real_vm_path("42", path), 0);
    EXPECT_EQ(path, sc.path("system/0/42"));
    EXPECT_THAT(remote_commands(sc), ElementsAre("sdw1\ttest -d " + sc.path("system/0/42"),
                                                 "sdw1\ttest -d " + sc.path("system/0/42")));
}

// Guards against a live VM on another host asked through the local libvirt or read locally.
TEST(OpennebulaRemote, LiveVmOnAnotherHost)
{
    REQUIRE_CLUSTER();
    Scenario sc;
    const std::string dir = make_chain(sc);
    write_file(sc.path("lv-one-3"), "lv");
    ASSERT_EQ(shell("ln -s '" + sc.path("lv-one-3") + "' '" + sc.path("disk.3") + "'"), 0);
    const std::string disks =
        "<DISK><DISK_ID>0</DISK_ID><DISK_TYPE>FILE</DISK_TYPE><SOURCE>" + dir +
        "/base.qcow2</SOURCE><TARGET>vda</TARGET><TM_MAD>qcow2</TM_MAD><TYPE>FILE</TYPE></DISK>"
        "<DISK><DISK_ID>3</DISK_ID><DISK_TYPE>BLOCK</DISK_TYPE><SOURCE>" +
        sc.path("lv-one-3") + "</SOURCE><TARGET>vdc</TARGET><TM_MAD>lvm_lvm</TM_MAD><TYPE>BLOCK</TYPE></DISK>";
    sc.answer("onevm show 42 -x", "<VM><ID>42</ID><DEPLOY_ID>one-42</DEPLOY_ID><TEMPLATE>" + disks + "</TEMPLATE></VM>");
    sc.answer("onehost list -x", "<HOST_POOL><HOST><ID>5</ID><NAME>sdw1</NAME><VMS><ID>42</ID></VMS></HOST></HOST_POOL>");
    sc.answer("virsh -q -c qemu+ssh://root@sdw1/system -q domblklist one-42",
              " vda      " + dir + "/top.qcow2\n vdc      " + sc.path("disk.3") + "\n");

    std::vector<opennebula_device_info> devices;
    ASSERT_EQ(load_VM_devices("42", devices, true, true, true), 0);
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_THAT(devices[0].file_chain, ElementsAre(dir + "/top.qcow2", dir + "/mid.qcow2", dir + "/base.qcow2"));
    EXPECT_THAT(devices[1].file_chain, ElementsAre(sc.path("lv-one-3")));
    EXPECT_THAT(remote_commands(sc), Contains("sdw1\t/bin/readlink " + sc.path("disk.3")));
}

} // namespace
