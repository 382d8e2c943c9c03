#include "base/native_library.h"

#include <utility>

#include "base/check.h"
#include "base/files/file_util.h"
#include "base/path_service.h"
#include "base/threading/platform_thread.h"
#include "base/threading/scoped_blocking_call.h"

namespace base {
namespace {

bool SystemLibraryPath(std::wstring_view name, FilePath* path, DWORD* error) {
  FilePath system_dir;
  if (!PathService::Get(PathKey::SystemDir, &system_dir)) {
    if (error) *error = ERROR_NOT_FOUND;
    return false;
  }
  *path = system_dir.AppendComponent(name);
  return true;
}

void StoreLastError(DWORD* error) {
  if (error) *error = ::GetLastError();
}

}  // namespace

HMODULE LoadNativeLibraryHelper(const FilePath& library_path, DWORD* error) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  ScopedMayLoadLibraryAtBackgroundPriority priority(FROM_HERE, nullptr);

  HMODULE module = ::LoadLibraryExW(
      library_path.value().c_str(), nullptr,
      LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR);
  if (module) return module;
  StoreLastError(error);

  // Older loaders look for a library's own dependencies in the current
  // directory: make it the library's folder for the second try.
  FilePath previous;
  bool changed = false;
  const FilePath folder = library_path.DirName();
  if (GetCurrentDirectoryW(&previous) && !folder.empty()) {
    changed = SetCurrentDirectoryW(folder);
  }
  module = ::LoadLibraryW(library_path.value().c_str());
  if (!module) StoreLastError(error);
  if (changed) {
    const DWORD last_error = ::GetLastError();
    SetCurrentDirectoryW(previous);
    ::SetLastError(last_error);
  }
  return module;
}

HMODULE LoadSystemLibraryHelper(const FilePath& library_path, DWORD* error) {
  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  HMODULE module = nullptr;
  if (::GetModuleHandleExW(0, library_path.value().c_str(), &module)) {
    return module;
  }
  module = ::LoadLibraryExW(library_path.value().c_str(), nullptr,
                            LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (!module) StoreLastError(error);
  return module;
}

HMODULE LoadSystemLibrary(std::wstring_view name, DWORD* error) {
  FilePath path;
  if (!SystemLibraryPath(name, &path, error)) return nullptr;
  return LoadSystemLibraryHelper(path, error);
}

HMODULE PinSystemLibrary(std::wstring_view name, DWORD* error) {
  FilePath path;
  if (!SystemLibraryPath(name, &path, error)) return nullptr;

  ScopedBlockingCall scoped_blocking_call(FROM_HERE, BlockingKind::kMayBlock);
  HMODULE module = nullptr;
  if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, path.value().c_str(),
                           &module)) {
    return module;
  }
  LoadedLibrary library =
      LoadedLibrary::FromHandle(LoadSystemLibraryHelper(path, error));
  if (!library.is_valid()) return nullptr;
  if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, path.value().c_str(),
                            &module)) {
    StoreLastError(error);
    return nullptr;
  }
  return library.Release();
}

LoadedLibrary::Receiver::Receiver(LoadedLibrary* owner) : owner_(owner) {
  CHECK(!owner_->receiving_);
  owner_->receiving_ = true;
}

LoadedLibrary::Receiver::~Receiver() {
  owner_->receiving_ = false;
  if (module_) owner_->Reset(module_);
}

LoadedLibrary::LoadedLibrary(LoadedLibrary&& other) noexcept
    : module_(std::exchange(other.module_, nullptr)),
      load_error_(other.load_error_) {
  CHECK(!other.receiving_);
}

LoadedLibrary& LoadedLibrary::operator=(LoadedLibrary&& other) noexcept {
  CHECK(!other.receiving_);
  if (this != &other) {
    Reset(other.Release());
    load_error_ = other.load_error_;
  }
  return *this;
}

LoadedLibrary::~LoadedLibrary() {
  CHECK(!receiving_);
  Reset(nullptr);
}

LoadedLibrary LoadedLibrary::FromPath(const FilePath& library_path) {
  LoadedLibrary library;
  DWORD error = 0;
  library.module_ = LoadNativeLibraryHelper(library_path, &error);
  if (!library.module_) library.load_error_ = error;
  return library;
}

LoadedLibrary LoadedLibrary::FromHandle(HMODULE module) {
  LoadedLibrary library;
  library.module_ = module;
  return library;
}

void* LoadedLibrary::GetFunctionPointer(const char* name) const {
  if (!module_) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(module_, name));
}

HMODULE LoadedLibrary::Release() { return std::exchange(module_, nullptr); }

void LoadedLibrary::Reset(HMODULE module) {
  CHECK(!module || module != module_);
  if (HMODULE old = std::exchange(module_, module)) ::FreeLibrary(old);
}

LoadedLibrary::Receiver LoadedLibrary::Receive() { return Receiver(this); }

}  // namespace base
