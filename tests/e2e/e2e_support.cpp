/*
 * Helpers the end-to-end tests call directly: they crash a process from outside through ptrace,
 * read a process's resident memory and file offset from /proc, time a signal up to the end of a
 * run, and build snapshot archives with tar or with an embedded Python script. The pack helpers
 * fill a work folder, pack it and then remove it. craft_snapshot turns each CraftedMember into a
 * nested Python tuple of hex strings, and the script evaluates that tuple. write_secret is called
 * before a run and expect_secret_untouched after it.
 */
#include "e2e_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <boost/filesystem.hpp>

namespace e2e {

bool inject_kernel_segv(pid_t pid)
{
    // PTRACE_SEIZE attaches without stopping the process. PTRACE_INTERRUPT then asks for a stop,
    // which waitpid reports with PTRACE_EVENT_STOP in bits 16 and up of the status.
    if (ptrace(PTRACE_SEIZE, pid, nullptr, nullptr) != 0)
        return false;
    if (ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr) != 0) {
        // Detach so that a failed interrupt does not leave the process traced.
        ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
        return false;
    }
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, __WALL) != pid || !WIFSTOPPED(status))
            return false;
        // Only the stop that the interrupt asked for carries PTRACE_EVENT_STOP in the high bits;
        // any other stop here is a signal being delivered.
        if ((status >> 16) == PTRACE_EVENT_STOP)
            break;
        // A signal on its way in: let it through and wait for the stop.
        ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(WSTOPSIG(status))));
        // PTRACE_CONT resumed the process, so another interrupt is needed before the loop can wait
        // for the event stop again.
        ptrace(PTRACE_INTERRUPT, pid, nullptr, nullptr);
    }
    struct user_regs_struct regs;
    bool ok = ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0;
    if (ok) {
        // On resume, fetching the instruction at address 0 faults, so the kernel itself raises
        // SIGSEGV, as in a real crash.
        regs.rip = 0;
        // An interrupted system call is not restarted: it resumes at 0.
        regs.orig_rax = static_cast<unsigned long long>(-1);
        ok = ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
    }
    // Detaching resumes the process with the changed registers; the result reports only whether
    // the register calls worked.
    ptrace(PTRACE_DETACH, pid, nullptr, nullptr);
    return ok;
}

long resident_kb(pid_t pid)
{
    // A status line reads like "VmRSS:\t  5120 kB". atol starts after the 6-character key, skips
    // the blanks and stops at " kB", giving 5120. When no such line is found the result is 0.
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    }
    return 0;
}

long signal_and_wait(Child& run, pid_t program, int sig)
{
    // Timing starts just before the signal is sent, so the time to deliver it is counted too.
    const auto sent = std::chrono::steady_clock::now();
    if (::kill(program, sig) != 0)
        return -1;
    // A zombie counts as ended: the run may reap it only once it ends itself.
    while (tq_utils_common::process_alive(program) && std::chrono::steady_clock::now() < sent + std::chrono::minutes(1))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The polling step is 2 ms, so the measured time overshoots by at most about that much.
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    // Returns -1 when the program outlived the minute of polling, or when the run itself did not
    // end within a further minute.
    if (tq_utils_common::process_alive(program) || !run.wait_for(std::chrono::minutes(1)))
        return -1;
    return static_cast<long>(took.count());
}

