/*
 * Captures return addresses with RtlCaptureStackBackTrace and turns them into text through the
 * debug help library. The library is resolved once into a process-wide SymbolResolver. Building
 * the resolver loads the library's entry points, starts the symbol handler and adds the program's
 * folder to the search path; if any step fails, the resolver stays unavailable and frames are
 * written as bare addresses. Writing holds the resolver's lock across every frame, since the
 * library's functions must not run concurrently.
 */
#include "base/debug/stack_trace.h"

// clang-format off
#include <windows.h>
#include <dbghelp.h>
// clang-format on

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>

#include "base/debug/symbol_handler_win.h"

namespace base::debug {
namespace {

// The debug help library's entry points, resolved once at run time: the
// library is loaded only when a trace is first symbolized.
struct DbgHelp {
  decltype(&::SymSetOptions) SymSetOptions = nullptr;
  decltype(&::SymInitialize) SymInitialize = nullptr;
  decltype(&::SymCleanup) SymCleanup = nullptr;
  decltype(&::SymGetSearchPathW) SymGetSearchPathW = nullptr;
  decltype(&::SymSetSearchPathW) SymSetSearchPathW = nullptr;
  decltype(&::SymFromAddr) SymFromAddr = nullptr;
  decltype(&::SymGetLineFromAddr64) SymGetLineFromAddr64 = nullptr;
  decltype(&::SymGetModuleInfo64) SymGetModuleInfo64 = nullptr;

  // Reuses a copy of the library that is already loaded before loading one. The && chain stops at
  // the first missing entry point, so a false result may leave later slots null; the resolver then
  // never uses the table.
  bool Load() {
    HMODULE module = GetModuleHandleW(L"dbghelp.dll");
    if (!module) module = LoadLibraryW(L"dbghelp.dll");
    if (!module) return false;
    auto get = [module](auto& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
          reinterpret_cast<void*>(GetProcAddress(module, name)));
      return slot != nullptr;
    };
    return get(SymSetOptions, "SymSetOptions") &&
           get(SymInitialize, "SymInitialize") &&
           get(SymCleanup, "SymCleanup") &&
           get(SymGetSearchPathW, "SymGetSearchPathW") &&
           get(SymSetSearchPathW, "SymSetSearchPathW") &&
           get(SymFromAddr, "SymFromAddr") &&
           get(SymGetLineFromAddr64, "SymGetLineFromAddr64") &&
           get(SymGetModuleInfo64, "SymGetModuleInfo64");
  }
};

bool g_symbol_handler_initialized = false;

class SymbolResolver {
 public:
  static SymbolResolver& Get() {
    // Built on first use, thread-safely as a function-local static, and never deleted, so no
    // destructor runs at process exit.
    static SymbolResolver* resolver = new SymbolResolver();
    return *resolver;
  }

  bool available() const { return available_; }
  SRWLOCK* lock() { return &lock_; }
  const DbgHelp& dbghelp() const { return dbghelp_; }

 private:
  // Initialize runs only when every entry point resolved.
  SymbolResolver() { available_ = dbghelp_.Load() && Initialize(); }

  bool TryInitialize() {
    return StartSymbolHandler(GetCurrentProcess(), dbghelp_.SymInitialize);
  }

