#pragma once
// The Greenplum module's records: the chain record stored as greenplum.snap
// and this run's module parameters.

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/serialization/collection_size_type.hpp>
#include <boost/serialization/item_version_type.hpp>
#include <boost/serialization/library_version_type.hpp>
#include <boost/serialization/list.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/tracking.hpp>
#include <boost/serialization/version.hpp>

// The file of the snapshot directory that holds the chain record.
inline constexpr const char* kSnapFileName = "greenplum.snap";

// A segment's backup directory fetched to the master host, and so in the
// archive, is named <host> + kSegmentKeySeparator + <segment>.
inline constexpr const char* kSegmentKeySeparator = "___tq___";

// Boost reads a class version newer than the program knows as if it were
// the current one; a record of a later format is refused instead.
inline void refuse_newer_class_version(const char* record, unsigned int version, unsigned int known)
{
    if (version > known) {
        throw std::runtime_error("the record '" + std::string(record) + "' has class version " +
                                 std::to_string(version) + ", newer than this program reads (" +
                                 std::to_string(known) + ")");
    }
}

// The longest database name the server takes (NAMEDATALEN - 1), the
// longest path a record may give (PATH_MAX), and the longest host name
// (a DNS name), also the bound of a segment name, in bytes. A timestamp is
// gpbackup's 14 digits.
inline constexpr std::size_t kMaxDatabaseNameBytes = 63;
inline constexpr std::size_t kMaxRecordPathBytes = 4096;
inline constexpr std::size_t kMaxHostNameBytes = 253;
inline constexpr std::size_t kMaxSegmentNameBytes = kMaxHostNameBytes;
inline constexpr std::size_t kTimestampBytes = 14;

// A string field of a record that is refused when longer than `limit` bytes.
struct bounded_field {
    std::string& value;
    std::size_t limit;
    const char* what;  // "the database name"

    std::string too_long(std::size_t size) const
    {
        return std::string(what) + " is " + std::to_string(size) + " bytes long, longer than the " +
               std::to_string(limit) + " it may be";
    }
};

// Any archive: the field is refused once read. The reader of greenplum.snap
// has an overload of its own, found by argument-dependent lookup, that
// refuses the length before it holds a character.
template <class Archive>
void load_bounded(Archive& ar, const bounded_field& field)
{
    ar >> field.value;
    if (field.value.size() > field.limit)
        throw std::length_error(field.too_long(field.value.size()));
}

template <class Archive>
void serialize_bounded(Archive& ar, std::string& value, std::size_t limit, const char* what)
{
    if constexpr (Archive::is_loading::value)
        load_bounded(ar, bounded_field{value, limit, what});
    else
        ar & value;
}

// Reads one element of a list as Boost wrote it.
struct load_element {
    template <class Archive, class T>
    void operator()(Archive& ar, T& item) const
    {
        ar >> item;
    }
};

// Takes every element.
struct admit_any {
    template <class T>
    void operator()(const T&) const
    {
    }
};

// Boost loads a list by resizing it to the count the file gives before it
// reads an element. This one reads each element, hands it to `admit`, which
// throws to refuse it, then adds it, the count only bounding the loop. The
// text is Boost's own: class information of the list, its count, the item
// version, the elements.
template <class T, class Load = load_element, class Admit = admit_any>
class list_loader {
public:
    list_loader(std::list<T>& items, Load load, Admit admit) : items_(items), load_(load), admit_(admit) {}

    template <class Archive>
    void serialize(Archive& ar, const unsigned int /* version */)
    {
        boost::serialization::collection_size_type count;
        ar >> count;
        boost::serialization::item_version_type item_version(0);
        if (boost::serialization::library_version_type(3) < ar.get_library_version())
            ar >> item_version;
        items_.clear();
        for (std::size_t left = count; left > 0; --left) {
            T item;
            load_(ar, item);
            admit_(item);
            items_.push_back(std::move(item));
            // A tracked element lives in the list now, not in `item`.
            ar.reset_object_address(&items_.back(), &item);
        }
    }

private:
    std::list<T>& items_;
    Load load_;
    Admit admit_;
};

// A list field of a record: Boost's collection when saving, element by
// element when loading, each read by `load` and taken by `admit`.
template <class Archive, class T, class Load = load_element, class Admit = admit_any>
void serialize_list(Archive& ar, std::list<T>& items, Load load = Load(), Admit admit = Admit())
{
    if constexpr (Archive::is_loading::value) {
        list_loader<T, Load, Admit> loader(items, load, admit);
        ar & loader;
    } else {
        ar & items;
    }
}

// The refusal of a host listed twice in a record, or of a segment listed
// twice for one host.
std::string repeated_host_reason(const std::string& host);
std::string repeated_segment_reason(const std::string& host, const std::string& segment);

struct gpbackup_version {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int version)
    {
        refuse_newer_class_version("gpbackup_version", version, 0);
        ar & major;
        ar & minor;
        ar & patch;
    }
};

