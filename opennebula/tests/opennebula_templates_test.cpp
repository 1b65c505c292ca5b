// Templates (template XML files, queries, clones) and datastores (queries and choice).

#include "one_test_support.h"
#include "opennebula/opennebula.h"

using namespace tq_opennebula_common;
using namespace one_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

// Expected error lines are built from this exact signature text and compared as whole strings, so
// any change to the function's parameter list changes what the log must contain.
constexpr const char* kCreateSig =
    "int tq_opennebula_common::create_template_xml(const string&, const string&, const string&)";
// Spelled with std::__cxx11::string and "const unsigned int&" exactly as the log prints it. Every
// datastore-choice failure below, including the wrappers', is reported under this one signature.
constexpr const char* kAnySig = "int tq_opennebula_common::get_any_datastore_by_type(int, TM_MAD_TYPE, const unsigned "
                                "int&, std::__cxx11::string&)";

// The name defaults to "web", which is the restore name CreateTemplateXml expects when no new name
// is given.
std::string template_doc(const std::string& disks, const std::string& name = "web")
{
    return fixture("vmtemplate.xml", {{"ID", "3"}, {"UNAME", "oneadmin"}, {"NAME", name}, {"DISKS", disks}});
}

// Only ID, name and SOURCE vary. DATASTORE_ID is fixed at 1, which is why TemplateImageLists must
// also answer "onedatastore show 1 -x".
std::string image_doc(const std::string& id, const std::string& name, const std::string& source)
{
    return fixture("image.xml", {{"ID", id},
                                 {"NAME", name},
                                 {"TYPE", "0"},
                                 {"DISK_TYPE", "<DISK_TYPE>0</DISK_TYPE>"},
                                 {"PERSISTENT", "0"},
                                 {"SOURCE", source},
                                 {"SIZE", "1"},
                                 {"STATE", "1"},
                                 {"DATASTORE_ID", "1"}});
}

// NAME and BASE_PATH are derived from the ID. Passing "" for free_mb or safe_dirs yields an empty
// element, which DatastoreQueries expects to be rejected.
std::string datastore(const std::string& id, const std::string& type, const std::string& tm, const std::string& free_mb,
                      const std::string& safe_dirs = "/var/tmp /tmp")
{
    return fixture("datastore.xml", {{"ID", id},
                                     {"NAME", "ds" + id},
                                     {"TM_MAD", tm},
                                     {"BASE_PATH", "/var/lib/one//datastores/" + id},
                                     {"TYPE", type},
                                     {"FREE_MB", free_mb},
                                     {"SAFE_DIRS", safe_dirs}});
}

// Three disks. The first names image 7 by ID only. The second already names image "data" of owner
// bob and also carries ID 9. The third has extra DEV_PREFIX and SIZE children around ID 8. Their
// order gives the ID list 7, 9, 8.
const std::string kDisks = "    <DISK><IMAGE_ID><![CDATA[7]]></IMAGE_ID></DISK>\n"
                           "    <DISK><IMAGE><![CDATA[data]]></IMAGE><IMAGE_UNAME><![CDATA[bob]]></IMAGE_UNAME>"
                           "<IMAGE_ID><![CDATA[9]]></IMAGE_ID></DISK>\n"
                           "    <DISK><DEV_PREFIX><![CDATA[vd]]></DEV_PREFIX><IMAGE_ID><![CDATA[8]]></IMAGE_ID>"
                           "<SIZE><![CDATA[100]]></SIZE></DISK>\n";

// The template file that create_template_xml is to write for kDisks.
std::string expected_template_file(const std::string& name)
{
    // The ID-only disks lose IMAGE_ID and gain IMAGE plus IMAGE_UNAME after their other children;
    // the second disk is left untouched. Names are entity-escaped. The tests compare this through
    // canonical_xml, not byte for byte.
    return "<TEMPLATE><CONTEXT><NETWORK><![CDATA[YES]]></NETWORK><SSH_PUBLIC_KEY><![CDATA[$USER[SSH_PUBLIC_KEY]]]>"
           "</SSH_PUBLIC_KEY></CONTEXT><CPU><![CDATA[1]]></CPU>"
           "<DISK><IMAGE>ubuntu &amp; co</IMAGE><IMAGE_UNAME>oneadmin</IMAGE_UNAME></DISK>"
           "<DISK><IMAGE><![CDATA[data]]></IMAGE><IMAGE_UNAME><![CDATA[bob]]></IMAGE_UNAME>"
           "<IMAGE_ID><![CDATA[9]]></IMAGE_ID></DISK>"
           "<DISK><DEV_PREFIX><![CDATA[vd]]></DEV_PREFIX><SIZE><![CDATA[100]]></SIZE><IMAGE>img&lt;8&gt;</IMAGE>"
           "<IMAGE_UNAME>oneadmin</IMAGE_UNAME></DISK>"
           "<GRAPHICS><LISTEN><![CDATA[0.0.0.0]]></LISTEN><TYPE><![CDATA[VNC]]></TYPE></GRAPHICS>"
           "<MEMORY><![CDATA[1024]]></MEMORY><OS><BOOT><![CDATA[disk0]]></BOOT></OS><NAME>" +
           name + "</NAME></TEMPLATE>";
}

