// VMs and hosts: state queries, power actions, VM XML files, saving, VM locks.

#include <sys/stat.h>
#include <unistd.h>

#include "one_test_support.h"
#include "opennebula/opennebula.h"

using namespace tq_opennebula_common;
using namespace one_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// These signatures are spelled as the logger prints them at the start of each message, so the
// expected lines can be built from them.
constexpr const char* kStateSig = "int tq_opennebula_common::get_VM_state(const string&, opennebula_vm_state&)";
constexpr const char* kCreateSig = "int tq_opennebula_common::create_vm_xml(const string&, const string&, const string&)";
constexpr const char* kManageSig = "void tq_opennebula_common::VM_lock::lock_manage_actions(const string&)";

// The VM document is built from the vm.xml fixture: vm_doc("42", "3", "3") gives ID 42, NAME
// web-42 and DEPLOY_ID one-42, with no lock, no disks and the qcow2 system driver unless the
// caller passes others.
std::string vm_doc(const std::string& id, const std::string& state, const std::string& lcm, const std::string& lock = "",
                   const std::string& disks = "", const std::string& tm_system = "qcow2")
{
    return fixture("vm.xml", {{"ID", id},
                              {"NAME", "web-" + id},
                              {"STATE", state},
                              {"LCM_STATE", lcm},
                              {"DEPLOY_ID", "one-" + id},
                              {"LOCK", lock},
                              {"DISKS", disks},
                              {"TM_MAD_SYSTEM", tm_system}});
}

// Only the first occurrence of part is removed, and text comes back unchanged when part is absent;
// the state test uses this to drop an element left empty.
std::string without(std::string text, const std::string& part)
{
    const auto pos = text.find(part);
    if (pos != std::string::npos)
        text.erase(pos, part.size());
    return text;
}

// Two hosts: kvm1 (ID 0) runs VM 7 and kvm2 (ID 4) runs VMs 41 and 42; the caller picks kvm2's
// HOSTNAME, which decides whether kvm2 counts as the current machine.
std::string host_pool(const std::string& second_hostname)
{
    return "<HOST_POOL>" +
           fixture("host.xml", {{"ID", "0"}, {"NAME", "kvm1"}, {"HOSTNAME", "kvm1.example"}, {"VMS", "<ID>7</ID>"}}) +
           fixture("host.xml",
                   {{"ID", "4"}, {"NAME", "kvm2"}, {"HOSTNAME", second_hostname}, {"VMS", "<ID>41</ID><ID>42</ID>"}}) +
           "</HOST_POOL>";
}

// A VM XML file as create_vm_xml writes it.
std::string make_vm_file(const Scenario& sc, const std::string& name = "vm.xml")
{
    // The answer is registered on the scenario the caller passes in, and create_vm_xml is expected
    // to succeed before the path is handed back for editing.
    sc.answer("onevm show 42 -x", vm_doc("42", "8", "0", "", fixture("vm_template_part.xml")));
    EXPECT_EQ(create_vm_xml("42", sc.path(name), ""), 0);
    return sc.path(name);
}

