// The Greenplum restore road end to end: backups made by the installed
// program, restored by it as the client daemon runs it (one run per archive,
// "last:true" on the final one), the databases compared row for row, and
// what is left on every host checked afterwards.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/json.hpp>

#include "cluster_support.h"
#include "forged_record.h"
#include "operation_dir_test.h"

namespace {

namespace fs = boost::filesystem;
using e2e::Cluster;
using e2e::Knob;
using e2e::LogTail;
using e2e::any_starts_with;
using e2e::contains;
using e2e::entries_of;
using e2e::expect_secret_untouched;
using e2e::split_lines;
using e2e::tool_calls;
using e2e::write_secret;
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

// Where every sequence of a database stands: its name and last value (empty
// before its first nextval), one line each, sorted.
std::string sequence_positions(const std::string& db)
{
    const e2e::RunResult r = Cluster::run_gpadmin(
        "psql -X -tA -d " + e2e::sh_quote(db) +
        " -c \"SELECT format('%I.%I', schemaname, sequencename) || ' ' || coalesce(last_value::text, '') "
        "FROM pg_sequences ORDER BY 1\"");
    return r.exit_status == 0 ? r.out : "(psql failed: " + r.out + r.err + ")";
}

std::string describe(const std::map<std::string, std::string>& tables)
{
    std::string out;
    for (const auto& t : tables)
        out += "== " + t.first + "\n" + t.second;
    return out;
}

// Schemas, relations and view texts of a database, so that two states
// compare object for object (a database may hold no table at all).
std::string dump_objects(const std::string& db)
{
    const e2e::RunResult r = Cluster::run_gpadmin(
        "psql -X -tA -d " + e2e::sh_quote(db) +
        " -c \"SELECT 'schema ' || nspname FROM pg_namespace WHERE nspname NOT LIKE 'pg\\_%' AND nspname <> "
        "'information_schema' UNION ALL SELECT format('%s %s.%s %s', c.relkind, n.nspname, c.relname, "
        "coalesce(pg_get_viewdef(c.oid), '')) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
        "WHERE n.nspname NOT IN ('pg_catalog', 'information_schema') AND n.nspname NOT LIKE 'pg\\_toast%' "
        "ORDER BY 1\"");
    return r.exit_status == 0 ? r.out : "(psql failed: " + r.out + r.err + ")";
}

class RestoreTest : public e2e::OperationDirTest {
protected:
    RestoreTest() : OperationDirTest("gprs_") {}