// Only images 7 and 8 are answered, because the disk with ID 9 already names its image and
// create_template_xml does not look it up.
void answer_images(const Scenario& sc)
{
    // OpenNebula escapes names in its XML.
    sc.answer("oneimage show 7 -x", image_doc("7", "ubuntu &amp; co", "/x"));
    // OpenNebula's XML carries the escaped name. The expected log shows it decoded as img<8>, and
    // the file escapes it again.
    sc.answer("oneimage show 8 -x", image_doc("8", "img&lt;8&gt;", "/y"));
}

// Guards against a restore template that names images by ID (meaningless elsewhere) or loses its name.
TEST(OpennebulaTemplates, CreateTemplateXml)
{
    Scenario sc;
    sc.answer("onetemplate show 3 -x", template_doc(kDisks));
    answer_images(sc);
    const std::string file = sc.path("template.xml");
    // The captured log is printed if the call fails, so the error lines explain the failure.
    ASSERT_EQ(create_template_xml("3", file, ""), 0) << ::testing::PrintToString(log_lines());
    EXPECT_EQ(canonical_xml(read_file(file)), canonical_xml(expected_template_file("web")));
    // Each ID-only disk gives two lines, ID to name and then owner, in disk order. Disk 9 gives
    // none, and the restore name comes last.
    EXPECT_THAT(log_lines(), ElementsAre("Info: Change image ID: 7 to image name: ubuntu & co in XML template file",
                                         "Info: Add IMAGE_UNAME : oneadmin to XML template file",
                                         "Info: Change image ID: 8 to image name: img<8> in XML template file",
                                         "Info: Add IMAGE_UNAME : oneadmin to XML template file",
                                         "Info: Template will be restored with the name: web"));

    // A non-empty third argument replaces the template's own name. Its & and <> are escaped in the
    // file and decoded again by get_template_name_from_file.
    ASSERT_EQ(create_template_xml("3", file, "web & <copy>"), 0);
    EXPECT_EQ(canonical_xml(read_file(file)), canonical_xml(expected_template_file("web &amp; &lt;copy&gt;")));
    std::string name;
    ASSERT_EQ(get_template_name_from_file(file, name), 0);
    EXPECT_EQ(name, "web & <copy>");
}

// Guards against a template file written although an image could not be named, or without TEMPLATE.
TEST(OpennebulaTemplates, CreateTemplateXmlFailures)
{
    Scenario sc;
    sc.answer("onetemplate show 3 -x", template_doc(kDisks));
    // Exit status 255 makes the lookup of image 7 fail. The call returns 1 and test -e shows no
    // file was left behind.
    sc.answer("oneimage show 7 -x", "[one.image.info] Error getting image [7].", 255);
    const std::string file = sc.path("template.xml");
    EXPECT_EQ(create_template_xml("3", file, ""), 1);
    EXPECT_NE(shell("test -e '" + file + "'"), 0);

    // With no DISK at all the call still returns 0, yet no file appears at the path.
    sc.answer("onetemplate show 3 -x", "<VMTEMPLATE><ID>3</ID><NAME>web</NAME></VMTEMPLATE>");
    EXPECT_EQ(create_template_xml("3", file, ""), 0);
    EXPECT_NE(shell("test -e '" + file + "'"), 0);

    sc.answer("onetemplate show 3 -x", "[one.template.info] Error", 255);
    clear_log();
    EXPECT_EQ(create_template_xml("3", file, ""), 1);
    // Two lines: the failed command with its quoted ID, then the command's raw output.
    EXPECT_THAT(log_lines(), ElementsAre(std::string("Error: ") + kCreateSig +
                                             ": command: /usr/bin/onetemplate show '3' -x",
                                         "Error: [one.template.info] Error"));
    sc.answer("onetemplate show 3 -x", "<VM/>");
    clear_log();
    EXPECT_EQ(create_template_xml("3", file, ""), 1);
    // A root other than VMTEMPLATE is rejected before anything is written. The message ends at the
    // colon.
    EXPECT_THAT(log_lines(), ElementsAre(std::string("Error: ") + kCreateSig +
                                         ": document of the wrong type, root node != VMTEMPLATE:"));
}

