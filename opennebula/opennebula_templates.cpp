/*
 * Works with VM templates and datastores through the XML output of their show and list commands.
 * create_template_xml fetches a template, rewrites disks that refer to images by ID so they refer
 * to them by name and owner, and saves it to a file. change_image_name_in_template_xml and the
 * renaming helpers then edit such a file. A template's image list comes from its DISK entries,
 * turning names into IDs through the image functions when needed. Datastore queries read type,
 * driver, free space and SAFE_DIRS, or pick the first datastore in the pool that fits a type,
 * driver and minimum free space.
 */
#include "opennebula/opennebula_templates.h"

#include <exception>

#include "opennebula/one_common.h"
#include "opennebula/opennebula_images.h"

namespace tq_opennebula_common {

using namespace detail;

namespace {

const DocChecks kDatastoreChecks = document_checks("DATASTORE");
// Used by datastore_bare, with its messages spelled out here.
const DocChecks kDatastoreChecksCapitalD{": Document not parsed successfully", ": empty document",
                                         ": document of the wrong type, root node != DATASTORE"};

// "/usr/bin/onedatastore show '<id>' -x", the bare report on failure.
XmlDocPtr datastore_quoted(const char* sig, const string& datastore_id)
{
    return query_document(sig, Report::bare, "DATASTORE", kDatastoreChecks,
                          [&] { return show_command(kOneDatastore, datastore_id); });
}

// "/usr/bin/onedatastore show <id> -x", the command-was report on failure.
XmlDocPtr datastore_bare(const char* sig, const string& datastore_id)
{
    return query_document(sig, Report::command_was, "DATASTORE", kDatastoreChecksCapitalD,
                          [&] { return string(kOneDatastore) + " show " + word(datastore_id) + " -x"; });
}

} // namespace

// Returns 0 without writing anything when the document has no TEMPLATE child; otherwise it returns
// the result of saving TEMPLATE to file under new_name. Children after TEMPLATE are never read, so
// NAME and UNAME count only when they precede it.
int create_template_xml(const string& template_id, const string& file, const string& new_name)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::create_template_xml(const string&, const string&, const string&)";
    try {
        string command;
        // Building and running are separate so that a failure can log the command and its whole
        // output.
        if (!build_command(kSig, command, [&] { return show_command(kOneTemplate, template_id); }))
            return 1;
        string output;
        if (run(command, output) != 0) {
            log_error(kSig, ": command: " + command);
            log_plain(TqLogLvl::Error, output);
            return 1;
        }
        XmlDocPtr doc = checked(kSig, parse_memory(output), "VMTEMPLATE",
                                {": document not parsed successfully", ": empty document: ",
                                 ": document of the wrong type, root node != VMTEMPLATE: "});
        if (!doc)
            return 1;
        string template_name;
        string owner;
        for (xmlNode* child : elements(root_of(doc))) {
            if (is_named(child, "NAME")) {
                // Appended, so repeated NAME or UNAME children are concatenated.
                template_name += text_of(doc.get(), child);
            } else if (is_named(child, "UNAME")) {
                owner += text_of(doc.get(), child);
            } else if (is_named(child, "TEMPLATE")) {
                // A disk that names its image by ID is rewritten to name it by
                // name and owner, which still hold on another front-end.
                for (xmlNode* disk : elements(child, "DISK")) {
                    for (xmlNode* item : elements(disk)) {
                        // The scan stops at the first IMAGE child, so a disk that lists IMAGE
                        // before IMAGE_ID keeps its ID.
                        if (is_named(item, "IMAGE"))
                            break;
                        if (!is_named(item, "IMAGE_ID"))
                            continue;
                        const string image_id = text_of(doc.get(), item);
                        string image_name;
                        // Any failed name lookup aborts the whole conversion before the file is
                        // written.
                        if (get_image_name(image_id, image_name) != 0)
                            return 1;
                        remove_node(item);
                        if (append_text_child(disk, "IMAGE", image_name) == nullptr) {
                            log_error(kSig, ": can't change image ID to image name in XML structure");
                            return 1;
                        }
                        log_plain(TqLogLvl::Info, "Change image ID: " + image_id + " to image name: " + image_name +
                                                      " in XML template file");
                        if (append_text_child(disk, "IMAGE_UNAME", owner) == nullptr) {
                            log_error(kSig, ": can't add IMAGE_UNAME to XML structure");
                            return 1;
                        }
                        log_plain(TqLogLvl::Info, "Add IMAGE_UNAME : " + owner + " to XML template file");
                    }
                }
                // Returning here ends the scan of the root's children, so only the first TEMPLATE
                // is processed and saved.
                return save_as_template_file(kSig, doc.get(), child, "Template", template_name, new_name, file);
            }
        }
        return 0;
    } catch (const std::exception& e) {
        log_error(kSig, string(": ") + e.what());
        return 1;
    }
}

