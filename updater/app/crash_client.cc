/*
 * Starts a crash handler in a child process and hands this process's dumps to it, and separately
 * opens the crash database, installs the in-process dump hooks, logs earlier reports and turns
 * uploads on when consent is found. StartCrashHandler builds a HandlerLink (two events, a mapped
 * request block and an inheritable handle to this process) and passes their handle values to the
 * child in one handshake argument. It then waits for the child to signal `done`, publishes the
 * link through g_link and starts WatchHandler. RequestDumpFromHandler fills the block and signals
 * `request`. It shares the link's busy flag with the watcher's restarts, so a dump never talks to
 * a handler that is being replaced.
 */
#include "updater/app/crash_client.h"

#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

#include "base/check.h"
#include "base/debug/dump_without_crashing.h"
#include "base/environment.h"
#include "base/logging.h"
#include "base/path_service.h"
#include "base/process/launch.h"
#include "base/process/process.h"
#include "base/utf_string_conversions.h"
#include "base/win/window_proc_exception_filter.h"
#include "updater/app/crash_handler.h"
#include "updater/app/crash_reporter.h"
#include "updater/constants.h"
#include "updater/external_constants.h"
#include "updater/tag.h"
#include "updater/usage_stats_permissions.h"
#include "updater/util/updater_paths.h"

// The C run time's own filter (mingw-w64's start-up code installs it).
extern "C" LONG WINAPI _gnu_exception_handler(EXCEPTION_POINTERS* exception);

