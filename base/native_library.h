#ifndef BASE_NATIVE_LIBRARY_H_
#define BASE_NATIVE_LIBRARY_H_

// Loading DLLs: by path with a fallback that lets a library find its own
// dependencies next to it, from the system folder only, and pinned so that
// they stay loaded until the process ends. Each load reports the Windows
// error of the failing call through an optional out parameter (1168,
// ERROR_NOT_FOUND, when the system folder is unknown).
//
// `LoadedLibrary` owns one module handle and frees it when destroyed or
// given another handle. Movable, not copyable.

#include <windows.h>

#include <string_view>

#include "base/files/file_path.h"

namespace base {

HMODULE LoadNativeLibraryHelper(const FilePath& library_path, DWORD* error);
// `name` is a file name inside the system folder.
HMODULE LoadSystemLibrary(std::wstring_view name, DWORD* error);
HMODULE LoadSystemLibraryHelper(const FilePath& library_path, DWORD* error);
HMODULE PinSystemLibrary(std::wstring_view name, DWORD* error);

class LoadedLibrary {
 public:
  // Fills the owner's handle from a system call's out parameter:
  //   ::GetModuleHandleExW(flags, name, library.Receive());
  // The owner must outlive the receiver and may not be replaced meanwhile.
  class Receiver {
   public:
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();
    operator HMODULE*() { return &module_; }

   private:
    friend class LoadedLibrary;
    explicit Receiver(LoadedLibrary* owner);

    LoadedLibrary* const owner_;
    HMODULE module_ = nullptr;
  };

  LoadedLibrary() = default;
  LoadedLibrary(LoadedLibrary&& other) noexcept;
  LoadedLibrary& operator=(LoadedLibrary&& other) noexcept;
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;
  ~LoadedLibrary();

  static LoadedLibrary FromPath(const FilePath& library_path);
  static LoadedLibrary FromHandle(HMODULE module);

  bool is_valid() const { return module_ != nullptr; }
  HMODULE get() const { return module_; }
  // The Windows error of the load by `FromPath` (0 when none).
  DWORD load_error() const { return load_error_; }

  // Null when empty or not exported.
  void* GetFunctionPointer(const char* name) const;
  // Hands the handle over without freeing it.
  HMODULE Release();
  // Frees the held handle.
  void Destroy() { Reset(nullptr); }
  // Frees the held handle first; giving the held handle again stops the
  // process.
  void Reset(HMODULE module);

  Receiver Receive();

 private:
  HMODULE module_ = nullptr;
  bool receiving_ = false;
  DWORD load_error_ = 0;
};

}  // namespace base

#endif  // BASE_NATIVE_LIBRARY_H_
