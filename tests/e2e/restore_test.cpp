// The Greenplum restore road end to end: backups made by the installed
// program, restored by it as the client daemon runs it (one run per archive,
// "last:true" on the final one), the databases compared row for row, and
// what is left on every host checked afterwards.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "cluster_support.h"

namespace {

namespace fs = boost::filesystem;
using e2e::Cluster;
using e2e::Knob;
using e2e::LogTail;
using e2e::entries_of;
using e2e::split_lines;
using e2e::tool_calls;
using namespace std::chrono_literals;

const char* const kBeforeSig = "virtual bool TqModuleGreenPlum::before_restore()";
const char* const kAfterSig = "virtual bool TqModuleGreenPlum::after_restore()";
const char* const kDeploySig = "virtual bool TqModuleGreenPlum::deployment(const bool&)";
const char* const kSegmentHosts[] = {"sdw1", "sdw2"};

// Regular files anywhere below dir.
std::vector<std::string> files_below(const std::string& dir)
{
    std::vector<std::string> files;
    boost::system::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (fs::is_regular_file(it->path()))
            files.push_back(it->path().string());
    }
    return files;
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// SQL identifier and literal quoting for the test's own statements.
std::string ident(const std::string& name)
{
    std::string out = "\"";
    for (char c : name)
        out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

e2e::RunResult psql(const std::string& db, const std::string& sql)
{
    return Cluster::run_gpadmin("psql -X -q -v ON_ERROR_STOP=1 -d " + e2e::sh_quote(db) + " -c " + e2e::sh_quote(sql));
}

void drop_database(const std::string& db) { psql("postgres", "DROP DATABASE IF EXISTS " + ident(db)); }

bool database_exists(const std::string& db)
{
    const e2e::RunResult r = Cluster::run_gpadmin("psql -X -tAc 'SELECT datname FROM pg_database' -d postgres");
    return contains(split_lines(r.out), db);
}

// Every user table of a database and its rows in COPY's text form (tabs,
// newlines and NULLs escaped), sorted, so that two dumps compare row for row.
std::map<std::string, std::string> dump_tables(const std::string& db)
{
    const e2e::RunResult list = Cluster::run_gpadmin(
        "psql -X -tA -d " + e2e::sh_quote(db) +
        " -c \"SELECT format('%I.%I', schemaname, tablename) FROM pg_tables WHERE schemaname NOT IN "
        "('pg_catalog', 'information_schema') ORDER BY 1\"");
    std::map<std::string, std::string> tables;
    if (list.exit_status != 0)
        return tables;
    std::string script;
    for (const auto& table : split_lines(list.out)) {
        if (table.empty())
            continue;
        script += "\\echo @@@" + table + "\n";
        script += "COPY (SELECT r.* FROM " + table + " r ORDER BY r::text) TO STDOUT;\n";
        tables[table];
    }
    const e2e::RunResult rows = Cluster::run_gpadmin("printf '%s' " + e2e::sh_quote(script) +
                                                     " | psql -X -q -v ON_ERROR_STOP=1 -d " + e2e::sh_quote(db));
    std::string current;
    for (const auto& line : split_lines(rows.out)) {
        if (line.rfind("@@@", 0) == 0)
            current = line.substr(3);
        else
            tables[current] += line + "\n";
    }
    return tables;
}

std::string describe(const std::map<std::string, std::string>& tables)
{
    std::string out;
    for (const auto& t : tables)
        out += "== " + t.first + "\n" + t.second;
    return out;
}

class RestoreTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        Cluster::up();
        e2e::write_file(Cluster::info("root_mdw") + "/var/tasks/task_secret_7", "secret\n");
    }

    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        op_ = std::string("gprs_") + info->name();
        db_ = std::string("gprs_") + info->name();
        remove_op_dirs();
        const e2e::RunResult r = Cluster::run_shell("mkdir -p " + e2e::sh_quote(op_in()));
        ASSERT_EQ(0, r.exit_status) << r.err;
    }

    void TearDown() override
    {
        remove_op_dirs();
        drop_database(db_);
    }

    void remove_op_dirs()
    {
        for (const char* host : {"mdw", "sdw1", "sdw2"}) {
            boost::system::error_code ec;
            fs::remove_all(op_out(host), ec);
        }
    }

    std::string op_in() const { return Cluster::info("backup_area") + "/" + op_; }
    std::string op_out(const std::string& host = "mdw") const
    {
        return Cluster::info("backup_area_" + host) + "/" + op_;
    }

    // A small database of our own, copied from the sample one.
    void create_sample_database(const std::string& db)
    {
        drop_database(db);
        const e2e::RunResult r = Cluster::run_gpadmin("createdb -T demo " + e2e::sh_quote(db));
        ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    }

    e2e::RunResult backup(const std::string& name, const std::string& db, const std::string& params = "",
                          const std::string& reference = "") const
    {
        std::vector<std::string> a{reference.empty() ? "-1" : "-2", "-b", db, "-d", op_in(), "-n", name,
                                   "-m", "media1", "-T", "7"};
        if (!reference.empty()) {
            a.push_back("-s");
            a.push_back(op_in() + "/" + reference + ".snap");
        }
        if (!params.empty()) {
            a.push_back("-e");
            a.push_back(params);
        }
        return Cluster::run_program(a);
    }

    // The restore consumes the snapshot file it gets: each run gets a copy
    // of the backup's, named after the run.
    std::string copy_snapshot(const std::string& name)
    {
        const std::string copy = name + "_r" + std::to_string(++runs_);
        fs::copy_file(op_out() + "/" + name + ".snap", op_out() + "/" + copy + ".snap");
        return copy;
    }

    std::vector<std::string> restore_args(const std::string& snapshot, const std::string& params) const
    {
        std::vector<std::string> a{"-r", "9001", "-M", op_in() + "/" + snapshot + ".snap", "-d", op_in(),
                                   "-m", "media1", "-T", "7"};
        if (!params.empty()) {
            a.push_back("-e");
            a.push_back(params);
        }
        return a;
    }

    e2e::RunResult restore(const std::string& name, const std::string& params = "last:true")
    {
        return Cluster::run_program(restore_args(copy_snapshot(name), params));
    }

    std::string timestamp_of(const std::string& name) const
    {
        const std::string index = e2e::read_file(Cluster::info("media") + "/media1/" + name + "/index.json");
        if (index.empty())
            return std::string();
        const boost::json::value doc = boost::json::parse(index);
        for (const auto& entry : doc.at("entries").as_array()) {
            const std::string n = boost::json::value_to<std::string>(entry.at("name"));
            if (n.size() == 14 && n.find_first_not_of("0123456789") == std::string::npos)
                return n;
        }
        return std::string();
    }

    // Where the archiver unpacks the backup: the date directory inside the
    // chain's backup directory.
    std::string restore_dir_out(const std::string& chain, const std::string& ts) const
    {
        return op_out() + "/" + chain + "/gpseg-1/backups/" + ts.substr(0, 8);
    }

    std::string gprestore_args(const std::string& chain, const std::string& ts, const std::string& more = "") const
    {
        return "--backup-dir " + op_in() + "/" + chain + " --timestamp " + ts + more;
    }

    // After a successful restore: nothing of the backup on any host, and in
    // the -d directory only what was there before, less the snapshot file.
    void expect_nothing_left(const std::string& chain, const std::set<std::string>& before,
                             const std::string& context) const
    {
        EXPECT_EQ(before, entries_of(op_out())) << context;
        EXPECT_FALSE(fs::exists(op_out() + "/" + chain)) << context;
        for (const char* host : kSegmentHosts)
            EXPECT_TRUE(entries_of(op_out(host)).empty()) << context << " on " << host;
    }

    std::string op_;
    std::string db_;
    int runs_ = 0;
};

