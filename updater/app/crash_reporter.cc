/*
 * Keeps crash keys in this process's memory and turns a fault, a window-procedure exception or a
 * dump-without-crashing request into a report. Every report goes through WriteDump. It first tries
 * the out-of-process hook when one is set, then a minidump into the folder from
 * SetCrashDumpFolder, and last an ERROR log line with the set keys and module-relative frames.
 * CrashKeyStorage keeps one heap Slot per key, with the key as its first member, so a key pointer
 * leads back to its value buffer. A reader-writer lock guards the slot list, but value writes take
 * no lock.
 */
#include "updater/app/crash_reporter.h"

// clang-format off
#include <windows.h>
#include <dbghelp.h>
// clang-format on

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>

#include "base/check.h"
#include "base/debug/dump_without_crashing.h"
#include "base/debug/stack_trace.h"
#include "base/logging.h"
#include "base/utf_string_conversions.h"
#include "base/win/window_proc_exception_filter.h"

namespace updater {

// One key's storage. `key` must stay the first member, because the set and clear methods cast a
// key pointer back to its Slot. Only `length` bytes of `value` are valid, and `set` is false until
// the first value and again after a clear.
struct CrashKeyStorage::Slot {
  base::debug::CrashKey key;
  bool set = false;
  size_t length = 0;
  char value[1024];
  // The key's name points into this copy, so the name lives exactly as long as the slot.
  std::string owned_name;
};

namespace {

// Set by InitializeCrashKeys and reset by the installed storage's destructor; DumpToLog and
// GetCrashKeyStorage read it.
CrashKeyStorage* g_storage = nullptr;
OutOfProcessDump g_out_of_process_dump = nullptr;
SRWLOCK g_folder_lock = SRWLOCK_INIT;
// Made on the first SetCrashDumpFolder and kept from then on; a null pointer and an empty string
// both mean no folder.
std::wstring* g_dump_folder = nullptr;

// The four sizes the base library's keys may have; AllocateCrashKeyImpl refuses any other, e.g.
// 100.
bool IsSizeClass(size_t size) {
  return size == 32 || size == 64 || size == 256 || size == 1024;
}

template <typename Function>
Function GetFunction(HMODULE module, const char* name) {
  // Going through void* lets the generic pointer from GetProcAddress become any function type; the
  // result is null when the export is missing.
  return reinterpret_cast<Function>(
      reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace

MiniDumpWriteDumpFunction LoadMiniDumpWriteDump() {
  // A function-local static is initialized once even under concurrent calls, so the library is
  // loaded and configured at most once, and a failed load is remembered as null.
  static MiniDumpWriteDumpFunction function = [] {
    HMODULE module = LoadLibraryW(L"dbghelp.dll");
    if (!module) return MiniDumpWriteDumpFunction(nullptr);
    // A dump needs the modules, not their symbols. Some debug help
    // libraries read every module's debug information when a dump starts
    // unless loads are deferred, and reading a large program's can fault.
    auto get_options =
        GetFunction<decltype(&::SymGetOptions)>(module, "SymGetOptions");
    auto set_options =
        GetFunction<decltype(&::SymSetOptions)>(module, "SymSetOptions");
    if (get_options && set_options) {
      // Adds deferred loads to whatever options are already set instead of replacing them.
      set_options(get_options() | SYMOPT_DEFERRED_LOADS);
    }
    // Null when the export is missing; the library stays loaded either way.
    return GetFunction<MiniDumpWriteDumpFunction>(module, "MiniDumpWriteDump");
  }();
  return function;
}

namespace {

// The copy is taken under the shared lock and used after release, so a concurrent
// SetCrashDumpFolder cannot change the string while a dump is being named.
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
  // Shared by all threads; together with the process id it keeps dumps from overwriting each
  // other, e.g. process 4120's second dump is "\dump-4120-2.dmp".
  static LONG sequence = 0;
  wchar_t name[64];
  std::swprintf(name, 64, L"\\dump-%lu-%ld.dmp", GetCurrentProcessId(),
                InterlockedIncrement(&sequence));
  const std::wstring path = folder + name;
  // Share mode 0 keeps other openers out while the dump is written; CREATE_ALWAYS replaces an
  // older file of the same name.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  MINIDUMP_EXCEPTION_INFORMATION info = {};
  info.ThreadId = GetCurrentThreadId();
  info.ExceptionPointers = exception;
  // FALSE: the exception pointers point into this process's own memory.
  info.ClientPointers = FALSE;
  // MiniDumpNormal records thread stacks and the module list, not the heap; with a null exception
  // the dump carries no exception stream.
  const BOOL ok =
      write(GetCurrentProcess(), GetCurrentProcessId(), file, MiniDumpNormal,
            exception ? &info : nullptr, nullptr, nullptr);
  CloseHandle(file);
  // A failed write can leave a partial file; deleting it keeps only complete dumps in the folder,
  // and the false answer sends the report to the log.
  if (!ok) DeleteFileW(path.c_str());
  return ok;
}

// One line per frame: "\t<module path>+0x<offset>", or the bare address
// outside any module. Symbols are looked up later, from the binaries:
// reading a large program's debug information inside a process that is
// reporting a fault can itself fault (Wine's debug help does).
void WriteFrames(const base::debug::StackTrace& trace, std::ostream& out) {
  for (size_t i = 0; i < trace.count(); ++i) {
    const void* address = trace.addresses()[i];
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH];
    DWORD length = 0;
    // UNCHANGED_REFCOUNT finds the module holding the address without pinning it, so there is no
    // handle to release afterwards.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                               GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module)) {
      length = GetModuleFileNameW(module, path, MAX_PATH);
    }
    char text[64];
    out << '\t';
    // No module, or a path filling the whole buffer (a truncated path answers MAX_PATH), prints
    // the raw address instead.
    if (length == 0 || length >= MAX_PATH) {
      std::snprintf(text, sizeof(text), "%p", address);
      out << text << '\n';
      continue;
    }
    // An HMODULE is the module's load address, so this is the frame's offset: 0x7ff612341a20 in a
    // module at 0x7ff612340000 prints "+0x1a20".
    std::snprintf(
        text, sizeof(text), "+0x%llx",
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(address) -
                                        reinterpret_cast<uintptr_t>(module)));
    out << base::WideToUtf8(std::wstring_view(path, length)) << text << '\n';
  }
}

// Builds the whole report in memory so it goes out as one ERROR message: the reason, one
// "name=value" line per set key, then the frames.
void DumpToLog(const char* what) {
  std::ostringstream text;
  text << what;
  if (g_storage) {
    for (const std::string& value : g_storage->SetValues()) {
      text << "\n" << value;
    }
  }
  text << "\n";
  WriteFrames(base::debug::StackTrace::Capture(), text);
  LOG(ERROR) << text.str();
}

void WriteDump(EXCEPTION_POINTERS* exception, const char* what) {
  // Restores the thread's last-error code after the dump, since the file, dump and log calls below
  // overwrite it.
  logging::LastErrorSaver saver;
  // The crash handler process is used when it answers true; only then is the in-process minidump
  // skipped, and only a failed minidump is logged.
  if (g_out_of_process_dump && g_out_of_process_dump(exception)) return;
  if (!WriteMiniDump(exception)) DumpToLog(what);
}

}  // namespace