int change_name_in_template_xml(const string& file, const string& name)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::change_name_in_template_xml(const string&, const string&)";
    try {
        return rename_in_template_file(kSig, file, name, ": can't change template name in the file: " + file);
    } catch (const std::exception& e) {
        log_error(kSig, string(": ") + e.what());
        return 1;
    }
}

// Every IMAGE of every DISK must match an archived image by name, or nothing is saved and 1 is
// returned. The matched image's new_name replaces the text.
int change_image_name_in_template_xml(const string& file, const std::vector<oneimage>& images)
{
    constexpr const char* kSig = "int tq_opennebula_common::change_image_name_in_template_xml(const string&, "
                                 "const std::vector<oneimage>&)";
    try {
        XmlDocPtr doc = checked(kSig, parse_file(file), "TEMPLATE", template_file_checks(file));
        if (!doc)
            return 1;
        for (xmlNode* disk : elements(root_of(doc), "DISK")) {
            for (xmlNode* image : elements(disk, "IMAGE")) {
                const string current = text_of(doc.get(), image);
                const oneimage* match = nullptr;
                // No break: when names repeat in images, the last match wins.
                for (const oneimage& candidate : images) {
                    if (candidate.name == current)
                        match = &candidate;
                }
                if (match == nullptr) {
                    log_error(kSig, ": can't find an image in the archive that corresponds to: " + current);
                    return 1;
                }
                set_text(doc.get(), image, match->new_name);
            }
        }
        return save_or_report(kSig, doc.get(), file);
    } catch (const std::exception& e) {
        log_error(kSig, string(": ") + e.what());
        return 1;
    }
}

int get_template_name(const string& template_id, string& name)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::get_template_name(const string&, std::__cxx11::string&)";
    try {
        XmlDocPtr doc = query_document(kSig, Report::command_was, "VMTEMPLATE", document_checks("VMTEMPLATE"),
                                       [&] { return string(kOneTemplate) + " show " + word(template_id) + " -x "; });
        if (!doc)
            return 1;
        // Only the first NAME under the root is taken; a missing one is an error.
        xmlNode* found = first_element(root_of(doc), "NAME");
        if (found == nullptr) {
            log_error(kSig, ": can't find template name");
            return 1;
        }
        name = text_of(doc.get(), found);
        return 0;
    } catch (const std::exception& e) {
        log_error(kSig, string(": ") + e.what());
        return 1;
    }
}

int get_template_name_from_file(const string& file, string& name)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::get_template_name_from_file(const string&, std::__cxx11::string&)";
    try {
        return name_from_template_file(kSig, file, name, ": can't get template name from the file: " + file);
    } catch (const std::exception& e) {
        log_error(kSig, string(": ") + e.what());
        return 1;
    }
}

bool does_template_name_exist(const string& name)
{
    constexpr const char* kSig = "bool tq_opennebula_common::does_template_name_exist(const string&)";
    return show_succeeds(kSig, kOneTemplate, name);
}

