/*
 * Helpers behind the OpenNebula tooling: libxml2 parsing into owning handles, a root-name check,
 * walks over direct element children, text reads and writes, whole-file saves, NAME handling in
 * template files, and runs of shell commands with fixed failure-report forms. Data usually enters
 * as command output or a file. It is parsed by parse_memory or parse_file and passed through
 * checked, which logs the first failing test. It is then read or edited through elements,
 * first_element and set_text, and written back by save_document through save_or_report. Handles
 * free their libxml2 memory on scope exit, so each failure path returns without explicit cleanup.
 */
#include "opennebula/one_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/algorithm/string/trim_all.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>

#include "foundation/tq_utils_common.h"
#include "opennebula/opennebula_images.h"

namespace tq_opennebula_common {
namespace detail {

// Absolute paths of the command-line tools that command builders such as datastore_pool and
// show_command start their lines with.
const char* const kOneImage = "/usr/bin/oneimage";
const char* const kOneVm = "/usr/bin/onevm";
const char* const kOneTemplate = "/usr/bin/onetemplate";
const char* const kOneDatastore = "/usr/bin/onedatastore";
const char* const kOneHost = "/usr/bin/onehost";

namespace {
// The library reports a document it cannot read with its own message; the
// parser's chatter would only add raw lines on standard error.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOBLANKS | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
} // namespace

XmlDocPtr parse_memory(const string& xml)
{
    // xmlReadMemory takes an int length, so text longer than INT_MAX yields null, the same as text
    // that is not XML, and callers report it as not parsed.
    if (xml.size() > static_cast<size_t>(INT_MAX))
        return nullptr;
    return XmlDocPtr(xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr, kParseOptions));
}

XmlDocPtr parse_file(const string& file)
{
    return XmlDocPtr(xmlReadFile(file.c_str(), nullptr, kParseOptions));
}

DocChecks document_checks(const string& root)
{
    return {": document not parsed successfully", ": empty document",
            ": document of the wrong type, root node != " + root};
}

// Takes ownership of doc; on each failure the moved-in handle frees the document when the function
// returns. The checks run in the order null, no root, wrong root name, and only the first failure
// is logged.
XmlDocPtr checked(const char* sig, XmlDocPtr doc, const char* root, const DocChecks& texts)
{
    if (!doc) {
        log_error(sig, texts.not_parsed);
        return nullptr;
    }
    const xmlNode* top = xmlDocGetRootElement(doc.get());
    if (top == nullptr) {
        log_error(sig, texts.empty);
        return nullptr;
    }
    if (!is_named(top, root)) {
        log_error(sig, texts.wrong_root);
        return nullptr;
    }
    return doc;
}

namespace {

// parse_xml_document into an owning handle; false after its messages.
bool parse_xml(const string& xml, XmlDocPtr& doc)
{
    // The raw pointer goes into the owning handle only after parse_xml_document reports success.
    xmlDoc* raw = nullptr;
    if (parse_xml_document(xml, raw) != 0)
        return false;
    doc.reset(raw);
    return true;
}

} // namespace

XmlDocPtr parsed_as(const char* sig, const string& xml, const char* root, const char* parse_failure,
                    const char* wrong_root)
{
    XmlDocPtr doc;
    if (!parse_xml(xml, doc)) {
        // A null parse_failure leaves only parse_xml_document's own messages.
        if (parse_failure != nullptr)
            log_error(sig, parse_failure);
        return nullptr;
    }
    if (!is_named(root_of(doc), root)) {
        log_error(sig, wrong_root);
        return nullptr;
    }
    return doc;
}

// A null node, or a text or comment node, never matches, whatever its name field holds. The
// comparison is byte for byte.
bool is_named(const xmlNode* node, const char* name)
{
    return node != nullptr && node->type == XML_ELEMENT_NODE && node->name != nullptr &&
           xmlStrcmp(node->name, reinterpret_cast<const xmlChar*>(name)) == 0;
}

std::vector<xmlNode*> elements(const xmlNode* parent)
{
    std::vector<xmlNode*> found;
    if (parent == nullptr)
        return found;
    // Only direct children are visited, not deeper descendants, and a null parent gives an empty
    // list.
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (child->type == XML_ELEMENT_NODE)
            found.push_back(child);
    }
    return found;
}