struct gp_segment {
    std::string host;
    std::list<std::string> segment_names;

    // A host's segment names are bounded as they are read, and each is
    // listed once.
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version)
    {
        refuse_newer_class_version("gp_segment", version, 0);
        serialize_bounded(ar, host, kMaxHostNameBytes, "a segment host name");
        const auto load_name = [](auto& archive, std::string& name) {
            load_bounded(archive, bounded_field{name, kMaxSegmentNameBytes, "a segment name"});
        };
        std::set<std::string> seen;
        const auto once = [this, &seen](const std::string& name) {
            if (!seen.insert(name).second)
                throw std::runtime_error(repeated_segment_reason(host, name));
        };
        serialize_list(ar, segment_names, load_name, once);
    }
};

struct backup_metadata {
    bool filtering = false;
    bool without_globals = false;
    bool metadata_only = false;
    bool data_only = false;
    bool leaf_partition_data = true;
    std::string dbname;
    std::string timestamp;
    std::string backup_dir;
    std::string master_backup_dir;
    gpbackup_version gpbackup_ver;
    std::list<gp_segment> segments;

    // The field order is the file format of greenplum.snap; class version 0
    // had no leaf_partition_data.
    template <class Archive>
    void serialize(Archive& ar, const unsigned int version)
    {
        refuse_newer_class_version("backup_metadata", version, 1);
        ar & filtering;
        ar & without_globals;
        ar & metadata_only;
        ar & data_only;
        if (version > 0)
            ar & leaf_partition_data;
        serialize_bounded(ar, dbname, kMaxDatabaseNameBytes, "the database name");
        serialize_bounded(ar, timestamp, kTimestampBytes, "the backup timestamp");
        serialize_bounded(ar, backup_dir, kMaxRecordPathBytes, "the backup directory");
        serialize_bounded(ar, master_backup_dir, kMaxRecordPathBytes, "the master backup directory");
        ar & gpbackup_ver;
        // Every host is acted on once: a host listed twice is refused here.
        std::set<std::string> hosts;
        const auto once = [&hosts](const gp_segment& segment) {
            if (!hosts.insert(segment.host).second)
                throw std::runtime_error(repeated_host_reason(segment.host));
        };
        serialize_list(ar, segments, load_element(), once);
    }
};

BOOST_CLASS_VERSION(backup_metadata, 1)
// Records are saved by value only: no object tracking in the archive.
BOOST_CLASS_TRACKING(backup_metadata, boost::serialization::track_never)
BOOST_CLASS_TRACKING(gp_segment, boost::serialization::track_never)
BOOST_CLASS_TRACKING(gpbackup_version, boost::serialization::track_never)

// Checks the paths and names of a chain record before they drive "rm -rf",
// "chown -R", ssh or rsync: paths absolute, of at least two components and
// without a "." or ".." component (repeated slashes collapsed), the master
// directory inside the backup directory and named after a 14-digit
// timestamp, host and segment names of plain characters and at most 253
// bytes, each host listed once and each segment once for its host. False
// with the reason in `reason`.
[[nodiscard]] bool validate_backup_metadata(const backup_metadata& record, std::string& reason);

// A segment host name as a record holds it: plain characters, at most
// kMaxHostNameBytes. The names gpstate gives are held to it too.
[[nodiscard]] bool check_segment_host_name(const std::string& host, std::string& reason);

// The hosts of the segments, each once, in the order they first come.
std::vector<std::string> distinct_hosts(const std::list<gp_segment>& segments);

// The check of a record's backup directory path alone.
[[nodiscard]] bool validate_backup_dir_path(const std::string& path, std::string& reason);

// An archive name becomes one path component: not empty, no "/", not "." or "..".
[[nodiscard]] bool is_valid_archive_name(const std::string& name);

// The name gpbackup gives a backup's file of one kind ("toc.yaml", "config.yaml"...).
std::string gpbackup_file_name(const std::string& timestamp, const std::string& kind);


struct greenplum_version {
    std::string major;
    std::string minor;
    std::string patch;
};

struct greenplum_conf {
    bool leaf_partition_data = true;
    bool data_only = false;
    bool metadata_only = false;
    bool without_globals = false;
    bool resize_cluster = false;
    bool drop_db = true;
    std::uint32_t compression_level = 0;
    std::uint32_t jobs = 1;
    std::string compression_type = "gzip";
    std::string exclude_schema_file;
    std::string exclude_table_file;
    std::string include_schema_file;
    std::string include_table_file;

    // The filter file settings with their keys, in the order they are read and checked.
    std::array<std::pair<const char*, std::string*>, 4> filter_files()
    {
        return {{
            {"exclude_schema_file", &exclude_schema_file},
            {"exclude_table_file", &exclude_table_file},
            {"include_schema_file", &include_schema_file},
            {"include_table_file", &include_table_file},
        }};
    }
};
