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

constexpr const char* kParseSig = "int tq_opennebula_common::parse_xml_document(const string&, xmlDoc*&)";

// Guards against a wrong or missing text in the disk-type table, or text for values outside it.
TEST(OpennebulaTypes, DiskTypeTexts)
{
    const std::vector<std::pair<int, std::string>> table = {
        {0, "FILE"},     {1, "CDROM"},         {2, "BLOCK"},    {3, "RBD"},
        {4, "RBD_CDROM"}, {5, "GLUSTER"},      {6, "GLUSTER_CDROM"}, {7, "SHEEPDOG"},
        {8, "SHEEPDOG_CDROM"}, {9, "ISCSI"},  {10, ""},        {255, ""},
    };
    for (const auto& [value, text] : table) {
        auto type = static_cast<opennebula_disk_type>(value);
        EXPECT_EQ(disk_type_to_str(type), text) << value;
    }
}

// Guards against a wrong image-type text or text for a value outside the table.
TEST(OpennebulaTypes, ImageTypeTexts)
{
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
    std::vector<std::pair<int, std::string>> entries;
    for (const auto& [key, text] : TM_MAD_TYPE_STR)
        entries.emplace_back(key, text);
    EXPECT_THAT(entries, ElementsAre(std::pair<int, std::string>{-1, ""}, std::pair<int, std::string>{0, "qcow2"},
                                     std::pair<int, std::string>{1, "ceph"}, std::pair<int, std::string>{2, "fs_lvm"},
                                     std::pair<int, std::string>{3, "lvm_lvm"},
                                     std::pair<int, std::string>{4, "lvm_thin"},
                                     std::pair<int, std::string>{5, "shared"}, std::pair<int, std::string>{6, "ssh"},
                                     std::pair<int, std::string>{7, "dev"}, std::pair<int, std::string>{8, "iscsi"}));
    EXPECT_THROW(TM_MAD_TYPE_STR.at(static_cast<TM_MAD_TYPE>(9)), std::out_of_range);
    EXPECT_EQ(MD5SUM_LENGHT, 32u);
}

// Guards against records whose fresh state differs from what the operations expect.
TEST(OpennebulaTypes, RecordDefaults)
{
    const oneimage image;
    EXPECT_EQ(image.type, 0);
    EXPECT_EQ(image.disk_type, 255);
    EXPECT_EQ(image.size, 0u);
    EXPECT_TRUE(image.id.empty() && image.source.empty() && image.unique_signature.empty());

    const opennebula_device_info device;
    EXPECT_EQ(device.storage_type, 1);
    EXPECT_EQ(device.device_kind, 2);
    EXPECT_EQ(device.extra, 1);
    EXPECT_FALSE(device.persistent);
    EXPECT_EQ(device.tm_mad, -1);
    EXPECT_EQ(device.size, 0u);
    EXPECT_THAT(device.file_chain, IsEmpty());

    const opennebula_vm_state state;
    EXPECT_EQ(state.state, -1);
    EXPECT_EQ(state.lcm_state, -1);

    const VM_lock lock;
    EXPECT_FALSE(lock.is_locked());
    EXPECT_TRUE(lock.get_vm_id().empty());
    static_assert(!std::is_copy_constructible_v<VM_lock> && !std::is_copy_assignable_v<VM_lock>,
                  "a copy would unlock the VM twice");
}

// Guards against garbage or empty text being taken for a document.
TEST(OpennebulaTypes, ParseXmlDocumentRefusesNonXml)
{
    for (const std::string text : {"", "not xml at all", "<VM><ID>1</VM>", "<?xml version=\"1.0\"?>"}) {
        clear_log();
        xmlDoc* doc = nullptr;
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
    xmlDoc* doc = nullptr;
    ASSERT_EQ(parse_xml_document("<VM><ID>7</ID></VM>", doc), 0);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char*>(xmlDocGetRootElement(doc)->name), "VM");
    xmlFreeDoc(doc);
}