// The round trip: every table, with NULLs, tabs, newlines, UTF-8 and quoted
// mixed-case names, comes back row for row after the data was changed and a
// table dropped; nothing of the restore is left on any host.
TEST_F(RestoreTest, RoundTripRowForRow)
{
    create_sample_database(db_);
    ASSERT_EQ(0, psql(db_, "CREATE TABLE \"Sales\".\"Odd \"\"Name\"\"\"(id int, v text);"
                           "INSERT INTO \"Sales\".\"Odd \"\"Name\"\"\" VALUES (1, E'tab\\there\\nnewline'), (2, NULL),"
                           " (3, 'Grüße, 東京'), (4, '')")
                     .exit_status);
    const auto original = dump_tables(db_);
    ASSERT_GE(original.size(), 4u);
    ASSERT_EQ(1u, original.count("\"Sales\".\"Odd \"\"Name\"\"\""));

    const e2e::RunResult b = backup("rt", db_);
    ASSERT_EQ(0, b.exit_status) << b.out << b.err;
    const std::string ts = timestamp_of("rt");
    ASSERT_FALSE(ts.empty());

    ASSERT_EQ(0, psql(db_, "UPDATE \"Sales\".\"Odd \"\"Name\"\"\" SET v = 'changed';"
                           "DELETE FROM archive.\"MixedCase\";"
                           "DROP TABLE \"Sales\".\"Order Items\"")
                     .exit_status);
    ASSERT_NE(original, dump_tables(db_));

    LogTail calls(Cluster::call_log_path());
    LogTail log(Cluster::log_path());
    LogTail remote(Cluster::remote_log_path());
    const std::string snapshot = copy_snapshot("rt");
    const std::set<std::string> before = [&] {
        auto e = entries_of(op_out());
        e.erase(snapshot + ".snap");
        return e;
    }();
    const e2e::RunResult r = Cluster::run_program(restore_args(snapshot, "last:true"));
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_EQ(describe(original), describe(dump_tables(db_)));

    EXPECT_EQ(std::vector<std::string>{gprestore_args("rt", ts, " --create-db")}, tool_calls(calls, "gprestore"));
    const auto infos = log.messages("Info");
    for (const std::string& m :
         {std::string("Got a task to restore an archive (record_id): 9001"),
          "Dropping existing database '" + db_ + "' before to restore it from backup",
          "Database '" + db_ + "' has been dropped", std::string("Gprestore utility execution completed successfully"),
          "Removing obsolete archive directory '" + op_in() + "/rt' on master host: mdw",
          std::string("Removing obsolete archive directory on segment host: sdw1"),
          std::string("Removing obsolete archive directory on segment host: sdw2")})
        EXPECT_TRUE(contains(infos, m)) << m << "\n" << log.text();
    EXPECT_TRUE(log.messages("Error").empty()) << log.text();
    // Every segment copy went back to its own host before gprestore ran.
    const auto remote_lines = remote.lines();
    for (const auto& push : {std::make_pair("sdw1", "gpseg0"), std::make_pair("sdw1", "gpseg1"),
                             std::make_pair("sdw2", "gpseg2"), std::make_pair("sdw2", "gpseg3")}) {
        const std::string host = std::string(push.first) + "\t";
        const std::string dest = op_in() + "/rt/" + push.second + "/backups/" + ts.substr(0, 8) + "/";
        EXPECT_TRUE(std::any_of(remote_lines.begin(), remote_lines.end(), [&](const std::string& l) {
            return l.rfind(host, 0) == 0 && l.find("rsync --server") != std::string::npos &&
                   l.find("--sender") == std::string::npos && l.size() >= dest.size() &&
                   l.compare(l.size() - dest.size(), dest.size(), dest) == 0;
        })) << dest << "\n" << remote.text();
    }
    expect_nothing_left("rt", before, "round trip");
}

