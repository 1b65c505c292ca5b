/*
 * Turns what dattobd's status file, lsblk's JSON and /proc/mounts print into plain values, and
 * computes snapshot sizes and task-id checks, without running anything. Both JSON readers go
 * through parse_object, which rejects unparsable text and anything but a non-empty object, and
 * store values through plain_text. The JSON readers reset their outputs first, so nothing survives
 * from an earlier call.
 */
#include "os_snapshot/os_snapshot_parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <limits>

#include <boost/json.hpp>

#include "foundation/tq_strings.h"

namespace tq_os_snapshot {

namespace {

// A JSON value as the tools' readers compare it: its JSON text with the
// double quotes taken out, so "/dev/sda1" and 0 both read as plain text.
std::string plain_text(const boost::json::value& value)
{
    // "/dev/sda1" serializes with its quotes and comes back as /dev/sda1; the number 0 stays 0 and
    // null becomes the text null.
    std::string text = boost::json::serialize(value);
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    return text;
}

// A non-empty JSON object.
bool check_object(const boost::json::value& value, std::string& error)
{
    if (!value.is_object()) {
        error = "json value is not an object";
        return false;
    }
    if (value.get_object().empty()) {
        error = "json object value is empty";
        return false;
    }
    return true;
}

// The text as JSON, a non-empty object.
bool parse_object(const std::string& text, boost::json::value& parsed, std::string& error)
{
    try {
        parsed = boost::json::parse(text);
    } catch (const std::exception& e) {
        error = std::string("json parsing failed: ") + e.what();
        return false;
    }
    return check_object(parsed, error);
}

} // namespace

bool parse_datto_info(const std::string& text, bool& has_devices, std::vector<datto_device>& devices,
                      std::string& error)
{
    has_devices = false;
    devices.clear();
    boost::json::value parsed;
    if (!parse_object(text, parsed, error))
        return false;
    // An object without "devices" still succeeds, with has_devices false and no devices.
    for (const auto& member : parsed.get_object()) {
        if (member.key() != "devices")
            continue;
        if (!member.value().is_array()) {
            error = "json value is not an array";
            return false;
        }
        has_devices = true;
        for (const auto& element : member.value().get_array()) {
            // The first element that is not a non-empty object ends the read with false, keeping
            // the devices pushed so far.
            if (!check_object(element, error))
                return false;
            datto_device device;
            // A device without "minor" keeps has_minor false, so get_dattobd_free_minor skips it;
            // unknown keys are ignored.
            for (const auto& field : element.get_object()) {
                if (field.key() == "block_device") {
                    device.block_device = plain_text(field.value());
                } else if (field.key() == "minor") {
                    device.minor = plain_text(field.value());
                    device.has_minor = true;
                }
            }
            devices.push_back(std::move(device));
        }
    }
    return true;
}

bool parse_lsblk_json(const std::string& text, lsblk_element& element, std::string& error)
{
    element = lsblk_element{};
    boost::json::value parsed;
    if (!parse_object(text, parsed, error))
        return false;
    for (const auto& member : parsed.get_object()) {
        if (member.key() != "blockdevices")
            continue;
        if (!member.value().is_array()) {
            error = "json value is not an array";
            return false;
        }
        const auto& devices = member.value().get_array();
        // An empty array fails, unlike a missing key, which returns true with found false.
        if (devices.empty()) {
            error = "array is empty";
            return false;
        }
        if (!check_object(devices.front(), error))
            return false;
        element = lsblk_element{};
        element.found = true;
        for (const auto& field : devices.front().get_object()) {
            const std::string key(field.key());
            // Array values land in both maps: ["a","b"] is stored as [a,b] in values and as the
            // texts "a" and "b", quotes kept, in arrays.
            element.values[key] = plain_text(field.value());
            if (field.value().is_array()) {
                std::vector<std::string>& items = element.arrays[key];
                for (const auto& item : field.value().get_array())
                    items.push_back(boost::json::serialize(item));
            }
        }
    }
    return true;
}

namespace {

// The whole text as one base-10 number of type T; false for anything else.
template <class T>
bool parse_decimal(const std::string& text, T& value)
{
    T result = 0;
    const char* first = text.data();
    const char* last = first + text.size();
    // from_chars takes no blanks or plus sign, treats out-of-range values as an error and stops at
    // the first non-digit, so end != last rejects "12a"; value is untouched on failure.
    auto [end, ec] = std::from_chars(first, last, result, 10);
    if (text.empty() || ec != std::errc() || end != last)
        return false;
    value = result;
    return true;
}

} // namespace

bool parse_uintmax(const std::string& text, uintmax_t& value)
{
    return parse_decimal(text, value);
}

bool parse_int(const std::string& text, int& value)
{
    return parse_decimal(text, value);
}

std::string escape_mount_point(const std::string& mountpoint)
{
    std::string escaped;
    escaped.reserve(mountpoint.size());
    // Escaping backslash itself keeps a literal backslash apart from an escape: "/mnt/my disk"
    // becomes "/mnt/my\040disk".
    for (char c : mountpoint) {
        switch (c) {
        case ' ': escaped += "\\040"; break;
        case '\t': escaped += "\\011"; break;
        case '\n': escaped += "\\012"; break;
        case '\\': escaped += "\\134"; break;
        default: escaped += c;
        }
    }
    return escaped;
}

bool find_mounted_device(std::istream& mounts, const std::string& escaped_mountpoint, std::string& device)
{
    std::string line;
    // Field 0 is the device and field 1 the mount directory; reading stops at the first match.
    while (std::getline(mounts, line)) {
        const std::vector<std::string> fields = tq_strings::split(line, " ");
        if (fields.size() >= 2 && fields[1] == escaped_mountpoint) {
            device = fields[0];
            return true;
        }
    }
    return false;
}

uintmax_t snapshot_size_for(int percent, uintmax_t device_size)
{
    // Example: percent 10 of 1,000,000 gives share 100000, blocks round(195.3125) = 195, so 99840
    // bytes.
    const double share = std::round(static_cast<double>(percent) * static_cast<double>(device_size) / 100.0);
    const double blocks = std::round(share / 512.0);
    // A zero or negative percent, or a share under 256 bytes, rounds to no blocks.
    if (!(blocks > 0.0))
        return 0;
    const double bytes = 512.0 * blocks;
    // Clamping to the largest multiple of 512 means the cast below only sees values that fit.
    if (bytes >= static_cast<double>(std::numeric_limits<uintmax_t>::max()))
        return std::numeric_limits<uintmax_t>::max() / 512 * 512;
    return static_cast<uintmax_t>(bytes);
}

bool is_valid_task_id(const std::string& task_id)
{
    if (task_id.empty() || task_id == "." || task_id == "..")
        return false;
    // Compared unsigned, so 0x20 and below covers blank and control characters while bytes from
    // 0x80 pass; "job 1" fails, "job-1" passes.
    for (unsigned char c : task_id) {
        if (c == '/' || c <= 0x20 || c == 0x7f)
            return false;
    }
    return true;
}

} // namespace tq_os_snapshot
