/*
 * Answers PathService::Get by asking a fixed chain of providers in turn: the source-root
 * environment provider, then the Windows provider, then the base provider. The first one that
 * returns true gives the answer. Many keys are built by calling Get again for other keys, so the
 * lock covers only the cache. An answer that holds a parent reference is made absolute, then
 * cached for the rest of the process; the current directory alone is read every time.
 */
#include "base/path_service.h"

#include <windows.h>

#include <shlobj.h>

#include <string>
#include <unordered_map>

#include "base/environment.h"
#include "base/files/file_util.h"
#include "base/synchronization/lock.h"
#include "base/win/windows_version.h"

// Linker symbol placed at the start of the module this code is linked into, whether an executable
// or a DLL, so its address serves as that module's handle.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace base {
namespace {

constexpr DWORD kBufferSize = MAX_PATH;

// {A3918781-E5F2-4890-B3D9-A7E54332328C}
constexpr GUID kFolderApplicationShortcuts = {
    0xa3918781,
    0xe5f2,
    0x4890,
    {0xb3, 0xd9, 0xa7, 0xe5, 0x43, 0x32, 0x32, 0x8c}};
// {A52BBA46-E9E1-435F-B3D9-28DAA648C0F6}
constexpr GUID kFolderOneDrive = {
    0xa52bba46,
    0xe9e1,
    0x435f,
    {0xb3, 0xd9, 0x28, 0xda, 0xa6, 0x48, 0xc0, 0xf6}};

using Provider = bool (*)(PathKey key, FilePath* path);

// A link of the provider chain, fixed when the program is built.
struct ProviderNode {
  Provider provider;
  const ProviderNode* next;
};

struct PathServiceState {
  Lock lock;
  std::unordered_map<int32_t, FilePath> cache;  // Guarded by `lock`.
};

// A function-local static is initialized once, even when several threads call at the same moment.
PathServiceState& State() {
  // Never destroyed: callers may ask during process exit.
  static PathServiceState* const state = new PathServiceState;
  return *state;
}

bool ModuleFileName(HMODULE module, FilePath* path) {
  wchar_t buffer[kBufferSize] = {};
  if (::GetModuleFileNameW(module, buffer, kBufferSize) == 0) return false;
  *path = FilePath(buffer);
  return true;
}

bool ShellFolder(int csidl, FilePath* path) {
  wchar_t buffer[kBufferSize] = {};
  if (FAILED(::SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT,
                                buffer))) {
    return false;
  }
  *path = FilePath(buffer);
  return true;
}

// The shell allocates the returned text, so it is released with CoTaskMemFree on every path. A
// success that returns no text counts as failure.
bool KnownFolder(const GUID& folder, FilePath* path) {
  wchar_t* text = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(folder, 0, nullptr, &text);
  const bool ok = SUCCEEDED(result) && text;
  if (ok) *path = FilePath(text);
  ::CoTaskMemFree(text);
  return ok;
}

// Resolves base through the service, then appends each part as a component; path is written only
// on success. For example, RoamingAppDataDir followed by Microsoft, Internet Explorer and Quick
// Launch gives the Quick Launch folder under Roaming.
bool AppendTo(PathKey base, std::initializer_list<std::wstring_view> parts,
              FilePath* path) {
  FilePath result;
  if (!PathService::Get(base, &result)) return false;
  for (std::wstring_view part : parts) result = result.AppendComponent(part);
  *path = result;
  return true;
}

// Answers only SourceRootDir, from QN_SOURCE_ROOT. A relative value is joined to the executable's
// folder: ..\.. with C:\src\out\Debug gives C:\src\out\Debug\..\.., which Get makes absolute as
// C:\src. A missing variable or folder returns false, so the Windows provider answers instead.
bool SourceRootEnvironmentProvider(PathKey key, FilePath* path) {
  if (key != PathKey::SourceRootDir) return false;
  const std::optional<std::string> value =
      Environment::Create()->GetVar("QN_SOURCE_ROOT");
  if (!value) return false;
  FilePath root = FilePath::FromUtf8(*value);
  FilePath executable_dir;
  if (!root.IsAbsolute() &&
      PathService::Get(PathKey::ExecutableDir, &executable_dir)) {
    root = executable_dir.Append(root);
  }
  if (!DirectoryExists(root)) return false;
  *path = root;
  return true;
}

