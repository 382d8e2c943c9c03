/*
 * Sets up, drives and inspects a run of the test updater program from outside it. Set-up writes
 * the server's constants beside the program, points the update service's COM class at it, marks
 * this build active in the preferences, and installs and registers an app. The readers of
 * preferences each open their own GlobalPrefs and PersistedData and drop them on return. Runs are
 * started without a console, and processes are found or awaited by image path through a Toolhelp
 * snapshot. Afterwards the server's JSON-lines request log and the history file, read from a byte
 * offset, are folded into ServerRecord and HistoryRecord.
 */
#include "updater/app/test_program/update_apps_run.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include <tlhelp32.h>
#include <winhttp.h>

#include "base/command_line.h"
#include "base/files/file_enumerator.h"
#include "base/files/file_operations.h"
#include "base/files/file_util.h"
#include "base/json/json_reader.h"
#include "base/json/json_writer.h"
#include "base/memory/ref_ptr.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/string_util.h"
#include "base/task/thread_pool/thread_pool_instance.h"
#include "base/utf_string_conversions.h"
#include "base/win/registry.h"
#include "base/win/scoped_handle.h"
#include "updater/app/server/win/idl/updater_idl.h"
#include "updater/constants.h"
#include "updater/e2e_test_constants.h"
#include "updater/e2e_test_requests.h"
#include "updater/persisted_data.h"
#include "updater/prefs.h"
#include "updater/updater_version.h"
#include "updater/util/registry_util.h"
#include "updater/util/updater_paths.h"
#include "updater/util/win_util.h"

