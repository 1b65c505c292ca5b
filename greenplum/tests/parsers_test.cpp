// Readers of gpbackup --version, gpstate -s, gpssh and gpbackup's output,
// fed with recorded outputs, the awkward ones too.

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "greenplum/tq_greenplum_parsers.h"
#include "greenplum/tq_greenplum_toc.h"

namespace {

namespace parse = tq_greenplum_parse;

// Guards against a version read from the wrong place or a garbled version
// taken as 0.0.0.
TEST(GreenplumParsers, GpbackupVersion)
{
    struct Case {
        std::string output;
        parse::version_result result;
        gpbackup_version version;
    };
    const std::vector<Case> cases = {
        {"gpbackup version 1.30.5\n", parse::version_result::ok, {1, 30, 5}},
        {"GPBACKUP Version 1.2.3-beta+dev\r\n", parse::version_result::ok, {1, 2, 3}},
        {"banner line\ngpbackup version 2.7\n", parse::version_result::ok, {2, 7, 9}},
        {"gpbackup version 1.30.5.4\n", parse::version_result::ok, {1, 30, 5}},
        {"", parse::version_result::empty, {7, 8, 9}},
        {"gpbackup 1.30.5\n", parse::version_result::empty, {7, 8, 9}},
        {"gpbackup version \n", parse::version_result::empty, {7, 8, 9}},
        {"gpbackup version dev.1.2\n", parse::version_result::not_a_number, {7, 8, 9}},
        {"gpbackup version 1.x.2\n", parse::version_result::not_a_number, {7, 8, 9}},
    };
    for (const auto& c : cases) {
        gpbackup_version version{7, 8, 9};
        std::string text;
        EXPECT_EQ(parse::gpbackup_version_of(c.output, version, text), c.result) << c.output;
        EXPECT_EQ(version.major, c.version.major) << c.output;
        EXPECT_EQ(version.minor, c.version.minor) << c.output;
        EXPECT_EQ(version.patch, c.version.patch) << c.output;
    }
}

// Guards against hosts missed, repeated or read from the master block.
TEST(GreenplumParsers, GpstateHosts)
{
    const std::string output =
        "20240102:03:04:05:001234 gpstate:mdw:gpadmin-[INFO]:-Starting gpstate with args: -s\n"
        "20240102:03:04:05:001234 gpstate:mdw:gpadmin-[INFO]:-   Master host                    = mdw\n"
        "20240102:03:04:05:001234 gpstate:mdw:gpadmin-[INFO]:-   Segment Info\n"
        "20240102:03:04:05:001234 gpstate:mdw:gpadmin-[INFO]:-      Hostname                          = sdw2\r\n"
        "20240102:03:04:05:001234 gpstate:mdw:gpadmin-[INFO]:-      Hostname                          = sdw1\n"
        "20240102:03:04:05:001234 gpstate:mdw:gpadmin-[INFO]:-      Hostname                          = sdw2\n"
        "20240102:03:04:05:001234 gpstate:mdw:gpadmin-[INFO]:-      Hostname\n"
        "20240102:03:04:05:001234 gpstate:mdw:gpadmin-[INFO]:-      Address                           = sdw3\n";
    EXPECT_EQ(parse::segment_hosts_of(output), (std::vector<std::string>{"sdw1", "sdw2"}));
    EXPECT_TRUE(parse::segment_hosts_of("").empty());
    EXPECT_TRUE(parse::segment_hosts_of("gpstate: error: no cluster\n").empty());
}

// Guards against a carriage return kept in a segment name, names from other
// owners' lines, and names that are not segment directories.
TEST(GreenplumParsers, GpsshSegmentNames)
{
    const std::string output = "[sdw1] ls -la /data/op/arch1\r\n"
                               "[sdw1] total 16\r\n"
                               "[sdw1] drwxr-xr-x 4 gpadmin gpadmin 4096 Jan  2 03:04 .\r\n"
                               "[sdw1] drwxr-xr-x 3 root    root    4096 Jan  2 03:04 ..\r\n"
                               "[sdw1] drwxr-xr-x 3 gpadmin gpadmin 4096 Jan  2 03:04 gpseg1\r\n"
                               "[sdw1] drwxr-xr-x 3 gpadmin gpadmin 4096 Jan  2 03:04 gpseg0\r\n"
                               "[sdw1] drwxr-xr-x 3 root    root    4096 Jan  2 03:04 gpseg9\r\n"
                               "[sdw1] -rw-r--r-- 1 gpadmin gpadmin    0 Jan  2 03:04 notes\n"
                               "[sdw1] drwxr-xr-x 3 gpadmin gpadmin 4096 Jan  2 03:04 gpseg2";
    EXPECT_EQ(parse::segment_names_of(output), (std::vector<std::string>{"gpseg1", "gpseg0", "gpseg2"}));
    EXPECT_TRUE(parse::segment_names_of("[sdw1] ls: cannot access '/x': No such file or directory\r\n").empty());
}

// Guards against a wrong master directory or timestamp, which would put the
// wrong files into the archive.
TEST(GreenplumParsers, GpbackupMetadataLine)
{
    struct Case {
        std::string output;
        bool found;
        std::string dir;
        std::string ts;
    };
    const std::vector<Case> cases = {
        {"20240102:03:04:05 gpbackup:gpadmin:mdw:001-[INFO]:-Backup Timestamp = 20240102030405\n"
         "20240102:03:04:05 gpbackup:gpadmin:mdw:001-[INFO]:-Metadata will be written to "
         "/data/op/arch1/gpseg-1/backups/20240102/20240102030405/gpbackup_20240102030405_metadata.sql\n"
         "Metadata will be written to /elsewhere/x/y.sql\n",
         true, "/data/op/arch1/gpseg-1/backups/20240102/20240102030405", "20240102030405"},
        {"Metadata will be written to /a b//c/20240102030405/m.sql\r\n", true, "/a b//c/20240102030405",
         "20240102030405"},
        {"Backup Timestamp = 20240102030405\n", false, "", ""},
        {"Metadata will be written to \n", true, "", ""},
        {"Metadata will be written to m.sql\n", true, "", ""},
        {"/x/20240102030405/ Metadata will be written to\n", true, "", ""},
        {"/x/20240102030405/m.sql: Metadata will be written to\r\n", true, "", ""},
    };
    for (const auto& c : cases) {
        std::string dir;
        std::string ts;
        EXPECT_EQ(parse::backup_metadata_of(c.output, dir, ts), c.found) << c.output;
        EXPECT_EQ(dir, c.dir) << c.output;
        EXPECT_EQ(ts, c.ts) << c.output;
    }
}

// Guards against a folder that is not a backup's (a user's folder, a
// segment's data directory, a symbolic link) being taken for one, and
// against a backup's own layout being refused.
TEST(GreenplumParsers, BackupLayout)
{
    struct Case {
        const char* name;
        std::string listing;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"missing", "", ""},
        {"empty folder", "d \n", ""},
        {"master of a backup",
         "d \nd gpseg-1\nd gpseg-1/backups\nd sdw1___tq___gpseg0\nd sdw1___tq___gpseg0/20240102030405\n"
         "d sdw2___tq___gpseg13\nf sdw2___tq___gpseg13/stray\n",
         ""},
        {"segment host of a backup", "d \nd gpseg0\nd gpseg0/backups\nd gpseg1\n", ""},
        {"no final line end", "d \nd gpseg2", ""},
        {"a file", "f \n", "it is not a folder"},
        {"a symbolic link", "l \n", "it is not a folder"},
        {"a user's file", "d \nd gpseg-1\nf sentinel\n", "it holds 'sentinel'"},
        {"a copy on a shared file system", "d \nd sdw1___tq___gpseg0\nd gpseg0\n", ""},
        {"a copy of the master", "d \nd sdw1___tq___gpseg-1\n", "it holds 'sdw1___tq___gpseg-1'"},
        {"a copy without host", "d \nd ___tq___gpseg0\n", "it holds '___tq___gpseg0'"},
        {"a segment's data directory", "d \nd gpseg0\nd gpseg0/base\nf gpseg0/postgresql.conf\n",
         "'gpseg0' holds 'base'"},
        {"segment folder as a file", "d \nf gpseg0\n", "'gpseg0' is not a folder"},
        {"segment folder as a link", "d \nl gpseg-1\n", "'gpseg-1' is not a folder"},
        {"backups as a link", "d \nd gpseg0\nl gpseg0/backups\n", "'gpseg0/backups' is not a folder"},
        {"odd segment names", "d \nd gpseg\n", "it holds 'gpseg'"},
        {"signed segment", "d \nd gpseg-2\n", "it holds 'gpseg-2'"},
        {"name broken by a line end", "d \nd gpseg0\nx\n", "it could not be listed: 'x'"},
        // gpadmin names what the folder holds: the reason quotes 200 bytes of it, escaped.
        {"long name of gpadmin's", "d \nf " + std::string(4000, 'n') + "\n",
         "it holds '" + std::string(200, 'n') + "'..."},
        {"name with a quote and an escape", "d \nd gpseg0\nd gpseg0/it's\x1b\n",
         "'gpseg0' holds 'it\\'s\\033'"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse::backup_layout_problem(c.listing), c.problem) << c.name;
}

// A table of contents as gpbackup writes it (go-yaml block style).
const char* const kToc = R"(globalentries:
- schema: ""
  name: gpadmin
  objecttype: ROLE
  referenceobject: ""
  startbyte: 0
  endbyte: 120
  tier:
  - 0
  - 0
predataentries:
- schema: ""
  name: public
  objecttype: SCHEMA
  referenceobject: ""
  startbyte: 200
  endbyte: 240
  tier:
  - 0
  - 0
- schema: ""
  name: '"Sales"'
  objecttype: SCHEMA
  referenceobject: ""
  startbyte: 240
  endbyte: 280
- schema: '"Sales"'
  name: '"Order Items"'
  objecttype: TABLE
  referenceobject: ""
  startbyte: 280
  endbyte: 400
- schema: public
  name: orders_id_seq
  objecttype: SEQUENCE
  referenceobject: ""
- schema: public
  name: '"a very long table name with blanks, that go-yaml folds over the line
    width, and it''s quoted"'
  objecttype: TABLE
  referenceobject: ""
- schema: public
  name: "\"tab\there\" \u00FC\
    \ x"
  objecttype: VIEW
- schema: public
  name: orders_pkey
  objecttype: CONSTRAINT
  referenceobject: public.orders
- schema: public
  name: f
  objecttype: FUNCTION
  referenceobject: ""
- schema: '"Sales"'
  name: '"quote""inside"'
  objecttype: TABLE
postdataentries:
- schema: public
  name: idx
  objecttype: INDEX
  referenceobject: public.orders
statisticsentries: []
dataentries:
- schema: archive
  name: events
  oid: 16390
  attributestring: (id,happened)
  rowscopied: 50
  partitionroot: ""
  isreplicated: false
  distbyenum: false
incrementalmetadata:
  ao:
    archive.events:
      modcount: 3
      lastddltimestamp: "2024-01-02T03:04:05"
)";