std::vector<xmlNode*> elements(const xmlNode* parent, const char* name)
{
    std::vector<xmlNode*> found;
    if (parent == nullptr)
        return found;
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (is_named(child, name))
            found.push_back(child);
    }
    return found;
}

xmlNode* first_element(const xmlNode* parent, const char* name)
{
    if (parent == nullptr)
        return nullptr;
    for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
        if (is_named(child, name))
            return child;
    }
    return nullptr;
}

string text_of(xmlDoc* doc, const xmlNode* node)
{
    if (node == nullptr)
        return string();
    // The returned libxml2 buffer is copied into the string and then freed by the handle. An
    // element without children gives null here, which becomes "".
    XmlCharPtr text(xmlNodeListGetString(doc, node->children, 1));
    if (!text)
        return string();
    return string(reinterpret_cast<const char*>(text.get()));
}

string joined_text(xmlDoc* doc, const xmlNode* parent, const char* name)
{
    string joined;
    // Texts are concatenated without a separator: <X>a</X><X>b</X> gives "ab", and no match gives
    // "".
    for (xmlNode* child : elements(parent, name))
        joined += text_of(doc, child);
    return joined;
}

void set_text(xmlDoc* doc, xmlNode* node, const string& text)
{
    // Passing null drops every existing child first. The new node is a text node, so a '<' in text
    // is escaped when the document is saved rather than read as markup.
    xmlNodeSetContent(node, nullptr);
    xmlNode* content = xmlNewDocText(doc, reinterpret_cast<const xmlChar*>(text.c_str()));
    // If libxml2 cannot attach the node, it is freed here so it does not leak.
    if (content != nullptr && xmlAddChild(node, content) == nullptr)
        xmlFreeNode(content);
}

xmlNode* append_text_child(xmlNode* parent, const char* name, const string& text)
{
    return xmlNewTextChild(parent, nullptr, reinterpret_cast<const xmlChar*>(name),
                           reinterpret_cast<const xmlChar*>(text.c_str()));
}

void remove_node(xmlNode* node)
{
    xmlUnlinkNode(node);
    // The handle frees the node and its subtree at scope exit, so the caller must not use node
    // afterwards.
    XmlNodePtr gone(node);
}

namespace {

// Makes node the document's root and frees the root it replaces.
void make_root(xmlDoc* doc, xmlNode* node)
{
    xmlNode* old = xmlDocSetRootElement(doc, node);
    // The old != node test keeps a node that is already the root from being freed. Any other old
    // root is freed together with whatever subtree it still holds.
    if (old != nullptr && old != node) {
        xmlUnlinkNode(old);
        XmlNodePtr gone(old);
    }
}

// The path that a save replaces: the final target of a chain of links.
bool resolve_links(const string& file, string& target)
{
    target = file;
    // At most 40 links are followed; a longer chain or a loop returns false. A path that does not
    // exist ends the walk with true, so a dangling link's target can be created.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return true;
        // st_size can be 0 for some links, so PATH_MAX is used instead. A result that fills the
        // whole buffer may be truncated and is refused.
        std::vector<char> buf(static_cast<size_t>(st.st_size > 0 ? st.st_size : PATH_MAX) + 1);
        ssize_t n = readlink(target.c_str(), buf.data(), buf.size());
        if (n < 0 || static_cast<size_t>(n) >= buf.size())
            return false;
        string link(buf.data(), static_cast<size_t>(n));
        // A relative link is resolved against the link's own folder: /etc/a pointing to b/c
        // becomes /etc/b/c.
        if (!link.empty() && link[0] != '/') {
            const size_t slash = target.rfind('/');
            link = (slash == string::npos ? string() : target.substr(0, slash + 1)) + link;
        }
        target = link;
    }
    return false;
}

mode_t new_file_mode()
{
    // The umask can only be read by setting it, so it is restored at once. A mask of 022 gives
    // 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

} // namespace

