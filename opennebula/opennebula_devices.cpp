/*
 * Finds the disks of one OpenNebula VM and the files that back each of them, and answers smaller
 * lookups about a VM's disks. load_VM_devices reads the VM's XML and shares a vm_disk_walk across
 * every DISK. For each DISK, load_disk reads TM_MAD and TYPE first, then the other elements in
 * document order. A running VM's files come from libvirt's block list on its host. A stopped VM's
 * files come from its folder under a datastore base path. The load_disk path then follows links
 * with readlink or boost::filesystem and walks qcow2 backing chains with qemu-img. The other
 * exported functions look up a disk by its target, list a VM's Ceph disks, or split RBD disk names
 * into their parts.
 */
#include "opennebula/opennebula_devices.h"

#include <boost/filesystem.hpp>
#include <exception>
#include <set>
#include <sstream>

#include "foundation/tq_strings.h"
#include "opennebula/one_common.h"
#include "opennebula/opennebula_vms.h"

namespace tq_opennebula_common {

using namespace detail;
namespace fs = boost::filesystem;

namespace {

// "/usr/bin/qemu-img info " locally, through ssh for another host, with the
// file quoted for the shell that finally reads it.
string qemu_img_info(const string& file, bool force_share, bool local, const string& host)
{
    // A remote host gets the ssh prefix, so the same command text serves both cases.
    const string prefix = local ? string("/usr/bin/qemu-img info ")
                                : ssh_prefix(host) + "/usr/bin/qemu-img" + " info ";
    // The remote file name is quoted twice, once for the local shell that runs ssh and once for
    // the remote shell.
    const string quoted = local ? in_quotes(file) : in_quotes(word(file));
    return prefix + (force_share ? "--force-share " : "") + "'" + quoted + "' --output=json";
}

// The qemu-img JSON line as the chain and size readers normalise it.
string normalise_json_line(const string& output)
{
    // For example, the line `  "virtual-size": 10737418240,` followed by a newline first loses its
    // blanks, newline and quotes, which leaves `virtual-size: 10737418240,`.
    string text = without_char(without_newlines(trim_blanks(output)), '"');
    // The trailing comma of a JSON member that is not the last one is dropped, so the value stands
    // alone.
    if (!text.empty() && text.back() == ',')
        text.pop_back();
    return text;
}

// Splits on any run of whitespace, and blank or empty text gives an empty vector; "a  b\tc" gives
// {"a","b","c"}.
std::vector<string> split_blanks(const string& text)
{
    std::vector<string> fields;
    std::istringstream in(text);
    string field;
    while (in >> field)
        fields.push_back(field);
    return fields;
}

// Removes one slash per pass until no "//" remains, so "a///b" becomes "a//b" and then "a/b".
string without_double_slashes(string path)
{
    string::size_type pos;
    while ((pos = path.find("//")) != string::npos)
        path.erase(pos, 1);
    return path;
}

// What the readers of one disk of load_VM_devices share about its VM.
struct vm_disk_walk {
    // The string members are references, so a walk must not outlive the vm, host and deploy_id
    // strings it was built from; load_VM_devices builds it from its own locals.
    const char* sig;
    xmlDoc* doc;
    const string& vm;
    const string& host;
    const string& deploy_id;
    // force_share is passed on to qemu-img, live selects whether libvirt or the VM folder supplies
    // the files, and ceph_supported gates the ceph driver.
    bool force_share;
    bool live;
    bool ceph_supported;
};

// The transfer driver that a TM_MAD text names; false after the message for
// a driver that disk discovery does not handle.
bool supported_driver(const vm_disk_walk& walk, const string& text, TM_MAD_TYPE& tm)
{
    // tm is written only on success, so after a failure the device keeps the driver it had before.
    if (text == "qcow2") {
        tm = TM_MAD_QCOW2;
    } else if (text == "ceph") {
        // A Ceph disk is refused outright when the caller says the qemu in use cannot handle RBD
        // devices.
        if (!walk.ceph_supported) {
            log_error(walk.sig, string(": module doesn't support Ceph RADOS block devices: ") +
                                    "required qemu version at least 2.11");
            return false;
        }
        tm = TM_MAD_CEPH;
    } else if (text == "fs_lvm") {
        tm = TM_MAD_FS_LVM;
    } else if (text == "shared") {
        tm = TM_MAD_SHARED;
    } else if (text == "lvm_lvm") {
        tm = TM_MAD_LVM_LVM;
    } else if (text == "lvm_thin" || text == "ssh" || text == "dev" || text == "iscsi") {
        log_error(walk.sig, ": tq_module_vessa_vm does not yet support TM_MAD: " + text);
        return false;
    } else {
        log_error(walk.sig, ": unsupported TM_MAD value: " + text);
        return false;
    }
    return true;
}

// Every TM_MAD of the disk sets its transfer driver; a disk without one keeps
// TM_MAD_UNKNOWN.
bool read_transfer_driver(const vm_disk_walk& walk, const xmlNode* disk, opennebula_device_info& device)
{
    // With several TM_MAD elements the last one wins, and the first unsupported value stops the
    // disk.
    for (xmlNode* child : elements(disk, "TM_MAD")) {
        if (!supported_driver(walk, text_of(walk.doc, child), device.tm_mad))
            return false;
    }
    return true;
}

// Every TYPE of the disk sets its device kind.
bool read_device_kind(const vm_disk_walk& walk, const xmlNode* disk, opennebula_device_info& device)
{
    for (xmlNode* child : elements(disk, "TYPE")) {
        const string type = text_of(walk.doc, child);
        // Any unknown TYPE fails the whole disk, and the last recognised TYPE decides the kind.
        if (type == "FILE" || type == "BLOCK" || type == "RBD") {
            device.device_kind = DEVICE_DISK;
        } else if (type == "CDROM" || type == "RBD_CDROM") {
            device.device_kind = DEVICE_CDROM;
        } else if (type == "fs") {
            device.device_kind = DEVICE_TEMPORARY_FS;
        } else {
            log_error(walk.sig, ": unsupported type: " + type);
            return false;
        }
    }
    return true;
}

// OpenNebula's temporary "fs" disk is listed only for a running VM, with the
// device libvirt gives it; it is never backed up.
bool add_temporary_disk(const vm_disk_walk& walk, xmlNode* disk, opennebula_device_info& device,
                        std::vector<opennebula_device_info>& devices)
{
    // A stopped VM's temporary disk is neither listed nor treated as an error; the function still
    // returns true.
    if (walk.live) {
        if (get_temporary_disk_info(walk.doc, disk, device) != 0) {
            log_error(walk.sig, ": can't get the temporary disk info");
            return false;
        }
        if (get_target_device_path(walk.host, walk.deploy_id, device) != 0)
            return false;
        devices.push_back(device);
    }
    log_plain(TqLogLvl::Info, string("The found disk is temporary (type: fs) - ") + "it won't be added to the backup");
    return true;
}

// The disk counts as persistent if any of its PERSISTENT elements reads exactly "YES".
bool is_persistent(xmlDoc* doc, const xmlNode* disk)
{
    bool persistent = false;
    // A disk with no PERSISTENT element, or with any other text, stays non-persistent.
    for (xmlNode* child : elements(disk, "PERSISTENT")) {
        if (text_of(doc, child) == "YES")
            persistent = true;
    }
    return persistent;
}

// The elements that find a disk's files need its transfer driver.
bool driver_known(const vm_disk_walk& walk, TM_MAD_TYPE tm, const string& shown_as)
{
    // TM_MAD_UNKNOWN is left only when the disk had no TM_MAD, since read_transfer_driver fails on
    // every unknown value.
    if (tm != TM_MAD_UNKNOWN)
        return true;
    log_error(walk.sig, ": unsupported TM_MAD type: " + shown_as);
    return false;
}

// Appends the file that path links to (one link followed) to chain.
bool append_link(const string& path, const string& host, std::vector<string>& chain)
{
    string link;
    // With follow_all false, the link is followed one step only, not to its final target.
    if (read_file_link(path, link, host, false) != 0)
        return false;
    chain.push_back(link);
    return true;
}

// DISK_ID: a stopped VM's disk is the file "disk.<id>" in the VM's folder
// on a system datastore.
bool read_disk_id(const vm_disk_walk& walk, const xmlNode* child, opennebula_device_info& device)
{
    const TM_MAD_TYPE tm = device.tm_mad;
    device.disk_id = text_of(walk.doc, child);
    // The id is stored before the driver check, so even a failed disk keeps its DISK_ID.
    if (!driver_known(walk, tm, std::to_string(tm)))
        return false;
    // For a running VM, TARGET supplies the files, and a Ceph disk's name is built after the walk,
    // so here only the id is kept.
    if (walk.live || tm == TM_MAD_CEPH)
        return true;
    string vm_path;
    if (get_real_vm_path(walk.vm, vm_path) != 0) {
        log_error(walk.sig, ": can't get real VM disk path: " + walk.vm);
        return false;
    }
    log_plain(TqLogLvl::Info, "VM disk path: " + vm_path);
    // For example, a VM folder "/ds/0/42" with DISK_ID 1 gives "/ds/0/42/disk.1".
    const string disk_file = vm_path + "/disk." + device.disk_id;
    // An empty host makes the chain walk run readlink and qemu-img on this machine.
    if (tm == TM_MAD_QCOW2 || tm == TM_MAD_SHARED) {
        log_plain(TqLogLvl::Info, "Disk found: " + disk_file);
        return fill_backing_image_chain(disk_file, device.file_chain, walk.force_share, string()) == 0;
    }
    // An LVM disk file is a link to its logical volume, so one resolved step is added to the chain
    // instead of a qcow2 walk.
    if (tm == TM_MAD_FS_LVM || tm == TM_MAD_LVM_LVM) {
        log_plain(TqLogLvl::Info, "LVM disk found: " + disk_file);
        return append_link(disk_file, walk.host, device.file_chain);
    }
    return true;
}

// SOURCE: the image behind the disk, its links resolved on this machine.
bool read_disk_source(const vm_disk_walk& walk, const xmlNode* child, opennebula_device_info& device)
{
    const TM_MAD_TYPE tm = device.tm_mad;
    device.source = text_of(walk.doc, child);
    if (!driver_known(walk, tm, std::to_string(tm)))
        return false;
    // The source is resolved on this machine with every link followed, and the resolved path
    // replaces SOURCE in the device.
    if (tm == TM_MAD_QCOW2 || tm == TM_MAD_LVM_LVM || tm == TM_MAD_SHARED) {
        string link;
        if (read_file_link(device.source, link, string(), true) != 0)
            return false;
        device.source = link;
        if (device.persistent)
            log_plain(TqLogLvl::Info, "The disk is persistent, source: : " + device.source);
    } else if (tm == TM_MAD_FS_LVM && !walk.live) {
        // For a stopped fs_lvm VM the source itself is the device file. It goes into the chain
        // after anything read_disk_id already added, if DISK_ID came earlier.
        device.device_file = device.source;
        device.file_chain.push_back(device.source);
    }
    return true;
}

// TARGET: a running VM's disk is the device or file libvirt gives the target.
bool read_disk_target(const vm_disk_walk& walk, const xmlNode* child, opennebula_device_info& device)
{
    const TM_MAD_TYPE tm = device.tm_mad;
    device.target = text_of(walk.doc, child);
    // TM_MAD_TYPE_STR.at throws for a driver missing from the map, and load_VM_devices catches
    // that as a failure.
    if (!driver_known(walk, tm, TM_MAD_TYPE_STR.at(tm)))
        return false;
    // A stopped VM's files come from DISK_ID or SOURCE; a running fs_lvm disk gets no file from
    // its target.
    if (!walk.live || tm == TM_MAD_FS_LVM)
        return true;
    if (get_target_device_path(walk.host, walk.deploy_id, device) != 0)
        return false;
    // Here the host is passed as given, so the qcow2 chain of a running VM is always read over
    // ssh.
    if (tm == TM_MAD_QCOW2 || tm == TM_MAD_SHARED)
        return fill_backing_image_chain(device.device_file, device.file_chain, walk.force_share, walk.host) == 0;
    if (tm == TM_MAD_LVM_LVM)
        return append_link(device.device_file, walk.host, device.file_chain);
    // A running VM's Ceph disk is only the name libvirt reports; nothing is resolved behind it.
    if (tm == TM_MAD_CEPH)
        device.file_chain.push_back(device.device_file);
    return true;
}

// DISK_TYPE: how the disk's data is stored.
bool read_storage_type(const vm_disk_walk& walk, const xmlNode* child, opennebula_device_info& device)
{
    const string type = text_of(walk.doc, child);
    // A DISK_TYPE of CDROM is stored as file data, while TYPE CDROM sets the device kind
    // separately.
    if (type == "FILE" || type == "CDROM") {
        device.storage_type = STORAGE_FILE;
    } else if (type == "BLOCK") {
        device.storage_type = STORAGE_BLOCK;
    } else if (type == "RBD") {
        device.storage_type = STORAGE_RBD;
    } else {
        log_error(walk.sig, ": unsupported disk type: " + type);
        return false;
    }
    return true;
}

// The disk's elements in document order, each as it comes: an element may use
// what an earlier one has set.
bool read_disk_elements(const vm_disk_walk& walk, const xmlNode* disk, opennebula_device_info& device)
{
    for (xmlNode* child : elements(disk)) {
        bool read = true;
        // SIZE is counted in 1_MB units, and a non-numeric SIZE throws from std::stoull out to the
        // catch in load_VM_devices. The first failing element ends the walk, so elements after it
        // are not read.
        if (is_named(child, "DISK_ID"))
            read = read_disk_id(walk, child, device);
        else if (is_named(child, "SIZE"))
            device.size = std::stoull(text_of(walk.doc, child)) * 1_MB;
        else if (is_named(child, "SOURCE"))
            read = read_disk_source(walk, child, device);
        else if (is_named(child, "TARGET"))
            read = read_disk_target(walk, child, device);
        else if (is_named(child, "DISK_TYPE"))
            read = read_storage_type(walk, child, device);
        else if (is_named(child, "IMAGE_ID"))
            device.image_id = text_of(walk.doc, child);
        if (!read)
            return false;
    }
    return true;
}

// One DISK of the VM document, appended to devices unless it is temporary.
bool load_disk(const vm_disk_walk& walk, xmlNode* disk, std::vector<opennebula_device_info>& devices)
{
    // The device starts from its default values, and every DISK element read afterwards fills in
    // one of its fields.
    opennebula_device_info device;
    if (!read_transfer_driver(walk, disk, device) || !read_device_kind(walk, disk, device))
        return false;
    // The temporary disk skips the element walk, and its fields come from get_temporary_disk_info.
    if (device.device_kind == DEVICE_TEMPORARY_FS)
        return add_temporary_disk(walk, disk, device, devices);
    // persistent has to be set before the walk, because read_disk_source logs it when it reads
    // SOURCE.
    device.persistent = is_persistent(walk.doc, disk);
    if (!read_disk_elements(walk, disk, device))
        return false;
    // A stopped VM's Ceph disk is the image itself, or the VM's own copy of a
    // non-persistent one.
    if (device.tm_mad == TM_MAD_CEPH && !walk.live) {
        device.file_chain.push_back(device.persistent ? device.source
                                                      : device.source + "-" + walk.vm + "-" + device.disk_id);
    }
    // A disk is appended only after all its elements have been read, so a failed disk never
    // appears in devices.
    devices.push_back(device);
    return true;
}

} // namespace

// Appends to devices without clearing it first. If a later disk fails, the disks already appended
// stay in the vector and 1 is returned.
int load_VM_devices(const string& vm, std::vector<opennebula_device_info>& devices, bool force_share, bool live,
                    bool ceph_supported)
{
    constexpr const char* kSig = "int tq_opennebula_common::load_VM_devices(const string&, "
                                 "std::vector<opennebula_device_info>&, bool, bool, bool)";
    try {
        string host;
        // The host is read before the document, since every walk step that goes over ssh needs it.
        if (get_VM_host(vm, host) != 0) {
            log_error(kSig, ": can't get the hostname where VM resides");
            return 1;
        }
        // A failed query or a wrong root has already been logged with the matching message when
        // doc comes back empty.
        XmlDocPtr doc = query_document(kSig, ": can't get info for VM: " + vm, "VM",
                                       {": document not parsed successfully", ": empty document: ",
                                        ": document of the wrong type, root node != VM: "},
                                       [&] { return show_command(kOneVm, vm); });
        if (!doc)
            return 1;
        xmlNode* root = root_of(doc);
        // The deploy id names the libvirt domain that get_target_device_path asks for a running
        // VM's disks.
        const string deploy_id = text_of(doc.get(), first_element(root, "DEPLOY_ID"));
        // doc is owned by the XmlDocPtr here, and walk only borrows its raw pointer for the length
        // of this block.
        const vm_disk_walk walk{kSig, doc.get(), vm, host, deploy_id, force_share, live, ceph_supported};
        for (xmlNode* tmpl : elements(root, "TEMPLATE")) {
            for (xmlNode* disk : elements(tmpl, "DISK")) {
                if (!load_disk(walk, disk, devices))
                    return 1;
            }
        }
        return 0;
    } catch (const std::exception& e) {
        log_error(kSig, string(": ") + e.what());
        return 1;
    }
}

// Sets path to the first datastore folder, in pool order, that holds a folder named after the VM.
// The caller's path is changed only on success.
int get_real_vm_path(const string& vm, string& path)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_real_vm_path(const string&, std::__cxx11::string&)";
    // The inner block frees the pool document before any ssh probe runs.
    std::vector<string> base_paths;
    {
        // When the pool query fails, the caller gets 1 before the VM's workplace is ever looked
        // up.
        XmlDocPtr doc = datastore_pool(kSig, Report::bare);
        if (!doc)
            return 1;
        for (xmlNode* datastore : elements(root_of(doc), "DATASTORE")) {
            int type = -1;
            string base;
            for (xmlNode* child : elements(datastore)) {
                if (is_named(child, "TYPE"))
                    type = std::stoi(text_of(doc.get(), child));
                else if (is_named(child, "BASE_PATH"))
                    base = text_of(doc.get(), child);
            }
            // Only datastores whose TYPE is 1 are searched, and one with no TYPE keeps -1 and is
            // skipped. A non-numeric TYPE throws from std::stoi, because this part is outside the
            // try.
            if (type == 1)
                base_paths.push_back(base);
        }
    }

