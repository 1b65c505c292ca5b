// Device discovery of stopped and live VMs with real qcow2 chains, links and stand-in tools.

#include <functional>

#include "one_test_support.h"
#include "opennebula/opennebula.h"

using namespace tq_opennebula_common;
using namespace one_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The library's error lines begin with the full function signature, spelled as below with
// libstdc++'s __cxx11 string names, so a changed parameter list changes every message these tests
// expect.
constexpr const char* kLoadSig = "int tq_opennebula_common::load_VM_devices(const string&, "
                                 "std::vector<opennebula_device_info>&, bool, bool, bool)";
constexpr const char* kChainSig = "int tq_opennebula_common::fill_backing_image_chain(const string&, "
                                  "std::vector<std::__cxx11::basic_string<char> >&, bool, const string&)";
constexpr const char* kLinkSig =
    "int tq_opennebula_common::read_file_link(const string&, std::__cxx11::string&, const string&, bool)";
constexpr const char* kTargetSig =
    "int tq_opennebula_common::get_target_device_path(const string&, const string&, opennebula_device_info&)";

// The fields are listed in the order the brace initialisers below use; the defaults make a
// non-persistent 10 MB disk whose image id is derived from the disk id.
struct DiskSpec {
    std::string id, disk_type, type, tm, source, target, persistent = "NO", size = "10", image_id = "";
};

std::string disk_xml(const DiskSpec& d)
{
    // When image_id is empty, IMAGE becomes 'image-<id>' and IMAGE_ID becomes '1' followed by the
    // disk id, so disk 0 gets image id '10', as the first test checks.
    return fixture("disk.xml", {{"DISK_ID", d.id},
                                {"DISK_TYPE", d.disk_type},
                                {"IMAGE", "image-" + (d.image_id.empty() ? d.id : d.image_id)},
                                {"IMAGE_ID", d.image_id.empty() ? "1" + d.id : d.image_id},
                                {"SIZE", d.size},
                                {"PERSISTENT", d.persistent},
                                {"SOURCE", d.source},
                                {"TARGET", d.target},
                                {"TM_MAD", d.tm},
                                {"TYPE", d.type}});
}

// A volatile "fs" disk as OpenNebula lists it.
std::string fs_disk_xml(const std::string& id, const std::string& target)
{
    // Unlike disk.xml, this disk has FORMAT but no SOURCE, IMAGE or PERSISTENT, and every value
    // sits in a CDATA section.
    return "<DISK><DISK_ID><![CDATA[" + id + "]]></DISK_ID><DISK_TYPE><![CDATA[FILE]]></DISK_TYPE>"
           "<FORMAT><![CDATA[raw]]></FORMAT><SIZE><![CDATA[512]]></SIZE><TARGET><![CDATA[" + target +
           "]]></TARGET><TM_MAD><![CDATA[qcow2]]></TM_MAD><TYPE><![CDATA[fs]]></TYPE></DISK>";
}

std::string vm_xml(const std::string& disks, const std::string& id = "42")
{
    // DEPLOY_ID 'one-<id>' is the domain name that virsh is later asked about, e.g. 'virsh
    // domblklist one-42'.
    return fixture("vm.xml", {{"ID", id},
                              {"NAME", "web-" + id},
                              {"STATE", "3"},
                              {"LCM_STATE", "3"},
                              {"DEPLOY_ID", "one-" + id},
                              {"LOCK", ""},
                              {"DISKS", disks},
                              {"TM_MAD_SYSTEM", "qcow2"}});
}

std::string host_pool(const std::string& host_name, const std::string& vms)
{
    // Host 0 is another machine holding VM 7 and comes first, so the VM's host must be found by
    // its VM list, not by position; host 3 carries the given name and VMs.
    return "<HOST_POOL>" + fixture("host.xml", {{"ID", "0"}, {"NAME", "other"}, {"HOSTNAME", "other"}, {"VMS", "<ID>7</ID>"}}) +
           fixture("host.xml", {{"ID", "3"}, {"NAME", host_name}, {"HOSTNAME", host_name}, {"VMS", vms}}) +
           "</HOST_POOL>";
}

std::string datastore(const std::string& id, const std::string& type, const std::string& base)
{
    // Only ID, NAME, BASE_PATH and TYPE vary between datastores; stage_vm passes type '0' for the
    // image datastore and '1' for the system ones.
    return fixture("datastore.xml", {{"ID", id},
                                     {"NAME", "ds" + id},
                                     {"TM_MAD", "qcow2"},
                                     {"BASE_PATH", base},
                                     {"TYPE", type},
                                     {"FREE_MB", "5000"},
                                     {"SAFE_DIRS", ""}});
}

