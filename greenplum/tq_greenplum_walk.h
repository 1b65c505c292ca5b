#pragma once
// The take-back's walk over a backup directory that gpadmin could write:
// one walk by descriptor, top-down. Each folder is opened without following
// a link, checked to be the one looked at, and locked before it is listed,
// so that nothing in it moves any more. Only folders change owner: a plain
// file stays its owner's.
//
// What the walk learns is kept in the folder, not in its memory, so that a
// stop at any point (a refusal, a termination, SIGKILL) loses nothing. A
// folder counts as root's and clean only when, judged on its own descriptor
// before the walk changes anything, it is root:root, nobody else may write
// it, it has no set-gid bit and no access list, and it lies on the backup
// directory's device. Anything else counts as gpadmin's, whoever owns it.
// Locking such a folder marks it: root's, but gpadmin's group, the lists and
// group/other write and set-gid taken off. Only once every entry of it has
// passed does the walk make it clean (root:root), before it goes down into
// any subfolder. A root entry in a folder that counts as gpadmin's was moved
// in by gpadmin and is refused, by this walk and by every later one, until
// root looks.

#include <string>

namespace tq_greenplum_walk {

// Deeper than any backup's folders: a walk or a removal refuses more.
constexpr unsigned kMaxDepth = 64;

// What the walk is for: root acts in the folder (only folders and plain
// files, a root file with one name only), or removes it (links and special
// files too, unlinked unopened).
enum class walk_use { act, remove };

// How a walk ended: `unmarkable` where gpadmin's folders could not be told
// from root's, so that no walk starts.
enum class walk_end { passed, refused, stopped, unmarkable };

// The walk over the folder dir_fd holds, named path; `problem` says why it
// did not pass.
[[nodiscard]] walk_end walk(int dir_fd, const std::string& path, walk_use use, std::string& problem);

// Why the backup directory was not taken back, after "'<dir>' ".
std::string not_taken_back(walk_end end, const std::string& problem);

// Whether an NFSv4 access list (the XDR value of "system.nfs4_acl") grants
// more than owner and mode say: an entry for anyone but OWNER@, GROUP@ and
// EVERYONE@, one that what is made in the folder inherits, or write for
// GROUP@ or EVERYONE@. A value that can't be read grants more.
[[nodiscard]] bool nfs4_list_grants_more(const std::string& xdr);

// Asked between the entries of every loop over a folder that gpadmin filled:
// a termination request stops it. What a stop leaves is clean or marked.
[[nodiscard]] bool may_go_on();

// What an act that a termination request may stop answers: a stop outside
// the shutdown is served first (the shutdown handler runs and the program
// ends with its termination status); within the shutdown the caller takes
// it as a failure and goes on with its clean-up.
[[nodiscard]] bool served(bool done, bool stopped);

// The words of a refusal: "'<path>': <what>", with the system's reason when
// no `what` is given; the path is shown cut and escaped like any value from
// outside.
std::string quoted(const std::string& path);
std::string failure(const std::string& path, const std::string& what);
std::string failure(const std::string& path);
std::string stopped_at(const std::string& path);

} // namespace tq_greenplum_walk