    string host;
    string deploy_id;
    if (get_VM_workplace(vm, host, deploy_id) != 0) {
        log_error(kSig, ": can't get workplace for VM: " + vm);
        return 1;
    }
    // An empty host counts as this machine: "ssh root@" with no host reaches
    // no machine, so every folder would be reported missing.
    const bool local = is_local_host(host);
    try {
        for (const string& base : base_paths) {
            // For example, BASE_PATH "/var/ds//0" with VM "42" gives the candidate "/var/ds/0/42".
            const string candidate = without_double_slashes(base) + "/" + vm;
            log_plain(TqLogLvl::Info, "Trying to find path for VM '" + vm + "' here: " + candidate + " ... ");
            bool found = false;
            if (!local) {
                string test;
                // A remote candidate is probed with "test -d", whose exit status alone gives the
                // answer.
                if (!build_command(kSig, test,
                                   [&] { return ssh_prefix(host) + "test -d " + remote_word(candidate); }))
                    return 1;
                string test_output;
                found = run(test, test_output) == 0;
            } else {
                // is_directory can throw for paths it cannot inspect, and the catch below turns
                // that into a failure.
                found = fs::is_directory(fs::path(candidate));
            }
            if (found) {
                path = candidate;
                log_plain(TqLogLvl::Info, "Success");
                return 0;
            }
            log_plain(TqLogLvl::Info, "not found");
        }
    } catch (const fs::filesystem_error& e) {
        log_error(kSig, string(": boost::filesystem: ") + e.what());
        return 1;
    }
    log_error(kSig, ": couldn't find real path to VM: " + vm +
                        ". Please check VM configuration and VM's files placement");
    return 1;
}

