#include "cluster_support.h"

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <boost/json.hpp>

namespace e2e {

void Cluster::up()
{
    // Bringing the cluster up with this build's program is allowed up to 280 s. A nonzero exit
    // becomes an exception that carries the tool's stderr.
    const RunResult r = run({TQ_STANDIN_CLUSTER, "up", "--program", TQ_MODULE_BINARY}, std::chrono::seconds(280));
    if (r.exit_status != 0)
        throw std::runtime_error("the stand-in cluster did not come up: " + r.err);
}

std::string Cluster::info(const std::string& key)
{
    return module_test::cluster_info(key);
}

std::string Cluster::archived_timestamp(const std::string& archive)
{
    const std::string index = read_file(info("media") + "/media1/" + archive + "/index.json");
    // Returning early on empty text skips boost::json::parse, which throws on an empty input.
    if (index.empty())
        return std::string();
    const boost::json::value doc = boost::json::parse(index);
    for (const auto& entry : doc.at("entries").as_array()) {
        const std::string n = boost::json::value_to<std::string>(entry.at("name"));
        // The first entry whose name is exactly 14 digits wins: "12345678901234" matches, while
        // "12345678901234.tar" and a 13-digit name do not.
        if (n.size() == 14 && n.find_first_not_of("0123456789") == std::string::npos)
            return n;
    }
    return std::string();
}

std::vector<std::string> Cluster::program_argv(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{TQ_STANDIN_CLUSTER, "run", "--", "/opt/telvinor/bin/tq_module_greenplum"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

std::vector<std::string> Cluster::traced_program_argv(const std::string& inject, const std::vector<std::string>& args)
{
    // The traced call is the text before the first colon: "newfstatat:delay_enter=3000" traces
    // only newfstatat. With no colon, find returns npos and the whole string is used.
    const std::string call = inject.substr(0, inject.find(':'));
    return traced_program_argv(std::vector<std::string>{"-e", "trace=" + call, "-e", "inject=" + inject}, args);
}

std::vector<std::string> Cluster::traced_program_argv(const std::vector<std::string>& strace_options,
                                                      const std::vector<std::string>& args)
{
    // "-qq" silences strace's own status lines and "-o /dev/null" discards the trace, so the run's
    // output is the program's alone.
    std::vector<std::string> argv{TQ_STANDIN_CLUSTER, "run", "--", "strace", "-qq", "-o", "/dev/null"};
    argv.insert(argv.end(), strace_options.begin(), strace_options.end());
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer can't run under ptrace: a traced program's leak check
    // would fail its exit status.
    argv.insert(argv.end(), {"-E", "ASAN_OPTIONS=detect_leaks=0"});
#endif
    argv.push_back("/opt/telvinor/bin/tq_module_greenplum");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

pid_t Cluster::program_below(pid_t pid)
{
    // "cluster run" ends by executing what it runs.
    if (command_line_of(pid).rfind("/opt/telvinor/bin/tq_module_greenplum", 0) == 0)
        return pid;
    // Searches breadth-first, one generation per pass, so a matching process nearer to pid is
    // found before a deeper one. rfind(prefix, 0) == 0 is a prefix test on the command line.
    for (std::vector<pid_t> level{pid}; !level.empty();) {
        std::vector<pid_t> below;
        for (const pid_t parent : level) {
            for (const pid_t child : children_of(parent)) {
                if (command_line_of(child).rfind("/opt/telvinor/bin/tq_module_greenplum", 0) == 0)
                    return child;
                below.push_back(child);
            }
        }
        level = std::move(below);
    }
    return 0;
}

RunResult Cluster::run_program(const std::vector<std::string>& args)
{
    return run(program_argv(args), std::chrono::seconds(120));
}

RunResult Cluster::run_shell(const std::string& line)
{
    return run({TQ_STANDIN_CLUSTER, "run", "--", "/bin/sh", "-c", line}, std::chrono::seconds(120));
}

RunResult Cluster::run_gpadmin(const std::string& line)
{
    return run({TQ_STANDIN_CLUSTER, "run", "--", "runuser", "-l", "gpadmin", "-c", line}, std::chrono::seconds(120));
}

bool Cluster::database_exists(const std::string& db)
{
    const RunResult r = run_gpadmin("psql -X -tAc 'SELECT datname FROM pg_database' -d postgres");
    const auto names = split_lines(r.out);
    return std::find(names.begin(), names.end(), db) != names.end();
}

std::string Cluster::log_path() { return info("root_mdw") + "/log/tq_module_greenplum.log"; }
std::string Cluster::call_log_path() { return info("call_log"); }
std::string Cluster::remote_log_path() { return info("remote_log"); }

namespace {

using namespace std::chrono_literals;

// Waits for the child; once a process of `watched()` holds more than
// limit_kb, or the deadline has passed, kills them all. Whether the memory
// was the reason; `killed` tells whether they were killed.
template <class Watched>
bool watch_memory(Child& child, Watched watched, long limit_kb, std::chrono::seconds deadline, bool& killed)
{
    const auto until = std::chrono::steady_clock::now() + deadline;
    killed = false;
    // Polls every 20 ms, so the limit and the deadline are checked only between polls and a brief
    // spike can go unseen.
    while (!child.wait_for(20ms)) {
        const std::vector<pid_t> pids = watched();
        const bool too_big =
            std::any_of(pids.begin(), pids.end(), [&](pid_t pid) { return resident_kb(pid) > limit_kb; });
        if (too_big || std::chrono::steady_clock::now() > until) {
            killed = true;
            for (const pid_t pid : pids)
                ::kill(pid, SIGKILL);
            // Waits up to 30 s for the killed child to end. Whether it ended is not checked.
            child.wait_for(30s);
            return too_big;
        }
    }
    return false;
}

} // namespace

MeasuredRun run_measured(const std::vector<std::string>& args, std::chrono::seconds deadline, long kill_limit_kb)
{
    ScratchDir scratch("peak_memory");
    const std::string report = scratch / "peak";
    std::vector<std::string> argv{TQ_PEAK_MEMORY, report, "--"};
    const std::vector<std::string> program = Cluster::program_argv(args);
    argv.insert(argv.end(), program.begin(), program.end());
    Child child(argv);
    MeasuredRun run;
    // peak_memory itself is left to write its report.
    static_cast<void>(watch_memory(
        child, [&] { return descendants_of(child.pid()); }, kill_limit_kb, deadline, run.killed));
    run.result = child.result();
    // If the report is empty or not numeric, atol gives 0, so peak_kb reads as zero.
    run.peak_kb = std::atol(read_file(report).c_str());
    return run;
}

RunResult run_with_memory_limit(const std::vector<std::string>& args, long limit_kb, bool& exceeded)
{
    Child child(Cluster::program_argv(args));
    bool killed = false;
    // The result says only whether memory caused the kill. The separate killed flag is dropped, so
    // a run ended by the fixed 120 s deadline reports exceeded as false.
    exceeded = watch_memory(
        child,
        [&] {
            std::vector<pid_t> pids = descendants_of(child.pid());
            // Unlike run_measured, the launching process itself is watched too, so it is also
            // killed.
            pids.push_back(child.pid());
            return pids;
        },
        limit_kb, 120s, killed);
    return child.result();
}

} // namespace e2e
