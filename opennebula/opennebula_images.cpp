/*
 * Reads OpenNebula images from the XML output of the image command and gives each image a unique
 * signature that identifies its data: an MD5 of a file or block device, an LVM volume UUID, or a
 * Ceph image id. get_image_attributes parses an image's document, settles its disk type and
 * transfer driver through its datastore, then calls calculate_unique_signature. For files and
 * block devices, that call also replaces the source with its resolved link. does_image_exist
 * recomputes the signature of the image as it is shown now and compares it with the stored one,
 * and find_image_by_unique_signature scans every image ID for a match. The remaining functions are
 * single-field look-ups, pool listings, deletion and an edit of an image XML file.
 */
#include "opennebula/opennebula_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>

#include "cppcrypto/md5.h"
#include "opennebula/one_common.h"
#include "opennebula/opennebula_devices.h"
#include "opennebula/opennebula_templates.h"

namespace tq_opennebula_common {

using namespace detail;

namespace {

// Shared by image_document and get_image_name; read_shown_image parses with its own messages
// instead.
const DocChecks kImageChecks = document_checks("IMAGE");

// The image's document from "oneimage show '<image>' -x"; null after the
// report of a failure in the given form.
XmlDocPtr image_document(const char* sig, Report form, const string& image)
{
    return query_document(sig, form, "IMAGE", kImageChecks, [&] { return show_command(kOneImage, image); });
}

// The image pool from "oneimage list -x"; null after the bare report.
XmlDocPtr image_pool(const char* sig, const char* not_parsed)
{
    // Callers choose only the not-parsed message; the empty and wrong-root messages are fixed
    // here.
    return query_document(sig, Report::bare, "IMAGE_POOL",
                          {not_parsed, ": empty document", ": document of the wrong type, root node != IMAGE_POOL"},
                          [] { return string(kOneImage) + " list -x"; });
}

// The image types whose BLOCK images can be signed; read_source_signature gives any other BLOCK
// image no signature.
bool is_block_image_type(opennebula_image_type type)
{
    return type == IMAGE_TYPE_OS || type == IMAGE_TYPE_CDROM || type == IMAGE_TYPE_DATABLOCK;
}

// The disk type of an image whose XML has none, from its datastore.
bool disk_type_from_datastore(const char* sig, const string& datastore_id, TM_MAD_TYPE tm,
                              opennebula_disk_type& disk_type)
{
    int ds_type = -1;
    if (get_datastore_type(datastore_id, ds_type) != 0) {
        log_error(sig, ": unable to determine type of datastore with ID: " + telvinor::as_quoted(datastore_id));
        return false;
    }
    // Datastore type 2 gives FILE whatever the driver; only type 0 goes on to the driver, and any
    // other type fails.
    if (ds_type == 2) {
        disk_type = DISK_TYPE_FILE;
        return true;
    }
    if (ds_type != 0) {
        log_error(sig, ": unsupported datastore type: " + telvinor::as_quoted(std::to_string(ds_type)));
        return false;
    }
    // For type 0 the driver decides: QCOW2 and SHARED give files, LVM_LVM gives block devices and
    // CEPH gives RBD.
    switch (tm) {
    case TM_MAD_QCOW2:
    case TM_MAD_SHARED:
        disk_type = DISK_TYPE_FILE;
        return true;
    case TM_MAD_LVM_LVM:
        disk_type = DISK_TYPE_BLOCK;
        return true;
    case TM_MAD_CEPH:
        disk_type = DISK_TYPE_RBD;
        return true;
    default:
        log_error(sig, ": unsupported TM_MAD type: " + TM_MAD_TYPE_STR.at(tm));
        return false;
    }
}

// Every ID or NAME child of every IMAGE of an image pool.
std::vector<string> pool_values(xmlDoc* doc, const char* field)
{
    std::vector<string> values;
    for (xmlNode* image : elements(xmlDocGetRootElement(doc), "IMAGE")) {
        // Every matching child counts, so an IMAGE with two NAME children adds both.
        for (xmlNode* value : elements(image, field))
            values.push_back(text_of(doc, value));
    }
    return values;
}

// The transfer driver of the image's datastore, and the disk type from the
// datastore when the image's document gives none; false after the messages.
bool read_datastore_driver(const char* sig, const string& datastore_id, opennebula_disk_type& disk_type,
                           TM_MAD_TYPE& tm)
{
    // The driver is always read first, so an unknown driver fails the caller even when the image's
    // disk type is already known.
    tm = get_datastore_tm_mad(datastore_id);
    if (tm == TM_MAD_UNKNOWN) {
        log_error(sig, ": wrong datastore TM_MAD");
        return false;
    }
    // Short-circuits: the datastore's type is consulted only when DISK_TYPE was absent or unknown,
    // and only then can disk_type change.
    return disk_type != DISK_TYPE_NOT_KNOWN || disk_type_from_datastore(sig, datastore_id, tm, disk_type);
}

// How reading a signature from an image's source ended.
enum class SourceSignature { read, no_link, failed };

// The signature of a FILE or BLOCK image, read through source's links (link
// receives the resolved path): the MD5 of a file; of a block device, the LVM
// volume's UUID (looked up by the unresolved source) when lvm_uuid is set,
// else its MD5. A BLOCK image whose type is not OS, CDROM or DATABLOCK has
// none, which counts as failed.
SourceSignature read_source_signature(opennebula_disk_type disk_type, opennebula_image_type type,
                                      const string& source, bool lvm_uuid, string& link, string& signature)
{
    // Resolution comes first. With no link there is nothing to hash, and both callers return at
    // once without the "can't determine" message.
    if (read_file_link(source, link, string(), true) != 0)
        return SourceSignature::no_link;
    // Stays nonzero unless a reader runs and succeeds, so a branch that is skipped reads as
    // failed.
    int rc = 1;
    if (disk_type == DISK_TYPE_FILE)
        rc = calc_md5sum(link, signature);
    else if (is_block_image_type(type))
        rc = lvm_uuid ? get_image_uuid(source, signature) : calc_md5sum_for_block_device(link, signature);
    return rc == 0 ? SourceSignature::read : SourceSignature::failed;
}

// What does_image_exist reads of an image as OpenNebula shows it now.
struct shown_image {
    string source;
    bool has_source = false;
    // Left unknown when DISK_TYPE is absent; does_image_exist then takes it from the datastore.
    opennebula_disk_type disk_type = DISK_TYPE_NOT_KNOWN;
    // Defaults to OS when TYPE is absent, so a BLOCK image with no TYPE is still signed.
    opennebula_image_type type = IMAGE_TYPE_OS;
};

// The image's SOURCE, DISK_TYPE and TYPE; false after the report of a failure.
bool read_shown_image(const char* sig, const string& image_id, shown_image& shown)
{
    string output;
    if (!build_and_run(sig, Report::bare, output, [&] { return show_command(kOneImage, image_id); }))
        return false;
    XmlDocPtr doc = parsed_as(sig, output, "IMAGE", ": failed to parse xml doc",
                              ": document of the wrong type, root node != IMAGE");
    if (!doc)
        return false;
    // If a field repeats, the last one wins; std::stoi throws on a non-numeric DISK_TYPE or TYPE.
    for (xmlNode* child : elements(root_of(doc))) {
        if (is_named(child, "SOURCE")) {
            shown.source = text_of(doc.get(), child);
            shown.has_source = true;
        } else if (is_named(child, "DISK_TYPE")) {
            shown.disk_type = static_cast<opennebula_disk_type>(std::stoi(text_of(doc.get(), child)));
        } else if (is_named(child, "TYPE")) {
            shown.type = static_cast<opennebula_image_type>(std::stoi(text_of(doc.get(), child)));
        }
    }
    return true;
}

// A signature of the shown image's data now, of the kind stored in image (an
// LVM UUID or an MD5 for a logical volume); false after the messages.
bool read_fresh_signature(const char* sig, const oneimage& image, const shown_image& shown, bool lvm,
                          string& fresh)
{
    bool read = false;
    switch (shown.disk_type) {
    case DISK_TYPE_FILE:
    case DISK_TYPE_BLOCK: {
        // The kind of signature follows the stored one. On LVM, a stored value of MD5SUM_LENGHT
        // characters is rechecked as an MD5 and anything else as a volume UUID, so both sides are
        // of the same kind.
        const bool lvm_uuid = lvm && image.unique_signature.size() != MD5SUM_LENGHT;
        string link;
        const SourceSignature result =
            read_source_signature(shown.disk_type, shown.type, shown.source, lvm_uuid, link, fresh);
        if (result == SourceSignature::no_link)
            return false;
        read = result == SourceSignature::read;
        break;
    }
    case DISK_TYPE_RBD:
        // No Ceph id was recorded: the image counts as present while its ID exists.
        if (image.unique_signature.empty())
            read = does_image_exist_by_id(image.id);
        else
            read = get_ceph_image_id(shown.source, fresh) == 0;
        break;
    default: {
        opennebula_disk_type disk_type = shown.disk_type;
        log_error(sig, ": unsupported disk type: " + disk_type_to_str(disk_type));
        return false;
    }
    }
    if (!read) {
        log_error(sig, ": can't determine unique signature for the image source: " + shown.source);
        return false;
    }
    return true;
}

} // namespace

// Fills image from the image's shown document, then its disk type and driver from the datastore,
// then its signature. md5_for_lvm makes an LVM image take an MD5 instead of a volume UUID. Returns
// 0 or 1; fields read before a failure stay set in image.
int get_image_attributes(const string& image_id, oneimage& image, bool md5_for_lvm)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_image_attributes(const string&, oneimage&, bool)";
    XmlDocPtr doc = image_document(kSig, Report::bare, image_id);
    if (!doc)
        return 1;
    xmlNode* root = root_of(doc);

