/*
 * Tests that files and sections pass the handle-kind check, that a closed handle passes because
 * its kind cannot be read, and that events and process handles end the process with their kind in
 * the message.
 */
#include "conduit/public/c/system/handle_type_check.h"

#include <windows.h>

#include "base/win/scoped_handle.h"
#include "gtest/gtest.h"

namespace conduit {
namespace {

base::win::ScopedWinHandle TempFile() {
  wchar_t directory[MAX_PATH];
  wchar_t path[MAX_PATH];
  ::GetTempPathW(MAX_PATH, directory);
  ::GetTempFileNameW(directory, L"htc", 0, path);
  // Delete-on-close removes the temporary file when the scoped handle closes it.
  return base::win::ScopedWinHandle(::CreateFileW(
      path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
      FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
}

base::win::ScopedWinHandle Section() {
  // An anonymous 4096-byte section backed by the paging file, not by a named file.
  return base::win::ScopedWinHandle(::CreateFileMappingW(
      INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, nullptr));
}

base::win::ScopedWinHandle Event() {
  return base::win::ScopedWinHandle(
      ::CreateEventW(nullptr, TRUE, FALSE, nullptr));
}

base::win::ScopedWinHandle OwnProcess() {
  return base::win::ScopedWinHandle(::OpenProcess(
      PROCESS_QUERY_LIMITED_INFORMATION, FALSE, ::GetCurrentProcessId()));
}

TEST(HandleTypeCheckTest, FilesAndSectionsPass) {
  for (auto make : {&TempFile, &Section}) {
    base::win::ScopedWinHandle handle = make();
    ASSERT_TRUE(handle.IsValid());
    CheckHandleTypeIsTransferable(handle.Get());
  }
}

// Its kind cannot be read; the duplication that follows refuses it.
TEST(HandleTypeCheckTest, AHandleOfUnknownKindPasses) {
  base::win::ScopedWinHandle event = Event();
  const HANDLE closed = event.Get();
  // The raw value outlives the close, so the check receives a handle that no longer exists.
  event.Close();
  CheckHandleTypeIsTransferable(closed);
}

TEST(HandleTypeCheckDeathTest, OtherKindsStopTheProcess) {
  // Each pattern matches the kind name that the fatal log prints.
  EXPECT_DEATH(CheckHandleTypeIsTransferable(Event().Get()), "Event");
  EXPECT_DEATH(CheckHandleTypeIsTransferable(OwnProcess().Get()), "Process");
}

}  // namespace
}  // namespace conduit
