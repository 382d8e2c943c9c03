/*
 * Unpacks the installer's payloads from its own resources into the work folder.
 * UnpackBinaryResources enumerates each payload type in turn, OnResourceName loads each named
 * resource, and MatchPayloadResourceName records it by role in one PayloadSearch shared across all
 * types. The archive and setup bytes are then written with WritePayloadFile. A cabinet-compressed
 * setup is expanded with ExpandCabinetFile, which loads the system cabinet library once and drives
 * it through callbacks mapped onto Win32 handles, keeping only the cabinet's first file and
 * checking its size. OutputFile owns each output handle and marks the file for deletion when
 * writing or expansion fails, so a failed file vanishes on close.
 */
#include "browser_installer/payload.h"

#include <windows.h>

#include <fdi.h>

#include "browser_installer/work_directory.h"

namespace browser_installer {
namespace {

// WriteFile takes a DWORD length, so payloads are written in pieces of at most 8 MiB; a 20 MiB
// payload goes as 8, 8 and 4 MiB.
constexpr size_t kMaxWritePiece = 8 * 1024 * 1024;

// Types are enumerated in this order, so a role's recorded type is the first of these it appears
// under.
const wchar_t* const kPayloadTypes[] = {L"B7", L"BL", L"BN"};

// Returning FALSE stops the enumeration of the current type only. The locked pointer points into
// the loaded module's image, so it remains usable after the callback returns, which lets
// PayloadSearch keep it.
BOOL CALLBACK OnResourceName(HMODULE module, LPCWSTR type, LPWSTR name,
                             LONG_PTR param) {
  // Integer ids and unreadable resources end this type's enumeration.
  if (IS_INTRESOURCE(name)) return FALSE;
  HRSRC resource = ::FindResourceW(module, name, type);
  if (!resource) return FALSE;
  const DWORD size = ::SizeofResource(module, resource);
  if (size == 0) return FALSE;
  HGLOBAL loaded = ::LoadResource(module, resource);
  if (!loaded) return FALSE;
  const void* data = ::LockResource(loaded);
  if (!data) return FALSE;
  return MatchPayloadResourceName(reinterpret_cast<PayloadSearch*>(param), name,
                                  static_cast<const uint8_t*>(data), size)
             ? TRUE
             : FALSE;
}

// The cabinet library, loaded once and kept until the process ends.
struct CabinetLibrary {
  using CreateFunction = HFDI(DIAMONDAPI*)(PFNALLOC, PFNFREE, PFNOPEN, PFNREAD,
                                           PFNWRITE, PFNCLOSE, PFNSEEK, int,
                                           PERF);
  using CopyFunction = BOOL(DIAMONDAPI*)(HFDI, char*, char*, int, PFNFDINOTIFY,
                                         PFNFDIDECRYPT, void*);
  using DestroyFunction = BOOL(DIAMONDAPI*)(HFDI);