// Three qcow2 images: top -> mid -> base (mid names base relatively); the top image's path.
std::string make_chain(const std::string& dir)
{
    // Each image is created from inside dir, so mid's relative backing name resolves; the finished
    // chain mixes a relative backing name with an absolute one.
    EXPECT_EQ(shell("mkdir -p '" + dir + "' && cd '" + dir +
                    "' && qemu-img create -q -f qcow2 base.qcow2 1M && "
                    "qemu-img create -q -f qcow2 -b base.qcow2 -F qcow2 mid.qcow2 && "
                    "qemu-img create -q -f qcow2 -b '" + dir + "/mid.qcow2' -F qcow2 top.qcow2"),
              0);
    return dir + "/top.qcow2";
}

// The VM "42" on this machine with its system-datastore folder; the folder.
std::string stage_vm(const Scenario& sc, const std::string& disks)
{
    // VMs 41 and 42 are listed on the host named like this machine, so VM 42 is found here.
    sc.answer("onehost list -x", host_pool(node_name(), "<ID>41</ID><ID>42</ID>"));
    sc.answer("onevm show 42 -x", vm_xml(disks));
    // An image datastore, a system datastore without the VM, and the one with it
    // (written with a doubled slash, as OpenNebula does).
    sc.answer("onedatastore list -x", "<DATASTORE_POOL>" + datastore("1", "0", sc.path("one//datastores/1")) +
                                          datastore("100", "1", sc.path("other//datastores/100")) +
                                          datastore("0", "1", sc.path("one//datastores/0")) + "</DATASTORE_POOL>");
    // Only datastore 0 gets the VM folder; datastore 100's folder is never created, which produces
    // the 'not found' line the first test expects.
    const std::string vm_dir = sc.path("one/datastores/0/42");
    EXPECT_EQ(shell("mkdir -p '" + vm_dir + "' '" + sc.path("one/datastores/1") + "'"), 0);
    return vm_dir;
}

// Guards against a stopped VM's disks being found in the wrong place or with incomplete chains.
TEST(OpennebulaDevices, StoppedVmDisksAndChains)
{
    Scenario sc;
    const std::string images = sc.path("images");
    const std::string top = make_chain(images);
    shell("mkdir -p '" + sc.path("dev/vg-one") + "' '" + sc.path("dev/vg-sys") + "'");
    write_file(sc.path("dev/vg-one/lv-one-3"), "lv");
    write_file(sc.path("dev/vg-sys/lv-one-42-4"), "lv");
    write_file(sc.path("images/cd.iso"), "iso");

    // Seven disks: 0 is a persistent qcow2 whose source is the base image while disk.0 links to
    // the top; 1 is volatile fs; 2 is a CD-ROM; 3 and 4 are LVM disks sharing one source but
    // linked to different volumes; 5 and 6 are Ceph, and 6 is persistent.
    const std::string disks =
        disk_xml({"0", "FILE", "FILE", "qcow2", images + "/base.qcow2", "vda", "YES", "1"}) + fs_disk_xml("1", "vdb") +
        disk_xml({"2", "CDROM", "CDROM", "qcow2", images + "/cd.iso", "hda"}) +
        disk_xml({"3", "BLOCK", "BLOCK", "lvm_lvm", sc.path("dev/vg-one/lv-one-3"), "vdc"}) +
        disk_xml({"4", "BLOCK", "BLOCK", "fs_lvm", sc.path("dev/vg-one/lv-one-3"), "vdd"}) +
        disk_xml({"5", "RBD", "RBD", "ceph", "one/one-9", "vde"}) +
        disk_xml({"6", "RBD", "RBD", "ceph", "one/one-10", "vdf", "YES"});
    const std::string vm_dir = stage_vm(sc, disks);
    // disk.2 is a copy, not a link, so its chain is just the VM folder file; disk.4 links into
    // vg-sys, so the fs_lvm chain starts there and ends at the source.
    ASSERT_EQ(shell("cd '" + vm_dir + "' && ln -s '" + top + "' disk.0 && cp '" + images + "/cd.iso' disk.2 && ln -s '" +
                    sc.path("dev/vg-one/lv-one-3") + "' disk.3 && ln -s '" + sc.path("dev/vg-sys/lv-one-42-4") +
                    "' disk.4"),
              0);

    std::vector<opennebula_device_info> devices;
    // The last flag allows Ceph disks; with the first two false the disks are read from the VM
    // folder, whereas the live test sets both to true.
    ASSERT_EQ(load_VM_devices("42", devices, false, false, true), 0);
    // Seven disks go in and six devices come out: the volatile fs disk 1 is left out of a stopped
    // VM's list, so the indices shift from devices[1] on.
    ASSERT_EQ(devices.size(), 6u);

    EXPECT_EQ(devices[0].disk_id, "0");
    EXPECT_EQ(devices[0].tm_mad, TM_MAD_QCOW2);
    EXPECT_EQ(devices[0].storage_type, STORAGE_FILE);
    EXPECT_EQ(devices[0].device_kind, DEVICE_DISK);
    EXPECT_TRUE(devices[0].persistent);
    // SIZE '1' is in MB, so 1 * 1048576 bytes.
    EXPECT_EQ(devices[0].size, 1048576u);
    EXPECT_EQ(devices[0].target, "vda");
    EXPECT_EQ(devices[0].image_id, "10");
    EXPECT_EQ(devices[0].source, images + "/base.qcow2");
    // The chain starts at the top image that disk.0 links to, not at the source the XML names.
    EXPECT_THAT(devices[0].file_chain, ElementsAre(top, images + "/mid.qcow2", images + "/base.qcow2"));

    EXPECT_EQ(devices[1].disk_id, "2");
    EXPECT_EQ(devices[1].device_kind, DEVICE_CDROM);
    EXPECT_EQ(devices[1].storage_type, STORAGE_FILE);
    EXPECT_THAT(devices[1].file_chain, ElementsAre(vm_dir + "/disk.2"));

    EXPECT_EQ(devices[2].tm_mad, TM_MAD_LVM_LVM);
    EXPECT_EQ(devices[2].storage_type, STORAGE_BLOCK);
    EXPECT_THAT(devices[2].file_chain, ElementsAre(sc.path("dev/vg-one/lv-one-3")));

    EXPECT_EQ(devices[3].tm_mad, TM_MAD_FS_LVM);
    EXPECT_EQ(devices[3].device_file, sc.path("dev/vg-one/lv-one-3"));
    EXPECT_THAT(devices[3].file_chain, ElementsAre(sc.path("dev/vg-sys/lv-one-42-4"), sc.path("dev/vg-one/lv-one-3")));

    EXPECT_EQ(devices[4].storage_type, STORAGE_RBD);
    // The non-persistent Ceph disk gets '-<vm>-<disk>' appended to its source (one-9 becomes
    // one-9-42-5), while persistent disk 6 keeps its source name.
    EXPECT_THAT(devices[4].file_chain, ElementsAre("one/one-9-42-5"));
    EXPECT_THAT(devices[5].file_chain, ElementsAre("one/one-10"));

    const auto lines = log_lines();
    // The doubled slash of datastore 100's base path is collapsed in the logged path.
    EXPECT_THAT(lines, Contains("Info: Trying to find path for VM '42' here: " + sc.path("other/datastores/100/42") +
                                " ... "));
    EXPECT_THAT(lines, Contains("Info: not found"));
    EXPECT_THAT(lines, Contains("Info: VM disk path: " + vm_dir));
    EXPECT_THAT(lines, Contains("Info: Disk found: " + vm_dir + "/disk.0"));
    EXPECT_THAT(lines, Contains("Info: LVM disk found: " + vm_dir + "/disk.3"));
    EXPECT_THAT(lines, Contains("Info: The disk is persistent, source: : " + images + "/base.qcow2"));
    EXPECT_THAT(lines, Contains("Info: The found disk is temporary (type: fs) - it won't be added to the backup"));
    EXPECT_THAT(lines, Contains("Info: Adding to backing image chain: " + images + "/mid.qcow2"));
}