    // A TYPE after DISK_TYPE is not read.
    for (xmlNode* child : elements(root)) {
        if (is_named(child, "TYPE")) {
            image.type = static_cast<opennebula_image_type>(std::stoi(text_of(doc.get(), child)));
        } else if (is_named(child, "DISK_TYPE")) {
            image.disk_type = static_cast<opennebula_disk_type>(std::stoi(text_of(doc.get(), child)));
            break;
        }
    }
    // Second pass over all root children; a repeated field keeps its last value.
    for (xmlNode* child : elements(root)) {
        if (is_named(child, "ID")) {
            image.id = text_of(doc.get(), child);
        } else if (is_named(child, "NAME")) {
            image.name = text_of(doc.get(), child);
        } else if (is_named(child, "SIZE")) {
            // SIZE is read as a count of MB and stored multiplied by 1_MB.
            image.size = std::stoull(text_of(doc.get(), child)) * 1_MB;
        } else if (is_named(child, "DATASTORE_ID")) {
            image.datastore_id = text_of(doc.get(), child);
        } else if (is_named(child, "TEMPLATE")) {
            for (xmlNode* item : elements(child)) {
                if (is_named(item, "DEV_PREFIX"))
                    image.dev_prefix = text_of(doc.get(), item);
                else if (is_named(item, "DRIVER"))
                    image.driver = text_of(doc.get(), item);
            }
        } else if (is_named(child, "PERSISTENT")) {
            image.persistent = text_of(doc.get(), child);
        } else if (is_named(child, "SOURCE")) {
            image.source = text_of(doc.get(), child);
        }
    }

