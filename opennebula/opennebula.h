#pragma once
// OpenNebula support library: queries and edits of images, virtual machines,
// templates, datastores and hosts through OpenNebula's command-line tools,
// disk discovery for KVM virtual machines, image signatures and VM locks.
//
// Operations return int 0 on success and 1 on failure (bool true on success)
// and log the reason first. A non-numeric value in a numeric XML element
// leaves the reading operation as the standard conversion exception.

#include <libxml/tree.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tq_opennebula_common {

using std::string;

// Transfer driver (TM_MAD) of a datastore or disk.
enum TM_MAD_TYPE : int {
    TM_MAD_UNKNOWN = -1,
    TM_MAD_QCOW2 = 0,
    TM_MAD_CEPH = 1,
    TM_MAD_FS_LVM = 2,
    TM_MAD_LVM_LVM = 3,
    TM_MAD_LVM_THIN = 4,
    TM_MAD_SHARED = 5,
    TM_MAD_SSH = 6,
    TM_MAD_DEV = 7,
    TM_MAD_ISCSI = 8,
};

// The driver names as OpenNebula writes them; "" for the unknown driver.
inline const std::map<TM_MAD_TYPE, string> TM_MAD_TYPE_STR = {
    {TM_MAD_UNKNOWN, ""},        {TM_MAD_QCOW2, "qcow2"},   {TM_MAD_CEPH, "ceph"},
    {TM_MAD_FS_LVM, "fs_lvm"},   {TM_MAD_LVM_LVM, "lvm_lvm"}, {TM_MAD_LVM_THIN, "lvm_thin"},
    {TM_MAD_SHARED, "shared"},   {TM_MAD_SSH, "ssh"},       {TM_MAD_DEV, "dev"},
    {TM_MAD_ISCSI, "iscsi"},
};

// An image's DISK_TYPE.
enum opennebula_disk_type : int {
    DISK_TYPE_FILE = 0,
    DISK_TYPE_CDROM = 1,
    DISK_TYPE_BLOCK = 2,
    DISK_TYPE_RBD = 3,
    DISK_TYPE_RBD_CDROM = 4,
    DISK_TYPE_GLUSTER = 5,
    DISK_TYPE_GLUSTER_CDROM = 6,
    DISK_TYPE_SHEEPDOG = 7,
    DISK_TYPE_SHEEPDOG_CDROM = 8,
    DISK_TYPE_ISCSI = 9,
    DISK_TYPE_NOT_KNOWN = 255,
};

// An image's TYPE.
enum opennebula_image_type : int {
    IMAGE_TYPE_OS = 0,
    IMAGE_TYPE_CDROM = 1,
    IMAGE_TYPE_DATABLOCK = 2,
    IMAGE_TYPE_KERNEL = 3,
    IMAGE_TYPE_RAMDISK = 4,
    IMAGE_TYPE_CONTEXT = 5,
};

// Length of an MD5 digest in hexadecimal: tells an MD5 signature from an LVM UUID.
constexpr std::uint64_t MD5SUM_LENGHT = 32;

// kvm_device_info::storage_type
constexpr int STORAGE_FILE = 1;
constexpr int STORAGE_BLOCK = 2;
constexpr int STORAGE_RBD = 4;
// kvm_device_info::device_kind
constexpr int DEVICE_DISK = 2;
constexpr int DEVICE_CDROM = 3;
constexpr int DEVICE_TEMPORARY_FS = 5;

struct oneimage {
    string id;
    string name;
    string new_name; // set by the caller for a restore
    string datastore_id;
    string dev_prefix;
    string driver;
    opennebula_image_type type = IMAGE_TYPE_OS;
    opennebula_disk_type disk_type = DISK_TYPE_NOT_KNOWN;
    string persistent;
    string unique_signature; // MD5 hex, LVM volume UUID or Ceph image id
    std::uint64_t size = 0;  // bytes
    string source;
};

struct kvm_device_info {
    int storage_type = STORAGE_FILE;
    int device_kind = DEVICE_DISK;
    string target;
    string source;
    std::vector<string> file_chain; // top image first, then its backing files
    int extra = 1;
};

struct opennebula_device_info : kvm_device_info {
    bool persistent = false;
    TM_MAD_TYPE tm_mad = TM_MAD_UNKNOWN;
    std::uint64_t size = 0; // bytes
    string image_id;
    string device_file;
    string disk_id;
};

struct RBD_disk {
    string image_id;
    string vm_id;
    string disk_id;
    string target;
};

struct opennebula_vm_state {
    int state = -1;
    int lcm_state = -1;
};

// Holds OpenNebula's lock on one VM for the object's lifetime.
class VM_lock {
public:
    VM_lock();
    // Locks VM at the "--manage" level and checks that the lock is there.
    explicit VM_lock(const string& VM);
    ~VM_lock();

    VM_lock(const VM_lock&) = delete;
    VM_lock& operator=(const VM_lock&) = delete;
    // The lock moves with the object; the moved-from object holds nothing.
    VM_lock(VM_lock&& other) noexcept;
    VM_lock& operator=(VM_lock&& other) noexcept;

