#pragma once
// Helpers shared by the foundation tests: scratch folders, whole files, and
// running a piece of code in a child process with its output captured.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace foundation_test {

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// A fresh folder under /tmp, removed with everything in it.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix = "tq_foundation_test")
    {
        std::string name = "/tmp/" + prefix + ".XXXXXX";
        if (mkdtemp(name.data()) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    ~ScratchDir()
    {
        const std::string command = "rm -rf '" + path_ + "'";
        if (std::system(command.c_str()) != 0)
            std::cerr << "could not remove " << path_ << '\n';
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

struct ChildResult {
    int wait_status = 0;
    std::string out;
    std::string err;

    bool exited() const { return WIFEXITED(wait_status); }
    int exit_code() const { return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1; }
};

// Runs body in a forked child whose standard output and error go to files;
// the child exits with body's result.
inline ChildResult run_in_child(const std::function<int()>& body)
{
    ScratchDir dir;
    const std::string out_path = dir / "out";
    const std::string err_path = dir / "err";
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        std::FILE* out = std::freopen(out_path.c_str(), "w", stdout);
        std::FILE* err = std::freopen(err_path.c_str(), "w", stderr);
        int code = 120;
        if (out != nullptr && err != nullptr) {
            try {
                code = body();
            } catch (const std::exception& e) {
                std::cerr << "child threw: " << e.what() << '\n';
                code = 121;
            }
        }
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        _exit(code);
    }
    ChildResult result;
    while (waitpid(pid, &result.wait_status, 0) < 0) {
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

} // namespace foundation_test