// Guards against edits of the template file that rename the wrong images or write a partial file.
TEST(OpennebulaTemplates, EditTemplateXml)
{
    Scenario sc;
    sc.answer("onetemplate show 3 -x", template_doc(kDisks));
    answer_images(sc);
    const std::string file = sc.path("template.xml");
    ASSERT_EQ(create_template_xml("3", file, ""), 0);

    ASSERT_EQ(change_name_in_template_xml(file, "renamed"), 0);
    std::string name;
    ASSERT_EQ(get_template_name_from_file(file, name), 0);
    EXPECT_EQ(name, "renamed");

    // Entries 0 and 3 share the name "ubuntu & co". The file must end with entry 3's new name, not
    // entry 0's "wrong".
    std::vector<oneimage> images(4);
    images[0].name = "ubuntu & co";
    images[0].new_name = "wrong";
    images[1].name = "data";
    images[1].new_name = "data-restored";
    images[2].name = "img<8>";
    images[2].new_name = "img-8-restored";
    images[3].name = "ubuntu & co";
    images[3].new_name = "ubuntu & co restored";

    // One image of the file is missing from the list: nothing is written.
    std::vector<oneimage> partial(images.begin(), images.begin() + 2);
    const std::string before = read_file(file);
    clear_log();
    EXPECT_EQ(change_image_name_in_template_xml(file, partial), 1);
    EXPECT_EQ(read_file(file), before);
    EXPECT_THAT(log_lines(),
                ElementsAre("Error: int tq_opennebula_common::change_image_name_in_template_xml(const string&, const "
                            "std::vector<oneimage>&): can't find an image in the archive that corresponds to: img<8>"));

    ASSERT_EQ(change_image_name_in_template_xml(file, images), 0);
    const std::string text = canonical_xml(read_file(file));
    EXPECT_THAT(text, ::testing::HasSubstr("<IMAGE>ubuntu &amp; co restored</IMAGE>"));
    EXPECT_THAT(text, ::testing::HasSubstr("<IMAGE>data-restored</IMAGE>"));
    EXPECT_THAT(text, ::testing::HasSubstr("<IMAGE>img-8-restored</IMAGE>"));

    // A TEMPLATE file is expected, so a VMTEMPLATE root is refused. The later missing file fails
    // at parsing, and both errors are logged in call order.
    write_file(sc.path("vm.xml"), "<VMTEMPLATE/>");
    clear_log();
    EXPECT_EQ(change_name_in_template_xml(sc.path("vm.xml"), "x"), 1);
    EXPECT_EQ(get_template_name_from_file(sc.path("missing.xml"), name), 1);
    EXPECT_THAT(log_lines(),
                ElementsAre("Error: int tq_opennebula_common::change_name_in_template_xml(const string&, const string&): "
                            "document of the wrong type, root node != TEMPLATE: " +
                                sc.path("vm.xml"),
                            "Error: int tq_opennebula_common::get_template_name_from_file(const string&, "
                            "std::__cxx11::string&): document not parsed successfully: " +
                                sc.path("missing.xml")));
}

