#ifndef BASE_PATH_SERVICE_H_
#define BASE_PATH_SERVICE_H_

// `PathService` answers where well-known locations lie, by key: the running
// program and its folder, the temporary and home folders, the Windows and
// program-files folders, the user's and all users' shell folders and a few
// source-tree locations. Each answer is computed once and then kept for the
// life of the process (the current directory excepted, which is asked
// afresh every time); later changes of the environment or of shell folders
// are not seen. An answer that refers to a parent ("..") is returned in
// absolute, normalised form. Safe to call from any thread.

#include <cstdint>

#include "base/files/file_path.h"

namespace base {

enum class PathKey : int32_t {
  ExecutableFile = 1,
  // The module (program or library) that holds this code.
  ModuleFile = 2,
  ExecutableDir = 3,
  ModuleDir = 4,
  ResourceDir = 5,
  TempDir = 6,
  HomeDir = 7,
  UserDesktopDir = 8,
  CurrentDir = 9,
  // "QN_SOURCE_ROOT" when it names an existing folder (relative to the
  // program's folder when not absolute), else the program folder's
  // grandparent.
  SourceRootDir = 10,
  BuildOutputDir = 11,
  GeneratedDataDir = 12,
  // Only when it exists.
  TestDataDir = 13,

  WindowsDir = 101,
  SystemDir = 102,
  ProgramFilesDir = 103,
  ProgramFilesX86Dir = 104,
  ProgramFiles6432Dir = 105,
  InternetCacheDir = 106,
  CommonStartMenuDir = 107,
  StartMenuDir = 108,
  CommonStartupDir = 109,
  UserStartupDir = 110,
  RoamingAppDataDir = 111,
  LocalAppDataDir = 112,
  CommonAppDataDir = 113,
  AppShortcutsDir = 114,
  CommonDesktopDir = 115,
  UserQuickLaunchDir = 116,
  TaskbarPinsDir = 117,
  ImplicitAppShortcutsDir = 118,
  WindowsFontsDir = 119,
  // The Windows folder's "SystemTemp" when writable, else the program-files
  // folder when writable.
  SystemTempDir = 120,
  OneDriveDir = 121,
};

class PathService {
 public:
  PathService() = delete;

  // False, leaving `path` untouched, for a key without an answer.
  static bool Get(PathKey key, FilePath* path);
};

}  // namespace base

#endif  // BASE_PATH_SERVICE_H_
