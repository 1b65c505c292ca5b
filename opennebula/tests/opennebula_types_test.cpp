// Records, enumerations, the XML parser entry and the command conventions.

#include <functional>
#include <type_traits>

#include "one_test_support.h"
#include "opennebula/opennebula.h"

using namespace tq_opennebula_common;
using namespace one_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// The full signature of parse_xml_document as the logger prints it at the start of each error
// line, so the expected messages can be built from it.
constexpr const char* kParseSig = "int tq_opennebula_common::parse_xml_document(const string&, xmlDoc*&)";

// Guards against a wrong or missing text in the disk-type table, or text for values outside it.
TEST(OpennebulaTypes, DiskTypeTexts)
{
    // The pairs run past the last named value: 10 and 255 have no entry and must give an empty
    // text rather than a neighbour's text or garbage.
    const std::vector<std::pair<int, std::string>> table = {
        {0, "FILE"},     {1, "CDROM"},         {2, "BLOCK"},    {3, "RBD"},
        {4, "RBD_CDROM"}, {5, "GLUSTER"},      {6, "GLUSTER_CDROM"}, {7, "SHEEPDOG"},
        {8, "SHEEPDOG_CDROM"}, {9, "ISCSI"},  {10, ""},        {255, ""},
    };
    for (const auto& [value, text] : table) {
        // Casting plain ints lets the table reach values outside the enumeration's named members.
        auto type = static_cast<opennebula_disk_type>(value);
        EXPECT_EQ(disk_type_to_str(type), text) << value;
    }
}

// Guards against a wrong image-type text or text for a value outside the table.
TEST(OpennebulaTypes, ImageTypeTexts)
{
    // Both 6, one past the last named type, and -1, below the first, must come back as an empty
    // text.
    const std::vector<std::pair<int, std::string>> table = {
        {0, "OS"}, {1, "CDROM"}, {2, "DATABLOCK"}, {3, "KERNEL"}, {4, "RAMDISK"}, {5, "CONTEXT"}, {6, ""}, {-1, ""},
    };
    for (const auto& [value, text] : table) {
        auto type = static_cast<opennebula_image_type>(value);
        EXPECT_EQ(type_to_str(type), text) << value;
    }
}

// Guards against a driver table that differs from OpenNebula's names or accepts unknown values.
TEST(OpennebulaTypes, TransferDriverTable)
{
    // Copying the table into a vector of pairs lets ElementsAre check every entry and their order,
    // starting with the -1 key that maps to an empty text.
    std::vector<std::pair<int, std::string>> entries;
    for (const auto& [key, text] : TM_MAD_TYPE_STR)
        entries.emplace_back(key, text);
    EXPECT_THAT(entries, ElementsAre(std::pair<int, std::string>{-1, ""}, std::pair<int, std::string>{0, "qcow2"},
                                     std::pair<int, std::string>{1, "ceph"}, std::pair<int, std::string>{2, "fs_lvm"},
                                     std::pair<int, std::string>{3, "lvm_lvm"},
                                     std::pair<int, std::string>{4, "lvm_thin"},
                                     std::pair<int, std::string>{5, "shared"}, std::pair<int, std::string>{6, "ssh"},
                                     std::pair<int, std::string>{7, "dev"}, std::pair<int, std::string>{8, "iscsi"}));
    // Key 9 is one past the last driver; map::at throws std::out_of_range for an absent key, so
    // the table must hold no entry for it.
    EXPECT_THROW(TM_MAD_TYPE_STR.at(static_cast<TM_MAD_TYPE>(9)), std::out_of_range);
    // 32 is the length of an MD5 digest written as hexadecimal text.
    EXPECT_EQ(MD5SUM_LENGHT, 32u);
}