// A chain restored as the client daemon does it (the full backup, then each
// incremental, one run per archive, last:true only on the final one) gives
// the data as it was at the last incremental backup.
TEST_F(RestoreTest, ChainOfFullAndTwoIncrementals)
{
    create_sample_database(db_);
    // An incremental backup consumes the snapshot file it starts from; the
    // client daemon keeps its own copy for the restore.
    auto keep = [&](const std::string& name) {
        fs::copy_file(op_out() + "/" + name + ".snap", op_out() + "/" + name + ".keep");
    };
    auto put_back = [&](const std::string& name) {
        fs::rename(op_out() + "/" + name + ".keep", op_out() + "/" + name + ".snap");
    };
    ASSERT_EQ(0, backup("c1", db_).exit_status);
    keep("c1");
    ASSERT_EQ(0, psql(db_, "INSERT INTO archive.events(id, happened) VALUES (1001, '2026-01-01');"
                           "UPDATE \"Sales\".\"Order Items\" SET \"Note\" = \"Note\" || ' (2)'")
                     .exit_status);
    const e2e::RunResult b2 = backup("c2", db_, "", "c1");
    ASSERT_EQ(0, b2.exit_status) << b2.out << b2.err;
    put_back("c1");
    keep("c2");
    ASSERT_EQ(0, psql(db_, "INSERT INTO archive.events(id, happened) VALUES (1002, '2026-01-02');"
                           "DELETE FROM archive.\"MixedCase\"")
                     .exit_status);
    const e2e::RunResult b3 = backup("c3", db_, "", "c2");
    ASSERT_EQ(0, b3.exit_status) << b3.out << b3.err;
    put_back("c2");
    const auto at_last_backup = dump_tables(db_);
    const std::string ts3 = timestamp_of("c3");

    ASSERT_EQ(0, psql(db_, "DELETE FROM archive.events").exit_status);
    ASSERT_NE(at_last_backup, dump_tables(db_));

    LogTail calls(Cluster::call_log_path());
    const std::set<std::string> before = entries_of(op_out());
    for (const char* name : {"c1", "c2"}) {
        const e2e::RunResult r = restore(name, "");
        ASSERT_EQ(0, r.exit_status) << name << "\n" << r.out << r.err;
    }
    EXPECT_TRUE(tool_calls(calls, "gprestore").empty());
    const e2e::RunResult r = restore("c3");
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_EQ(std::vector<std::string>{gprestore_args("c1", ts3, " --create-db")}, tool_calls(calls, "gprestore"));
    EXPECT_EQ(describe(at_last_backup), describe(dump_tables(db_)));
    expect_nothing_left("c1", before, "chain");
}

