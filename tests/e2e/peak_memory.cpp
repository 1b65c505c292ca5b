// peak_memory REPORT -- COMMAND [ARG...]
//
// Runs COMMAND with this program's standard input, output and error, waits
// for it, writes to REPORT the largest resident set in KiB that COMMAND or
// any process below it reached (as the kernel keeps it for the children a
// process waited for), and exits with COMMAND's status (128 + the signal
// number when it was killed).

#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 4 || std::strcmp(argv[2], "--") != 0) {
        std::fprintf(stderr, "usage: peak_memory REPORT -- COMMAND [ARG...]\n");
        return 2;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::perror("peak_memory: fork");
        return 2;
    }
    if (pid == 0) {
        ::execvp(argv[3], argv + 3);
        std::perror("peak_memory: exec");
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            std::perror("peak_memory: waitpid");
            return 2;
        }
    }
    struct rusage usage {};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    std::ofstream(argv[1]) << usage.ru_maxrss << "\n";
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : 2;
}
