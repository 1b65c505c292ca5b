// E-signature verification outside the cluster: the --need_esign answer of
// an installed module, the signature document parser, the signature file
// writer and the openssl check with real keys made here.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "module/tests/module_test_support.h"

namespace fs = boost::filesystem;
using foundation_test::LogCapture;
using foundation_test::read_file;
using foundation_test::ScratchDir;
using foundation_test::sh_quote;
using foundation_test::shell;
using foundation_test::write_file;
using module_test::LocalStorageModule;

namespace {

const std::string kParseSig = "virtual bool TqModuleUniversal::parse_esign_json(const string&, std::__cxx11::string&, "
                              "std::__cxx11::string&, std::__cxx11::string&)";
const std::string kWriteSig = "bool TqModuleUniversal::write_esign(const string&, const string&)";
const std::string kCheckSig =
    "bool TqModuleUniversal::check_filename_by_esing(const string&, const string&, const string&, const string&, bool)";

// ---- --need_esign through an installed module ----

struct NeedCase {
    const char* name;
    std::vector<std::string> args;
    int status;
};

void PrintTo(const NeedCase& c, std::ostream* os) { *os << c.name; }

std::vector<NeedCase> need_cases()
{
    // "@D" is replaced by an empty operation directory of the test.
    return {
        {"version", {"-V"}, 14},
        {"update config", {"-u", "@D/old:@D/new:@D/update"}, 14},
        {"list headers", {"-c"}, 14},
        {"list resources", {"-l"}, 14},
        {"list with headers", {"-L"}, 14},
        {"check client", {"-t"}, 14},
        {"full supported", {"-1"}, 14},
        {"dedup supported", {"-D"}, 14},
        {"archiving supported", {"-a"}, 14},
        {"show backup options", {"--show-backup-options"}, 14},
        {"show module properties", {"--show-module-properties"}, 14},
        {"restore parameters", {"-o"}, 14},
        {"backup", {"-1", "-b", "db", "-d", "@D", "-n", "arch", "--autonomous"}, 14},
        {"restore", {"-r", "5", "-d", "@D", "--autonomous"}, 14},
        {"delete", {"--delete_from_client_defined_storage", "{}", "-T", "5"}, 14},
        {"verify", {"--verify_in_client_defined_storage", "-T", "5", "-M", "@D/x.snap", "--esign", "{}"}, 0},
    };
}

class NeedEsign : public ::testing::TestWithParam<NeedCase> {};

// The daemon asks before every task: only verify needs the signatures, and
// the question runs nothing else (no output, no file, no error).
TEST_P(NeedEsign, AnswersOnlyTheQuestion)
{
    const NeedCase& c = GetParam();
    const module_test::InstalledModule program(TQ_PROBE_BINARY, "Debug");
    const std::string work = program.scratch.path() + "/work";
    fs::create_directories(work);
    std::vector<std::string> args{"--need_esign"};
    for (std::string a : c.args) {
        std::string::size_type at;
        while ((at = a.find("@D")) != std::string::npos)
            a.replace(at, 2, work);
        args.push_back(a);
    }
    const module_test::RunResult r = program.run(args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(c.status, r.exit_status) << r.out << r.err;
    EXPECT_EQ("", r.out);
    EXPECT_EQ(std::vector<std::string>{}, foundation_test::log_messages(program.log, "Error"));
    EXPECT_TRUE(fs::is_empty(work));
}

INSTANTIATE_TEST_SUITE_P(Table, NeedEsign, ::testing::ValuesIn(need_cases()),
                         [](const ::testing::TestParamInfo<NeedCase>& info) {
                             return module_test::case_name(info.param.name);
                         });

// The base answer for every operation code: yes only for verify.
TEST(NeedEsignForOperation, OnlyVerify)
{
    LocalStorageModule module;
    for (int op = op_none; op <= op_verify_in_client_defined_storage; ++op)
        EXPECT_EQ(op == op_verify_in_client_defined_storage,
                  module.need_esign_for_operation(static_cast<TqModuleOperations>(op)))
            << op;
}

// ---- the signature document ----

struct ParseCase {
    const char* name;
    std::string json;
    bool ok;
    std::string archive_name, archive_sign, snapshot_sign;  // after the call; each starts as "old"
    std::string error;                                     // the exact Error message, or empty
};

void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

std::vector<ParseCase> parse_cases()
{
    return {
        {"all three", R"({"archive_name":"local-directory@7@a.tqfd","archive_sign":"0a0b","snapshot_sign":"ff"})",
         true, "local-directory@7@a.tqfd", "0a0b", "ff", ""},
        {"others ignored, later member wins",
         R"({"x":1,"archive_sign":"01","archive_sign":"02","snapshot_sign":"03","archive_name":"n"})", true, "n",
         "02", "03", ""},
        {"missing members stay", R"({"archive_name":"n"})", true, "n", "old", "old", ""},
        {"non-string values are their JSON text", R"({"archive_name":12,"archive_sign":[1,2],"snapshot_sign":null})",
         true, "12", "[1,2]", "null", ""},
        {"escaped quote loses its quote", R"({"archive_name":"it\"s"})", true, "it\\s", "old", "old", ""},
        {"quote of the shell kept", R"({"archive_name":"local-directory@7@it's.tqfd"})", true,
         "local-directory@7@it's.tqfd", "old", "old", ""},
        {"array", R"(["archive_name"])", false, "old", "old", "old", kParseSig + ": json value is not an object"},
        {"string", R"("text")", false, "old", "old", "old", kParseSig + ": json value is not an object"},
        {"empty object", "{}", false, "old", "old", "old", kParseSig + ": json object value is empty"},
        {"syntax error", R"({"archive_name":)", false, "old", "old", "old", "*"},
        {"empty text", "", false, "old", "old", "old", "*"},
    };
}

class ParseEsign : public ::testing::TestWithParam<ParseCase> {};

// Each row: result, the three outputs and the exact error message.
TEST_P(ParseEsign, FillsWhatTheDocumentNames)
{
    const ParseCase& c = GetParam();
    LogCapture log;
    LocalStorageModule module;
    std::string name = "old", archive = "old", snapshot = "old";
    EXPECT_EQ(c.ok, module.parse_esign_json(c.json, name, archive, snapshot));
    EXPECT_EQ(c.archive_name, name);
    EXPECT_EQ(c.archive_sign, archive);
    EXPECT_EQ(c.snapshot_sign, snapshot);
    const auto errors = log.messages("Error");
    if (c.error.empty()) {
        EXPECT_TRUE(errors.empty()) << errors.front();
    } else if (c.error == "*") {
        ASSERT_EQ(1u, errors.size());
        EXPECT_EQ(0u, errors[0].rfind(kParseSig + ": ", 0)) << errors[0];
    } else {
        EXPECT_EQ(std::vector<std::string>{c.error}, errors);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, ParseEsign, ::testing::ValuesIn(parse_cases()),
                         [](const ::testing::TestParamInfo<ParseCase>& info) {
                             return module_test::case_name(info.param.name);
                         });

// ---- the signature files ----

// Pairs of hexadecimal digits become bytes as a stream reads them; a last
// single digit and a pair without a number add nothing.
TEST(WriteEsign, DecodesPairsOfDigits)
{
    const struct {
        std::string hex;
        std::string bytes;
    } cases[] = {
        {"0a1B2", std::string("\x0a\x1b", 2)},
        {"", ""},
        {"7", ""},
        {"00ff", std::string("\x00\xff", 2)},
        {"zz41", "A"},
        {"4z", std::string("\x04", 1)},
        {" f", "\x0f"},
        {"g1", ""},
    };
    ScratchDir dir("write_esign");
    LogCapture log;
    LocalStorageModule module;
    for (const auto& c : cases) {
        const std::string path = dir.path() + "/sign";
        ASSERT_TRUE(module.write_esign(c.hex, path)) << c.hex;
        EXPECT_EQ(c.bytes, read_file(path)) << c.hex;
    }
    EXPECT_TRUE(log.messages("Error").empty());
}

// A link planted at the signature's path must not make the module write
// through it; an older signature is replaced, not appended to.
TEST(WriteEsign, NeverWritesThroughALink)
{
    ScratchDir dir("write_esign_link");
    const std::string victim = dir.path() + "/victim";
    const std::string hard_victim = dir.path() + "/hard_victim";
    write_file(victim, "precious");
    write_file(hard_victim, "precious too");
    const std::string path = dir.path() + "/task_7.archive.sign";
    const std::string hard_path = dir.path() + "/task_7.snapshot.sign";
    fs::create_symlink(victim, path);
    fs::create_hard_link(hard_victim, hard_path);

    LogCapture log;
    LocalStorageModule module;
    ASSERT_TRUE(module.write_esign("4142", path));
    ASSERT_TRUE(module.write_esign("43", hard_path));
    EXPECT_EQ("precious", read_file(victim));
    EXPECT_EQ("precious too", read_file(hard_victim));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ("AB", read_file(path));
    EXPECT_EQ("C", read_file(hard_path));
}

// A path that cannot be created fails with the exact message.
TEST(WriteEsign, ReportsAPathThatCannotBeCreated)
{
    ScratchDir dir("write_esign_missing");
    const std::string path = dir.path() + "/no/such/folder/sign";
    LogCapture log;
    LocalStorageModule module;
    EXPECT_FALSE(module.write_esign("41", path));
    EXPECT_EQ(std::vector<std::string>{kWriteSig + ": can't create: " + path}, log.messages("Error"));
}

// ---- the openssl check, with keys made here ----

class OpensslCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        dir_ = new ScratchDir("esign_keys");
        key_ = dir_->path() + "/it's public.pem";
        private_ = dir_->path() + "/private.pem";
        std::string out;
        ASSERT_EQ(0, shell("openssl ecparam -name prime256v1 -genkey -noout -out " + sh_quote(private_) +
                               " && openssl ec -in " + sh_quote(private_) + " -pubout -out " + sh_quote(key_),
                           &out))
            << out;
    }
    static void TearDownTestSuite()
    {
        delete dir_;
        dir_ = nullptr;
    }
    // Signs a file with the private key; returns the signature's path.
    static std::string sign(const std::string& file, const std::string& digest = "sha256")
    {
        const std::string sig = file + "." + digest + ".sig";
        std::string out;
        EXPECT_EQ(0, shell("openssl dgst -" + digest + " -sign " + sh_quote(private_) + " -out " + sh_quote(sig) +
                               " " + sh_quote(file),
                           &out))
            << out;
        return sig;
    }
    static ScratchDir* dir_;
    static std::string key_;
    static std::string private_;
};