// Always leaves link set on success: to the resolved target when path is a link, otherwise to path
// itself.
int read_file_link(const string& path, string& link, const string& host, bool follow_all)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::read_file_link(const string&, std::__cxx11::string&, const string&, bool)";
    // Cleared first, so a local path that is not a symlink leaves link empty until the fallback
    // below.
    link.clear();
    try {
        if (is_local_host(host)) {
            const fs::path file(path);
            // On this machine, canonical resolves every link in the chain, so follow_all only
            // changes the remote readlink.
            if (fs::is_symlink(file)) {
                boost::system::error_code ec;
                // The error_code form of canonical reports a dangling link through ec instead of
                // throwing, so the message below can be logged.
                const fs::path resolved = fs::canonical(file, ec);
                if (ec || !fs::exists(resolved)) {
                    fs::path target = fs::read_symlink(file);
                    // A relative link target is resolved against the link's own folder. For
                    // example, /a/b/l pointing to ../c is reported as /a/c.
                    if (target.is_relative())
                        target = fs::absolute(file.parent_path() / target);
                    log_error(kSig, ": can't find file: " + target.lexically_normal().string());
                    return 1;
                }
                link = resolved.string();
            }
        } else {
            string command;
            // Remote readlink -f prints the final target, and without -f it prints one step.
            if (!build_command(kSig, command, [&] {
                    return ssh_prefix(host) + "/bin/readlink " + (follow_all ? "-f " : "") + remote_word(path);
                }))
                return 1;
            string output;
            if (run(command, output) != 0) {
                log_error(kSig, ": can't run readlink for " + path);
                return 1;
            }
            link = without_newlines(output);
        }
        // An empty result means nothing was resolved, so the caller still gets the original path.
        if (link.empty())
            link = path;
        if (link != path)
            log_plain(TqLogLvl::Info, "The path: '" + path + "' is a link to " + link);
        return 0;
    } catch (const fs::filesystem_error& e) {
        log_error(kSig, string(": boost::filesystem error") + e.what());
        return 1;
    }
}

