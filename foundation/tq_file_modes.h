#pragma once
// Folders and files root makes, with their modes set by fchmod once made:
// the mode handed to mkdir or open passes through the umask, which a caller
// may have left looser than this program's files may be.

#include <sys/types.h>

#include <string>

namespace tq_file_modes {

// Makes dir and the folders missing above it; each one made gets `mode`,
// folders already there keep theirs. Throws
// boost::filesystem::filesystem_error when a folder can't be made or given
// its mode, or dir is not a folder in the end.
void make_folders(const std::string& dir, mode_t mode);

// Opens path for writing, made when missing (emptied unless `append`), with
// `mode`; never through a link, never into a FIFO or device. -1 with errno
// set when that fails.
[[nodiscard]] int open_for_writing(const std::string& path, mode_t mode, bool append);

// Gives the plain file at path `mode`, not through a link; false with errno
// set when that fails or it is no plain file (EINVAL).
[[nodiscard]] bool set_file_mode(const std::string& path, mode_t mode);

} // namespace tq_file_modes
