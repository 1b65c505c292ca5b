#pragma once
// Folders and files root makes, with their modes set by fchmod once made:
// the mode handed to mkdir or open passes through the umask, which a caller
// may have left looser than this program's files may be.
//
// Every function answers true, or false with errno set.

#include <sys/types.h>

#include <string>

#include "foundation/tq_utils_common.h"

namespace tq_file_modes {

// Makes dir and the folders missing above it, each clean from birth with
// `mode` (tq_descriptors::make_folder_at); folders already there keep
// theirs. `failed` names the folder that could not be made, or dir when it
// is no folder in the end.
[[nodiscard]] bool make_folders(const std::string& dir, mode_t mode, std::string& failed);

// Opens path for writing, made when missing (emptied unless `append`), with
// `mode`; never through a link, never into a FIFO or device.
[[nodiscard]] bool open_for_writing(const std::string& path, mode_t mode, bool append,
                                    tq_utils_common::unique_fd& out);

// Gives the plain file at path `mode`, not through a link; EINVAL for what
// is no plain file.
[[nodiscard]] bool set_file_mode(const std::string& path, mode_t mode);

} // namespace tq_file_modes