// Sets device.device_file from the domain's block list and reads only device.target and
// device.tm_mad as input.
int get_target_device_path(const string& host, const string& deploy_id, opennebula_device_info& device)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_target_device_path(const string&, const string&, "
                                 "opennebula_device_info&)";
    string virsh;
    string output;
    if (!build_and_run(kSig, ": can't get domblklist for " + device.target, output, [&] {
            // Only this machine's name means the local libvirt; any other host,
            // an empty one too, is reached over ssh.
            const string connection =
                is_node_name(host) ? string() : " -q -c " + word("qemu+ssh://root@" + host + "/system") + " -q";
            // LANG=C keeps virsh output untranslated for the grep and awk that follow.
            virsh = "LANG=C " + string("/usr/bin/virsh") + connection + " domblklist " + word(deploy_id);
            // grep keeps the target's row, and awk prints its second column, the source file or
            // device.
            return virsh + " | /bin/grep " + operand(device.target) + " | /usr/bin/awk '{print $2}'";
        }))
        return 1;
    // Newlines are stripped, so a single matching row yields a plain path.
    const string file = without_newlines(output);
    // Empty output means no row matched the target, even when the pipeline exited with success.
    if (file.empty()) {
        log_error(kSig, ": unable to get source path for device: " + device.target);
        log_plain(TqLogLvl::Error, "Probably the following command failed: " + virsh);
        log_plain(TqLogLvl::Error, string("Please make sure that all configurations settings ") +
                                       "from Telvinor module instruction have been performed");
        return 1;
    }
    device.device_file = file;
    log_plain(TqLogLvl::Info, "A VM device found, TM_MAD: " + TM_MAD_TYPE_STR.at(device.tm_mad) +
                                  ", target: " + device.target + ", device file: " + device.device_file);
    return 0;
}