// Guards against a live VM's disks read from the folder instead of from libvirt, and a temporary disk lost.
TEST(OpennebulaDevices, LiveVmDisksFromLibvirt)
{
    Scenario sc;
    const std::string images = sc.path("images");
    const std::string top = make_chain(images);
    write_file(sc.path("lv-one-3"), "lv");
    // disk.3 here is a link outside any VM folder; virsh reports the link, and the chain must
    // resolve it to lv-one-3.
    ASSERT_EQ(shell("ln -s '" + sc.path("lv-one-3") + "' '" + sc.path("disk.3") + "'"), 0);
    write_file(sc.path("volatile"), "fs");
    // Disk 6 is fs_lvm, and virsh reports '-' for it, which yields a device with an empty chain.
    const std::string disks = disk_xml({"0", "FILE", "FILE", "qcow2", top, "vda"}) + fs_disk_xml("1", "vdb") +
                              disk_xml({"3", "BLOCK", "BLOCK", "lvm_lvm", sc.path("lv-one-3"), "vdc"}) +
                              disk_xml({"5", "RBD", "RBD", "ceph", "one/one-9", "vde"}) +
                              disk_xml({"6", "FILE", "FILE", "fs_lvm", sc.path("lv-one-3"), "vdf"});
    stage_vm(sc, disks);
    // Rows follow virsh domblklist: a leading space, the target, spaces, then the source, which
    // awk '{print $2}' picks in the command checked in LocalOrRemotePerOperation.
    sc.answer("virsh domblklist one-42", " vda      " + top + "\n vdb      " + sc.path("volatile") + "\n vdc      " +
                                             sc.path("disk.3") + "\n vde      one/one-9-42-5\n vdf      -\n");

    std::vector<opennebula_device_info> devices;
    ASSERT_EQ(load_VM_devices("42", devices, true, true, true), 0);
    // Five devices: unlike the stopped case, the volatile vdb is kept as DEVICE_TEMPORARY_FS, with
    // its device file taken from libvirt.
    ASSERT_EQ(devices.size(), 5u);
    EXPECT_EQ(devices[0].device_file, top);
    EXPECT_THAT(devices[0].file_chain, ElementsAre(top, images + "/mid.qcow2", images + "/base.qcow2"));
    EXPECT_EQ(devices[1].device_kind, DEVICE_TEMPORARY_FS);
    EXPECT_EQ(devices[1].disk_id, "1");
    // fs_disk_xml's SIZE of 512 MB gives 512 * 1048576 bytes.
    EXPECT_EQ(devices[1].size, 512u * 1048576u);
    EXPECT_EQ(devices[1].device_file, sc.path("volatile"));
    EXPECT_THAT(devices[2].file_chain, ElementsAre(sc.path("lv-one-3")));
    EXPECT_THAT(devices[3].file_chain, ElementsAre("one/one-9-42-5"));
    EXPECT_THAT(devices[4].file_chain, IsEmpty());
    // Every disk's path has to come from one domblklist listing; any other virsh call fails this
    // check.
    for (const std::string& call : sc.calls()) {
        if (call.rfind("virsh", 0) == 0) {
            EXPECT_EQ(call, "virsh domblklist one-42");
        }
    }
    // The VM's host is this machine: the chain is still followed through ssh to it.
    EXPECT_THAT(sc.commands(), Contains("ssh root@" + node_name() + " /usr/bin/qemu-img info --force-share '" + top +
                                        "' --output=json | /bin/grep 'full-backing-filename'"));
    EXPECT_THAT(log_lines(), Contains("Info: A VM device found, TM_MAD: qcow2, target: vda, device file: " + top));
    EXPECT_THAT(log_lines(), Contains("Info: The found disk is temporary (type: fs) - it won't be added to the backup"));
}