// The drop/create/--create-db decision: for each kind of backup and state of
// the database, what the module runs and how the task ends.
TEST_F(RestoreTest, DropCreateDecisionTable)
{
    const std::string schema = "CREATE TABLE t(x int PRIMARY KEY, s text); CREATE TABLE u(y int);";
    const std::string rows = "INSERT INTO t VALUES (1, 'one'), (2, NULL), (3, E'a\\tb'); INSERT INTO u VALUES (7);";
    drop_database(db_);
    ASSERT_EQ(0, Cluster::run_gpadmin("createdb " + db_).exit_status);
    ASSERT_EQ(0, psql(db_, schema + rows).exit_status);
    e2e::write_file(op_out() + "/it", "public.t\n");
    e2e::run({"chmod", "644", op_out() + "/it"});

    struct Backup {
        const char* name;
        std::string params;
    };
    const std::vector<Backup> backups = {
        {"plain", ""},
        {"meta", "metadata_only:yes,leaf_partition_data:no"},
        {"data", "data_only:yes,leaf_partition_data:no"},
        {"noglob", "without_globals:yes"},
        {"filt", "include_table_file:" + op_in() + "/it"},
    };
    for (const auto& b : backups) {
        const e2e::RunResult r = backup(b.name, db_, b.params);
        ASSERT_EQ(0, r.exit_status) << b.name << "\n" << r.out << r.err;
    }

    enum class Db { absent, full, empty, schema_only };
    struct Case {
        const char* backup;
        Db state;
        std::string params;
        int exit_status;
        bool dropped;
        bool created;
        const char* gprestore;  // after --backup-dir and --timestamp; nullptr: not run
        std::string rows;       // table t afterwards ("-" when the database is gone)
    };
    const std::string t_rows = "1\tone\n2\t\\N\n3\ta\\tb\n";
    const std::vector<Case> cases = {
        {"plain", Db::full, "last:true", 0, true, false, " --create-db", t_rows},
        {"plain", Db::empty, "last:true,drop_db:no", 0, false, false, "", t_rows},
        {"plain", Db::absent, "last:true", 0, false, false, " --create-db", t_rows},
        {"meta", Db::absent, "last:true", 0, false, true, "", ""},
        {"meta", Db::full, "last:true", 0, true, true, "", ""},
        {"noglob", Db::absent, "last:true", 0, false, true, "", t_rows},
        {"filt", Db::full, "last:true", 0, true, true, "", t_rows},
        {"data", Db::schema_only, "last:true", 0, false, false, "", t_rows},
        {"data", Db::absent, "last:true", 7, false, false, nullptr, "-"},
    };
    for (const auto& c : cases) {
        const std::string context = std::string(c.backup) + " " + std::to_string(static_cast<int>(c.state)) + " " +
                                    c.params;
        drop_database(db_);
        if (c.state != Db::absent) {
            ASSERT_EQ(0, Cluster::run_gpadmin("createdb " + db_).exit_status) << context;
        }
        if (c.state == Db::full) {
            ASSERT_EQ(0, psql(db_, schema + rows).exit_status);
        }
        if (c.state == Db::schema_only) {
            ASSERT_EQ(0, psql(db_, schema).exit_status);
        }

        LogTail calls(Cluster::call_log_path());
        LogTail log(Cluster::log_path());
        const std::string snapshot = copy_snapshot(c.backup);
        const e2e::RunResult r = Cluster::run_program(restore_args(snapshot, c.params));
        EXPECT_EQ(c.exit_status, r.exit_status) << context << "\n" << r.out << r.err;
        const auto infos = log.messages("Info");
        EXPECT_EQ(c.dropped, contains(infos, "Database '" + db_ + "' has been dropped")) << context;
        EXPECT_EQ(c.created, contains(infos, "Database '" + db_ + "' has been created")) << context;
        const std::string ts = timestamp_of(c.backup);
        if (c.gprestore == nullptr)
            EXPECT_TRUE(tool_calls(calls, "gprestore").empty()) << context;
        else
            EXPECT_EQ(std::vector<std::string>{gprestore_args(c.backup, ts, c.gprestore)},
                      tool_calls(calls, "gprestore"))
                << context;
        if (c.rows == "-") {
            EXPECT_FALSE(database_exists(db_)) << context;
        } else {
            const auto now = dump_tables(db_);
            EXPECT_EQ(c.rows, now.count("public.t") ? now.at("public.t") : "(no table t)") << context;
        }
        if (std::string(c.backup) == "filt")
            EXPECT_EQ(0u, dump_tables(db_).count("public.u")) << context;
        if (std::string(c.backup) == "data" && c.state == Db::schema_only) {
            const auto warnings = log.messages("Warning");
            EXPECT_TRUE(contains(warnings, "The 'drop_db' flag will be turned off")) << log.text();
            EXPECT_TRUE(contains(warnings, "The backup was done with option 'data_only'. It is assumed that the "
                                           "target DB is removed and recreated with its metadata before restore "
                                           "from this backup, otherwise data may be duplicated"))
                << log.text();
        }
        if (c.exit_status == 7) {
            EXPECT_EQ((std::vector<std::string>{
                          std::string(kDeploySig) + ": a backup was created using option 'data_only'. it means, "
                                                    "that original database must exist at restore time.",
                          std::string(kDeploySig) + ": original database '" + db_ + "' does not exist"}),
                      log.messages("Error"));
        }
        // Success or failure, nothing of the backup stays on any host.
        EXPECT_FALSE(fs::exists(op_out() + "/" + c.backup)) << context;
        EXPECT_FALSE(fs::exists(op_out() + "/" + snapshot + ".snap_dir")) << context;
        for (const char* host : kSegmentHosts)
            EXPECT_TRUE(entries_of(op_out(host)).empty()) << context << " on " << host;
    }
}

