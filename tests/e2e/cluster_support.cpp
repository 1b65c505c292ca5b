#include "cluster_support.h"

#include <algorithm>
#include <stdexcept>

namespace e2e {

void Cluster::up()
{
    const RunResult r = run({TQ_STANDIN_CLUSTER, "up", "--program", TQ_MODULE_BINARY}, std::chrono::seconds(280));
    if (r.exit_status != 0)
        throw std::runtime_error("the stand-in cluster did not come up: " + r.err);
}

std::string Cluster::info(const std::string& key)
{
    return module_test::cluster_info(key);
}

std::vector<std::string> Cluster::program_argv(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{TQ_STANDIN_CLUSTER, "run", "--", "/opt/telvinor/bin/tq_module_greenplum"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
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

} // namespace e2e