// Guards against a VM with one unsupported disk being partly accepted.
TEST(OpennebulaDevices, UnsupportedDisksFailTheWholeVm)
{
    struct Case {
        std::string what;
        std::string disk;
        bool ceph_supported;
        std::string message;
    };
    // A good Ceph disk goes in front of the bad one whenever Ceph is allowed, so the bad disk
    // fails even beside an accepted one.
    const std::string good = disk_xml({"0", "RBD", "RBD", "ceph", "one/one-9", "vda"});
    const std::vector<Case> cases = {
        {"lvm_thin", disk_xml({"1", "BLOCK", "BLOCK", "lvm_thin", "/dev/x", "vdb"}), true,
         ": tq_module_vessa_vm does not yet support TM_MAD: lvm_thin"},
        {"ssh", disk_xml({"1", "FILE", "FILE", "ssh", "/x", "vdb"}), true,
         ": tq_module_vessa_vm does not yet support TM_MAD: ssh"},
        {"dev", disk_xml({"1", "BLOCK", "BLOCK", "dev", "/x", "vdb"}), true,
         ": tq_module_vessa_vm does not yet support TM_MAD: dev"},
        {"iscsi", disk_xml({"1", "ISCSI", "BLOCK", "iscsi", "/x", "vdb"}), true,
         ": tq_module_vessa_vm does not yet support TM_MAD: iscsi"},
        {"vmfs", disk_xml({"1", "FILE", "FILE", "vmfs", "/x", "vdb"}), true, ": unsupported TM_MAD value: vmfs"},
        {"ceph without qemu 2.11", disk_xml({"1", "RBD", "RBD", "ceph", "one/one-3", "vdb"}), false,
         ": module doesn't support Ceph RADOS block devices: required qemu version at least 2.11"},
        {"unknown type", disk_xml({"1", "FILE", "ISO", "ceph", "/x", "vdb"}), true, ": unsupported type: ISO"},
        {"unknown disk type", disk_xml({"1", "GLUSTER", "FILE", "ceph", "/x", "vdb"}), true,
         ": unsupported disk type: GLUSTER"},
        {"no driver", "<DISK><DISK_ID>1</DISK_ID><TYPE>FILE</TYPE></DISK>", true, ": unsupported TM_MAD type: -1"},
    };
    for (const Case& c : cases) {
        // A fresh Scenario per case clears the log and the answers, so each error line belongs to
        // its own case.
        Scenario sc;
        // With Ceph disallowed the good disk is left out, so the Ceph disk under test is the only
        // one.
        stage_vm(sc, (c.ceph_supported ? good : std::string()) + c.disk);
        std::vector<opennebula_device_info> devices;
        EXPECT_EQ(load_VM_devices("42", devices, false, false, c.ceph_supported), 1) << c.what;
        EXPECT_THAT(log_lines(), Contains(std::string("Error: ") + kLoadSig + c.message)) << c.what;
    }
}

