#pragma once
// Pure readers of what the snapshot tools and the kernel print, so that they
// can be fed recorded outputs. Each reader returns false with the text that
// follows the caller's signature in its error message (": json ...").

#include <cstdint>
#include <istream>
#include <map>
#include <string>
#include <vector>

namespace tq_os_snapshot {

// One active device of "/proc/datto-info".
struct datto_device {
    std::string block_device;
    std::string minor;
    bool has_minor = false;
};

// Reads the status file of dattobd. has_devices tells whether the object had
// the "devices" key at all.
[[nodiscard]] bool parse_datto_info(const std::string& text, bool& has_devices,
                                    std::vector<datto_device>& devices, std::string& error);

// The first element of the array under "blockdevices" in lsblk's JSON, each
// value as its JSON text without double quotes; an array value is kept
// element by element (each element's JSON text unchanged) in arrays.
// found is false when the key is missing (nothing else is read then).
struct lsblk_element {
    bool found = false;
    std::map<std::string, std::string> values;
    std::map<std::string, std::vector<std::string>> arrays;
};
[[nodiscard]] bool parse_lsblk_json(const std::string& text, lsblk_element& element, std::string& error);

// Whole-text base-10 conversions; false for anything else.
[[nodiscard]] bool parse_uintmax(const std::string& text, uintmax_t& value);
[[nodiscard]] bool parse_int(const std::string& text, int& value);

// A mount point as the kernel writes it in /proc/mounts: blank, tab, newline
// and backslash as \040, \011, \012 and \134.
std::string escape_mount_point(const std::string& mountpoint);

// The device of the first line of a /proc/mounts listing whose mount
// directory equals escaped_mountpoint. False when there is none.
[[nodiscard]] bool find_mounted_device(std::istream& mounts, const std::string& escaped_mountpoint,
                                       std::string& device);

// Bytes for a snapshot of percent % of device_size, rounded to whole 512-byte
// blocks (half away from zero). May be 0.
uintmax_t snapshot_size_for(int percent, uintmax_t device_size);

// A task id that may become part of a snapshot name, a file name or a
// directory name: not empty, not "." or "..", no blanks or control
// characters, no "/".
[[nodiscard]] bool is_valid_task_id(const std::string& task_id);

} // namespace tq_os_snapshot
