/*
 * Reads and changes OpenNebula virtual machines by running the onevm and onehost tools and walking
 * the XML they print with libxml2. The query functions fetch a fresh document per call (onevm show
 * for one VM, onevm list or onehost list for pools) and copy single values into out-parameters;
 * most int-returning functions give 0 on success and 1 on failure. The *_xml functions instead
 * parse a saved TEMPLATE file, read or edit its DISK entries and, when editing, write it back.
 * VM_lock ties an OpenNebula lock to an object: the constructor taking a VM locks it, unlock or
 * the destructor releases it, and a move hands the held lock on.
 */
#include "opennebula/opennebula_vms.h"

#include <exception>

#include "foundation/tq_utils_common.h"
#include "opennebula/one_common.h"

namespace tq_opennebula_common {

using namespace detail;

namespace {

// Built once and shared by every vm_document call.
const DocChecks kVmChecks = document_checks("VM");

// The VM's document from "onevm show '<VM>' -x"; null after the report of a
// failure in the given form.
XmlDocPtr vm_document(const char* sig, Report form, const string& VM)
{
    return query_document(sig, form, "VM", kVmChecks, [&] { return show_command(kOneVm, VM); });
}

// The checks of the two readers whose wrong-root text names no file.
DocChecks vm_file_reader_checks(const string& file)
{
    // Only the parse and empty texts append the file path.
    return {": document not parsed successfully: " + file, ": empty document: " + file,
            ": document of the wrong type, root node != TEMPLATE "};
}

// The text of the first TYPE child of a disk ("" when it has none).
string first_type(xmlDoc* doc, const xmlNode* disk)
{
    return text_of(doc, first_element(disk, "TYPE"));
}

// Runs "/usr/bin/onehost list -x"; null after the report of a failure.
XmlDocPtr host_pool(const char* sig, const char* parse_failure)
{
    // The whole host pool is fetched, so each caller searches it for its own host or VM.
    const string command = string(kOneHost) + " list -x";
    string output;
    if (run(command, output) != 0) {
        // The command's output is logged on a line of its own after the error.
        log_error(sig, ": can't get pool of hosts, command was" + command);
        log_plain(TqLogLvl::Error, "Command output: " + output);
        return nullptr;
    }
    // parse_failure may be null, as get_VM_host passes it.
    return parsed_as(sig, output, "HOST_POOL", parse_failure, ": document of the wrong type, root node != HOST_POOL: ");
}

} // namespace

// Only direct children of the VM root are read. When STATE or LCM_STATE appears more than once,
// the last one wins.
int get_VM_state(const string& VM, opennebula_vm_state& state)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_VM_state(const string&, opennebula_vm_state&)";
    XmlDocPtr doc = vm_document(kSig, Report::bare, VM);
    if (!doc)
        return 1;
    // -1 after the walk means "not in the document".
    state.state = -1;
    state.lcm_state = -1;
    // std::stoi throws on text that is not a number, and nothing here catches it, so the exception
    // reaches the caller.
    for (xmlNode* child : elements(root_of(doc))) {
        if (is_named(child, "STATE"))
            state.state = std::stoi(text_of(doc.get(), child));
        else if (is_named(child, "LCM_STATE"))
            state.lcm_state = std::stoi(text_of(doc.get(), child));
    }
    // A missing STATE fails the call, while a missing LCM_STATE is only logged. A document with
    // STATE 3 and no LCM_STATE returns 0 with state 3 and lcm_state -1.
    if (state.state == -1) {
        log_error(kSig, ": VM state wasn't found in XML");
        return 1;
    }
    if (state.lcm_state == -1)
        log_error(kSig, ": VM lcm_state wasn't found in XML");
    return 0;
}

// Takes two queries: deploy_id from this VM's document, then the host from the host pool through
// get_VM_host.
int get_VM_workplace(const string& VM, string& host, string& deploy_id)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_VM_workplace(const string&, "
                                 "std::__cxx11::string&, std::__cxx11::string&)";
    XmlDocPtr doc = vm_document(kSig, Report::bare, VM);
    if (!doc)
        return 1;
    // The loop keeps the last DEPLOY_ID. With none, deploy_id keeps whatever the caller passed in.
    for (xmlNode* child : elements(root_of(doc), "DEPLOY_ID"))
        deploy_id = text_of(doc.get(), child);
    // The VM document is freed before the host pool is fetched, so only one document is held at a
    // time.
    doc.reset();
    string name;
    // On this failure deploy_id may already be written, while host is left as it was.
    if (get_VM_host(VM, name) != 0) {
        log_error(kSig, ": can't get VM hostname");
        return 1;
    }
    host = name;
    return 0;
}

