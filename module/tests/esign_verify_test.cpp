// The verify operation inside the stand-in cluster: the archiver stand-in at
// /opt/telvinor/bin/tqfd answers --verify (knob tqfd_verify_exit), openssl
// checks the snapshot file against real keys and signatures made here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

const std::string kVerifySig = "virtual bool TqModuleUniversal::verify_in_client_defined_storage()";
const std::string kTask = "7";
const std::string kArchiveSignFile = "/opt/telvinor/var/tasks/task_7.archive.sign";
const std::string kSnapshotSignFile = "/opt/telvinor/var/tasks/task_7.snapshot.sign";

std::string hex_of(const std::string& bytes)
{
    static const char* digits = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// The cluster's call log from now on.
module_test::LogTail call_log()
{
    return module_test::LogTail(module_test::cluster_info("call_log"));
}

// A local-directory storage with one archive and its snapshot file, keys,
// and the signatures the client daemon would send.
class ClusterVerify : public ::testing::Test {
protected:
    void SetUp() override
    {
        key_ = dir_ + "/public key.pem";
        private_ = dir_ + "/private.pem";
        std::string out;
        ASSERT_EQ(0, shell("openssl ecparam -name prime256v1 -genkey -noout -out " + sh_quote(private_) +
                               " && openssl ec -in " + sh_quote(private_) + " -pubout -out " + sh_quote(key_),
                           &out))
            << out;
        make_archive("arch1.tqfd");
        snapshot_ = dir_ + "/arch1.snap";
        write_file(snapshot_, "snapshot of arch1");
        snapshot_sign_ = sign(snapshot_);
    }
    void TearDown() override
    {
        module_test::cluster_knob("tqfd_verify_exit", "");
    }

    void make_archive(const std::string& name) { write_file(dir_ + "/" + name, "archive " + name); }

    // The hexadecimal text of a real signature of the file.
    std::string sign(const std::string& file) const
    {
        const std::string sig = dir_ + "/sig.tmp";
        std::string out;
        EXPECT_EQ(0, shell("openssl dgst -sha256 -sign " + sh_quote(private_) + " -out " + sh_quote(sig) + " " +
                               sh_quote(file),
                           &out))
            << out;
        const std::string hex = hex_of(read_file(sig));
        fs::remove(sig);
        return hex;
    }

    TqModuleOptions options(const std::string& esign) const
    {
        TqModuleOptions o;
        o.operation = op_verify_in_client_defined_storage;
        o.task_id = kTask;
        o.key_file = key_;
        o.sign_hash = "sha256";
        o.meta_file = snapshot_;
        o.tmp_operation_directory = dir_;
        o.esign = esign;
        return o;
    }

    // Runs the operation; its result and what it printed.
    bool verify(const std::string& esign, std::string& printed) const
    {
        LocalStorageModule module(options(esign));
        ::testing::internal::CaptureStdout();
        const bool ok = module.verify_in_client_defined_storage();
        printed = ::testing::internal::GetCapturedStdout();
        return ok;
    }

    ScratchDir scratch_{"esign_verify"};
    std::string dir_ = scratch_.path();
    std::string key_, private_, snapshot_, snapshot_sign_;
};

struct MatrixCase {
    const char* name;
    int archiver_answer;        // tqfd_verify_exit
    bool archive_signed;        // "archive_sign" present
    int snapshot_signature;     // 0 good, 1 of other bytes, 2 member missing
    const char* result;
};

// Trusted only when both checks pass; a bad or missing signature on either
// side gives "Wrong status". Either way the operation itself succeeds, the
// archiver got the storage's file, and both signature files are gone.
TEST_F(ClusterVerify, MatrixOfSignatures)
{
    const MatrixCase cases[] = {
        {"both good", 0, true, 0, "Trusted"},
        {"archive refused", 1, true, 0, "Wrong status"},
        {"snapshot signature of other bytes", 0, true, 1, "Wrong status"},
        {"both bad", 1, true, 1, "Wrong status"},
        {"snapshot signature missing", 0, true, 2, "Wrong status"},
        {"archive signature missing", 0, false, 0, "Wrong status"},
    };
    const std::string other = dir_ + "/other";
    write_file(other, "other bytes");
    const std::string other_sign = sign(other);
    const std::string archive_sign = sign(dir_ + "/arch1.tqfd");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        module_test::cluster_knob("tqfd_verify_exit", std::to_string(c.archiver_answer));
        std::string esign = R"({"archive_name":"local-directory@3@arch1.tqfd")";
        if (c.archive_signed)
            esign += R"(,"archive_sign":")" + archive_sign + "\"";
        if (c.snapshot_signature != 2)
            esign += R"(,"snapshot_sign":")" + (c.snapshot_signature == 0 ? snapshot_sign_ : other_sign) + "\"";
        esign += "}";

        LogCapture log;
        const module_test::LogTail calls = call_log();
        std::string printed;
        EXPECT_TRUE(verify(esign, printed));
        EXPECT_EQ(std::string("VERIFICATION RESULT:") + c.result + "\n", printed);
        EXPECT_FALSE(fs::exists(kArchiveSignFile));
        EXPECT_FALSE(fs::exists(kSnapshotSignFile));
        if (c.archive_signed) {
            EXPECT_EQ(std::vector<std::string>{"-n " + dir_ + "/arch1.tqfd -g " + kArchiveSignFile +
                                               " --verify --public-key " + key_},
                      module_test::tool_calls(calls, "tqfd"));
        } else {
            EXPECT_TRUE(module_test::tool_calls(calls, "tqfd").empty());
            EXPECT_TRUE(log.has("Error", kVerifySig + ": there is no e-sign for: '" + dir_ + "/arch1.tqfd'"));
        }
        EXPECT_TRUE(log.has("Debug", "Remove obsoleted e-sign " + kArchiveSignFile));
        EXPECT_TRUE(log.has("Debug", "Remove obsoleted e-sign " + kSnapshotSignFile));
    }
}

