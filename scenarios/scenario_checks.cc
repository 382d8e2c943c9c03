/*
 * Gathers what the scenarios share into one place: every record they keep goes to the folder
 * ArtifactsDir names, which it finds afresh on each call. RunProgram appends a line to runs.jsonl
 * for each program run, and when a run does not end it calls PrintStacksOf. TakeSnapshot builds
 * one sorted map of text from three sources: registry values walked by AddKey and ValueText, file
 * sizes in the install folder, and app versions from the preferences. Diff and Keep read only that
 * map, so two snapshots compare key by key.
 */
#include "scenarios/scenario_checks.h"

#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

#include "base/command_line.h"
#include "base/environment.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/json/json_writer.h"
#include "base/memory/ref_ptr.h"
#include "base/string_number_conversions.h"
#include "base/string_split.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "updater/app/test_program/update_apps_run.h"
#include "updater/e2e_test_constants.h"
#include "updater/persisted_data.h"
#include "updater/prefs.h"
#include "updater/util/registry_util.h"
#include "updater/util/system_util.h"
#include "updater/util/updater_paths.h"

namespace updater::scenario {
namespace {

// The updater's keys; the 32-bit view, where it keeps them.
constexpr wchar_t kUpdaterKeys[] = L"Software\\Norv";
// Passed to both registry iterators, so values and subkeys are read from the 32-bit view on a
// 64-bit machine.
constexpr REGSAM kView = KEY_WOW64_32KEY;

// Turns one value into text: strings become UTF-8, a DWORD becomes decimal, and any other type
// becomes its raw bytes as lowercase hex after "hex:".
std::string ValueText(const base::win::RegistryValueIterator& value) {
  switch (value.Type()) {
    case REG_SZ:
    case REG_EXPAND_SZ:
      return base::WideToUtf8(value.Value());
    case REG_DWORD: {
      DWORD number = 0;
      // A DWORD value shorter than four bytes gives "0" instead of a read past its data.
      if (value.ValueSize() >= sizeof(number)) {
        std::memcpy(&number, value.Value(), sizeof(number));
      }
      return std::to_string(number);
    }
    default: {
      const auto* bytes = reinterpret_cast<const uint8_t*>(value.Value());
      return "hex:" + base::BytesToLowerHex({bytes, value.ValueSize()});
    }
  }
}

// Depth first: a key's own values go in as "reg:<path>\<name>", where the path is relative to
// `root`, and then each subkey follows in the same way.
void AddKey(HKEY root, const std::wstring& path, Snapshot& snapshot) {
  for (base::win::RegistryValueIterator value(root, path.c_str(), kView);
       value.Valid(); value.Advance()) {
    snapshot.entries["reg:" + base::WideToUtf8(path) + "\\" +
                     base::WideToUtf8(value.Name())] = ValueText(value);
  }
  // The subkey names are gathered before any recursion, so no nested walk starts while this key's
  // iterator is still open.
  std::vector<std::wstring> children;
  for (base::win::RegistryKeyIterator key(root, path.c_str(), kView);
       key.Valid(); key.Advance()) {
    children.push_back(key.Name());
  }
  for (const std::wstring& child : children) {
    AddKey(root, path + L"\\" + child, snapshot);
  }
}

// Files that change with every run whatever it does.
bool IsRunRecord(const std::wstring& name) {
  // Matched on the base name only, so a log or history file in any subfolder is left out as well.
  return name.ends_with(L".log") || name.starts_with(L"updater_history") ||
         name == L"prefs.json";
}

std::optional<std::string> EnvironmentValue(const char* name) {
  return base::Environment::Create()->GetVar(name);
}

// Rewrites the whole file with the line added. `text` starts empty, so a file that cannot be read
// is begun again with this line.
void AppendLine(const base::FilePath& file, const std::string& line) {
  std::string text;
  base::ReadFileToString(file, &text);
  base::WriteFile(file, text + line + "\n");
}

}  // namespace

// The environment variable wins over the temporary folder. The folder is created on every call, so
// callers never create it themselves.
base::FilePath ArtifactsDir() {
  base::FilePath folder;
  if (std::optional<std::string> named =
          EnvironmentValue("NORV_SCENARIO_ARTIFACTS")) {
    folder = base::FilePath(base::Utf8ToWide(*named));
  } else {
    base::GetTempDirectory(&folder);
    folder = folder.AppendComponent(L"scenario_artifacts");
  }
  base::CreateDirectoryWithParents(folder);
  return folder;
}

std::optional<base::ValueDict> ServerInfo() {
  std::optional<std::string> path =
      EnvironmentValue("NORV_SCENARIO_SERVER_INFO");
  if (!path) return std::nullopt;
  // The info file's path is resolved against the build tree, not the working directory.
  return test::ReadServerInfo(test::FromBuildTree(*path));
}

std::optional<base::FilePath> InstallProgram(UpdaterScope scope,
                                             const base::FilePath& built,
                                             const base::ValueDict& constants) {
  std::optional<base::FilePath> target = GetUpdaterExecutablePath(scope);
  std::optional<std::string> json = base::ValueToJson(constants);
  // Stops at the first step that fails. A failure after the copy leaves the copied program in
  // place but still returns nullopt.
  if (!target || !json ||
      !base::CreateDirectoryWithParents(target->DirName()) ||
      !base::CopyFile(built, *target) ||
      !base::WriteFile(
          target->DirName().AppendComponent(L"test_constants.json"), *json)) {
    return std::nullopt;
  }
  return target;
}

std::optional<uint32_t> RunProgram(const base::FilePath& program,
                                   const std::wstring& arguments,
                                   base::TimeDelta timeout) {
  const base::TimeTicks start = base::TimeTicksNow();
  const std::optional<uint32_t> exit_code =
      test::RunWithoutConsole(program, arguments, timeout);
  base::ValueDict record;
  record.SetStringView("program", program.AsUtf8());
  record.SetStringView("arguments", base::WideToUtf8(arguments));
  // "exit" is present only when the program ended, so a runs.jsonl line without it marks a run
  // that did not start or end.
  if (exit_code) {
    record.SetStringView("exit", std::to_string(*exit_code));
  }
  record.SetDouble("seconds", (base::TimeTicksNow() - start).InSecondsF());
  // value_or keeps one line per run even when the record cannot be serialized.
  AppendLine(ArtifactsDir().AppendComponent(L"runs.jsonl"),
             base::ValueToJson(record).value_or("{}"));
  // The updater's server runs the same program, so a client that waits on
  // it shows beside it.
  if (!exit_code) PrintStacksOf(program.BaseName().value());
  return exit_code;
}

std::vector<std::string> ProcessesStarted(const std::string& text) {
  std::vector<std::string> found;
  std::string log;
  base::ReadFileToString(ArtifactsDir().AppendComponent(L"processes.log"),
                         &log);
  for (std::string_view line :
       base::SplitStringPiecesByChars(log, "\n", base::WhitespaceMode::Keep,
                                      base::SplitResultMode::WantNonEmpty)) {
    const size_t command = line.find(" cmdline ");
    if (command != std::string_view::npos &&
        line.find(text, command) != std::string_view::npos) {
      found.emplace_back(line.substr(command + 9));
    }
  }
  return found;
}

// The stack reader's standard output is sent to our standard error, so its report lands in the
// same stream as the failure messages.
void PrintStacksOf(const std::wstring& image_name) {
  std::wstring command = base::QuoteProgramForCommandLine(
                             test::FromBuildTree(WINRUN_PROGRAM).value()) +
                         L" --stacks=" + image_name;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_ERROR_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info = {};
  // Buffered output is flushed first, so it appears before anything the child writes to the shared
  // handles.
  fflush(stdout);
  fflush(stderr);
  // Handle inheritance is on because the child writes through the standard handles set in
  // `startup`.
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0,
                        nullptr, nullptr, &startup, &info)) {
    fprintf(stderr, "cannot start the stack reader: error %lu\n",
            ::GetLastError());
    return;
  }
  ::CloseHandle(info.hThread);
  // Symbols take seconds to read on a loaded machine.
  if (::WaitForSingleObject(info.hProcess, 120000) == WAIT_TIMEOUT) {
    fprintf(stderr, "the stack reader did not end within 120 s\n");
    ::TerminateProcess(info.hProcess, 1);
  }
  ::CloseHandle(info.hProcess);
}