// Guards against template image lists built from names when IDs are there, or in the wrong order.
TEST(OpennebulaTemplates, TemplateImageLists)
{
    Scenario sc;
    sc.answer("onetemplate show 3 -x", template_doc(kDisks));
    // The vector starts non-empty to show that results are appended. A disk carrying both a name
    // and an ID contributes the ID, in disk order.
    std::vector<std::string> ids = {"kept"};
    ASSERT_EQ(get_simple_template_image_list("3", ids), 0);
    EXPECT_THAT(ids, ElementsAre("kept", "7", "9", "8"));

    // Disks that all name their images: the names are turned into IDs.
    sc.answer("onetemplate show 4 -x", template_doc("<DISK><IMAGE>data</IMAGE></DISK><DISK><IMAGE>ubuntu</IMAGE></DISK>"));
    sc.answer("oneimage show data -x", image_doc("9", "data", "/d"));
    sc.answer("oneimage show ubuntu -x", image_doc("7", "ubuntu", "/u"));
    // Cleared because the call appends.
    ids.clear();
    ASSERT_EQ(get_simple_template_image_list("4", ids), 0);
    EXPECT_THAT(ids, ElementsAre("9", "7"));

    sc.answer("oneimage show ubuntu -x", "[one.image.info] Error", 255);
    clear_log();
    EXPECT_EQ(get_simple_template_image_list("4", ids), 1);
    // Contains rather than ElementsAre, since the failed command may log other lines before this
    // one.
    EXPECT_THAT(log_lines(), Contains("Error: int tq_opennebula_common::get_simple_template_image_list(const string&, "
                                      "std::vector<std::__cxx11::basic_string<char> >&): can't get ID of the image "
                                      "'ubuntu'"));

    // Whole image records, stopping at the first unreadable image.
    write_file(sc.path("u"), "u");
    // Image 7 reads fine and image 9 fails. The result is rc 1 with the one record already built
    // kept in the vector.
    sc.answer("onetemplate show 5 -x", template_doc("<DISK><IMAGE_ID>7</IMAGE_ID></DISK><DISK><IMAGE_ID>9</IMAGE_ID></DISK>"));
    sc.answer("oneimage show 7 -x", image_doc("7", "ubuntu", sc.path("u")));
    sc.answer("oneimage show 9 -x", "[one.image.info] Error", 255);
    sc.answer("onedatastore show 1 -x", datastore("1", "0", "qcow2", "100"));
    std::vector<oneimage> images;
    EXPECT_EQ(get_template_image_list("5", images), 1);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].name, "ubuntu");
    // The signature is the md5 of the file named by the image's SOURCE, which is why that file is
    // created first.
    EXPECT_EQ(images[0].unique_signature, md5sum_of(sc.path("u")));

    sc.answer("onetemplate show 6 -x", "[one.template.info] Error", 255);
    clear_log();
    EXPECT_EQ(get_template_image_list("6", images), 1);
    // The inner list call logs the command and its output, then the outer call adds its own line
    // naming the template ID.
    EXPECT_THAT(log_lines(), ElementsAre("Error: int tq_opennebula_common::get_simple_template_image_list(const string&, "
                                         "std::vector<std::__cxx11::basic_string<char> >&): command was: "
                                         "/usr/bin/onetemplate show '6' -x",
                                         "Error: Command output: [one.template.info] Error",
                                         "Error: int tq_opennebula_common::get_template_image_list(const string&, "
                                         "std::vector<oneimage>&): can't get simple template image list of: 6"));
}

// Guards against template queries that read the wrong element or report the wrong outcome.
TEST(OpennebulaTemplates, TemplateQueries)
{
    Scenario sc;
    sc.answer("onetemplate show 3 -x", template_doc(kDisks, "web-template"));
    // Existence uses the plain show form without -x, and only its exit status counts.
    sc.answer("onetemplate show web-template", "TEMPLATE 3 INFORMATION");
    sc.answer("onetemplate show gone", "[one.template.info] Error", 255);
    std::string name;
    ASSERT_EQ(get_template_name("3", name), 0);
    EXPECT_EQ(name, "web-template");
    EXPECT_TRUE(does_template_name_exist("web-template"));
    EXPECT_FALSE(does_template_name_exist("gone"));

    sc.answer("onetemplate delete 3 --recursive", "");
    EXPECT_EQ(delete_template("3"), 0);
    EXPECT_THAT(log_lines(), ElementsAre("Info: Delete template clone: 3"));
    sc.answer("onetemplate delete 3 --recursive", "[one.template.delete] in use", 255);
    clear_log();
    EXPECT_EQ(delete_template("3"), 1);
    const std::string sig = "Error: int tq_opennebula_common::delete_template(const string&)";
    // A failed delete logs three lines: what failed, the quoted command, then the output.
    EXPECT_THAT(log_lines(), ElementsAre(sig + ": unable to delete template clone: 3",
                                         sig + ": command: /usr/bin/onetemplate delete '3' --recursive",
                                         "Error: Command output: [one.template.delete] in use"));
    EXPECT_THAT(sc.calls(), Contains("onetemplate delete 3 --recursive"));
}

