#pragma once
// What the end-to-end tests of the program share, on top of the framework's
// test support (module/tests/module_test_support.h): the names they use
// from it, a real crash made from outside, snapshot files made by hand and
// the root-only files a hostile gpadmin aims at.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "foundation/tests/test_support.h"
#include "foundation/tq_process_tree.h"
#include "module/tests/module_test_support.h"
#include "module/tests/run_as_daemon.h"

namespace e2e {

using foundation_test::entries_of;
using foundation_test::listing_of;
using foundation_test::log_messages;
using foundation_test::read_file;
using foundation_test::ScratchDir;
using foundation_test::sh_quote;
using foundation_test::split_lines;
using foundation_test::write_file;

using module_test::Child;
using module_test::children_of;
using module_test::command_line_of;
using module_test::describe_live;
using module_test::descendants_of;
using module_test::end_and_watch;
using module_test::kill_all;
using module_test::processes_in_group;
using tq_utils_common::process_alive;
using module_test::run;
using module_test::run_with_reader_gone;
using module_test::RunResult;
using module_test::terminate_and_watch;
using module_test::Termination;
using module_test::termination_rounds;
using module_test::TerminationTally;

// Makes pid fault as a real crash does: it is stopped with ptrace, its
// instruction pointer set to address 0, and resumed, so the kernel raises
// SIGSEGV (x86-64). False when it could not be done.
bool inject_kernel_segv(pid_t pid);

// The resident set of pid in KiB (VmRSS); 0 when it is gone.
long resident_kb(pid_t pid);

// Sends `sig` to `program` (the run's own process, or one below it) and
// waits until the program has ended and the run with it: the milliseconds
// from the signal to the program's end, or -1 when the signal could not be
// sent or either did not end within a minute.
long signal_and_wait(Child& run, pid_t program, int sig);

// Where the process `pid` stands in the file it holds open under a name
// ending in `suffix`: -1 when it holds none.
long long read_position(pid_t pid, const std::string& suffix);

// Snapshot files made by hand. unpack_snapshot unpacks the snapshot file into
// the folder (made when missing); pack_snapshot_folder packs what the folder
// holds as the snapshot file at `path`, as the program packs its snapshot
// directory; pack_snapshot packs <dir>/<name>.snap (dir as seen from the
// test) holding <name>.meta, greenplum.snap with `record` and, when asked,
// the two yaml files of `timestamp`; with `setup` (a shell line run in the
// folder first) or `tar_options`, tar packs "." in name order with -P (names
// kept as they are) and those options, then gzip -1. Paths are as seen from
// the test; true when tar succeeded.
bool unpack_snapshot(const std::string& snapshot, const std::string& folder);
bool pack_snapshot_folder(const std::string& folder, const std::string& path);
bool pack_snapshot(const std::string& dir, const std::string& name, const std::string& record,
                   const std::string& timestamp, bool with_yaml = true, const std::string& setup = "",
                   const std::string& tar_options = "");

// One member of a crafted snapshot file.
struct CraftedMember {
    CraftedMember(std::string name_, char type_ = '-', std::string data_ = "", std::string link_ = "",
                  int mode_ = 0644)
        : name(std::move(name_)), type(type_), data(std::move(data_)), link(std::move(link_)), mode(mode_)
    {
    }

    std::string name;
    char type = '-';   // '-' file, 'd' folder, 'l' symbolic link, 'h' hard link, 'c' character device, 'p' FIFO
    std::string data;  // a file's content
    std::string link;  // the target of 'l' and 'h'
    int mode = 0644;
    std::string owner = "root";  // the header's user and group name; the ids stay 0
    // That many zero bytes after `data`: a large member from a small file.
    std::uintmax_t zeros = 0;
    // Not 0: a pax sparse 1.0 member whose `data` lies at this offset, its
    // stated size that of `data` alone.
    std::uintmax_t sparse_at = 0;
    // Not empty: a regular member named `name` (ending in "/", so listed as
    // a folder) whose data are these members' headers and data.
    std::vector<CraftedMember> hidden;
};

// Writes `members` as a gzip-compressed tar at `path` (as seen from the
// test), with Python's tarfile: GNU format, pax when a member is sparse.
// True when it was written.
bool craft_snapshot(const std::string& path, const std::vector<CraftedMember>& members);

// A file only root may read and write (root's, mode 0600), as a hostile
// gpadmin would aim at.
void write_secret(const std::string& path);
// The file write_secret wrote is as it was: its text, root's, mode 0600.
void expect_secret_untouched(const std::string& path, const std::string& context);

bool contains(const std::vector<std::string>& lines, const std::string& line);
bool any_starts_with(const std::vector<std::string>& lines, const std::string& prefix);

} // namespace e2e