// Guards against states read from the wrong element or a missing one passing unnoticed.
TEST(OpennebulaVms, VmStates)
{
    // Each case gives the STATE and LCM_STATE texts, where an empty text drops the element,
    // together with the expected result and the values read.
    struct Case {
        std::string state, lcm;
        int expected_rc, expected_state, expected_lcm;
    };
    Scenario sc;
    // ACTIVE/RUNNING, POWEROFF, SUSPENDED, STOPPED, ACTIVE/HOTPLUG_SNAPSHOT, UNDEPLOYED, no LCM_STATE, no STATE
    for (const Case& c : std::vector<Case>{{"3", "3", 0, 3, 3},
                                           {"8", "0", 0, 8, 0},
                                           {"5", "0", 0, 5, 0},
                                           {"4", "0", 0, 4, 0},
                                           {"3", "24", 0, 3, 24},
                                           {"9", "0", 0, 9, 0},
                                           {"3", "", 0, 3, -1},
                                           {"", "3", 1, -1, 3}}) {
        // With an empty text the fixture leaves an element with nothing between its tags; the
        // calls below remove it so the element is missing, not empty.
        std::string doc = vm_doc("42", c.state, c.lcm);
        if (c.state.empty())
            doc = without(doc, "<STATE></STATE>");
        if (c.lcm.empty())
            doc = without(doc, "<LCM_STATE></LCM_STATE>");
        sc.answer("onevm show 42 -x", doc);
        clear_log();
        opennebula_vm_state state;
        // Presetting 77 shows which fields are overwritten: for a missing element the reader
        // writes -1, so 77 never survives.
        state.state = 77;
        state.lcm_state = 77;
        // With no LCM_STATE the result is still 0, but lcm_state is -1 and an error is logged;
        // with no STATE the result is 1.
        EXPECT_EQ(get_VM_state("42", state), c.expected_rc) << c.state << "/" << c.lcm;
        EXPECT_EQ(state.state, c.expected_state) << c.state << "/" << c.lcm;
        EXPECT_EQ(state.lcm_state, c.expected_lcm) << c.state << "/" << c.lcm;
        if (c.lcm.empty()) {
            EXPECT_THAT(log_lines(), ElementsAre(std::string("Error: ") + kStateSig + ": VM lcm_state wasn't found in XML"));
        }
        if (c.state.empty()) {
            EXPECT_THAT(log_lines(), ElementsAre(std::string("Error: ") + kStateSig + ": VM state wasn't found in XML"));
        }
    }
    // A well-formed document whose root is not VM is refused by name, apart from any parse
    // failure.
    sc.answer("onevm show 42 -x", "<VM_POOL/>");
    clear_log();
    opennebula_vm_state state;
    EXPECT_EQ(get_VM_state("42", state), 1);
    EXPECT_THAT(log_lines(), ElementsAre(std::string("Error: ") + kStateSig + ": document of the wrong type, root node != VM"));
}

// Guards against the VM's host, deploy ID or node ID taken from the wrong host.
TEST(OpennebulaVms, HostsOfVms)
{
    Scenario sc;
    sc.answer("onevm show 42 -x", vm_doc("42", "3", "3"));
    // kvm2's HOSTNAME is set to this machine's name, so the current node is kvm2 and its ID is 4.
    sc.answer("onehost list -x", host_pool(node_name()));
    std::string host, deploy_id, id;
    ASSERT_EQ(get_VM_host("42", host), 0);
    EXPECT_EQ(host, "kvm2");
    // No host lists a VM 4, and 4 is only a host ID, so the lookup fails with 1.
    EXPECT_EQ(get_VM_host("4", host), 1);
    ASSERT_EQ(get_VM_workplace("42", host, deploy_id), 0);
    EXPECT_EQ(deploy_id, "one-42");
    EXPECT_EQ(host, "kvm2");
    // The current host name is logged as Info when the node ID is looked up.
    ASSERT_EQ(get_node_id_for_current_host(id), 0);
    EXPECT_EQ(id, "4");
    EXPECT_THAT(log_lines(), ElementsAre("Info: int tq_opennebula_common::get_node_id_for_current_host(std::__cxx11::"
                                         "string&): current host name: " +
                                         node_name()));

    // No HOSTNAME matches this machine any more, so the lookup fails and id is cleared to an empty
    // text.
    sc.answer("onehost list -x", host_pool("kvm2.example"));
    EXPECT_EQ(get_node_id_for_current_host(id), 1);
    EXPECT_EQ(id, "");

    // When the host list fails, get_VM_host logs the command and its output, then get_VM_workplace
    // adds its own line.
    sc.answer("onehost list -x", "[HostPoolInfo] User couldn't be authenticated", 255);
    clear_log();
    EXPECT_EQ(get_VM_workplace("42", host, deploy_id), 1);
    EXPECT_THAT(log_lines(),
                ElementsAre("Error: int tq_opennebula_common::get_VM_host(const string&, std::__cxx11::string&): can't "
                            "get pool of hosts, command was/usr/bin/onehost list -x",
                            "Error: Command output: [HostPoolInfo] User couldn't be authenticated",
                            "Error: int tq_opennebula_common::get_VM_workplace(const string&, std::__cxx11::string&, "
                            "std::__cxx11::string&): can't get VM hostname"));
}