// Guards against records whose fresh state differs from what the operations expect.
TEST(OpennebulaTypes, RecordDefaults)
{
    // A freshly built image has an empty id, source and signature, so an operation can tell when
    // none of them has been filled.
    const oneimage image;
    EXPECT_EQ(image.type, 0);
    EXPECT_EQ(image.disk_type, 255);
    EXPECT_EQ(image.size, 0u);
    EXPECT_TRUE(image.id.empty() && image.source.empty() && image.unique_signature.empty());

    // A fresh device has tm_mad -1, which is the key the driver table maps to an empty name.
    const opennebula_device_info device;
    EXPECT_EQ(device.storage_type, 1);
    EXPECT_EQ(device.device_kind, 2);
    EXPECT_EQ(device.extra, 1);
    EXPECT_FALSE(device.persistent);
    EXPECT_EQ(device.tm_mad, -1);
    EXPECT_EQ(device.size, 0u);
    EXPECT_THAT(device.file_chain, IsEmpty());

    // Both states start at -1, which the VM state tests use to tell "not read" from any state
    // OpenNebula reports.
    const opennebula_vm_state state;
    EXPECT_EQ(state.state, -1);
    EXPECT_EQ(state.lcm_state, -1);

    // A default lock holds no VM, so destroying it must not run any unlock command.
    const VM_lock lock;
    EXPECT_FALSE(lock.is_locked());
    EXPECT_TRUE(lock.get_vm_id().empty());
    // Checked at compile time, so a copy constructor or copy assignment added later fails the
    // build rather than a test run.
    static_assert(!std::is_copy_constructible_v<VM_lock> && !std::is_copy_assignable_v<VM_lock>,
                  "a copy would unlock the VM twice");
}

// Guards against garbage or empty text being taken for a document.
TEST(OpennebulaTypes, ParseXmlDocumentRefusesNonXml)
{
    // Empty text, plain words, mismatched tags and a declaration with no root element: none of
    // them is a well-formed document.
    for (const std::string text : {"", "not xml at all", "<VM><ID>1</VM>", "<?xml version=\"1.0\"?>"}) {
        // Clearing the log on each pass keeps ElementsAre to the single line this input produced.
        clear_log();
        xmlDoc* doc = nullptr;
        // On failure the result is 1, and doc stays null, so a caller has nothing to free.
        EXPECT_EQ(parse_xml_document(text, doc), 1) << text;
        EXPECT_EQ(doc, nullptr);
        EXPECT_THAT(log_lines(),
                    ElementsAre(std::string("Error: ") + kParseSig + ": XML document not parsed successfully"))
            << text;
    }
}

// Guards against a parsed document that loses its root or leaks.
TEST(OpennebulaTypes, ParseXmlDocumentGivesTheDocument)
{
    // On success the caller owns the returned document and must release it with xmlFreeDoc, as the
    // last line does.
    xmlDoc* doc = nullptr;
    ASSERT_EQ(parse_xml_document("<VM><ID>7</ID></VM>", doc), 0);
    ASSERT_NE(doc, nullptr);
    // The root element's name shows that the whole text was parsed into this document.
    EXPECT_STREQ(reinterpret_cast<const char*>(xmlDocGetRootElement(doc)->name), "VM");
    xmlFreeDoc(doc);
}

// Guards against parsing the error text of a command that failed (form A).
TEST(OpennebulaConventions, FailedCommandOutputIsNotParsed)
{
    Scenario sc;
    // The output is valid XML, but the exit code 255 marks the command as failed, so the reader
    // must not take its output as the image.
    sc.answer("oneimage show 7 -x", "<IMAGE><ID>7</ID><NAME>x</NAME></IMAGE>", 255);
    // A sentinel value shows that id is left untouched on failure.
    std::string id = "unchanged";
    // The failure is reported first with the shell command line, then with the command's output,
    // each on its own error line.
    EXPECT_EQ(get_image_id("7", id), 1);
    EXPECT_EQ(id, "unchanged");
    EXPECT_THAT(log_lines(),
                ElementsAre("Error: int tq_opennebula_common::get_image_id(const string&, std::__cxx11::string&): "
                            "command /usr/bin/oneimage show '7' -x",
                            "Error: <IMAGE><ID>7</ID><NAME>x</NAME></IMAGE>"));
}

