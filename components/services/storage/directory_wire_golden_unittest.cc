// Pins the payloads of "storage.ipcdef.Directory" and
// "storage.ipcdef.FileLock" down byte for byte, so that a change of how they
// are made cannot change what travels.

#include <string>
#include <vector>

#include "base/files/file_path.h"
#include "base/time/time.h"
#include "components/services/storage/directory_messages.h"
#include "conduit/public/cpp/bindings/test/hex.h"
#include "gtest/gtest.h"

namespace storage::ipcdef {
namespace {

using conduit::test::Hex;

// Every request gets the 7-unit path "a\\b.txt". It travels as array header 16000000 07000000 (22
// bytes = 8 + 2 * 7), followed by 14 text bytes padded to 16.
DirectoryRequest Request(uint32_t name) {
  DirectoryRequest request;
  request.name = name;
  request.path = base::FilePath(L"a\\b.txt");
  return request;
}

DirectoryReply Reply(uint32_t name) {
  DirectoryReply reply;
  reply.name = name;
  return reply;
}

TEST(DirectoryWireGoldenTest, RequestsKeepTheirBytes) {
  DirectoryRequest clone = Request(kClone);
  // Clone's payload is a 16-byte struct holding only the handle index 0 at offset 8; the path that
  // Request set is not in it.
  clone.receiver_handle_index = 0;
  DirectoryRequest entries = Request(kGetEntries);
  entries.entries_mode = GetEntriesMode::kFilesAndDirectories;
  DirectoryRequest open = Request(kOpenFile);
  open.open_mode = FileOpenMode::kCreateAlways;
  open.read_access = FileReadAccess::kRead;
  // The open payload is 32 bytes. Its path pointer at 8 holds 0x18 and reaches byte 32; mode, read
  // and write access sit at 16, 20 and 24.
  open.write_access = FileWriteAccess::kAppend;
  DirectoryRequest rename = Request(kRenameFile);
  // The new path's pointer at offset 16 holds 0x40 and reaches byte 80, just past the first path's
  // chain (record 24-39, struct 40-55, array 56-79). Its array, 0a000000 01000000, holds the
  // single unit 'c'.
  rename.new_path = base::FilePath(L"c");
  DirectoryRequest empty_path = Request(kPathExists);
  // An empty path still travels as a relative record, a file path struct and an 8-byte array with
  // count 0, not as a null pointer.
  empty_path.path = base::FilePath();
  const struct {
    const char* what;
    DirectoryRequest request;
    const char* hex;
  } cases[] = {
      {"clone", clone, "10000000 00000000 00000000 00000000"},
      {"path exists", Request(kPathExists),
       "10000000 00000000 08000000 00000000 10000000 00000000 08000000 "
       "00000000 10000000 00000000 08000000 00000000 16000000 07000000 "
       "61005c00 62002e00 74007800 74000000"},
      {"empty path", empty_path,
       "10000000 00000000 08000000 00000000 10000000 00000000 08000000 "
       "00000000 10000000 00000000 08000000 00000000 08000000 00000000"},
      {"get entries", entries,
       "18000000 00000000 10000000 00000000 01000000 00000000 10000000 "
       "00000000 08000000 00000000 10000000 00000000 08000000 00000000 "
       "16000000 07000000 61005c00 62002e00 74007800 74000000"},
      {"open file", open,
       "20000000 00000000 18000000 00000000 03000000 01000000 02000000 "
       "00000000 10000000 00000000 08000000 00000000 10000000 00000000 "
       "08000000 00000000 16000000 07000000 61005c00 62002e00 74007800 "
       "74000000"},
      {"rename", rename,
       "18000000 00000000 10000000 00000000 40000000 00000000 10000000 "
       "00000000 08000000 00000000 10000000 00000000 08000000 00000000 "
       "16000000 07000000 61005c00 62002e00 74007800 74000000 10000000 "
       "00000000 08000000 00000000 10000000 00000000 08000000 00000000 "
       "0a000000 01000000 63000000 00000000"},
      {"lock", Request(kLockFile),
       "10000000 00000000 08000000 00000000 10000000 00000000 08000000 "
       "00000000 10000000 00000000 08000000 00000000 16000000 07000000 "
       "61005c00 62002e00 74007800 74000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Only the payload is compared, not the message header.
    EXPECT_EQ(Hex(EncodeDirectoryRequest(c.request)), c.hex);
  }
}

TEST(DirectoryWireGoldenTest, RepliesKeepTheirBytes) {
  DirectoryReply exists = Reply(kPathExists);
  exists.result = true;
  DirectoryReply created = Reply(kCreateDirectory);
  created.error = base::File::FILE_ERROR_ACCESS_DENIED;
  DirectoryReply entries = Reply(kGetEntries);
  // Entries travel as an array of two pointers (header 24 bytes = 8 + 2 * 8, count 2), at 32 and
  // 40, holding 0x10 and 0x28. They reach plain file path structs at 48 and 80, with no relative
  // record around them.
  entries.entries = {base::FilePath(L"x"), base::FilePath(L"yz")};
  DirectoryReply opened = Reply(kOpenFile);
  opened.handle_index = 0;
  // The opened file goes in a nested 16-byte struct reached by the pointer at 16 (value 8, so byte
  // 24), holding handle index 0 and then 1 for file_async. With no file, as in not_opened, that
  // pointer is 0.
  opened.file_async = true;
  DirectoryReply not_opened = Reply(kOpenFile);
  // The not-found error goes out at offset 8 as fcffffff, which is -4.
  not_opened.error = base::File::FILE_ERROR_NOT_FOUND;
  DirectoryReply info = Reply(kGetFileInfo);
  base::FileInfo value;
  value.size = 0x123456789;
  value.is_directory = true;
  value.last_modified = base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(1));
  value.last_accessed = base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(2));
  value.creation_time = base::Time::FromDeltaSinceWindowsEpoch(
      base::TimeDelta::FromMicroseconds(3));
  // Size 0x123456789 goes out little-endian at 24 and the directory bit as 01 at 32. The time
  // pointers 0x18, 0x20 and 0x28, at 40, 48 and 56, reach 64, 80 and 96, where the 16-byte time
  // structs carry 1, 2 and 3.
  info.info = value;
  DirectoryReply access = Reply(kGetPathAccess);
  // The two flags pack into one byte as bits 0 and 1, so true, true goes out as 03 at offset 24.
  access.access = PathAccessInfo{true, true};
  DirectoryReply lock = Reply(kLockFile);
  lock.handle_index = 0;
  const struct {
    const char* what;
    DirectoryReply reply;
    const char* hex;
  } cases[] = {
      {"path exists", exists, "10000000 00000000 01000000 00000000"},
      {"create directory", created, "10000000 00000000 fbffffff 00000000"},
      {"entries", entries,
       "18000000 00000000 00000000 00000000 08000000 00000000 18000000 "
       "02000000 10000000 00000000 28000000 00000000 10000000 00000000 "
       "08000000 00000000 0a000000 01000000 78000000 00000000 10000000 "
       "00000000 08000000 00000000 0c000000 02000000 79007a00 00000000"},
      {"opened", opened,
       "18000000 00000000 00000000 00000000 08000000 00000000 10000000 "
       "00000000 00000000 01000000"},
      {"not opened", not_opened,
       "18000000 00000000 fcffffff 00000000 00000000 00000000"},
      {"file info", info,
       "10000000 00000000 08000000 00000000 30000000 00000000 89674523 "
       "01000000 01000000 00000000 18000000 00000000 20000000 00000000 "
       "28000000 00000000 10000000 00000000 01000000 00000000 10000000 "
       "00000000 02000000 00000000 10000000 00000000 03000000 00000000"},
      {"no file info", Reply(kGetFileInfo),
       "10000000 00000000 00000000 00000000"},
      {"access", access,
       "10000000 00000000 08000000 00000000 10000000 00000000 03000000 "
       "00000000"},
      {"lock", lock, "18000000 00000000 00000000 00000000 00000000 00000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Hex(EncodeDirectoryReply(c.reply)), c.hex);
  }
  // The FileLock reply is a 16-byte struct with the error at offset 8; FILE_ERROR_FAILED goes out
  // as ffffffff, which is -1.
  EXPECT_EQ(Hex(EncodeReleaseReply(base::File::FILE_ERROR_FAILED)),
            "10000000 00000000 ffffffff 00000000");
}

}  // namespace
}  // namespace storage::ipcdef