// Guards against a VM that OpenNebula does not place on any host being searched anyway.
TEST(OpennebulaDevices, VmWithoutHostOrFolder)
{
    Scenario sc;
    stage_vm(sc, disk_xml({"0", "FILE", "FILE", "qcow2", "/x", "vda"}));
    // Answering onehost again replaces the earlier answer file, and now no host lists VM 42.
    sc.answer("onehost list -x", host_pool(node_name(), "<ID>7</ID>"));
    std::vector<opennebula_device_info> devices;
    EXPECT_EQ(load_VM_devices("42", devices, false, false, true), 1);
    // ElementsAre requires this to be the only log line, so no datastore was searched.
    EXPECT_THAT(log_lines(), ElementsAre(std::string("Error: ") + kLoadSig + ": can't get the hostname where VM resides"));

    // The host knows the VM, but no system datastore holds its folder.
    sc.answer("onehost list -x", host_pool(node_name(), "<ID>42</ID>"));
    // With the VM folder removed, every system datastore misses.
    shell("rm -rf '" + sc.path("one/datastores/0/42") + "'");
    clear_log();
    EXPECT_EQ(load_VM_devices("42", devices, false, false, true), 1);
    EXPECT_THAT(log_lines(), Contains("Error: int tq_opennebula_common::get_real_vm_path(const string&, "
                                      "std::__cxx11::string&): couldn't find real path to VM: 42. Please check VM "
                                      "configuration and VM's files placement"));
    EXPECT_THAT(log_lines(), Contains(std::string("Error: ") + kLoadSig + ": can't get real VM disk path: 42"));
    // devices is reused from the first call and is still empty, so a failing load adds nothing.
    EXPECT_THAT(devices, IsEmpty());
}

// Guards against links resolved wrongly, dangling links passing, or plain files changed.
TEST(OpennebulaDevices, ReadFileLinkLocally)
{
    Scenario sc;
    write_file(sc.path("target"), "x");
    // rel is relative (../target seen from d), twice links to rel, and dangling points to a path
    // that is never created.
    shell("mkdir '" + sc.path("d") + "' && ln -s ../target '" + sc.path("d/rel") + "' && ln -s '" + sc.path("d/rel") +
          "' '" + sc.path("twice") + "' && ln -s '" + sc.path("gone") + "' '" + sc.path("dangling") + "'");
    // It starts out non-empty to show that the result is overwritten.
    std::string link = "stale";
    ASSERT_EQ(read_file_link(sc.path("twice"), link, "", false), 0);
    EXPECT_EQ(link, sc.path("target"));
    // A plain file comes back unchanged and logs nothing, as the single-line log check below
    // shows.
    ASSERT_EQ(read_file_link(sc.path("target"), link, node_name(), true), 0);
    EXPECT_EQ(link, sc.path("target"));
    // Both hops (twice to rel to target) end at the final target, logged once.
    EXPECT_THAT(log_lines(), ElementsAre("Info: The path: '" + sc.path("twice") + "' is a link to " + sc.path("target")));
    clear_log();
    EXPECT_EQ(read_file_link(sc.path("dangling"), link, "", true), 1);
    EXPECT_THAT(log_lines(), ElementsAre(std::string("Error: ") + kLinkSig + ": can't find file: " + sc.path("gone")));
}

// Guards against a failing qemu-img being taken for the end of the chain.
TEST(OpennebulaDevices, BackingChainFailures)
{
    Scenario sc;
    const std::string top = make_chain(sc.path("img"));
    // The chain is appended to, so 'kept' stays in front.
    std::vector<std::string> chain = {"kept"};
    // Base is reached through mid's relative backing name.
    ASSERT_EQ(fill_backing_image_chain(top, chain, true, ""), 0);
    EXPECT_THAT(chain, ElementsAre("kept", top, sc.path("img/mid.qcow2"), sc.path("img/base.qcow2")));

    // The base image is gone: qemu-img cannot open the middle one's backing file.
    shell("rm '" + sc.path("img/base.qcow2") + "'");
    chain.clear();
    clear_log();
    // The logged command is a plain info on base.qcow2 without grep, so the last hop is checked
    // rather than taken as the end of the chain.
    EXPECT_EQ(fill_backing_image_chain(top, chain, false, ""), 1);
    EXPECT_THAT(log_lines(), Contains(std::string("Error: ") + kChainSig +
                                      ": the following command produced an error: /usr/bin/qemu-img info '" +
                                      sc.path("img/base.qcow2") + "' --output=json"));

    // An image that is not there at all.
    chain.clear();
    // A missing top image fails too, yet it is already in the chain, so an entry is added before
    // it is read.
    EXPECT_EQ(fill_backing_image_chain(sc.path("nothing.qcow2"), chain, false, ""), 1);
    EXPECT_THAT(chain, ElementsAre(sc.path("nothing.qcow2")));
}