    TM_MAD_TYPE tm = TM_MAD_UNKNOWN;
    // Must run before the signature: it supplies tm and, when DISK_TYPE was missing, the disk type
    // that selects the signing method.
    if (!read_datastore_driver(kSig, image.datastore_id, image.disk_type, tm))
        return 1;
    if (!calculate_unique_signature(image, tm, md5_for_lvm)) {
        log_error(kSig, ": can't calculate image unique signature");
        return 1;
    }
    return 0;
}

// Writes image.unique_signature and, for FILE and BLOCK, replaces image.source with its resolved
// link. A volume UUID is chosen only for an LVM_LVM driver with md5_for_lvm unset.
bool calculate_unique_signature(oneimage& image, TM_MAD_TYPE tm, bool md5_for_lvm)
{
    constexpr const char* kSig = "bool tq_opennebula_common::calculate_unique_signature(oneimage&, TM_MAD_TYPE, bool)";
    // Kept because image.source is overwritten below, while the volume lookup and the Ceph id both
    // need the source as OpenNebula gives it.
    const string unresolved = image.source;
    log_info(kSig, ": determining unique signature for the image source: " + image.source);

    bool read = false;
    switch (image.disk_type) {
    case DISK_TYPE_FILE:
    case DISK_TYPE_BLOCK: {
        const bool lvm_uuid = tm == TM_MAD_LVM_LVM && !md5_for_lvm;
        string link;
        const SourceSignature result =
            read_source_signature(image.disk_type, image.type, unresolved, lvm_uuid, link, image.unique_signature);
        if (result == SourceSignature::no_link)
            return false;
        // Replaced before the success check, so a failed read also leaves the resolved path in
        // image.source and in the error message below.
        image.source = link;
        read = result == SourceSignature::read;
        break;
    }
    case DISK_TYPE_RBD:
        read = get_ceph_image_id(unresolved, image.unique_signature) == 0;
        break;
    default:
        log_error(kSig, ": unsupported disk type: " + disk_type_to_str(image.disk_type));
        return false;
    }
    if (!read) {
        log_error(kSig, ": can't determine unique signature for the image source: " + image.source);
        return false;
    }
    return true;
}