bool ShootScreen(const std::string& name) {
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  HDC screen = ::GetDC(nullptr);
  if (!screen || width <= 0 || height <= 0) return false;
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof(info.bmiHeader);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = height;  // bottom-up, as a .bmp file keeps it
  info.bmiHeader.biPlanes = 1;
  // 24 bits per pixel with BI_RGB means three bytes per pixel and no palette, which the header
  // size below relies on.
  info.bmiHeader.biBitCount = 24;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC memory = ::CreateCompatibleDC(screen);
  HBITMAP bitmap =
      ::CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  bool ok = false;
  if (memory && bitmap && bits) {
    HGDIOBJ old = ::SelectObject(memory, bitmap);
    ok = ::BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    ::SelectObject(memory, old);
    ::GdiFlush();
  }
  if (ok) {
    // Each .bmp row is padded to a multiple of four bytes: a width of 1366 gives 4098 bytes,
    // padded to 4100.
    const uint32_t row = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
    const uint32_t image = row * static_cast<uint32_t>(height);
    BITMAPFILEHEADER header = {};
    header.bfType = 0x4D42;  // "BM"
    // The pixels follow the two headers directly, since a 24-bit image has no color table.
    header.bfOffBits = sizeof(header) + sizeof(info.bmiHeader);
    header.bfSize = header.bfOffBits + image;
    std::string file(reinterpret_cast<const char*>(&header), sizeof(header));
    file.append(reinterpret_cast<const char*>(&info.bmiHeader),
                sizeof(info.bmiHeader));
    // Reads the DIB section's memory directly; the GdiFlush above makes sure the blit has finished
    // before the copy.
    file.append(static_cast<const char*>(bits), image);
    ok = base::WriteFile(
        ArtifactsDir().AppendComponent(base::Utf8ToWide(name + ".bmp")), file);
  }
  // Cleanup runs whichever step failed, and each handle is checked for null first.
  if (bitmap) ::DeleteObject(bitmap);
  if (memory) ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  return ok;
}