// A quote in the archive's name cannot end the command's quoting: the
// archiver gets the name whole and the archive still verifies.
TEST_F(ClusterVerify, ArchiveNameWithAQuoteStillVerifies)
{
    const std::string name = "it's a $(touch pwned) `x`.tqfd";
    make_archive(name);
    const std::string esign = R"({"archive_name":"local-directory@3@)" + name + R"(","archive_sign":")" +
                              sign(dir_ + "/" + name) + R"(","snapshot_sign":")" + snapshot_sign_ + "\"}";
    LogCapture log;
    const module_test::LogTail calls = call_log();
    std::string printed;
    EXPECT_TRUE(verify(esign, printed));
    EXPECT_EQ("VERIFICATION RESULT:Trusted\n", printed);
    EXPECT_EQ(std::vector<std::string>{"-n " + dir_ + "/" + name + " -g " + kArchiveSignFile +
                                       " --verify --public-key " + key_},
              module_test::tool_calls(calls, "tqfd"));
    EXPECT_TRUE(log.has("Info", "Verification of: '" + dir_ + "/" + name + "': [ ok ]"));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists(dir_ + "/pwned"));
}

struct MalformedCase {
    const char* name;
    std::string esign;
    std::string error;  // the last Error message
};

// A document the operation cannot use fails (exit 12) without a result line,
// without running a check and without leaving a signature file.
TEST_F(ClusterVerify, MalformedDocumentsFailWithoutAResult)
{
    const std::string sig = "virtual bool TqModuleUniversal::verify_in_client_defined_storage()";
    const MalformedCase cases[] = {
        {"not json", "archive", sig + ": can't parse json: archive"},
        {"array", "[1]", sig + ": can't parse json: [1]"},
        {"empty object", "{}", sig + ": can't parse json: {}"},
        {"no archive name", R"({"archive_sign":"00"})", sig + ": unsupported client defined storage here:"},
        {"s3 archive", R"({"archive_name":"s3@2@a.tqfd","archive_sign":"00"})",
         sig + ": unsupported client defined storage here: s3@2@a.tqfd"},
        {"default archive", R"({"archive_name":"default@2@a.tqfd"})",
         sig + ": unsupported client defined storage here: default@2@a.tqfd"},
        {"empty file part", R"({"archive_name":"local-directory@3@"})",
         sig + ": unsupported client defined storage here: local-directory@3@"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        const module_test::LogTail calls = call_log();
        std::string printed;
        EXPECT_FALSE(verify(c.esign, printed));
        EXPECT_EQ("", printed);
        ASSERT_FALSE(log.messages("Error").empty());
        EXPECT_EQ(c.error, log.messages("Error").back());
        EXPECT_TRUE(module_test::tool_calls(calls, "tqfd").empty());
        EXPECT_FALSE(fs::exists(kArchiveSignFile));
        EXPECT_FALSE(fs::exists(kSnapshotSignFile));
    }
}

// A signature file that cannot be written fails the operation and removes
// the one already written.
TEST_F(ClusterVerify, UnwritableSignatureFileFailsAndCleansUp)
{
    fs::create_directory(kSnapshotSignFile);
    const std::string esign = R"({"archive_name":"local-directory@3@arch1.tqfd","archive_sign":"00",)"
                              R"("snapshot_sign":"00"})";
    LogCapture log;
    std::string printed;
    const bool ok = verify(esign, printed);
    fs::remove(kSnapshotSignFile);
    EXPECT_FALSE(ok);
    EXPECT_EQ("", printed);
    EXPECT_TRUE(log.has("Error", "bool TqModuleUniversal::write_esign(const string&, const string&): can't create: " +
                                     kSnapshotSignFile));
    EXPECT_FALSE(fs::exists(kArchiveSignFile));
}

// Links planted at the signature files' paths are replaced, never written
// through: the files they point at keep their content.
TEST_F(ClusterVerify, SignatureFilesNeverFollowPlantedLinks)
{
    const std::string victim = dir_ + "/victim";
    write_file(victim, "precious");
    fs::create_symlink(victim, kArchiveSignFile);
    fs::create_symlink(victim, kSnapshotSignFile);
    const std::string esign = R"({"archive_name":"local-directory@3@arch1.tqfd","archive_sign":"00",)"
                              R"("snapshot_sign":")" + snapshot_sign_ + "\"}";
    LogCapture log;
    std::string printed;
    EXPECT_TRUE(verify(esign, printed));
    EXPECT_EQ("VERIFICATION RESULT:Trusted\n", printed);
    EXPECT_EQ("precious", read_file(victim));
    EXPECT_FALSE(fs::exists(fs::symlink_status(kArchiveSignFile)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(kSnapshotSignFile)));
}