// Guards against a backing chain that comes back to itself running forever.
TEST(OpennebulaDevices, BackingChainLoopIsAnError)
{
    Scenario sc;
    const std::string dir = sc.path("loop");
    // rebase -u rewrites a's backing name without checking it, making the loop b to a to b.
    ASSERT_EQ(shell("mkdir '" + dir + "' && cd '" + dir +
                    "' && qemu-img create -q -f qcow2 a.qcow2 1M && qemu-img create -q -f qcow2 -b a.qcow2 -F qcow2 "
                    "b.qcow2 && qemu-img rebase -u -f qcow2 -b '" + dir + "/b.qcow2' -F qcow2 a.qcow2"),
              0);
    std::vector<std::string> chain;
    EXPECT_EQ(fill_backing_image_chain(dir + "/b.qcow2", chain, true, ""), 1);
    // The walk stops at the first repeated file: b, a, then b again is refused and logged.
    EXPECT_THAT(chain, ElementsAre(dir + "/b.qcow2", dir + "/a.qcow2"));
    EXPECT_THAT(log_lines(),
                Contains(std::string("Error: ") + kChainSig + ": backing image chain repeats the file: " + dir + "/b.qcow2"));
}

// Guards against the virtual size read from the wrong line or a missing image passing.
TEST(OpennebulaDevices, ImageVirtualSize)
{
    Scenario sc;
    ASSERT_EQ(shell("qemu-img create -q -f qcow2 '" + sc.path("v.qcow2") + "' 3M"), 0);
    std::uint64_t size = 0;
    ASSERT_EQ(get_image_virtual_size(sc.path("v.qcow2"), true, "", size), 0);
    // An image created with 3M has 3 * 1048576 bytes of virtual size.
    EXPECT_EQ(size, 3u * 1048576u);
    EXPECT_EQ(get_image_virtual_size(sc.path("none.qcow2"), false, node_name(), size), 1);
    EXPECT_THAT(log_lines(), Contains("Error: int tq_opennebula_common::get_image_virtual_size(const string&, bool, const "
                                      "string&, uint64_t&): the following command produced an error: "
                                      "/usr/bin/qemu-img info '" +
                                      sc.path("none.qcow2") + "' --output=json | /bin/grep 'virtual-size'"));
}

// Guards against a device path taken from an empty libvirt answer.
TEST(OpennebulaDevices, TargetDevicePathFailures)
{
    Scenario sc;
    opennebula_device_info device;
    device.target = "vdz";
    device.tm_mad = TM_MAD_QCOW2;
    // The listing has only vda, so target vdz has no row and no source.
    sc.answer("virsh domblklist one-42", " vda   /x\n");
    EXPECT_EQ(get_target_device_path(node_name(), "one-42", device), 1);
    EXPECT_THAT(log_lines(),
                ElementsAre(std::string("Error: ") + kTargetSig + ": unable to get source path for device: vdz",
                            "Error: Probably the following command failed: LANG=C /usr/bin/virsh domblklist one-42",
                            "Error: Please make sure that all configurations settings from Telvinor module "
                            "instruction have been performed"));
    // For another host libvirt is asked over ssh; a refused connection shows as an empty answer.
    clear_log();
    sc.answer("virsh -q -c qemu+ssh://root@kvm7/system -q domblklist one-42", "error: failed to connect", 1);
    EXPECT_EQ(get_target_device_path("kvm7", "one-42", device), 1);
    EXPECT_THAT(sc.calls(), Contains("virsh -q -c qemu+ssh://root@kvm7/system -q domblklist one-42"));
    EXPECT_THAT(log_lines(), Contains("Error: Probably the following command failed: LANG=C /usr/bin/virsh -q -c "
                                      "qemu+ssh://root@kvm7/system -q domblklist one-42"));
}

