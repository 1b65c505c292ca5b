// The installed program against the stand-in cluster: the cluster probes,
// the listings, a failing tool, hostile names, and signals sent to the
// running module.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "cluster_support.h"

namespace {

using e2e::Cluster;
using e2e::Knob;
using e2e::LogTail;
using e2e::split_lines;
using namespace std::chrono_literals;

const char* const kVersionSig = "int TqModuleGreenPlum::get_greenplum_version()";
const char* const kCheckSig = "virtual int TqModuleGreenPlum::check_client(const bool&)";
const char* const kDbListSig = "int TqModuleGreenPlum::get_db_list()";

class ClusterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { Cluster::up(); }
};

// The databases as PostgreSQL itself lists them, templates left out.
std::vector<std::string> databases()
{
    const e2e::RunResult r = Cluster::run_gpadmin("psql -X -tAc 'SELECT datname FROM pg_database' -d postgres");
    std::vector<std::string> names;
    for (const auto& n : split_lines(r.out)) {
        if (!n.empty() && n != "template0" && n != "template1")
            names.push_back(n);
    }
    return names;
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

// The tool calls logged since `calls` was taken, of one tool.
std::vector<std::string> calls_of(const LogTail& calls, const std::string& tool)
{
    std::vector<std::string> selected;
    for (const auto& line : calls.lines()) {
        if (line.rfind(tool + "\t", 0) == 0)
            selected.push_back(line);
    }
    return selected;
}

// -t asks gpconfig for the version and the connection database and reports
// the version; a wrong parse would report an empty or wrong version.
TEST_F(ClusterTest, CheckClientPrintsTheGreenplumVersion)
{
    LogTail log(Cluster::log_path());
    LogTail calls(Cluster::call_log_path());
    const e2e::RunResult r = Cluster::run_program({"-t"});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Info: Greenplum software version: 6.22.1\n")) << r.out;
    EXPECT_EQ(std::vector<std::string>{"Greenplum software version: 6.22.1"}, log.messages("Info"));
    EXPECT_TRUE(log.messages("Error").empty());
    EXPECT_TRUE(log.messages("Warning").empty());
    EXPECT_EQ((std::vector<std::string>{"gpconfig\t-s gp_server_version", "gpconfig\t-s adcc.db"}),
              calls_of(calls, "gpconfig"));
}

// Another Greenplum release is only a warning; its version is still parsed.
TEST_F(ClusterTest, UnexpectedVersionIsOnlyAWarning)
{
    Knob version("gp_server_version", "6.25.3");
    LogTail log(Cluster::log_path());
    const e2e::RunResult r = Cluster::run_program({"-t"});
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_EQ(std::vector<std::string>{std::string(kVersionSig) +
                                       ": unexpected version of GreenPlum software: 6.25.3"},
              log.messages("Warning"));
    EXPECT_EQ(std::vector<std::string>{"Greenplum software version: 6.25.3"}, log.messages("Info"));
    // Warnings go to the log file only.
    EXPECT_EQ(std::string::npos, r.out.find("unexpected version")) << r.out;
    EXPECT_EQ(std::string::npos, r.err.find("unexpected version")) << r.err;
}

// -L lists every database but the two templates, under its header.
TEST_F(ClusterTest, ListWithHeadersLeavesOutTemplates)
{
    const std::vector<std::string> expected = databases();
    ASSERT_FALSE(expected.empty());
    const e2e::RunResult r = Cluster::run_program({"-L"});
    EXPECT_EQ(0, r.exit_status) << r.err;
    EXPECT_EQ("Database Name\n----\n" + joined(expected), r.out);
}

// -l lists the same without the header.
TEST_F(ClusterTest, ListWithoutHeaders)
{
    const std::vector<std::string> expected = databases();
    const e2e::RunResult r = Cluster::run_program({"-l"});
    EXPECT_EQ(0, r.exit_status) << r.err;
    EXPECT_EQ(joined(expected), r.out);
}

// A failing gpconfig is a failure with exit 2, and the log shows the command
// and what it printed.
TEST_F(ClusterTest, FailingGpconfigGivesExitTwoWithCommandAndOutput)
{
    Knob fail("fail_gpconfig", "3");
    for (const char* option : {"-t", "-L", "-l"}) {
        LogTail log(Cluster::log_path());
        const e2e::RunResult r = Cluster::run_program({option});
        EXPECT_EQ(2, r.exit_status) << option;
        const std::vector<std::string> expected{
            std::string(kVersionSig) +
                ": the following command produced an error: runuser -l gpadmin -c 'gpconfig -s gp_server_version'",
            "Command output: gpconfig: failing as asked (status 3)",
            std::string(kCheckSig) + ": unable to get Greenplum software version information"};
        EXPECT_EQ(expected, log.messages("Error")) << option;
        if (std::string(option) == "-L")
            EXPECT_EQ("Database Name\n----\n", r.out);
        else
            EXPECT_EQ("", r.out) << option;
    }
}

// Guards against a failed probe or a missing database taken for a usable
// one: each ends with 2 and the exact messages, before anything is backed up.
TEST_F(ClusterTest, FailedProbesAndMissingDatabaseGiveExitTwo)
{
    const std::string master_sig = "int TqModuleGreenPlum::get_master_db_name()";
    const std::string exists_sig = "virtual bool TqModuleGreenPlum::resource_exists()";
    const std::string master_failed =
        master_sig + ": the following command produced an error:runuser -l gpadmin -c 'gpconfig -s adcc.db'";
    const std::string op = "gpbk_probe_failures";
    const std::string op_in = Cluster::info("backup_area") + "/" + op;
    const auto backup = [&op_in](const std::string& db) {
        return std::vector<std::string>{"-1", "-b", db, "-d", op_in, "-n", "probe", "-m", "media1", "-T", "probe5"};
    };
    // The task's secret, which a backup task reads first.
    const std::string secret = Cluster::info("root_mdw") + "/var/tasks/task_secret_probe5";
    e2e::write_file(secret, "secret\n");
    struct Row {
        const char* name;
        std::vector<std::string> args;
        bool fail_adcc_db;
        std::vector<std::string> errors;
    };
    const std::vector<Row> rows = {
        {"check client without the connection database", {"-t"}, true,
         {master_failed, "Command output: gpconfig: failing as asked (status 4)",
          std::string(kCheckSig) + ": can't get template database name on master host"}},
        {"backup without the connection database", backup("adcc"), true,
         {master_failed, "Command output: gpconfig: failing as asked (status 4)",
          exists_sig + ": can't get Greenplum database name",
          "Backup module: Unable to backup this resource \"adcc\". Resource doesn't exist."}},
        // Database names are compared exactly, letter case included.
        {"backup of a name in other letter case", backup("ADCC"), false,
         {exists_sig + ": database 'ADCC' doesn't exist",
          "Backup module: Unable to backup this resource \"ADCC\". Resource doesn't exist."}},
    };
    for (const auto& row : rows) {
        ASSERT_EQ(0, Cluster::run_shell("mkdir -p " + e2e::sh_quote(op_in)).exit_status);
        std::unique_ptr<Knob> fail;
        if (row.fail_adcc_db)
            fail = std::make_unique<Knob>("fail_gpconfig_adcc_db", "4");
        LogTail log(Cluster::log_path());
        LogTail calls(Cluster::call_log_path());
        const e2e::RunResult r = Cluster::run_program(row.args);
        EXPECT_EQ(2, r.exit_status) << row.name << "\n" << r.out << r.err;
        EXPECT_EQ(row.errors, log.messages("Error")) << row.name;
        EXPECT_TRUE(calls_of(calls, "gpbackup").empty()) << row.name;
        boost::system::error_code ec;
        boost::filesystem::remove_all(Cluster::info("backup_area_mdw") + "/" + op, ec);
    }
    boost::filesystem::remove(secret);
}

// The connection database's name reaches psql intact, blanks and quotes
// included.
TEST_F(ClusterTest, ConnectionDatabaseWithBlankAndQuoteReachesPsqlIntact)
{
    const std::string name = "odd \"name\" 'x' $HOME `id`";
    ASSERT_EQ(0, Cluster::run_gpadmin("createdb " + e2e::sh_quote(name)).exit_status);
    {
        Knob db("adcc_db", name);
        const e2e::RunResult r = Cluster::run_program({"-l"});
        EXPECT_EQ(0, r.exit_status) << r.out << r.err;
        const auto listed = split_lines(r.out);
        EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), name)) << r.out;
    }
    Cluster::run_gpadmin("dropdb " + e2e::sh_quote(name));
}