// The task as the client daemon runs it: storages file, -M snapshot file,
// init and run. The storage's directory becomes the operation directory;
// the snapshot file stays (it is what was verified) and the folder it was
// unpacked into is gone afterwards; a failed verify exits with 12.
TEST_F(ClusterVerify, RunVerifiesATaskOfALocalDirectoryStorage)
{
    const std::string secret_file = "/opt/telvinor/var/tasks//task_secret_7";
    const std::string storages_file = "/opt/telvinor/var/tasks/7.client_defined_storages";
    write_file(secret_file, "task seven secret\n");
    write_file(storages_file, module_test::encrypted_storages("task seven secret", R"({"id":3,"method":{"local-directory":")" + dir_ +
                                                               "\"}}\n"));
    const std::string content = dir_ + "/content";
    fs::create_directory(content);
    write_file(content + "/arch1.meta", "key=media/arch1\n");
    std::string out;
    ASSERT_EQ(0, shell("tar czf " + sh_quote(snapshot_) + " -C " + sh_quote(content) + " .", &out)) << out;
    fs::remove_all(content);
    const std::string good = R"({"archive_name":"local-directory@3@arch1.tqfd","archive_sign":"00","snapshot_sign":")" +
                             sign(snapshot_) + "\"}";

    const struct {
        std::string esign;
        unsigned status;
        std::string printed;
    } cases[] = {
        {good, 0, "VERIFICATION RESULT:Trusted\n"},
        {R"({"archive_name":"s3@3@arch1.tqfd"})", 12, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.esign);
        LogCapture log;
        std::vector<std::string> args{"kit", "--verify_in_client_defined_storage", "--esign", c.esign, "-k", key_,
                                      "--sign_hash", "sha256", "-M", snapshot_, "-T", kTask};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        TqModuleOptions properties;
        properties.autonomous_supported = true;  // a module that keeps archives in storages
        LocalStorageModule module(properties);
        ASSERT_TRUE(module.init(static_cast<int>(argv.size()), argv.data())) << ::testing::PrintToString(log.entries());
        EXPECT_EQ(dir_, module.options().tmp_operation_directory);
        ::testing::internal::CaptureStdout();
        const unsigned status = module.run();
        EXPECT_EQ(c.printed, ::testing::internal::GetCapturedStdout());
        EXPECT_EQ(c.status, status);
        EXPECT_TRUE(fs::exists(snapshot_));
        EXPECT_FALSE(fs::exists(dir_ + "/arch1.snap_dir"));
        EXPECT_FALSE(fs::exists(kArchiveSignFile));
        EXPECT_FALSE(fs::exists(kSnapshotSignFile));
    }
    fs::remove(secret_file);
    fs::remove(storages_file);
}

} // namespace