long long read_position(pid_t pid, const std::string& suffix)
{
    namespace fs = boost::filesystem;
    const std::string proc = "/proc/" + std::to_string(pid);
    boost::system::error_code ec;
    // An error, for example a process that has gone or fds that cannot be read, ends the loop
    // quietly and the result is -1.
    for (fs::directory_iterator it(proc + "/fd", ec), end; !ec && it != end; it.increment(ec)) {
        // The fd link names the open file, for example ".../schemas". Only targets ending in the
        // suffix are kept, and the first match found is used.
        const std::string target = fs::read_symlink(it->path(), ec).string();
        if (ec || target.size() < suffix.size() ||
            target.compare(target.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        std::istringstream info(read_file(proc + "/fdinfo/" + it->path().filename().string()));
        std::string key;
        long long position = -1;
        // The first line of fdinfo is "pos:" followed by the fd's current offset.
        if (info >> key >> position && key == "pos:")
            return position;
    }
    return -1;
}

bool unpack_snapshot(const std::string& snapshot, const std::string& folder)
{
    boost::filesystem::create_directories(folder);
    return run({"/usr/bin/tar", "xzf", snapshot, "-C", folder}).exit_status == 0;
}

bool pack_snapshot_folder(const std::string& folder, const std::string& path)
{
    // Packing "." with -C gives the members names relative to the folder, such as "./x.meta".
    return run({"/usr/bin/tar", "czf", path, "-C", folder, "."}).exit_status == 0;
}

bool pack_snapshot(const std::string& dir, const std::string& name, const std::string& record,
                   const std::string& timestamp, bool with_yaml, const std::string& setup,
                   const std::string& tar_options)
{
    // For example, dir "/tmp/a" and name "s1" give the work folder /tmp/a/s1.forge. It is packed
    // to /tmp/a/s1.snap and removed afterwards, whether packing worked or not.
    const std::string work = dir + "/" + name + ".forge";
    boost::filesystem::create_directories(work);
    write_file(work + "/" + name + ".meta", "key=media1/" + name + "\n");
    write_file(work + "/greenplum.snap", record);
    if (with_yaml) {
        // This writes gpbackup_<timestamp>_toc.yaml and gpbackup_<timestamp>_config.yaml, each
        // with an empty dataentries list.
        for (const char* kind : {"toc", "config"})
            write_file(work + "/gpbackup_" + timestamp + "_" + kind + ".yaml", "dataentries: []\n");
    }
    bool packed = false;
    if (setup.empty() && tar_options.empty()) {
        packed = pack_snapshot_folder(work, dir + "/" + name + ".snap");
    } else {
        // The work folder and the output path are quoted. setup and tar_options go into the line
        // as they stand, so they are read as shell text.
        const std::string line = "cd " + sh_quote(work) + (setup.empty() ? "" : " && " + setup) +
                                 " && /usr/bin/tar -cPf - --sort=name " + tar_options + " . | gzip -1 > " +
                                 sh_quote(dir + "/" + name + ".snap");
        const RunResult r = run({"/bin/sh", "-c", line}, std::chrono::seconds(120));
        if (r.exit_status != 0)
            std::fprintf(stderr, "pack_snapshot: %s\n%s%s", line.c_str(), r.out.c_str(), r.err.c_str());
        packed = r.exit_status == 0;
    }
    boost::system::error_code ec;
    // The error_code form keeps a failed removal from throwing or from changing the result.
    boost::filesystem::remove_all(work, ec);
    return packed;
}

namespace {

// Builds the archive from the member list that follows it, one Python
// literal; names and data travel as hex.
const char* const kCraftScript = R"(
import io, sys, tarfile

def text(hexed):
    return bytes.fromhex(hexed).decode('utf-8', 'surrogateescape')

class Content(io.RawIOBase):
    def __init__(self, data, zeros):
        self.data, self.left, self.at = data, zeros, 0
    def readable(self):
        return True
    def readinto(self, b):
        if self.at < len(self.data):
            n = min(len(b), len(self.data) - self.at)
            b[:n] = self.data[self.at:self.at + n]
            self.at += n
            return n
        n = min(len(b), self.left)
        b[:n] = bytes(n)
        self.left -= n
        return n

TYPES = {'-': tarfile.REGTYPE, 'd': tarfile.DIRTYPE, 'l': tarfile.SYMTYPE, 'h': tarfile.LNKTYPE,
         'c': tarfile.CHRTYPE, 'p': tarfile.FIFOTYPE}

def add(t, m):
    name, kind, data, link, mode, owner, zeros, sparse_at, hidden = m
    name, data = text(name), bytes.fromhex(data)
    info = tarfile.TarInfo(name)
    info.type, info.mode, info.uname, info.gname = TYPES[kind], mode, owner, owner
    info.mtime = 1704164645
    info.linkname = text(link)
    if kind == 'c':
        info.devmajor, info.devminor = 1, 3
    if hidden:
        inner = io.BytesIO()
        it = tarfile.open(fileobj=inner, mode='w', format=tarfile.GNU_FORMAT,
                          encoding='utf-8', errors='surrogateescape')
        for h in hidden:
            add(it, h)
        data = inner.getvalue()[:it.offset]
    if sparse_at:
        info.name = './GNUSparseFile.0/' + name.rsplit('/', 1)[-1]
        info.pax_headers = {'GNU.sparse.major': '1', 'GNU.sparse.minor': '0', 'GNU.sparse.name': name,
                            'GNU.sparse.realsize': str(len(data))}
        head = ('1\n%d\n%d\n' % (sparse_at, len(data))).encode()
        data = head + bytes(512 - len(head)) + data
    if kind in '-' or hidden:
        info.size = len(data) + zeros
        t.addfile(info, io.BufferedReader(Content(data, zeros), 1 << 20))
    else:
        t.addfile(info)

members = eval(sys.stdin.read())
sparse = any(m[7] for m in members)
with tarfile.open(sys.argv[1], 'w:gz', compresslevel=1,
                  format=tarfile.PAX_FORMAT if sparse else tarfile.GNU_FORMAT,
                  encoding='utf-8', errors='surrogateescape') as t:
    for m in members:
        add(t, m)
)";

// Each byte becomes two lowercase digits, so "A\n" gives "410a". The unsigned char cast makes
// bytes of 0x80 and up print as two digits instead of a sign-extended value.
std::string hex(const std::string& bytes)
{
    std::string out;
    char digits[3];
    for (const char c : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", static_cast<unsigned char>(c));
        out += digits;
    }
    return out;
}

// The tuple fields follow the order in which the script's add() unpacks them. The mode is written
// in decimal, so 0644 appears as 420, which Python reads as the same number. Hidden members are
// nested by recursion, and Python accepts the trailing commas.
std::string literal(const CraftedMember& m)
{
    std::string hidden = "[";
    for (const auto& h : m.hidden)
        hidden += literal(h) + ",";
    hidden += "]";
    return "('" + hex(m.name) + "','" + std::string(1, m.type) + "','" + hex(m.data) + "','" + hex(m.link) + "'," +
           std::to_string(m.mode) + ",'" + m.owner + "'," + std::to_string(m.zeros) + "," +
           std::to_string(m.sparse_at) + "," + hidden + ")";
}

} // namespace

bool craft_snapshot(const std::string& path, const std::vector<CraftedMember>& members)
{
    ScratchDir scratch("craft");
    write_file(scratch / "craft.py", kCraftScript);
    std::string list = "[";
    for (const auto& m : members)
        list += literal(m) + ",";
    // For example, two members give "[(...),(...),]", which the script reads from stdin and
    // evaluates.
    write_file(scratch / "members", list + "]");
    const RunResult r = run({"/bin/sh", "-c",
                             "python3 " + sh_quote(scratch / "craft.py") + " " + sh_quote(path) + " < " +
                                 sh_quote(scratch / "members")},
                            std::chrono::seconds(300));
    if (r.exit_status != 0)
        std::fprintf(stderr, "craft_snapshot: %s%s", r.out.c_str(), r.err.c_str());
    return r.exit_status == 0;
}

void write_secret(const std::string& path)
{
    // expect_secret_untouched compares the file against this exact text.
    write_file(path, "root only\n");
    // Setting owner 0 takes root. A failed ASSERT returns only from this helper, not from the
    // calling test.
    ASSERT_EQ(0, ::chown(path.c_str(), 0, 0));
    ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
}

void expect_secret_untouched(const std::string& path, const std::string& context)
{
    EXPECT_EQ("root only\n", read_file(path)) << context;
    struct stat st {};
    // lstat inspects a symbolic link put in the file's place as the link itself, so the owner and
    // mode checks then fail.
    ASSERT_EQ(0, ::lstat(path.c_str(), &st)) << context;
    EXPECT_EQ(0u, st.st_uid) << context;
    // Masking with 07777 drops the file-type bits, leaving only the permission and special bits.
    EXPECT_EQ(0600u, st.st_mode & 07777) << context;
}

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool any_starts_with(const std::vector<std::string>& lines, const std::string& prefix)
{
    // When a line is shorter than the prefix, compare uses the whole line and reports a
    // difference. An empty prefix matches every line.
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; });
}

} // namespace e2e
