/*
 * Reads the processes from /proc with raw getdents64 calls and /proc/<pid>/stat into a table the
 * caller supplies. It then gives each process its depth below a root through repeated passes over
 * the table sorted by pid. end_descendants drives the sweep: it rereads the tree, signals each
 * depth from the deepest up with SIGTERM and then SIGKILL, and polls process_alive until that
 * depth is gone. It reports each target through the callback. The helpers work in fixed stack
 * buffers through system calls.
 */
#include "foundation/tq_process_tree.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace tq_utils_common {

namespace {

// The record getdents64 fills.
struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    // Declared with one byte, but the name runs on inside the record up to d_reclen; records are
    // read in place in the buffer.
    char d_name[1];
};

// A /proc entry name that is a pid; 0 otherwise.
pid_t parse_pid(const char* name) noexcept
{
    long value = 0;
    // An empty name, like any entry with a non-digit such as "self", gives 0.
    if (*name == '\0')
        return 0;
    for (const char* p = name; *p != '\0'; ++p) {
        // The bound is checked before each digit is added, so an overlong digit string returns 0
        // rather than overflowing long.
        if (*p < '0' || *p > '9' || value > 100000000L)
            return 0;
        value = value * 10 + (*p - '0');
    }
    return static_cast<pid_t>(value);
}

// State and parent of pid from /proc/<pid>/stat; false when it is gone.
[[nodiscard]] bool read_stat(pid_t pid, char& state, pid_t& parent) noexcept
{
    char path[32] = "/proc/";
    std::size_t n = 6;
    // The 32 bytes hold "/proc/", up to 16 digits and "/stat"; sizeof tail also copies its
    // terminating NUL.
    n += format_pid(pid, path + n);
    const char tail[] = "/stat";
    for (std::size_t i = 0; i < sizeof tail; ++i)
        path[n + i] = tail[i];
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[512];
    ssize_t got;
    do {
        // One read of at most 511 bytes, leaving room in buf; only the fields just after the
        // command name are used.
        got = read(fd, buf, sizeof buf - 1);
    } while (got < 0 && errno == EINTR);
    close(fd);
    if (got <= 0)
        return false;
    // The command name may hold anything, ')' included: the fields follow
    // the last ')'.
    ssize_t close_at = -1;
    for (ssize_t i = 0; i < got; ++i) {
        if (buf[i] == ')')
            close_at = i;
    }
    // Needs ") S " and at least one more byte: the state sits at close_at + 2 and the parent's
    // digits start at close_at + 4. For "123 (a) S 1 ...", the state is 'S' and the parent is 1.
    if (close_at < 0 || close_at + 4 >= got)
        return false;
    state = buf[close_at + 2];
    long value = 0;
    ssize_t i = close_at + 4;
    bool any = false;
    for (; i < got && buf[i] >= '0' && buf[i] <= '9'; ++i) {
        value = value * 10 + (buf[i] - '0');
        any = true;
    }
    if (!any)
        return false;
    parent = static_cast<pid_t>(value);
    return true;
}

long now_ms() noexcept
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // CLOCK_MONOTONIC keeps the deadlines unmoved by changes to the wall clock.
    return static_cast<long>(ts.tv_sec) * 1000L + ts.tv_nsec / 1000000L;
}

void sleep_ms(long ms) noexcept
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    // nanosleep writes the time left back into ts, so a sleep interrupted by a signal resumes with
    // only the remainder.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// Never the program itself, init or "every process".
bool may_signal(pid_t pid) noexcept { return pid > 1 && pid != getpid(); }

// A live descendant the sweep may end.
bool is_target(const ProcessEntry& e) noexcept { return e.depth > 0 && e.state != 'Z' && may_signal(e.pid); }

// Still the process the table saw: alive, and under the same parent, the
// root, or the program (which adopts orphans), so that a reused pid is left
// alone.
bool still_below(const ProcessEntry& e, pid_t root) noexcept
{
    char state = 0;
    pid_t parent = 0;
    if (!read_stat(e.pid, state, parent) || state == 'Z')
        return false;
    // A parent equal to the program covers descendants that were re-parented to it after
    // adopt_orphaned_descendants.
    return parent == e.parent || parent == root || parent == getpid();
}

// Waits up to ms until no process of the given depth is alive.
[[nodiscard]] bool wait_depth_gone(const ProcessEntry* table, std::size_t n, int depth, long ms) noexcept
{
    const long until = now_ms() + ms;
    for (;;) {
        bool alive = false;
        for (std::size_t i = 0; i < n && !alive; ++i) {
            // is_target uses the table's snapshot to skip zombies and the program; process_alive
            // then checks the present state.
            if (table[i].depth == depth && is_target(table[i]) && process_alive(table[i].pid))
                alive = true;
        }
        if (!alive)
            return true;
        if (now_ms() >= until)
            return false;
        // Polls every 10 ms and returns true as soon as no target of that depth is alive.
        sleep_ms(10);
    }
}

void signal_depth(const ProcessEntry* table, std::size_t n, int depth, pid_t root, int sig) noexcept
{
    for (std::size_t i = 0; i < n; ++i) {
        const ProcessEntry& e = table[i];
        // still_below rereads the stat file just before kill, so a pid reused since the table was
        // read is skipped.
        if (e.depth == depth && is_target(e) && still_below(e, root))
            kill(e.pid, sig);
    }
}

} // namespace