Snapshot TakeSnapshot(UpdaterScope scope) {
  Snapshot snapshot;
  AddKey(ScopeToRegistryRoot(scope), kUpdaterKeys, snapshot);
  if (std::optional<base::FilePath> folder = GetInstallDirectory(scope)) {
    base::FileEnumerator files(*folder, /*recursive=*/true,
                               base::FileEnumerator::TYPE_FILES);
    // An empty path from Next() ends the enumeration.
    for (base::FilePath file = files.Next(); !file.empty();
         file = files.Next()) {
      if (IsRunRecord(file.BaseName().value())) continue;
      base::FilePath relative;
      folder->AppendRelativePath(file, &relative);
      snapshot.entries["file:" + relative.AsUtf8()] =
          std::to_string(files.GetInfo().GetSize());
    }
  }
  // App entries are added only when the preferences can be opened; otherwise the snapshot holds
  // only registry and file entries.
  if (base::RefPtr<GlobalPrefs> prefs = CreateGlobalPrefs(scope)) {
    auto data = base::MakeRefCounted<PersistedData>(
        scope, prefs->GetPrefService(), nullptr);
    for (const std::string& id : data->GetAppIds()) {
      snapshot.entries["app:" + id] = data->GetProductVersion(id).GetString();
    }
  }
  return snapshot;
}

// Ignoring works by substring, so one part can drop many keys: an app id drops every registry key
// and the "app:" entry that contain it.
std::string Diff(const Snapshot& before, const Snapshot& after,
                 const std::vector<std::string>& ignored) {
  auto skip = [&ignored](const std::string& key) {
    for (const std::string& part : ignored) {
      if (key.find(part) != std::string::npos) return true;
    }
    return false;
  };
  std::ostringstream lines;
  // Removed and changed keys come first in `before`'s sorted order, then added keys in `after`'s,
  // so equal snapshots give an empty string.
  for (const auto& [key, value] : before.entries) {
    if (skip(key)) continue;
    auto it = after.entries.find(key);
    if (it == after.entries.end()) {
      lines << "- " << key << " = " << value << "\n";
    } else if (it->second != value) {
      lines << "~ " << key << ": " << value << " -> " << it->second << "\n";
    }
  }
  for (const auto& [key, value] : after.entries) {
    if (!skip(key) && !before.entries.contains(key)) {
      lines << "+ " << key << " = " << value << "\n";
    }
  }
  return lines.str();
}

void Keep(const Snapshot& snapshot, const std::string& name) {
  std::string text;
  for (const auto& [key, value] : snapshot.entries) {
    text += key + " = " + value + "\n";
  }
  base::WriteFile(
      ArtifactsDir().AppendComponent(base::Utf8ToWide(name + ".txt")), text);
}

// Looks for a value named after the service under the 32-bit machine key; a missing or empty value
// falls back to the computed name.
std::wstring ServiceNameInUse(bool internal, const base::Version& version) {
  const std::wstring name = GetServiceName(internal, version);
  std::wstring recorded;
  base::win::RegistryKey(HKEY_LOCAL_MACHINE, kUpdateKey,
                         KEY_QUERY_VALUE | KEY_WOW64_32KEY)
      .ReadValue(name.c_str(), &recorded);
  return recorded.empty() ? name : recorded;
}

}  // namespace updater::scenario
