#pragma once
// The OpenNebula library's types: transfer drivers, disk and image types,
// the image, device and VM records, and the XML document reader.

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

[[nodiscard]] int parse_xml_document(const string& xml, xmlDoc*& doc);
string disk_type_to_str(opennebula_disk_type& type);
string type_to_str(opennebula_image_type& type);

} // namespace tq_opennebula_common