// The name goes to onevm show as given, and the result is the first ID element that first_element
// finds under the root.
int get_vm_id_by_name(const string& name, string& id)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::get_vm_id_by_name(const string&, std::__cxx11::string&)";
    XmlDocPtr doc = vm_document(kSig, Report::failed, name);
    if (!doc)
        return 1;
    xmlNode* found = first_element(root_of(doc), "ID");
    if (found == nullptr) {
        log_error(kSig, ": can't get ID for VM: " + name);
        return 1;
    }
    id = text_of(doc.get(), found);
    return 0;
}

// Follows VM, TEMPLATE, CONTEXT and ETH0_MAC and returns the first match. When no context holds
// one, the call returns 1 without logging and mac is unchanged.
int get_eth0_mac_addr(const string& VM, string& mac)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::get_eth0_mac_addr(const string&, std::__cxx11::string&)";
    string output;
    if (!build_and_run(kSig, ": can't get info for VM: " + VM, output, [&] { return show_command(kOneVm, VM); }))
        return 1;
    XmlDocPtr doc = parsed_as(kSig, output, "VM", nullptr, ": document of the wrong type, root node != VM: ");
    if (!doc)
        return 1;
    for (xmlNode* tmpl : elements(root_of(doc), "TEMPLATE")) {
        for (xmlNode* context : elements(tmpl, "CONTEXT")) {
            if (xmlNode* found = first_element(context, "ETH0_MAC")) {
                mac = text_of(doc.get(), found);
                return 0;
            }
        }
    }
    return 1;
}

// names is appended to, not cleared, so a reused vector keeps its earlier entries. Every NAME
// child of every VM is taken.
int get_vm_name_list(std::vector<string>& names)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::get_vm_name_list(std::vector<std::__cxx11::basic_string<char> >&)";
    string output;
    if (!build_and_run(kSig, Report::command_produced_error, output, [] { return string(kOneVm) + " list -x"; }))
        return 1;
    XmlDocPtr doc = parsed_as(kSig, output, "VM_POOL", ": can't parse xml data",
                              ": document of the wrong type, root node != VM_POOL");
    if (!doc)
        return 1;
    for (xmlNode* vm : elements(root_of(doc), "VM")) {
        for (xmlNode* name : elements(vm, "NAME"))
            names.push_back(text_of(doc.get(), name));
    }
    return 0;
}

// A failure to list the VMs returns false, the same answer as an absent name; only the log tells
// them apart.
bool does_VM_name_exist(const string& name)
{
    constexpr const char* kSig = "bool tq_opennebula_common::does_VM_name_exist(const string&)";
    std::vector<string> names;
    if (get_vm_name_list(names) != 0) {
        log_error(kSig, ": can't get list of VMs names");
        return false;
    }
    // The comparison is exact and case-sensitive.
    for (const string& each : names) {
        if (each == name)
            return true;
    }
    return false;
}

bool does_VM_id_exist(const string& VM)
{
    constexpr const char* kSig = "bool tq_opennebula_common::does_VM_id_exist(const string&)";
    return show_succeeds(kSig, kOneVm, VM);
}

// VM is compared with the text of each ID under a host's VMS, so it must be the numeric ID as
// text, not a VM name.
int get_VM_host(const string& VM, string& host)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_VM_host(const string&, std::__cxx11::string&)";
    XmlDocPtr doc = host_pool(kSig, nullptr);
    if (!doc)
        return 1;
    // name lives outside the loops and keeps the last NAME seen. A host's NAME must therefore come
    // before its VMS in the document for the right host to be returned.
    string name;
    for (xmlNode* entry : elements(root_of(doc), "HOST")) {
        for (xmlNode* child : elements(entry)) {
            if (is_named(child, "NAME")) {
                name = text_of(doc.get(), child);
            } else if (is_named(child, "VMS")) {
                for (xmlNode* id : elements(child, "ID")) {
                    if (text_of(doc.get(), id) == VM) {
                        host = name;
                        return 0;
                    }
                }
            }
        }
    }
    // A VM on no host, or an id absent from the pool, returns 1 without a log entry.
    return 1;
}