CrashKeyStorage::CrashKeyStorage() = default;
CrashKeyStorage::~CrashKeyStorage() {
  // Only the installed storage resets the global, so destroying a local storage, as the tests do,
  // leaves the installed one reachable.
  if (g_storage == this) g_storage = nullptr;
}

base::debug::CrashKey* CrashKeyStorage::AllocateCrashKeyImpl(const char* name,
                                                             size_t size) {
  if (!IsSizeClass(size)) return nullptr;
  return AllocateAnnotation(name, size);
}

base::debug::CrashKey* CrashKeyStorage::AllocateAnnotation(
    std::string_view name, size_t capacity) {
  // Above the 1024-byte buffer the key would overflow its slot, so it is refused with null.
  if (capacity > sizeof(Slot::value)) return nullptr;
  auto slot = std::make_unique<Slot>();
  slot->owned_name = std::string(name);
  // The name pointer stays valid because the Slot never moves: slots_ holds it through a
  // unique_ptr.
  slot->key = base::debug::CrashKey{slot->owned_name.c_str(), capacity};
  AcquireSRWLockExclusive(&lock_);
  // Exclusive: SetValues and WriteSetValues never walk the vector while it grows.
  slots_.push_back(std::move(slot));
  base::debug::CrashKey* key = &slots_.back()->key;
  ReleaseSRWLockExclusive(&lock_);
  return key;
}

void CrashKeyStorage::SetCrashKeyValueImpl(base::debug::CrashKey* key,
                                           std::string_view value) {
  // Keys live in their slot, first member first.
  auto* slot = reinterpret_cast<Slot*>(key);
  // The key's size caps the copy, e.g. 40 bytes into a 32-byte key keeps 32; the size is at most
  // 1024 because AllocateAnnotation refuses more.
  slot->length = std::min(value.size(), key->size);
  std::memcpy(slot->value, value.data(), slot->length);
  slot->set = true;
}

void CrashKeyStorage::ClearCrashKeyValueImpl(base::debug::CrashKey* key) {
  // The slot and its bytes stay; only the flag hides the value from SetValues and WriteSetValues.
  reinterpret_cast<Slot*>(key)->set = false;
}

// Writes a fixed notice instead of the keys; SetValues and WriteSetValues are the ways to read
// them.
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

