#include "e2e_support.h"

#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>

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

} // namespace e2e