// A database whose name needs quoting goes through dropdb, createdb and
// gprestore intact, and the shell runs nothing of it.
TEST_F(RestoreTest, DatabaseNameNeedingQuotes)
{
    const std::string db = "rs odd \"db\" $(touch /tmp/tq_gp_rs_pwned) `x` x'y";
    drop_database(db);
    ASSERT_EQ(0, psql("postgres", "CREATE DATABASE " + ident(db)).exit_status);
    ASSERT_EQ(0, psql(db, "CREATE TABLE t(x int, s text); INSERT INTO t VALUES (42, 'forty-two')").exit_status);
    const auto original = dump_tables(db);
    const e2e::RunResult b = backup("odd", db, "without_globals:yes");
    ASSERT_EQ(0, b.exit_status) << b.out << b.err;
    ASSERT_EQ(0, psql(db, "DELETE FROM t").exit_status);

    LogTail log(Cluster::log_path());
    const e2e::RunResult r = restore("odd");
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    const auto infos = log.messages("Info");
    EXPECT_TRUE(contains(infos, "Database '" + db + "' has been dropped")) << log.text();
    EXPECT_TRUE(contains(infos, "Database '" + db + "' has been created")) << log.text();
    EXPECT_EQ(describe(original), describe(dump_tables(db)));
    EXPECT_NE(0, Cluster::run_shell("test -e /tmp/tq_gp_rs_pwned").exit_status);
    EXPECT_FALSE(fs::exists("/tmp/tq_gp_rs_pwned"));
    drop_database(db);
}