ScratchDir* OpensslCheck::dir_ = nullptr;
std::string OpensslCheck::key_;
std::string OpensslCheck::private_;

// A good signature passes, a changed file or another digest fails; paths with
// a quote and a blank still reach openssl as they are.
TEST_F(OpensslCheck, TrustsOnlyAGoodSignature)
{
    const std::string file = dir_->path() + "/arch'1 snap.snap";
    write_file(file, "snapshot bytes");
    const std::string sig = sign(file);
    const std::string sig512 = sign(file, "sha512");
    LogCapture log;
    LocalStorageModule module;

    EXPECT_TRUE(module.check_filename_by_esing(key_, "sha256", sig, file, true));
    EXPECT_EQ(std::vector<std::string>{"Verification of: '" + file + "': [ ok ]"}, log.messages("Info"));
    EXPECT_TRUE(log.has("Debug", "Verify the file: " + file + " by e-sing located in " + sig +
                                     ", public key: " + key_));
    EXPECT_TRUE(module.check_filename_by_esing(key_, "sha512", sig512, file, true));
    EXPECT_TRUE(log.messages("Error").empty());

    EXPECT_FALSE(module.check_filename_by_esing(key_, "sha512", sig, file, true));
    write_file(file, "snapshot bytes, changed");
    EXPECT_FALSE(module.check_filename_by_esing(key_, "sha256", sig, file, true));
    EXPECT_EQ(std::vector<std::string>(2, kCheckSig + ": Verification of: '" + file + "': [ failed ]"),
              log.messages("Error"));
}

// A digest name goes into the command as an option of its own: anything but
// a plain word is refused before a command runs, and the check fails.
TEST_F(OpensslCheck, RefusesADigestThatIsNotAPlainWord)
{
    const std::string file = dir_->path() + "/plain.snap";
    write_file(file, "data");
    const std::string sig = sign(file);
    const std::string marker = dir_->path() + "/ran";
    const std::vector<std::string> digests{"sha256 -out " + marker, "sha256;touch " + marker,
                                           "$(touch " + marker + ")", "-sha256", "", "sha256\ntouch " + marker};
    for (const std::string& digest : digests) {
        LogCapture log;
        LocalStorageModule module;
        EXPECT_FALSE(module.check_filename_by_esing(key_, digest, sig, file, true)) << digest;
        EXPECT_FALSE(fs::exists(marker)) << digest;
        const auto errors = log.messages("Error");
        ASSERT_EQ(2u, errors.size()) << digest;
        EXPECT_EQ(0u, errors[0].rfind(kCheckSig + ": the digest name is not a plain word: ", 0)) << errors[0];
        EXPECT_EQ(kCheckSig + ": Verification of: '" + file + "': [ failed ]", errors[1]);
    }
}

} // namespace