// A hostile connection database name runs nothing of its own: psql is asked
// for that database and fails.
TEST_F(ClusterTest, HostileConnectionDatabaseRunsNothing)
{
    e2e::ScratchDir scratch("hostile");
    const std::string marker = scratch.path() + "/ran";
    for (const std::string& name : {"x; touch " + marker + " #", "x\"; touch " + marker + "; \"", "$(touch " + marker + ")",
                                   "x'; touch " + marker + "; '"}) {
        Knob db("adcc_db", name);
        LogTail log(Cluster::log_path());
        const e2e::RunResult r = Cluster::run_program({"-l"});
        EXPECT_EQ(2, r.exit_status) << name;
        EXPECT_FALSE(boost::filesystem::exists(marker)) << name;
        const auto errors = log.messages("Error");
        ASSERT_FALSE(errors.empty()) << name;
        EXPECT_EQ(0u, errors.front().rfind(std::string(kDbListSig) + ": the following command produced an error: ", 0))
            << errors.front();
    }
}

// A connection database that would read as a psql option is refused before
// anything runs.
TEST_F(ClusterTest, OptionLikeConnectionDatabaseIsRefused)
{
    Knob db("adcc_db", "--help");
    LogTail log(Cluster::log_path());
    const e2e::RunResult r = Cluster::run_program({"-l"});
    EXPECT_EQ(2, r.exit_status);
    const auto errors = log.messages("Error");
    ASSERT_EQ(2u, errors.size()) << ::testing::PrintToString(errors);
    EXPECT_EQ(0u, errors[0].rfind(std::string(kDbListSig) + ": refused a value for the command line", 0)) << errors[0];
    EXPECT_EQ("virtual int TqModuleGreenPlum::list_all_resources(): unable to get list of Greenplum databases",
              errors[1]);
}