// Guards against the VM identity readers taking the wrong element.
TEST(OpennebulaVms, VmIdentity)
{
    Scenario sc;
    // The show answer is keyed by the name, which get_vm_id_by_name passes to the tool in place of
    // an id.
    sc.answer("onevm show web-42 -x", vm_doc("42", "3", "3"));
    sc.answer("onevm list -x", "<VM_POOL>" + vm_doc("41", "3", "3") + vm_doc("42", "8", "0") + "</VM_POOL>");
    // does_VM_id_exist runs show without -x, so the exit code decides and the output is not
    // parsed.
    sc.answer("onevm show 42", "VIRTUAL MACHINE 42 INFORMATION");
    sc.answer("onevm show 43", "[one.vm.info] Error getting virtual machine [43].", 255);
    std::string text;
    ASSERT_EQ(get_vm_id_by_name("web-42", text), 0);
    EXPECT_EQ(text, "42");
    ASSERT_EQ(get_eth0_mac_addr("web-42", text), 0);
    EXPECT_EQ(text, "02:00:0a:00:00:05");
    // The name list is appended to, not replaced: "kept" stays first.
    std::vector<std::string> names = {"kept"};
    ASSERT_EQ(get_vm_name_list(names), 0);
    EXPECT_THAT(names, ElementsAre("kept", "web-41", "web-42"));
    EXPECT_TRUE(does_VM_name_exist("web-41"));
    // The name match is case-sensitive.
    EXPECT_FALSE(does_VM_name_exist("WEB-41"));
    EXPECT_TRUE(does_VM_id_exist("42"));
    EXPECT_FALSE(does_VM_id_exist("43"));
    EXPECT_THAT(log_lines(), IsEmpty());

    // A failed show by name returns 1 and logs the command and its output in the "the following
    // command failed" form.
    sc.answer("onevm show web-43 -x", "[one.vm.info] Error getting virtual machine [web-43].", 255);
    EXPECT_EQ(get_vm_id_by_name("web-43", text), 1);
    EXPECT_THAT(log_lines(),
                ElementsAre("Error: int tq_opennebula_common::get_vm_id_by_name(const string&, std::__cxx11::string&): "
                            "the following command failed: /usr/bin/onevm show 'web-43' -x",
                            "Error: Command output: [one.vm.info] Error getting virtual machine [web-43]."));
}

// Guards against an already stopped VM counting as a failed power-off, or a real failure counting as done.
TEST(OpennebulaVms, PowerActions)
{
    Scenario sc;
    sc.answer("onevm poweroff 42 --hard", "");
    EXPECT_EQ(shutdown_hard("42"), 0);
    // A refusal whose text says the VM is already in POWEROFF state counts as success, and only a
    // warning is logged.
    sc.answer("onevm poweroff 42 --hard",
              "[one.vm.action] Error performing action \"poweroff-hard\": This action is not available for state "
              "POWEROFF",
              255);
    EXPECT_EQ(shutdown_hard("42"), 0);
    EXPECT_THAT(log_lines(), ElementsAre("Warning: Trying to send poweroff command to shutdown VM: \"42\""));
    // Any other failed power-off returns 1 and logs the command and its output.
    sc.answer("onevm poweroff 42 --hard", "[one.vm.action] User couldn't be authenticated", 255);
    clear_log();
    EXPECT_EQ(shutdown_hard("42"), 1);
    EXPECT_THAT(log_lines(), ElementsAre("Error: int tq_opennebula_common::shutdown_hard(const string&): command was: "
                                         "/usr/bin/onevm poweroff '42' --hard",
                                         "Error: Command output: [one.vm.action] User couldn't be authenticated"));

    sc.answer("onevm terminate 42", "");
    EXPECT_EQ(terminate_vm("42"), 0);
    // A failed terminate returns 1 with three lines: the VM, the command and the output.
    sc.answer("onevm terminate 42", "busy", 255);
    clear_log();
    EXPECT_EQ(terminate_vm("42"), 1);
    EXPECT_THAT(log_lines(), ElementsAre("Error: int tq_opennebula_common::terminate_vm(const string&): unable to "
                                         "terminate the VM: 42",
                                         "Error: Command was: /usr/bin/onevm terminate '42'", "Error: Command output: busy"));
}