std::size_t format_pid(pid_t pid, char* out) noexcept
{
    char digits[16];
    std::size_t n = 0;
    long value = static_cast<long>(pid);
    do {
        // The do-while gives "0" for pid 0. The digits are collected lowest first and reversed
        // below, so 305 is collected as "503" and written as "305".
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0 && n < sizeof digits);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = digits[n - 1 - i];
    return n;
}

bool process_alive(pid_t pid) noexcept
{
    char state = 0;
    pid_t parent = 0;
    return pid > 0 && read_stat(pid, state, parent) && state != 'Z';
}

std::size_t read_process_tree(pid_t root, ProcessEntry* table, std::size_t capacity) noexcept
{
    const int fd = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::size_t n = 0;
    alignas(8) char buf[8192];
    for (;;) {
        // Each call fills buf with a batch of directory records; 0 marks the end and a negative
        // value an error, and both stop the loop.
        const long got = syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (got <= 0)
            break;
        for (long off = 0; off < got;) {
            const auto* d = reinterpret_cast<const LinuxDirent64*>(buf + off);
            // The offset advances before the name is parsed, so skipped records still move the
            // loop on.
            off += d->d_reclen;
            const pid_t pid = parse_pid(d->d_name);
            // Once the table is full, the remaining entries are skipped while the directory is
            // still read to its end.
            if (pid <= 0 || n >= capacity)
                continue;
            ProcessEntry e = {pid, 0, 0, 0};
            if (read_stat(pid, e.state, e.parent))
                table[n++] = e;
        }
    }
    close(fd);

    // Sorting by pid lets each parent be found by binary search below.
    std::sort(table, table + n, [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
    // Depths grow one level per pass; a snapshot taken while processes come
    // and go may be inconsistent, so the passes are bounded.
    bool changed = true;
    for (std::size_t pass = 0; changed && pass <= n; ++pass) {
        changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            ProcessEntry& e = table[i];
            // Placed entries and the root keep their depth. Every entry starts at 0 because each
            // reading rebuilds it.
            if (e.depth != 0 || e.pid == root)
                continue;
            int depth = 0;
            if (e.parent == root) {
                depth = 1;
            } else {
                const ProcessEntry key = {e.parent, 0, 0, 0};
                const ProcessEntry* p = std::lower_bound(
                    table, table + n, key, [](const ProcessEntry& a, const ProcessEntry& b) { return a.pid < b.pid; });
                // The parent must already have a depth. With root 100, child 300 and grandchild
                // 200, the first pass reaches 200 before 300 and leaves 200 at 0. It gives 300
                // depth 1, and the second pass gives 200 depth 2.
                if (p != table + n && p->pid == e.parent && p->depth > 0)
                    depth = p->depth + 1;
            }
            if (depth > 0) {
                e.depth = depth;
                changed = true;
            }
        }
    }
    return n;
}

// With PR_SET_CHILD_SUBREAPER set, orphaned descendants are re-parented to the program instead of
// to init.
bool adopt_orphaned_descendants() noexcept { return prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0; }

bool end_descendants(pid_t root, ProcessEntry* table, std::size_t capacity, unsigned max_seconds,
                     sweep_report report, void* context) noexcept
{
    if (root <= 0 || table == nullptr || capacity == 0)
        return false;
    const long deadline = now_ms() + static_cast<long>(max_seconds) * 1000L;
    for (;;) {
        const std::size_t n = read_process_tree(root, table, capacity);
        int deepest = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (is_target(table[i]))
                deepest = std::max(deepest, table[i].depth);
        }
        // A deepest depth of 0 means the snapshot holds no live descendant that may be signalled.
        if (deepest == 0)
            return true;
        // Once the deadline has passed, SIGTERM is skipped and every depth goes straight to
        // SIGKILL; one final reading then decides the result.
        const bool last_pass = now_ms() >= deadline;
        // Children are signalled before their parents, from the deepest depth up to 1.
        for (int depth = deepest; depth >= 1; --depth) {
            if (!last_pass) {
                signal_depth(table, n, depth, root, SIGTERM);
                // When the depth ends within a second of SIGTERM, every target of that depth in
                // the snapshot is reported as ended.
                if (wait_depth_gone(table, n, depth, 1000)) {
                    if (report != nullptr) {
                        for (std::size_t i = 0; i < n; ++i) {
                            if (table[i].depth == depth && is_target(table[i]))
                                report(table[i].pid, true, context);
                        }
                    }
                    continue;
                }
            }
            signal_depth(table, n, depth, root, SIGKILL);
            // Result not looked at: what SIGKILL has not ended is reported
            // below, process by process.
            static_cast<void>(wait_depth_gone(table, n, depth, 1000));
            if (report != nullptr) {
                for (std::size_t i = 0; i < n; ++i) {
                    if (table[i].depth == depth && is_target(table[i]))
                        report(table[i].pid, !process_alive(table[i].pid), context);
                }
            }
        }
        if (last_pass) {
            // A fresh reading after the last pass: any live target left means failure.
            const std::size_t left = read_process_tree(root, table, capacity);
            for (std::size_t i = 0; i < left; ++i) {
                if (is_target(table[i]) && process_alive(table[i].pid))
                    return false;
            }
            return true;
        }
    }
}

} // namespace tq_utils_common