// Unpacking without deployment: the master directory stays where gprestore
// expects it and every segment copy is back on its host; the database is
// not touched and drop_db is only warned about.
TEST_F(RestoreTest, WithoutDeploymentRestore)
{
    create_sample_database(db_);
    ASSERT_EQ(0, backup("nd", db_).exit_status);
    const std::string ts = timestamp_of("nd");
    ASSERT_EQ(0, psql(db_, "DELETE FROM archive.\"MixedCase\"").exit_status);
    const auto changed = dump_tables(db_);

    LogTail calls(Cluster::call_log_path());
    LogTail log(Cluster::log_path());
    const e2e::RunResult r = restore("nd", "last:true,without_deployment_restore:yes");
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_EQ((std::vector<std::string>{"The backup unpacking without deployment has been chosen, the flag "
                                        "'drop_db' wont be taken into account"}),
              log.messages("Warning"));
    EXPECT_TRUE(tool_calls(calls, "gprestore").empty());
    EXPECT_EQ(describe(changed), describe(dump_tables(db_)));
    const std::string date = ts.substr(0, 8);
    EXPECT_TRUE(fs::is_regular_file(restore_dir_out("nd", ts) + "/" + ts + "/gpbackup_" + ts + "_config.yaml"));
    for (const auto& entry : entries_of(restore_dir_out("nd", ts)))
        EXPECT_EQ(std::string::npos, entry.find("___tq___")) << entry;
    for (const auto& seg : {std::make_pair("sdw1", "gpseg0"), std::make_pair("sdw1", "gpseg1"),
                            std::make_pair("sdw2", "gpseg2"), std::make_pair("sdw2", "gpseg3")}) {
        const std::string dir = op_out(seg.first) + "/nd/" + seg.second + "/backups/" + date + "/" + ts;
        EXPECT_FALSE(files_below(dir).empty()) << dir;
    }
    for (const auto& entry : entries_of(op_out()))
        EXPECT_EQ(std::string::npos, entry.find(".snap_dir")) << entry;

    // And gprestore can then run from what was left.
    ASSERT_EQ(0, Cluster::run_gpadmin("dropdb " + db_).exit_status);
    const e2e::RunResult g =
        Cluster::run_gpadmin("gprestore --backup-dir " + op_in() + "/nd --timestamp " + ts + " --create-db");
    EXPECT_EQ(0, g.exit_status) << g.out << g.err;
}

// resize_cluster is refused, before the archiver runs, for a backup made by
// gpbackup older than 1.26; a newer one (2.0.0 too) gets --resize-cluster.
TEST_F(RestoreTest, ResizeClusterNeedsGpbackup126)
{
    create_sample_database(db_);
    {
        Knob old_version("gpbackup_version", "1.25.9");
        ASSERT_EQ(0, backup("old", db_).exit_status);
    }
    {
        Knob new_version("gpbackup_version", "2.0.0");
        ASSERT_EQ(0, backup("new", db_).exit_status);
    }
    {
        LogTail calls(Cluster::call_log_path());
        LogTail log(Cluster::log_path());
        const std::set<std::string> before = entries_of(op_out());
        const e2e::RunResult r = restore("old", "last:true,resize_cluster:yes");
        EXPECT_EQ(7, r.exit_status) << r.out << r.err;
        EXPECT_EQ((std::vector<std::string>{std::string(kBeforeSig) +
                                            ": flag 'resize_cluster' is set, but current version of utility "
                                            "'gpbackup' is '1.25.9' which does not support this feature"}),
                  log.messages("Error"));
        EXPECT_TRUE(tool_calls(calls, "tqfd").empty());
        EXPECT_TRUE(tool_calls(calls, "gprestore").empty());
        EXPECT_EQ(before, entries_of(op_out()));
        EXPECT_TRUE(database_exists(db_));
    }
    {
        LogTail calls(Cluster::call_log_path());
        const e2e::RunResult r = restore("new", "last:true,resize_cluster:yes,jobs:4");
        EXPECT_EQ(0, r.exit_status) << r.out << r.err;
        EXPECT_EQ(std::vector<std::string>{gprestore_args("new", timestamp_of("new"),
                                                          " --jobs 4 --resize-cluster --create-db")},
                  tool_calls(calls, "gprestore"));
    }
}