    void SetUp() override
    {
        db_ = std::string("gprs_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        OperationDirTest::SetUp();
    }

    void TearDown() override
    {
        OperationDirTest::TearDown();
        drop_database(db_);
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

    // The operation directory's entries but the snapshot file a restore
    // consumes.
    std::set<std::string> entries_but_snapshot(const std::string& snapshot) const
    {
        auto e = entries_of(op_out());
        e.erase(snapshot + ".snap");
        return e;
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

    std::string timestamp_of(const std::string& name) const { return Cluster::archived_timestamp(name); }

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
    // Sequences with a position: a serial column's, advanced, and one of a
    // quoted name set by hand.
    ASSERT_EQ(0, psql(db_, "SELECT nextval('archive.events_id_seq') FROM generate_series(1, 5);"
                           "CREATE SEQUENCE \"Sales\".\"Ticket No\";"
                           "SELECT setval('\"Sales\".\"Ticket No\"', 41)")
                     .exit_status);
    const auto original = dump_tables(db_);
    ASSERT_GE(original.size(), 4u);
    ASSERT_EQ(1u, original.count("\"Sales\".\"Odd \"\"Name\"\"\""));
    const std::string positions = sequence_positions(db_);
    ASSERT_NE(std::string::npos, positions.find("\"Sales\".\"Ticket No\" 41\n")) << positions;

    const e2e::RunResult b = backup("rt", db_);
    ASSERT_EQ(0, b.exit_status) << b.out << b.err;
    const std::string ts = timestamp_of("rt");
    ASSERT_FALSE(ts.empty());

    ASSERT_EQ(0, psql(db_, "UPDATE \"Sales\".\"Odd \"\"Name\"\"\" SET v = 'changed';"
                           "DELETE FROM archive.\"MixedCase\";"
                           "DROP TABLE \"Sales\".\"Order Items\";"
                           "SELECT nextval('archive.events_id_seq'), nextval('\"Sales\".\"Ticket No\"')")
                     .exit_status);
    ASSERT_NE(original, dump_tables(db_));
    ASSERT_NE(positions, sequence_positions(db_));

    LogTail calls(Cluster::call_log_path());
    LogTail log(Cluster::log_path());
    LogTail remote(Cluster::remote_log_path());
    const std::string snapshot = copy_snapshot("rt");
    const std::set<std::string> before = entries_but_snapshot(snapshot);
    const e2e::RunResult r = Cluster::run_program(restore_args(snapshot, "last:true"));
    ASSERT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_EQ(describe(original), describe(dump_tables(db_)));
    EXPECT_EQ(positions, sequence_positions(db_));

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
    ASSERT_EQ(0, psql(db_, "CREATE SEQUENCE public.tickets; SELECT setval('public.tickets', 7)").exit_status);
    ASSERT_EQ(0, backup("c1", db_).exit_status);
    keep("c1");
    ASSERT_EQ(0, psql(db_, "INSERT INTO archive.events(id, happened) VALUES (1001, '2026-01-01');"
                           "UPDATE \"Sales\".\"Order Items\" SET \"Note\" = \"Note\" || ' (2)';"
                           "SELECT nextval('public.tickets'), nextval('archive.events_id_seq')")
                     .exit_status);
    const e2e::RunResult b2 = backup("c2", db_, "", "c1");
    ASSERT_EQ(0, b2.exit_status) << b2.out << b2.err;
    put_back("c1");
    keep("c2");
    ASSERT_EQ(0, psql(db_, "INSERT INTO archive.events(id, happened) VALUES (1002, '2026-01-02');"
                           "DELETE FROM archive.\"MixedCase\";"
                           "SELECT nextval('public.tickets') FROM generate_series(1, 3)")
                     .exit_status);
    const e2e::RunResult b3 = backup("c3", db_, "", "c2");
    ASSERT_EQ(0, b3.exit_status) << b3.out << b3.err;
    put_back("c2");
    const auto at_last_backup = dump_tables(db_);
    const std::string positions = sequence_positions(db_);
    ASSERT_NE(std::string::npos, positions.find("public.tickets 11\n")) << positions;
    const std::string ts3 = timestamp_of("c3");

    ASSERT_EQ(0, psql(db_, "DELETE FROM archive.events; SELECT nextval('public.tickets')").exit_status);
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
    EXPECT_EQ(positions, sequence_positions(db_));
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
            EXPECT_FALSE(Cluster::database_exists(db_)) << context;
        } else {
            const auto now = dump_tables(db_);
            EXPECT_EQ(c.rows, now.count("public.t") ? now.at("public.t") : "(no table t)") << context;
        }
        if (std::string(c.backup) == "filt") {
            EXPECT_EQ(0u, dump_tables(db_).count("public.u")) << context;
        }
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
        EXPECT_TRUE(Cluster::database_exists(db_));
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
        // A host the backup directory cannot be checked on stops the road
        // before anything is made or unpacked.
        {"unreachable segment host", nullptr, nullptr, "last:true",
         std::string(kBeforeSig) + ": the backup directory '" + op_in() + "/f' on segment host sdw2 could not be "
                                   "checked",
         false},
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
            // Folders of the backup's layout that gpadmin may not write into.
            fs::create_directories(op_out("sdw2") + "/f/gpseg2/backups");
        }
        if (context == "unreachable segment host") {
            std::string moved = hosts;
            moved.replace(moved.find("127.0.10.12 sdw2"), 16, "127.0.10.99 sdw2");
            e2e::write_file(hosts_file, moved);
        }
        const std::set<std::string> before = entries_but_snapshot(snapshot);
        LogTail log(Cluster::log_path());
        LogTail calls(Cluster::call_log_path());
        const e2e::RunResult r = Cluster::run_program(args);
        if (context == "unreachable segment host")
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
        if (!c.dropped) {
            EXPECT_EQ(describe(original), describe(dump_tables(db_))) << context;
        }
        if (context != "gprestore") {
            EXPECT_TRUE(tool_calls(calls, "gprestore").empty()) << context;
        }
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
        if (context == "gprestore" || context == "unreachable segment host") {
            for (const char* host : kSegmentHosts)
                EXPECT_TRUE(entries_of(op_out(host)).empty()) << context << " on " << host;
        }
        if (context == "unreachable segment host") {
            EXPECT_TRUE(tool_calls(calls, "tqfd").empty()) << context;
        }
        if (context == "segment host") {
            for (const char* host : kSegmentHosts)
                fs::remove_all(op_out(host) + "/f");
        }
        fs::remove(op_out() + "/f.meta");
        if (c.dropped)
            create_sample_database(db_);
    }
}

// A restore left the folders it made on the way to the backup directory (an
// empty gpadmin-owned -d on a segment host that lacked it, the backup
// directory's parent on the master), whether it ended with gprestore, on a
// failed push or on a failed gprestore; and after a failed gprestore it
// removed the backup directory twice on each host and announced the second
// removal of a folder already gone. What was there before the run stays.
TEST_F(RestoreTest, FoldersMadeOnTheWayGoWithTheRun)
{
    create_sample_database(db_);
    // A backup whose backup directory's parent the master lacks at restore
    // time: the client daemon hands its snapshot file back in -d.
    const std::vector<std::string> made_with{"-1", "-b", db_, "-d", op_in() + "/deep", "-n", "mk",
                                             "-m", "media1", "-T", "7"};
    fs::create_directories(op_out() + "/deep");
    const e2e::RunResult b = Cluster::run_program(made_with);
    ASSERT_EQ(0, b.exit_status) << b.out << b.err;
    fs::rename(op_out() + "/deep/mk.snap", op_out() + "/mk.snap");
    fs::remove_all(op_out() + "/deep");
    const std::string backup_dir = op_in() + "/deep/mk";

    struct Case {
        const char* name;
        const char* knob;
        const char* value;
        const char* params;
        int status;
        bool there_before;  // the -d directory on sdw1, holding a file of its own
    };
    const std::vector<Case> cases = {
        {"restored", nullptr, nullptr, "last:true", 0, false},
        {"failed push", "fail_rsync_receive", "1", "", 7, false},
        {"failed gprestore", "fail_gprestore", "3", "last:true", 7, false},
        {"restored, -d there before", nullptr, nullptr, "last:true", 0, true},
    };
    for (const auto& c : cases) {
        const std::string context = c.name;
        for (const char* host : kSegmentHosts)
            fs::remove_all(op_out(host));
        if (c.there_before) {
            fs::create_directories(op_out("sdw1") + "/deep");
            e2e::write_file(op_out("sdw1") + "/deep/other_task.file", "keep me");
            ASSERT_EQ(0, e2e::run({"/bin/chown", "-R", "gpadmin:gpadmin", op_out("sdw1")}).exit_status);
        }
        std::unique_ptr<Knob> knob;
        if (c.knob != nullptr)
            knob.reset(new Knob(c.knob, c.value));
        LogTail log(Cluster::log_path());
        LogTail remote(Cluster::remote_log_path());
        const e2e::RunResult r = restore("mk", c.params);
        knob.reset();
        EXPECT_EQ(c.status, r.exit_status) << context << "\n" << r.out << r.err;
        EXPECT_FALSE(fs::exists(op_out() + "/deep")) << context;
        for (const char* host : kSegmentHosts) {
            if (c.there_before && std::string(host) == "sdw1") {
                EXPECT_EQ("keep me", e2e::read_file(op_out(host) + "/deep/other_task.file")) << context;
                EXPECT_FALSE(fs::exists(op_out(host) + "/deep/mk")) << context;
            } else {
                EXPECT_FALSE(fs::exists(op_out(host))) << context << " on " << host;
            }
        }
        if (context == "failed gprestore") {
            std::size_t announced = 0;
            for (const auto& m : log.messages("Info"))
                announced += m.find("'" + backup_dir + "'") != std::string::npos ? 1 : 0;
            EXPECT_EQ(1u, announced) << log.text();
            for (const char* host : kSegmentHosts) {
                std::size_t removals = 0;
                for (const auto& line : remote.lines())
                    removals += line == std::string(host) + "\trm -rf " + backup_dir ? 1 : 0;
                EXPECT_EQ(1u, removals) << host << "\n" << remote.text();
            }
        }
    }
}

// Two roads on one database at once damage it: a restore takes, once it has
// read its record, the lock a backup of that database takes. A second restore
// of it (under another record id) and a backup of it are refused with 2 while
// the first runs, and a restore is refused while a backup runs; the refused
// road changes nothing and leaves nothing.
TEST_F(RestoreTest, TwoRoadsOnOneDatabaseAtOnce)
{
    create_sample_database(db_);
    const auto original = dump_tables(db_);
    ASSERT_EQ(0, backup("two", db_).exit_status);
    ASSERT_EQ(0, psql(db_, "DELETE FROM archive.\"MixedCase\"").exit_status);
    const auto changed = dump_tables(db_);
    ASSERT_NE(original, changed);
    const std::string busy = "resource \"" + db_ + "\" is busy by another process!";
    const auto wait_for_call = [](const LogTail& calls, const std::string& tool, const std::string& mark) {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (tool_calls(calls, tool, mark).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        return !tool_calls(calls, tool, mark).empty();
    };
    // What a refused restore must leave: the -d directory as it was, with
    // the snapshot file it was given for the client daemon's retry.
    const auto expect_refused_restore_left_nothing = [&](const std::string& snapshot, const std::string& context) {
        EXPECT_TRUE(fs::is_regular_file(op_out() + "/" + snapshot + ".snap")) << context << ": consumed";
        for (const auto& entry : entries_of(op_out()))
            EXPECT_TRUE(entry.rfind(snapshot, 0) != 0 || entry == snapshot + ".snap") << context << ": left " << entry;
    };

    {
        // A second restore of the same archive under another record id,
        // while the first one's archiver runs.
        std::optional<Knob> hold;
        hold.emplace("hold_tqfd", op_in());
        LogTail calls(Cluster::call_log_path());
        e2e::Child first(Cluster::program_argv(restore_args(copy_snapshot("two"), "last:true")));
        ASSERT_TRUE(wait_for_call(calls, "tqfd", op_in()));
        const std::string second_copy = copy_snapshot("two");
        std::vector<std::string> second_args = restore_args(second_copy, "last:true");
        second_args[1] = "9002";
        LogTail log(Cluster::log_path());
        const e2e::RunResult second = Cluster::run_program(second_args);
        EXPECT_EQ(2, second.exit_status) << second.out << second.err;
        EXPECT_TRUE(contains(log.messages("Error"), busy)) << log.text();
        EXPECT_EQ(1u, tool_calls(calls, "tqfd", op_in()).size()) << "the second restore ran the archiver";
        expect_refused_restore_left_nothing(second_copy, "second restore");
        hold.reset();
        ASSERT_TRUE(first.wait_for(120s));
        EXPECT_EQ(0, first.result().exit_status) << first.result().out << first.result().err;
        EXPECT_EQ(1u, tool_calls(calls, "gprestore").size());
        EXPECT_EQ(describe(original), describe(dump_tables(db_)));
    }
    ASSERT_EQ(0, psql(db_, "DELETE FROM archive.\"MixedCase\"").exit_status);
    {
        // A restore while a backup of the database runs.
        std::optional<Knob> hold;
        hold.emplace("hold_gpbackup", op_in());
        LogTail calls(Cluster::call_log_path());
        std::vector<std::string> backup_args{"-1", "-b", db_, "-d", op_in(), "-n", "during", "-m", "media1", "-T", "7"};
        e2e::Child running(Cluster::program_argv(backup_args));
        ASSERT_TRUE(wait_for_call(calls, "gpbackup", op_in()));
        const std::string snapshot = copy_snapshot("two");
        LogTail log(Cluster::log_path());
        const e2e::RunResult refused = Cluster::run_program(restore_args(snapshot, "last:true"));
        EXPECT_EQ(2, refused.exit_status) << refused.out << refused.err;
        EXPECT_TRUE(contains(log.messages("Error"), busy)) << log.text();
        EXPECT_TRUE(tool_calls(calls, "tqfd", op_in()).empty());
        EXPECT_FALSE(contains(log.messages("Info"), "Database '" + db_ + "' has been dropped"));
        expect_refused_restore_left_nothing(snapshot, "restore during a backup");
        hold.reset();
        ASSERT_TRUE(running.wait_for(120s));
        EXPECT_EQ(0, running.result().exit_status) << running.result().out << running.result().err;
        EXPECT_EQ(describe(changed), describe(dump_tables(db_)));
        fs::remove(op_out() + "/during.snap");
    }
    {
        // A backup while a restore of the database runs.
        std::optional<Knob> hold;
        hold.emplace("hold_gprestore", op_in());
        LogTail calls(Cluster::call_log_path());
        e2e::Child restoring(Cluster::program_argv(restore_args(copy_snapshot("two"), "last:true")));
        ASSERT_TRUE(wait_for_call(calls, "gprestore", ""));
        LogTail log(Cluster::log_path());
        const e2e::RunResult refused = backup("refused", db_);
        EXPECT_EQ(2, refused.exit_status) << refused.out << refused.err;
        EXPECT_TRUE(contains(log.messages("Error"), busy)) << log.text();
        EXPECT_TRUE(tool_calls(calls, "gpbackup").empty());
        hold.reset();
        ASSERT_TRUE(restoring.wait_for(120s));
        EXPECT_EQ(0, restoring.result().exit_status) << restoring.result().out << restoring.result().err;
        EXPECT_EQ(describe(original), describe(dump_tables(db_)));
        for (const auto& entry : entries_of(op_out()))
            EXPECT_EQ(std::string::npos, entry.find("refused")) << entry;
    }
    for (const char* host : kSegmentHosts)
        EXPECT_TRUE(entries_of(op_out(host)).empty()) << host;
}

// A snapshot file that unpacks without a meta file ends the restore with 2
// and must not leave the folder it was unpacked into.
TEST_F(RestoreTest, UnusableSnapshotFileLeavesNothing)
{
    const std::string unpacked = op_out() + "/unpacked";
    fs::create_directories(unpacked);
    e2e::write_file(unpacked + "/greenplum.snap", "not a record");
    ASSERT_TRUE(e2e::pack_snapshot_folder(unpacked, op_out() + "/nometa.snap"));
    fs::remove_all(unpacked);
    e2e::write_file(op_out() + "/other_task.file", "keep me");
    LogTail calls(Cluster::call_log_path());
    LogTail log(Cluster::log_path());
    const e2e::RunResult r = Cluster::run_program(restore_args("nometa", "last:true"));
    EXPECT_EQ(2, r.exit_status) << r.out << r.err;
    EXPECT_TRUE(contains(log.messages("Error"), "Unable to unpack snapshot file: \"" + op_in() + "/nometa.snap\"."))
        << log.text();
    EXPECT_TRUE(tool_calls(calls, "tqfd", op_in()).empty());
    EXPECT_EQ((std::set<std::string>{"other_task.file"}), entries_of(op_out()));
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
        const std::set<std::string> before = entries_but_snapshot(snapshot);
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
            const std::string cmdline = e2e::command_line_of(pid);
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
    EXPECT_FALSE(e2e::process_alive(gprestore));
}

// A segment whose backup directory is empty (a database without tables, an
// incremental backup in which nothing changed) must still be archived as
// <copy>/<timestamp>, or every restore of it fails pushing the copy back.
TEST_F(RestoreTest, EmptySegmentDirectoriesRestore)
{
    // A database without a table: schemas and a view only.
    drop_database(db_);
    ASSERT_EQ(0, Cluster::run_gpadmin("createdb " + db_).exit_status);
    ASSERT_EQ(0, psql(db_, "CREATE SCHEMA s1; CREATE VIEW s1.v AS SELECT 1 AS one; CREATE SCHEMA s2").exit_status);
    const std::string objects = dump_objects(db_);
    ASSERT_NE(std::string::npos, objects.find("v s1.v")) << objects;
    ASSERT_EQ(0, backup("empty", db_).exit_status);
    const std::string ts = timestamp_of("empty");
    ASSERT_FALSE(ts.empty());
    // Every segment copy in the archive holds the segment's <timestamp> folder.
    const std::string media = Cluster::info("media") + "/media1/empty";
    const boost::json::value index = boost::json::parse(e2e::read_file(media + "/index.json"));
    int copies = 0;
    for (const auto& entry : index.at("entries").as_array()) {
        const std::string name = boost::json::value_to<std::string>(entry.at("name"));
        if (name.find("___tq___") == std::string::npos)
            continue;
        ++copies;
        const std::string tar = media + "/" + boost::json::value_to<std::string>(entry.at("tar"));
        const std::string listing = e2e::run({"/usr/bin/tar", "tf", tar}).out;
        EXPECT_NE(std::string::npos, listing.find(ts + "/")) << name << ":\n" << listing;
    }
    EXPECT_EQ(4, copies);
    ASSERT_EQ(0, psql(db_, "DROP SCHEMA s1 CASCADE").exit_status);
    {
        LogTail log(Cluster::log_path());
        const std::string snapshot = copy_snapshot("empty");
        const std::set<std::string> before = entries_but_snapshot(snapshot);
        const e2e::RunResult r = Cluster::run_program(restore_args(snapshot, "last:true"));
        EXPECT_EQ(0, r.exit_status) << r.out << r.err << log.text();
        EXPECT_TRUE(log.messages("Error").empty()) << log.text();
        EXPECT_EQ(objects, dump_objects(db_));
        expect_nothing_left("empty", before, "database without tables");
    }

    // A chain whose incremental backup changed nothing, restored one run per
    // archive as the client daemon does.
    create_sample_database(db_);
    ASSERT_EQ(0, backup("u1", db_).exit_status);
    fs::copy_file(op_out() + "/u1.snap", op_out() + "/u1.keep");
    const e2e::RunResult b2 = backup("u2", db_, "", "u1");
    ASSERT_EQ(0, b2.exit_status) << b2.out << b2.err;
    fs::rename(op_out() + "/u1.keep", op_out() + "/u1.snap");
    const auto tables = dump_tables(db_);
    const std::string sample_objects = dump_objects(db_);
    ASSERT_EQ(0, psql(db_, "DELETE FROM archive.events; DROP TABLE \"Sales\".\"Order Items\"").exit_status);
    ASSERT_NE(tables, dump_tables(db_));

    const std::set<std::string> before = entries_of(op_out());
    LogTail log(Cluster::log_path());
    const e2e::RunResult r1 = restore("u1", "");
    ASSERT_EQ(0, r1.exit_status) << r1.out << r1.err << log.text();
    const e2e::RunResult r2 = restore("u2");
    EXPECT_EQ(0, r2.exit_status) << r2.out << r2.err << log.text();
    EXPECT_TRUE(log.messages("Error").empty()) << log.text();
    EXPECT_EQ(describe(tables), describe(dump_tables(db_)));
    EXPECT_EQ(sample_objects, dump_objects(db_));
    expect_nothing_left("u1", before, "unchanged incremental");
}

// A restore filter that names a table or schema the backup does not hold is
// refused before anything is dropped (gprestore would refuse it only after
// drop_db had dropped the database); one that names what the backup holds
// still drops and recreates the database as drop_db asks.
TEST_F(RestoreTest, RestoreFiltersNamingWhatTheBackupLacks)
{
    create_sample_database(db_);
    e2e::write_file(op_out() + "/only_archive", "archive\n");
    e2e::run({"chmod", "644", op_out() + "/only_archive"});
    ASSERT_EQ(0, backup("part", db_, "include_schema_file:" + op_in() + "/only_archive").exit_status);
    ASSERT_EQ(0, backup("whole", db_).exit_status);
    // Objects made after the backups: the live database has them, no backup does.
    ASSERT_EQ(0, psql(db_, "CREATE SCHEMA later; CREATE TABLE later.t(x int); CREATE TABLE public.newer(x int)")
                     .exit_status);
    const auto live = dump_tables(db_);
    const std::string live_objects = dump_objects(db_);

    struct Case {
        const char* name;
        const char* backup;
        const char* key;
        std::string lines;
        std::string error;  // empty: the restore runs
    };
    const std::string sig = std::string(kDeploySig) + ": ";
    const std::vector<Case> cases = {
        {"table outside the filtered backup", "part", "include_table_file", "archive.events\npublic.orders\n",
         sig + "the backup does not hold the table 'public.orders' named at line 2 of '" + op_in() +
             "/filter' (include_table_file)"},
        {"table made after the backup", "whole", "include_table_file", "public.newer\n",
         sig + "the backup does not hold the table 'public.newer' named at line 1 of '" + op_in() +
             "/filter' (include_table_file)"},
        {"quoted table made after the backup", "whole", "include_table_file",
         "\"Sales\".\"Order Items\"\n\"later\".\"t\"\n",
         sig + "the backup does not hold the table 'later.t' named at line 2 of '" + op_in() +
             "/filter' (include_table_file)"},
        {"schema outside the filtered backup", "part", "include_schema_file", "\"Sales\"\n",
         sig + "the backup does not hold the schema 'Sales' named at line 1 of '" + op_in() +
             "/filter' (include_schema_file)"},
        {"schema made after the backup", "whole", "include_schema_file", "public\nlater\n",
         sig + "the backup does not hold the schema 'later' named at line 2 of '" + op_in() +
             "/filter' (include_schema_file)"},
        // A line of gpadmin's file is quoted by its first 200 bytes.
        {"table of a 4,000-byte name", "whole", "include_table_file", "public." + std::string(3993, 'n') + "\n",
         sig + "the backup does not hold the table 'public." + std::string(193, 'n') + "'... named at line 1 of '" +
             op_in() + "/filter' (include_table_file)"},
        {"what the backup holds", "part", "include_table_file", "archive.events\narchive.\"MixedCase\"\n", ""},
    };
    for (const auto& c : cases) {
        const std::string context = c.name;
        e2e::write_file(op_out() + "/filter", c.lines);
        e2e::run({"chmod", "644", op_out() + "/filter"});
        LogTail log(Cluster::log_path());
        LogTail calls(Cluster::call_log_path());
        const e2e::RunResult r = restore(c.backup, std::string("last:true,") + c.key + ":" + op_in() + "/filter");
        if (c.error.empty()) {
            EXPECT_EQ(0, r.exit_status) << context << "\n" << r.out << r.err << log.text();
            EXPECT_TRUE(contains(log.messages("Info"), "Database '" + db_ + "' has been dropped")) << context;
            const auto now = dump_tables(db_);
            EXPECT_EQ(live.at("archive.events"), now.at("archive.events")) << context;
            EXPECT_EQ(0u, now.count("public.orders")) << context;
            continue;
        }
        EXPECT_EQ(7, r.exit_status) << context << "\n" << r.out << r.err;
        EXPECT_TRUE(contains(log.messages("Error"), c.error)) << context << "\n" << log.text().substr(0, 8000);
        for (const auto& line : e2e::split_lines(log.text() + r.out + r.err))
            EXPECT_LT(line.size(), 1000u) << context << ": " << line.substr(0, 200);
        EXPECT_FALSE(contains(log.messages("Info"), "Database '" + db_ + "' has been dropped")) << context;
        EXPECT_TRUE(tool_calls(calls, "gprestore").empty()) << context;
        EXPECT_EQ(describe(live), describe(dump_tables(db_))) << context;
        EXPECT_EQ(live_objects, dump_objects(db_)) << context;
        for (const char* host : kSegmentHosts)
            EXPECT_TRUE(entries_of(op_out(host)).empty()) << context << " on " << host;
    }
}

// Guards against a record's database name that the cluster's tools would
// read as an option (or that ends their command line) reaching dropdb,
// createdb or gprestore: the record is refused before anything is changed.
TEST_F(RestoreTest, RecordWithAnUnusableDatabaseNameIsRefused)
{
    create_sample_database(db_);
    const e2e::RunResult b = backup("dbn", db_);
    ASSERT_EQ(0, b.exit_status) << b.out << b.err;
    const auto rows = dump_tables(db_);
    const std::string unpacked = op_out() + "/unpacked";
    ASSERT_TRUE(e2e::unpack_snapshot(op_out() + "/dbn.snap", unpacked));
    const std::string record = e2e::read_file(unpacked + "/greenplum.snap");
    const std::string stored = " " + e2e::archived(db_) + " ";
    ASSERT_NE(std::string::npos, record.find(stored)) << record;
    for (const std::string& name : {std::string("--if-exists"), std::string("-h/tmp"), db_ + "\nx"}) {
        std::string forged = record;
        forged.replace(forged.find(stored), stored.size(), " " + e2e::archived(name) + " ");
        e2e::write_file(unpacked + "/greenplum.snap", forged);
        ASSERT_TRUE(e2e::pack_snapshot_folder(unpacked, op_out() + "/forged.snap"));
        const std::set<std::string> before = entries_but_snapshot("forged");
        LogTail log(Cluster::log_path());
        LogTail calls(Cluster::call_log_path());
        const e2e::RunResult r = Cluster::run_program(restore_args("forged", "last:true"));
        EXPECT_EQ(7, r.exit_status) << name << "\n" << r.out << r.err;
        EXPECT_TRUE(any_starts_with(log.messages("Error"),
                                    std::string(kBeforeSig) +
                                        ": the reference snapshot holds an unusable record: the database name "
                                        "can't be used: '"))
            << name << "\n" << log.text();
        for (const char* tool : {"tqfd", "gprestore"})
            EXPECT_TRUE(tool_calls(calls, tool).empty()) << name << ": " << tool;
        EXPECT_EQ(std::string::npos, log.text().find("dropdb")) << name << "\n" << log.text();
        EXPECT_EQ(describe(rows), describe(dump_tables(db_))) << name;
        EXPECT_EQ(before, entries_of(op_out())) << name;
    }
}

// A well-formed record whose backup directory is a folder this program did
// not make (the victim, with a sentinel on every host) must not get it
// chowned, its database dropped or the folder removed anywhere.
TEST_F(RestoreTest, ForeignBackupDirectoryIsRefused)
{
    const std::string victim_db = db_ + "_victim";
    drop_database(victim_db);
    ASSERT_EQ(0, Cluster::run_gpadmin("createdb " + victim_db).exit_status);
    ASSERT_EQ(0, psql(victim_db, "CREATE TABLE keep(x int); INSERT INTO keep VALUES (1)").exit_status);
    const auto victim_rows = dump_tables(victim_db);
    for (const char* host : {"mdw", "sdw1", "sdw2"}) {
        fs::create_directories(op_out(host) + "/victim/gpseg0");
        e2e::write_file(op_out(host) + "/victim/sentinel", host);
    }
    const std::string victim = op_in() + "/victim";
    const std::string sig = std::string(kBeforeSig) + ": the backup directory '" + victim + "' on ";
    e2e::ForgedRecord record;
    record.dbname = victim_db;
    record.backup_dir = victim;

    LogTail log(Cluster::log_path());
    LogTail calls(Cluster::call_log_path());
    LogTail remote(Cluster::remote_log_path());
    ASSERT_TRUE(e2e::pack_snapshot(op_out(), "forged", e2e::record_text(record), record.timestamp));
    const std::set<std::string> before = entries_but_snapshot("forged");
    const e2e::RunResult r = Cluster::run_program(restore_args("forged", "last:true"));
    EXPECT_EQ(7, r.exit_status) << r.out << r.err;
    EXPECT_TRUE(contains(log.messages("Error"),
                         sig + "the master host is not a backup of this program: it holds 'sentinel'"))
        << log.text();
    EXPECT_TRUE(tool_calls(calls, "tqfd").empty());
    EXPECT_TRUE(tool_calls(calls, "gprestore").empty());
    EXPECT_EQ(describe(victim_rows), describe(dump_tables(victim_db)));
    for (const auto& line : remote.lines()) {
        EXPECT_EQ(std::string::npos, line.find("rm ")) << line;
        EXPECT_EQ(std::string::npos, line.find("chown")) << line;
    }
    for (const char* host : {"mdw", "sdw1", "sdw2"}) {
        EXPECT_EQ(host, e2e::read_file(op_out(host) + "/victim/sentinel")) << host;
        struct stat st {};
        ASSERT_EQ(0, ::stat((op_out(host) + "/victim").c_str(), &st)) << host;
        EXPECT_EQ(0u, st.st_uid) << host << ": chowned";
        ASSERT_EQ(0, ::stat((op_out(host) + "/victim/sentinel").c_str(), &st)) << host;
        EXPECT_EQ(0u, st.st_uid) << host << ": chowned";
    }
    EXPECT_EQ(before, entries_of(op_out()));

    // The same record with a master folder that holds only the layout of a
    // backup: the segment hosts' folders are checked too.
    fs::remove(op_out() + "/victim/sentinel");
    ASSERT_TRUE(e2e::pack_snapshot(op_out(), "forged2", e2e::record_text(record), record.timestamp));
    LogTail log2(Cluster::log_path());
    const e2e::RunResult r2 = Cluster::run_program(restore_args("forged2", "last:true"));
    EXPECT_EQ(7, r2.exit_status) << r2.out << r2.err;
    EXPECT_TRUE(contains(log2.messages("Error"),
                         sig + "segment host sdw1 is not a backup of this program: it holds 'sentinel'"))
        << log2.text();
    EXPECT_EQ(describe(victim_rows), describe(dump_tables(victim_db)));
    for (const char* host : {"sdw1", "sdw2"})
        EXPECT_EQ(host, e2e::read_file(op_out(host) + "/victim/sentinel")) << host;
    EXPECT_TRUE(fs::is_directory(op_out() + "/victim/gpseg0"));
    EXPECT_FALSE(fs::exists(op_out() + "/victim/gpseg-1")) << "the restore directory was made";
    struct stat st {};
    ASSERT_EQ(0, ::stat((op_out() + "/victim").c_str(), &st));
    EXPECT_EQ(0u, st.st_uid) << "chowned on the master";
    drop_database(victim_db);
}

// A greenplum.snap of a newer format, or whose counts and lengths the file
// cannot hold, is refused with the reader's message before anything is made:
// exit 7, no archiver run, no folder made, the database untouched, and no
// memory taken for the forged sizes.
TEST_F(RestoreTest, RecordIsReadDefensively)
{
    create_sample_database(db_);
    ASSERT_EQ(0, backup("rd", db_).exit_status);
    const std::string ts = timestamp_of("rd");
    const auto original = dump_tables(db_);
    const std::string unpacked = op_out() + "/rd.unpacked";
    ASSERT_TRUE(e2e::unpack_snapshot(op_out() + "/rd.snap", unpacked));
    const std::string record = e2e::read_file(unpacked + "/greenplum.snap");
    ASSERT_EQ(0u, record.rfind("22 serialization::archive 19 0 1 ", 0)) << record;
    const std::string segments = " 0 0 2 0 0 0 4 sdw1 ";
    ASSERT_NE(std::string::npos, record.find(segments)) << record;
    ASSERT_NE(std::string::npos, record.find(" 4 sdw2 ")) << record;
    const std::string db_token = e2e::archived(db_);
    ASSERT_NE(std::string::npos, record.find(db_token)) << record;

    const std::string reader = "int TqModuleGreenPlum::fill_backup_metadata(): std exception:";
    struct Case {
        const char* name;
        std::string from;
        std::string to;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"class version 2", "archive 19 0 1 ", "archive 19 0 2 ",
         reader + "the record 'backup_metadata' has class version 2, newer than this program reads (1)"},
        {"two billion segments", segments, " 0 0 2000000000 0 0 0 4 sdw1 ",
         reader + "a collection of 2000000000 elements where "},
        // Every string of a record is refused by its length first: the
        // timestamp's, and a host name within its bound but beyond the file.
        {"string of three billion", " " + e2e::archived(ts) + " ", " 3000000000 " + ts + " ",
         reader + "the backup timestamp is 3000000000 bytes long, longer than the 14 it may be"},
        {"host name beyond the file", " 4 sdw2 ", " 250 sdw2 ", reader + "a string of 250 characters where "},
    };
    fs::remove(op_out() + "/rd.snap");
    for (const auto& c : cases) {
        std::string forged = record;
        forged.replace(forged.find(c.from), c.from.size(), c.to);
        e2e::write_file(unpacked + "/greenplum.snap", forged);
        const std::string snapshot = std::string("rd_") + std::to_string(++runs_);
        ASSERT_TRUE(e2e::pack_snapshot_folder(unpacked, op_out() + "/" + snapshot + ".snap"));
        const std::set<std::string> before = entries_but_snapshot(snapshot);
        LogTail log(Cluster::log_path());
        LogTail calls(Cluster::call_log_path());
        bool exceeded = false;
        const auto started = std::chrono::steady_clock::now();
        const e2e::RunResult r = e2e::run_with_memory_limit(restore_args(snapshot, "last:true"), 512 * 1024, exceeded);
        const auto seconds =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
        EXPECT_FALSE(exceeded) << c.name << ": the reader took more than 512 MiB";
        EXPECT_LT(seconds, 30) << c.name;
        EXPECT_EQ(7, r.exit_status) << c.name << "\n" << r.out << r.err;
        const auto errors = log.messages("Error");
        EXPECT_TRUE(any_starts_with(errors, c.error)) << c.name << "\n" << log.text();
        EXPECT_TRUE(contains(errors, std::string(kBeforeSig) +
                                         ": unable to get backup metadata from the reference snapshot"))
            << c.name << "\n" << log.text();
        EXPECT_TRUE(tool_calls(calls, "tqfd").empty()) << c.name;
        EXPECT_TRUE(tool_calls(calls, "gprestore").empty()) << c.name;
        EXPECT_FALSE(fs::exists(op_out() + "/rd")) << c.name;
        EXPECT_EQ(before, entries_of(op_out())) << c.name;
        EXPECT_EQ(describe(original), describe(dump_tables(db_))) << c.name;
    }
    boost::system::error_code ec;
    fs::remove_all(unpacked, ec);
}

// ---- gpadmin owns what gpbackup, rsync and gprestore write ----

uid_t owner_of(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

std::string hostile_log_path() { return Cluster::info("state") + "/log/hostile.log"; }

class HostileGpadminRestoreTest : public RestoreTest {
protected:
    // A backup of the test's own database, and its timestamp.
    std::string make_backup(const std::string& name)
    {
        create_sample_database(db_);
        const e2e::RunResult b = backup(name, db_);
        EXPECT_EQ(0, b.exit_status) << b.out << b.err;
        return timestamp_of(name);
    }

    // A copy of a backup's snapshot file whose record is `record`: the
    // archiver still finds the backup's archive through the meta file.
    std::string reforge(const std::string& name, const e2e::ForgedRecord& record)
    {
        const std::string copy = copy_snapshot(name);
        const std::string work = op_out() + "/" + copy + ".work";
        EXPECT_TRUE(e2e::unpack_snapshot(op_out() + "/" + copy + ".snap", work));
        e2e::write_file(work + "/greenplum.snap", e2e::record_text(record));
        EXPECT_TRUE(e2e::pack_snapshot_folder(work, op_out() + "/" + copy + ".snap"));
        fs::remove_all(work);
        return copy;
    }

    e2e::ForgedRecord record_of(const std::string& ts, const std::string& backup_dir) const
    {
        e2e::ForgedRecord record;
        record.dbname = db_;
        record.timestamp = ts;
        record.backup_dir = backup_dir;
        return record;
    }
};

// A folder left by an earlier run holds a link gpadmin put where the
// restore unpacks: root must not unpack through it.
TEST_F(HostileGpadminRestoreTest, LinkInALeftoverChainFolderIsRefused)
{
    const std::string ts = make_backup("la");
    const std::string victim = op_out() + "/victim";
    fs::create_directories(victim);
    const std::string backups = op_out() + "/la/gpseg-1/backups";
    fs::create_directories(backups);
    ASSERT_EQ(0, Cluster::run_shell("chown -R gpadmin:gpadmin " + e2e::sh_quote(op_in() + "/la")).exit_status);
    ASSERT_EQ(0, Cluster::run_gpadmin("ln -s " + e2e::sh_quote(op_in() + "/victim") + " " +
                                      e2e::sh_quote(op_in() + "/la/gpseg-1/backups/" + ts.substr(0, 8)))
                     .exit_status);
    LogTail log(Cluster::log_path());
    LogTail calls(Cluster::call_log_path());
    const e2e::RunResult r = restore("la");
    EXPECT_EQ(7, r.exit_status) << r.out << r.err;
    EXPECT_TRUE(entries_of(victim).empty()) << "unpacked through the link";
    EXPECT_EQ(0u, owner_of(victim));
    EXPECT_TRUE(tool_calls(calls, "tqfd").empty());
    EXPECT_TRUE(tool_calls(calls, "gprestore").empty());
    EXPECT_TRUE(contains(log.messages("Error"), std::string(kBeforeSig) + ": the backup directory '" + op_in() +
                                                    "/la' holds what this program does not make: '" + op_in() +
                                                    "/la/gpseg-1/backups/" + ts.substr(0, 8) + "': a link"))
        << log.text();
}

// A record names a backup directory that exists already: root takes it over
// only when it is a folder of root's or gpadmin's, never through a link, and
// leaves it root's when the run ends.
TEST_F(HostileGpadminRestoreTest, ExistingBackupDirectoryOfARecord)
{
    const std::string ts = make_backup("ex");
    struct Case {
        const char* name;
        std::string dir;        // the record's backup directory, as the program sees it
        std::string look;       // the folder to look at afterwards, from outside
        uid_t owner;            // who owns it before the run
        int exit_status;
        std::string error;      // an Error of before_restore, or empty
    };
    const std::string area = op_in();
    const std::vector<Case> cases = {
        {"empty root folder", area + "/rootdir", op_out() + "/rootdir", 0, 0, ""},
        // As a -d ending in "/" makes it.
        {"doubled slash", area + "//slashdir", op_out() + "/slashdir", 0, 0, ""},
        {"folder of another user", area + "/otherdir", op_out() + "/otherdir", 65534, 7,
         "the backup directory '" + area + "/otherdir' holds what this program does not make: '" + area +
             "/otherdir' belongs to neither root nor gpadmin"},
        {"link given with a trailing slash", area + "/lnk/", op_out() + "/target", 0, 7,
         "the reference snapshot holds an unusable record: the backup directory ends in '/': '" + area +
             "/lnk/'"},
    };
    fs::create_directories(op_out() + "/target");
    fs::create_symlink(area + "/target", op_out() + "/lnk");
    for (const auto& c : cases) {
        if (c.look != op_out() + "/target") {
            fs::create_directories(c.look);
            ASSERT_EQ(0, ::chown(c.look.c_str(), c.owner, c.owner)) << c.name;
        }
        e2e::ForgedRecord record = record_of(ts, c.dir);
        record.master_backup_dir = c.dir + (c.dir.back() == '/' ? "" : "/") + "gpseg-1/backups/" +
                                   ts.substr(0, 8) + "/" + ts;
        const std::string snapshot = reforge("ex", record);
        LogTail log(Cluster::log_path());
        const e2e::RunResult r = Cluster::run_program(restore_args(snapshot, ""));
        EXPECT_EQ(c.exit_status, r.exit_status) << c.name << "\n" << r.out << r.err;
        EXPECT_EQ(c.owner, owner_of(c.look)) << c.name << ": the folder changed hands";
        if (!c.error.empty()) {
            EXPECT_TRUE(contains(log.messages("Error"), std::string(kBeforeSig) + ": " + c.error))
                << c.name << "\n" << log.text();
            EXPECT_TRUE(entries_of(c.look).empty()) << c.name;
        }
    }
}

// While the archiver unpacks, gpadmin plants a link where it writes the
// backup's yaml file: the archiver must not write through it, on a restore
// and on apply-replica.
TEST_F(HostileGpadminRestoreTest, LinkPlantedWhileTheArchiverUnpacks)
{
    const std::string ts = make_backup("ar");
    const std::string secret = op_out() + "/secret";
    write_secret(secret);
    const std::string yaml = op_in() + "/ar/gpseg-1/backups/" + ts.substr(0, 8) + "/" + ts + "/gpbackup_" + ts +
                             "_config.yaml";
    Knob plant("tqfd_plant_link", yaml + "=" + op_in() + "/secret");
    const std::vector<std::pair<std::string, std::vector<std::string>>> roads = {
        {"restore", {}},
        {"apply-replica", {"-R", "9002"}},
    };
    for (const auto& road : roads) {
        LogTail hostile(hostile_log_path());
        std::vector<std::string> args = restore_args(copy_snapshot("ar"), "last:true");
        if (!road.second.empty()) {
            args[0] = road.second[0];
            args[1] = road.second[1];
        }
        const e2e::RunResult r = Cluster::run_program(args);
        EXPECT_NE(std::string::npos, hostile.text().find("refused " + yaml)) << road.first << "\n" << hostile.text();
        EXPECT_EQ(0, r.exit_status) << road.first << "\n" << r.out << r.err;
        expect_secret_untouched(secret, road.first);
    }
}

// gpadmin swaps a folder on the way to the restore directory for a link to
// a folder of root's: the clean-up after a failed push and after SIGTERM must
// not remove what the link leads to.
TEST_F(HostileGpadminRestoreTest, CleanUpDoesNotRemoveThroughALink)
{
    const std::string ts = make_backup("cu");
    const std::string date = ts.substr(0, 8);
    for (const bool terminate : {false, true}) {
        const std::string context = terminate ? "terminated" : "failed push";
        const std::string victim = op_out() + "/victim";
        fs::remove_all(victim);
        fs::create_directories(victim + "/" + date);
        e2e::write_file(victim + "/" + date + "/keep", "keep\n");
        ASSERT_EQ(0, ::chmod(victim.c_str(), 0700));
        Knob plant("ssh_plant_link", op_in() + "/cu/gpseg-1/backups=" + op_in() + "/victim");
        std::unique_ptr<Knob> hold;
        if (terminate)
            hold = std::make_unique<Knob>("ssh_plant_sleep", "60");
        LogTail hostile(hostile_log_path());
        e2e::Child child(Cluster::program_argv(restore_args(copy_snapshot("cu"), "")));
        if (terminate) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (hostile.text().find("planted") == std::string::npos && std::chrono::steady_clock::now() < deadline)
                child.wait_for(50ms);
            ASSERT_NE(std::string::npos, hostile.text().find("planted")) << context;
            const e2e::Termination t = e2e::terminate_and_watch(child, SIGTERM, 60s);
            ASSERT_TRUE(t.ended) << context;
            e2e::kill_all(t.descendants);
        } else {
            ASSERT_TRUE(child.wait_for(120s)) << context;
        }
        const e2e::RunResult r = child.result();
        EXPECT_NE(std::string::npos, hostile.text().find("planted")) << context << "\n" << hostile.text();
        EXPECT_EQ(terminate ? 17 : 7, r.exit_status) << context << "\n" << r.out << r.err;
        EXPECT_EQ("keep\n", e2e::read_file(victim + "/" + date + "/keep")) << context;
        EXPECT_TRUE(fs::is_directory(victim + "/" + date)) << context;
        fs::remove_all(op_out() + "/cu");
    }
}

// A record naming another database than the one its backup holds: the
// restore must not drop the database the record names.
TEST_F(HostileGpadminRestoreTest, RecordOfAnotherDatabaseDropsNothing)
{
    const std::string ts = make_backup("od");
    const std::string victim_db = db_ + "_victim";
    drop_database(victim_db);
    ASSERT_EQ(0, Cluster::run_gpadmin("createdb " + victim_db).exit_status);
    e2e::ForgedRecord record = record_of(ts, op_in() + "/od");
    record.dbname = victim_db;
    const std::string snapshot = reforge("od", record);
    LogTail log(Cluster::log_path());
    LogTail calls(Cluster::call_log_path());
    const e2e::RunResult r = Cluster::run_program(restore_args(snapshot, "last:true"));
    EXPECT_EQ(7, r.exit_status) << r.out << r.err;
    EXPECT_TRUE(Cluster::database_exists(victim_db));
    EXPECT_TRUE(tool_calls(calls, "gprestore").empty());
    EXPECT_TRUE(contains(log.messages("Error"), std::string(kDeploySig) + ": the backup holds the database '" +
                                                    db_ + "', but its record names the database '" + victim_db +
                                                    "'"))
        << log.text();
    EXPECT_FALSE(fs::exists(op_out() + "/od"));
    drop_database(victim_db);
}

// A restore whose push to a segment host fails leaves nothing that it made,
// on the master or on the segment hosts.
TEST_F(HostileGpadminRestoreTest, FailedPushLeavesNothingItMade)
{
    make_backup("fp");
    Knob fail("fail_rsync_receive", "1");
    const std::string snapshot = copy_snapshot("fp");
    const std::set<std::string> before = entries_but_snapshot(snapshot);
    LogTail log(Cluster::log_path());
    const e2e::RunResult r = Cluster::run_program(restore_args(snapshot, ""));
    EXPECT_EQ(7, r.exit_status) << r.out << r.err;
    EXPECT_TRUE(any_starts_with(log.messages("Error"), std::string(kAfterSig) + ": unable to copy backup directory"))
        << log.text();
    EXPECT_EQ(before, entries_of(op_out()));
    for (const char* host : kSegmentHosts)
        EXPECT_TRUE(entries_of(op_out(host)).empty()) << host;
}

// A default access list gpadmin put on a folder of a backup directory left
// to it must not survive the take-back: the restore directory root makes
// there would inherit it, and the archiver would write through a link
// gpadmin plants in it.
TEST_F(HostileGpadminRestoreTest, DefaultAccessListDoesNotSurviveTheTakeBack)
{
    const std::string ts = make_backup("dl");
    const std::string date = ts.substr(0, 8);
    const std::string secret = op_out() + "/secret";
    write_secret(secret);
    const e2e::RunResult unpacked = restore("dl", "last:true,without_deployment_restore:yes");
    ASSERT_EQ(0, unpacked.exit_status) << unpacked.out << unpacked.err;
    const std::string backups = op_in() + "/dl/gpseg-1/backups";
    const e2e::RunResult list = Cluster::run_gpadmin("rm -rf " + e2e::sh_quote(backups + "/" + date) +
                                                     " && setfacl -d -m u:gpadmin:rwx " + e2e::sh_quote(backups));
    ASSERT_EQ(0, list.exit_status) << list.out << list.err;
    const std::string yaml = backups + "/" + date + "/" + ts + "/gpbackup_" + ts + "_config.yaml";
    Knob plant("tqfd_plant_link", yaml + "=" + op_in() + "/secret");
    LogTail hostile(hostile_log_path());
    const e2e::RunResult r = restore("dl", "last:true");
    EXPECT_NE(std::string::npos, hostile.text().find("refused " + yaml)) << hostile.text();
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    expect_secret_untouched(secret, "default access list");
}

// gpadmin hard-links a file of root's into the restore directory while the
// copies are pushed: the hand-over that ends a restore without deployment
// must refuse it, not hand the file to gpadmin.
TEST_F(HostileGpadminRestoreTest, HardLinkPlantedDuringThePushesIsNotHandedOver)
{
    const std::string ts = make_backup("hl");
    const std::string victim = op_out() + "/victim";
    e2e::write_file(victim, "root only\n");
    ASSERT_EQ(0, ::chown(victim.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(victim.c_str(), 0666));
    const std::string link = op_in() + "/hl/gpseg-1/backups/" + ts.substr(0, 8) + "/linked";
    Knob plant("ssh_plant_hard_link", link + "=" + op_in() + "/victim");
    LogTail hostile(hostile_log_path());
    LogTail log(Cluster::log_path());
    const e2e::RunResult r = restore("hl", "last:true,without_deployment_restore:yes");
    EXPECT_NE(std::string::npos, hostile.text().find("planted " + link)) << hostile.text();
    EXPECT_EQ(7, r.exit_status) << r.out << r.err;
    EXPECT_TRUE(contains(log.messages("Error"), std::string(kAfterSig) + ": the backup directory '" + op_in() +
                                                    "/hl' holds what this program does not make: '" + link +
                                                    "': a file with more than one hard link"))
        << log.text();
    struct stat st {};
    ASSERT_EQ(0, ::lstat(victim.c_str(), &st));
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(0u, st.st_gid);
    EXPECT_EQ(0666u, st.st_mode & 07777);
    EXPECT_EQ("root only\n", e2e::read_file(victim));
}

// Another user's file hard-linked into a leftover backup directory is
// refused as it is: the take-back changes the owner of no file, and takes
// only root's and gpadmin's entries.
TEST_F(HostileGpadminRestoreTest, AnotherUsersFileInTheBackupDirectoryKeepsItsOwner)
{
    make_backup("ou");
    const std::string theirs = op_out() + "/theirs";
    e2e::write_file(theirs, "theirs\n");
    ASSERT_EQ(0, ::chown(theirs.c_str(), 65534, 65534));
    ASSERT_EQ(0, ::chmod(theirs.c_str(), 0600));
    fs::create_directories(op_out() + "/ou/gpseg-1/backups");
    fs::create_hard_link(theirs, op_out() + "/ou/gpseg-1/backups/theirs");
    ASSERT_EQ(0, Cluster::run_shell("chown gpadmin:gpadmin " + e2e::sh_quote(op_in() + "/ou") + " " +
                                    e2e::sh_quote(op_in() + "/ou/gpseg-1") + " " +
                                    e2e::sh_quote(op_in() + "/ou/gpseg-1/backups"))
                     .exit_status);
    LogTail log(Cluster::log_path());
    const e2e::RunResult r = restore("ou");
    EXPECT_EQ(7, r.exit_status) << r.out << r.err;
    EXPECT_TRUE(contains(log.messages("Error"), std::string(kBeforeSig) + ": the backup directory '" + op_in() +
                                                    "/ou' holds what this program does not make: '" + op_in() +
                                                    "/ou/gpseg-1/backups/theirs': an entry of another user"))
        << log.text();
    EXPECT_EQ(65534u, owner_of(theirs));
    EXPECT_EQ("theirs\n", e2e::read_file(theirs));
}

// Guards against a schema filter refused because the backup's table of
// contents has no SCHEMA entry for it: a public that holds only a function
// is held by the backup (its entries name it), and the restore puts the
// function back.
TEST_F(RestoreTest, SchemaHoldingOnlyAFunctionIsRestored)
{
    drop_database(db_);
    ASSERT_EQ(0, Cluster::run_gpadmin("createdb " + db_).exit_status);
    ASSERT_EQ(0, psql(db_, "CREATE FUNCTION public.f() RETURNS int LANGUAGE sql AS $$select 1$$").exit_status);
    ASSERT_EQ(0, backup("fn", db_).exit_status);
    const std::string toc = e2e::run({"/usr/bin/tar", "xzf", op_out() + "/fn.snap", "-O", "--wildcards", "*_toc.yaml"}).out;
    ASSERT_NE(std::string::npos, toc.find("objecttype: FUNCTION")) << toc;
    ASSERT_EQ(std::string::npos, toc.find("objecttype: SCHEMA")) << toc;
    ASSERT_EQ(0, psql(db_, "DROP FUNCTION public.f()").exit_status);
    e2e::write_file(op_out() + "/filter", "public\n");
    e2e::run({"chmod", "644", op_out() + "/filter"});

    LogTail log(Cluster::log_path());
    LogTail calls(Cluster::call_log_path());
    const e2e::RunResult r = restore("fn", "last:true,include_schema_file:" + op_in() + "/filter");
    EXPECT_EQ(0, r.exit_status) << r.out << r.err << log.text();
    EXPECT_TRUE(log.messages("Error").empty()) << log.text();
    EXPECT_EQ(1u, tool_calls(calls, "gprestore").size());
    const e2e::RunResult f = Cluster::run_gpadmin("psql -X -tA -d " + e2e::sh_quote(db_) + " -c 'SELECT public.f()'");
    EXPECT_EQ("1\n", f.out) << f.err;
}

// Guards against a malformed line of a restore filter reported under the
// signature of the check that happens to read the file first: the filter
// file's own errors keep the content check's texts, and the restore ends
// with 7 before anything is dropped.
TEST_F(RestoreTest, MalformedRestoreFilterLinesKeepTheirTexts)
{
    create_sample_database(db_);
    ASSERT_EQ(0, backup("mf", db_).exit_status);
    const auto rows = dump_tables(db_);
    const std::string path = op_in() + "/filter";
    const std::string sig = "bool TqModuleGreenPlum::check_filtering_file_content(const string&, const string&) const: ";
    struct Case {
        const char* name;
        const char* key;
        std::string lines;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"empty line", "include_schema_file", "archive\n\n",
         sig + "Filtering file '" + path + "' for parameter 'include_schema_file' has incorrect value at line 2."},
        {"three dotted parts", "include_table_file", "public.a.b\n",
         sig + "Filtering file '" + path + "' for parameter 'include_table_file' has incorrect value at line 1."},
        {"quote inside a quoted name", "include_table_file", "archive.events\n\"a\"b\".\"c\"\n",
         sig + "Can't parse '\"a\"b\".\"c\"' value for 'include_table_file' parameter in '" + path +
             "' file at line 2."},
        // A line of gpadmin's file is quoted by its first 200 bytes.
        {"quote inside a quoted name of 4,000 bytes", "include_table_file",
         "\"" + std::string(3990, 'a') + "\"b\".\"c\"\n",
         sig + "Can't parse '\"" + std::string(199, 'a') + "'... value for 'include_table_file' parameter in '" +
             path + "' file at line 1."},
    };
    for (const auto& c : cases) {
        e2e::write_file(op_out() + "/filter", c.lines);
        e2e::run({"chmod", "644", op_out() + "/filter"});
        LogTail log(Cluster::log_path());
        LogTail calls(Cluster::call_log_path());
        const e2e::RunResult r = restore("mf", std::string("last:true,") + c.key + ":" + path);
        EXPECT_EQ(7, r.exit_status) << c.name << "\n" << r.out << r.err;
        const auto errors = log.messages("Error");
        EXPECT_TRUE(contains(errors, c.error)) << c.name << "\n" << log.text().substr(0, 8000);
        for (const auto& line : e2e::split_lines(log.text() + r.out + r.err))
            EXPECT_LT(line.size(), 1000u) << c.name << ": " << line.substr(0, 200);
        EXPECT_FALSE(any_starts_with(errors, std::string(kDeploySig) + ": Filtering file")) << c.name;
        EXPECT_FALSE(any_starts_with(errors, std::string(kDeploySig) + ": Can't parse")) << c.name;
        EXPECT_TRUE(tool_calls(calls, "gprestore").empty()) << c.name;
        EXPECT_EQ(describe(rows), describe(dump_tables(db_))) << c.name;
    }
}

// Guards against a record read twice in one restore: a greenplum.snap that
// can't be read is reported once, in the log and on standard error, and the
// restore ends with 7.
TEST_F(RestoreTest, UnreadableRecordIsReportedOnce)
{
    create_sample_database(db_);
    ASSERT_EQ(0, backup("once", db_).exit_status);
    const std::string unpacked = op_out() + "/once.unpacked";
    ASSERT_TRUE(e2e::unpack_snapshot(op_out() + "/once.snap", unpacked));
    const std::string record = e2e::read_file(unpacked + "/greenplum.snap");
    ASSERT_EQ(0u, record.rfind("22 serialization::archive 19 0 1 ", 0)) << record;
    e2e::write_file(unpacked + "/greenplum.snap", "22 serialization::archive 19 0 2 " + record.substr(33));
    ASSERT_TRUE(e2e::pack_snapshot_folder(unpacked, op_out() + "/forged.snap"));
    fs::remove_all(unpacked);

    LogTail log(Cluster::log_path());
    const e2e::RunResult r = Cluster::run_program(restore_args("forged", "last:true"));
    EXPECT_EQ(7, r.exit_status) << r.out << r.err;
    const std::string reader = "int TqModuleGreenPlum::fill_backup_metadata(): std exception:";
    const auto errors = log.messages("Error");
    EXPECT_EQ(1, std::count_if(errors.begin(), errors.end(),
                               [&](const std::string& m) { return m.rfind(reader, 0) == 0; }))
        << log.text();
    EXPECT_TRUE(contains(errors, std::string(kBeforeSig) +
                                     ": unable to get backup metadata from the reference snapshot"))
        << log.text();
    std::size_t on_stderr = 0;
    for (std::size_t at = r.err.find(reader); at != std::string::npos; at = r.err.find(reader, at + 1))
        ++on_stderr;
    EXPECT_EQ(1u, on_stderr) << r.err;
}

// Guards against a busy answer given after the client daemon's snapshot
// file was consumed (its retry of the busy task then can't unpack it), and
// against an apply-replica that drops the database while a backup of it
// runs: both answer busy with 2 and leave the -M file and the operation
// folder as they were; the retries, once the backup has ended, restore.
TEST_F(RestoreTest, BusyAnswerLeavesTheSnapshotFileForTheRetry)
{
    create_sample_database(db_);
    ASSERT_EQ(0, backup("held", db_).exit_status);
    const auto at_backup = dump_tables(db_);
    const std::string change = "DELETE FROM archive.\"MixedCase\"";
    ASSERT_EQ(0, psql(db_, change).exit_status);
    ASSERT_NE(at_backup, dump_tables(db_));
    fs::create_directories(op_out() + "/bk");
    const std::string busy = "resource \"" + db_ + "\" is busy by another process!";

    struct Case {
        const char* name;
        const char* operation;
        const char* params;
    };
    const std::vector<Case> cases = {
        {"restore", "-r", "last:true"},
        {"apply-replica", "-R", ""},
    };
    struct Retry {
        std::string name;
        std::vector<std::string> args;
        std::string file;
    };
    std::vector<Retry> retries;
    {
        // The backup's gpbackup runs, and the backup holds the lock, until
        // the busy answers are in.
        std::optional<Knob> hold;
        hold.emplace("hold_gpbackup", op_in());
        LogTail calls(Cluster::call_log_path());
        e2e::Child running(Cluster::program_argv(
            {"-1", "-b", db_, "-d", op_in() + "/bk", "-n", "during", "-m", "media1", "-T", "7"}));
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (tool_calls(calls, "gpbackup", op_in()).empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        ASSERT_FALSE(tool_calls(calls, "gpbackup", op_in()).empty()) << "the backup never ran gpbackup";
        for (const auto& c : cases) {
            const std::string snapshot = copy_snapshot("held");
            const std::string file = op_out() + "/" + snapshot + ".snap";
            const std::string content = e2e::read_file(file);
            std::vector<std::string> args = restore_args(snapshot, c.params);
            args[0] = c.operation;
            const std::set<std::string> before = entries_of(op_out());
            LogTail log(Cluster::log_path());
            const e2e::RunResult r = Cluster::run_program(args);
            EXPECT_EQ(2, r.exit_status) << c.name << "\n" << r.out << r.err;
            EXPECT_TRUE(contains(log.messages("Error"), busy)) << c.name << "\n" << log.text();
            EXPECT_FALSE(any_starts_with(log.messages("Info"), "Removing obsolete snapshot file"))
                << c.name << "\n" << log.text();
            EXPECT_EQ(before, entries_of(op_out())) << c.name;
            EXPECT_EQ(content, e2e::read_file(file)) << c.name;
            EXPECT_TRUE(tool_calls(calls, "tqfd", snapshot).empty()) << c.name;
            EXPECT_TRUE(tool_calls(calls, "gprestore").empty()) << c.name;
            retries.push_back({c.name, args, file});
        }
        EXPECT_FALSE(running.wait_for(0ms)) << "the backup ended before the busy answers";
        hold.reset();
        ASSERT_TRUE(running.wait_for(120s));
        EXPECT_EQ(0, running.result().exit_status) << running.result().out << running.result().err;
    }
    for (const auto& retry : retries) {
        const std::string context = retry.name + " retried";
        ASSERT_EQ(0, psql(db_, change).exit_status) << context;
        LogTail log(Cluster::log_path());
        const e2e::RunResult r = Cluster::run_program(retry.args);
        EXPECT_EQ(0, r.exit_status) << context << "\n" << r.out << r.err << log.text();
        EXPECT_TRUE(log.messages("Error").empty()) << context << "\n" << log.text();
        EXPECT_FALSE(fs::exists(retry.file)) << context << ": the snapshot file was not consumed";
        EXPECT_EQ(describe(at_backup), describe(dump_tables(db_))) << context;
    }
    for (const char* host : kSegmentHosts)
        EXPECT_TRUE(files_below(op_out(host)).empty()) << host;
}

} // namespace
