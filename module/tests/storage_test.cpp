// Client-defined storage: records, archive names, deletion documents, and the
// encrypted storages file (under a private root: the task files are fixed).

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <boost/filesystem.hpp>

#include "module/tests/module_test_support.h"

namespace fs = boost::filesystem;
using foundation_test::LogFileCapture;
using foundation_test::ScratchDir;
using foundation_test::write_file;
using module_test::TestModule;

namespace {

// The full signature that prefixes each error from split_client_defined_storage_record; expected
// messages below are built from it, so they only match while the logged signature text is exactly
// this.
constexpr const char* kRecordSig =
    "static bool TqModuleUniversal::split_client_defined_storage_record(const string&, "
    "TqModuleUniversal::ClientDefinedStorageInfo&)";
constexpr const char* kLoadSig = "bool TqModuleUniversal::load_client_defined_storages()";
constexpr const char* kDeleteSig =
    "bool TqModuleUniversal::parse_json_of_client_defined_storage(const string&, "
    "std::vector<std::pair<int, std::__cxx11::basic_string<char> > >&)";

// Each test gets its own scratch directory and a log capture at the debug mask, and SetUp removes
// both task-31 files so that files one test writes cannot reach the next.
class StorageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories("/opt/telvinor/var/tasks");
        // Removal reports into an error code, so an absent file is not a failure here.
        boost::system::error_code ec;
        fs::remove("/opt/telvinor/var/tasks/task_secret_31", ec);
        fs::remove("/opt/telvinor/var/tasks/31.client_defined_storages", ec);
    }
    // Writes the secret file and the storages file for task id "31", the id the loading tests set
    // through opts().task_id.
    void write_task(const std::string& secret_file, const std::string& storages)
    {
        write_file("/opt/telvinor/var/tasks/task_secret_31", secret_file);
        write_file("/opt/telvinor/var/tasks/31.client_defined_storages", storages);
    }
    ScratchDir scratch{"storage"};
    // Members initialise in declaration order, so scratch exists before its path is used for the
    // log file.
    LogFileCapture log{scratch.path() + "/test.log", TqLogLvl::DebugMask};
};

// Guards against records read as another kind, id or parameter than the
// client daemon meant.
TEST_F(StorageTest, StorageRecords)
{
    // type, id and param are checked only when ok is true; otherwise error is an exact Error
    // message that must have been logged.
    struct Case {
        std::string record;
        bool ok;
        int type;
        int id;
        std::string param;
        std::string error;
    };
    const std::string sig = kRecordSig;
    // Worked cases: an empty method gives type 3 with an empty param, and extra top-level keys are
    // ignored. When method holds both keys, the first one listed decides, so {"local-directory":
    // "/a", "s3": 1} gives type 1 and "/a", while the reverse gives type 2 and "1". An s3 value
    // comes back as compact JSON text.
    const std::vector<Case> cases = {
        {R"({"id": 7, "method": {"local-directory": "/backup/local"}})", true, 1, 7, "/backup/local", ""},
        {R"({"id": 3, "method": {}})", true, 3, 3, "", ""},
        {R"({"id": 4, "method": {"s3": {"bucket": "b"}}, "x": 1})", true, 2, 4, R"({"bucket":"b"})", ""},
        {R"({"id": 5, "method": {"local-directory": "/a", "s3": 1}})", true, 1, 5, "/a", ""},
        {R"({"id": 5, "method": {"s3": 1, "local-directory": "/a"}})", true, 2, 5, "1", ""},
        {R"({"id": "3", "method": {}})", false, 0, 0, "",
         sig + R"(: id is not a number: {"id": "3", "method": {}})"},
        {R"({"id": 3, "method": {"nfs": "/x"}})", false, 0, 0, "",
         sig + R"(: can't parse client defined storage json string: {"id": 3, "method": {"nfs": "/x"}})"},
        {R"({"method": {}})", false, 0, 0, "", sig + R"(: storage record format is invalid: {"method": {}})"},
        {R"({"id": 3, "method": []})", false, 0, 0, "", sig + ": method is not an object"},
        {R"([1])", false, 0, 0, "", sig + ": json value is not an object"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.record);
        TqModuleUniversal::ClientDefinedStorageInfo info;
        EXPECT_EQ(TqModuleUniversal::split_client_defined_storage_record(c.record, info), c.ok);
        if (c.ok) {
            EXPECT_EQ(info.type, c.type);
            EXPECT_EQ(info.id, c.id);
            EXPECT_EQ(info.param, c.param);
        } else {
            // log.has searches every message logged so far, and each expected message ends with
            // its own record text, so one case's error cannot stand in for another's.
            EXPECT_TRUE(log.has("Error", c.error));
        }
    }
}