// Guards against a restore template that keeps what must not be restored, or loses what must.
TEST(OpennebulaVms, CreateVmXmlCleansTheTemplate)
{
    Scenario sc;
    // The first pass keeps the VM's own name; the second passes a name with XML markup characters,
    // which must be written escaped as entities.
    for (const auto& [new_name, written] : std::vector<std::pair<std::string, std::string>>{
             {"", "web-42"}, {"restored & <copy>", "restored &amp; &lt;copy&gt;"}}) {
        sc.answer("onevm show 42 -x", vm_doc("42", "8", "0", "", fixture("vm_template_part.xml"), "lvm_lvm"));
        clear_log();
        const std::string file = sc.path("vm.xml");
        // The lvm_lvm system driver passed to vm_doc must carry through to the written template.
        ASSERT_EQ(create_vm_xml("42", file, new_name), 0);
        // Both sides go through canonical_xml before the comparison.
        EXPECT_EQ(canonical_xml(read_file(file)),
                  canonical_xml(fixture("vm_restore_expected.xml", {{"TM_MAD_SYSTEM", "lvm_lvm"}, {"NAME", written}})));
        std::string name;
        ASSERT_EQ(get_VM_name_from_file(file, name), 0);
        // Reading the name back from the file gives the unescaped text.
        EXPECT_EQ(name, new_name.empty() ? "web-42" : new_name);
        EXPECT_THAT(log_lines(), ElementsAre("Info: Virtual machine ID: 42",
                                             "Info: VM will be restored with the name: " + name));
    }
}

// Guards against a VM document without TEMPLATE, or a failed show, writing a file.
TEST(OpennebulaVms, CreateVmXmlFailures)
{
    Scenario sc;
    // The document has no TEMPLATE element: the result is still 0, but no file is written.
    sc.answer("onevm show 42 -x", "<VM><ID>42</ID><NAME>x</NAME></VM>");
    EXPECT_EQ(create_vm_xml("42", sc.path("a.xml"), ""), 0);
    // A nonzero result from test -e means the file does not exist.
    EXPECT_NE(shell("test -e '" + sc.path("a.xml") + "'"), 0);

    sc.answer("onevm show 42 -x", "[one.vm.info] Error", 255);
    clear_log();
    // A failed show returns 1 and leaves no file behind.
    EXPECT_EQ(create_vm_xml("42", sc.path("a.xml"), ""), 1);
    EXPECT_THAT(log_lines(), ElementsAre(std::string("Error: ") + kCreateSig + ": can't get info for VM: 42",
                                         "Error: Command was: /usr/bin/onevm show '42' -x",
                                         "Error: Command output: [one.vm.info] Error"));
    EXPECT_NE(shell("test -e '" + sc.path("a.xml") + "'"), 0);
}

// Guards against edits of the VM XML file that change the wrong elements or write nothing.
TEST(OpennebulaVms, EditVmXmlFile)
{
    Scenario sc;
    const std::string file = make_vm_file(sc);

    // A name holding markup characters must survive the round trip through the file unchanged.
    ASSERT_EQ(change_name_in_VM_xml(file, "a<b>&c"), 0);
    std::string name;
    ASSERT_EQ(get_VM_name_from_file(file, name), 0);
    EXPECT_EQ(name, "a<b>&c");

    // The record for image 7 is switched to ID 70, and its IMAGE element is rewritten from the old
    // name to the new one.
    ASSERT_EQ(change_image_in_VM_xml(file, "data & logs", "data2", "7", "70"), 0);
    // The stale entry is dropped: the reader replaces the list instead of appending to it.
    std::vector<std::string> ids = {"stale"};
    ASSERT_EQ(get_VM_image_ID_list_from_xml(file, ids), 0);
    EXPECT_THAT(ids, ElementsAre("70", "8", "9", "10"));
    EXPECT_THAT(read_file(file), ::testing::HasSubstr("<IMAGE>data2</IMAGE>"));

    // The preset 7 shows the total is computed afresh, not added to the old value.
    unsigned int size_mb = 7;
    ASSERT_EQ(get_total_vm_disks_size_mb(file, size_mb), 0);
    EXPECT_EQ(size_mb, 2252u + 1000u + 20u); // not the CDROM disk; the disk without TYPE and RBD_CDROM count
    EXPECT_EQ(get_vm_tm_mad_type(file), TM_MAD_QCOW2);

    // After the CD-ROM disks are removed, only the disks with IDs 70 and 9 remain.
    ASSERT_EQ(remove_cdrom_from_VM_xml(file), 0);
    ASSERT_EQ(get_VM_image_ID_list_from_xml(file, ids), 0);
    EXPECT_THAT(ids, ElementsAre("70", "9"));

    // Nothing to change: an error, and the file is not rewritten.
    const std::string before = read_file(file);
    clear_log();
    // No record matches the name nope and ID 99, so the edit returns 1 and nothing is written.
    EXPECT_EQ(change_image_in_VM_xml(file, "nope", "x", "99", "100"), 1);
    EXPECT_EQ(read_file(file), before);
    EXPECT_THAT(log_lines(), ElementsAre("Error: int tq_opennebula_common::change_image_in_VM_xml(const string&, const "
                                         "string&, const string&, const string&, const string&): can't find records "
                                         "to change: " +
                                         file));
}