// Guards against a value breaking out of its quotes in a command line.
TEST(OpennebulaConventions, ValuesAreQuotedForTheShell)
{
    Scenario sc;
    // The answers are keyed by the raw value; sc.calls and sc.commands below show how each value
    // reached the shell.
    sc.answer("onevm show it's; touch " + sc.path("owned") + " -x", "<VM><ID>5</ID></VM>");
    sc.answer("onevm show a b$(id) -x", "<VM><ID>6</ID></VM>");
    std::string id;
    // The value holds a quote, a semicolon and a second command; quoting keeps it as one argument.
    EXPECT_EQ(get_vm_id_by_name("it's; touch " + sc.path("owned"), id), 0);
    EXPECT_EQ(id, "5");
    std::vector<RBD_disk> disks;
    // get_vm_rbd_disks writes the id bare in its normal form, as the ExactCommandForms table
    // shows, yet here it quotes a value that holds a blank and a $( ) substitution.
    EXPECT_EQ(get_vm_rbd_disks("a b$(id)", disks), 0);
    // sc.calls holds each call as the tool received it after the shell had parsed the line.
    EXPECT_THAT(sc.calls(), ElementsAre("onevm show it's; touch " + sc.path("owned") + " -x", "onevm show a b$(id) -x"));
    // sc.commands holds the lines before the shell parsed them; an embedded quote is written as
    // '\'' to close the quoted string, add a literal quote and reopen it.
    EXPECT_THAT(sc.commands(), ElementsAre("/usr/bin/onevm show 'it'\\''s; touch " + sc.path("owned") + "' -x",
                                           "/usr/bin/onevm show 'a b$(id)' -x"));
    // A nonzero result from test -e means the file is absent, so the touch inside the value never
    // ran.
    EXPECT_NE(shell("test -e '" + sc.path("owned") + "'"), 0);
}