namespace updater {
namespace {

// Read by Initialize; only the exact value "1" counts as consent, see IsCrashUploadConsented.
constexpr char kUsageStatsVariable[] = "NORV_USAGE_STATS_ENABLED";
// How long LaunchHandler waits for a freshly started handler to signal `done` before it treats the
// start as failed.
constexpr DWORD kHandlerStartWaitMs = 30'000;
// How long a crashing thread waits for its dump to be written.
constexpr DWORD kDumpWaitMs = 120'000;
// A handler that ends before its client is started again, no sooner than
// this after its last start, so that one that keeps dying does not spin.
constexpr ULONGLONG kHandlerRestartIntervalMs = 10'000;

// The link to the handler, made once and kept for the life of the process.
struct HandlerLink {
  // Both events are auto-reset and unsignalled when made: `request` is set by the client to ask
  // for a dump, `done` by the handler once it is ready and after each requested dump.
  HANDLE request = nullptr;
  HANDLE done = nullptr;
  // Backs `block` with a page-file mapping the size of one CrashRequestBlock; the handler gets it
  // by inheritance.
  HANDLE block_mapping = nullptr;
  HANDLE handler = nullptr;  // the handler's process
  // A real, inheritable duplicate made by DuplicateHandle; the pseudo-handle from
  // GetCurrentProcess would mean nothing inside the handler.
  HANDLE self = nullptr;     // this process, for the handler to watch
  CrashRequestBlock* block = nullptr;
  // Held by a dump in progress and by a restart of the handler.
  volatile LONG busy = 0;
  // Kept so the watcher relaunches with the same arguments, including the same handshake values,
  // which stay valid because the same inheritable handles are passed again.
  std::wstring command;  // the handler's command line
};

// Set only once the first handler is ready and never freed; while null, RequestDumpFromHandler
// returns false.
HandlerLink* g_link = nullptr;

// Runs on the crashing thread. It returns true only when the handler signalled `done`. It returns
// false with no link, when `busy` stays held past the deadline, when the handler process ends
// first, or when the wait times out.
bool RequestDumpFromHandler(EXCEPTION_POINTERS* exception) {
  HandlerLink* link = g_link;
  if (!link) return false;
  // One dump at a time; a second crashing thread waits its turn.
  const ULONGLONG give_up = GetTickCount64() + kDumpWaitMs;
  while (InterlockedCompareExchange(&link->busy, 1, 0) != 0) {
    if (GetTickCount64() > give_up) return false;
    Sleep(10);
  }
  // Every field must be written before `request` is set, since the handler reads the block only
  // after that; the exception pointer is an address in this process, not the handler's.
  link->block->thread_id = GetCurrentThreadId();
  link->block->exception_pointers = reinterpret_cast<uint64_t>(exception);
  CrashKeyStorage* storage = GetCrashKeyStorage();
  // Holds what WriteSetValues returns for at most kCrashKeysCapacity, or 0 when there is no key
  // storage.
  link->block->keys_length = static_cast<uint32_t>(
      storage ? storage->WriteSetValues(link->block->keys, kCrashKeysCapacity)
              : 0);
  // Clears any leftover `done`, so only the answer to this request can end the wait below.
  ResetEvent(link->done);
  SetEvent(link->request);
  // Waiting on the handler process too means a handler that dies mid-dump ends the wait at once
  // (WAIT_OBJECT_0 + 1) instead of after the full timeout.
  const HANDLE waits[] = {link->done, link->handler};
  const DWORD signalled = WaitForMultipleObjects(2, waits, FALSE, kDumpWaitMs);
  // Released whatever the outcome, so the next crashing thread or the watcher can go on.
  InterlockedExchange(&link->busy, 0);
  return signalled == WAIT_OBJECT_0;
}

// Starts the handler of `link` and waits until it is ready; the process,
// or no handle when it did not start or get ready in time.
base::Process LaunchHandler(const HandlerLink& link) {
  base::ProcessLaunchOptions options;
  // The handshake values on the command line are meaningful in the child only because these
  // inherited handles keep their values there.
  options.inherited_handles = {link.request, link.done, link.block_mapping,
                               link.self};
  // Reset before launching, so an old signal is not taken for the new handler's readiness.
  ResetEvent(link.done);
  base::Process handler = base::LaunchProcess(link.command, options);
  if (!handler.HasValidHandle()) return handler;
  // A child that exits before it is ready signals its process handle instead, and the result is
  // not WAIT_OBJECT_0; a timeout is handled the same way.
  const HANDLE waits[] = {link.done, handler.GetHandle()};
  if (WaitForMultipleObjects(2, waits, FALSE, kHandlerStartWaitMs) !=
      WAIT_OBJECT_0) {
    return base::Process();
  }
  return handler;
}

// Runs for the life of the process: starts the handler again whenever it
// ends, while dumps wait for the new one.
DWORD WINAPI WatchHandler(void* parameter) {
  HandlerLink* link = static_cast<HandlerLink*>(parameter);
  ULONGLONG last_start = GetTickCount64();
  for (;;) {
    // `link->handler` is replaced only by this thread and only while it holds `busy`.
    WaitForSingleObject(link->handler, INFINITE);
    // For example, a handler that dies 3,000 ms after its start makes this sleep 7,000 ms, so
    // starts are at least 10 s apart.
    const ULONGLONG since = GetTickCount64() - last_start;
    if (since < kHandlerRestartIntervalMs)
      Sleep(static_cast<DWORD>(kHandlerRestartIntervalMs - since));
    while (InterlockedCompareExchange(&link->busy, 1, 0) != 0) Sleep(10);
    base::Process handler = LaunchHandler(*link);
    // Updated even when the launch fails, so failed attempts are spaced out too.
    last_start = GetTickCount64();
    // On failure the handle of the exited handler is kept, so the next WaitForSingleObject returns
    // at once and the loop retries after the interval.
    if (handler.HasValidHandle()) {
      CloseHandle(link->handler);
      link->handler = handler.Release();
      VLOG(1) << "Crash handler restarted.";
    } else {
      VLOG(1) << "Failed to restart handler.";
    }
    InterlockedExchange(&link->busy, 0);
  }
}

// A null handle passes through unchanged, so the caller checks every handle once, after all of
// them are made.
HANDLE MakeInheritable(HANDLE handle) {
  if (handle)
    SetHandleInformation(handle, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return handle;
}

// Formats through base::Time's stream operator.
std::string TimeText(base::Time time) {
  std::ostringstream text;
  text << time;
  return text.str();
}

}  // namespace

std::vector<std::string> CrashHandlerArguments(
    UpdaterScope scope, const base::CommandLine& current) {
  const bool system = scope == UpdaterScope::kSystem;
  std::vector<std::string> arguments = {std::string("--") +
                                        kCrashHandlerSwitch};
  // The order is fixed: the tests compare the exact vector.
  if (system) arguments.push_back(std::string("--") + kSystemSwitch);
  // monitor-self is carried over only when the current command line has it; in the system scope
  // the system flag goes along as the value of monitor-self-argument.
  if (current.HasSwitch(kMonitorSelfSwitch)) {
    arguments.push_back(std::string("--") + kMonitorSelfSwitch);
    if (system) {
      arguments.push_back(std::string("--") + kMonitorSelfArgumentSwitch +
                          "=--" + kSystemSwitch);
    }
  }
  return arguments;
}

// `any_app_consents` is called only when the first two sources fail, for example tag absent,
// environment "true", and an app that consents gives true.
bool IsCrashUploadConsented(std::optional<bool> tag_usage_stats,
                            const std::optional<std::string>& environment_value,
                            const std::function<bool()>& any_app_consents) {
  // An absent tag and an explicit false both fall through.
  if (tag_usage_stats.value_or(false)) return true;
  // A nullopt value never equals "1".
  if (environment_value == "1") return true;
  return any_app_consents();
}

void StartCrashHandler(UpdaterScope scope, const std::string& version) {
  // Set before anything can fail, so a failed start cannot be retried and a second call always
  // fails the CHECK.
  static bool started = false;
  CHECK(!started);
  started = true;

  base::FilePath program;
  CHECK(base::PathService::Get(base::PathKey::ExecutableFile, &program));
  // Without a database no handler is started and g_link stays null.
  std::optional<base::FilePath> database = EnsureCrashDatabasePath(scope);
  if (!database) {
    LOG(ERROR) << "Failed to get the database path.";
    return;
  }

  // Moved into g_link only after the handler is ready; on each early return the struct is freed.
  auto link = std::make_unique<HandlerLink>();
  link->request = MakeInheritable(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  link->done = MakeInheritable(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  link->block_mapping = MakeInheritable(
      CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                         sizeof(CrashRequestBlock), nullptr));
  DuplicateHandle(GetCurrentProcess(), GetCurrentProcess(), GetCurrentProcess(),
                  &link->self, PROCESS_ALL_ACCESS, TRUE, 0);
  if (link->block_mapping) {
    link->block = static_cast<CrashRequestBlock*>(MapViewOfFile(
        link->block_mapping, FILE_MAP_WRITE, 0, 0, sizeof(CrashRequestBlock)));
  }
  // DuplicateHandle's result is not checked on its own; a failure leaves `self` null and is caught
  // here.
  if (!link->request || !link->done || !link->block || !link->self) {
    VLOG(1) << "Failed to start handler.";
    return;
  }

  base::CommandLine command_line = base::CommandLine::FromProgram(program);
  for (const std::string& argument :
       CrashHandlerArguments(scope, *base::CommandLine::ForCurrentProcess())) {
    command_line.AppendArg(argument);
  }
  const auto add = [&](const char* name, const std::string& value) {
    command_line.AppendArg(std::string("--") + name + "=" + value);
  };
  add(kCrashDatabaseSwitch, database->AsUtf8());
  add(kCrashUrlSwitch, CreateExternalConstants()->CrashUploadUrl());
  // The annotation switch is repeated, once per name=value pair.
  add(kCrashAnnotationSwitch, "ver=" + version);
  add(kCrashAnnotationSwitch, std::string("prod=") + kCrashProductName);
  // A path that cannot be got is simply not attached.
  for (const std::optional<base::FilePath>& attachment :
       {GetLogFilePath(scope), GetHistoryLogFilePath(scope)}) {
    if (attachment) add(kCrashAttachmentSwitch, attachment->AsUtf8());
  }
  // "request,done,mapping,self" as decimal handle values; four 64-bit numbers of at most 20
  // characters each plus three commas need 83 bytes, within 128.
  char handshake[128];
  std::snprintf(
      handshake, sizeof(handshake), "%lld,%lld,%lld,%lld",
      static_cast<long long>(reinterpret_cast<intptr_t>(link->request)),
      static_cast<long long>(reinterpret_cast<intptr_t>(link->done)),
      static_cast<long long>(reinterpret_cast<intptr_t>(link->block_mapping)),
      static_cast<long long>(reinterpret_cast<intptr_t>(link->self)));
  add(kCrashHandshakeSwitch, handshake);

  // Stored for WatchHandler, which relaunches with this exact text.
  link->command = base::CommandLineTextForLaunch(command_line);
  base::Process handler = LaunchHandler(*link);
  if (!handler.HasValidHandle()) {
    VLOG(1) << "Failed to start handler.";
    return;
  }
  link->handler = handler.Release();
  // Published only now: until here a crash sees no link and no dump is requested.
  g_link = link.release();
  // The thread handle is closed at once while the thread runs on; if creation fails, dumps still
  // go to this handler, but nothing restarts it.
  if (HANDLE watcher =
          CreateThread(nullptr, 0, &WatchHandler, g_link, 0, nullptr)) {
    CloseHandle(watcher);
  }
  SetOutOfProcessDump(&RequestDumpFromHandler);
  VLOG(1) << "Crash handler launched and ready.";
}

// Null means no filter was installed before ours.
bool IsForeignExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER previous) {
  return previous != nullptr && previous != &_gnu_exception_handler;
}

CrashClient& CrashClient::Get() {
  // Allocated once and never deleted, so the instance is never destroyed.
  static CrashClient* const client = new CrashClient();
  return *client;
}

bool CrashClient::Initialize(UpdaterScope scope) {
  // Set before the work, so even a failed Initialize cannot be called again.
  CHECK(!initialized_);
  initialized_ = true;
  std::optional<base::FilePath> path = EnsureCrashDatabasePath(scope);
  if (!path) {
    LOG(ERROR) << "Failed to get the database path.";
    return false;
  }
  database_ = CrashReportDatabase::Open(*path);
  if (!database_) {
    LOG(ERROR) << "Failed to initialize Crashkit database.";
    return false;
  }

  // Without a handler, dumps are written in-process beside the reports.
  SetCrashDumpFolder(path->value());
  base::debug::InstallDumpFunction(&DumpProcessWithoutCrashing);
  base::win::InstallWindowProcExceptionFilter(&CrashReportingExceptionFilter);
  // SetUnhandledExceptionFilter returns the filter it replaced, which is judged here.
  if (IsForeignExceptionFilter(
          SetUnhandledExceptionFilter(&CrashReportingUnhandledFilter))) {
    LOG(ERROR) << "Exception filter already present";
  }

  LogCrashReports(*database_);

  std::optional<bool> tag_usage_stats;
  // tag_usage_stats stays nullopt when the tag holds no arguments.
  if (const TagParsingResult tag = GetTagArgs(); tag.tag_args) {
    tag_usage_stats = tag.tag_args->usage_stats_enable;
  }
  // Uploads are only ever switched on here, never off: a false result leaves the settings file as
  // it is.
  if (IsCrashUploadConsented(
          tag_usage_stats,
          base::Environment::Create()->GetVar(kUsageStatsVariable),
          [scope] { return AnyAppEnablesUsageStats(scope); })) {
    database_->SetUploadsEnabled(true);
  }
  return true;
}

void LogCrashReports(const CrashReportDatabase& database) {
  std::optional<std::vector<CrashReport>> completed =
      database.GetCompletedReports();
  if (!completed) {
    LOG(ERROR) << "Failed to fetch completed crash reports: " << GetLastError();
  } else {
    VLOG(1) << "Found " << completed->size() << " completed crash reports";
    // Newest first, so the loop below shows the five newest.
    std::sort(completed->begin(), completed->end(),
              [](const CrashReport& a, const CrashReport& b) {
                return a.creation_time > b.creation_time;
              });
    for (size_t i = 0; i < completed->size() && i < 5; ++i) {
      const CrashReport& report = (*completed)[i];
      VLOG(1) << "Crash since last run: ID \"" << report.server_id
              << "\", created at " << TimeText(report.creation_time) << ", "
              << report.upload_attempts << " upload attempts, file path \""
              << report.file_path.AsUtf8() << "\", unique ID \""
              << report.local_id
              << "\"; uploaded: " << (report.uploaded ? "yes" : "no");
    }
  }
  // Pending reports are fetched even when the completed ones could not be.
  std::optional<std::vector<CrashReport>> pending =
      database.GetPendingReports();
  if (!pending) {
    LOG(ERROR) << "Failed to fetch pending crash reports: " << GetLastError();
    return;
  }
  VLOG(1) << "Found " << pending->size() << " pending crash reports";
  // Listed in the order the folder is enumerated, unsorted.
  for (const CrashReport& report : *pending) {
    VLOG(1) << "Crash since last run: (pending), created at "
            << TimeText(report.creation_time) << ", " << report.upload_attempts
            << " upload attempts, file path \"" << report.file_path.AsUtf8()
            << "\", unique ID \"" << report.local_id << "\"";
  }
}

}  // namespace updater
