/*
 * Tests PinSystemLibrary, the system-folder and by-path loaders, and LoadedLibrary's ownership of
 * its handle. The tests check both the handles returned and the error codes written on failure. A
 * made-up DLL name is used throughout to reach the ERROR_MOD_NOT_FOUND path.
 */
#include "base/native_library.h"

#include <windows.h>

#include "base/files/file_util.h"
#include "base/files/scoped_temp_dir.h"
#include "base/test/child_process_test.h"
#include "gtest/gtest.h"

namespace base {
namespace {

constexpr wchar_t kMissingLibrary[] = L"norv_no_such_library.dll";

TEST(NativeLibraryTest, PinSystemLibrary) {
  DWORD error = 0;
  // kernel32 is already loaded in every process, so pinning returns its existing handle and leaves
  // error at 0.
  EXPECT_EQ(PinSystemLibrary(L"kernel32.dll", &error),
            ::GetModuleHandleW(L"kernel32.dll"));
  EXPECT_EQ(error, 0u);

  // A library that was not loaded yet stays loaded once pinned.
  HMODULE pinned = PinSystemLibrary(L"netapi32.dll", &error);
  ASSERT_NE(pinned, nullptr);
  ::FreeLibrary(pinned);
  // The pin outlives an extra FreeLibrary: the module is still loaded, at the same handle.
  EXPECT_EQ(::GetModuleHandleW(L"netapi32.dll"), pinned);

  EXPECT_EQ(PinSystemLibrary(kMissingLibrary, &error), nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(NativeLibraryTest, LoadSystemLibrary) {
  DWORD error = 0;
  LoadedLibrary library =
      LoadedLibrary::FromHandle(LoadSystemLibrary(L"version.dll", &error));
  ASSERT_TRUE(library.is_valid());
  EXPECT_EQ(error, 0u);
  EXPECT_NE(library.GetFunctionPointer("GetFileVersionInfoSizeW"), nullptr);
  EXPECT_EQ(library.GetFunctionPointer("NoSuchExport"), nullptr);

  EXPECT_EQ(LoadSystemLibrary(kMissingLibrary, &error), nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
}

TEST(NativeLibraryTest, LoadNativeLibraryKeepsTheCurrentDirectory) {
  FilePath before;
  ASSERT_TRUE(GetCurrentDirectoryW(&before));
  DWORD error = 0;
  HMODULE found = LoadNativeLibraryHelper(FilePath(L"version.dll"), &error);
  ASSERT_NE(found, nullptr);
  ::FreeLibrary(found);

  ScopedTempDir dir;
  ASSERT_TRUE(dir.CreateUniqueTempDir());
  EXPECT_EQ(LoadNativeLibraryHelper(
                dir.GetPath().AppendComponent(kMissingLibrary), &error),
            nullptr);
  EXPECT_EQ(error, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
  // Neither load above, the one that succeeded or the one that failed, may leave the current
  // directory changed.
  FilePath after;
  ASSERT_TRUE(GetCurrentDirectoryW(&after));
  EXPECT_EQ(after, before);
}

TEST(LoadedLibraryTest, OwnsItsHandle) {
  LoadedLibrary missing = LoadedLibrary::FromPath(FilePath(kMissingLibrary));
  EXPECT_FALSE(missing.is_valid());
  EXPECT_NE(missing.load_error(), 0u);
  EXPECT_EQ(missing.GetFunctionPointer("Anything"), nullptr);

  LoadedLibrary received;
  // With flag 0, GetModuleHandleExW adds a reference and writes the handle through Receive, so
  // received now owns one reference.
  ASSERT_TRUE(::GetModuleHandleExW(0, L"kernel32.dll", received.Receive()));
  EXPECT_EQ(received.get(), ::GetModuleHandleW(L"kernel32.dll"));
  EXPECT_NE(received.GetFunctionPointer("GetTickCount"), nullptr);

  LoadedLibrary moved(std::move(received));
  EXPECT_FALSE(received.is_valid());  // NOLINT(bugprone-use-after-move)
  // Release hands the reference back to the caller and empties the object, which is why the handle
  // is freed by hand below.
  HMODULE released = moved.Release();
  EXPECT_FALSE(moved.is_valid());
  ::FreeLibrary(released);
}

TEST(LoadedLibraryTest, ResetWithTheHeldHandleChild) {
  // Runs only inside a child process, because it is expected to stop the process it runs in.
  if (!test::IsChildRun()) GTEST_SKIP();
  LoadedLibrary library;
  ::GetModuleHandleExW(0, L"kernel32.dll", library.Receive());
  library.Reset(library.get());
}

TEST(LoadedLibraryTest, ResetWithTheHeldHandleStops) {
  // The child is expected to end with a breakpoint exception when Reset is given the handle it
  // already holds.
  EXPECT_EQ(
      test::RunChildTest("LoadedLibraryTest.ResetWithTheHeldHandleChild", L""),
      static_cast<DWORD>(EXCEPTION_BREAKPOINT));
}

}  // namespace
}  // namespace base
