#pragma once
// Root's ground: a folder where root may make, read and remove files by name
// while another account (gpadmin) acts on the same machine.

#include <string>
#include <vector>

#include "foundation/tq_utils_common.h"

namespace telvinor {

// Where a check of root's ground ended: the deepest folder of the path that
// is there, held open, and the names below it that are still missing.
struct root_ground {
    tq_utils_common::unique_fd folder;
    std::string path;  // the folder's path, every link on the way resolved
    std::vector<std::string> missing;
};

// Empty when `dir` stands on root's ground, otherwise what is wrong, naming
// the folder. On root's ground every folder from "/" down to dir is root's,
// dir itself is writable by root alone, and a folder above it is writable by
// others only with the sticky bit (as /tmp is), so nobody else can rename or
// remove its entries. A link on the way is followed only when it is root's
// and stands in a folder that root alone can write: a link of root's in a
// sticky folder may have been planted there by someone else and made root's
// since. Missing folders at the end of the path are accepted only below a
// folder that root alone can write, where nobody else can make them first.
// A relative path is refused. The walk goes by descriptor; `ground`, when
// given, receives the one it ended on.
std::string root_ground_problem(const std::string& dir, root_ground* ground = nullptr);

} // namespace telvinor