// Appends the resolved file and then each backing file found under it. The first entry is the
// link-resolved file, not file as given.
int fill_backing_image_chain(const string& file, std::vector<string>& chain, bool force_share, const string& host)
{
    constexpr const char* kSig = "int tq_opennebula_common::fill_backing_image_chain(const string&, "
                                 "std::vector<std::__cxx11::basic_string<char> >&, bool, const string&)";
    // seen holds resolved names, so two different links to the same image still count as a repeat.
    std::set<string> seen;
    // Each pass resolves current first, so a backing name that is itself a link is followed before
    // qemu-img reads it.
    string current = file;
    for (;;) {
        string link;
        if (read_file_link(current, link, host, true) != 0) {
            log_error(kSig, ": can't read link for file" + current);
            return 1;
        }
        current = link;
        // A chain that comes back to one of its files would never end.
        if (!seen.insert(current).second) {
            log_error(kSig, ": backing image chain repeats the file: " + current);
            return 1;
        }
        log_plain(TqLogLvl::Info, "Adding to backing image chain: " + current);
        chain.push_back(current);

        // Any named host is asked over ssh here, this machine's name too.
        string info;
        if (!build_command(kSig, info, [&] { return qemu_img_info(current, force_share, host.empty(), host); }))
            return 1;
        // Only the one JSON line naming the full backing path is kept from qemu-img's output.
        const string command = info + " | /bin/grep 'full-backing-filename'";
        string output;
        if (run(command, output) != 0) {
            // grep found no backing file; that ends the chain only when
            // qemu-img could read the image at all.
            string check_output;
            // info is run again alone to tell a top image, which has no backing line, from an
            // image qemu-img could not open.
            if (run(info, check_output) != 0) {
                report_command(Report::produced_error, kSig, info, check_output);
                return 1;
            }
            return 0;
        }
        // For example, `"full-backing-filename": "/ds/base.qcow2",` is normalised to
        // `full-backing-filename: /ds/base.qcow2`, and fields[1] is "/ds/base.qcow2".
        const std::vector<string> fields = split_blanks(normalise_json_line(output));
        if (fields.size() < 2) {
            report_object(kSig, ": can't find backing filename", command, output);
            return 1;
        }
        // The next pass resolves this backing file and checks it against seen before it is added
        // to the chain.
        current = fields[1];
    }
}

