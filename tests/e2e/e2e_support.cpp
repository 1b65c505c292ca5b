#include "e2e_support.h"

#include <gtest/gtest.h>

#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include <boost/filesystem.hpp>

namespace e2e {

bool inject_kernel_segv(pid_t pid)
{
    if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0)
        return false;
    if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) {
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        return false;
    }
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status))
            return false;
        if ((status >> 16) == PTRACE_EVENT_STOP)
            break;
        // A signal on its way in: let it through and wait for the stop.
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
        ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
    }
    struct user_regs_struct regs;
    bool ok = ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0;
    if (ok) {
        regs.rip = 0;
        // An interrupted system call is not restarted: it resumes at 0.
        regs.orig_rax = static_cast<unsigned long long>(-1);
        ok = ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
    }
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return ok;
}

long resident_kb(pid_t pid)
{
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

bool unpack_snapshot(const std::string& snapshot, const std::string& folder)
{
    boost::filesystem::create_directories(folder);
    return run({"/usr/bin/tar", "xzf", snapshot, "-C", folder}).exit_status == 0;
}

bool pack_snapshot_folder(const std::string& folder, const std::string& path)
{
    return run({"/usr/bin/tar", "czf", path, "-C", folder, "."}).exit_status == 0;
}

bool pack_snapshot(const std::string& dir, const std::string& name, const std::string& record,
                   const std::string& timestamp, bool with_yaml)
{
    const std::string work = dir + "/" + name + ".forge";
    boost::filesystem::create_directories(work);
    write_file(work + "/" + name + ".meta", "key=media1/" + name + "\n");
    write_file(work + "/greenplum.snap", record);
    if (with_yaml) {
        for (const char* kind : {"toc", "config"})
            write_file(work + "/gpbackup_" + timestamp + "_" + kind + ".yaml", "dataentries: []\n");
    }
    const bool packed = pack_snapshot_folder(work, dir + "/" + name + ".snap");
    boost::system::error_code ec;
    boost::filesystem::remove_all(work, ec);
    return packed;
}

void write_secret(const std::string& path)
{
    write_file(path, "root only\n");
    ASSERT_EQ(0, ::chown(path.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
}

void expect_secret_untouched(const std::string& path, const std::string& context)
{
    EXPECT_EQ("root only\n", read_file(path)) << context;
    struct stat st {};
    ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << context;
    EXPECT_EQ(0u, st.st_uid) << context;
    EXPECT_EQ(0600u, st.st_mode & 07777) << context;
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool any_starts_with(const std::vector<std::string>& lines, const std::string& prefix)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
}

} // namespace e2e