// The node name from get_nodename is matched against each host's TEMPLATE/HOSTNAME entries; on a
// match, id holds that host's ID.
int get_node_id_for_current_host(string& id)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_node_id_for_current_host(std::__cxx11::string&)";
    XmlDocPtr doc = host_pool(kSig, ": can't parse xml data");
    if (!doc)
        return 1;
    const string node = tq_utils_common::get_nodename();
    log_info(kSig, ": current host name: " + node);
    for (xmlNode* entry : elements(root_of(doc), "HOST")) {
        // id is overwritten with each host's ID before that host's hostnames are checked.
        id = text_of(doc.get(), first_element(entry, "ID"));
        for (xmlNode* tmpl : elements(entry, "TEMPLATE")) {
            for (xmlNode* hostname : elements(tmpl, "HOSTNAME")) {
                if (text_of(doc.get(), hostname) == node)
                    return 0;
            }
        }
    }
    // Without this clear, a miss would leave the last host's ID in id.
    id.clear();
    return 1;
}

// Sends a hard poweroff. A VM that is already powered off makes the command fail with a known
// message, and that case counts as success.
int shutdown_hard(const string& VM)
{
    constexpr const char* kSig = "int tq_opennebula_common::shutdown_hard(const string&)";
    string command;
    if (!build_command(kSig, command,
                       [&] { return string(kOneVm) + " poweroff '" + in_quotes(VM) + "' --hard"; }))
        return 1;
    string output;
    if (run(command, output) == 0)
        return 0;
    // The match depends on OpenNebula's exact wording. Any other failure is reported with the
    // command and its output.
    if (output.find("This action is not available for state POWEROFF") != string::npos) {
        log_plain(TqLogLvl::Warning, "Trying to send poweroff command to shutdown VM: " + telvinor::as_quoted(VM));
        return 0;
    }
    report_command(Report::command_was, kSig, command, output);
    return 1;
}

int terminate_vm(const string& VM)
{
    constexpr const char* kSig = "int tq_opennebula_common::terminate_vm(const string&)";
    string output;
    if (!build_and_run(kSig, ": unable to terminate the VM: " + VM, output,
                       [&] { return string(kOneVm) + " terminate '" + in_quotes(VM) + "'"; }))
        return 1;
    return 0;
}

// Writes a template file from a live VM. The ID is only logged, the NAME texts are gathered, and
// the TEMPLATE element is pruned and passed to save_as_template_file with the old and new names.
int create_vm_xml(const string& VM, const string& file, const string& new_name)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::create_vm_xml(const string&, const string&, const string&)";
    // Any std::exception from the query, the pruning or the save becomes a logged error and a
    // return of 1.
    try {
        XmlDocPtr doc = query_document(kSig, ": can't get info for VM: " + VM, "VM",
                                       {": document not parsed successfully", ": empty document: ",
                                        ": document of the wrong type, root node != VM: "},
                                       [&] { return show_command(kOneVm, VM); });
        if (!doc)
            return 1;
        // vm_name joins every NAME child seen before TEMPLATE; a NAME after TEMPLATE is never
        // reached, because the call returns there.
        string vm_name;
        for (xmlNode* child : elements(root_of(doc))) {
            if (is_named(child, "ID")) {
                log_plain(TqLogLvl::Info, "Virtual machine ID: " + text_of(doc.get(), child));
            } else if (is_named(child, "NAME")) {
                vm_name += text_of(doc.get(), child);
            } else if (is_named(child, "TEMPLATE")) {
                // What a restore must not take over: temporary disks, the
                // VNC port, extra boot entries and the network addresses.
                for (xmlNode* item : elements(child)) {
                    if (is_named(item, "DISK")) {
                        // Only a disk whose first TYPE reads fs is dropped.
                        if (first_type(doc.get(), item) == "fs")
                            remove_node(item);
                    } else if (is_named(item, "GRAPHICS")) {
                        for (xmlNode* port : elements(item, "PORT"))
                            remove_node(port);
                    } else if (is_named(item, "OS")) {
                        for (xmlNode* boot : elements(item, "BOOT")) {
                            // Every BOOT entry except one reading disk0 is removed.
                            if (text_of(doc.get(), boot) != "disk0")
                                remove_node(boot);
                        }
                    } else if (is_named(item, "NIC")) {
                        // Only the first element of each of the four names is looked up, so each
                        // is removed at most once per NIC.
                        for (const char* address : {"MAC", "IP", "IP6_GLOBAL", "IP6_LINK"}) {
                            if (xmlNode* found = first_element(item, address))
                                remove_node(found);
                        }
                    }
                }
                // The first TEMPLATE child ends the walk, and its save result is the call's
                // result.
                return save_as_template_file(kSig, doc.get(), child, "VM", vm_name, new_name, file);
            }
        }
        // Reached only when the document has no TEMPLATE child: nothing is written and 0 is
        // returned.
        return 0;
    } catch (const std::exception& e) {
        log_error(kSig, string(": ") + e.what());
        return 1;
    }
}

