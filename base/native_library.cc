/*
 * Wraps Windows module handles. LoadedLibrary holds one reference to a loaded module, can pass it
 * on by move, and drops it with FreeLibrary when destroyed. PinSystemLibrary uses it to load a
 * system DLL and then pin that DLL for the life of the process.
 */
#include "base/native_library.h"

#include <utility>

#include "base/threading/scoped_blocking_call.h"

namespace base {

// The source is left null so that only one of the two objects ever frees the module.
LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)) {}

// The self check stops a self-move from freeing the module it is about to keep.
LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
  if (this != &other) {
    if (module_) ::FreeLibrary(module_);
    module_ = std::exchange(other.module_, nullptr);
  }
  return *this;
}

LoadedLibrary::~LoadedLibrary() {
  if (module_) ::FreeLibrary(module_);
}

LoadedLibrary LoadedLibrary::LoadByPath(const std::wstring& path) {
  return LoadedLibrary(::LoadLibraryW(path.c_str()));
}

LoadedLibrary LoadedLibrary::LoadFromSystemFolder(const std::wstring& name) {
  return LoadedLibrary(
      ::LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
}

void* LoadedLibrary::GetFunctionPointer(const char* name) const {
  if (!module_) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(module_, name));
}

HMODULE PinSystemLibrary(const std::wstring& name, DWORD* load_error) {
  // Loading a DLL may read from disk, so the load is marked as a blocking call.
  ScopedBlockingCall blocking(FROM_HERE, BlockingKind::kMayBlock);
  LoadedLibrary library = LoadedLibrary::LoadFromSystemFolder(name);
  if (!library.is_valid()) {
    if (load_error) *load_error = ::GetLastError();
    return nullptr;
  }
  HMODULE pinned = nullptr;
  // The module's base address with FROM_ADDRESS finds that same module, and PIN keeps it loaded
  // through every later FreeLibrary, including the one made by the destructor of library.
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN |
                                GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<const wchar_t*>(library.get()),
                            &pinned)) {
    if (load_error) *load_error = ::GetLastError();
    return nullptr;
  }
  // Pinned: the reference of `library` may go, the module stays.
  return pinned;
}

}  // namespace base