// Guards against a host command run on the wrong side. Each operation has its own rule: links, virtual sizes
// and the VM folder are looked at here for an empty host or this machine's name; backing chains are followed
// over ssh for any named host, this machine's name too; libvirt is asked over ssh for any host other than this
// machine's name, an empty one too.
TEST(OpennebulaDevices, LocalOrRemotePerOperation)
{
    Scenario sc;
    const std::string node = node_name();
    const std::string top = make_chain(sc.path("img"));
    const std::string mid = sc.path("img/mid.qcow2");
    const std::string base = sc.path("img/base.qcow2");
    sc.answer("virsh domblklist one-42", " vda   " + top + "\n");
    sc.answer("virsh -q -c qemu+ssh://root@/system -q domblklist one-42", " vda   " + top + "\n");
    // No disks are needed, only the datastore and VM answers and the folder that get_real_vm_path
    // looks for.
    const std::string vm_dir = stage_vm(sc, "");

    // Each helper returns a closure that captures host by value and everything else by reference,
    // so a Case can run it later while sc and the paths are still alive.
    const auto chain_from = [&](const std::string& host) {
        return [&, host] {
            std::vector<std::string> chain;
            const int rc = fill_backing_image_chain(top, chain, true, host);
            EXPECT_THAT(chain, ElementsAre(top, mid, base)) << host;
            return rc;
        };
    };
    const auto size_on = [&](const std::string& host) {
        return [&, host] {
            std::uint64_t size = 0;
            const int rc = get_image_virtual_size(top, false, host, size);
            EXPECT_EQ(size, 1048576u) << host;
            return rc;
        };
    };
    const auto link_on = [&](const std::string& host) {
        return [&, host] {
            std::string link;
            return read_file_link(top, link, host, true);
        };
    };
    const auto device_on = [&](const std::string& host) {
        return [&, host] {
            opennebula_device_info device;
            device.target = "vda";
            device.tm_mad = TM_MAD_QCOW2;
            const int rc = get_target_device_path(host, "one-42", device);
            EXPECT_EQ(device.device_file, top) << host;
            return rc;
        };
    };
    const auto folder_with_host = [&](const std::string& host) {
        return [&, host] {
            sc.answer("onehost list -x", host_pool(host, "<ID>42</ID>"));
            std::string path;
            const int rc = get_real_vm_path("42", path);
            EXPECT_EQ(path, vm_dir) << host;
            return rc;
        };
    };
    // In the ssh form, each chain hop is probed with --force-share and a grep for the backing
    // name, and the last hop on base gets a plain info, as the chain case lists.
    const std::string qemu_img = "ssh root@" + node + " /usr/bin/qemu-img info --force-share '";
    const std::string grep_backing = "' --output=json | /bin/grep 'full-backing-filename'";
    const std::string domblklist = " domblklist one-42 | /bin/grep vda | /usr/bin/awk '{print $2}'";
    // Finding the folder runs these three queries in this order for either host value.
    const std::vector<std::string> folder_queries = {"/usr/bin/onedatastore list -x", "/usr/bin/onevm show '42' -x",
                                                     "/usr/bin/onehost list -x"};
    struct Case {
        std::string what;
        std::function<int()> call;
        std::vector<std::string> commands;
    };
    const std::vector<Case> cases = {
        {"backing chain, no host: here", chain_from(""), {}},
        {"backing chain, this machine's name: over ssh", chain_from(node),
         {qemu_img + top + grep_backing, qemu_img + mid + grep_backing, qemu_img + base + grep_backing,
          qemu_img + base + "' --output=json"}},
        {"virtual size, no host: here", size_on(""), {}},
        {"virtual size, this machine's name: here", size_on(node), {}},
        {"links, no host: here", link_on(""), {}},
        {"links, this machine's name: here", link_on(node), {}},
        {"libvirt, this machine's name: here", device_on(node), {"LANG=C /usr/bin/virsh" + domblklist}},
        {"libvirt, no host: over ssh", device_on(""),
         {"LANG=C /usr/bin/virsh -q -c qemu+ssh://root@/system -q" + domblklist}},
        {"VM folder, this machine's name: here", folder_with_host(node), folder_queries},
        {"VM folder, no host: here", folder_with_host(""), folder_queries},
    };
    for (const Case& c : cases) {
        // Only the commands this case added are compared, by slicing from the count taken before
        // it ran.
        const std::size_t before = sc.commands().size();
        EXPECT_EQ(c.call(), 0) << c.what;
        const auto all = sc.commands();
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.commands)
            << c.what;
    }
}

// Guards against a temporary disk without identity being accepted.
TEST(OpennebulaDevices, TemporaryDiskInfo)
{
    xmlDoc* doc = nullptr;
    // There is no whitespace between elements, so DISK is the root's first child and NIC is its
    // next sibling.
    ASSERT_EQ(parse_xml_document("<VM><DISK><SIZE>4</SIZE><TARGET>vdb</TARGET></DISK><NIC/></VM>", doc), 0);
    xmlNode* disk = xmlDocGetRootElement(doc)->children;
    xmlNode* nic = disk->next;
    opennebula_device_info device;
    clear_log();
    // A node that is not DISK is refused first.
    EXPECT_EQ(get_temporary_disk_info(doc, nic, device), 1);
    // A DISK without DISK_ID still fills size and target before failing on the empty id.
    EXPECT_EQ(get_temporary_disk_info(doc, disk, device), 1);
    EXPECT_EQ(device.size, 4u * 1048576u);
    EXPECT_EQ(device.target, "vdb");
    const std::string sig = "Error: int tq_opennebula_common::get_temporary_disk_info(xmlDoc* const&, xmlNode* const&, "
                            "opennebula_device_info&)";
    EXPECT_THAT(log_lines(), ElementsAre(sig + ": wrong XML node, expected 'DISK' info", sig + ": got empty disk_id string"));
    xmlFreeDoc(doc);
}