// ---- signals on the real process tree ----

// Waits until the module runs a command of its own (so its handlers are in
// place and it waits on a child).
bool wait_for_running_command(const e2e::Child& child, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        for (const pid_t pid : e2e::descendants_of(child.pid())) {
            if (e2e::command_line_of(pid).find("gpconfig") != std::string::npos)
                return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
}

// SIGTERM (and SIGINT, and a SIGSEGV sent by another process) at a random
// moment of a run that waits on cluster tools: the module ends its children,
// logs its last line and exits with 17 within seconds, never hanging and
// never reporting the interrupted operation's own failure. Every round must
// be ended by its signal. TQ_TERMINATION_ROUNDS sets the round count.
TEST_F(ClusterTest, TerminationAtRandomMomentsEndsWithSeventeen)
{
    Knob sleep_gpconfig("sleep_gpconfig", "1.5");
    std::mt19937 random(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> delay_ms(0, 2500);
    const int signals[] = {SIGTERM, SIGTERM, SIGINT, SIGTERM, SIGSEGV, SIGTERM, SIGTERM, SIGINT, SIGTERM, SIGTERM};
    const int rounds = e2e::termination_rounds(10);
    e2e::TerminationTally tally;
    for (int round = 1; round <= rounds; ++round) {
        const int sig = signals[(round - 1) % 10];
        LogTail log(Cluster::log_path());
        e2e::Child child(Cluster::program_argv({"-L"}));
        ASSERT_TRUE(wait_for_running_command(child, 20s)) << "round " << round;
        const int delay = delay_ms(random);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        // Everything the module runs, now or while it ends, must be gone
        // after it exits.
        const e2e::Termination t = e2e::terminate_and_watch(child, sig, 15s);
        ASSERT_TRUE(t.ended) << "round " << round << ": no exit after signal " << sig << " at " << delay << " ms";
        const auto took = t.took;
        const e2e::RunResult r = child.result();
        EXPECT_EQ(17, r.exit_status) << "round " << round << " signal " << sig << " delay " << delay << "\n"
                                     << r.out << r.err;
        EXPECT_LT(took, 8s) << "round " << round;
        const std::string last = "Module was terminated. PID: " + std::to_string(child.pid());
        const auto infos = log.messages("Info");
        EXPECT_NE(infos.end(), std::find(infos.begin(), infos.end(), last)) << "round " << round << "\n" << log.text();
        const std::string running = e2e::describe_live(t.descendants);
        tally.add(t, r.exit_status, !running.empty());
        EXPECT_EQ("", running) << "round " << round << ": left running";
        EXPECT_TRUE(e2e::processes_in_group(child.pid()).empty()) << "round " << round;
        e2e::kill_all(t.descendants);
    }
    std::cout << "[ rounds   ] " << tally.summary("cluster queries (-L)") << std::endl;
}

// A signal mask field of /proc/<pid>/status ("SigCgt", "SigIgn").
unsigned long long signal_mask(pid_t pid, const std::string& field)
{
    std::istringstream in(e2e::read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(field + ":", 0) == 0)
            return std::stoull(line.substr(field.size() + 1), nullptr, 16);
    }
    return 0;
}

bool has(unsigned long long mask, int sig) { return (mask >> (sig - 1)) & 1ULL; }

// The module catches the six signals (SIGPIPE with a real handler, not
// ignored), and the commands it starts inherit no ignored SIGPIPE.
TEST_F(ClusterTest, HandlersAreCaughtAndChildrenKeepDefaults)
{
    // gpconfig runs until the masks are read.
    std::optional<Knob> hold;
    hold.emplace("hold_gpconfig", "-s");
    e2e::Child child(Cluster::program_argv({"-t"}));
    ASSERT_TRUE(wait_for_running_command(child, 20s));
    const auto caught = signal_mask(child.pid(), "SigCgt");
    for (const int sig : {SIGINT, SIGTERM, SIGSEGV, SIGTSTP, SIGCONT, SIGPIPE})
        EXPECT_TRUE(has(caught, sig)) << sig;
    EXPECT_FALSE(has(signal_mask(child.pid(), "SigIgn"), SIGPIPE));
    // The shell of the running command (python tools ignore SIGPIPE themselves).
    const auto shells = e2e::children_of(child.pid());
    ASSERT_FALSE(shells.empty());
    for (const pid_t pid : shells)
        EXPECT_FALSE(has(signal_mask(pid, "SigIgn"), SIGPIPE)) << pid;
    hold.reset();
    ASSERT_TRUE(child.wait_for(20s));
    EXPECT_EQ(0, child.result().exit_status);
}

// SIGTSTP holds the module: it reports the pause and starts no new command
// until SIGCONT, after which it finishes the task as usual.
TEST_F(ClusterTest, PauseHoldsNewCommandsUntilContinue)
{
    // gpconfig runs until the module has taken the pause.
    std::optional<Knob> hold;
    hold.emplace("hold_gpconfig", "-s");
    LogTail log(Cluster::log_path());
    e2e::Child child(Cluster::program_argv({"-L"}));
    ASSERT_TRUE(wait_for_running_command(child, 20s));
    child.signal(SIGTSTP);
    const std::string pid = std::to_string(child.pid());
    ASSERT_TRUE(child.wait_for_output("Module pid: " + pid + " put on pause\n", 10s)) << child.result().out;
    hold.reset();
    // The running gpconfig ends by itself ...
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!e2e::descendants_of(child.pid()).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(e2e::descendants_of(child.pid()).empty());
    // ... and nothing new starts while paused.
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(e2e::descendants_of(child.pid()).empty()) << "a command started while paused";
    }
    EXPECT_TRUE(e2e::process_alive(child.pid()));
    child.signal(SIGCONT);
    ASSERT_TRUE(child.wait_for(20s));
    const e2e::RunResult r = child.result();
    EXPECT_EQ(0, r.exit_status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Module pid: " + pid + " continue working\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Database Name\n----\n")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("\nadcc\n")) << r.out;
    std::vector<std::string> mine;
    for (const auto& m : log.messages("Info")) {
        if (m.find("Module pid: " + pid + " ") == 0)
            mine.push_back(m);
    }
    EXPECT_EQ((std::vector<std::string>{"Module pid: " + pid + " put on pause", "Module pid: " + pid + " continue working"}),
              mine);
}

// A termination request while paused still ends the module with 17, and
// nothing new starts before it.
TEST_F(ClusterTest, TerminationWhilePausedEndsWithSeventeen)
{
    // gpconfig runs until the module is paused and terminated.
    Knob hold("hold_gpconfig", "-s");
    LogTail log(Cluster::log_path());
    e2e::Child child(Cluster::program_argv({"-t"}));
    ASSERT_TRUE(wait_for_running_command(child, 20s));
    child.signal(SIGTSTP);
    ASSERT_TRUE(child.wait_for_output(" put on pause\n", 10s));
    child.signal(SIGTERM);
    ASSERT_TRUE(child.wait_for(10s));
    EXPECT_EQ(17, child.result().exit_status);
    EXPECT_EQ(std::string::npos, child.result().out.find("Greenplum software version")) << child.result().out;
    const auto infos = log.messages("Info");
    const std::string last = "Module was terminated. PID: " + std::to_string(child.pid());
    EXPECT_NE(infos.end(), std::find(infos.begin(), infos.end(), last));
}

// A query whose reader has gone ("-t | true") ends with its own status: the
// output still buffered at exit must not turn into a kill by SIGPIPE (141).
TEST_F(ClusterTest, QueryIntoAClosedPipeEndsWithItsOwnStatus)
{
    const struct {
        std::vector<std::string> args;
        int status;
    } rows[] = {{{"-t"}, 0}, {{"-L"}, 0}, {{"-l"}, 0}, {{"-V"}, 0}, {{"-o"}, 0}};
    for (const auto& row : rows) {
        const e2e::RunResult r = e2e::run_with_reader_gone(Cluster::program_argv(row.args), 60s);
        ASSERT_FALSE(r.timed_out) << row.args[0];
        EXPECT_EQ(row.status, r.exit_status) << row.args[0] << "\n" << r.err;
    }
}

} // namespace
