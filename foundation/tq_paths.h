#pragma once
// Path algebra on names alone: nothing here looks at the file system.

#include <string>
#include <vector>

namespace tq_paths {

// Collapses repeated slashes and drops a trailing one ("/a//b/" -> "/a/b").
std::string collapse_slashes(const std::string& path);

// The folder above a path, slashes collapsed: "/a/b" -> "/a", "/a" -> "/",
// "a" -> ".".
std::string parent_of(const std::string& path);

// The last name of a path ("/a/b" -> "b", "b" -> "b").
std::string name_of(const std::string& path);

// name below folder ("/" + "a" -> "/a"); an empty name is the folder itself.
std::string joined(const std::string& folder, const std::string& name);

// The folders of an absolute path from the topmost one below "/" down to the
// path itself ("/a/b" -> "/a", "/a/b"), slashes collapsed.
std::vector<std::string> folders_on_the_way(const std::string& dir);

// path lies below top, not at it (slashes collapsed on both).
[[nodiscard]] bool lies_below(const std::string& path, const std::string& top);
// path is top or lies below it (slashes collapsed on both).
[[nodiscard]] bool lies_in(const std::string& path, const std::string& top);

// The name of path below top ("" for top itself, slashes collapsed on both);
// a path outside top comes back as it is.
std::string name_below(const std::string& path, const std::string& top);

// The names of a relative name, without the empty ones and "."; false for an
// absolute name or one holding "..", which could lead out of where it is
// taken from.
[[nodiscard]] bool split_relative(const std::string& name, std::vector<std::string>& parts);

} // namespace tq_paths
