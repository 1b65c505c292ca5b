#include "foundation/tq_utils_common.h"
namespace tq_utils_common {
int execute_command(std::string, std::string&) { return 1; }
int run_command_streaming(const std::string&, const std::function<void(const char*, std::size_t)>&, const std::function<void(pid_t)>&) { return -1; }
int exit_status_from_wait_status(int) noexcept { return 1; }
bool send_signal(int, int) { return false; }
bool synchronous_terminate(const int&) { return false; }
void kill_childs(int) {}
std::string get_nodename() { return {}; }
bool is_sparse_file(const std::string&, bool&, std::string&) { return false; }
}