// Guards against a restore filter checked against the wrong names: the
// schemas and relations of the table of contents come out unquoted, folded
// and escaped scalars whole, and constraints, functions, post-data entries
// and other sections are not taken for relations.
TEST(GreenplumParsers, TableOfContents)
{
    std::istringstream in(kToc);
    parse::toc_objects toc;
    ASSERT_TRUE(parse::toc_objects_of(in, toc));
    EXPECT_EQ(toc.schemas, (std::set<std::string>{"public", "Sales"}));
    using relation = std::pair<std::string, std::string>;
    EXPECT_EQ(toc.relations,
              (std::set<relation>{
                  {"Sales", "Order Items"},
                  {"public", "orders_id_seq"},
                  {"public", "a very long table name with blanks, that go-yaml folds over the line width, and it's "
                             "quoted"},
                  {"public", "\"tab\there\" \xC3\xBC x"},
                  {"Sales", "quote\"inside"},
                  {"archive", "events"},
              }));
    EXPECT_TRUE(toc.holds_schema("archive"));
    EXPECT_TRUE(toc.holds_schema("Sales"));
    EXPECT_FALSE(toc.holds_schema("sales"));
    EXPECT_FALSE(toc.holds_schema("ROLE"));
    EXPECT_TRUE(toc.holds_relation("Sales", "Order Items"));
    EXPECT_FALSE(toc.holds_relation("public", "orders_pkey"));
    EXPECT_FALSE(toc.holds_relation("public", "idx"));
    EXPECT_FALSE(toc.holds_relation("public", "f"));

    // Sequences indented under their key, CR LF line ends, empty lists.
    std::istringstream indented("predataentries:\r\n  - schema: s\r\n    name: t\r\n    objecttype: TABLE\r\n"
                                "    tier:\r\n      - 1\r\n  - schema: \"\"\r\n    name: s\r\n    objecttype: SCHEMA\r\n"
                                "dataentries: []\r\n");
    parse::toc_objects other;
    ASSERT_TRUE(parse::toc_objects_of(indented, other));
    EXPECT_EQ(other.schemas, (std::set<std::string>{"s"}));
    EXPECT_EQ(other.relations, (std::set<relation>{{"s", "t"}}));

    for (const std::string empty : {"", "predataentries: []\ndataentries: []\n", "not: yaml\n- at all\n"}) {
        std::istringstream none(empty);
        parse::toc_objects nothing;
        ASSERT_TRUE(parse::toc_objects_of(none, nothing)) << empty;
        EXPECT_TRUE(nothing.schemas.empty()) << empty;
        EXPECT_TRUE(nothing.relations.empty()) << empty;
    }
}