// True only when the image is still shown, has a SOURCE, sits on a datastore with a known driver,
// and a freshly read signature equals image.unique_signature.
bool does_image_exist(const oneimage& image, bool lvm)
{
    constexpr const char* kSig = "bool tq_opennebula_common::does_image_exist(const oneimage&, bool)";
    shown_image shown;
    if (!read_shown_image(kSig, image.id, shown))
        return false;
    if (!shown.has_source) {
        log_error(kSig, ": can't get source of image ID: " + image.id);
        return false;
    }
    TM_MAD_TYPE tm = TM_MAD_UNKNOWN;
    // Fills shown.disk_type from the datastore when the image no longer lists DISK_TYPE.
    if (!read_datastore_driver(kSig, image.datastore_id, shown.disk_type, tm))
        return false;
    log_info(kSig, ": determining unique signature for image source: " + shown.source);
    string fresh;
    if (!read_fresh_signature(kSig, image, shown, lvm, fresh))
        return false;
    // Any difference, including a source that now holds other data, counts as the image being
    // absent.
    if (fresh != image.unique_signature) {
        log_error(kSig, ": unique signature is wrong, Image ID: " + image.id);
        return false;
    }
    return true;
}

// Existence here means only that showing the ID succeeds; the image's data is not checked.
bool does_image_exist_by_id(const string& image_id)
{
    constexpr const char* kSig = "bool tq_opennebula_common::does_image_exist_by_id(const string&)";
    return show_succeeds(kSig, kOneImage, image_id);
}

// Compares names exactly against every NAME in the pool; a failed listing reads as the name not
// existing.
bool does_image_name_exist(const string& name)
{
    constexpr const char* kSig = "bool tq_opennebula_common::does_image_name_exist(const string&)";
    XmlDocPtr doc = image_pool(kSig, ": document not parsed successfully");
    if (!doc)
        return false;
    for (const string& each : pool_values(doc.get(), "NAME")) {
        if (each == name)
            return true;
    }
    return false;
}

// Returns 0 with image filled from the first match in list order. Returns 1 when the list fails,
// when any candidate's attributes can't be read (the scan stops there), or when none matches.
int find_image_by_unique_signature(const string& signature, oneimage& image)
{
    constexpr const char* kSig = "int tq_opennebula_common::find_image_by_unique_signature(const string&, oneimage&)";
    std::vector<string> ids;
    if (get_image_list(ids) != 0) {
        log_error(kSig, ": can't get list of image IDs");
        return 1;
    }
    // Matches the kind of the sought signature: if it has MD5 length, LVM candidates are hashed
    // too, since a volume UUID could never equal an MD5.
    const bool md5_for_lvm = signature.size() == MD5SUM_LENGHT;
    for (const string& id : ids) {
        oneimage candidate;
        if (read_image_attributes(kSig, id, candidate, md5_for_lvm) != 0) {
            log_error(kSig, ": can't get attributes for image: " + id);
            return 1;
        }
        if (candidate.unique_signature != signature) {
            log_plain(TqLogLvl::Info, " skip");
            continue;
        }
        log_plain(TqLogLvl::Info, " correct image was found");
        image = candidate;
        return 0;
    }
    return 1;
}

// Quotes the ID with word() rather than show_command. An empty NAME still returns 0, unlike
// get_image_id and get_image_state.
int get_image_name(const string& image_id, string& name)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_image_name(const string&, std::__cxx11::string&)";
    XmlDocPtr doc = query_document(kSig, Report::bare, "IMAGE", kImageChecks,
                                   [&] { return string(kOneImage) + " show " + word(image_id) + " -x"; });
    if (!doc)
        return 1;
    name = joined_text(doc.get(), root_of(doc), "NAME");
    return 0;
}

int get_image_id(const string& image, string& id)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_image_id(const string&, std::__cxx11::string&)";
    XmlDocPtr doc = image_document(kSig, Report::bare, image);
    if (!doc)
        return 1;
    const string joined = joined_text(doc.get(), root_of(doc), "ID");
    if (joined.empty()) {
        log_error(kSig, ": got empty ID for image " + image);
        return 1;
    }
    id = joined;
    return 0;
}