int change_name_in_VM_xml(const string& file, const string& name)
{
    constexpr const char* kSig = "int tq_opennebula_common::change_name_in_VM_xml(const string&, const string&)";
    return rename_in_template_file(kSig, file, name, ": can't change VM name in XML file " + file);
}

int remove_cdrom_from_VM_xml(const string& file)
{
    constexpr const char* kSig = "int tq_opennebula_common::remove_cdrom_from_VM_xml(const string&)";
    XmlDocPtr doc = checked(kSig, parse_file(file), "TEMPLATE", template_file_checks(file));
    if (!doc)
        return 1;
    // A DISK is dropped when any of its TYPE children reads CDROM or RBD_CDROM. The break leaves
    // the TYPE loop at once, so the removed disk is not read again.
    for (xmlNode* disk : elements(root_of(doc), "DISK")) {
        for (xmlNode* type : elements(disk, "TYPE")) {
            const string text = text_of(doc.get(), type);
            if (text == "CDROM" || text == "RBD_CDROM") {
                remove_node(disk);
                break;
            }
        }
    }
    // The file is written back even when no disk was removed.
    return save_or_report(kSig, doc.get(), file);
}

// IMAGE and IMAGE_ID are matched and replaced separately in every DISK. An IMAGE equal to
// old_image becomes new_image, and an IMAGE_ID equal to old_image_id becomes new_image_id.
int change_image_in_VM_xml(const string& file, const string& old_image, const string& new_image,
                           const string& old_image_id, const string& new_image_id)
{
    constexpr const char* kSig = "int tq_opennebula_common::change_image_in_VM_xml(const string&, const string&, "
                                 "const string&, const string&, const string&)";
    DocChecks texts = template_file_checks(file);
    // Only the parse-failure text differs from the shared template file checks.
    texts.not_parsed = ": Document not parsed successfully: " + file;
    XmlDocPtr doc = checked(kSig, parse_file(file), "TEMPLATE", texts);
    if (!doc)
        return 1;
    bool changed = false;
    for (xmlNode* disk : elements(root_of(doc), "DISK")) {
        for (xmlNode* image : elements(disk, "IMAGE")) {
            if (text_of(doc.get(), image) == old_image) {
                set_text(doc.get(), image, new_image);
                changed = true;
            }
        }
        for (xmlNode* image_id : elements(disk, "IMAGE_ID")) {
            if (text_of(doc.get(), image_id) == old_image_id) {
                set_text(doc.get(), image_id, new_image_id);
                changed = true;
            }
        }
    }
    // One match of either kind is enough to save. With none, the file stays untouched and 1 is
    // returned.
    if (!changed) {
        log_error(kSig, ": can't find records to change: " + file);
        return 1;
    }
    return save_or_report(kSig, doc.get(), file);
}

int get_VM_name_from_file(const string& file, string& name)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::get_VM_name_from_file(const string&, std::__cxx11::string&)";
    return name_from_template_file(kSig, file, name, ": can't get VM name from file: " + file);
}

int get_VM_image_ID_list_from_xml(const string& file, std::vector<string>& ids)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_VM_image_ID_list_from_xml(const string&, "
                                 "std::vector<std::__cxx11::basic_string<char> >&)";
    // ids is cleared first, so after a failure it is empty rather than holding old entries.
    ids.clear();
    XmlDocPtr doc = checked(kSig, parse_file(file), "TEMPLATE", template_file_checks(file));
    if (!doc)
        return 1;
    for (xmlNode* disk : elements(root_of(doc), "DISK")) {
        for (xmlNode* image_id : elements(disk, "IMAGE_ID"))
            ids.push_back(text_of(doc.get(), image_id));
    }
    return 0;
}

