#pragma once
// The Greenplum module's records: the chain record stored as greenplum.snap
// and this run's module parameters.

#include <cstdint>
#include <list>
#include <string>

#include <boost/serialization/version.hpp>

struct gpbackup_version {
    std::int32_t major = 0;
    std::int32_t minor = 0;
    std::int32_t patch = 0;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

struct gp_segment {
    std::string host;
    std::list<std::string> segment_names;

    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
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

    template <class Archive>
    void serialize(Archive& ar, const unsigned int version);
};

BOOST_CLASS_VERSION(backup_metadata, 1)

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
};