  CreateFunction create = nullptr;
  CopyFunction copy = nullptr;
  DestroyFunction destroy = nullptr;
};

// The first call tries each full path in turn, so the library is never searched for along the
// path. A failed expansion, or one needing more than kMaxPathLength characters, skips the
// candidate. If no candidate loads, a later call tries again. If a module loads but lacks an
// export, every later call returns null without retrying.
const CabinetLibrary* LoadCabinetLibrary() {
  static CabinetLibrary library;
  static HMODULE module = nullptr;
  if (!module) {
    static const wchar_t* const kCandidates[] = {
        L"%WINDIR%\\system32\\cabinet.dll",
        L"%SYSTEMROOT%\\system32\\cabinet.dll",
        L"C:\\Windows\\system32\\cabinet.dll",
    };
    for (const wchar_t* candidate : kCandidates) {
      wchar_t path[kMaxPathLength];
      const DWORD length =
          ::ExpandEnvironmentStringsW(candidate, path, kMaxPathLength);
      if (length == 0 || length > kMaxPathLength) continue;
      module = ::LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
      if (module) break;
    }
    if (!module) return nullptr;
    library.create = reinterpret_cast<CabinetLibrary::CreateFunction>(
        reinterpret_cast<void*>(::GetProcAddress(module, "FDICreate")));
    library.destroy = reinterpret_cast<CabinetLibrary::DestroyFunction>(
        reinterpret_cast<void*>(::GetProcAddress(module, "FDIDestroy")));
    library.copy = reinterpret_cast<CabinetLibrary::CopyFunction>(
        reinterpret_cast<void*>(::GetProcAddress(module, "FDICopy")));
  }
  if (!library.create || !library.destroy || !library.copy) return nullptr;
  return &library;
}

void* DIAMONDAPI CabinetAlloc(ULONG size) {
  return ::HeapAlloc(::GetProcessHeap(), 0, size);
}

void DIAMONDAPI CabinetFree(void* memory) {
  ::HeapFree(::GetProcessHeap(), 0, memory);
}

// The library passes names in the UTF-8 that ExpandCabinetFile encoded them in. flags uses the C
// runtime's open values: low bits 1 mean write, 2 mean read-write, and 0x100 means create. A
// failed CreateFileW yields INVALID_HANDLE_VALUE, which as INT_PTR is the -1 the library treats as
// failure.
INT_PTR DIAMONDAPI CabinetOpen(char* name, int flags, int /*mode*/) {
  wchar_t path[kMaxPathLength];
  if (!::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, path,
                             kMaxPathLength)) {
    return -1;
  }
  DWORD access = GENERIC_READ;
  if ((flags & 3) == 1) access = GENERIC_WRITE;
  if ((flags & 3) == 2) access = GENERIC_READ | GENERIC_WRITE;
  const DWORD disposition = (flags & 0x100) ? CREATE_ALWAYS : OPEN_EXISTING;
  HANDLE file =
      ::CreateFileW(path, access, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                    disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  return reinterpret_cast<INT_PTR>(file);
}

// Failure is reported as -1 cast to UINT; a read at the end of the file returns 0.
UINT DIAMONDAPI CabinetRead(INT_PTR file, void* buffer, UINT size) {
  DWORD read = 0;
  if (!::ReadFile(reinterpret_cast<HANDLE>(file), buffer, size, &read,
                  nullptr)) {
    return static_cast<UINT>(-1);
  }
  return read;
}

UINT DIAMONDAPI CabinetWrite(INT_PTR file, void* buffer, UINT size) {
  DWORD written = 0;
  if (!::WriteFile(reinterpret_cast<HANDLE>(file), buffer, size, &written,
                   nullptr)) {
    return static_cast<UINT>(-1);
  }
  return written;
}

int DIAMONDAPI CabinetClose(INT_PTR file) {
  return ::CloseHandle(reinterpret_cast<HANDLE>(file)) ? 0 : -1;
}

// The C runtime's origins 0, 1 and 2 equal FILE_BEGIN, FILE_CURRENT and FILE_END, so origin passes
// straight through. A failed seek returns INVALID_SET_FILE_POINTER, which becomes -1 as a long.
long DIAMONDAPI CabinetSeek(INT_PTR file, long distance, int origin) {
  return static_cast<long>(::SetFilePointer(reinterpret_cast<HANDLE>(file),
                                            distance, nullptr, origin));
}

struct ExpansionContext {
  const wchar_t* destination = nullptr;
  // Owns the destination for flushing and deletion marking. The library writes through a duplicate
  // handle that is closed in fdintCLOSE_FILE_INFO, so that close leaves this handle open.
  OutputFile output;
  // The size the copy notification announced for the first file.
  LONG announced_size = 0;
  // Set once the first file was closed: later files are skipped.
  bool first_file_closed = false;
  bool succeeded = false;
};

// The cabinet stores a local DOS date and time, which is converted to UTC before it becomes the
// creation time. Only the read-only, hidden, system and archive bits are kept, and an empty set
// becomes FILE_ATTRIBUTE_NORMAL.
void ApplyCabinetFileInfo(HANDLE file, const FDINOTIFICATION* info) {
  FILETIME local_time;
  FILETIME creation_time;
  if (::DosDateTimeToFileTime(info->date, info->time, &local_time) &&
      ::LocalFileTimeToFileTime(&local_time, &creation_time)) {
    ::SetFileTime(file, &creation_time, nullptr, nullptr);
  }
  FILE_BASIC_INFO basic = {};
  basic.FileAttributes =
      info->attribs & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                       FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
  if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  ::SetFileInformationByHandle(file, FileBasicInfo, &basic, sizeof(basic));
}

// For fdintCOPY_FILE, 0 skips the file, -1 aborts and any other value is the handle to write into.
// Returning -1 after the first file is closed aborts the copy on purpose; ExpandCabinetFile
// accepts that abort. Every notification not listed here aborts the copy.
INT_PTR DIAMONDAPI OnCabinetNotification(FDINOTIFICATIONTYPE type,
                                         PFDINOTIFICATION info) {
  auto* context = static_cast<ExpansionContext*>(info->pv);
  switch (type) {
    case fdintCABINET_INFO:
    case fdintENUMERATE:
      return 0;
    case fdintCOPY_FILE: {
      // Some cabinet libraries go on after the first file's -1: skip what
      // follows, so that only the first file is ever written.
      if (context->first_file_closed) return 0;
      if (!context->output.Open(context->destination)) return -1;
      // cb is the file's uncompressed size as recorded in the cabinet.
      context->announced_size = info->cb;
      HANDLE duplicate = context->output.Duplicate();
      return duplicate == INVALID_HANDLE_VALUE
                 ? -1
                 : reinterpret_cast<INT_PTR>(duplicate);
    }
    case fdintCLOSE_FILE_INFO: {
      HANDLE file = reinterpret_cast<HANDLE>(info->hf);
      ApplyCabinetFileInfo(file, info);
      // A damaged cabinet can still end in this notification with a short
      // file: only the whole announced size counts.
      LARGE_INTEGER size = {};
      // A file announced at 4096 bytes that ends at 4000 bytes leaves succeeded false, even though
      // the notification arrived.
      const bool whole = ::GetFileSizeEx(file, &size) &&
                         size.QuadPart == context->announced_size;
      ::CloseHandle(file);
      context->first_file_closed = true;
      context->succeeded = whole;
      return -1;
    }
    default:
      return -1;
  }
}

}  // namespace

// CREATE_ALWAYS truncates any existing file. DELETE access is what lets MarkForDeletion set the
// disposition through this handle.
bool OutputFile::Open(const wchar_t* path) {
  Close();
  if (!SafeStrCopy(path_, kMaxPathLength, path)) {
    ::SetLastError(ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  handle_ = ::CreateFileW(
      path_, GENERIC_WRITE | DELETE, FILE_SHARE_DELETE, nullptr, CREATE_ALWAYS,
      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  return is_open();
}

// With the disposition set, the file is removed once the last handle to it is closed, including
// any duplicate still open.
bool OutputFile::MarkForDeletion() {
  if (!is_open()) return false;
  FILE_DISPOSITION_INFO info = {};
  info.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(handle_, FileDispositionInfo, &info,
                                      sizeof(info)) != FALSE;
}

HANDLE OutputFile::Duplicate() const {
  HANDLE duplicate = INVALID_HANDLE_VALUE;
  if (!is_open() ||
      !::DuplicateHandle(::GetCurrentProcess(), handle_, ::GetCurrentProcess(),
                         &duplicate, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return INVALID_HANDLE_VALUE;
  }
  return duplicate;
}

void OutputFile::Close() {
  if (!is_open()) return;
  ::CloseHandle(handle_);
  handle_ = INVALID_HANDLE_VALUE;
}

// A short write counts as failure. WriteFile may then leave ERROR_SUCCESS, so ERROR_WRITE_FAULT is
// used instead. The error is saved before MarkForDeletion and Close, which could overwrite it, and
// restored after. A size of 0 creates an empty file.
bool WritePayloadFile(const uint8_t* data, size_t size, const wchar_t* path) {
  OutputFile file;
  if (!file.Open(path)) return false;
  while (size > 0) {
    const DWORD piece =
        static_cast<DWORD>(size < kMaxWritePiece ? size : kMaxWritePiece);
    DWORD written = 0;
    if (!::WriteFile(file.handle(), data, piece, &written, nullptr) ||
        written != piece) {
      const DWORD error = ::GetLastError() == ERROR_SUCCESS ? ERROR_WRITE_FAULT
                                                            : ::GetLastError();
      file.MarkForDeletion();
      file.Close();
      ::SetLastError(error);
      return false;
    }
    data += piece;
    size -= piece;
  }
  file.Close();
  return true;
}

bool ExpandCabinetFile(const wchar_t* cabinet_path,
                       const wchar_t* destination_path) {
  const CabinetLibrary* library = LoadCabinetLibrary();
  if (!library) return false;

  // The path is split after its last backslash: "C:\w\setup.cab" gives the folder "C:\w\",
  // backslash kept, and the name "setup.cab". A path with no backslash is refused.
  const wchar_t* name = FindAfterLastBackslash(cabinet_path);
  if (!name) return false;
  wchar_t folder[kMaxPathLength];
  if (!SafeStrCopy(folder, kMaxPathLength, cabinet_path)) return false;
  folder[name - cabinet_path] = L'\0';
  char folder_utf8[CB_MAX_CAB_PATH];
  char name_utf8[CB_MAX_CABINET_NAME];
  // Both parts are encoded as UTF-8, matching how CabinetOpen decodes them. A part that does not
  // fit the library's maximum buffer fails the conversion and the expansion.
  if (!::WideCharToMultiByte(CP_UTF8, 0, folder, -1, folder_utf8,
                             sizeof(folder_utf8), nullptr, nullptr) ||
      !::WideCharToMultiByte(CP_UTF8, 0, name, -1, name_utf8, sizeof(name_utf8),
                             nullptr, nullptr)) {
    return false;
  }

  ERF error = {};
  HFDI context_handle = library->create(CabinetAlloc, CabinetFree, CabinetOpen,
                                        CabinetRead, CabinetWrite, CabinetClose,
                                        CabinetSeek, cpuUNKNOWN, &error);
  if (!context_handle) return false;
  ExpansionContext context;
  context.destination = destination_path;
  // The library joins the folder and name and opens the cabinet through CabinetOpen; the context
  // reaches OnCabinetNotification as info->pv.
  const BOOL copied = library->copy(context_handle, name_utf8, folder_utf8, 0,
                                    OnCabinetNotification, nullptr, &context);
  library->destroy(context_handle);

  // The copy ends in our own abort after the first file; any other error
  // means the cabinet was damaged, whatever the notifications said.
  bool succeeded =
      context.succeeded && (copied || error.erfOper == FDIERROR_USER_ABORT);
  if (succeeded) {
    // Only the handle held by context.output needs flushing; the library's duplicate was already
    // closed.
    succeeded = ::FlushFileBuffers(context.output.handle()) != FALSE;
  }
  // If no file was ever opened, marking fails and Close does nothing, so a failure before
  // fdintCOPY_FILE leaves no output.
  if (!succeeded) context.output.MarkForDeletion();
  context.output.Close();
  return succeeded;
}

// The search is reset only in its error flag between types, so names found under an earlier type
// still count. A role found twice across types is therefore an error. An enumeration error gives
// 112 if no archive type is recorded yet, else 115.
int UnpackBinaryResources(HMODULE module, const wchar_t* work_folder,
                          UnpackedPayloads* payloads) {
  PayloadSearch search;
  for (const wchar_t* type : kPayloadTypes) {
    search.error = false;
    ::EnumResourceNamesW(module, type, OnResourceName,
                         reinterpret_cast<LONG_PTR>(&search));
    if (search.error) return search.archive_type[0] == L'\0' ? 112 : 115;
    // Example: an archive under "B7" and a setup under "BL" give archive_type "B7" and setup_type
    // "BL". The capacity of 3 fits two characters and the terminator.
    if (search.archive_type[0] == L'\0' && search.archive_size != 0)
      SafeStrCopy(search.archive_type, 3, type);
    if (search.setup_type[0] == L'\0' && search.setup_size != 0)
      SafeStrCopy(search.setup_type, 3, type);
  }
  if (search.archive_size == 0) return 112;
  if (search.setup_size == 0) return 115;
  SafeStrCopy(payloads->archive_type, 3, search.archive_type);

  wchar_t path[kMaxPathLength];
  if (!SafeStrCopy(path, kMaxPathLength, work_folder) ||
      !SafeStrCat(path, kMaxPathLength, search.archive_name)) {
    return 108;
  }
  if (!WritePayloadFile(search.archive_data, search.archive_size, path))
    return 112;
  SafeStrCopy(payloads->archive_path, kMaxPathLength, path);

  // A "BN" setup is written straight to "setup.exe". A "BL" setup is written under its resource
  // name and then expanded. A setup under "B7" is written under its name as is.
  const bool is_cabinet = StrEqualsIgnoreAsciiCase(search.setup_type, L"BL");
  const bool is_plain = StrEqualsIgnoreAsciiCase(search.setup_type, L"BN");
  if (!SafeStrCopy(path, kMaxPathLength, work_folder) ||
      !SafeStrCat(path, kMaxPathLength,
                  is_plain ? L"setup.exe" : search.setup_name)) {
    return 108;
  }
  if (!WritePayloadFile(search.setup_data, search.setup_size, path)) return 116;
  SafeStrCopy(payloads->setup_path, kMaxPathLength, path);
  if (!is_cabinet) return 0;

  wchar_t destination[kMaxPathLength];
  if (!SafeStrCopy(destination, kMaxPathLength, work_folder) ||
      !SafeStrCat(destination, kMaxPathLength, L"setup.exe")) {
    return 108;
  }
  const bool expanded = ExpandCabinetFile(path, destination);
  // The cabinet file is deleted whether or not the expansion succeeded.
  DeleteFileWithRetry(path);
  SafeStrCopy(payloads->setup_path, kMaxPathLength, destination);
  return expanded ? 0 : 115;
}

// The role is chosen by a name prefix compared without regard to ASCII case. Any other name, a
// second name for a role, or a name longer than kMaxPathLength sets the error and stops the type's
// enumeration.
bool MatchPayloadResourceName(PayloadSearch* search, const wchar_t* name,
                              const uint8_t* data, DWORD size) {
  wchar_t* role_name = nullptr;
  const uint8_t** role_data = nullptr;
  DWORD* role_size = nullptr;
  if (StrStartsWithIgnoreAsciiCase(name, L"quiren")) {
    role_name = search->archive_name;
    role_data = &search->archive_data;
    role_size = &search->archive_size;
  } else if (StrStartsWithIgnoreAsciiCase(name, L"setup")) {
    role_name = search->setup_name;
    role_data = &search->setup_data;
    role_size = &search->setup_size;
  } else {
    search->error = true;
    return false;
  }
  // A non-empty name means the role was already filled, possibly under an earlier type, since the
  // search is shared across types.
  if (role_name[0] != L'\0' || !SafeStrCopy(role_name, kMaxPathLength, name)) {
    search->error = true;
    return false;
  }
  *role_data = data;
  *role_size = size;
  return true;
}

}  // namespace browser_installer
