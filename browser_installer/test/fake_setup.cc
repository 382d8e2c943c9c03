// A stand-in for the browser's setup program in the installer's tests. It
// writes its command line (UTF-8) to the file named by
// NORV_FAKE_SETUP_RECORD, copies the archive its archive switch names to
// that file's name + ".archive", and ends with NORV_FAKE_SETUP_EXIT (0 when
// unset).
#include <windows.h>

#include <shellapi.h>

#include <cwchar>
#include <cwctype>

namespace {

void CopyArchive(const wchar_t* record) {
  int count = 0;
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!arguments) return;
  static const wchar_t* const kSwitches[] = {L"--install-archive=",
                                             L"--uncompressed-archive="};
  for (int i = 1; i < count; ++i) {
    for (const wchar_t* name : kSwitches) {
      const size_t length = std::wcslen(name);
      if (std::wcsncmp(arguments[i], name, length) != 0) continue;
      wchar_t target[MAX_PATH * 2];
      std::swprintf(target, MAX_PATH * 2, L"%ls.archive", record);
      ::CopyFileW(arguments[i] + length, target, FALSE);
    }
  }
  ::LocalFree(arguments);
}

}  // namespace

int main() {
  wchar_t record[MAX_PATH];
  const DWORD record_length =
      ::GetEnvironmentVariableW(L"NORV_FAKE_SETUP_RECORD", record, MAX_PATH);
  if (record_length > 0 && record_length < MAX_PATH) {
    const wchar_t* command_line = ::GetCommandLineW();
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, command_line, -1,
                                           nullptr, 0, nullptr, nullptr);
    char* text = new char[size];
    ::WideCharToMultiByte(CP_UTF8, 0, command_line, -1, text, size, nullptr,
                          nullptr);
    HANDLE file = ::CreateFileW(record, GENERIC_WRITE, 0, nullptr,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD written = 0;
    ::WriteFile(file, text, size - 1, &written, nullptr);
    ::CloseHandle(file);
    delete[] text;
    CopyArchive(record);
  }
  wchar_t exit_code[16] = {};
  if (::GetEnvironmentVariableW(L"NORV_FAKE_SETUP_EXIT", exit_code, 16) == 0)
    return 0;
  return static_cast<int>(std::wcstol(exit_code, nullptr, 10));
}
