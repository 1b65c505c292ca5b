// Images: attributes, unique signatures with real files, look-ups, image XML files.

#include <sys/stat.h>

#include "one_test_support.h"
#include "opennebula/opennebula.h"

using namespace tq_opennebula_common;
using namespace one_test;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

namespace {

// Each signature string is the prefix the library puts into its log lines. Tests build expected
// lines as "Info: " or "Error: " plus a signature plus the message, so a change to a function's
// parameter types changes every expected line that uses it.
constexpr const char* kAttrSig = "int tq_opennebula_common::get_image_attributes(const string&, oneimage&, bool)";
constexpr const char* kCalcSig = "bool tq_opennebula_common::calculate_unique_signature(oneimage&, TM_MAD_TYPE, bool)";
constexpr const char* kExistSig = "bool tq_opennebula_common::does_image_exist(const oneimage&, bool)";
constexpr const char* kMd5Sig = "int tq_opennebula_common::calc_md5sum(const string&, std::__cxx11::string&)";

// These are the UUIDs the lvs fixture gives for two volumes. LogicalVolumeUuid expects lv-one-3 to
// return kLv3Uuid followed by kLv30Uuid, so the lv-one-3 line comes first in that fixture's
// output.
const std::string kLv3Uuid = "ZqK2xM-3a1B-Uu7c-Lp0Q-Xr4T-bW9d-A1b2C3";
const std::string kLv30Uuid = "Rt5yUi-9o8P-As7d-Fg6H-Jk5L-zX4c-V3b2N1";

// Fills the image.xml fixture's placeholders. An empty disk_type leaves out the whole DISK_TYPE
// element, not just its value, which is how the "derived" cases make the library work out the disk
// type from the datastore. SIZE "12" is expected back as 12 * 1048576 bytes.
std::string image_doc(const std::string& id, const std::string& type, const std::string& disk_type,
                      const std::string& source, const std::string& datastore = "1", const std::string& size = "10")
{
    return fixture("image.xml", {{"ID", id},
                                 {"NAME", "image-" + id},
                                 {"TYPE", type},
                                 {"DISK_TYPE", disk_type.empty() ? "" : "<DISK_TYPE>" + disk_type + "</DISK_TYPE>"},
                                 {"PERSISTENT", "0"},
                                 {"SOURCE", source},
                                 {"SIZE", size},
                                 {"STATE", "1"},
                                 {"DATASTORE_ID", datastore}});
}

// Registers the answer to "onedatastore show <id> -x". The case loops call it again with the same
// id for every case and expect the new TM_MAD and TYPE to apply, so they rely on the newest answer
// for a command replacing the earlier one.
void answer_datastore(const Scenario& sc, const std::string& id, const std::string& type, const std::string& tm)
{
    sc.answer("onedatastore show " + id + " -x",
              fixture("datastore.xml", {{"ID", id},
                                        {"NAME", "ds" + id},
                                        {"TM_MAD", tm},
                                        {"BASE_PATH", "/var/lib/one//datastores/" + id},
                                        {"TYPE", type},
                                        {"FREE_MB", "50000"},
                                        {"SAFE_DIRS", "/var/tmp"}}));
}

// Writes `size` bytes under the scenario directory and returns the path. Byte i is fill +
// (i*7)%13. For fill 'a' the file starts "ahbi" (offsets 0, 7, 1, 8) and repeats every 13 bytes,
// so both the size and the fill change the digest.
std::string make_file(const Scenario& sc, const std::string& name, size_t size, char fill = 'a')
{
    const std::string path = sc.path(name);
    // The constructor only sets the length; the loop below replaces every byte.
    std::string data(size, fill);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<char>(fill + (i * 7) % 13);
    write_file(path, data);
    return path;
}

// Guards against a FILE image signed through its link instead of its content, or fields read wrongly.
TEST(OpennebulaImages, FileImageAttributesAndSignature)
{
    Scenario sc;
    const std::string file = make_file(sc, "ubuntu.qcow2", 10000);
    // The image SOURCE is a symlink. The test expects image.source to hold the resolved target and
    // the signature to be the target's md5, while the Info line below still names the link.
    ASSERT_EQ(shell("ln -s '" + file + "' '" + sc.path("link") + "'"), 0);
    // SIZE "12" is given here so the size check below can confirm the megabyte-to-byte scaling.
    sc.answer("oneimage show 7 -x", image_doc("7", "0", "0", sc.path("link"), "1", "12"));
    answer_datastore(sc, "1", "0", "qcow2");

    oneimage image;
    ASSERT_EQ(get_image_attributes("7", image, false), 0);
    EXPECT_EQ(image.id, "7");
    EXPECT_EQ(image.name, "image-7");
    EXPECT_EQ(image.datastore_id, "1");
    EXPECT_EQ(image.dev_prefix, "vd");
    EXPECT_EQ(image.driver, "qcow2");
    EXPECT_EQ(image.persistent, "0");
    EXPECT_EQ(image.type, IMAGE_TYPE_OS);
    EXPECT_EQ(image.disk_type, DISK_TYPE_FILE);
    EXPECT_EQ(image.size, 12u * 1048576u);
    EXPECT_EQ(image.source, file);
    EXPECT_EQ(image.unique_signature, md5sum_of(file));
    // ElementsAre requires exactly these two commands in this order: the image first, then its
    // datastore. Any extra shell call, such as a second image lookup, fails the test.
    EXPECT_THAT(sc.calls(), ElementsAre("oneimage show 7 -x", "onedatastore show 1 -x"));
    EXPECT_THAT(log_lines(), Contains(std::string("Info: ") + kCalcSig +
                                      ": determining unique signature for the image source: " + sc.path("link")));
}

// Guards against the wrong signature kind per disk type, image type and driver.
TEST(OpennebulaImages, SignatureKindsByDiskTypeAndDriver)
{
    // Each case fixes the image XML and datastore inputs, plus the disk type and signature
    // expected from get_image_attributes.
    struct Case {
        std::string what;
        std::string image_type;
        std::string disk_type; // "" = not in the XML
        std::string ds_type;
        std::string tm;
        // Passed as the third argument of get_image_attributes. It decides whether a block image
        // on lvm_lvm is signed by md5 instead of by LV UUID.
        bool md5_for_lvm;
        std::string source;
        int expected_disk_type;
        std::string expected_signature; // "md5:<file>" for md5sum of the file
    };
    Scenario sc;
    const std::string file = make_file(sc, "disk.img", 5000);
    // The file name matters: the lvm_lvm cases look up the volume UUID by this source's name in
    // the lvs fixture, which yields kLv30Uuid.
    const std::string device = make_file(sc, "lv-one-30", 9000, 'k'); // stands in for a block device
    // The lvs and rbd answers are registered once for every case; only the lvm_lvm and ceph cases
    // call those commands.
    sc.answer("lvs --verbose", fixture("lvs_verbose.txt"));
    sc.answer("rbd info one/one-7 --id libvirt --format xml",
              fixture("rbd_info.xml", {{"NAME", "one-7"}, {"RBD_ID", "5e3a6b8b4567"}}));
    // Outcomes in the table: a block image on lvm_lvm is signed by LV UUID unless md5 is asked
    // for; on fs_lvm it is signed by md5. RBD uses the id from rbd info. Without DISK_TYPE, qcow2
    // and shared give FILE, lvm_lvm gives BLOCK and ceph gives RBD.
    const std::vector<Case> cases = {
        {"file", "0", "0", "0", "qcow2", false, file, DISK_TYPE_FILE, "md5:" + file},
        {"file datablock on shared", "2", "0", "0", "shared", false, file, DISK_TYPE_FILE, "md5:" + file},
        {"file kernel", "3", "0", "0", "qcow2", false, file, DISK_TYPE_FILE, "md5:" + file},
        {"file context", "5", "0", "2", "qcow2", false, file, DISK_TYPE_FILE, "md5:" + file},
        {"block OS on lvm_lvm: LV UUID", "0", "2", "0", "lvm_lvm", false, device, DISK_TYPE_BLOCK, kLv30Uuid},
        {"block CDROM on lvm_lvm, md5 asked", "1", "2", "0", "lvm_lvm", true, device, DISK_TYPE_BLOCK, "md5:" + device},
        {"block DATABLOCK on fs_lvm", "2", "2", "0", "fs_lvm", false, device, DISK_TYPE_BLOCK, "md5:" + device},
        {"rbd", "0", "3", "0", "ceph", false, "one/one-7", DISK_TYPE_RBD, "5e3a6b8b4567"},
        {"derived: file datastore", "0", "", "2", "qcow2", false, file, DISK_TYPE_FILE, "md5:" + file},
        {"derived: qcow2 image datastore", "0", "", "0", "qcow2", false, file, DISK_TYPE_FILE, "md5:" + file},
        {"derived: shared image datastore", "0", "", "0", "shared", false, file, DISK_TYPE_FILE, "md5:" + file},
        {"derived: lvm_lvm", "0", "", "0", "lvm_lvm", false, device, DISK_TYPE_BLOCK, kLv30Uuid},
        {"derived: ceph", "0", "", "0", "ceph", false, "one/one-7", DISK_TYPE_RBD, "5e3a6b8b4567"},
    };
    for (const Case& c : cases) {
        // Both answers are re-registered for each case and a fresh oneimage is used, so no field
        // carries over from the previous case.
        answer_datastore(sc, "1", c.ds_type, c.tm);
        sc.answer("oneimage show 7 -x", image_doc("7", c.image_type, c.disk_type, c.source));
        oneimage image;
        ASSERT_EQ(get_image_attributes("7", image, c.md5_for_lvm), 0) << c.what;
        EXPECT_EQ(image.disk_type, c.expected_disk_type) << c.what;
        // rfind(prefix, 0) == 0 tests for the "md5:" prefix, and substr(4) strips it. For example,
        // "md5:<dir>/disk.img" becomes md5sum_of("<dir>/disk.img"); any other value is compared as
        // written.
        const std::string expected =
            c.expected_signature.rfind("md5:", 0) == 0 ? md5sum_of(c.expected_signature.substr(4)) : c.expected_signature;
        EXPECT_EQ(image.unique_signature, expected) << c.what;
    }
}

// Guards against images without a computable signature being reported as read.
TEST(OpennebulaImages, ImagesWithoutSignatureFail)
{
    struct Case {
        std::string what;
        std::string image_type;
        std::string disk_type;
        std::string ds_type;
        std::string tm;
        // This is the exact ordered list of Error lines expected. A failure inside the signature
        // calculation logs its own line before get_image_attributes adds "can't calculate image
        // unique signature".
        std::vector<std::string> messages;
    };
    const std::string attr = std::string("Error: ") + kAttrSig;
    const std::string calc = std::string("Error: ") + kCalcSig;
    Scenario sc;
    // One small regular file is the SOURCE for every case, so each failure comes from the image,
    // disk or datastore fields and not from the file itself.
    const std::string device = make_file(sc, "kernel", 100);
    // The kernel, ramdisk and context types fail on disk type "2", the ramdisk case even with
    // lvm_lvm. Several disk types are rejected by name. An unknown TM_MAD, and the derived cases
    // with an unsupported TM_MAD or datastore TYPE "1", fail in get_image_attributes without any
    // calculation line.
    const std::vector<Case> cases = {
        {"kernel on a block device", "3", "2", "0", "qcow2",
         {calc + ": can't determine unique signature for the image source: " + device,
          attr + ": can't calculate image unique signature"}},
        {"ramdisk on a block device", "4", "2", "0", "lvm_lvm",
         {calc + ": can't determine unique signature for the image source: " + device,
          attr + ": can't calculate image unique signature"}},
        {"context on a block device", "5", "2", "0", "qcow2",
         {calc + ": can't determine unique signature for the image source: " + device,
          attr + ": can't calculate image unique signature"}},
        {"cdrom disk type", "1", "1", "0", "qcow2",
         {calc + ": unsupported disk type: CDROM", attr + ": can't calculate image unique signature"}},
        {"rbd cdrom", "1", "4", "0", "ceph",
         {calc + ": unsupported disk type: RBD_CDROM", attr + ": can't calculate image unique signature"}},
        {"gluster", "0", "5", "0", "qcow2",
         {calc + ": unsupported disk type: GLUSTER", attr + ": can't calculate image unique signature"}},
        {"sheepdog", "0", "7", "0", "qcow2",
         {calc + ": unsupported disk type: SHEEPDOG", attr + ": can't calculate image unique signature"}},
        {"iscsi", "0", "9", "0", "qcow2",
         {calc + ": unsupported disk type: ISCSI", attr + ": can't calculate image unique signature"}},
        {"unknown driver name", "0", "0", "0", "vmfs", {attr + ": wrong datastore TM_MAD"}},
        {"derived, unsupported driver", "0", "", "0", "ssh", {attr + ": unsupported TM_MAD type: ssh"}},
        {"derived, system datastore", "0", "", "1", "qcow2", {attr + ": unsupported datastore type: \"1\""}},
    };
    for (const Case& c : cases) {
        answer_datastore(sc, "1", c.ds_type, c.tm);
        sc.answer("oneimage show 7 -x", image_doc("7", c.image_type, c.disk_type, device));
        // Clearing the log before each call keeps the collected errors to this case's lines only.
        clear_log();
        oneimage image;
        EXPECT_EQ(get_image_attributes("7", image, false), 1) << c.what;
        std::vector<std::string> errors;
        // Only lines that start with "Error: " are kept, so Info lines written along the way do
        // not affect the comparison.
        for (const std::string& line : log_lines()) {
            if (line.rfind("Error: ", 0) == 0)
                errors.push_back(line);
        }
        EXPECT_EQ(errors, c.messages) << c.what;
    }
}

// Guards against a TYPE after DISK_TYPE being read (OpenNebula puts TYPE first).
TEST(OpennebulaImages, TypeAfterDiskTypeIsNotRead)
{
    Scenario sc;
    const std::string file = make_file(sc, "f", 10);
    answer_datastore(sc, "1", "0", "qcow2");
    // This hand-written document puts DISK_TYPE before TYPE and has no NAME or other fields,
    // unlike image_doc output.
    sc.answer("oneimage show 7 -x", "<IMAGE><ID>7</ID><DISK_TYPE>0</DISK_TYPE><TYPE>2</TYPE><SOURCE>" + file +
                                        "</SOURCE><DATASTORE_ID>1</DATASTORE_ID><SIZE>1</SIZE></IMAGE>");
    oneimage image;
    // Presetting the type makes the skipped read visible: the call still succeeds and signs the
    // file, but type stays IMAGE_TYPE_KERNEL instead of taking the value from the document.
    image.type = IMAGE_TYPE_KERNEL;
    ASSERT_EQ(get_image_attributes("7", image, false), 0);
    EXPECT_EQ(image.type, IMAGE_TYPE_KERNEL);
}

// Guards against a non-numeric SIZE being read as a number (and against leaking the document on the way out).
TEST(OpennebulaImages, NonNumericSizeThrows)
{
    Scenario sc;
    answer_datastore(sc, "1", "0", "qcow2");
    // SIZE "ten" makes get_image_attributes throw std::invalid_argument out to the caller.
    // FindImageByUniqueSignatureWithUnreadableNumber shows the search function catching the same
    // case.
    sc.answer("oneimage show 7 -x", image_doc("7", "0", "0", "/nowhere", "1", "ten"));
    oneimage image;
    EXPECT_THROW((void)get_image_attributes("7", image, false), std::invalid_argument);
}

// Guards against a wrong digest at block boundaries or of the remainder.
TEST(OpennebulaImages, Md5OfFilesAtBlockBoundaries)
{
    Scenario sc;
    // The sizes sit just under, at and just over 4096-byte multiples. They include 3*4096+5 =
    // 12293 and 1048576+7 = 1048583, so whole blocks and short remainders are both digested.
    for (size_t size : {size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(8192), size_t(3 * 4096 + 5),
                        size_t(1048576 + 7)}) {
        const std::string file = make_file(sc, "f" + std::to_string(size), size);
        std::string md5;
        ASSERT_EQ(calc_md5sum(file, md5), 0) << size;
        EXPECT_EQ(md5, md5sum_of(file)) << size;
    }
}

// Guards against an empty file passing with the signature of an earlier image.
TEST(OpennebulaImages, EmptyFileHasNoSignature)
{
    Scenario sc;
    const std::string file = sc.path("empty");
    write_file(file, "");
    // The output string starts non-empty so the test can confirm that a failure sets it to ""
    // instead of leaving an earlier digest in place.
    std::string md5 = "0123456789abcdef0123456789abcdef";
    EXPECT_EQ(calc_md5sum(file, md5), 1);
    EXPECT_EQ(md5, "");
    EXPECT_THAT(log_lines(), ElementsAre(std::string("Error: ") + kMd5Sig + ": got empty md5sum for the file: " + file));

    clear_log();
    // A missing file also returns 1, but it logs "can't open file" rather than the empty-digest
    // message.
    EXPECT_EQ(calc_md5sum(sc.path("missing"), md5), 1);
    EXPECT_THAT(log_lines(),
                ElementsAre(std::string("Error: ") + kMd5Sig + ": can't open file: " + sc.path("missing")));
}

// Guards against a device digest taken from the wrong column or a missing device passing.
TEST(OpennebulaImages, Md5OfBlockDevice)
{
    Scenario sc;
    // A regular file is given as the device path. The result must match the reference md5 of the
    // same bytes.
    const std::string device = make_file(sc, "dev", 3000);
    std::string md5;
    ASSERT_EQ(calc_md5sum_for_block_device(device, md5), 0);
    EXPECT_EQ(md5, md5sum_of(device));
    // A path that does not exist is reported through an empty digest ("got empty md5sum"), not
    // through a separate open error.
    EXPECT_EQ(calc_md5sum_for_block_device(sc.path("gone"), md5), 1);
    EXPECT_THAT(log_lines(), Contains("Error: int tq_opennebula_common::calc_md5sum_for_block_device(const string&, "
                                      "std::__cxx11::string&): got empty md5sum for: " +
                                      sc.path("gone")));
}

// Guards against the wrong volume name being searched or a source without a volume passing.
TEST(OpennebulaImages, LogicalVolumeUuid)
{
    Scenario sc;
    sc.answer("lvs --verbose", fixture("lvs_verbose.txt"));
    std::string uuid;
    // The volume name is taken from the source path and looked up in the lvs output, which gives
    // kLv30Uuid for lv-one-30.
    ASSERT_EQ(get_image_uuid("/dev/vg-one/lv-one-30", uuid), 0);
    EXPECT_EQ(uuid, kLv30Uuid);
    // grep matches a substring: lv-one-3 also finds lv-one-30.
    ASSERT_EQ(get_image_uuid("/dev/vg-one/lv-one-3", uuid), 0);
    EXPECT_EQ(uuid, kLv3Uuid + kLv30Uuid);

    const std::string sig = "Error: int tq_opennebula_common::get_image_uuid(const string&, std::__cxx11::string&)";
    clear_log();
    // A source without a slash, or one that ends in a slash, is rejected as a wrong source before
    // any lookup. A well-formed source naming an absent volume fails later with an empty UUID.
    EXPECT_EQ(get_image_uuid("lv-one-3", uuid), 1);
    EXPECT_EQ(get_image_uuid("/dev/vg-one/", uuid), 1);
    EXPECT_EQ(get_image_uuid("/dev/vg-one/lv-gone", uuid), 1);
    EXPECT_THAT(log_lines(), ElementsAre(sig + ": got wrong source: lv-one-3", sig + ": got wrong source: /dev/vg-one/",
                                         sig + ": got empty uuid for: /dev/vg-one/lv-gone"));
}

// Guards against asking Ceph for the wrong image, or an answer without id passing.
TEST(OpennebulaImages, CephImageId)
{
    Scenario sc;
    sc.answer("rbd info one/one-7 --id libvirt --format xml",
              fixture("rbd_info.xml", {{"NAME", "one-7"}, {"RBD_ID", "5e3a6b8b4567"}}));
    std::string id;
    // A pool-qualified name is passed through unchanged. The bare "one-7" below produces the same
    // command, so a name without a pool gets "one/" put in front of it.
    ASSERT_EQ(get_ceph_image_id("one/one-7", id), 0);
    EXPECT_EQ(id, "5e3a6b8b4567");
    // Clearing the id shows that the second call itself sets it.
    id.clear();
    ASSERT_EQ(get_ceph_image_id("one-7", id), 0);
    EXPECT_EQ(id, "5e3a6b8b4567");
    EXPECT_THAT(sc.calls(), ElementsAre("rbd info one/one-7 --id libvirt --format xml",
                                        "rbd info one/one-7 --id libvirt --format xml"));

    const std::string sig = "Error: int tq_opennebula_common::get_ceph_image_id(const string&, std::__cxx11::string&)";
    // Three failures: a valid image document with no id element, a root other than image, and a
    // non-zero exit status. The last one logs two lines, the command and then its output.
    sc.answer("rbd info one/one-8 --id libvirt --format xml", "<image><name>one-8</name></image>\n");
    sc.answer("rbd info one/one-9 --id libvirt --format xml", "<pool/>");
    sc.answer("rbd info one/one-10 --id libvirt --format xml", "rbd: error opening image one-10: (2) No such file", 2);
    clear_log();
    EXPECT_EQ(get_ceph_image_id("one/one-8", id), 1);
    EXPECT_EQ(get_ceph_image_id("one/one-9", id), 1);
    EXPECT_EQ(get_ceph_image_id("one/one-10", id), 1);
    EXPECT_THAT(log_lines(),
                ElementsAre(sig + ": unable to get id of CEPH image \"one-8\" in 'rbd info' command output: "
                                  "<image><name>one-8</name></image>",
                            sig + ": document of the wrong type, root node != image:",
                            sig + ": the following command produced an error: rbd info one/one-10 --id libvirt "
                                  "--format xml",
                            "Error: Command output: rbd: error opening image one-10: (2) No such file"));
}

// Guards against an image whose content changed still counting as the recorded one.
TEST(OpennebulaImages, DoesImageExistComparesAFreshSignature)
{
    Scenario sc;
    const std::string file = make_file(sc, "img", 7000);
    answer_datastore(sc, "1", "0", "qcow2");
    sc.answer("oneimage show 7 -x", image_doc("7", "0", "0", file));
    oneimage image;
    ASSERT_EQ(get_image_attributes("7", image, false), 0);
    // Right after reading the attributes, the stored signature matches a freshly computed one.
    EXPECT_TRUE(does_image_exist(image, false));

    // Rewriting the content changes the md5. The Info line's wording ("for image source") differs
    // from the calculation's, which shows does_image_exist writes its own line.
    write_file(file, "changed");
    clear_log();
    EXPECT_FALSE(does_image_exist(image, false));
    EXPECT_THAT(log_lines(), Contains(std::string("Error: ") + kExistSig + ": unique signature is wrong, Image ID: 7"));
    EXPECT_THAT(log_lines(), Contains(std::string("Info: ") + kExistSig +
                                      ": determining unique signature for image source: " + file));
}

// Guards against an LVM signature recomputed in the other kind than it was stored.
TEST(OpennebulaImages, DoesImageExistKeepsTheStoredKindForLvm)
{
    Scenario sc;
    const std::string device = make_file(sc, "lv-one-30", 5000);
    sc.answer("lvs --verbose", fixture("lvs_verbose.txt"));
    answer_datastore(sc, "1", "0", "lvm_lvm");
    sc.answer("oneimage show 7 -x", image_doc("7", "0", "2", device));
    oneimage image;
    // The fields are set by hand instead of through get_image_attributes; does_image_exist reads
    // the image document itself through the registered "oneimage show 7 -x" answer.
    image.id = "7";
    image.datastore_id = "1";
    image.unique_signature = kLv30Uuid;
    // Outcomes: with the flag true, both a stored UUID and a stored md5 match. With the flag
    // false, a stored md5 matches but a stored UUID does not.
    EXPECT_TRUE(does_image_exist(image, true));
    image.unique_signature = md5sum_of(device);
    EXPECT_TRUE(does_image_exist(image, true));
    EXPECT_TRUE(does_image_exist(image, false));
    image.unique_signature = kLv30Uuid;
    EXPECT_FALSE(does_image_exist(image, false));
}

// Guards against a Ceph image without recorded id being judged by anything but its ID.
TEST(OpennebulaImages, DoesImageExistForCephWithoutSignature)
{
    Scenario sc;
    answer_datastore(sc, "1", "0", "ceph");
    sc.answer("oneimage show 7 -x", image_doc("7", "0", "3", "one/one-7"));
    oneimage image;
    image.id = "7";
    image.datastore_id = "1";
    // With no stored signature, a Ceph image is judged by the exit status of plain "oneimage show
    // 7": 0 gives true, and 255 gives false with the error line checked below.
    sc.answer("oneimage show 7", "IMAGE 7 INFORMATION");
    EXPECT_TRUE(does_image_exist(image, false));
    sc.answer("oneimage show 7", "[one.image.info] Error getting image [7].", 255);
    EXPECT_FALSE(does_image_exist(image, false));
    EXPECT_THAT(log_lines(), Contains(std::string("Error: ") + kExistSig +
                                      ": can't determine unique signature for the image source: one/one-7"));
}

// Guards against the search giving the wrong image, or going on past an unreadable one.
TEST(OpennebulaImages, FindImageByUniqueSignature)
{
    Scenario sc;
    answer_datastore(sc, "1", "0", "qcow2");
    std::string pool = "<IMAGE_POOL>";
    std::vector<std::string> files;
    // The files are 1000, 2000 and 3000 bytes with fills 'b', 'c' and 'd', so every digest
    // differs. Each document goes into the pool listing and also answers its own show command.
    for (int i = 1; i <= 3; ++i) {
        files.push_back(make_file(sc, "img" + std::to_string(i), 1000 * i, static_cast<char>('a' + i)));
        const std::string doc = image_doc(std::to_string(i), "0", "0", files.back());
        pool += doc;
        sc.answer("oneimage show " + std::to_string(i) + " -x", doc);
    }
    pool += "</IMAGE_POOL>";
    sc.answer("oneimage list -x", pool);

    oneimage found;
    // Image 1 does not match and is logged as skipped; image 2 matches and is copied into found.
    ASSERT_EQ(find_image_by_unique_signature(md5sum_of(files[1]), found), 0);
    EXPECT_EQ(found.id, "2");
    EXPECT_EQ(found.source, files[1]);
    EXPECT_THAT(log_lines(), Contains("Info:  skip"));
    EXPECT_THAT(log_lines(), Contains("Info:  correct image was found"));

    oneimage none;
    // A digest that matches no image returns 1 and leaves the output untouched, so id stays empty.
    EXPECT_EQ(find_image_by_unique_signature("ffffffffffffffffffffffffffffffff", none), 1);
    EXPECT_TRUE(none.id.empty());

    // With image 1 unreadable, the search returns 1 even though image 2 would match. It stops at
    // the first image whose attributes cannot be read.
    sc.answer("oneimage show 1 -x", "[one.image.info] Error", 255);
    clear_log();
    EXPECT_EQ(find_image_by_unique_signature(md5sum_of(files[1]), none), 1);
    EXPECT_THAT(log_lines(), Contains("Error: int tq_opennebula_common::find_image_by_unique_signature(const string&, "
                                      "oneimage&): can't get attributes for image: 1"));
}

// Guards against an image whose document holds a non-numeric number escaping the search as an exception
// instead of ending it with the failure result.
TEST(OpennebulaImages, FindImageByUniqueSignatureWithUnreadableNumber)
{
    Scenario sc;
    answer_datastore(sc, "1", "0", "qcow2");
    const std::string file = make_file(sc, "img2", 1000);
    // Both images point at the same file, so both would match the digest; only image 1's show
    // answer has a non-numeric SIZE.
    sc.answer("oneimage list -x", "<IMAGE_POOL>" + image_doc("1", "0", "0", file) + image_doc("2", "0", "0", file) +
                                      "</IMAGE_POOL>");
    sc.answer("oneimage show 1 -x", image_doc("1", "0", "0", file, "1", "ten"));
    sc.answer("oneimage show 2 -x", image_doc("2", "0", "0", file));

    oneimage found;
    // The preset id and the -1 result make both visible: on failure found is not overwritten, and
    // the returned value is really assigned.
    found.id = "kept";
    int result = -1;
    EXPECT_NO_THROW(result = find_image_by_unique_signature(md5sum_of(file), found));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(found.id, "kept");
    const std::string sig = "Error: int tq_opennebula_common::find_image_by_unique_signature(const string&, oneimage&)";
    // The thrown conversion error is caught inside the search and logged as "image 1: stoull"
    // before the usual attributes error. The search then ends, and image 2 is never checked.
    EXPECT_THAT(log_lines(), ElementsAre(sig + ": image 1: stoull", sig + ": can't get attributes for image: 1"));
}

// Guards against the simple readers taking the wrong element or accepting an empty one.
TEST(OpennebulaImages, SimpleImageReaders)
{
    Scenario sc;
    sc.answer("oneimage show 7 -x", image_doc("7", "0", "0", "/var/lib/one/datastores/1/abc"));
    // get_image_id takes a name as well as a number; the answer for "ubuntu" is image 7's
    // document, so "7" comes back.
    sc.answer("oneimage show ubuntu -x", image_doc("7", "0", "0", "/x"));
    std::string text;
    int state = 0;
    ASSERT_EQ(get_image_name("7", text), 0);
    EXPECT_EQ(text, "image-7");
    ASSERT_EQ(get_image_id("ubuntu", text), 0);
    EXPECT_EQ(text, "7");
    ASSERT_EQ(get_image_state("7", state), 0);
    EXPECT_EQ(state, 1);
    ASSERT_EQ(get_image_source("7", text), 0);
    EXPECT_EQ(text, "/var/lib/one/datastores/1/abc");

    // ID and STATE are present but empty, and there is no SOURCE element. get_image_source("8")
    // returns 1 without an Error line, so only three lines are expected.
    sc.answer("oneimage show 8 -x", "<IMAGE><NAME>n</NAME><ID></ID><STATE></STATE></IMAGE>");
    sc.answer("oneimage show 9 -x", "<DATASTORE/>");
    clear_log();
    EXPECT_EQ(get_image_id("8", text), 1);
    EXPECT_EQ(get_image_state("8", state), 1);
    EXPECT_EQ(get_image_source("8", text), 1);
    EXPECT_EQ(get_image_source("9", text), 1);
    EXPECT_THAT(log_lines(),
                ElementsAre("Error: int tq_opennebula_common::get_image_id(const string&, std::__cxx11::string&): "
                            "got empty ID for image 8",
                            "Error: int tq_opennebula_common::get_image_state(const string&, int&): Got empty STATE "
                            "for image 8",
                            "Error: int tq_opennebula_common::get_image_source(const string&, "
                            "std::__cxx11::string&): document of the wrong type, root node != IMAGE"));
}

// Guards against pool listings that drop images or accept a wrong document.
TEST(OpennebulaImages, ImagePoolListings)
{
    Scenario sc;
    sc.answer("oneimage list -x", "<IMAGE_POOL>" + image_doc("3", "0", "0", "/a") + image_doc("5", "0", "0", "/b") +
                                      "</IMAGE_POOL>");
    // The preset "kept" stays at the front, which shows get_image_list appends to the vector
    // rather than replacing its contents.
    std::vector<std::string> ids = {"kept"};
    ASSERT_EQ(get_image_list(ids), 0);
    EXPECT_THAT(ids, ElementsAre("kept", "3", "5"));
    std::vector<std::string> names;
    ASSERT_EQ(get_available_image_names(names), 0);
    EXPECT_THAT(names, ElementsAre("image-3", "image-5"));
    EXPECT_TRUE(does_image_name_exist("image-5"));
    // Name lookup is case-sensitive: "IMAGE-5" is not found.
    EXPECT_FALSE(does_image_name_exist("IMAGE-5"));

    // An empty pool is not a failure. It returns 0 and logs only a warning.
    sc.answer("oneimage list -x", "<IMAGE_POOL/>");
    names.clear();
    clear_log();
    EXPECT_EQ(get_available_image_names(names), 0);
    EXPECT_THAT(log_lines(), ElementsAre("Warning: int tq_opennebula_common::get_available_image_names(std::vector<std::"
                                         "__cxx11::basic_string<char> >&): got empty list of image names"));

    // Output that cannot be parsed makes get_image_list return 1 with a parse error.
    sc.answer("oneimage list -x", "garbage");
    clear_log();
    EXPECT_EQ(get_image_list(ids), 1);
    EXPECT_THAT(log_lines(), ElementsAre("Error: int tq_opennebula_common::get_image_list(std::vector<std::__cxx11::"
                                         "basic_string<char> >&): Document not parsed successfully"));
}

// Guards against a failed deletion going unreported.
TEST(OpennebulaImages, DeleteImageReportsFailure)
{
    Scenario sc;
    // Empty output with the default status counts as success and logs nothing.
    sc.answer("oneimage delete 7", "");
    delete_image("7");
    EXPECT_THAT(log_lines(), IsEmpty());
    // delete_image returns nothing, so the log is the only sign of failure. It records the full
    // command, with the id quoted, and then the command output.
    sc.answer("oneimage delete 7", "[one.image.delete] Cannot delete image in use", 255);
    delete_image("7");
    EXPECT_THAT(log_lines(), ElementsAre("Error: void tq_opennebula_common::delete_image(const string&): unable to "
                                         "delete image: 7",
                                         "Error: Command was: /usr/bin/oneimage delete '7'",
                                         "Error: Command output: [one.image.delete] Cannot delete image in use"));
}

// Guards against VMS staying in a stored image document, or other elements being lost.
TEST(OpennebulaImages, ConvertImageXmlRemovesVms)
{
    Scenario sc;
    // The SOURCE holds "&" and "<" so the test can check that the rewritten file keeps it as CDATA
    // instead of losing or breaking it.
    const std::string doc = image_doc("7", "0", "0", "/a & <b>");
    const std::string file = sc.path("image.xml");
    write_file(file, doc);
    ASSERT_EQ(convert_image_xml(file), 0);
    std::string expected = doc;
    // This removes everything from "<VMS>" through the end of "</VMS>", where 6 is the length of
    // "</VMS>". It relies on the image.xml fixture containing a VMS element.
    expected.erase(expected.find("<VMS>"), expected.find("</VMS>") + 6 - expected.find("<VMS>"));
    // Both sides go through canonical_xml, so only element content counts, not formatting or
    // whitespace.
    EXPECT_EQ(canonical_xml(read_file(file)), canonical_xml(expected));
    EXPECT_THAT(read_file(file), HasSubstr("<![CDATA[/a & <b>]]>"));

    write_file(sc.path("vm.xml"), "<VM/>");
    clear_log();
    // A document with a different root and a missing file both return 1, each with its own logged
    // reason.
    EXPECT_EQ(convert_image_xml(sc.path("vm.xml")), 1);
    EXPECT_EQ(convert_image_xml(sc.path("none.xml")), 1);
    EXPECT_THAT(log_lines(), ElementsAre("Error: int tq_opennebula_common::convert_image_xml(const string&): document "
                                         "of the wrong type, root node != IMAGE: " +
                                             sc.path("vm.xml"),
                                         "Error: int tq_opennebula_common::convert_image_xml(const string&): document "
                                         "not parsed successfully: " +
                                             sc.path("none.xml")));
}

} // namespace