// Guards against a command line in another form than its operation's: a value quoted where it stands bare or
// bare where it stands quoted, a lost or added blank, a wrong tool path, or a host command run on the wrong
// host. The stand-ins record each command line as the library handed it to the shell.
TEST(OpennebulaConventions, ExactCommandForms)
{
    Scenario sc;
    // The name of the machine running the test, used to pick the local virsh form instead of the
    // one that goes over ssh.
    const std::string node = node_name();
    // These answers let each operation get past its first command and reach the later ones, whose
    // forms the table also checks.
    sc.answer("onehost list -x", "<HOST_POOL><HOST><ID>3</ID><NAME>kvm7</NAME><VMS><ID>42</ID></VMS></HOST></HOST_POOL>");
    sc.answer("onevm show 42 -x", "<VM><ID>42</ID><DEPLOY_ID>one-42</DEPLOY_ID></VM>");
    sc.answer("onevm lock 42", "");
    sc.answer("onevm unlock 42", "");
    sc.answer("onevm lock 42 --manage", "");
    sc.answer("ssh root@kvm7 /bin/readlink -f /x/disk.0", "/x/top\n");
    sc.answer("ssh root@kvm7 /bin/readlink /x/disk.0", "/x/top\n");
    sc.answer("ssh root@kvm7 /bin/readlink -f /x/top", "/x/top\n");
    // The datastore base path joined with the VM id; get_real_vm_path checks this directory on the
    // VM's host.
    sc.answer("ssh root@kvm7 test -d /base/42", "");
    sc.answer("ssh root@kvm7 /usr/bin/qemu-img info --force-share /x/top --output=json", "{\"filename\": \"/x/top\"}\n");
    sc.answer("ssh root@kvm7 /usr/bin/qemu-img info /x/top --output=json", "    \"virtual-size\": 2097152,\n");

    std::string text;
    int number = 0;
    std::uint64_t size = 0;
    std::vector<std::string> ids;
    std::vector<oneimage> images;
    std::vector<RBD_disk> disks;
    std::vector<opennebula_device_info> devices;
    opennebula_vm_state state;
    oneimage image;
    image.id = "7";
    opennebula_device_info device;
    device.target = "vda";
    // The output file for create_vm_xml and create_template_xml, kept inside the scenario
    // directory.
    const std::string file = sc.path("out.xml");

    // Each case names an operation, runs it, and lists the exact command lines it must hand to the
    // shell, in order.
    struct Case {
        std::string operation;
        std::function<void()> call;
        std::vector<std::string> commands;
    };
    // The quoted and bare forms of the same show command both appear here: ds_a is used by some
    // datastore readers and ds_b by others, so a change must keep each operation's own form.
    const std::string vm_a = "/usr/bin/onevm show '42' -x";
    const std::string image_a = "/usr/bin/oneimage show '7' -x";
    const std::string ds_a = "/usr/bin/onedatastore show '1' -x";
    const std::string ds_b = "/usr/bin/onedatastore show 1 -x";
    // The virsh pipeline tail is shared by the local form and the form that reaches the remote
    // host through a qemu+ssh URI.
    const std::string virsh_tail = " domblklist one-42 | /bin/grep vda | /usr/bin/awk '{print $2}'";
    // The results are dropped: this table looks only at the command lines.
    const std::vector<Case> cases = {
        // images
        {"get_image_attributes", [&] { (void)get_image_attributes("7", image, false); }, {image_a}},
        {"get_image_id", [&] { (void)get_image_id("7", text); }, {image_a}},
        {"get_image_state", [&] { (void)get_image_state("7", number); }, {image_a}},
        {"get_image_source", [&] { (void)get_image_source("7", text); }, {image_a}},
        {"does_image_exist", [&] { (void)does_image_exist(image, false); }, {image_a}},
        {"get_image_name", [&] { (void)get_image_name("7", text); }, {"/usr/bin/oneimage show 7 -x"}},
        {"get_image_list", [&] { (void)get_image_list(ids); }, {"/usr/bin/oneimage list -x"}},
        {"does_image_name_exist", [&] { (void)does_image_name_exist("n"); }, {"/usr/bin/oneimage list -x"}},
        {"get_available_image_names", [&] { (void)get_available_image_names(ids); }, {"/usr/bin/oneimage list -x"}},
        {"does_image_exist_by_id", [&] { (void)does_image_exist_by_id("7"); }, {"/usr/bin/oneimage show '7'"}},
        {"delete_image", [&] { delete_image("7"); }, {"/usr/bin/oneimage delete '7'"}},
        {"get_image_uuid", [&] { (void)get_image_uuid("/dev/vg/lv-one-3", text); },
         {"/usr/sbin/lvs --verbose | /usr/bin/grep lv-one-3 |/usr/bin/awk '{print $10}'"}},
        {"get_ceph_image_id", [&] { (void)get_ceph_image_id("one/one-7", text); },
         {"rbd info one/one-7 --id libvirt --format xml"}},
        // devices
        {"load_VM_devices", [&] { (void)load_VM_devices("42", devices, false, false, true); },
         {"/usr/bin/onehost list -x", vm_a}},
        {"get_real_vm_path on another host", [&] {
             // This answer is registered inside the case, so it exists only from this point; the
             // cases before it never see a datastore list.
             sc.answer("onedatastore list -x", "<DATASTORE_POOL><DATASTORE><TYPE>1</TYPE><BASE_PATH>/base</BASE_PATH>"
                                               "</DATASTORE></DATASTORE_POOL>");
             (void)get_real_vm_path("42", text);
         },
         {"/usr/bin/onedatastore list -x", vm_a, "/usr/bin/onehost list -x", "ssh root@kvm7 test -d /base/42"}},
        {"read_file_link on another host, every link", [&] { (void)read_file_link("/x/disk.0", text, "kvm7", true); },
         {"ssh root@kvm7 /bin/readlink -f /x/disk.0"}},
        {"read_file_link on another host, one link", [&] { (void)read_file_link("/x/disk.0", text, "kvm7", false); },
         {"ssh root@kvm7 /bin/readlink /x/disk.0"}},
        {"get_target_device_path here", [&] { (void)get_target_device_path(node, "one-42", device); },
         {"LANG=C /usr/bin/virsh" + virsh_tail}},
        {"get_target_device_path on another host", [&] { (void)get_target_device_path("kvm7", "one-42", device); },
         {"LANG=C /usr/bin/virsh -q -c qemu+ssh://root@kvm7/system -q" + virsh_tail}},
        {"fill_backing_image_chain on another host", [&] {
             // The chain is local to this case because only the command lines are checked.
             std::vector<std::string> chain;
             (void)fill_backing_image_chain("/x/top", chain, true, "kvm7");
         },
         {"ssh root@kvm7 /bin/readlink -f /x/top",
          "ssh root@kvm7 /usr/bin/qemu-img info --force-share '/x/top' --output=json | /bin/grep "
          "'full-backing-filename'",
          "ssh root@kvm7 /usr/bin/qemu-img info --force-share '/x/top' --output=json"}},
        {"get_image_virtual_size on another host", [&] { (void)get_image_virtual_size("/x/top", false, "kvm7", size); },
         {"ssh root@kvm7 /usr/bin/qemu-img info '/x/top' --output=json | /bin/grep 'virtual-size'"}},
        {"get_VM_diskID", [&] { (void)get_VM_diskID("42", "vda", number); }, {vm_a}},
        {"get_disk_id_and_source", [&] { (void)get_disk_id_and_source("42", "vda", number, text); }, {vm_a}},
        {"get_vm_rbd_disks", [&] { (void)get_vm_rbd_disks("42", disks); }, {"/usr/bin/onevm show 42 -x"}},
        // virtual machines and hosts
        {"get_VM_state", [&] { (void)get_VM_state("42", state); }, {vm_a}},
        {"get_VM_workplace", [&] { (void)get_VM_workplace("42", text, text); }, {vm_a, "/usr/bin/onehost list -x"}},
        {"get_vm_id_by_name", [&] { (void)get_vm_id_by_name("42", text); }, {vm_a}},
        {"get_eth0_mac_addr", [&] { (void)get_eth0_mac_addr("42", text); }, {vm_a}},
        {"create_vm_xml", [&] { (void)create_vm_xml("42", file, ""); }, {vm_a}},
        {"does_VM_id_exist", [&] { (void)does_VM_id_exist("42"); }, {"/usr/bin/onevm show '42'"}},
        {"get_vm_name_list", [&] { (void)get_vm_name_list(ids); }, {"/usr/bin/onevm list -x"}},
        {"does_VM_name_exist", [&] { (void)does_VM_name_exist("web"); }, {"/usr/bin/onevm list -x"}},
        {"get_VM_host", [&] { (void)get_VM_host("42", text); }, {"/usr/bin/onehost list -x"}},
        {"get_node_id_for_current_host", [&] { (void)get_node_id_for_current_host(text); },
         {"/usr/bin/onehost list -x"}},
        {"shutdown_hard", [&] { (void)shutdown_hard("42"); }, {"/usr/bin/onevm poweroff '42' --hard"}},
        {"terminate_vm", [&] { (void)terminate_vm("42"); }, {"/usr/bin/onevm terminate '42'"}},
        {"VM_lock::lock and unlock", [&] {
             // The lock is released when it goes out of scope at the end of this lambda, so the
             // expected lines include the unlock.
             VM_lock lock;
             (void)lock.lock("42");
         },
         {"/usr/bin/onevm lock '42'", "/usr/bin/onevm unlock '42'"}},
        {"VM_lock::lock_manage_actions", [&] { VM_lock lock("42"); },
         {"/usr/bin/onevm lock '42' --manage", vm_a}},
        // templates and datastores
        {"create_template_xml", [&] { (void)create_template_xml("3", file, ""); },
         {"/usr/bin/onetemplate show '3' -x"}},
        {"get_simple_template_image_list", [&] { (void)get_simple_template_image_list("3", ids); },
         {"/usr/bin/onetemplate show '3' -x "}},
        {"get_template_image_list", [&] { (void)get_template_image_list("3", images); },
         {"/usr/bin/onetemplate show '3' -x "}},
        {"get_template_name", [&] { (void)get_template_name("3", text); }, {"/usr/bin/onetemplate show 3 -x "}},
        {"does_template_name_exist", [&] { (void)does_template_name_exist("web"); },
         {"/usr/bin/onetemplate show 'web'"}},
        {"delete_template", [&] { (void)delete_template("3"); }, {"/usr/bin/onetemplate delete '3' --recursive"}},
        {"get_safe_dirs_from_datastore", [&] { (void)get_safe_dirs_from_datastore("1", text); }, {ds_a}},
        {"get_datastore_type", [&] { (void)get_datastore_type("1", number); }, {ds_a}},
        {"get_datastore_capacity_mb", [&] { (void)get_datastore_capacity_mb("1", number); }, {ds_b}},
        {"get_datastore_tm_mad", [&] { (void)get_datastore_tm_mad("1"); }, {ds_b}},
        {"does_datastore_exist", [&] { (void)does_datastore_exist("1"); }, {"/usr/bin/onedatastore show '1'"}},
        {"get_any_datastore_by_type", [&] { (void)get_any_datastore_by_type(0, TM_MAD_UNKNOWN, 1, text); },
         {"/usr/bin/onedatastore list -x"}},
    };
    // All cases share one scenario, whose command log grows with every case.
    for (const Case& c : cases) {
        // The log length before the call marks where this case's own command lines begin.
        const std::size_t before = sc.commands().size();
        c.call();
        const auto all = sc.commands();
        // Comparing only the tail after before checks each case alone, and the operation's name
        // appears in any failure message.
        EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.commands)
            << c.operation;
    }
}

