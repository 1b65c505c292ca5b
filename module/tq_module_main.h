// The entry of a program built on the framework: its main hands over here.

#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>

#include "module/tq_modules_common.h"

// The file-creation mask a run works under: the caller's, with group and
// other write always off, so it is never looser than 022 nor than the
// caller's.
[[nodiscard]] constexpr mode_t umask_for_run(mode_t given) { return given | 022; }

// Sets the file-creation mask (umask_for_run of the caller's), sends the log
// to /opt/telvinor/log/<program name>.log (errors also to stderr, other lines
// but warnings also to stdout), makes the module, runs init and run and
// returns the exit status.
[[nodiscard]] int run_module_program(int argc, char** argv,
                                     const std::function<std::unique_ptr<TqModuleUniversal>()>& make_module);
