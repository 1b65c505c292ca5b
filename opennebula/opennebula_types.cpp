/*
 * Implements the XML entry point and the enum-to-text conversions declared with the OpenNebula
 * types. parse_xml_document turns an XML string into a libxml2 document owned by the caller, and
 * the two converters map disk and image type values to their upper-case names.
 */
#include "opennebula/opennebula_types.h"

#include <libxml/parser.h>

#include "opennebula/one_common.h"

namespace tq_opennebula_common {

using namespace detail;

// Returns 0 and sets doc only when the text parses and has a root element. On either failure it
// returns 1 and leaves doc as it was.
int parse_xml_document(const string& xml, xmlDoc*& doc)
{
    constexpr const char* kSig = "int tq_opennebula_common::parse_xml_document(const string&, xmlDoc*&)";
    XmlDocPtr parsed = parse_memory(xml);
    if (!parsed) {
        log_error(kSig, ": XML document not parsed successfully ");
        return 1;
    }
    if (xmlDocGetRootElement(parsed.get()) == nullptr) {
        log_error(kSig, ": XML document is empty");
        return 1;
    }
    // release takes the document out of the XmlDocPtr, so from here the caller owns doc and must
    // free it as any libxml2 document.
    doc = parsed.release();
    return 0;
}

// The parameter is a non-const reference, so a temporary or a const value cannot be passed.
string disk_type_to_str(opennebula_disk_type& type)
{
    switch (type) {
    case DISK_TYPE_FILE: return "FILE";
    case DISK_TYPE_CDROM: return "CDROM";
    case DISK_TYPE_BLOCK: return "BLOCK";
    case DISK_TYPE_RBD: return "RBD";
    case DISK_TYPE_RBD_CDROM: return "RBD_CDROM";
    case DISK_TYPE_GLUSTER: return "GLUSTER";
    case DISK_TYPE_GLUSTER_CDROM: return "GLUSTER_CDROM";
    case DISK_TYPE_SHEEPDOG: return "SHEEPDOG";
    case DISK_TYPE_SHEEPDOG_CDROM: return "SHEEPDOG_CDROM";
    case DISK_TYPE_ISCSI: return "ISCSI";
    // DISK_TYPE_NOT_KNOWN and any value outside the listed enumerators fall here and give an empty
    // string.
    default: return string();
    }
}

string type_to_str(opennebula_image_type& type)
{
    switch (type) {
    case IMAGE_TYPE_OS: return "OS";
    case IMAGE_TYPE_CDROM: return "CDROM";
    case IMAGE_TYPE_DATABLOCK: return "DATABLOCK";
    case IMAGE_TYPE_KERNEL: return "KERNEL";
    case IMAGE_TYPE_RAMDISK: return "RAMDISK";
    case IMAGE_TYPE_CONTEXT: return "CONTEXT";
    // Any value outside the six image types gives an empty string.
    default: return string();
    }
}

} // namespace tq_opennebula_common