// Guards against readers of a damaged VM XML file giving results.
TEST(OpennebulaVms, DamagedVmXmlFiles)
{
    Scenario sc;
    // The root here is VM, but the VM file readers expect TEMPLATE.
    write_file(sc.path("vm.xml"), "<VM><NAME>x</NAME></VM>");
    // The unclosed elements make this text fail to parse.
    write_file(sc.path("broken.xml"), "<TEMPLATE><NAME>");
    // The first TM_MAD_SYSTEM holds a name outside the driver table, and the non-numeric SIZE
    // makes the size reader throw.
    write_file(sc.path("bad.xml"), "<TEMPLATE><TM_MAD_SYSTEM>vmfs</TM_MAD_SYSTEM><TM_MAD_SYSTEM>ceph</TM_MAD_SYSTEM>"
                                   "<DISK><SIZE>x</SIZE></DISK></TEMPLATE>");
    std::string name;
    std::vector<std::string> ids = {"stale"};
    unsigned int size_mb = 5;
    EXPECT_EQ(get_VM_name_from_file(sc.path("vm.xml"), name), 1);
    EXPECT_EQ(get_VM_image_ID_list_from_xml(sc.path("broken.xml"), ids), 1);
    // The list is emptied even though the read failed.
    EXPECT_THAT(ids, IsEmpty());
    EXPECT_EQ(get_total_vm_disks_size_mb(sc.path("vm.xml"), size_mb), 1);
    // A missing file is reported in the same way as text that does not parse.
    EXPECT_EQ(get_vm_tm_mad_type(sc.path("missing.xml")), TM_MAD_UNKNOWN);
    // A TEMPLATE with no NAME gives the "can't get VM name from file" error.
    EXPECT_EQ(get_VM_name_from_file(sc.path("bad.xml"), name), 1);
    EXPECT_THAT(log_lines(),
                ElementsAre("Error: int tq_opennebula_common::get_VM_name_from_file(const string&, std::__cxx11::string&): "
                            "document of the wrong type, root node != TEMPLATE: " +
                                sc.path("vm.xml"),
                            "Error: int tq_opennebula_common::get_VM_image_ID_list_from_xml(const string&, std::vector<std::"
                            "__cxx11::basic_string<char> >&): document not parsed successfully: " +
                                sc.path("broken.xml"),
                            "Error: int tq_opennebula_common::get_total_vm_disks_size_mb(const string&, unsigned int&): "
                            "document of the wrong type, root node != TEMPLATE",
                            "Error: TM_MAD_TYPE tq_opennebula_common::get_vm_tm_mad_type(const string&): document not "
                            "parsed successfully: " +
                                sc.path("missing.xml"),
                            "Error: int tq_opennebula_common::get_VM_name_from_file(const string&, std::__cxx11::string&): "
                            "can't get VM name from file: " +
                                sc.path("bad.xml")));
    // An unknown driver name is skipped; the next one counts.
    EXPECT_EQ(get_vm_tm_mad_type(sc.path("bad.xml")), TM_MAD_CEPH);
    // Unlike the image-list reader in ImagesOfVmXmlFileWithUnreadableNumber, the size reader lets
    // std::invalid_argument from the unreadable SIZE pass to its caller.
    EXPECT_THROW((void)get_total_vm_disks_size_mb(sc.path("bad.xml"), size_mb), std::invalid_argument);
}