bool save_document(xmlDoc* doc, const string& file)
{
    string target;
    if (doc == nullptr || file.empty() || !resolve_links(file, target))
        return false;

    xmlChar* raw = nullptr;
    int size = 0;
    // The final 1 asks for indented output.
    xmlDocDumpFormatMemory(doc, &raw, &size, 1);
    XmlCharPtr text(raw);
    if (!text || size < 0)
        return false;

    const size_t slash = target.rfind('/');
    const string dir = slash == string::npos ? string() : target.substr(0, slash + 1);
    const string base = slash == string::npos ? target : target.substr(slash + 1);
    // The temporary file sits beside the target so that rename replaces it within one filesystem.
    // For /var/x/t.xml it is /var/x/.t.xml.XXXXXX, which mkstemp completes and creates.
    string temp = dir + "." + base + ".XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0)
        return false;

    bool ok = tq_utils_common::write_all(fd, reinterpret_cast<const char*>(text.get()), static_cast<size_t>(size));
    struct stat st;
    if (ok) {
        // An existing target must be a regular file. Its owner, group and permission bits,
        // including the setuid, setgid and sticky bits, are copied to the new file.
        if (stat(target.c_str(), &st) == 0) {
            ok = S_ISREG(st.st_mode) && fchown(fd, st.st_uid, st.st_gid) == 0 &&
                 fchmod(fd, st.st_mode & 07777) == 0;
        } else {
            // errno still comes from the failed stat: only a missing target is accepted, and the
            // file then gets the mode a plain create would give under the current umask.
            ok = errno == ENOENT && fchmod(fd, new_file_mode()) == 0;
        }
    }
    ok = ok && fsync(fd) == 0;
    // close runs even after an earlier failure, because it stands first in the expression, so the
    // descriptor is never leaked. fsync before rename puts the new contents on disk before they
    // replace the old ones.
    ok = (close(fd) == 0) && ok;
    ok = ok && rename(temp.c_str(), target.c_str()) == 0;
    // Removes the temporary file on any failure. After a successful rename it no longer exists
    // under that name.
    if (!ok)
        unlink(temp.c_str());
    return ok;
}

int save_or_report(const char* sig, xmlDoc* doc, const string& file)
{
    if (save_document(doc, file))
        return 0;
    log_error(sig, ": can't save: " + file);
    return 1;
}

DocChecks template_file_checks(const string& file)
{
    return {": document not parsed successfully: " + file, ": empty document: " + file,
            ": document of the wrong type, root node != TEMPLATE: " + file};
}

namespace {

// The template file and its first NAME; null after the messages.
xmlNode* name_in_template_file(const char* sig, const string& file, const string& not_found, XmlDocPtr& doc)
{
    doc = checked(sig, parse_file(file), "TEMPLATE", template_file_checks(file));
    if (!doc)
        return nullptr;
    xmlNode* found = first_element(root_of(doc), "NAME");
    if (found == nullptr)
        log_error(sig, not_found);
    return found;
}

} // namespace

int name_from_template_file(const char* sig, const string& file, string& name, const string& not_found)
{
    XmlDocPtr doc;
    // The returned node points into doc, so doc is handed out to keep the document alive while
    // found is read or changed.
    xmlNode* found = name_in_template_file(sig, file, not_found, doc);
    if (found == nullptr)
        return 1;
    name = text_of(doc.get(), found);
    return 0;
}

int rename_in_template_file(const char* sig, const string& file, const string& name, const string& not_found)
{
    XmlDocPtr doc;
    xmlNode* found = name_in_template_file(sig, file, not_found, doc);
    if (found == nullptr)
        return 1;
    set_text(doc.get(), found, name);
    return save_or_report(sig, doc.get(), file);
}

int save_as_template_file(const char* sig, xmlDoc* doc, xmlNode* tmpl, const char* kind, const string& old_name,
                          const string& new_name, const string& file)
{
    make_root(doc, tmpl);
    const string name = new_name.empty() ? old_name : new_name;
    // The line is logged before the NAME is appended, so it appears even when appending fails.
    log_plain(TqLogLvl::Info, string(kind) + " will be restored with the name: " + name);
    if (append_text_child(tmpl, "NAME", name) == nullptr) {
        log_error(sig, ": can't add template new name in XML structure");
        return 1;
    }
    return save_or_report(sig, doc, file);
}

bool tm_mad_named(const string& text, TM_MAD_TYPE& tm)
{
    // A linear scan; the first entry whose text matches wins, and tm stays untouched when none
    // does.
    for (const auto& entry : TM_MAD_TYPE_STR) {
        if (entry.second == text) {
            tm = entry.first;
            return true;
        }
    }
    return false;
}