  bool Initialize() {
    const HANDLE process = GetCurrentProcess();
    if (g_symbol_handler_initialized) dbghelp_.SymCleanup(process);
    g_symbol_handler_initialized = true;
    // Deferred loads fetch a module's symbols when they are first looked up; the other two options
    // ask for undecorated names and line numbers.
    dbghelp_.SymSetOptions(SYMOPT_DEFERRED_LOADS | SYMOPT_UNDNAME |
                           SYMOPT_LOAD_LINES);
    bool ok = TryInitialize();
    // After an invalid-parameter failure, the process's handler state is cleaned up and start-up
    // is tried once more.
    if (!ok && GetLastSymbolizationError() == ERROR_INVALID_PARAMETER) {
      dbghelp_.SymCleanup(process);
      ok = TryInitialize();
    }
    if (!ok) return false;
    wchar_t search_path[1024];
    if (!dbghelp_.SymGetSearchPathW(process, search_path, 1024)) {
      SetLastSymbolizationError(GetLastError());
      return false;
    }
    wchar_t program[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::wstring folder(program, length);
    // Cuts at the last backslash to keep the executable's folder: for C:\a\b.exe the folder is
    // C:\a. With no backslash, find_last_of gives npos and min keeps the whole string.
    folder.resize(std::min(folder.size(), folder.find_last_of(L'\\')));
    const std::wstring path = std::wstring(search_path) + L";" + folder;
    const bool set = dbghelp_.SymSetSearchPathW(process, path.c_str());
    // Success records 0 as the last error.
    SetLastSymbolizationError(set ? 0 : GetLastError());
    return set;
  }

  DbgHelp dbghelp_;
  bool available_ = false;
  SRWLOCK lock_ = SRWLOCK_INIT;
};

void WriteFrame(const DbgHelp* dbghelp, const void* address,
                std::ostream& out) {
  const DWORD64 pc = reinterpret_cast<DWORD64>(address);
  const HANDLE process = GetCurrentProcess();
  // SYMBOL_INFO ends in a one-character name array. The 256 extra bytes hold the name, and
  // MaxNameLen 255 leaves room for its NUL.
  alignas(SYMBOL_INFO) char buffer[sizeof(SYMBOL_INFO) + 256] = {};
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(buffer);
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = 255;
  DWORD64 symbol_offset = 0;
  IMAGEHLP_LINE64 line = {};
  line.SizeOfStruct = sizeof(line);
  DWORD line_offset = 0;
  IMAGEHLP_MODULE64 module = {};
  module.SizeOfStruct = sizeof(module);
  bool have_symbol = false, have_line = false, have_module = false;
  // Without a resolver every flag stays false, and the frame is written as "(No symbol)
  // [address]".
  if (dbghelp) {
    have_symbol = dbghelp->SymFromAddr(process, pc, &symbol_offset, symbol);
    have_line = dbghelp->SymGetLineFromAddr64(process, pc, &line_offset, &line);
    have_module = dbghelp->SymGetModuleInfo64(process, pc, &module);
  }
  char text[64];
  out << '\t';
  if (have_module) out << module.ModuleName << '!';
  if (have_symbol) {
    std::snprintf(text, sizeof(text), "[%p+%x]", address,
                  static_cast<unsigned>(symbol_offset));
    out << symbol->Name << ' ' << text;
  } else {
    std::snprintf(text, sizeof(text), "[%p]", address);
    out << "(No symbol) " << text;
  }
  if (have_line) {
    std::snprintf(text, sizeof(text), "%lu", line.LineNumber);
    out << " (" << line.FileName << ':' << text << ')';
  }
  out << '\n';
}

}  // namespace

StackTrace StackTrace::Capture(size_t count) {
  StackTrace trace;
  count = std::min(count, kMaxFrames);
  // Skips no frames and writes at most `count` addresses into the fixed array, returning how many
  // it stored.
  trace.count_ = RtlCaptureStackBackTrace(
      0, static_cast<DWORD>(count), const_cast<void**>(trace.frames_), nullptr);
  return trace;
}

void StackTrace::WriteToStream(std::ostream& out) const {
  SymbolResolver& resolver = SymbolResolver::Get();
  if (!resolver.available()) {
    out << "Symbols not available. Dumping unresolved backtrace:\n";
  }
  AcquireSRWLockExclusive(resolver.lock());
  const DbgHelp* dbghelp = resolver.available() ? &resolver.dbghelp() : nullptr;
  // Stops early once the stream fails.
  for (size_t i = 0; i < count_ && out.good(); ++i) {
    WriteFrame(dbghelp, frames_[i], out);
  }
  ReleaseSRWLockExclusive(resolver.lock());
}

std::string StackTrace::ToText() const {
  std::ostringstream out;
  WriteToStream(out);
  return out.str();
}

}  // namespace base::debug