// Writes size in the units qemu-img reports for virtual-size. On any failure size is left
// unchanged.
int get_image_virtual_size(const string& file, bool force_share, const string& host, std::uint64_t& size)
{
    constexpr const char* kSig =
        "int tq_opennebula_common::get_image_virtual_size(const string&, bool, const string&, uint64_t&)";
    string output;
    if (!build_and_run(kSig, Report::produced_error, output, [&] {
            return qemu_img_info(file, force_share, is_local_host(host), host) + " | /bin/grep 'virtual-size'";
        }))
        return 1;
    if (output.empty()) {
        log_error(kSig, ": got empty virtual size for image: " + file);
        return 1;
    }
    // For example, `"virtual-size": 10737418240,` becomes `virtual-size: 10737418240`, and
    // removing the key leaves "10737418240".
    string text = normalise_json_line(output);
    const string key = "virtual-size: ";
    string::size_type pos;
    while ((pos = text.find(key)) != string::npos)
        text.erase(pos, key.size());
    // Text that is not a number makes std::stoull throw, and that exception is not caught here.
    size = std::stoull(text);
    return 0;
}

// Fills disk_id, size and target from the DISK node, leaving the other fields as they were.
int get_temporary_disk_info(xmlDoc* const& doc, xmlNode* const& disk, opennebula_device_info& device)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_temporary_disk_info(xmlDoc* const&, "
                                 "xmlNode* const&, opennebula_device_info&)";
    // Any node that is not a DISK is refused before any of its children are read.
    if (!is_named(disk, "DISK")) {
        log_error(kSig, ": wrong XML node, expected 'DISK' info");
        return 1;
    }
    for (xmlNode* child : elements(disk)) {
        if (is_named(child, "DISK_ID"))
            device.disk_id = text_of(doc, child);
        else if (is_named(child, "SIZE"))
            device.size = std::stoull(text_of(doc, child)) * 1_MB;
        else if (is_named(child, "TARGET"))
            device.target = text_of(doc, child);
    }
    // A DISK without DISK_ID, or with an empty one, fails, because the device could not be named
    // later.
    if (device.disk_id.empty()) {
        log_error(kSig, ": got empty disk_id string");
        return 1;
    }
    return 0;
}

