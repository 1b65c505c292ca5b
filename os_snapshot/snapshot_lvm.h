/*
 * Declares the LVM snapshot technique, which keeps one snapshot path per object between create and
 * remove.
 */
#pragma once
// An LVM snapshot volume of a logical volume (lvcreate, lvremove).

#include <string>

#include "os_snapshot/snapshot.h"

class SnapshotLVM : public Snapshot {
public:
    [[nodiscard]] bool check(const std::string& device) override;
    [[nodiscard]] bool create(const std::string& device, const std::string& name, const std::string& mountpoint,
                              const std::string& task_id, uintmax_t size, std::string& snapshot_device) override;
    bool remove(const std::string& device) override;

private:
    // Set by create and read by remove; empty until create runs.
    std::string snapshot_path;
};