// Appends to ids. IMAGE_IDs are collected from every DISK of every TEMPLATE, and IMAGE names are
// used only when no ID was found.
int get_simple_template_image_list(const string& template_id, std::vector<string>& ids)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_simple_template_image_list(const string&, "
                                 "std::vector<std::__cxx11::basic_string<char> >&)";
    try {
        XmlDocPtr doc = query_document(
            kSig, Report::command_was, "VMTEMPLATE",
            {": document not parsed successfully", ": empty document",
             ": document of the wrong type, root node != VMTEMPLATE: "},
            [&] { return string(kOneTemplate) + " show '" + in_quotes(template_id) + "' -x "; });
        if (!doc)
            return 1;
        bool found_ids = false;
        std::vector<string> names;
        for (xmlNode* tmpl : elements(root_of(doc), "TEMPLATE")) {
            for (xmlNode* disk : elements(tmpl, "DISK")) {
                for (xmlNode* child : elements(disk)) {
                    if (is_named(child, "IMAGE_ID")) {
                        ids.push_back(text_of(doc.get(), child));
                        found_ids = true;
                    } else if (is_named(child, "IMAGE")) {
                        names.push_back(text_of(doc.get(), child));
                    }
                }
            }
        }
        // The document is freed before the name lookups, each of which runs and parses its own
        // command.
        doc.reset();
        // Image names are turned into IDs only for a template without any IMAGE_ID.
        if (found_ids)
            return 0;
        for (const string& name : names) {
            string id;
            if (get_image_id(name, id) != 0) {
                log_error(kSig, ": can't get ID of the image '" + name + "'");
                return 1;
            }
            ids.push_back(id);
        }
        return 0;
    } catch (const std::exception& e) {
        log_error(kSig, string(": ") + e.what());
        return 1;
    }
}

// Each image is read with md5_for_lvm off, so LVM images get volume UUIDs. The first failure
// returns 1, and images already read stay in images.
int get_template_image_list(const string& template_id, std::vector<oneimage>& images)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::get_template_image_list(const string&, std::vector<oneimage>&)";
    try {
        std::vector<string> ids;
        if (get_simple_template_image_list(template_id, ids) != 0) {
            log_error(kSig, ": can't get simple template image list of: " + template_id);
            return 1;
        }
        for (const string& id : ids) {
            oneimage image;
            if (get_image_attributes(id, image, false) != 0)
                return 1;
            images.push_back(image);
        }
        return 0;
    } catch (const std::exception& e) {
        log_error(kSig, string(": exception: ") + e.what());
        return 1;
    }
}

// The deletion is logged as done only after the command returns 0.
int delete_template(const string& template_id)
{
    constexpr const char* kSig = "int tq_opennebula_common::delete_template(const string&)";
    string command;
    if (!build_command(kSig, command, [&] {
            return string(kOneTemplate) + " delete '" + in_quotes(template_id) + "' --recursive";
        }))
        return 1;
    string output;
    if (run(command, output) != 0) {
        log_error(kSig, ": unable to delete template clone: " + template_id);
        log_error(kSig, ": command: " + command);
        log_plain(TqLogLvl::Error, "Command output: " + output);
        return 1;
    }
    log_plain(TqLogLvl::Info, "Delete template clone: " + template_id);
    return 0;
}

// SAFE_DIRS from every TEMPLATE are concatenated. An empty result fails, after dirs has been set
// to it.
int get_safe_dirs_from_datastore(const string& datastore_id, string& dirs)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::get_safe_dirs_from_datastore(const string&, std::__cxx11::string&)";
    XmlDocPtr doc = datastore_quoted(kSig, datastore_id);
    if (!doc)
        return 1;
    string joined;
    for (xmlNode* tmpl : elements(root_of(doc), "TEMPLATE"))
        joined += joined_text(doc.get(), tmpl, "SAFE_DIRS");
    dirs = joined;
    if (dirs.empty()) {
        log_error(kSig, ": got empty SAFE_DIRS value");
        return 1;
    }
    return 0;
}

bool does_datastore_exist(const string& datastore_id)
{
    constexpr const char* kSig = "bool tq_opennebula_common::does_datastore_exist(const string&)";
    return show_succeeds(kSig, kOneDatastore, datastore_id);
}

// Fails when TYPE is absent or reads as -1; type is left at -1 in both cases.
int get_datastore_type(const string& datastore_id, int& type)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_datastore_type(const string&, int&)";
    type = -1;
    XmlDocPtr doc = datastore_quoted(kSig, datastore_id);
    if (!doc)
        return 1;
    if (xmlNode* found = first_element(root_of(doc), "TYPE"))
        type = std::stoi(text_of(doc.get(), found));
    if (type == -1) {
        log_error(kSig, ": can't get type of datastore ID: " + telvinor::as_quoted(datastore_id));
        return 1;
    }
    return 0;
}