// Guards against a schema the backup holds taken for one it lacks: gpbackup
// writes no SCHEMA entry for public, so a public holding only functions, or
// a schema named only by post-data or statistics entries, is held through
// the schema its entries name; a global's empty schema names none.
TEST(GreenplumParsers, TableOfContentsSchemasOfEntries)
{
    std::istringstream in("globalentries:\n- schema: \"\"\n  name: gpadmin\n  objecttype: ROLE\n"
                          "predataentries:\n- schema: public\n  name: f\n  objecttype: FUNCTION\n"
                          "postdataentries:\n- schema: '\"Post\"'\n  name: r\n  objecttype: RULE\n"
                          "statisticsentries:\n- schema: stats\n  name: t\n  objecttype: STATISTICS\n"
                          "dataentries: []\n");
    parse::toc_objects toc;
    ASSERT_TRUE(parse::toc_objects_of(in, toc));
    EXPECT_TRUE(toc.schemas.empty());
    EXPECT_TRUE(toc.relations.empty());
    EXPECT_EQ(toc.entry_schemas, (std::set<std::string>{"public", "Post", "stats"}));
    for (const char* held : {"public", "Post", "stats"})
        EXPECT_TRUE(toc.holds_schema(held)) << held;
    for (const char* lacked : {"", "post", "gpadmin"})
        EXPECT_FALSE(toc.holds_schema(lacked)) << lacked;
    EXPECT_FALSE(toc.holds_relation("public", "f"));
}