// Guards against image records of a VM file read for the wrong IDs or kept after a failure.
TEST(OpennebulaVms, ImagesOfVmXmlFile)
{
    Scenario sc;
    const std::string file = make_vm_file(sc);
    // Every image's SOURCE points at this file, so each unique_signature is the MD5 sum of its
    // content.
    write_file(sc.path("disk7"), "seven");
    sc.answer("onedatastore show 1 -x",
              fixture("datastore.xml", {{"ID", "1"}, {"NAME", "default"}, {"TM_MAD", "qcow2"}, {"BASE_PATH", "/b"},
                                        {"TYPE", "0"}, {"FREE_MB", "1"}, {"SAFE_DIRS", ""}}));
    // The VM file lists images 7, 8, 9 and 10, and each needs its own show answer.
    for (const std::string id : {"7", "8", "9", "10"}) {
        sc.answer("oneimage show " + id + " -x",
                  fixture("image.xml", {{"ID", id}, {"NAME", "i" + id}, {"TYPE", "0"}, {"DISK_TYPE", "<DISK_TYPE>0</DISK_TYPE>"},
                                        {"PERSISTENT", "1"}, {"SOURCE", sc.path("disk7")}, {"SIZE", "1"}, {"STATE", "1"},
                                        {"DATASTORE_ID", "1"}}));
    }
    // The three preset entries are replaced: afterwards the list holds exactly the four images in
    // file order.
    std::vector<oneimage> images(3);
    ASSERT_EQ(get_VM_image_list_from_xml(file, images), 0);
    ASSERT_EQ(images.size(), 4u);
    EXPECT_EQ(images[3].id, "10");
    EXPECT_EQ(images[0].unique_signature, md5sum_of(sc.path("disk7")));

    // When image 9 fails, the result is 1 and the list keeps only the images read before it, 7 and
    // 8.
    sc.answer("oneimage show 9 -x", "error", 255);
    EXPECT_EQ(get_VM_image_list_from_xml(file, images), 1);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_EQ(images[1].id, "8");
}

// Guards against an image whose document holds a non-numeric number escaping as an exception instead of the
// failure result; the images read before it stay in the list.
TEST(OpennebulaVms, ImagesOfVmXmlFileWithUnreadableNumber)
{
    Scenario sc;
    const std::string file = make_vm_file(sc);
    write_file(sc.path("disk7"), "seven");
    sc.answer("onedatastore show 1 -x",
              fixture("datastore.xml", {{"ID", "1"}, {"NAME", "default"}, {"TM_MAD", "qcow2"}, {"BASE_PATH", "/b"},
                                        {"TYPE", "0"}, {"FREE_MB", "1"}, {"SAFE_DIRS", ""}}));
    for (const std::string id : {"7", "8"}) {
        // Image 8 gets TYPE OS, a word where a number is expected, so converting it fails while
        // image 7 reads normally.
        sc.answer("oneimage show " + id + " -x",
                  fixture("image.xml", {{"ID", id}, {"NAME", "i" + id}, {"TYPE", id == "8" ? "OS" : "0"},
                                        {"DISK_TYPE", "<DISK_TYPE>0</DISK_TYPE>"}, {"PERSISTENT", "1"},
                                        {"SOURCE", sc.path("disk7")}, {"SIZE", "1"}, {"STATE", "1"},
                                        {"DATASTORE_ID", "1"}}));
    }
    std::vector<oneimage> images;
    // The -1 preset stays if the call throws, so the result check fails as well.
    int result = -1;
    clear_log();
    // The conversion failure is caught and turned into result 1, and the last log line names the
    // image.
    EXPECT_NO_THROW(result = get_VM_image_list_from_xml(file, images));
    EXPECT_EQ(result, 1);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].id, "7");
    ASSERT_FALSE(log_lines().empty());
    EXPECT_EQ(log_lines().back(), "Error: int tq_opennebula_common::get_VM_image_list_from_xml(const string&, "
                                  "std::vector<oneimage>&): image 8: stoi");
}