bool WindowsPathProvider(PathKey key, FilePath* path) {
  wchar_t buffer[kBufferSize] = {};
  switch (key) {
    case PathKey::ExecutableFile:
      return ModuleFileName(nullptr, path);
    case PathKey::ModuleFile:
      return ModuleFileName(reinterpret_cast<HMODULE>(&__ImageBase), path);
    case PathKey::UserDesktopDir:
      return ShellFolder(CSIDL_DESKTOPDIRECTORY, path);
    // Without the environment override, the source root is two levels above the executable's
    // folder: C:\src\out\Debug becomes C:\src.
    case PathKey::SourceRootDir: {
      FilePath executable_dir;
      PathService::Get(PathKey::ExecutableDir, &executable_dir);
      *path = executable_dir.DirName().DirName();
      return true;
    }
    case PathKey::WindowsDir:
      ::GetWindowsDirectoryW(buffer, kBufferSize);
      *path = FilePath(buffer);
      return true;
    case PathKey::SystemDir:
      ::GetSystemDirectoryW(buffer, kBufferSize);
      *path = FilePath(buffer);
      return true;
    case PathKey::ProgramFilesDir:
    case PathKey::ProgramFiles6432Dir:
      return ShellFolder(CSIDL_PROGRAM_FILES, path);
    // On a machine whose native architecture is not x86, the 32-bit folder is Program Files (x86);
    // on an x86 machine there is only the one Program Files folder.
    case PathKey::ProgramFilesX86Dir:
      return ShellFolder(win::GetNativeProcessorArchitecture() !=
                                 win::ProcessorArchitecture::kX86
                             ? CSIDL_PROGRAM_FILESX86
                             : CSIDL_PROGRAM_FILES,
                         path);
    case PathKey::InternetCacheDir:
      return ShellFolder(CSIDL_INTERNET_CACHE, path);
    case PathKey::CommonStartMenuDir:
      return ShellFolder(CSIDL_COMMON_PROGRAMS, path);
    case PathKey::StartMenuDir:
      return ShellFolder(CSIDL_PROGRAMS, path);
    case PathKey::CommonStartupDir:
      return ShellFolder(CSIDL_COMMON_STARTUP, path);
    case PathKey::UserStartupDir:
      return ShellFolder(CSIDL_STARTUP, path);
    case PathKey::RoamingAppDataDir:
      return ShellFolder(CSIDL_APPDATA, path);
    case PathKey::LocalAppDataDir:
      return ShellFolder(CSIDL_LOCAL_APPDATA, path);
    case PathKey::CommonAppDataDir:
      return ShellFolder(CSIDL_COMMON_APPDATA, path);
    case PathKey::AppShortcutsDir:
      return KnownFolder(kFolderApplicationShortcuts, path);
    case PathKey::CommonDesktopDir:
      return ShellFolder(CSIDL_COMMON_DESKTOPDIRECTORY, path);
    case PathKey::UserQuickLaunchDir:
      return AppendTo(PathKey::RoamingAppDataDir,
                      {L"Microsoft", L"Internet Explorer", L"Quick Launch"},
                      path);
    case PathKey::TaskbarPinsDir:
      return AppendTo(PathKey::UserQuickLaunchDir, {L"User Pinned", L"TaskBar"},
                      path);
    case PathKey::ImplicitAppShortcutsDir:
      return AppendTo(PathKey::UserQuickLaunchDir,
                      {L"User Pinned", L"ImplicitAppShortcuts"}, path);
    case PathKey::WindowsFontsDir:
      return ShellFolder(CSIDL_FONTS, path);
    // Takes SystemTemp under the Windows folder, or failing that Program Files, and each one only
    // if it is writable. Returns false when neither is writable.
    case PathKey::SystemTempDir: {
      FilePath candidate;
      if (PathService::Get(PathKey::WindowsDir, &candidate)) {
        candidate = candidate.AppendComponent(L"SystemTemp");
        if (PathIsWritable(candidate)) {
          *path = candidate;
          return true;
        }
      }
      if (PathService::Get(PathKey::ProgramFilesDir, &candidate) &&
          PathIsWritable(candidate)) {
        *path = candidate;
        return true;
      }
      return false;
    }
    case PathKey::OneDriveDir:
      return KnownFolder(kFolderOneDrive, path);
    default:
      return false;
  }
}