// Guards against datastore values read from the wrong element or empty ones passing.
TEST(OpennebulaDatastores, DatastoreQueries)
{
    Scenario sc;
    sc.answer("onedatastore show 1 -x", datastore("1", "0", "qcow2", "4321"));
    // Datastore 2 has empty FREE_MB and SAFE_DIRS, so both reads of them must fail.
    sc.answer("onedatastore show 2 -x", datastore("2", "2", "ssh", "", ""));
    sc.answer("onedatastore show 1", "DATASTORE 1 INFORMATION");
    sc.answer("onedatastore show 9", "[one.datastore.info] Error", 255);
    // Both forms are answered for 9: does_datastore_exist uses plain show, and get_datastore_type
    // uses -x.
    sc.answer("onedatastore show 9 -x", "[one.datastore.info] Error", 255);
    std::string dirs;
    int value = 0;
    ASSERT_EQ(get_safe_dirs_from_datastore("1", dirs), 0);
    EXPECT_EQ(dirs, "/var/tmp /tmp");
    ASSERT_EQ(get_datastore_type("2", value), 0);
    EXPECT_EQ(value, 2);
    ASSERT_EQ(get_datastore_capacity_mb("1", value), 0);
    EXPECT_EQ(value, 4321);
    EXPECT_TRUE(does_datastore_exist("1"));
    EXPECT_FALSE(does_datastore_exist("9"));
    // Successful queries and a negative existence check log nothing.
    EXPECT_THAT(log_lines(), IsEmpty());

    EXPECT_EQ(get_safe_dirs_from_datastore("2", dirs), 1);
    EXPECT_EQ(get_datastore_capacity_mb("2", value), 1);
    EXPECT_EQ(get_datastore_type("9", value), 1);
    // A failed type query resets the value to -1.
    EXPECT_EQ(value, -1);
    EXPECT_THAT(log_lines(),
                ElementsAre("Error: int tq_opennebula_common::get_safe_dirs_from_datastore(const string&, "
                            "std::__cxx11::string&): got empty SAFE_DIRS value",
                            "Error: int tq_opennebula_common::get_datastore_capacity_mb(const string&, int&): got empty "
                            "FREE_MB value for datastore with ID 2",
                            "Error: int tq_opennebula_common::get_datastore_type(const string&, int&): command "
                            "/usr/bin/onedatastore show '9' -x",
                            "Error: [one.datastore.info] Error"));

    // No FREE_MB at all: success, the value stays.
    std::string doc = datastore("3", "0", "qcow2", "1");
    // Cuts out exactly the FREE_MB element, whose text is 20 characters because free_mb is "1".
    // Without the element the call succeeds and leaves 77 unchanged.
    doc.erase(doc.find("<FREE_MB>"), std::string("<FREE_MB>1</FREE_MB>").size());
    sc.answer("onedatastore show 3 -x", doc);
    value = 77;
    ASSERT_EQ(get_datastore_capacity_mb("3", value), 0);
    EXPECT_EQ(value, 77);
    sc.answer("onedatastore show 4 -x", "<DATASTORE><ID>4</ID><TYPE/></DATASTORE>");
    // An empty TYPE element escapes as std::invalid_argument instead of a return code.
    EXPECT_THROW((void)get_datastore_type("4", value), std::invalid_argument);
}

// Guards against a driver name mapped to the wrong driver value.
TEST(OpennebulaDatastores, DatastoreDrivers)
{
    Scenario sc;
    // Nine names map to 0 through 8. Unknown, empty and upper-case names give -1, so matching is
    // exact and case-sensitive.
    const std::vector<std::pair<std::string, int>> table = {
        {"qcow2", 0}, {"ceph", 1},  {"fs_lvm", 2}, {"lvm_lvm", 3}, {"lvm_thin", 4}, {"shared", 5},
        {"ssh", 6},   {"dev", 7},   {"iscsi", 8},  {"vmfs", -1},   {"", -1},        {"QCOW2", -1},
    };
    for (const auto& [name, value] : table) {
        // The same ID is re-answered on each pass, replacing the previous answer.
        sc.answer("onedatastore show 5 -x", datastore("5", "0", name, "1"));
        EXPECT_EQ(get_datastore_tm_mad("5"), value) << name;
    }
    // Unknown driver names are not logged, but an unparsable document is.
    EXPECT_THAT(log_lines(), IsEmpty());
    sc.answer("onedatastore show 6 -x", "not xml");
    EXPECT_EQ(get_datastore_tm_mad("6"), -1);
    EXPECT_THAT(log_lines(), ElementsAre("Error: TM_MAD_TYPE tq_opennebula_common::get_datastore_tm_mad(const string&): "
                                         "Document not parsed successfully"));
}