int get_VM_image_list_from_xml(const string& file, std::vector<oneimage>& images)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::get_VM_image_list_from_xml(const string&, std::vector<oneimage>&)";
    // images is cleared first. A failed lookup returns 1 and leaves the images read before it in
    // the vector.
    images.clear();
    XmlDocPtr doc = checked(kSig, parse_file(file), "TEMPLATE", template_file_checks(file));
    if (!doc)
        return 1;
    for (xmlNode* disk : elements(root_of(doc), "DISK")) {
        for (xmlNode* image_id : elements(disk, "IMAGE_ID")) {
            oneimage image;
            // Each IMAGE_ID is looked up through read_image_attributes, one at a time, in document
            // order.
            if (read_image_attributes(kSig, text_of(doc.get(), image_id), image, false) != 0)
                return 1;
            images.push_back(image);
        }
    }
    return 0;
}

// Sums the SIZE values of the file's disks, leaving out disks whose first TYPE is fs or CDROM. For
// disks sized 1024 and 2048 plus a CDROM of 700, size_mb ends as 3072.
int get_total_vm_disks_size_mb(const string& file, unsigned int& size_mb)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::get_total_vm_disks_size_mb(const string&, unsigned int&)";
    XmlDocPtr doc = checked(kSig, parse_file(file), "TEMPLATE", vm_file_reader_checks(file));
    if (!doc)
        return 1;
    // size_mb is reset only after the file passes its checks, so a failed read leaves the caller's
    // value untouched.
    size_mb = 0;
    for (xmlNode* disk : elements(root_of(doc), "DISK")) {
        const string type = first_type(doc.get(), disk);
        if (type == "fs" || type == "CDROM")
            continue;
        // std::stoi throws on non-numeric text, and nothing here catches it. Each value is cast to
        // unsigned, and a sum beyond unsigned int wraps around.
        for (xmlNode* size : elements(disk, "SIZE"))
            size_mb += static_cast<unsigned int>(std::stoi(text_of(doc.get(), size)));
    }
    return 0;
}

// Returns the first TM_MAD_SYSTEM entry of the root whose text tm_mad_named recognises;
// unrecognised texts are skipped. A file that fails its checks or has no such entry gives
// TM_MAD_UNKNOWN.
TM_MAD_TYPE get_vm_tm_mad_type(const string& file)
{
    constexpr const char* kSig = "TM_MAD_TYPE tq_opennebula_common::get_vm_tm_mad_type(const string&)";
    XmlDocPtr doc = checked(kSig, parse_file(file), "TEMPLATE", vm_file_reader_checks(file));
    if (!doc)
        return TM_MAD_UNKNOWN;
    TM_MAD_TYPE tm = TM_MAD_UNKNOWN;
    for (xmlNode* system : elements(root_of(doc), "TM_MAD_SYSTEM")) {
        if (tm_mad_named(text_of(doc.get(), system), tm))
            return tm;
    }
    return TM_MAD_UNKNOWN;
}

// ---- VM_lock

VM_lock::VM_lock() = default;

// locked starts false so that lock_manage_actions finds no held lock to release. It becomes true
// only when OpenNebula shows the lock.
VM_lock::VM_lock(const string& VM) : vm_id(VM), locked(false)
{
    lock_manage_actions(VM);
}

VM_lock::~VM_lock()
{
    try {
        // A lock that cannot be released stays with OpenNebula; unlock has
        // logged why, and a destructor has nobody to tell.
        static_cast<void>(unlock());
    } catch (...) {
        // A destructor must not throw; the lock stays with OpenNebula.
    }
}

// other.locked is cleared so that only this object's destructor releases the lock.
VM_lock::VM_lock(VM_lock&& other) noexcept : vm_id(std::move(other.vm_id)), locked(other.locked)
{
    other.locked = false;
}

// A lock this object holds is released before it takes over other's VM and lock state.
VM_lock& VM_lock::operator=(VM_lock&& other) noexcept
{
    if (this != &other) {
        // As in the destructor: a lock that cannot be released stays with
        // OpenNebula, and the object takes over the other one's lock.
        try {
            static_cast<void>(unlock());
        } catch (...) {
        }
        vm_id = std::move(other.vm_id);
        locked = other.locked;
        other.locked = false;
    }
    return *this;
}