// Guards against garbage from a wrong key reaching a terminal raw, and
// against valid text being mangled in the log.
TEST_F(StorageTest, RecordTextInMessagesIsEscaped)
{
    TqModuleUniversal::ClientDefinedStorageInfo info;
    // The record holds an escape sequence and two bytes that are not valid UTF-8, so parsing fails
    // inside boost::json.
    EXPECT_FALSE(TqModuleUniversal::split_client_defined_storage_record(
        std::string("{\"id\": \"\x1b[2J\xff\xc3\"}"), info));
    const std::string escaped = "{\"id\": \"\\x1b[2J\\xff\\xc3\"}";
    const auto errors = log.messages("Error");
    ASSERT_FALSE(errors.empty());
    // 15 is the length of ": boost::json: ", which must directly follow the signature.
    EXPECT_EQ(errors.back().substr(0, std::strlen(kRecordSig) + 15), std::string(kRecordSig) + ": boost::json: ");
    // The message must end with ": " and the record, its control and invalid bytes written as \x
    // escapes.
    EXPECT_EQ(errors.back().substr(errors.back().size() - escaped.size() - 2), ": " + escaped);
    // Valid non-ASCII UTF-8 in the id must reach the log unchanged.
    EXPECT_FALSE(TqModuleUniversal::split_client_defined_storage_record("{\"id\": \"Ключ\", \"method\": {}}", info));
    EXPECT_TRUE(log.has("Error", std::string(kRecordSig) + ": id is not a number: {\"id\": \"Ключ\", \"method\": {}}"));
}