// Guards against a newline splitting a command into two.
TEST(OpennebulaConventions, UnsafeValueFailsWithoutRunningAnything)
{
    Scenario sc;
    std::string id;
    // The newline would start a second shell command, so the value is refused and the result is 1.
    EXPECT_EQ(get_vm_id_by_name("vm\nrm -rf /", id), 1);
    // An empty call list shows that the refusal comes before any command is run.
    EXPECT_THAT(sc.calls(), IsEmpty());
    ASSERT_EQ(log_lines().size(), 1u);
    // rfind with start position 0 matches only at the start of the line, so this checks the prefix
    // and leaves the rest of the line unchecked.
    EXPECT_EQ(log_lines()[0].rfind("Error: int tq_opennebula_common::get_vm_id_by_name(const string&, "
                                   "std::__cxx11::string&): unsafe value for a command line: ",
                                   0),
              0u);
}

// Guards against a failed command reported in another form than its operation's, or without its output.
TEST(OpennebulaConventions, FailureReportForms)
{
    Scenario sc;
    const std::string out = "[one] Error: not authorized";
    // The same failing output and exit code 255 are registered for the four commands all cases
    // use, so each case differs only in its message form.
    for (const std::string call : {"onevm show 42 -x", "onevm list -x", "onedatastore show 1 -x", "onevm show 42"}) {
        sc.answer(call, out, 255);
    }
    // form names the reporting style and lines lists the exact log lines a failure must produce.
    struct Case {
        std::string form;
        std::function<void()> call;
        std::vector<std::string> lines;
    };
    std::string text;
    int number = 0;
    opennebula_vm_state state;
    std::vector<std::string> names;
    std::vector<RBD_disk> disks;
    // The results are dropped: this table looks only at the messages.
    const std::vector<Case> cases = {
        {"bare", [&] { (void)get_VM_state("42", state); },
         {"Error: int tq_opennebula_common::get_VM_state(const string&, opennebula_vm_state&): command "
          "/usr/bin/onevm show '42' -x",
          "Error: " + out}},
        {"with output", [&] { (void)get_VM_diskID("42", "vda", number); },
         {"Error: int tq_opennebula_common::get_VM_diskID(const string&, const string&, int&): command "
          "/usr/bin/onevm show '42' -x",
          "Error: Command output: " + out}},
        {"failed", [&] { (void)get_vm_id_by_name("42", text); },
         {"Error: int tq_opennebula_common::get_vm_id_by_name(const string&, std::__cxx11::string&): the following "
          "command failed: /usr/bin/onevm show '42' -x",
          "Error: Command output: " + out}},
        {"produced an error", [&] { (void)get_vm_rbd_disks("42", disks); },
         {"Info: Run command: '/usr/bin/onevm show 42 -x'",
          "Error: int tq_opennebula_common::get_vm_rbd_disks(const string&, std::vector<RBD_disk>&): the following "
          "command produced an error: /usr/bin/onevm show 42 -x",
          "Error: Command output: " + out}},
        {"command produced an error", [&] { (void)get_vm_name_list(names); },
         {"Error: int tq_opennebula_common::get_vm_name_list(std::vector<std::__cxx11::basic_string<char> >&): "
          "command /usr/bin/onevm list -x produced an error",
          "Error: Command output: " + out}},
        {"command was", [&] { (void)get_datastore_capacity_mb("1", number); },
         {"Error: int tq_opennebula_common::get_datastore_capacity_mb(const string&, int&): command was: "
          "/usr/bin/onedatastore show 1 -x",
          "Error: Command output: " + out}},
        {"object", [&] { (void)get_eth0_mac_addr("42", text); },
         {"Error: int tq_opennebula_common::get_eth0_mac_addr(const string&, std::__cxx11::string&): can't get info "
          "for VM: 42",
          "Error: Command was: /usr/bin/onevm show '42' -x", "Error: Command output: " + out}},
    };
    // The cases run in order against the same registered failures.
    for (const Case& c : cases) {
        // The log is cleared before each call so each case compares only its own messages.
        clear_log();
        c.call();
        EXPECT_EQ(log_lines(), c.lines) << c.form;
    }
}

} // namespace
