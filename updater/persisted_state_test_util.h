#ifndef UPDATER_PERSISTED_STATE_TEST_UTIL_H_
#define UPDATER_PERSISTED_STATE_TEST_UTIL_H_

// Test support for the persisted state: a process-wide thread pool, a main
// thread task executor, and the scopes' update keys removed before and
// after each test.

#include <windows.h>

#include <string>

#include "base/task/single_thread_executor.h"
#include "base/task/thread_pool/thread_pool_impl.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/win/registry.h"
#include "gtest/gtest.h"

namespace updater::test {

// Starts the pool; a child process run uses it too.
inline void StartThreadPool() {
  base::CreateGlobalThreadPool("PersistedStateTest");
  base::GetGlobalThreadPool()->Start(base::ThreadPoolInitParams(2), nullptr);
}

inline void StopThreadPool() {
  base::GetGlobalThreadPool()->FlushForTesting();
  base::GetGlobalThreadPool()->JoinForTesting();
  base::SetGlobalThreadPool(nullptr);
}

// Deletes `root`\Software\Norv in the 32-bit view.
inline void DeleteNorvKey(HKEY root) {
  base::win::RegistryKey(root, L"Software", KEY_ALL_ACCESS | KEY_WOW64_32KEY)
      .DeleteKey(L"Norv", /*recursive=*/true);
}

inline void WriteDword(HKEY root, const std::wstring& key, const wchar_t* name,
                       DWORD value) {
  base::win::RegistryKey reg;
  ASSERT_EQ(reg.Create(root, key.c_str(), KEY_WRITE | KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  ASSERT_EQ(reg.WriteValueDW(name, value), ERROR_SUCCESS);
}

inline void WriteString(HKEY root, const std::wstring& key, const wchar_t* name,
                        const wchar_t* value) {
  base::win::RegistryKey reg;
  ASSERT_EQ(reg.Create(root, key.c_str(), KEY_WRITE | KEY_WOW64_32KEY),
            ERROR_SUCCESS);
  ASSERT_EQ(reg.WriteValue(name, value), ERROR_SUCCESS);
}

// A string value, or "<none>".
inline std::wstring ReadString(HKEY root, const std::wstring& key,
                               const wchar_t* name) {
  base::win::RegistryKey reg(root, key.c_str(),
                             KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  std::wstring value;
  if (reg.ReadValue(name, &value) != ERROR_SUCCESS) return L"<none>";
  return value;
}

inline bool KeyExists(HKEY root, const std::wstring& key) {
  return base::win::RegistryKey(root, key.c_str(),
                                KEY_QUERY_VALUE | KEY_WOW64_32KEY)
      .Valid();
}

// The pool and the main thread's executor, and clean update keys of both
// scopes.
class PersistedStateTest : public testing::Test {
 protected:
  void SetUp() override {
    StartThreadPool();
    DeleteNorvKey(HKEY_CURRENT_USER);
    DeleteNorvKey(HKEY_LOCAL_MACHINE);
  }
  void TearDown() override {
    StopThreadPool();
    DeleteNorvKey(HKEY_CURRENT_USER);
    DeleteNorvKey(HKEY_LOCAL_MACHINE);
  }

  base::SingleThreadExecutor executor_;
};

}  // namespace updater::test

#endif  // UPDATER_PERSISTED_STATE_TEST_UTIL_H_