// Finds the first DISK, across all TEMPLATE elements, with a TARGET equal to target, and stores
// its DISK_ID.
int get_VM_diskID(const string& vm, const string& target, int& disk_id)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_VM_diskID(const string&, const string&, int&)";
    XmlDocPtr doc = query_document(kSig, Report::with_output, "VM", document_checks("VM"),
                                   [&] { return show_command(kOneVm, vm); });
    if (!doc)
        return 1;
    for (xmlNode* tmpl : elements(root_of(doc), "TEMPLATE")) {
        for (xmlNode* disk : elements(tmpl, "DISK")) {
            for (xmlNode* t : elements(disk, "TARGET")) {
                if (text_of(doc.get(), t) == target) {
                    // The first DISK_ID of the matching disk is used; if it is missing or not
                    // numeric, std::stoi throws.
                    disk_id = std::stoi(text_of(doc.get(), first_element(disk, "DISK_ID")));
                    return 0;
                }
            }
        }
    }
    // No disk matched the target; this case returns 1 without logging anything.
    return 1;
}

// Looks up the first disk whose target matches, and sets disk_id and source from it.
int get_disk_id_and_source(const string& vm, const string& target, int& disk_id, string& source)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_disk_id_and_source(const string&, const string&, "
                                 "int&, std::__cxx11::string&)";
    string output;
    if (!build_and_run(kSig, ": can't get info for VM: " + vm, output, [&] { return show_command(kOneVm, vm); }))
        return 1;
    // The raw output is parsed here, with a separate message for unparsable text and for a wrong
    // root.
    XmlDocPtr doc = parsed_as(kSig, output, "VM", ": can't parse xml data",
                              ": document of the wrong type, root node != VM");
    if (!doc)
        return 1;
    for (xmlNode* tmpl : elements(root_of(doc), "TEMPLATE")) {
        for (xmlNode* disk : elements(tmpl, "DISK")) {
            bool matches = false;
            // Every TARGET is compared, so a match on any of a disk's targets selects that disk.
            for (xmlNode* t : elements(disk, "TARGET"))
                matches = matches || text_of(doc.get(), t) == target;
            if (!matches)
                continue;
            // Reading SOURCE ends the search, so disk_id is set only when DISK_ID comes before
            // SOURCE in the disk.
            for (xmlNode* child : elements(disk)) {
                if (is_named(child, "DISK_ID")) {
                    const string id = text_of(doc.get(), child);
                    if (id.empty()) {
                        log_error(kSig, ": got empty disk ID");
                        return 1;
                    }
                    disk_id = std::stoi(id);
                } else if (is_named(child, "SOURCE")) {
                    const string text = text_of(doc.get(), child);
                    if (text.empty()) {
                        log_error(kSig, ": got empty disk source");
                        return 1;
                    }
                    source = text;
                    return 0;
                }
            }
            // A matching disk without SOURCE still returns 0 and leaves source unchanged.
            return 0;
        }
    }
    // No DISK had the target; like get_VM_diskID, this returns 1 without a message.
    return 1;
}