// Guards against parsing the error text of a command that failed (form A).
TEST(OpennebulaConventions, FailedCommandOutputIsNotParsed)
{
    Scenario sc;
    sc.answer("oneimage show 7 -x", "<IMAGE><ID>7</ID><NAME>x</NAME></IMAGE>", 255);
    std::string id = "unchanged";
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
    sc.answer("onevm show it's; touch " + sc.path("owned") + " -x", "<VM><ID>5</ID></VM>");
    sc.answer("onevm show a b$(id) -x", "<VM><ID>6</ID></VM>");
    std::string id;
    EXPECT_EQ(get_vm_id_by_name("it's; touch " + sc.path("owned"), id), 0);
    EXPECT_EQ(id, "5");
    std::vector<RBD_disk> disks;
    EXPECT_EQ(get_vm_rbd_disks("a b$(id)", disks), 0);
    EXPECT_THAT(sc.calls(), ElementsAre("onevm show it's; touch " + sc.path("owned") + " -x", "onevm show a b$(id) -x"));
    EXPECT_NE(shell("test -e '" + sc.path("owned") + "'"), 0);
}

// Guards against a newline splitting a command into two.
TEST(OpennebulaConventions, UnsafeValueFailsWithoutRunningAnything)
{
    Scenario sc;
    std::string id;
    EXPECT_EQ(get_vm_id_by_name("vm\nrm -rf /", id), 1);
    EXPECT_THAT(sc.calls(), IsEmpty());
    ASSERT_EQ(log_lines().size(), 1u);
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
    for (const std::string call : {"onevm show 42 -x", "onevm list -x", "onedatastore show 1 -x", "onevm show 42"}) {
        sc.answer(call, out, 255);
    }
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
    const std::vector<Case> cases = {
        {"bare", [&] { get_VM_state("42", state); },
         {"Error: int tq_opennebula_common::get_VM_state(const string&, opennebula_vm_state&): command "
          "/usr/bin/onevm show '42' -x",
          "Error: " + out}},
        {"with output", [&] { get_VM_diskID("42", "vda", number); },
         {"Error: int tq_opennebula_common::get_VM_diskID(const string&, const string&, int&): command "
          "/usr/bin/onevm show '42' -x",
          "Error: Command output: " + out}},
        {"failed", [&] { get_vm_id_by_name("42", text); },
         {"Error: int tq_opennebula_common::get_vm_id_by_name(const string&, std::__cxx11::string&): the following "
          "command failed: /usr/bin/onevm show '42' -x",
          "Error: Command output: " + out}},
        {"produced an error", [&] { get_vm_rbd_disks("42", disks); },
         {"Info: Run command: '/usr/bin/onevm show 42 -x'",
          "Error: int tq_opennebula_common::get_vm_rbd_disks(const string&, std::vector<RBD_disk>&): the following "
          "command produced an error: /usr/bin/onevm show 42 -x",
          "Error: Command output: " + out}},
        {"command produced an error", [&] { get_vm_name_list(names); },
         {"Error: int tq_opennebula_common::get_vm_name_list(std::vector<std::__cxx11::basic_string<char> >&): "
          "command /usr/bin/onevm list -x produced an error",
          "Error: Command output: " + out}},
        {"command was", [&] { get_datastore_capacity_mb("1", number); },
         {"Error: int tq_opennebula_common::get_datastore_capacity_mb(const string&, int&): command was: "
          "/usr/bin/onedatastore show 1 -x",
          "Error: Command output: " + out}},
        {"object", [&] { get_eth0_mac_addr("42", text); },
         {"Error: int tq_opennebula_common::get_eth0_mac_addr(const string&, std::__cxx11::string&): can't get info "
          "for VM: 42",
          "Error: Command was: /usr/bin/onevm show '42' -x", "Error: Command output: " + out}},
    };
    for (const Case& c : cases) {
        clear_log();
        c.call();
        EXPECT_EQ(log_lines(), c.lines) << c.form;
    }
}

} // namespace
