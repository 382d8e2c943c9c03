#include "updater/app/crash_reporter.h"

// clang-format off
#include <windows.h>
#include <dbghelp.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <utility>

#include "base/debug/dump_without_crashing.h"
#include "base/debug/stack_trace.h"
#include "base/logging.h"
#include "base/win/window_proc_exception_filter.h"

namespace updater {

struct CrashKeyStorage::Slot {
  base::debug::CrashKey key;
  bool set = false;
  size_t length = 0;
  char value[1024];
};

namespace {

CrashKeyStorage* g_storage = nullptr;
SRWLOCK g_folder_lock = SRWLOCK_INIT;
std::wstring* g_dump_folder = nullptr;

bool IsSizeClass(size_t size) {
  return size == 32 || size == 64 || size == 256 || size == 1024;
}

using MiniDumpWriteDumpFunction = decltype(&::MiniDumpWriteDump);

MiniDumpWriteDumpFunction LoadMiniDumpWriteDump() {
  static MiniDumpWriteDumpFunction function = [] {
    HMODULE module = LoadLibraryW(L"dbghelp.dll");
    return module ? reinterpret_cast<MiniDumpWriteDumpFunction>(
                        reinterpret_cast<void*>(
                            GetProcAddress(module, "MiniDumpWriteDump")))
                  : nullptr;
  }();
  return function;
}

std::wstring DumpFolder() {
  AcquireSRWLockShared(&g_folder_lock);
  std::wstring folder = g_dump_folder ? *g_dump_folder : std::wstring();
  ReleaseSRWLockShared(&g_folder_lock);
  return folder;
}

// A minidump of the process into the dump folder; false when there is no
// folder or the dump could not be written.
bool WriteMiniDump(EXCEPTION_POINTERS* exception) {
  const std::wstring folder = DumpFolder();
  MiniDumpWriteDumpFunction write = LoadMiniDumpWriteDump();
  if (folder.empty() || !write) return false;
  static LONG sequence = 0;
  wchar_t name[64];
  std::swprintf(name, 64, L"\\dump-%lu-%ld.dmp", GetCurrentProcessId(),
                InterlockedIncrement(&sequence));
  const std::wstring path = folder + name;
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  MINIDUMP_EXCEPTION_INFORMATION info = {};
  info.ThreadId = GetCurrentThreadId();
  info.ExceptionPointers = exception;
  info.ClientPointers = FALSE;
  const BOOL ok =
      write(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
            exception ? &info : nullptr, nullptr, nullptr);
  CloseHandle(file);
  if (!ok) DeleteFileW(path.c_str());
  return ok;
}

void DumpToLog(const char* what) {
  std::ostringstream text;
  text << what;
  if (g_storage) {
    for (const std::string& value : g_storage->SetValues()) {
      text << "\n" << value;
    }
  }
  text << "\n" << base::debug::StackTrace::Capture().ToText();
  LOG(ERROR) << text.str();
}

void WriteDump(EXCEPTION_POINTERS* exception, const char* what) {
  logging::LastErrorSaver saver;
  if (!WriteMiniDump(exception)) DumpToLog(what);
}

}  // namespace

CrashKeyStorage::CrashKeyStorage() = default;
CrashKeyStorage::~CrashKeyStorage() {
  if (g_storage == this) g_storage = nullptr;
}

base::debug::CrashKey* CrashKeyStorage::AllocateCrashKeyImpl(const char* name,
                                                             size_t size) {
  if (!IsSizeClass(size)) return nullptr;
  auto slot = std::make_unique<Slot>();
  slot->key = base::debug::CrashKey{name, size};
  AcquireSRWLockExclusive(&lock_);
  slots_.push_back(std::move(slot));
  base::debug::CrashKey* key = &slots_.back()->key;
  ReleaseSRWLockExclusive(&lock_);
  return key;
}

void CrashKeyStorage::SetCrashKeyValueImpl(base::debug::CrashKey* key,
                                           std::string_view value) {
  // Keys live in their slot, first member first.
  auto* slot = reinterpret_cast<Slot*>(key);
  slot->length = std::min(value.size(), key->size);
  std::memcpy(slot->value, value.data(), slot->length);
  slot->set = true;
}

void CrashKeyStorage::ClearCrashKeyValueImpl(base::debug::CrashKey* key) {
  reinterpret_cast<Slot*>(key)->set = false;
}

void CrashKeyStorage::OutputCrashKeysImpl(std::ostream& out) {
  out << "Crash key dumping is inherently thread-unsafe so it's disabled in "
         "official builds.";
}

std::vector<std::string> CrashKeyStorage::SetValues() {
  std::vector<std::string> values;
  AcquireSRWLockShared(&lock_);
  for (const auto& slot : slots_) {
    if (!slot->set) continue;
    values.push_back(std::string(slot->key.name) + "=" +
                     std::string(slot->value, slot->length));
  }
  ReleaseSRWLockShared(&lock_);
  return values;
}

void SetCrashDumpFolder(const std::wstring& folder) {
  AcquireSRWLockExclusive(&g_folder_lock);
  if (!g_dump_folder) g_dump_folder = new std::wstring();
  *g_dump_folder = folder;
  ReleaseSRWLockExclusive(&g_folder_lock);
}

void DumpProcessWithoutCrashing() {
  CONTEXT context = {};
  RtlCaptureContext(&context);
  EXCEPTION_RECORD record = {};
  record.ExceptionCode = EXCEPTION_BREAKPOINT;
  record.ExceptionAddress = reinterpret_cast<void*>(context.Rip);
  EXCEPTION_POINTERS pointers = {&record, &context};
  WriteDump(&pointers, "Dump without crashing");
}

int CrashReportingExceptionFilter(EXCEPTION_POINTERS* info) {
  WriteDump(info, "Exception in a window procedure");
  return EXCEPTION_CONTINUE_SEARCH;
}

void InstallCrashReporting() {
  auto storage = std::make_unique<CrashKeyStorage>();
  g_storage = storage.get();
  base::debug::SetCrashKeyImplementation(std::move(storage));
  base::debug::InstallDumpFunction(&DumpProcessWithoutCrashing);
  if (base::win::InstallWindowProcExceptionFilter(
          &CrashReportingExceptionFilter)) {
    LOG(ERROR) << "Exception filter already present";
  }
}

}  // namespace updater