// Guards against a yaml file of gpadmin's whose line of hundreds of
// megabytes root reads whole: a line of more than 1 MiB makes the table of
// contents and the configuration unreadable, one of 1 MiB is still read,
// and the database name is read as before.
TEST(GreenplumParsers, YamlLinesLongerThanOneMebibyteAreRefused)
{
    const std::size_t mib = 1024 * 1024;
    const std::string fill(mib - 3, 'x');  // "# " + fill + "\r" makes a line of 1 MiB
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    const std::vector<Case> cases = {
        {"comment line of 1 MiB", "# " + fill + "\r\n", true},
        {"comment line of 1 MiB and a byte", "# " + fill + "x\r\n", false},
        {"last line of 1 MiB and a byte, no line end", "# " + fill + "xy", false},
        {"line of 16 MiB", "# " + std::string(16 * mib, 'x') + "\n", false},
    };
    for (const auto& c : cases) {
        std::istringstream toc("predataentries:\n- schema: s\n  name: t\n  objecttype: TABLE\n" + c.text +
                               "dataentries: []\n");
        parse::toc_objects found;
        EXPECT_EQ(c.readable, parse::toc_objects_of(toc, found)) << c.name;
        if (c.readable) {
            EXPECT_TRUE(found.holds_relation("s", "t")) << c.name;
        }
        std::istringstream config("compressed: false\n" + c.text + "databasename: demo\nincludetables: []\n");
        std::string name;
        EXPECT_EQ(c.readable, parse::config_database_name_of(config, name)) << c.name;
        EXPECT_EQ(c.readable ? "demo" : "", name) << c.name;
    }
    // The name itself over 1 MiB, and the name folded over lines of 1 MiB.
    std::istringstream long_name("databasename: " + std::string(mib, 'd') + "\n");
    std::string name;
    EXPECT_FALSE(parse::config_database_name_of(long_name, name));
    std::istringstream folded("databasename: a\n  " + std::string(mib - 2, 'b') + "\n");
    EXPECT_TRUE(parse::config_database_name_of(folded, name));
    EXPECT_EQ("a " + std::string(mib - 2, 'b'), name);
}

} // namespace