// Failures: each ends with 7 and the message that says why; the database is
// dropped only when gprestore is sure to find its master files; the -d
// directory keeps its other contents.
TEST_F(RestoreTest, FailuresEndWithSevenAndKeepTheOperationDirectory)
{
    create_sample_database(db_);
    const auto original = dump_tables(db_);
    ASSERT_EQ(0, backup("f", db_).exit_status);
    const std::string ts = timestamp_of("f");
    e2e::write_file(op_out() + "/other_task.file", "keep me");
    const std::string hosts_file = Cluster::info("state") + "/etc/hosts";
    const std::string hosts = e2e::read_file(hosts_file);

    struct Case {
        const char* name;
        const char* knob;
        const char* value;
        std::string params;
        std::string error;  // the first Error message, a prefix
        bool dropped;
    };
    const std::string segment_parent = op_in() + "/f/gpseg";
    const std::vector<Case> cases = {
        {"archiver", "tqfd_exit", "1", "last:true", "bool TqModuleUniversal::make_restore(const bool&): ", false},
        {"gprestore", "fail_gprestore", "3", "last:true",
         std::string(kDeploySig) + ": can't restore database: " + db_, true},
        {"master files", nullptr, nullptr, "last:true",
         std::string(kDeploySig) + ": the unpacked backup lacks a file that 'gprestore' needs: " + op_in() +
             "/f/gpseg-1/backups/" + ts.substr(0, 8) + "/" + ts + "/gpbackup_" + ts + "_config.yaml",
         false},
        {"segment host", nullptr, nullptr, "last:true",
         std::string(kAfterSig) + ": unable to create directory '" + segment_parent, false},
        {"meta file", nullptr, nullptr, "last:true",
         std::string(kBeforeSig) + ": unable to get backup metadata from the reference snapshot", false},
    };
    for (const auto& c : cases) {
        const std::string context = c.name;
        std::unique_ptr<Knob> knob;
        if (c.knob != nullptr)
            knob.reset(new Knob(c.knob, c.value));
        std::vector<std::string> args;
        std::string snapshot;
        if (context == "meta file") {
            // A meta file in place of a snapshot file gives no record.
            e2e::write_file(op_out() + "/f.meta", "key=media1/f\n");
            args = restore_args("f", c.params);
            args[3] = op_in() + "/f.meta";
        } else {
            snapshot = copy_snapshot("f");
            args = restore_args(snapshot, c.params);
        }
        if (context == "master files") {
            args.push_back("-f");
            args.push_back("sdw1___tq___gpseg0,sdw1___tq___gpseg1,sdw2___tq___gpseg2,sdw2___tq___gpseg3");
        }
        if (context == "segment host") {
            std::string moved = hosts;
            moved.replace(moved.find("127.0.10.12 sdw2"), 16, "127.0.10.99 sdw2");
            e2e::write_file(hosts_file, moved);
        }
        const std::set<std::string> before = [&] {
            auto e = entries_of(op_out());
            e.erase(snapshot + ".snap");
            return e;
        }();
        LogTail log(Cluster::log_path());
        LogTail calls(Cluster::call_log_path());
        const e2e::RunResult r = Cluster::run_program(args);
        if (context == "segment host")
            e2e::write_file(hosts_file, hosts);
        EXPECT_EQ(7, r.exit_status) << context << "\n" << r.out << r.err;
        const auto errors = log.messages("Error");
        EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                                [&](const std::string& e) { return e.rfind(c.error, 0) == 0; }))
            << context << "\n" << log.text();
        if (context == "segment host") {
            EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
                const std::string tail = "' on segment host: sdw2";
                return e.rfind(c.error, 0) == 0 && e.size() > tail.size() &&
                       e.compare(e.size() - tail.size(), tail.size(), tail) == 0;
            })) << log.text();
        }
        EXPECT_EQ(c.dropped, contains(log.messages("Info"), "Database '" + db_ + "' has been dropped")) << context;
        if (!c.dropped)
            EXPECT_EQ(describe(original), describe(dump_tables(db_))) << context;
        if (context != "gprestore")
            EXPECT_TRUE(tool_calls(calls, "gprestore").empty()) << context;
        // The -d directory keeps everything else; the restore directory and
        // the unpacked copies are gone from the master (the empty folders
        // above the restore directory may stay).
        std::set<std::string> left = entries_of(op_out());
        left.erase("f");
        std::set<std::string> expected = before;
        expected.erase("f");
        EXPECT_EQ(expected, left) << context;
        EXPECT_EQ("keep me", e2e::read_file(op_out() + "/other_task.file")) << context;
        EXPECT_FALSE(fs::exists(restore_dir_out("f", ts))) << context;
        EXPECT_TRUE(files_below(op_out() + "/f").empty()) << context;
        if (context == "gprestore") {
            for (const char* host : kSegmentHosts)
                EXPECT_TRUE(entries_of(op_out(host)).empty()) << context << " on " << host;
        }
        fs::remove(op_out() + "/f.meta");
        if (c.dropped)
            create_sample_database(db_);
    }
}