// Returns whether the lock is now held. vm_id changes only when the lock command succeeds.
bool VM_lock::lock(const string& VM)
{
    constexpr const char* kSig = "bool tq_opennebula_common::VM_lock::lock(const string&)";
    // A lock held on a VM is released before this object locks another one,
    // so that no lock is left behind with nobody to release it.
    if (locked && unlock()) {
        // unlock returns whether the lock is still held, so this branch runs only when the release
        // failed. A successful release falls through to locking VM.
        log_warning(kSig, ": still holding the lock of VM: " + vm_id + ", not locking VM: " + VM);
        return false;
    }
    string command;
    if (!build_command(kSig, command, [&] { return string(kOneVm) + " lock '" + in_quotes(VM) + "'"; }))
        return false;
    string output;
    // A failed lock command keeps vm_id naming the previous VM and returns false without logging.
    if (run(command, output) != 0) {
        locked = false;
        return locked;
    }
    vm_id = VM;
    log_plain(TqLogLvl::Info, "VM " + vm_id + " has been locked");
    locked = true;
    return locked;
}

// Takes a --manage lock, then checks it through onevm show and sets locked only when the shown VM
// has a LOCKED entry under LOCK. Every failure is a warning and leaves locked false.
void VM_lock::lock_manage_actions(const string& VM)
{
    constexpr const char* kSig = "void tq_opennebula_common::VM_lock::lock_manage_actions(const string&)";
    if (locked && unlock()) {
        log_warning(kSig, ": still holding the lock of VM: " + vm_id + ", not locking VM: " + VM);
        return;
    }
    // vm_id names the new VM from here on, even if the lock below fails.
    vm_id = VM;
    locked = false;
    string command;
    if (!build_command(kSig, command, [&] { return string(kOneVm) + " lock '" + in_quotes(VM) + "' --manage"; }))
        return;
    string output;
    if (run(command, output) != 0) {
        log_warning(kSig, ": unable to lock VM: " + vm_id);
        log_plain(TqLogLvl::Warning, "The following command failed: " + command);
        log_plain(TqLogLvl::Warning, "Command output: " + output);
        return;
    }

    // A zero exit from the lock command is checked against the VM as OpenNebula then shows it.
    const string check = show_command(kOneVm, VM);
    output.clear();
    if (run(check, output) != 0) {
        log_warning(kSig, ": unable to make sure that VM '" + vm_id + "' is locked");
        log_plain(TqLogLvl::Warning, "The following command failed: " + check);
        log_plain(TqLogLvl::Warning, "Command output: " + output);
        return;
    }
    XmlDocPtr doc = parse_memory(output);
    if (!doc) {
        log_warning(kSig, ": XML document not parsed successfully, unable to make sure that VM '" + vm_id +
                              "' is locked");
        return;
    }
    xmlNode* root = root_of(doc);
    if (root == nullptr) {
        log_warning(kSig, ": empty XML document, unable to make sure that VM '" + vm_id + "' is locked");
        return;
    }
    if (!is_named(root, "VM")) {
        log_warning(kSig, ": document of the wrong type, root node != VM,  unable to make sure that VM '" + vm_id +
                              "' is locked");
        return;
    }
    // The lock counts as held when OpenNebula shows a LOCKED entry; its level is not read.
    if (first_element(first_element(root, "LOCK"), "LOCKED") != nullptr) {
        locked = true;
        log_plain(TqLogLvl::Info, "VM '" + vm_id + "' has been locked");
    } else {
        log_warning(kSig, ": unable to lock VM: " + vm_id);
    }
}

// Returns whether the lock is still held. It gives false when nothing was locked or the release
// worked, and true when the command could not be built or run; a failed onevm unlock, for example,
// returns true and keeps vm_id.
bool VM_lock::unlock()
{
    constexpr const char* kSig = "bool tq_opennebula_common::VM_lock::unlock()";
    if (!locked)
        return false;
    string command;
    if (!build_command(kSig, command, [&] { return string(kOneVm) + " unlock '" + in_quotes(vm_id) + "'"; }))
        return locked;
    string output;
    if (run(command, output) != 0) {
        log_warning(kSig, ": can't unlock VM: " + vm_id);
        return locked;
    }
    log_plain(TqLogLvl::Info, "VM '" + vm_id + "' has been unlocked");
    locked = false;
    return locked;
}

} // namespace tq_opennebula_common