    // Plain lock. A lock this object holds on another VM is released first.
    bool lock(const string& VM);
    void lock_manage_actions(const string& VM);
    bool is_locked() const { return locked; }
    // Releases the lock; returns whether it is still held.
    bool unlock();
    // The VM the lock was taken on.
    const string& get_vm_id() const { return vm_id; }

private:
    string vm_id;
    bool locked = false;
};

// ---- types, enumerations and XML helpers
int parse_xml_document(const string& xml, xmlDoc*& doc);
string disk_type_to_str(opennebula_disk_type& type);
string type_to_str(opennebula_image_type& type);

// ---- images and unique signatures
int get_image_attributes(const string& image_id, oneimage& image, bool md5_for_lvm);
bool calculate_unique_signature(oneimage& image, TM_MAD_TYPE tm, bool md5_for_lvm);
bool does_image_exist(const oneimage& image, bool lvm);
bool does_image_exist_by_id(const string& image_id);
bool does_image_name_exist(const string& name);
int find_image_by_unique_signature(const string& signature, oneimage& image);
int get_image_name(const string& image_id, string& name);
int get_image_id(const string& image, string& id);
int get_image_state(const string& image, int& state);
int get_image_source(const string& image_id, string& source);
int get_image_list(std::vector<string>& ids);
int get_available_image_names(std::vector<string>& names);
void delete_image(const string& image_id);
int convert_image_xml(const string& file);
int calc_md5sum(const string& file, string& md5);
int calc_md5sum_for_block_device(const string& device, string& md5);
int get_image_uuid(const string& source, string& uuid);
int get_ceph_image_id(const string& source, string& id);

// ---- virtual-machine device discovery
int load_VM_devices(const string& vm, std::vector<opennebula_device_info>& devices, bool force_share, bool live,
                    bool ceph_supported);
int get_real_vm_path(const string& vm, string& path);
int read_file_link(const string& path, string& link, const string& host, bool follow_all);
int get_target_device_path(const string& host, const string& deploy_id, opennebula_device_info& device);
int fill_backing_image_chain(const string& file, std::vector<string>& chain, bool force_share, const string& host);
int get_image_virtual_size(const string& file, bool force_share, const string& host, std::uint64_t& size);
int get_temporary_disk_info(xmlDoc* const& doc, xmlNode* const& disk, opennebula_device_info& device);
int get_VM_diskID(const string& vm, const string& target, int& disk_id);
int get_disk_id_and_source(const string& vm, const string& target, int& disk_id, string& source);
int get_vm_rbd_disks(const string& vm, std::vector<RBD_disk>& disks);
bool parse_rbd_disk_name(const string& path, string& name);
RBD_disk fill_rbd_disk_struct_from_target(const string& name, const string& target);

// ---- virtual machines, hosts and VM XML files
int get_VM_state(const string& VM, opennebula_vm_state& state);
int get_VM_workplace(const string& VM, string& host, string& deploy_id);
int get_vm_id_by_name(const string& name, string& id);
int get_eth0_mac_addr(const string& VM, string& mac);
int get_vm_name_list(std::vector<string>& names);
bool does_VM_name_exist(const string& name);
bool does_VM_id_exist(const string& VM);
int get_VM_host(const string& VM, string& host);
int get_node_id_for_current_host(string& id);
int shutdown_hard(const string& VM);
int terminate_vm(const string& VM);
int create_vm_xml(const string& VM, const string& file, const string& new_name);
int change_name_in_VM_xml(const string& file, const string& name);
int remove_cdrom_from_VM_xml(const string& file);
int change_image_in_VM_xml(const string& file, const string& old_image, const string& new_image,
                           const string& old_image_id, const string& new_image_id);
int get_VM_name_from_file(const string& file, string& name);
int get_VM_image_ID_list_from_xml(const string& file, std::vector<string>& ids);
int get_VM_image_list_from_xml(const string& file, std::vector<oneimage>& images);
int get_total_vm_disks_size_mb(const string& file, unsigned int& size_mb);
TM_MAD_TYPE get_vm_tm_mad_type(const string& file);

// ---- templates and datastores
int create_template_xml(const string& template_id, const string& file, const string& new_name);
int change_name_in_template_xml(const string& file, const string& name);
int change_image_name_in_template_xml(const string& file, const std::vector<oneimage>& images);
int get_template_name(const string& template_id, string& name);
int get_template_name_from_file(const string& file, string& name);
bool does_template_name_exist(const string& name);
int get_simple_template_image_list(const string& template_id, std::vector<string>& ids);
int get_template_image_list(const string& template_id, std::vector<oneimage>& images);
int delete_template(const string& template_id);
int get_safe_dirs_from_datastore(const string& datastore_id, string& dirs);
bool does_datastore_exist(const string& datastore_id);
int get_datastore_type(const string& datastore_id, int& type);
TM_MAD_TYPE get_datastore_tm_mad(const string& datastore_id);
int get_datastore_capacity_mb(const string& datastore_id, int& free_mb);
int get_any_datastore_by_type(int type, TM_MAD_TYPE tm, const unsigned int& min_free_mb, string& datastore_id);
int get_any_image_datastore(const unsigned int& min_free_mb, string& datastore_id);
int get_any_system_datastore_by_tm_mad(TM_MAD_TYPE tm, const unsigned int& min_free_mb, string& datastore_id);

} // namespace tq_opennebula_common