int get_image_state(const string& image, int& state)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_image_state(const string&, int&)";
    XmlDocPtr doc = image_document(kSig, Report::bare, image);
    if (!doc)
        return 1;
    const string joined = joined_text(doc.get(), root_of(doc), "STATE");
    if (joined.empty()) {
        log_error(kSig, ": Got empty STATE for image " + image);
        return 1;
    }
    state = std::stoi(joined);
    return 0;
}

// Only the first SOURCE is read; a missing one returns 1 without a message. Exceptions are logged
// and turned into 1.
int get_image_source(const string& image_id, string& source)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_image_source(const string&, std::__cxx11::string&)";
    try {
        XmlDocPtr doc = image_document(kSig, Report::command_was, image_id);
        if (!doc)
            return 1;
        xmlNode* found = first_element(root_of(doc), "SOURCE");
        if (found == nullptr)
            return 1;
        source = text_of(doc.get(), found);
        return 0;
    } catch (const std::exception& e) {
        log_error(kSig, string(": ") + e.what());
        return 1;
    }
}

// Appends to ids without clearing it, so IDs already present stay in front.
int get_image_list(std::vector<string>& ids)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::get_image_list(std::vector<std::__cxx11::basic_string<char> >&)";
    XmlDocPtr doc = image_pool(kSig, ": Document not parsed successfully");
    if (!doc)
        return 1;
    for (string& id : pool_values(doc.get(), "ID"))
        ids.push_back(std::move(id));
    return 0;
}

// An empty pool is only a warning and still returns 0; names are appended to what the vector
// already holds.
int get_available_image_names(std::vector<string>& names)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::get_available_image_names(std::vector<std::__cxx11::basic_string<char> >&)";
    string output;
    if (!build_and_run(kSig, Report::command_produced_error, output, [] { return string(kOneImage) + " list -x"; }))
        return 1;
    XmlDocPtr doc = parsed_as(kSig, output, "IMAGE_POOL", ": can't parse xml data",
                              ": document of the wrong type, root node != IMAGE_POOL");
    if (!doc)
        return 1;
    for (string& name : pool_values(doc.get(), "NAME"))
        names.push_back(std::move(name));
    if (names.empty())
        log_warning(kSig, ": got empty list of image names");
    return 0;
}

void delete_image(const string& image_id)
{
    constexpr const char* kSig = "void tq_opennebula_common::delete_image(const string&)";
    string output;
    // A failed deletion is only reported: the caller gets no result.
    static_cast<void>(build_and_run(kSig, ": unable to delete image: " + image_id, output, [&] {
        return string(kOneImage) + " delete '" + in_quotes(image_id) + "'";
    }));
}

// Removes every VMS child of the root and writes the result back over the same file; parse and
// save failures return 1.
int convert_image_xml(const string& file)
{
    constexpr const char* kSig = "int tq_opennebula_common::convert_image_xml(const string&)";
    try {
        XmlDocPtr doc = checked(kSig, parse_file(file), "IMAGE",
                                {": document not parsed successfully: " + file, ": empty document:" + file,
                                 ": document of the wrong type, root node != IMAGE: " + file});
        if (!doc)
            return 1;
        for (xmlNode* vms : elements(root_of(doc), "VMS"))
            remove_node(vms);
        return save_or_report(kSig, doc.get(), file);
    } catch (const std::exception& e) {
        log_error(kSig, string(": ") + e.what());
        return 1;
    }
}