// Appends one RBD_disk per Ceph disk of the VM, skipping RBD CD-ROMs. A failure can leave earlier
// entries already appended.
int get_vm_rbd_disks(const string& vm, std::vector<RBD_disk>& disks)
{
    constexpr const char* kSig = "int tq_opennebula_common::get_vm_rbd_disks(const string&, std::vector<RBD_disk>&)";
    // A Ceph SOURCE is the pool, a slash and a four-character prefix before the image number.
    constexpr size_t kSourcePrefix = 8;
    string command;
    if (!build_command(kSig, command, [&] { return string(kOneVm) + " show " + word(vm) + " -x"; }))
        return 1;
    log_plain(TqLogLvl::Info, "Run command: '" + command + "'");
    string output;
    if (run(command, output) != 0) {
        report_command(Report::produced_error, kSig, command, output);
        return 1;
    }
    XmlDocPtr doc = parsed_as(kSig, output, "VM", nullptr, ": document of the wrong type, root node != VM: ");
    if (!doc)
        return 1;
    // Within a DISK, the last TM_MAD and the last TYPE decide whether the disk is Ceph and whether
    // it is a CD-ROM.
    for (xmlNode* tmpl : elements(root_of(doc), "TEMPLATE")) {
        for (xmlNode* disk : elements(tmpl, "DISK")) {
            string disk_id, source, target;
            bool ceph = false;
            bool rbd_cdrom = false;
            for (xmlNode* child : elements(disk)) {
                if (is_named(child, "DISK_ID"))
                    disk_id = text_of(doc.get(), child);
                else if (is_named(child, "SOURCE"))
                    source = text_of(doc.get(), child);
                else if (is_named(child, "TARGET"))
                    target = text_of(doc.get(), child);
                else if (is_named(child, "TM_MAD"))
                    ceph = text_of(doc.get(), child) == "ceph";
                else if (is_named(child, "TYPE"))
                    rbd_cdrom = text_of(doc.get(), child) == "RBD_CDROM";
            }
            if (!ceph || rbd_cdrom)
                continue;
            // A source of 8 characters or fewer has no image part left after the prefix, so it is
            // reported as an error.
            if (source.size() <= kSourcePrefix) {
                log_error(kSig, ": got wrong source of CEPH disk: " + source);
                return 1;
            }
            // For example, a source "abc/wxy-12" keeps "12" as the image part, alongside the VM,
            // its DISK_ID and TARGET.
            disks.push_back(RBD_disk{source.substr(kSourcePrefix), vm, disk_id, target});
        }
    }
    return 0;
}

// Takes the base name of path and keeps what follows its first dot. Returns false, with name
// holding the whole base name, when there is no dot.
bool parse_rbd_disk_name(const string& path, string& name)
{
    // A path with no slash is used whole as the base name.
    const size_t slash = path.rfind('/');
    name = slash == string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find('.');
    if (dot == string::npos)
        return false;
    // For example, "/dev/pool/x.y-3" gives the base name "x.y-3" and then "y-3".
    name = name.substr(dot + 1);
    return true;
}

// Splits name into the image, VM and disk ids that follow a fixed prefix. target is always set,
// even when the name is rejected.
RBD_disk fill_rbd_disk_struct_from_target(const string& name, const string& target)
{
    constexpr const char* kSig =
        "RBD_disk tq_opennebula_common::fill_rbd_disk_struct_from_target(const string&, const string&)";
    // The first 4 characters are skipped as the prefix, without being checked.
    constexpr size_t kPrefix = 4;
    RBD_disk disk;
    disk.target = target;
    // A rejected name returns a disk with only target set, and the caller can tell it apart only
    // by the empty id fields.
    if (name.size() <= kPrefix) {
        log_error(kSig, ": wrong CEPH disk name: " + name);
        return disk;
    }
    const string rest = name.substr(kPrefix);
    // Each part runs to the next "-"; a missing part stays empty.
    const std::vector<string> pieces = tq_strings::split(rest, "-");
    string* parts[] = {&disk.image_id, &disk.vm_id, &disk.disk_id};
    // For example, "wxyz7-3-1" leaves "7-3-1" after the prefix, which gives image_id "7", vm_id
    // "3" and disk_id "1". Any pieces beyond the third are ignored.
    for (size_t i = 0; i < 3 && i < pieces.size(); ++i)
        *parts[i] = pieces[i];
    return disk;
}

} // namespace tq_opennebula_common
