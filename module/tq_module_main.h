// The entry of a program built on the framework: its main hands over here.

#pragma once

#include <functional>
#include <memory>

#include "module/tq_modules_common.h"

// Sends the log to /opt/telvinor/log/<program name>.log (errors also to
// stderr, other lines but warnings also to stdout), makes the module,
// runs init and run and returns the exit status.
[[nodiscard]] int run_module_program(int argc, char** argv,
                                     const std::function<std::unique_ptr<TqModuleUniversal>()>& make_module);
