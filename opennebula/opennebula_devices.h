/*
 * Declares the disk-discovery entry points that the image and template code calls. Every function
 * except fill_rbd_disk_struct_from_target reports through a [[nodiscard]] int or bool and hands
 * its results back through reference parameters.
 */
#pragma once
// Disk discovery for KVM virtual machines: the files or devices behind each
// disk, backing chains, links, and the Ceph disks of a VM.

#include <libxml/tree.h>

#include <cstdint>
#include <string>
#include <vector>

#include "opennebula/opennebula_types.h"

namespace tq_opennebula_common {

[[nodiscard]] int load_VM_devices(const string& vm, std::vector<opennebula_device_info>& devices,
                                  bool force_share, bool live, bool ceph_supported);
[[nodiscard]] int get_real_vm_path(const string& vm, string& path);
// The image code calls this with an empty host and follow_all set, and treats any nonzero result
// as "no link". On success, link holds the resolved path that is then hashed.
[[nodiscard]] int read_file_link(const string& path, string& link, const string& host, bool follow_all);
[[nodiscard]] int get_target_device_path(const string& host, const string& deploy_id, opennebula_device_info& device);
[[nodiscard]] int fill_backing_image_chain(const string& file, std::vector<string>& chain, bool force_share,
                                           const string& host);
[[nodiscard]] int get_image_virtual_size(const string& file, bool force_share, const string& host, std::uint64_t& size);
[[nodiscard]] int get_temporary_disk_info(xmlDoc* const& doc, xmlNode* const& disk, opennebula_device_info& device);
[[nodiscard]] int get_VM_diskID(const string& vm, const string& target, int& disk_id);
[[nodiscard]] int get_disk_id_and_source(const string& vm, const string& target, int& disk_id, string& source);
[[nodiscard]] int get_vm_rbd_disks(const string& vm, std::vector<RBD_disk>& disks);
[[nodiscard]] bool parse_rbd_disk_name(const string& path, string& name);
RBD_disk fill_rbd_disk_struct_from_target(const string& name, const string& target);

} // namespace tq_opennebula_common
