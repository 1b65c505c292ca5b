#pragma once
// The program's tree of descendant processes, read from /proc, and the
// sweep that ends it. Everything here is async-signal-safe (only open, read,
// close, getdents64, kill, prctl, clock_gettime and nanosleep; no
// allocation), so the crash path of a real segmentation fault can use it.

#include <sys/types.h>

#include <cstddef>

namespace tq_utils_common {

// One process as /proc/<pid>/stat gives it.
struct ProcessEntry {
    pid_t pid;
    pid_t parent;
    char state;  // 'Z' for a zombie
    int depth;   // below the root of the last look-up: 1 for its children, 0 not below it
};

// Reads the machine's processes into table (at most capacity of them; more
// are not seen) and marks the descendants of root with their depth. Returns
// the number of entries filled.
std::size_t read_process_tree(pid_t root, ProcessEntry* table, std::size_t capacity) noexcept;

// Writes the decimal digits of a positive pid to out (at least 16 chars;
// not NUL-terminated); returns their count.
std::size_t format_pid(pid_t pid, char* out) noexcept;

// True while pid is a process that has not ended (a zombie has ended).
bool process_alive(pid_t pid) noexcept;

// Makes the program the parent of its orphaned descendants, so that a
// descendant whose parent ends stays in the tree below the program.
[[nodiscard]] bool adopt_orphaned_descendants() noexcept;

// Called for each descendant the sweep ended (ok true) or could not end
// (ok false, still there after SIGKILL).
using sweep_report = void (*)(pid_t pid, bool ok, void* context);

// Ends every live descendant of root, deepest first: each depth gets
// SIGTERM, up to one second to end, then SIGKILL and up to one more second;
// then the tree is read again, until no descendant is left or max_seconds
// have passed (what is left then gets SIGKILL). root itself is never
// signalled. A zombie counts as ended: the program's own children are left
// for it to reap. table is the work space (capacity entries). Returns true
// when no live descendant is left.
[[nodiscard]] bool end_descendants(pid_t root, ProcessEntry* table, std::size_t capacity, unsigned max_seconds,
                     sweep_report report, void* context) noexcept;

} // namespace tq_utils_common