// Returns 0 with 32 lowercase hex digits in md5. An empty file clears md5 and returns 1; an open,
// stat or read failure returns 1 and leaves md5 unchanged.
int calc_md5sum(const string& file, string& md5)
{
    constexpr const char* kSig = "int tq_opennebula_common::calc_md5sum(const string&, std::__cxx11::string&)";
    constexpr size_t kBlock = 4096;
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_error(kSig, ": can't open file: " + file);
        return 1;
    }
    // Closes fd on every return below.
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};

    struct stat st;
    if (fstat(fd, &st) != 0) {
        log_error(kSig, ": read error. File: " + file);
        return 1;
    }
    // The byte count is fixed here. Reading exactly size bytes means a file that shrinks meanwhile
    // fails at end of file, and bytes appended later are not hashed.
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) {
        // An empty file has no signature; an earlier one must not pass for it.
        md5.clear();
        log_error(kSig, ": got empty md5sum for the file: " + file);
        return 1;
    }

    // Reads exactly n bytes, or fails.
    std::array<unsigned char, kBlock> block;
    auto read_block = [&](size_t n) {
        size_t got = 0;
        while (got < n) {
            const ssize_t r = read(fd, block.data() + got, n - got);
            // A read interrupted by a signal is retried; end of file (r == 0) before n bytes is a
            // failure.
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
        }
        return true;
    };

    cppcrypto::md5 hash;
    hash.init();
    // E.g. 10000 bytes: two full 4096-byte blocks (8192 bytes) and a rest of 1808.
    const std::uint64_t full_blocks = size / kBlock;
    const size_t rest = static_cast<size_t>(size % kBlock);
    for (std::uint64_t i = 0; i < full_blocks; ++i) {
        if (!read_block(kBlock)) {
            log_error(kSig, ": read error. File: " + file);
            return 1;
        }
        hash.update(block.data(), kBlock);
    }
    if (rest != 0) {
        if (!read_block(rest)) {
            log_error(kSig, ": read error. File: " + file);
            return 1;
        }
        hash.update(block.data(), rest);
    }
    unsigned char digest[16];
    hash.final(digest);

    string hex;
    hex.reserve(32);
    static const char kDigits[] = "0123456789abcdef";
    // High nibble first: byte 0xa7 becomes "a7", giving 32 characters for 16 bytes.
    for (unsigned char byte : digest) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 0x0f];
    }
    md5 = hex;
    return 0;
}

// Hashes the device with the md5sum command and keeps only the first field of its output. Newlines
// are removed, and an empty result fails.
int calc_md5sum_for_block_device(const string& device, string& md5)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::calc_md5sum_for_block_device(const string&, std::__cxx11::string&)";
    string output;
    if (!build_and_run(kSig, Report::produced_error, output,
                       [&] { return "/usr/bin/md5sum " + word(device) + " | /usr/bin/awk '{print $1}'"; }))
        return 1;
    md5 = without_newlines(output);
    if (md5.empty()) {
        log_error(kSig, ": got empty md5sum for: " + device);
        return 1;
    }
    return 0;
}

// The volume name is what follows the last '/', so /dev/vg/lv gives lv. The UUID is the tenth
// column of the lvs --verbose line that grep finds for that name.
int get_image_uuid(const string& source, string& uuid)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_image_uuid(const string&, std::__cxx11::string&)";
    const size_t slash = source.rfind('/');
    // An empty volume name would match every line of the listing.
    if (slash == string::npos || slash + 1 >= source.size()) {
        log_error(kSig, ": got wrong source: " + source);
        return 1;
    }
    const string volume = source.substr(slash + 1);
    string output;
    if (!build_and_run(kSig, Report::produced_error, output, [&] {
            return string("/usr/sbin/lvs --verbose | ") + "/usr/bin/grep " + operand(volume) + " |" +
                   "/usr/bin/awk '{print $10}'";
        }))
        return 1;
    uuid = without_newlines(output);
    if (uuid.empty()) {
        log_error(kSig, ": got empty uuid for: " + source);
        return 1;
    }
    return 0;
}

// The name is what follows the first '/', so pool/img gives img; a source without '/' is used
// whole. It is always looked up in pool one with the libvirt id.
int get_ceph_image_id(const string& source, string& id)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_ceph_image_id(const string&, std::__cxx11::string&)";
    const size_t slash = source.find('/');
    const string name = slash == string::npos ? source : source.substr(slash + 1);
    string output;
    if (!build_and_run(kSig, Report::produced_error, output,
                       [&] { return "rbd info one/" + word(name) + " --id libvirt --format xml"; }))
        return 1;
    XmlDocPtr doc = parsed_as(kSig, output, "image", nullptr, ": document of the wrong type, root node != image: ");
    if (!doc)
        return 1;
    std::vector<xmlNode*> ids = elements(root_of(doc), "id");
    if (ids.empty()) {
        log_error(kSig, ": unable to get id of CEPH image " + telvinor::as_quoted(name) +
                            " in 'rbd info' command output: " + output);
        return 1;
    }
    // If several id elements appear, the last one is kept.
    for (xmlNode* each : ids)
        id = text_of(doc.get(), each);
    return 0;
}

} // namespace tq_opennebula_common