// Guards against a save that loses the file, its owner or mode, or replaces a link by a plain file.
TEST(OpennebulaVms, SavingKeepsFileOwnerModeAndLinks)
{
    Scenario sc;
    const std::string file = make_vm_file(sc, "real.xml");
    // The odd owner, group and mode make it visible whether the save keeps them on the rewritten
    // file.
    ASSERT_EQ(chown(file.c_str(), 1234, 5678), 0);
    ASSERT_EQ(chmod(file.c_str(), 0640), 0);
    // The link target is relative, so it resolves inside the scenario directory.
    ASSERT_EQ(shell("ln -s real.xml '" + sc.path("link.xml") + "'"), 0);

    // The edit goes through the link; afterwards the link must still be a link, and real.xml must
    // carry the new name.
    ASSERT_EQ(change_name_in_VM_xml(sc.path("link.xml"), "renamed"), 0);
    struct stat st;
    ASSERT_EQ(lstat(sc.path("link.xml").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::string name;
    ASSERT_EQ(get_VM_name_from_file(file, name), 0);
    EXPECT_EQ(name, "renamed");
    std::string listing;
    shell("ls -A '" + sc.dir() + "'", &listing);
    // The directory holds exactly the scenario's own files, the link and the real file, so no
    // temporary file is left behind.
    EXPECT_EQ(listing, "answers\ncalls.log\ncommands.log\nlink.xml\nreal.xml\n");
}

// Guards against a failed save leaving a damaged or emptied file behind.
TEST(OpennebulaVms, FailedSaveLeavesTheFile)
{
    Scenario sc;
    const std::string dir = sc.path("ro");
    // A tmpfs mounted on the directory can later be remounted read-only, so that writes into it
    // fail.
    ASSERT_EQ(shell("mkdir '" + dir + "' && mount -t tmpfs tmpfs '" + dir + "'"), 0);
    const std::string file = make_vm_file(sc, "ro/vm.xml");
    // make_vm_file wrote the file before this remount; from here on the save fails.
    ASSERT_EQ(shell("mount -o remount,ro '" + dir + "'"), 0);
    const std::string before = read_file(file);

    clear_log();
    // Both edits fail with 1 and log "can't save", and the file is left unchanged.
    EXPECT_EQ(change_name_in_VM_xml(file, "other"), 1);
    EXPECT_EQ(remove_cdrom_from_VM_xml(file), 1);
    EXPECT_EQ(read_file(file), before);
    EXPECT_THAT(log_lines(),
                ElementsAre("Error: int tq_opennebula_common::change_name_in_VM_xml(const string&, const string&): "
                            "can't save: " +
                                file,
                            "Error: int tq_opennebula_common::remove_cdrom_from_VM_xml(const string&): can't save: " +
                                file));
    // The result of the unmount is not checked.
    shell("umount '" + dir + "'");
}

// Guards against a lock that is not checked, released on the wrong VM, or released twice.
TEST(OpennebulaVms, VmLockLifecycle)
{
    Scenario sc;
    sc.answer("onevm lock 42 --manage", "");
    // A LOCK element in the shown VM is what confirms the lock.
    sc.answer("onevm show 42 -x", vm_doc("42", "3", "3", "<LOCK><LOCKED>2</LOCKED><OWNER>0</OWNER></LOCK>"));
    sc.answer("onevm unlock 42", "");
    {
        // Constructing the lock with an id runs lock --manage and then show to confirm it.
        VM_lock lock("42");
        EXPECT_TRUE(lock.is_locked());
        EXPECT_EQ(lock.get_vm_id(), "42");
        // After the move only moved holds the lock, so leaving the scope runs a single unlock.
        VM_lock moved(std::move(lock));
        EXPECT_FALSE(lock.is_locked());
        EXPECT_TRUE(moved.is_locked());
    }
    EXPECT_THAT(sc.calls(), ElementsAre("onevm lock 42 --manage", "onevm show 42 -x", "onevm unlock 42"));
    EXPECT_THAT(log_lines(), ElementsAre("Info: VM '42' has been locked", "Info: VM '42' has been unlocked"));
}

// Guards against a lock that OpenNebula does not show being counted as held.
TEST(OpennebulaVms, VmLockNotConfirmed)
{
    Scenario sc;
    sc.answer("onevm lock 42 --manage", "");
    // Without a LOCK element in the VM document the lock is not confirmed, and destroying it runs
    // no unlock.
    sc.answer("onevm show 42 -x", vm_doc("42", "3", "3"));
    {
        VM_lock lock("42");
        EXPECT_FALSE(lock.is_locked());
    }
    EXPECT_THAT(sc.calls(), ElementsAre("onevm lock 42 --manage", "onevm show 42 -x"));
    EXPECT_THAT(log_lines(), ElementsAre(std::string("Warning: ") + kManageSig + ": unable to lock VM: 42"));

    // When the lock command fails, no show is run, and the warning names the failed command and
    // its output.
    sc.answer("onevm lock 43 --manage", "[one.vm.lock] VM is already locked", 255);
    clear_log();
    {
        VM_lock lock("43");
        EXPECT_FALSE(lock.is_locked());
    }
    EXPECT_THAT(log_lines(), ElementsAre(std::string("Warning: ") + kManageSig + ": unable to lock VM: 43",
                                         "Warning: The following command failed: /usr/bin/onevm lock '43' --manage",
                                         "Warning: Command output: [one.vm.lock] VM is already locked"));

    sc.answer("onevm lock 44 --manage", "");
    // A document whose root is not VM cannot confirm the lock, which is reported as one warning.
    sc.answer("onevm show 44 -x", "<IMAGE/>");
    clear_log();
    // This lock lives to the end of the test; since it is not held, destroying it runs no command.
    VM_lock lock("44");
    EXPECT_FALSE(lock.is_locked());
    // The logger collapses the double blank after the comma.
    EXPECT_THAT(log_lines(), ElementsAre(std::string("Warning: ") + kManageSig +
                                         ": document of the wrong type, root node != VM, unable to make sure that VM "
                                         "'44' is locked"));
}

// Guards against a plain lock forgetting its VM, so that unlock would target another one.
TEST(OpennebulaVms, PlainLockRemembersItsVm)
{
    Scenario sc;
    sc.answer("onevm lock 7", "");
    sc.answer("onevm lock 8", "");
    sc.answer("onevm unlock 7", "");
    sc.answer("onevm unlock 8", "[one.vm.unlock] error", 255);
    VM_lock lock;
    // lock returns true once the lock is taken and remembers the VM it locked.
    EXPECT_TRUE(lock.lock("7"));
    EXPECT_EQ(lock.get_vm_id(), "7");
    // Locking another VM first releases the lock on the first one.
    EXPECT_TRUE(lock.lock("8"));
    EXPECT_EQ(lock.get_vm_id(), "8");
    // A failed unlock keeps the lock and says so.
    EXPECT_TRUE(lock.unlock());
    // After the failed unlock the lock is still held, so unlock returning true means the VM stays
    // locked.
    EXPECT_TRUE(lock.is_locked());
    sc.answer("onevm unlock 8", "");
    // Once the unlock succeeds it returns false; a second call returns false and runs no command,
    // since the calls list ends with a single successful unlock.
    EXPECT_FALSE(lock.unlock());
    EXPECT_FALSE(lock.unlock());
    EXPECT_THAT(sc.calls(), ElementsAre("onevm lock 7", "onevm unlock 7", "onevm lock 8", "onevm unlock 8",
                                        "onevm unlock 8"));
    // The lock messages show the id bare, the unlock messages show it in quotes.
    EXPECT_THAT(log_lines(), ElementsAre("Info: VM 7 has been locked", "Info: VM '7' has been unlocked",
                                         "Info: VM 8 has been locked",
                                         "Warning: bool tq_opennebula_common::VM_lock::unlock(): can't unlock VM: 8",
                                         "Info: VM '8' has been unlocked"));
}

} // namespace
