#pragma once
// Virtual machines and hosts: queries, power actions, VM XML files and VM locks.

#include <string>
#include <vector>

#include "opennebula/opennebula_types.h"

namespace tq_opennebula_common {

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
    [[nodiscard]] bool lock(const string& VM);
    void lock_manage_actions(const string& VM);
    bool is_locked() const { return locked; }
    // Releases the lock; returns whether it is still held.
    [[nodiscard]] bool unlock();
    // The VM the lock was taken on.
    const string& get_vm_id() const { return vm_id; }

private:
    string vm_id;
    bool locked = false;
};

[[nodiscard]] int get_VM_state(const string& VM, opennebula_vm_state& state);
[[nodiscard]] int get_VM_workplace(const string& VM, string& host, string& deploy_id);
[[nodiscard]] int get_vm_id_by_name(const string& name, string& id);
[[nodiscard]] int get_eth0_mac_addr(const string& VM, string& mac);
[[nodiscard]] int get_vm_name_list(std::vector<string>& names);
[[nodiscard]] bool does_VM_name_exist(const string& name);
[[nodiscard]] bool does_VM_id_exist(const string& VM);
[[nodiscard]] int get_VM_host(const string& VM, string& host);
[[nodiscard]] int get_node_id_for_current_host(string& id);
[[nodiscard]] int shutdown_hard(const string& VM);
[[nodiscard]] int terminate_vm(const string& VM);
[[nodiscard]] int create_vm_xml(const string& VM, const string& file, const string& new_name);
[[nodiscard]] int change_name_in_VM_xml(const string& file, const string& name);
[[nodiscard]] int remove_cdrom_from_VM_xml(const string& file);
[[nodiscard]] int change_image_in_VM_xml(const string& file, const string& old_image, const string& new_image,
                                         const string& old_image_id, const string& new_image_id);
[[nodiscard]] int get_VM_name_from_file(const string& file, string& name);
[[nodiscard]] int get_VM_image_ID_list_from_xml(const string& file, std::vector<string>& ids);
[[nodiscard]] int get_VM_image_list_from_xml(const string& file, std::vector<oneimage>& images);
[[nodiscard]] int get_total_vm_disks_size_mb(const string& file, unsigned int& size_mb);
[[nodiscard]] TM_MAD_TYPE get_vm_tm_mad_type(const string& file);

} // namespace tq_opennebula_common
