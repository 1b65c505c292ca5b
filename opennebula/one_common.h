#pragma once
// Shared plumbing of the OpenNebula library: owning libxml2 handles, element
// walks, command lines and failure reports. Not part of the public API.

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "foundation/tq_logger.h"
#include "foundation/tq_quote.h"
#include "foundation/tq_strings.h"
#include "opennebula/opennebula_types.h"

namespace tq_opennebula_common {
namespace detail {

// ---- owning libxml2 handles

struct XmlDocFree {
    void operator()(xmlDoc* doc) const noexcept { xmlFreeDoc(doc); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// For a node that has been unlinked from its document.
struct XmlNodeFree {
    void operator()(xmlNode* node) const noexcept { xmlFreeNode(node); }
};
using XmlNodePtr = std::unique_ptr<xmlNode, XmlNodeFree>;

struct XmlCharFree {
    void operator()(xmlChar* text) const noexcept { xmlFree(text); }
};
using XmlCharPtr = std::unique_ptr<xmlChar, XmlCharFree>;

// Parses XML text from memory; null when it is not XML.
[[nodiscard]] XmlDocPtr parse_memory(const string& xml);
// Parses an XML file; null when it cannot be read or is not XML.
[[nodiscard]] XmlDocPtr parse_file(const string& file);

// The three checks of a document, in order: parsed, has a root element, the
// root has the expected name. Each text follows the signature.
struct DocChecks {
    string not_parsed;
    string empty;
    string wrong_root;
};
// The checks of a document a tool prints: ": document not parsed
// successfully", ": empty document", ": document of the wrong type, root node
// != " + root.
DocChecks document_checks(const string& root);
// Logs the first check that fails and gives null; otherwise the document.
[[nodiscard]] XmlDocPtr checked(const char* sig, XmlDocPtr doc, const char* root, const DocChecks& texts);
inline xmlNode* root_of(const XmlDocPtr& doc) { return xmlDocGetRootElement(doc.get()); }
// parse_xml_document (its messages, then sig + parse_failure when that is
// not null), then the root's name (sig + wrong_root); null after the messages.
[[nodiscard]] XmlDocPtr parsed_as(const char* sig, const string& xml, const char* root, const char* parse_failure,
                                  const char* wrong_root);

// Element children of a node in document order (a snapshot, so the caller
// may unlink the element it is looking at).
std::vector<xmlNode*> elements(const xmlNode* parent);
std::vector<xmlNode*> elements(const xmlNode* parent, const char* name);
xmlNode* first_element(const xmlNode* parent, const char* name);
bool is_named(const xmlNode* node, const char* name);

// Text of an element with entities replaced; "" when it has none.
string text_of(xmlDoc* doc, const xmlNode* node);
// The texts of every child element named name, one after another.
string joined_text(xmlDoc* doc, const xmlNode* parent, const char* name);
// Replaces the element's content by text, written as text and never as markup.
void set_text(xmlDoc* doc, xmlNode* node, const string& text);
// Appends <name>text</name> as the last child; null when it cannot be made.
xmlNode* append_text_child(xmlNode* parent, const char* name, const string& text);
// Unlinks a node from its document and frees it.
void remove_node(xmlNode* node);

// Writes the document formatted to a temporary file beside the target and
// renames it over the target, keeping an existing file's owner and mode. A
// symbolic link at file is followed: its target is replaced, not the link.
// False (the target untouched) when anything fails.
[[nodiscard]] bool save_document(xmlDoc* doc, const string& file);
// save_document; 1 after sig + ": can't save: " + file, else 0.
[[nodiscard]] int save_or_report(const char* sig, xmlDoc* doc, const string& file);

// ---- template files (a VM's or a VM template's TEMPLATE document)

// The checks of a template file, each naming the file.
DocChecks template_file_checks(const string& file);
// The first NAME of the file; 1 after sig + not_found when it has none.
[[nodiscard]] int name_from_template_file(const char* sig, const string& file, string& name, const string& not_found);
// Replaces the first NAME of the file; 1 after sig + not_found when it has none.
[[nodiscard]] int rename_in_template_file(const char* sig, const string& file, const string& name,
                                          const string& not_found);
// Makes tmpl the document's root, gives it a last NAME (new_name, or old_name
// when new_name is empty) and saves the document to file. kind ("VM",
// "Template") starts the line that names what will be restored.
[[nodiscard]] int save_as_template_file(const char* sig, xmlDoc* doc, xmlNode* tmpl, const char* kind,
                                        const string& old_name, const string& new_name, const string& file);

// Whether text is one of OpenNebula's driver names ("" names TM_MAD_UNKNOWN);
// tm is set only when it is.
[[nodiscard]] bool tm_mad_named(const string& text, TM_MAD_TYPE& tm);

// ---- messages

void log_error(const char* sig, const string& text);
void log_warning(const char* sig, const string& text);
void log_info(const char* sig, const string& text);
// A line without the signature prefix.
void log_plain(TqLogLvl::Level level, const string& text);

// The failure-report forms of a command.
enum class Report {
    bare,                   // ": command " + command; the output alone
    with_output,            // ": command " + command; "Command output: " + output
    failed,                 // ": the following command failed: " + command; ...
    produced_error,         // ": the following command produced an error: " + command; ...
    command_produced_error, // ": command " + command + " produced an error"; ...
    command_was,            // ": command was: " + command; ...
};
void report_command(Report form, const char* sig, const string& command, const string& output);
// sig + words (such as ": can't get info for VM: " + id); "Command was: " +
// command; "Command output: " + output.
void report_object(const char* sig, const string& words, const string& command, const string& output,
                   TqLogLvl::Level level = TqLogLvl::Error);

// ---- commands

// Runs a shell command (standard error joined to standard output), appending
// its output; the exit status.
[[nodiscard]] int run(const string& command, string& output);

// Builds a command line; a value that cannot be put into one (newline, NUL)
// is logged as sig + ": unsafe value for a command line: " + reason.
template <class Make>
[[nodiscard]] bool build_command(const char* sig, string& command, Make&& make)
{
    try {
        command = make();
        return true;
    } catch (const telvinor::unsafe_shell_value& e) {
        log_error(sig, string(": unsafe value for a command line: ") + e.what());
        return false;
    }
}

// Runs a command; false after reporting a non-zero exit status in the given form.
[[nodiscard]] bool run_reported(const char* sig, Report form, const string& command, string& output);
// The same with report_object's words about the command's object.
[[nodiscard]] bool run_reported(const char* sig, const string& words, const string& command, string& output);

// Builds a command and runs it; false after the report of a value that cannot
// go into the command line or of a failed run (a Report form, or the words of
// report_object).
template <class Failure, class Make>
[[nodiscard]] bool build_and_run(const char* sig, const Failure& failure, string& output, Make&& make)
{
    string command;
    return build_command(sig, command, std::forward<Make>(make)) && run_reported(sig, failure, command, output);
}

// build_and_run for a tool that prints an XML document, then the document's
// checks; null after the report of whatever failed.
template <class Failure, class Make>
[[nodiscard]] XmlDocPtr query_document(const char* sig, const Failure& failure, const char* root,
                                       const DocChecks& checks, Make&& make)
{
    string output;
    if (!build_and_run(sig, failure, output, std::forward<Make>(make)))
        return nullptr;
    return checked(sig, parse_memory(output), root, checks);
}

// The datastore pool from "/usr/bin/onedatastore list -x"; null after the
// report of a failure (a failed run in the given form).
[[nodiscard]] XmlDocPtr datastore_pool(const char* sig, Report form);

// tool + " show '" + id + "' -x"
string show_command(const char* tool, const string& id);
// Whether tool + " show '" + id + "'" succeeds (an ID or name that exists).
[[nodiscard]] bool show_succeeds(const char* sig, const char* tool, const string& id);

// A value the command text already wraps in single quotes.
inline string in_quotes(const string& value) { return telvinor::escape_in_single_quotes(value); }
// A bare shell word.
inline string word(const string& value) { return telvinor::quote_for_shell(value); }

// A bare shell word that a tool must not read as an option (grep patterns).
inline string operand(const string& value) { return telvinor::quote_operand_for_shell(value); }

// An empty host or this machine's node name.
bool is_local_host(const string& host);
// This machine's node name (an empty host is not).
bool is_node_name(const string& host);
// "ssh root@" + host + " "
string ssh_prefix(const string& host);
// A value for a command that ssh hands to the remote shell: quoted for the
// remote shell, then again for the local one.
string remote_word(const string& value);

// ---- images

// get_image_attributes for callers that return a failure result: a number in
// the image's documents that is no number (the conversion exception) is
// logged as sig + ": image " + id + ": " + its text and gives 1 as well.
[[nodiscard]] int read_image_attributes(const char* sig, const string& image_id, oneimage& image, bool md5_for_lvm);

// ---- text

using tq_strings::without_char;
using tq_strings::without_newlines;
// Leading and trailing blanks removed, inner runs of blanks reduced to one.
string trim_blanks(const string& text);

extern const char* const kOneImage;     // "/usr/bin/oneimage"
extern const char* const kOneVm;        // "/usr/bin/onevm"
extern const char* const kOneTemplate;  // "/usr/bin/onetemplate"
extern const char* const kOneDatastore; // "/usr/bin/onedatastore"
extern const char* const kOneHost;      // "/usr/bin/onehost"

} // namespace detail
} // namespace tq_opennebula_common