// SIGTERM at a random moment of a restore with last:true: exit 17, no
// descendant left running (a parent whose child was ended must not go on),
// this run's snapshot directory and restore directory removed, nothing of
// the backup on the segment hosts, the rest of the -d directory untouched.
// TQ_TERMINATION_ROUNDS sets the round count (stress mode).
TEST_F(RestoreTest, TerminationAtRandomMoment)
{
    create_sample_database(db_);
    ASSERT_EQ(0, backup("term", db_).exit_status);
    const std::string ts = timestamp_of("term");
    e2e::write_file(op_out() + "/other_task.file", "keep me");
    fs::create_directories(op_out() + "/other_task.dir/sub");
    Knob slow_tqfd("sleep_tqfd", "0.5");
    Knob slow_gprestore("sleep_gprestore", "0.5");
    std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> delay_ms(0, 8000);
    const int rounds = e2e::termination_rounds(6);
    e2e::TerminationTally tally;
    for (int round = 1; round <= rounds; ++round) {
        const std::string snapshot = copy_snapshot("term");
        const std::set<std::string> before = [&] {
            auto e = entries_of(op_out());
            e.erase(snapshot + ".snap");
            return e;
        }();
        e2e::Child child(Cluster::program_argv(restore_args(snapshot, "last:true")));
        // Before its handlers are in place a signal ends any program: the
        // random moment starts once the road has begun.
        ASSERT_TRUE(child.wait_for_output("MODULE PID:", 60s)) << child.result().out << child.result().err;
        const int delay = delay_ms(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        const std::string context = "round " + std::to_string(round) + " delay " + std::to_string(delay);
        const e2e::Termination t = e2e::terminate_and_watch(child, SIGTERM, 60s);
        ASSERT_TRUE(t.ended) << context;
        const e2e::RunResult r = child.result();
        const std::string running = e2e::describe_live(t.descendants) +
                                 e2e::describe_live(e2e::processes_mentioning(op_in() + "/term"));
        tally.add(t, r.exit_status, !running.empty());
        e2e::kill_all(t.descendants);
        if (r.exit_status == 0)
            continue;  // finished before the signal
        EXPECT_EQ(17, r.exit_status) << context << "\n" << r.out << r.err;
        EXPECT_EQ("", running) << context << ": left running";
        EXPECT_TRUE(e2e::processes_in_group(child.pid()).empty()) << context;
        std::set<std::string> left = entries_of(op_out());
        left.erase("term");  // the chain's backup directory, without files (below)
        // The daemon's copy of the snapshot file stays when the signal came
        // before it was unpacked; the run never removes it otherwise.
        left.erase(snapshot + ".snap");
        std::set<std::string> expected = before;
        expected.erase("term");
        EXPECT_EQ(expected, left) << context;
        EXPECT_EQ("keep me", e2e::read_file(op_out() + "/other_task.file")) << context;
        EXPECT_TRUE(fs::is_directory(op_out() + "/other_task.dir/sub")) << context;
        EXPECT_FALSE(fs::exists(restore_dir_out("term", ts))) << context;
        EXPECT_TRUE(files_below(op_out() + "/term").empty()) << context;
        for (const char* host : kSegmentHosts) {
            const auto files = files_below(op_out(host));
            EXPECT_TRUE(files.empty()) << context << " on " << host << ": " << (files.empty() ? "" : files.front());
        }
    }
    RecordProperty("terminated_rounds", tally.terminated);
    std::cout << "[ rounds   ] " << tally.summary("restore with last:true") << std::endl;
    EXPECT_GE(tally.terminated + tally.other, 1) << "every round finished before its signal";
}

// A parent that goes on after the termination ended its child must not
// outlive the program: gprestore, waiting on a child of its own, gets no CPU
// for a while (a loaded machine; here the test stops it) when SIGTERM comes.
// Exit 17, and nothing of the run keeps running.
TEST_F(RestoreTest, TerminationWhileGprestoreWaitsOnItsChild)
{
    create_sample_database(db_);
    ASSERT_EQ(0, backup("slow", db_).exit_status);
    e2e::Child child(Cluster::program_argv(restore_args(copy_snapshot("slow"), "last:true")));
    pid_t gprestore = 0;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (gprestore == 0 && std::chrono::steady_clock::now() < deadline) {
        for (const pid_t pid : e2e::descendants_of(child.pid())) {
            std::string cmdline = e2e::read_file("/proc/" + std::to_string(pid) + "/cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (cmdline.find("python") != std::string::npos && cmdline.find("gprestore --") != std::string::npos &&
                !e2e::children_of(pid).empty()) {
                gprestore = pid;
                break;
            }
        }
        if (gprestore == 0 && child.wait_for(std::chrono::milliseconds(2)))
            break;
    }
    ASSERT_NE(0, gprestore) << "gprestore never waited on a child\n" << child.result().out << child.result().err;
    kill(gprestore, SIGSTOP);
    const e2e::Termination t = e2e::terminate_and_watch(child, SIGTERM, 60s);
    ASSERT_TRUE(t.ended);
    const std::string left = e2e::describe_live(t.descendants);
    e2e::kill_all(t.descendants);
    EXPECT_EQ(17, child.result().exit_status) << child.result().out << child.result().err;
    EXPECT_EQ("", left) << "left running";
    EXPECT_FALSE(e2e::process_exists(gprestore));
}

} // namespace