// Guards against a disk found by the wrong target.
TEST(OpennebulaDevices, DiskByTarget)
{
    Scenario sc;
    sc.answer("onevm show 42 -x", vm_xml(disk_xml({"0", "FILE", "FILE", "qcow2", "/ds/1/aa", "vda"}) +
                                         disk_xml({"3", "FILE", "FILE", "qcow2", "/ds/1/bb", "vdb"})));
    int disk_id = -1;
    std::string source;
    // The disk is found by TARGET and its DISK_ID comes back as an int.
    ASSERT_EQ(get_VM_diskID("42", "vdb", disk_id), 0);
    EXPECT_EQ(disk_id, 3);
    EXPECT_EQ(get_VM_diskID("42", "vdc", disk_id), 1);
    ASSERT_EQ(get_disk_id_and_source("42", "vda", disk_id, source), 0);
    EXPECT_EQ(disk_id, 0);
    EXPECT_EQ(source, "/ds/1/aa");
    EXPECT_EQ(get_disk_id_and_source("42", "vdc", disk_id, source), 1);
    // A target that no disk has fails without logging an error.
    EXPECT_THAT(log_lines(), IsEmpty());

    // An empty SOURCE is an error even when the target matches.
    sc.answer("onevm show 43 -x", vm_xml("<DISK><DISK_ID>5</DISK_ID><SOURCE></SOURCE><TARGET>vda</TARGET></DISK>", "43"));
    EXPECT_EQ(get_disk_id_and_source("43", "vda", disk_id, source), 1);
    EXPECT_THAT(log_lines(), ElementsAre("Error: int tq_opennebula_common::get_disk_id_and_source(const string&, const "
                                         "string&, int&, std::__cxx11::string&): got empty disk source"));
}

// Guards against Ceph disks read with a wrong image number, CD-ROMs included, or short names throwing.
TEST(OpennebulaDevices, VmRbdDisks)
{
    Scenario sc;
    // A Ceph CD-ROM, which get_vm_rbd_disks skips along with the FILE disk.
    DiskSpec cd{"2", "RBD", "RBD_CDROM", "ceph", "one/one-77", "hda"};
    sc.answer("onevm show 42 -x",
              vm_xml(disk_xml({"0", "RBD", "RBD", "ceph", "one/one-12", "vda"}) +
                     disk_xml({"1", "FILE", "FILE", "qcow2", "/ds/x", "vdb"}) + disk_xml(cd) +
                     disk_xml({"3", "RBD", "RBD", "ceph", "one/one-13", "vdc"})));
    std::vector<RBD_disk> disks;
    // Two of four disks remain, the RBD ones, and each image id is the number after 'one-' in the
    // source.
    ASSERT_EQ(get_vm_rbd_disks("42", disks), 0);
    ASSERT_EQ(disks.size(), 2u);
    EXPECT_EQ(disks[0].image_id, "12");
    EXPECT_EQ(disks[0].vm_id, "42");
    EXPECT_EQ(disks[0].disk_id, "0");
    EXPECT_EQ(disks[0].target, "vda");
    EXPECT_EQ(disks[1].image_id, "13");
    EXPECT_THAT(log_lines(), ElementsAre("Info: Run command: '/usr/bin/onevm show 42 -x'"));

    // A source without 'one-<n>' is rejected rather than read as an empty image id.
    sc.answer("onevm show 43 -x", vm_xml(disk_xml({"0", "RBD", "RBD", "ceph", "one/x", "vda"}), "43"));
    clear_log();
    EXPECT_EQ(get_vm_rbd_disks("43", disks), 1);
    EXPECT_THAT(log_lines(), Contains("Error: int tq_opennebula_common::get_vm_rbd_disks(const string&, "
                                      "std::vector<RBD_disk>&): got wrong source of CEPH disk: one/x"));
}

// Guards against Ceph disk names split at the wrong places, or short names throwing.
TEST(OpennebulaDevices, RbdNames)
{
    std::string name;
    // A path ending in 'disk.<n>' gives the number after the dot and true.
    EXPECT_TRUE(parse_rbd_disk_name("/var/lib/one/datastores/0/42/disk.3", name));
    EXPECT_EQ(name, "3");
    // Without 'disk.', the last path part is returned along with false.
    EXPECT_FALSE(parse_rbd_disk_name("/var/lib/one/vmdisk", name));
    EXPECT_EQ(name, "vmdisk");

    struct Case {
        std::string name, image, vm, disk;
    };
    // Names are split on '-' as one-<image>-<vm>-<disk>; parts after the disk are ignored and
    // missing parts stay empty, so short names must not throw.
    for (const Case& c : std::vector<Case>{{"one-12-34-0", "12", "34", "0"},
                                           {"one-12-34-0-x", "12", "34", "0"},
                                           {"one-12", "12", "", ""},
                                           {"one-", "", "", ""},
                                           {"one", "", "", ""},
                                           {"", "", "", ""}}) {
        const RBD_disk disk = fill_rbd_disk_struct_from_target(c.name, "vdb");
        EXPECT_EQ(disk.image_id, c.image) << c.name;
        EXPECT_EQ(disk.vm_id, c.vm) << c.name;
        EXPECT_EQ(disk.disk_id, c.disk) << c.name;
        EXPECT_EQ(disk.target, "vdb") << c.name;
    }
}

} // namespace