// Derives keys from other keys. The executable and module folders are the parents of their files,
// resources and build output share the module folder, and generated data is its gen subfolder.
bool BasePathProvider(PathKey key, FilePath* path) {
  switch (key) {
    case PathKey::ExecutableDir:
    case PathKey::ModuleDir: {
      FilePath file;
      if (!PathService::Get(key == PathKey::ExecutableDir
                                ? PathKey::ExecutableFile
                                : PathKey::ModuleFile,
                            &file)) {
        return false;
      }
      *path = file.DirName();
      return true;
    }
    case PathKey::ResourceDir:
    case PathKey::BuildOutputDir:
      return PathService::Get(PathKey::ModuleDir, path);
    case PathKey::TempDir:
      return GetTempDirectory(path);
    case PathKey::HomeDir:
      *path = GetHomeDirectory();
      return true;
    case PathKey::GeneratedDataDir:
      return AppendTo(PathKey::BuildOutputDir, {L"gen"}, path);
    // Answered only when source root plus base\test\data exists, so Get fails instead of caching a
    // folder that is not there.
    case PathKey::TestDataDir: {
      FilePath data;
      if (!AppendTo(PathKey::SourceRootDir, {L"base", L"test", L"data"},
                    &data) ||
          !PathExists(data)) {
        return false;
      }
      *path = data;
      return true;
    }
    default:
      return false;
  }
}

// The chain runs from kFirstNode to kBaseNode, so the environment's SourceRootDir wins over the
// Windows fallback. The nodes are declared last to first because each one points at the next.
constexpr ProviderNode kBaseNode = {&BasePathProvider, nullptr};
constexpr ProviderNode kWindowsNode = {&WindowsPathProvider, &kBaseNode};
constexpr ProviderNode kFirstNode = {&SourceRootEnvironmentProvider,
                                     &kWindowsNode};

}  // namespace

bool PathService::Get(PathKey key, FilePath* path) {
  // The current directory can change at any time, so it is read afresh on every call and never
  // cached.
  if (key == PathKey::CurrentDir) return GetCurrentDirectoryW(path);

  PathServiceState& state = State();
  const int32_t number = static_cast<int32_t>(key);
  {
    AutoLock hold(state.lock);
    const auto found = state.cache.find(number);
    if (found != state.cache.end()) {
      *path = found->second;
      return true;
    }
  }

  // Providers run without the lock: they ask the service for other keys.
  FilePath answer;
  bool answered = false;
  // Each provider starts from an empty answer, so one that wrote a path and then returned false
  // leaves nothing behind. The loop stops at the first provider that returns true.
  for (const ProviderNode* node = &kFirstNode; node && !answered;
       node = node->next) {
    answer = FilePath();
    answered = node->provider(key, &answer);
  }
  // A provider that returns true with an empty path ends the search as a failure; the later
  // providers are not asked.
  if (!answered || answer.empty()) return false;
  if (answer.ReferencesParent()) {
    answer = MakeAbsoluteFilePath(answer);
    if (answer.empty()) return false;
  }

  *path = answer;
  // Two threads that miss the same key may both run the providers; each stores its answer, and the
  // later store is the one kept.
  AutoLock hold(state.lock);
  state.cache[number] = std::move(answer);
  return true;
}

}  // namespace base
