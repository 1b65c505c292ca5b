#pragma once
// The rest of the shared utilities: environment variables, terminal input,
// identity, the log-file path of the main configuration file, free space,
// validators, Base64, the hardware platform, the password rule, sizes and
// digests. Diagnostics are plain lines; failures are reported by the result.

#include <termios.h>

#include <cstdint>
#include <string>

#include "foundation/config_file.h"  // tq_config::commentSign

// Shared header constants (one copy in every file that includes this header).
const int kSystemClientId = 1;

namespace telvinor_common {
namespace null_ip_addrs {
const std::string NULL_IPV4_ADDR = "0.0.0.0";
const std::string NULL_IPV6_ADDR = "::";
} // namespace null_ip_addrs
} // namespace telvinor_common

namespace tq_utils_common {

// Sets a process environment variable for as long as the object lives.
// Failing setenv/unsetenv throw std::runtime_error
// ("environment variable \"NAME\" set failure" / "... unset failure").
class EnvironmentVariable {
public:
    EnvironmentVariable(const std::string& name, const std::string& value);
    explicit EnvironmentVariable(const std::string& name);
    ~EnvironmentVariable();
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

    std::string getName() const;
    std::string getValue() const;
    void setValue(const std::string& value);
    void unset();

    // Empty for an unset variable.
    static std::string getValue(const std::string& name);
    static void setValue(const std::string& name, const std::string& value);
    static void unset(const std::string& name);

private:
    std::string name_;
};

// Terminal echo of fd off (the old settings go to saved) and on again.
void echo_off(int fd, termios* saved);
void echo_on(int fd, termios* saved);
// Reads one line from standard input without echo, then prints a newline.
void get_client_secret_input(std::string& out);
// One character from standard input, unbuffered and without echo (EOF as fgetc gives it).
int getkey();
// getlogin(), else the effective user's name, else "".
std::string get_loginname();

// The "logfile" of "/opt/telvinor/etc/config.file", "/opt/telvinor/log/Telvinor.log"
// when it has none. Ends the process with status 1 when the file cannot be opened.
std::string get_logfile();

// Free space for unprivileged users at path is at least `needed` bytes.
[[nodiscard]] bool check_free_space(const std::string& path, const unsigned long long& needed);
// Free space at dir is at least the size of file.
[[nodiscard]] bool check_free_space(const std::string& dir, const std::string& file);

bool is_uint(const std::string& s);
// A decimal that fits in 32 bits goes to out; otherwise false and out unchanged.
[[nodiscard]] bool string_to_uint(const std::string& s, unsigned& out);
bool is_time(const std::string& s);
bool is_hostname(const std::string& s);
bool is_email(const std::string& s);
bool is_https_url_strict(const std::string& s);
bool is_https_ip_strict(const std::string& s);
bool is_ip_address(const std::string& s);
bool is_valid_uuid(const std::string& s);

// RFC 4648 Base64 with "=" padding, no line breaks; "" after an error.
std::string base64_encode(const std::string& s);
// Padding is optional and decodes to nothing; padding that is not at the end
// or does not complete the last group, or a character outside the alphabet
// (line breaks too), gives "".
std::string base64_decode(const std::string& s);

// Appends the Manufacturer and Product lines of "dmidecode -t system" to out.
[[nodiscard]] bool get_hw_platform(std::string& out);

// With rule_only the message gets the rule and the result is false.
[[nodiscard]] bool check_password_complexity(const std::string& password, std::string& message, bool rule_only);

// 1536 with precision 2 gives "1.50 kB"; 1048576 with precision 1 "1 MB".
std::string size_to_human(float size, unsigned precision);

// Size of a regular file, or of a block device (sectors x 512); 0 and a
// line on standard error otherwise. FIFOs and other files are never opened.
std::uint64_t get_file_size(const std::string& path);
// Length of a symbolic link's target; 0 and a line on standard error otherwise.
std::uint64_t get_symlink_size(const std::string& path);

// bits / 8 bytes as "xx " each, a newline, flushed, on standard output.
void print_digest(unsigned char* digest, unsigned bits);
// length bytes as lowercase hexadecimal, no separators.
std::string digest_as_string(const unsigned char* digest, unsigned length);

} // namespace tq_utils_common
