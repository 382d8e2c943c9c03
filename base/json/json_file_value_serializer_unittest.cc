/*
 * Tests JsonFileDeserializer against real files in a fresh temporary folder for each test. It
 * covers a valid file with comments and hex escapes, text the parser rejects, and read failures
 * for a missing file, a file held open without sharing, and a folder. The fixture records every
 * file it writes so that TearDown can delete them first. Only then can it remove the folder,
 * because RemoveDirectoryW succeeds only on an empty folder.
 */
#include "base/json/json_file_value_serializer.h"

#include <windows.h>

#include <string>

#include "base/files/file_path.h"
#include "base/json/json_reader.h"
#include "gtest/gtest.h"

namespace base {
namespace {

// A folder of its own per test, removed afterwards.
class JsonFileDeserializerTest : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1];
    ASSERT_NE(::GetTempPathW(MAX_PATH + 1, temp), 0u);
    static int counter = 0;
    // The process id, the tick count and a per-process counter make the folder name differ between
    // concurrent runs and between tests in one run.
    dir_ = std::wstring(temp) + L"norv_json_file_" +
           std::to_wstring(::GetCurrentProcessId()) + L"_" +
           std::to_wstring(::GetTickCount64()) + L"_" +
           std::to_wstring(++counter);
    ASSERT_TRUE(::CreateDirectoryW(dir_.c_str(), nullptr));
  }
  void TearDown() override {
    for (const std::wstring& file : files_) ::DeleteFileW(file.c_str());
    ::RemoveDirectoryW(dir_.c_str());
  }

  FilePath WriteFile(const wchar_t* name, const std::string& contents) {
    const std::wstring path = dir_ + L"\\" + name;
    files_.push_back(path);
    // CREATE_ALWAYS replaces an existing file, and the handle is closed before any deserializer
    // opens the path.
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ::WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()),
                &written, nullptr);
    ::CloseHandle(file);
    return FilePath(path);
  }

  std::wstring dir_;
  std::vector<std::wstring> files_;
};

TEST_F(JsonFileDeserializerTest, ReadsAValueAndItsSize) {
  const std::string text = "{\"a\": [1, 2], // note\n \"b\": \"\\x41\"}";
  JsonFileDeserializer reader(WriteFile(L"ok.json", text),
                              AllowComments | AllowHexByteEscapes);
  // These are sentinels: a successful read must leave both out values untouched.
  int code = -1;
  std::string message = "unchanged";
  std::unique_ptr<Value> value = reader.Deserialize(&code, &message);
  ASSERT_TRUE(value);
  // The two options let the // comment and the \x41 escape through the parser.
  EXPECT_EQ(*value->GetDict().FindString("b"), "A");
  EXPECT_EQ(reader.last_read_size(), text.size());
  EXPECT_EQ(code, -1);
  EXPECT_EQ(message, "unchanged");
}

TEST_F(JsonFileDeserializerTest, InvalidTextGivesTheParserMessage) {
  JsonFileDeserializer reader(WriteFile(L"bad.json", "[1,]"), 0);
  int code = 0;
  std::string message;
  EXPECT_FALSE(reader.Deserialize(&code, &message));
  EXPECT_EQ(code, JsonInvalidFormat);
  EXPECT_FALSE(message.empty());
  // The file was read even though parsing failed, so last_read_size is the 4 bytes of "[1,]".
  EXPECT_EQ(reader.last_read_size(), 4u);
}

TEST_F(JsonFileDeserializerTest, ReadFailuresMapToCodes) {
  int code = 0;
  std::string message;
  JsonFileDeserializer missing(FilePath(dir_ + L"\\missing.json"), 0);
  EXPECT_FALSE(missing.Deserialize(&code, &message));
  EXPECT_EQ(code, JsonNoSuchFile);
  EXPECT_EQ(message, "File doesn't exist.");
  EXPECT_EQ(missing.last_read_size(), 0u);

  const FilePath locked_path = WriteFile(L"locked.json", "{}");
  // Share mode 0 keeps other opens out while hold is open, and the test expects the failed read to
  // map to JsonFileLocked.
  HANDLE hold = ::CreateFileW(locked_path.value().c_str(), GENERIC_READ, 0,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(hold, INVALID_HANDLE_VALUE);
  JsonFileDeserializer locked(locked_path, 0);
  EXPECT_FALSE(locked.Deserialize(&code, &message));
  ::CloseHandle(hold);
  EXPECT_EQ(code, JsonFileLocked);
  EXPECT_EQ(message, "File locked.");

  // A folder cannot be opened as a file: access is denied.
  JsonFileDeserializer folder{FilePath(dir_), 0};
  EXPECT_FALSE(folder.Deserialize(&code, &message));
  EXPECT_EQ(code, JsonAccessDenied);
  EXPECT_EQ(message, "Access denied.");

  // Out pointers are optional.
  EXPECT_FALSE(missing.Deserialize(nullptr, nullptr));
}

}  // namespace
}  // namespace base
