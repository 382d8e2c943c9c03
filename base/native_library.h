#ifndef BASE_NATIVE_LIBRARY_H_
#define BASE_NATIVE_LIBRARY_H_

// Loading DLLs. `LoadedLibrary` owns one loaded module and frees it once;
// `PinSystemLibrary` loads a DLL from the system folder and keeps it for the
// life of the process.

#include <windows.h>

#include <string>

namespace base {

class LoadedLibrary {
 public:
  LoadedLibrary() = default;
  // Adopts a module handle (null for none).
  explicit LoadedLibrary(HMODULE module) : module_(module) {}
  LoadedLibrary(LoadedLibrary&& other) noexcept;
  LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary();

  // Loads `path` by the system's search rules; the result holds no module
  // when the load failed (the reason is in the thread's last error).
  static LoadedLibrary LoadByPath(const std::wstring& path);
  // Loads `name` from the system folder only, so that a DLL of that name
  // planted beside the program is never picked up.
  static LoadedLibrary LoadFromSystemFolder(const std::wstring& name);

  bool is_valid() const { return module_ != nullptr; }
  HMODULE get() const { return module_; }
  // The export's address, or null (also when nothing is loaded).
  void* GetFunctionPointer(const char* name) const;

 private:
  HMODULE module_ = nullptr;
};

// Loads `name` from the system folder inside a blocking scope and pins it so
// that it is never unloaded. Null, with the load error in `load_error` when
// given, on failure.
HMODULE PinSystemLibrary(const std::wstring& name, DWORD* load_error);

}  // namespace base

#endif  // BASE_NATIVE_LIBRARY_H_