// A failed query, a missing TM_MAD and an unrecognised driver name all yield TM_MAD_UNKNOWN, so
// one value covers every failure.
TM_MAD_TYPE get_datastore_tm_mad(const string& datastore_id)
{
    constexpr const char* kSig = "TM_MAD_TYPE tq_opennebula_common::get_datastore_tm_mad(const string&)";
    try {
        XmlDocPtr doc = datastore_bare(kSig, datastore_id);
        if (!doc)
            return TM_MAD_UNKNOWN;
        xmlNode* found = first_element(root_of(doc), "TM_MAD");
        if (found == nullptr)
            return TM_MAD_UNKNOWN;
        TM_MAD_TYPE tm = TM_MAD_UNKNOWN;
        return tm_mad_named(text_of(doc.get(), found), tm) ? tm : TM_MAD_UNKNOWN;
    } catch (const std::exception& e) {
        log_error(kSig, string(": ") + e.what());
        return TM_MAD_UNKNOWN;
    }
}

// A missing FREE_MB returns 0 with free_mb untouched; only an empty one is an error. std::stoi
// errors are caught and logged.
int get_datastore_capacity_mb(const string& datastore_id, int& free_mb)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_datastore_capacity_mb(const string&, int&)";
    try {
        XmlDocPtr doc = datastore_bare(kSig, datastore_id);
        if (!doc)
            return 1;
        xmlNode* found = first_element(root_of(doc), "FREE_MB");
        if (found == nullptr)
            return 0;
        const string text = text_of(doc.get(), found);
        if (text.empty()) {
            log_error(kSig, ": got empty FREE_MB value for datastore with ID " + datastore_id);
            return 1;
        }
        free_mb = std::stoi(text);
        return 0;
    } catch (const std::exception& e) {
        log_error(kSig, string(": ") + e.what());
        return 1;
    }
}

// Returns the first datastore in pool order whose TYPE equals type and whose FREE_MB strictly
// exceeds min_free_mb; for type 1, its TM_MAD must also name tm. E.g. 100 MB free against a
// minimum of 100 is skipped.
int get_any_datastore_by_type(int type, TM_MAD_TYPE tm, const unsigned int& min_free_mb, string& datastore_id)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_any_datastore_by_type(int, TM_MAD_TYPE, "
                                 "const unsigned int&, std::__cxx11::string&)";
    try {
        XmlDocPtr doc = datastore_pool(kSig, Report::command_was);
        if (!doc)
            return 1;
        for (xmlNode* datastore : elements(root_of(doc), "DATASTORE")) {
            string id;
            int free_mb = 0;
            int ds_type = -1;
            bool driver_matches = false;
            for (xmlNode* child : elements(datastore)) {
                if (is_named(child, "ID"))
                    id = text_of(doc.get(), child);
                else if (is_named(child, "TYPE"))
                    ds_type = std::stoi(text_of(doc.get(), child));
                else if (is_named(child, "FREE_MB"))
                    free_mb = std::stoi(text_of(doc.get(), child));
                else if (is_named(child, "TM_MAD") && tm != TM_MAD_UNKNOWN)
                    driver_matches = text_of(doc.get(), child) == TM_MAD_TYPE_STR.at(tm);
            }
            // Compared wide, so that a minimum above INT_MAX cannot wrap to a negative one.
            const bool roomy = static_cast<long long>(free_mb) > static_cast<long long>(min_free_mb);
            if (ds_type != type || !roomy || (type == 1 && !driver_matches))
                continue;
            // An empty ID on a datastore that fits ends the search with 1 rather than moving on to
            // the next one.
            if (id.empty()) {
                log_error(kSig, ": got empty datastore ID");
                return 1;
            }
            datastore_id = id;
            return 0;
        }
        log_error(kSig, ": can't find no suitable datastore for the datastore type: \"" + std::to_string(type) +
                            "\"");
        return 1;
    } catch (const std::exception& e) {
        log_error(kSig, string(": ") + e.what());
        return 1;
    }
}

int get_any_image_datastore(const unsigned int& min_free_mb, string& datastore_id)
{
    // Type 0, with no condition on the driver.
    return get_any_datastore_by_type(0, TM_MAD_UNKNOWN, min_free_mb, datastore_id);
}

int get_any_system_datastore_by_tm_mad(TM_MAD_TYPE tm, const unsigned int& min_free_mb, string& datastore_id)
{
    // Type 1, which must also match tm.
    return get_any_datastore_by_type(1, tm, min_free_mb, datastore_id);
}

} // namespace tq_opennebula_common