void log_error(const char* sig, const string& text)
{
    TqLogStream(TqLogLvl::Error) << sig << text << std::endl;
}

void log_warning(const char* sig, const string& text)
{
    TqLogStream(TqLogLvl::Warning) << sig << text << std::endl;
}

void log_info(const char* sig, const string& text)
{
    TqLogStream(TqLogLvl::Info) << sig << text << std::endl;
}

void log_plain(TqLogLvl::Level level, const string& text)
{
    TqLogStream(level) << text << std::endl;
}

void report_command(Report form, const char* sig, const string& command, const string& output)
{
    // Report::bare logs the raw output and returns early. Every other form falls through to one
    // "Command output: " line after its own first line.
    switch (form) {
    case Report::bare:
        log_error(sig, ": command " + command);
        log_plain(TqLogLvl::Error, output);
        return;
    case Report::with_output:
        log_error(sig, ": command " + command);
        break;
    case Report::failed:
        log_error(sig, ": the following command failed: " + command);
        break;
    case Report::produced_error:
        log_error(sig, ": the following command produced an error: " + command);
        break;
    case Report::command_produced_error:
        log_error(sig, ": command " + command + " produced an error");
        break;
    case Report::command_was:
        log_error(sig, ": command was: " + command);
        break;
    }
    log_plain(TqLogLvl::Error, "Command output: " + output);
}

void report_object(const char* sig, const string& words, const string& command, const string& output,
                   TqLogLvl::Level level)
{
    TqLogStream(level) << sig << words << std::endl;
    log_plain(level, "Command was: " + command);
    log_plain(level, "Command output: " + output);
}

int run(const string& command, string& output)
{
    return tq_utils_common::execute_command(command, output);
}

bool run_reported(const char* sig, Report form, const string& command, string& output)
{
    if (run(command, output) == 0)
        return true;
    report_command(form, sig, command, output);
    return false;
}

bool run_reported(const char* sig, const string& words, const string& command, string& output)
{
    if (run(command, output) == 0)
        return true;
    report_object(sig, words, command, output);
    return false;
}

XmlDocPtr datastore_pool(const char* sig, Report form)
{
    return query_document(sig, form, "DATASTORE_POOL", document_checks("DATASTORE_POOL"),
                          [] { return string(kOneDatastore) + " list -x"; });
}

string show_command(const char* tool, const string& id)
{
    // The id is escaped for use inside the surrounding single quotes: kOneVm with id 12 gives
    // "/usr/bin/onevm show '12' -x".
    return string(tool) + " show '" + in_quotes(id) + "' -x";
}

bool show_succeeds(const char* sig, const char* tool, const string& id)
{
    string command;
    if (!build_command(sig, command, [&] { return string(tool) + " show '" + in_quotes(id) + "'"; }))
        return false;
    string output;
    // A failed run is not logged and its output is discarded; only a value that cannot go into a
    // command line is logged, by build_command.
    return run(command, output) == 0;
}

bool is_local_host(const string& host)
{
    // An empty host counts as local here, though is_node_name alone would reject it.
    return host.empty() || is_node_name(host);
}

bool is_node_name(const string& host)
{
    return host == tq_utils_common::get_nodename();
}

string ssh_prefix(const string& host)
{
    return "ssh root@" + word(host) + " ";
}

string remote_word(const string& value)
{
    // The inner quoting is for the remote shell; the outer quoting makes the local shell pass the
    // quoted text to ssh unchanged.
    return word(word(value));
}

int read_image_attributes(const char* sig, const string& image_id, oneimage& image, bool md5_for_lvm)
{
    // A std::exception thrown while reading the image's values becomes the same failure result 1,
    // logged with the image id.
    try {
        return get_image_attributes(image_id, image, md5_for_lvm);
    } catch (const std::exception& e) {
        log_error(sig, ": image " + image_id + ": " + e.what());
        return 1;
    }
}

string trim_blanks(const string& text)
{
    // Leading and trailing blanks go and inner runs shrink to one character: "  a   b " gives "a
    // b".
    return boost::algorithm::trim_all_copy(text);
}

} // namespace detail
} // namespace tq_opennebula_common