namespace updater::test {
namespace {

// The protocol's event types a run's pings carry.
constexpr int32_t kEventUpdate = 3;
constexpr int32_t kEventDownload = 14;

// Builds a PersistedData over the preference service of `prefs`, with a null third argument; each
// reader below builds a fresh one per call.
base::RefPtr<PersistedData> OpenPersistedData(
    UpdaterScope scope, const base::RefPtr<GlobalPrefs>& prefs) {
  return base::MakeRefCounted<PersistedData>(scope, prefs->GetPrefService(),
                                             nullptr);
}

std::wstring ReadClientStateString(UpdaterScope scope,
                                   const std::string& app_id,
                                   const wchar_t* name) {
  base::win::RegistryKey key(ScopeToRegistryRoot(scope),
                             GetAppClientStateKeyUtf8(app_id).c_str(),
                             KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  std::wstring value;
  if (key.ReadValue(name, &value) != ERROR_SUCCESS) return L"<none>";
  return value;
}

// Recursively deletes Software\Norv under the scope's root in the 32-bit view; the delete's result
// is ignored, so a key that is already absent is no failure.
void DeleteNorvKey(UpdaterScope scope) {
  base::win::RegistryKey(ScopeToRegistryRoot(scope), L"Software",
                         KEY_ALL_ACCESS | KEY_WOW64_32KEY)
      .DeleteKey(L"Norv", /*recursive=*/true);
}

}  // namespace

// Nullopt when the file cannot be read; otherwise whatever ReadJsonDict makes of its text.
std::optional<base::ValueDict> ReadServerInfo(const base::FilePath& path) {
  std::string text;
  if (!base::ReadFileToString(path, &text)) return std::nullopt;
  return base::ReadJsonDict(text);
}

// A missing or non-string "requests_log" gives nullopt; otherwise FromBuildTree maps its text to a
// path.
std::optional<base::FilePath> RequestLogOf(const base::ValueDict& info) {
  const std::string* log = info.FindString("requests_log");
  if (!log) return std::nullopt;
  return FromBuildTree(*log);
}

// Copies exactly three string members and the integer cup_key_version; any one absent or of
// another type makes the whole answer nullopt, so a partly written info never yields partial
// constants. Other members of the info are left out.
std::optional<base::ValueDict> ProgramConstants(const base::ValueDict& info) {
  base::ValueDict constants;
  for (const char* key : {"url", "cup_public_key", "publisher_key_sha256"}) {
    const std::string* value = info.FindString(key);
    if (!value) return std::nullopt;
    constants.SetStringView(key, *value);
  }
  const std::optional<int32_t> version = info.FindInt("cup_key_version");
  if (!version) return std::nullopt;
  constants.SetInt("cup_key_version", *version);
  return constants;
}

bool WriteProgramConstants(const base::ValueDict& info,
                           const base::FilePath& program,
                           const base::ValueDict* fetch_limits,
                           const base::ValueDict* extra) {
  std::optional<base::ValueDict> constants = ProgramConstants(info);
  if (!constants) return false;
  // fetch_limits goes in under its own key, while each member of `extra` is copied at top level
  // and overwrites a constant of the same name, so an extra "url" replaces the server's.
  if (fetch_limits) constants->SetDict("fetch_limits", fetch_limits->Clone());
  if (extra) {
    for (const auto [key, value] : *extra) {
      constants->SetValue(key, value.Clone());
    }
  }
  // False when serialising fails or the file in the program's folder cannot be written.
  const std::optional<std::string> json = base::ValueToJson(*constants);
  return json &&
         base::WriteFile(
             program.DirName().AppendComponent(L"test_constants.json"), *json);
}

bool SetServerBehaviour(const base::ValueDict& info,
                        const std::string& behaviour) {
  const std::string* url = info.FindString("url");
  const std::optional<int32_t> port = info.FindInt("port");
  if (!url || !port || !url->starts_with("http://")) return false;
  bool ok = false;
  // Each WinHTTP handle is opened only if the one before it was, so a failure anywhere leaves the
  // later ones null; the loop at the end closes whichever were opened.
  HINTERNET session =
      ::WinHttpOpen(L"test", WINHTTP_ACCESS_TYPE_NO_PROXY,
                    WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  HINTERNET connect =
      session ? ::WinHttpConnect(session, L"127.0.0.1",
                                 static_cast<INTERNET_PORT>(*port), 0)
              : nullptr;
  HINTERNET request =
      connect ? ::WinHttpOpenRequest(connect, L"POST", L"/control/behaviour",
                                     nullptr, WINHTTP_NO_REFERER,
                                     WINHTTP_DEFAULT_ACCEPT_TYPES, 0)
              : nullptr;
  // The behaviour text is sent as the whole body in one call, its size given as both the buffer
  // and the total length; success needs a status code of exactly 200, so any other status answers
  // false.
  if (request &&
      ::WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0,
                           const_cast<char*>(behaviour.data()),
                           static_cast<DWORD>(behaviour.size()),
                           static_cast<DWORD>(behaviour.size()), 0) &&
      ::WinHttpReceiveResponse(request, nullptr)) {
    DWORD status = 0;
    DWORD size = sizeof(status);
    ok = ::WinHttpQueryHeaders(
             request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size,
             WINHTTP_NO_HEADER_INDEX) &&
         status == 200;
  }
  // Closed in reverse order of opening: request, then connection, then session.
  for (HINTERNET handle : {request, connect, session}) {
    if (handle) ::WinHttpCloseHandle(handle);
  }
  return ok;
}

// Lists only the cache folder's top-level files, skipping metadata.json, and sorts the names so
// two listings compare equal whatever the enumeration order; no cache directory gives an empty
// list.
std::vector<std::string> CachedPackages(UpdaterScope scope) {
  std::vector<std::string> names;
  std::optional<base::FilePath> cache = GetCrxCacheDirectory(scope);
  if (!cache) return names;
  base::FileEnumerator files(*cache, /*recursive=*/false,
                             base::FileEnumerator::TYPE_FILES);
  for (base::FilePath file = files.Next(); !file.empty(); file = files.Next()) {
    const std::string name = file.BaseName().AsUtf8();
    if (name != "metadata.json") names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Deletes the registry key, then prefs.json in the install directory, then the whole CRX cache; a
// directory that cannot be located is skipped, and delete failures are not reported.
void ResetScope(UpdaterScope scope) {
  DeleteNorvKey(scope);
  if (std::optional<base::FilePath> folder = GetInstallDirectory(scope)) {
    base::DeleteFileOrEmptyDir(folder->AppendComponent(L"prefs.json"));
  }
  if (std::optional<base::FilePath> cache = GetCrxCacheDirectory(scope)) {
    base::DeletePathRecursively(*cache);
  }
}

bool ServeUpdateServiceFrom(UpdaterScope scope, const base::FilePath& program) {
  // The class is chosen by scope, but is always written under HKEY_LOCAL_MACHINE.
  const CLSID& clsid = scope == UpdaterScope::kSystem
                           ? __uuidof(UpdaterSystemClass)
                           : __uuidof(UpdaterUserClass);
  const std::wstring class_path =
      L"Software\\Classes\\CLSID\\" + StringFromGuid(clsid);
  // Both registry views are checked; if either has an AppID value that cannot be deleted, this
  // answers false before writing anything, while a missing class key or missing AppID is no error.
  for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
    base::win::RegistryKey class_key;
    if (class_key.Open(HKEY_LOCAL_MACHINE, class_path.c_str(),
                       KEY_SET_VALUE | KEY_QUERY_VALUE | view) ==
            ERROR_SUCCESS &&
        class_key.HasValue(L"AppID") &&
        class_key.DeleteValue(L"AppID") != ERROR_SUCCESS) {
      return false;
    }
  }
  // The quoted program plus --server, and --system for the system scope.
  std::wstring command =
      base::QuoteProgramForCommandLine(program.value()) + L" --server";
  if (scope == UpdaterScope::kSystem) command += L" --system";
  base::win::RegistryKey key;
  // Stored as the default value of LocalServer32; a failure to create the key or write the value
  // answers false.
  return key.Create(HKEY_LOCAL_MACHINE,
                    (class_path + L"\\LocalServer32").c_str(),
                    KEY_WRITE) == ERROR_SUCCESS &&
         key.WriteValue(L"", command.c_str()) == ERROR_SUCCESS;
}

// Sets the active version to kUpdaterVersion and clears the swapping flag, then commits pending
// writes so another process opening the preferences sees them; other values stay as they were.
bool ActivateThisVersion(UpdaterScope scope) {
  base::RefPtr<GlobalPrefs> prefs = CreateGlobalPrefs(scope);
  if (!prefs) return false;
  prefs->SetActiveVersion(kUpdaterVersion);
  prefs->SetSwapping(false);
  PrefsCommitPendingWrites(prefs->GetPrefService());
  return true;
}

namespace {

// Reads the other process's command line and splits it into argv; an unreadable or empty command
// line counts as no match. Switches are compared as whole arguments "--name" from argv[1] on, so
// "--server=x" does not match "server" and argv[0] is never checked.
bool RunsInMode(DWORD pid, const std::vector<const char*>& modes) {
  const HResultOr<std::wstring> text = GetProcessCommandLine(pid);
  const std::wstring* command_line = std::get_if<std::wstring>(&text);
  if (!command_line) return false;
  const std::optional<std::vector<std::wstring>> argv =
      CommandLineToArgv(*command_line);
  if (!argv || argv->empty()) return false;
  const auto has = [&argv](const char* name) {
    const std::wstring wanted = L"--" + base::Utf8ToWide(name);
    return std::find(argv->begin() + 1, argv->end(), wanted) != argv->end();
  };
  // A crash handler is excluded even when it also carries a wanted switch: argv holding both
  // --server and the crash-handler switch gives false for modes {"server"}.
  return !has(kCrashHandlerSwitch) &&
         std::any_of(modes.begin(), modes.end(), has);
}

}  // namespace

// Walks a snapshot of all processes, opening each with rights to wait on, query and terminate it;
// processes that cannot be opened with those rights are skipped silently.
std::vector<base::Process> FindProcessesOf(
    const base::FilePath& program, const std::vector<const char*>& modes) {
  std::vector<base::Process> found;
  // Paths are compared whole after ASCII lower-casing, so the same path in another case matches
  // but a differently spelled path to the same file does not.
  const std::wstring wanted = base::ToLowerAsciiWide(program.value());
  base::win::ScopedWinHandle snapshot(
      ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  PROCESSENTRY32W entry = {};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snapshot.Get(), &entry); more;
       more = ::Process32NextW(snapshot.Get(), &entry)) {
    base::Process process = base::Process::OpenById(
        entry.th32ProcessID,
        SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE);
    if (!process.HasValidHandle()) continue;
    // An image path longer than MAX_PATH makes the query fail, and that process is skipped.
    wchar_t path[MAX_PATH] = {};
    DWORD size = MAX_PATH;
    if (!::QueryFullProcessImageNameW(process.GetHandle(), 0, path, &size) ||
        base::ToLowerAsciiWide(std::wstring(path, size)) != wanted) {
      continue;
    }
    // An empty `modes` keeps every process of the image, crash handlers included.
    if (modes.empty() || RunsInMode(entry.th32ProcessID, modes)) {
      found.push_back(std::move(process));
    }
  }
  return found;
}

// Whichever matching process the snapshot lists first.
std::optional<base::Process> FindProcessOf(const base::FilePath& program) {
  std::vector<base::Process> found = FindProcessesOf(program);
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

// The deadline is fixed at entry and the image is scanned again after each wait, since several
// processes may share it; each wait gets only the time left, so with a 30 s timeout and a first
// process ending after 20 s, the next gets 10 s.
bool WaitForProgramToEnd(const base::FilePath& program,
                         base::TimeDelta timeout) {
  const base::TimeTicks end = base::TimeTicksNow() + timeout;
  for (std::optional<base::Process> process = FindProcessOf(program); process;
       process = FindProcessOf(program)) {
    const base::TimeDelta left = end - base::TimeTicksNow();
    // False when the deadline has passed and a process still runs; when none runs at the first
    // scan, true at once, even for a zero timeout.
    if (left <= base::TimeDelta()) return false;
    uint32_t exit_code = 0;
    process->WaitForExitWithTimeout(left, &exit_code);
  }
  return true;
}

std::string InstallAndRegister(UpdaterScope scope,
                               const base::FilePath& installer,
                               const std::string& app_id,
                               const std::string& version) {
  // Each argument is quoted on its own, as app=ID and version=V after the quoted installer.
  const std::wstring command =
      base::QuoteProgramForCommandLine(installer.value()) + L" " +
      base::QuoteArgumentForCommandLine(base::Utf8ToWide("app=" + app_id)) +
      L" " +
      base::QuoteArgumentForCommandLine(base::Utf8ToWide("version=" + version));
  base::ProcessLaunchOptions options;
  // Where the updater's installer runner tells an installer the scope.
  options.environment_changes[L"NorvUpdateIsMachine"] =
      scope == UpdaterScope::kSystem ? L"1" : L"0";
  base::Process process = base::LaunchProcess(command, options);
  if (!process.HasValidHandle()) return "the test installer did not start";
  uint32_t exit_code = 1;
  // An installer that outlives 60 seconds is left running; the answer only reports it.
  if (!process.WaitForExitWithTimeout(base::TimeDelta::FromSeconds(60),
                                      &exit_code)) {
    return "the test installer did not end within 60 s";
  }
  if (exit_code != 0) {
    return "the test installer exited with " + std::to_string(exit_code);
  }

  // Registration goes through the scope's preferences, apart from the registry values the
  // installer wrote.
  base::RefPtr<GlobalPrefs> prefs = CreateGlobalPrefs(scope);
  if (!prefs) return "the scope's preferences cannot be opened";
  base::RefPtr<PersistedData> data = OpenPersistedData(scope, prefs);
  RegistrationRequest request;
  request.app_id = app_id;
  request.version = version;
  data->RegisterApp(request);
  // Dropped before the preferences, since it was built over their service.
  data = nullptr;
  // Releases the preferences' lock and lets their write finish, so that
  // the next process reads what was registered.
  prefs = nullptr;
  // Lets the pending preference write run before the read-back; RegisteredVersion opens the
  // preferences afresh, and any mismatch, including an empty text when nothing was stored, becomes
  // the failure text.
  base::GetGlobalThreadPool()->FlushForTesting();
  const std::string registered = RegisteredVersion(scope, app_id);
  if (registered != version) {
    return "the app reads back registered at \"" + registered + "\"";
  }
  // An empty text means success.
  return std::string();
}

// Opens the preferences anew for each call; preferences that cannot be opened give an empty text.
std::string RegisteredVersion(UpdaterScope scope, const std::string& app_id) {
  base::RefPtr<GlobalPrefs> prefs = CreateGlobalPrefs(scope);
  if (!prefs) return std::string();
  return OpenPersistedData(scope, prefs)->GetProductVersion(app_id).GetString();
}

// A default, null Time when the preferences cannot be opened.
base::Time ThrottledUntil(UpdaterScope scope) {
  base::RefPtr<GlobalPrefs> prefs = CreateGlobalPrefs(scope);
  if (!prefs) return base::Time();
  return OpenPersistedData(scope, prefs)->GetThrottleUpdatesUntil();
}

// As with ThrottledUntil, preferences that cannot be opened give a null Time.
base::Time LastStarted(UpdaterScope scope) {
  base::RefPtr<GlobalPrefs> prefs = CreateGlobalPrefs(scope);
  if (!prefs) return base::Time();
  return OpenPersistedData(scope, prefs)->GetLastStarted();
}

std::wstring InstalledVersion(UpdaterScope scope, const std::string& app_id) {
  return ReadClientStateString(scope, app_id, L"TestVersion");
}

// Reads in the 32-bit view; the read's result is ignored, so a missing key or value leaves the
// count at 0.
DWORD InstallerRuns(UpdaterScope scope, const std::string& app_id) {
  base::win::RegistryKey key(ScopeToRegistryRoot(scope),
                             GetAppClientStateKeyUtf8(app_id).c_str(),
                             KEY_QUERY_VALUE | KEY_WOW64_32KEY);
  DWORD runs = 0;
  key.ReadValueDW(L"TestRunCount", &runs);
  return runs;
}

// The command line is built as one mutable string, since CreateProcessW may write into it; the
// child inherits no handles and is started with CREATE_NO_WINDOW.
base::Process StartWithoutConsole(const base::FilePath& program,
                                  const std::wstring& arguments) {
  std::wstring command =
      base::QuoteProgramForCommandLine(program.value()) + L" " + arguments;
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info = {};
  if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE,
                        CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    return base::Process();
  }
  ::CloseHandle(info.hThread);
  // The thread handle is closed at once; the process handle passes to the returned Process.
  return base::Process(info.hProcess);
}

// A process that outlives `timeout` is left running; only nullopt reports it.
std::optional<uint32_t> RunWithoutConsole(const base::FilePath& program,
                                          const std::wstring& arguments,
                                          base::TimeDelta timeout) {
  base::Process process = StartWithoutConsole(program, arguments);
  if (!process.HasValidHandle()) return std::nullopt;
  uint32_t exit_code = 0;
  if (!process.WaitForExitWithTimeout(timeout, &exit_code)) {
    return std::nullopt;
  }
  return exit_code;
}

// Looks in the secure temporary directory for top-level folders matching the pattern and lists
// every file beneath them recursively, sorted by full path; empty when that directory cannot be
// found.
std::vector<std::wstring> DownloadLeftovers() {
  std::vector<std::wstring> files;
  base::FilePath temp;
  if (!base::GetSecureTempDirectory(&temp)) return files;
  base::FileEnumerator folders(temp, false,
                               base::FileEnumerator::TYPE_DIRECTORIES,
                               L"TarveluneUpdater_quiren_url_fetcher_*");
  for (base::FilePath folder = folders.Next(); !folder.empty();
       folder = folders.Next()) {
    base::FileEnumerator inside(folder, true, base::FileEnumerator::TYPE_FILES);
    for (base::FilePath f = inside.Next(); !f.empty(); f = inside.Next()) {
      files.push_back(f.value());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A missing file reads as empty text. While `offset` lies within the current file, its bytes from
// there are answered; an offset past its end means a rotation, so offset 900 with a 200-byte new
// file and a 1000-byte FILE.old gives the old file's last 100 bytes followed by the new file's
// 200.
std::string TextSince(const base::FilePath& path, size_t offset) {
  std::string text;
  base::ReadFileToString(path, &text);
  if (offset <= text.size()) return text.substr(offset);
  // Rotated since: the rest of the earlier file, then the new one.
  std::string old;
  base::ReadFileToString(path.AddExtension(L".old"), &old);
  // An offset at or past the old file's end takes nothing from it, leaving only the new file's
  // text.
  return (offset < old.size() ? old.substr(offset) : std::string()) + text;
}

// A missing file or an unknown size reads as 0, and a negative size is clamped to 0 before the
// cast.
size_t FileSize(const base::FilePath& path) {
  return static_cast<size_t>(
      std::max<int64_t>(base::GetFileSizeOptional(path).value_or(0), 0));
}

// Lines without a string "kind" are skipped. Each "update" entry is a check; its body's text is
// searched for the app id as a substring, and each "download" entry adds its path, or an empty
// text when it has none.
ServerRecord ReadServerRecord(const std::string& log_text,
                              const std::string& app_id) {
  const std::vector<base::ValueDict> requests = ParseJsonLines(log_text);
  ServerRecord record;
  for (const base::ValueDict& entry : requests) {
    const std::string* kind = entry.FindString("kind");
    if (!kind) continue;
    if (*kind == "update") {
      ++record.checks;
      const base::Value* matches = entry.Find("cup2hreq_matches_body");
      // Only a boolean true counts; a missing member or a non-boolean value does not.
      if (matches && matches->is_bool() && matches->GetBool()) {
        ++record.signed_checks;
      }
      const std::string* body = entry.FindString("body");
      if (body && body->find(app_id) != std::string::npos) {
        ++record.checks_for_app;
      }
    } else if (*kind == "download") {
      const std::string* path = entry.FindString("path");
      record.downloads.push_back(path ? *path : std::string());
    }
  }
  // Ping events are taken from the whole request list, filtered by app and event type in
  // PingEvents.
  record.download_events = PingEvents(requests, app_id, kEventDownload);
  record.update_events = PingEvents(requests, app_id, kEventUpdate);
  return record;
}

// Pairs each UPDATE START for the app with its later end by eventId; lines missing eventType,
// bound or eventId are ignored.
HistoryRecord ReadHistory(const std::string& text, const std::string& app_id) {
  HistoryRecord history;
  // The app's updates started, by event id, and where each sits.
  std::vector<std::pair<std::string, size_t>> started;
  std::vector<HistoryRecord::Update> updates;
  std::vector<std::string> crash_handlers;
  // The command line of each process, by its token.
  std::vector<std::pair<std::string, std::string>> processes;
  // The command line recorded at the start of the process whose token the record carries; an
  // unknown or missing token gives an empty text.
  auto command_line_of = [&processes](const base::ValueDict& record) {
    const std::string* token = record.FindString("processToken");
    for (const auto& [process, command] : processes) {
      if (token && process == *token) return command;
    }
    return std::string();
  };
  for (const base::ValueDict& record : ParseJsonLines(text)) {
    const std::string* type = record.FindString("eventType");
    const std::string* bound = record.FindString("bound");
    const std::string* id = record.FindString("eventId");
    if (!type || !bound || !id) continue;
    // Any bound other than START counts as an end.
    const bool start = *bound == "START";
    if (*type == "UPDATER_PROCESS") {
      // The crash handler the process starts records its own life, under
      // a process token of its own.
      const std::string* command = record.FindString("commandLine");
      const std::string* token = record.FindString("processToken");
      const std::string process = token ? *token : std::string();
      // A crash handler is recognised by --crash-handler in its start's command line; its token is
      // kept so that its later records, its end included, are skipped rather than overwrite the
      // exit code.
      if (start && command &&
          command->find("--crash-handler") != std::string::npos) {
        crash_handlers.push_back(process);
        continue;
      }
      if (std::find(crash_handlers.begin(), crash_handlers.end(), process) !=
          crash_handlers.end()) {
        continue;
      }
      // Each process start replaces command_line and is appended to command_lines, and each end
      // overwrites exit_code, so both answer for the last process seen; an end without exitCode
      // leaves nullopt.
      if (start) {
        history.command_line = command ? *command : std::string();
        history.command_lines.push_back(*history.command_line);
        processes.emplace_back(process, *history.command_line);
      } else {
        history.exit_code = record.FindInt("exitCode");
      }
      continue;
    }
    if (*type != "UPDATE") continue;
    if (start) {
      const std::string* app = record.FindString("appId");
      // Starts for other apps are skipped, so their ends find no match below and are dropped too.
      if (!app || *app != app_id) continue;
      HistoryRecord::Update update;
      update.command_line = command_line_of(record);
      const std::string* priority = record.FindString("priority");
      if (priority) update.priority = *priority;
      // The start is indexed by eventId; a repeated id only ever finds its first start.
      started.emplace_back(*id, updates.size());
      updates.push_back(std::move(update));
      continue;
    }
    auto it =
        std::find_if(started.begin(), started.end(),
                     [&](const auto& entry) { return entry.first == *id; });
    if (it == started.end()) continue;
    // Copied, not moved, so a second end with the same id gives another record built from the same
    // start's fields.
    HistoryRecord::Update update = updates[it->second];
    const std::string* result = record.FindString("result");
    if (result) update.result = *result;
    const std::string* next_version = record.FindString("nextVersion");
    if (next_version) update.next_version = *next_version;
    if (const base::ValueList* errors = record.FindList("errors")) {
      // errors counts every list entry, while error_codes holds only the dictionary ones, with -1
      // for a missing category or code.
      update.errors = errors->size();
      for (const base::Value& error : *errors) {
        if (!error.is_dict()) continue;
        update.error_codes.emplace_back(
            error.GetDict().FindInt("category").value_or(-1),
            error.GetDict().FindInt("code").value_or(-1));
      }
    }
    if (const base::ValueList* states = record.FindList("updateStates")) {
      for (const base::Value& item : *states) {
        const std::string* state =
            item.is_dict() ? item.GetDict().FindString("state") : nullptr;
        // Consecutive equal states are folded, so A, A, B, A gives A, B, A.
        if (state &&
            (update.states.empty() || update.states.back() != *state)) {
          update.states.push_back(*state);
        }
      }
    }
    // Only ended updates are listed, in the order of their ends; a start with no end never
    // appears.
    history.updates.push_back(std::move(update));
  }
  return history;
}

}  // namespace updater::test