// Guards against a datastore chosen with too little room, of the wrong type, or with the wrong driver.
TEST(OpennebulaDatastores, ChoosingADatastore)
{
    Scenario sc;
    // Pool: 0 system ssh 900, 1 image ceph 500, 100 system ceph 300, 101 system ceph 800, 2 file
    // ssh 99999, 3 image qcow2 700.
    sc.answer("onedatastore list -x",
              "<DATASTORE_POOL>" + datastore("0", "1", "ssh", "900") + datastore("1", "0", "ceph", "500") +
                  datastore("100", "1", "ceph", "300") + datastore("101", "1", "ceph", "800") +
                  datastore("2", "2", "ssh", "99999") + datastore("3", "0", "qcow2", "700") + "</DATASTORE_POOL>");
    // tm is an int so that -1, meaning "any driver", and 42 can be cast to TM_MAD_TYPE.
    struct Case {
        std::string what;
        int type;
        int tm;
        unsigned int min_free_mb;
        int expected_rc;
        std::string expected_id;
    };
    // Free space must exceed the minimum strictly. With 500 MB needed, datastore 1 (500) fails and
    // 3 (700) wins; with 499 it is 1. With 300 needed, ceph 100 (300) fails and 101 wins. The
    // first fitting datastore wins, not the roomiest. A system datastore needs a driver, and
    // 4000000000 exceeds every free value.
    const std::vector<Case> cases = {
        {"image datastore, any driver", 0, -1, 100, 0, "1"},
        {"image datastore: equal free space is not enough", 0, -1, 500, 0, "3"},
        {"image datastore: one MB less than free space", 0, -1, 499, 0, "1"},
        {"no image datastore that large", 0, -1, 700, 1, ""},
        {"system datastore by driver", 1, TM_MAD_CEPH, 100, 0, "100"},
        {"system datastore by driver and room", 1, TM_MAD_CEPH, 300, 0, "101"},
        {"system datastore of another driver", 1, TM_MAD_SSH, 100, 0, "0"},
        {"system datastore without a driver", 1, -1, 1, 1, ""},
        {"file datastore", 2, -1, 1, 0, "2"},
        {"huge minimum", 2, -1, 4000000000u, 1, ""},
    };
    for (const Case& c : cases) {
        std::string id;
        clear_log();
        EXPECT_EQ(get_any_datastore_by_type(c.type, static_cast<TM_MAD_TYPE>(c.tm), c.min_free_mb, id), c.expected_rc)
            << c.what;
        if (c.expected_rc == 0) {
            EXPECT_EQ(id, c.expected_id) << c.what;
        } else {
            // Every failed choice logs the same single line, which names the requested type in
            // quotes.
            EXPECT_THAT(log_lines(),
                        ElementsAre(std::string("Error: ") + kAnySig +
                                    ": can't find no suitable datastore for the datastore type: \"" +
                                    std::to_string(c.type) + "\""))
                << c.what;
        }
    }
    std::string id;
    // 600 MB needed: datastore 1 has only 500, so 3 is chosen.
    ASSERT_EQ(get_any_image_datastore(600, id), 0);
    EXPECT_EQ(id, "3");
    ASSERT_EQ(get_any_system_datastore_by_tm_mad(TM_MAD_CEPH, 500, id), 0);
    EXPECT_EQ(id, "101");
    clear_log();
    // The system wrapper passes type 1, as the quoted type in the message shows. An unknown driver
    // finds nothing even with no room needed.
    EXPECT_EQ(get_any_system_datastore_by_tm_mad(TM_MAD_UNKNOWN, 0, id), 1);
    EXPECT_THAT(log_lines(), ElementsAre(std::string("Error: ") + kAnySig +
                                         ": can't find no suitable datastore for the datastore type: \"1\""));
    clear_log();
    EXPECT_EQ(get_any_datastore_by_type(1, static_cast<TM_MAD_TYPE>(42), 0, id), 1);
    // A driver value missing from the driver map surfaces as the what() text of std::map::at's
    // out_of_range, logged in place of the usual message.
    EXPECT_THAT(log_lines(), ElementsAre(std::string("Error: ") + kAnySig + ": map::at"));
}

} // namespace