// Guards against archive names split at the wrong place.
TEST_F(StorageTest, ArchiveNames)
{
    struct Case {
        std::string name;
        bool ok;
        int type;
        int id;
        std::string file;
    };
    // Names have the form type@id@file. "default@5" fails with type and id already filled in,
    // "s3@" and "s3@x@y" fail with the type known but id 0, and an unknown type fails with nothing
    // filled in.
    const std::vector<Case> cases = {
        {"s3@12@file", true, 2, 12, "file"},
        {"local-directory@7@arch.tqfd", true, 1, 7, "arch.tqfd"},
        {"default@5@x", true, 3, 5, "x"},
        {"default@5", false, 3, 5, ""},
        {"nfs@1@x", false, 0, 0, ""},
        {"s3@", false, 2, 0, ""},
        {"s3@x@y", false, 2, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TqModuleUniversal::ClientDefinedArchiveInfo info;
        EXPECT_EQ(TqModuleUniversal::split_client_defined_archive_name(c.name, info), c.ok);
        // Fields are also checked on the failing cases with a parsed id, showing that the split
        // fills in type and id before it finds no file part.
        if (c.ok || c.id != 0) {
            EXPECT_EQ(info.type, c.type);
            EXPECT_EQ(info.id, c.id);
            EXPECT_EQ(info.name, c.file);
        }
    }
}

// Guards against deleting other archives than the document names.
TEST_F(StorageTest, DeletionDocuments)
{
    using List = std::vector<std::pair<int, std::string>>;
    struct Case {
        std::string json;
        bool ok;
        List list;
    };
    // An empty object yields the single entry {3, ""}. Each entry keeps the text after the type,
    // so "local-directory@7@x" becomes {1, "7@x"}. An empty value, an unknown type, or a type with
    // no '@' is skipped while the result stays true.
    const std::vector<Case> cases = {
        {"{}", true, {{3, ""}}},
        {R"({"a": "local-directory@7@x"})", true, {{1, "7@x"}}},
        {R"({"a": "s3@2@y", "b": "local-directory@1@z"})", true, {{2, "2@y"}, {1, "1@z"}}},
        {R"({"a": ""})", true, {}},
        {R"({"a": "nfs@1@x"})", true, {}},
        {R"({"a": "local-directory"})", true, {}},
        {"[]", false, {}},
        {"{", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        TestModule module;
        List list;
        // A fresh module and list for each case, because the list is compared whole.
        EXPECT_EQ(module.parse_json_of_client_defined_storage(c.json, list), c.ok);
        EXPECT_EQ(list, c.list);
    }
    EXPECT_TRUE(log.has("Error", std::string(kDeleteSig) + ": wrong client defined storage type here: nfs@1@x"));
    EXPECT_TRUE(log.has("Error", std::string(kDeleteSig) + ": json value is not an object"));

    TestModule module;
    // Deletion reports success even though the module only logs that it cannot delete.
    EXPECT_TRUE(module.delete_from_client_defined_storage({{1, "7@x"}}));
    // Comparing the whole Warning list also shows that no parse case above logged a warning.
    EXPECT_EQ(log.messages("Warning"),
              (std::vector<std::string>{"The module doesn't support deletion from client defined storage",
                                        "Type: 1 7@x"}));
}

// Guards against a storages file that the project's own cipher wrote but the
// module cannot read (key cut or padding, IV, line splitting).
TEST_F(StorageTest, EncryptedStoragesFileLoads)
{
    const std::string dir = scratch.path() + "/local";
    fs::create_directories(dir);
    // The secret is the first line of the secret file exactly as given to the encryptor, so the
    // following "second line" must not enter the key.
    for (const std::string& secret : {std::string("short secret"), std::string(40, 'k') + "\r"}) {
        SCOPED_TRACE(secret.size());
        // Blank lines are skipped and "not json" yields no entry; the NUL and the bytes after it
        // follow the text inside the encrypted data.
        const std::string text = "\n{\"id\": 7, \"method\": {\"local-directory\": \"" + dir +
                                 "\"}}\n\n{\"id\": 9, \"method\": {}}\nnot json\n";
        write_task(secret + "\nsecond line\n", module_test::encrypted_storages(secret, text + std::string("\0garbage", 8)));
        TestModule module;
        module.opts().task_id = "31";
        ASSERT_TRUE(module.load_client_defined_storages());
        ASSERT_EQ(module.client_defined_storages.size(), 2u);
        EXPECT_EQ(module.client_defined_storages[0].type, 1);
        EXPECT_EQ(module.client_defined_storages[0].id, 7);
        EXPECT_EQ(module.client_defined_storages[0].param, dir);
        EXPECT_EQ(module.client_defined_storages[1].type, 3);
        EXPECT_TRUE(log.has("Debug", "CLient defined methods of access to the storage: 2"));
    }
}

// Guards against a task whose secret or storages file is missing or empty
// being handled the wrong way round.
TEST_F(StorageTest, LoadingWithoutFiles)
{
    // Without a task id, loading succeeds and reads nothing.
    TestModule no_task;
    EXPECT_TRUE(no_task.load_client_defined_storages());
    // (the logger folds the message's double blank)
    EXPECT_TRUE(log.has("Debug", "No task id - client defined storages loading skipped"));

    TestModule module;
    module.opts().task_id = "31";
    EXPECT_FALSE(module.load_client_defined_storages());
    // The logged path joins the directory and the file name with a double slash.
    EXPECT_TRUE(log.has("Error", std::string(kLoadSig) +
                                     ": task secret file doesn't exist: /opt/telvinor/var/tasks//task_secret_31"));

    write_file("/opt/telvinor/var/tasks/task_secret_31", "\nx\n");
    // A secret file whose first line is empty is logged as an error, yet loading still returns
    // true.
    EXPECT_TRUE(module.load_client_defined_storages());
    EXPECT_TRUE(log.has("Error", std::string(kLoadSig) + ": task secret is empty"));

    write_file("/opt/telvinor/var/tasks/task_secret_31", "s\n");
    // With a secret but no storages file, loading succeeds and the list stays empty.
    EXPECT_TRUE(module.load_client_defined_storages());
    EXPECT_TRUE(module.client_defined_storages.empty());
}

// Guards against a storage the module cannot use being picked, and against
// preparation that changes the options the wrong way.
TEST_F(StorageTest, Preparation)
{
    const std::string dir = scratch.path() + "/local";
    fs::create_directories(dir);

    // The base module refuses type 1, so preparation fails.
    TestModule refused;
    refused.opts().operation = op_backup;
    refused.client_defined_storages.push_back({1, 7, dir});
    EXPECT_FALSE(refused.client_defined_storage_prepare());
    EXPECT_TRUE(log.has("Info", "The module doesn't support client defined storage type: 1"));

    // Accepts every type, so that preparation goes on to check the storage paths.
    class Accepting : public TestModule {
    public:
        bool check_supported_client_defined_storage(int) override { return true; }
    };
    Accepting backup;
    backup.opts().operation = op_backup;
    backup.opts().autonomous_supported = true;
    backup.opts().tmp_operation_directory = "/op";
    backup.opts().reference_snapshot = "local-directory@7@prev.snap";
    // The first storage's directory is missing; it is logged and skipped, and the second is
    // chosen.
    backup.client_defined_storages.push_back({1, 6, scratch.path() + "/missing"});
    backup.client_defined_storages.push_back({1, 7, dir});
    ASSERT_TRUE(backup.client_defined_storage_prepare());
    EXPECT_EQ(backup.options().tmp_operation_directory, dir);
    EXPECT_TRUE(backup.options().autonomous);
    // For a backup, the chosen directory becomes the operation directory, autonomous mode is
    // turned on, and the reference snapshot loses its "local-directory@7@" prefix.
    EXPECT_EQ(backup.options().reference_snapshot, "prev.snap");
    EXPECT_EQ(backup.chosen_storage_id, 7);
    EXPECT_TRUE(log.has("Error", scratch.path() + "/missing doen't exist"));

    Accepting restore;
    restore.opts().operation = op_restore;
    restore.opts().autonomous_supported = true;
    restore.opts().tmp_operation_directory = "/op";
    restore.client_defined_storages.push_back({1, 7, dir});
    ASSERT_TRUE(restore.client_defined_storage_prepare());
    // A restore leaves the operation directory as it was.
    EXPECT_EQ(restore.options().tmp_operation_directory, "/op");

    Accepting none;
    none.opts().operation = op_backup;
    none.opts().autonomous_supported = true;
    // When no storage's directory exists, preparation fails.
    none.client_defined_storages.push_back({1, 7, scratch.path() + "/missing"});
    EXPECT_FALSE(none.client_defined_storage_prepare());
    EXPECT_TRUE(log.has("Error", "There is no good client defined storage"));
}

} // namespace