size_t CrashKeyStorage::WriteSetValues(char* out, size_t capacity) {
  // Try, not wait: the thread reporting a fault may itself hold the exclusive lock in
  // AllocateAnnotation, and waiting would hang it, so 0 bytes is answered.
  if (!TryAcquireSRWLockShared(&lock_)) return 0;
  size_t written = 0;
  for (const auto& slot : slots_) {
    if (!slot->set) continue;
    const size_t name_length = std::strlen(slot->key.name);
    // Name, '=', value, '\n': "num-switches" with "1" takes 12 + 1 + 1 + 1 = 15 bytes.
    const size_t line = name_length + 1 + slot->length + 1;
    // Lines are whole or absent; the first that does not fit ends the text, even when a later,
    // shorter one would fit.
    if (written + line > capacity) break;
    std::memcpy(out + written, slot->key.name, name_length);
    out[written + name_length] = '=';
    std::memcpy(out + written + name_length + 1, slot->value, slot->length);
    out[written + line - 1] = '\n';
    written += line;
  }
  ReleaseSRWLockShared(&lock_);
  return written;
}

CrashKeyStorage* GetCrashKeyStorage() { return g_storage; }

void InitializeCrashKeys() {
  // Runs only once; a second call keeps the first storage.
  if (g_storage) return;
  auto storage = std::make_unique<CrashKeyStorage>();
  g_storage = storage.get();
  // The base library takes ownership, so g_storage is a borrowed pointer that the destructor
  // resets.
  base::debug::SetCrashKeyImplementation(std::move(storage));
}

void CrashKeyStorage::SetSwitches(size_t count,
                                  const std::vector<std::string>& kept) {
  // The keys are made once and never dropped, so that a shorter command
  // line clears the keys of a longer one.
  if (!switch_count_) switch_count_ = AllocateAnnotation("num-switches", 4);
  SetCrashKeyValueImpl(switch_count_, std::to_string(count));
  for (size_t i = 0; i < kept.size(); ++i) {
    // A new key is made only at positions no earlier call reached; existing keys are reused by
    // index.
    if (switch_keys_.size() <= i) {
      char name[32];
      // Names count from 1, so kept[0] becomes "switch-1".
      std::snprintf(name, sizeof(name), "switch-%zu", i + 1);
      switch_keys_.push_back(AllocateAnnotation(name, 64));
    }
    SetCrashKeyValueImpl(switch_keys_[i], kept[i]);
  }
  // Keys beyond this call's arguments keep their slots but are cleared.
  for (size_t i = kept.size(); i < switch_keys_.size(); ++i) {
    ClearCrashKeyValueImpl(switch_keys_[i]);
  }
}

void SetSwitchCrashKeys(const std::vector<std::wstring>& arguments,
                        SwitchFilter skip) {
  CHECK(g_storage);
  std::vector<std::string> kept;
  for (const std::wstring& argument : arguments) {
    std::string text = base::WideToUtf8(argument);
    // A skipped argument still counts in num-switches but gets no key, so numbering closes up:
    // with the second of three skipped, the third becomes "switch-2".
    if (skip && skip(text)) continue;
    kept.push_back(std::move(text));
  }
  g_storage->SetSwitches(arguments.size(), kept);
}

void SetOutOfProcessDump(OutOfProcessDump dump) {
  // Stored without a lock; WriteDump reads it on each report.
  g_out_of_process_dump = dump;
}

LONG WINAPI CrashReportingUnhandledFilter(EXCEPTION_POINTERS* info) {
  WriteDump(info, "Unhandled exception");
  // Reported: end here with the exception's code, before a debugger or a
  // crash dialog (which would keep a crashed updater alive) is tried.
  TerminateProcess(GetCurrentProcess(),
                   info && info->ExceptionRecord
                       ? info->ExceptionRecord->ExceptionCode
                       : EXCEPTION_BREAKPOINT);
  // Reached only if TerminateProcess fails.
  return EXCEPTION_EXECUTE_HANDLER;
}

void SetCrashDumpFolder(const std::wstring& folder) {
  AcquireSRWLockExclusive(&g_folder_lock);
  // Made once and reused; later calls only assign the new folder.
  if (!g_dump_folder) g_dump_folder = new std::wstring();
  *g_dump_folder = folder;
  ReleaseSRWLockExclusive(&g_folder_lock);
}

void DumpProcessWithoutCrashing() {
  // Builds breakpoint-style exception pointers from the caller's own registers, so the dump shows
  // this thread at this point without raising an exception.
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
  // The report is made and the exception goes on to the next handler, so the window-procedure code
  // still decides what happens.
  return EXCEPTION_CONTINUE_SEARCH;
}

void InstallCrashReporting() {
  // Dropping the old pointer makes InitializeCrashKeys build and install a fresh storage on every
  // call, replacing the one the base library held.
  g_storage = nullptr;
  InitializeCrashKeys();
  base::debug::InstallDumpFunction(&DumpProcessWithoutCrashing);
  // A non-null answer means a filter was installed earlier; that is only logged.
  if (base::win::InstallWindowProcExceptionFilter(
          &CrashReportingExceptionFilter)) {
    LOG(ERROR) << "Exception filter already present";
  }
}

}  // namespace updater
