/*
 * Wraps the Win32 registry API in RegistryKey, which owns one open HKEY together with the view
 * bits it was opened with, and in two iterators that walk a key's values or subkeys by descending
 * index. Create, Open and OpenSubkey obtain the new handle first and only then close the old one,
 * so a failure leaves the object as it was. Deletion goes through the helpers below: keys are
 * opened with REG_OPTION_OPEN_LINK, symbolic links are removed through NtDeleteKey looked up once
 * in ntdll, and recursive deletes walk the tree depth-first. The held handle is released only
 * through CloseIfClosable, which leaves predefined roots open.
 */
#include "base/win/registry.h"

#include <cwchar>
#include <utility>

#include "base/check.h"
#include "base/check_op.h"

namespace base::win {
namespace {

// Any of these bits in the constructor's access mask makes it create the key rather than open it.
constexpr REGSAM kWriteAccess =
    KEY_SET_VALUE | KEY_CREATE_SUB_KEY | KEY_CREATE_LINK;
// Characters in ReadValue's buffers, 2048 bytes; a stored value larger than that makes
// RegQueryValueExW answer ERROR_MORE_DATA.
constexpr DWORD kReadValueChars = 1024;
// Size the value iterator grows its name buffer to when a name does not fit: the registry's
// 16383-character limit on value names plus a terminator.
constexpr DWORD kLongestValueName = 16384;
// Child-name buffer of DeleteKeyTree: room for a 255-character key name, the registry's limit, and
// its terminator.
constexpr DWORD kKeyTreeNameChars = 256;

// Predefined roots are negative as 64-bit numbers and must stay open.
bool IsClosable(HKEY key) { return reinterpret_cast<intptr_t>(key) > 0; }

void CloseIfClosable(HKEY key) {
  if (IsClosable(key)) ::RegCloseKey(key);
}

// Creates or opens root\subkey as a persistent key with default security; disposition tells which
// of the two happened.
LONG CreateKey(HKEY root, const wchar_t* subkey, REGSAM access, HKEY* key,
               DWORD* disposition) {
  return ::RegCreateKeyExW(root, subkey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                           access, nullptr, key, disposition);
}

using NtDeleteKeyFunction = LONG(WINAPI*)(HANDLE);
using RtlNtStatusToDosErrorFunction = ULONG(WINAPI*)(LONG);

struct NtFunctions {
  NtDeleteKeyFunction delete_key = nullptr;
  RtlNtStatusToDosErrorFunction status_to_error = nullptr;
};

// Looks up both ntdll entry points once, on first use, under C++'s thread-safe initialization of
// function-local statics; an entry that cannot be found stays null, and callers check before
// calling it.
const NtFunctions& GetNtFunctions() {
  static const NtFunctions functions = [] {
    NtFunctions f;
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (!ntdll) return f;
    f.delete_key = reinterpret_cast<NtDeleteKeyFunction>(
        reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtDeleteKey")));
    f.status_to_error =
        reinterpret_cast<RtlNtStatusToDosErrorFunction>(reinterpret_cast<void*>(
            ::GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    return f;
  }();
  return functions;
}

// Deletes `key` itself when it is a symbolic link, and then answers true
// with the result in `*result`. Answers false for an ordinary key. A link
// must be removed with NtDeleteKey on the link itself: deleting by name
// would follow it and delete the target.
bool DeleteIfSymbolicLink(HKEY key, LONG* result) {
  DWORD type = REG_NONE;
  // Only the type is asked for: null data and size pointers make the query report the type without
  // copying data. A link key carries its target in this value as REG_LINK.
  const LONG error = ::RegQueryValueExW(key, L"SymbolicLinkValue", nullptr,
                                        &type, nullptr, nullptr);
  if (error == ERROR_FILE_NOT_FOUND) return false;
  // Any other query failure counts as handled: the error is passed back and nothing is deleted.
  if (error != ERROR_SUCCESS) {
    *result = error;
    return true;
  }
  // A value of that name with another type marks an ordinary key.
  if (type != REG_LINK) return false;
  const NtFunctions& nt = GetNtFunctions();
  if (!nt.delete_key) {
    *result = ERROR_ACCESS_DENIED;
    return true;
  }
  const LONG status = nt.delete_key(key);
  // NtDeleteKey answers an NTSTATUS, zero for success; other statuses become Win32 codes only when
  // RtlNtStatusToDosError was found.
  if (status == 0)
    *result = ERROR_SUCCESS;
  else if (nt.status_to_error)
    *result = static_cast<LONG>(nt.status_to_error(status));
  else
    *result = ERROR_ACCESS_DENIED;
  return true;
}

// Deletes parent\name and everything below it in view. The key is opened with REG_OPTION_OPEN_LINK
// so that a link is seen as itself and deleted without descending into it. The cheap case comes
// first: RegDeleteKeyExW on the key itself succeeds when it has no subkeys.
LONG DeleteKeyTree(HKEY parent, const wchar_t* name, REGSAM view) {
  HKEY key = nullptr;
  LONG result = ::RegOpenKeyExW(
      parent, name, REG_OPTION_OPEN_LINK,
      DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | view, &key);
  // A child that vanished meanwhile is as good as deleted.
  if (result == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (result != ERROR_SUCCESS) return result;

  if (DeleteIfSymbolicLink(key, &result)) {
    ::RegCloseKey(key);
    return result;
  }
  if (::RegDeleteKeyExW(key, L"", view, 0) == ERROR_SUCCESS) {
    ::RegCloseKey(key);
    return ERROR_SUCCESS;
  }
  wchar_t child[kKeyTreeNameChars];
  // Always enumerates index 0, because each successful child delete shifts the remaining children
  // down. The loop ends when enumeration fails, as with ERROR_NO_MORE_ITEMS on an emptied key or a
  // name too long for the buffer, or when a child cannot be deleted.
  for (;;) {
    DWORD length = kKeyTreeNameChars;
    if (::RegEnumKeyExW(key, 0, child, &length, nullptr, nullptr, nullptr,
                        nullptr) != ERROR_SUCCESS) {
      break;
    }
    if (DeleteKeyTree(key, child, view) != ERROR_SUCCESS) break;
  }
  // This final attempt fails, and reports why, when the loop left any child behind.
  result = ::RegDeleteKeyExW(key, L"", view, 0);
  ::RegCloseKey(key);
  return result;
}

}  // namespace

// With a null root the object stays empty and holds only the view bits of access, which
// wow64_access() then reports.
RegistryKey::RegistryKey(HKEY root, const wchar_t* subkey, REGSAM access) {
  if (!root) {
    wow64_access_ = access & kRegistryViewMask;
    return;
  }
  if (access & kWriteAccess)
    Create(root, subkey, access);
  else
    Open(root, subkey, access);
}

// The source is left empty, so its destructor closes nothing.
RegistryKey::RegistryKey(RegistryKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)),
      wow64_access_(std::exchange(other.wow64_access_, 0)) {}

RegistryKey& RegistryKey::operator=(RegistryKey&& other) noexcept {
  // Self-move is skipped because Close would otherwise drop the very handle about to be taken.
  if (this != &other) {
    Close();
    key_ = std::exchange(other.key_, nullptr);
    wow64_access_ = std::exchange(other.wow64_access_, 0);
  }
  return *this;
}

RegistryKey::~RegistryKey() { Close(); }

LONG RegistryKey::Create(HKEY root, const wchar_t* subkey, REGSAM access) {
  DWORD disposition = 0;
  return CreateReportingDisposition(root, subkey, &disposition, access);
}

LONG RegistryKey::CreateReportingDisposition(HKEY root, const wchar_t* subkey,
                                             DWORD* disposition,
                                             REGSAM access) {
  HKEY key = nullptr;
  const LONG result = CreateKey(root, subkey, access, &key, disposition);
  if (result != ERROR_SUCCESS) return result;
  // Closing only after the new handle exists is what keeps the old key on failure.
  Close();
  key_ = key;
  wow64_access_ = access & kRegistryViewMask;
  return ERROR_SUCCESS;
}

LONG RegistryKey::Open(HKEY root, const wchar_t* subkey, REGSAM access) {
  HKEY key = nullptr;
  const LONG result = ::RegOpenKeyExW(root, subkey, 0, access, &key);
  if (result != ERROR_SUCCESS) return result;
  Close();
  key_ = key;
  wow64_access_ = access & kRegistryViewMask;
  return ERROR_SUCCESS;
}

LONG RegistryKey::OpenSubkey(const wchar_t* subkey, REGSAM access) {
  if (!key_) return ERROR_INVALID_HANDLE;
  // A subkey opened in another view than its parent would silently read a
  // different tree.
  CHECK_EQ(access & kRegistryViewMask, wow64_access_);
  HKEY key = nullptr;
  const LONG result = ::RegOpenKeyExW(key_, subkey, 0, access, &key);
  if (result != ERROR_SUCCESS) return result;
  // Close resets the view bits to 0, so they are saved first and put back afterwards.
  const REGSAM view = wow64_access_;
  Close();
  key_ = key;
  wow64_access_ = view;
  return ERROR_SUCCESS;
}

void RegistryKey::Close() {
  if (!key_) return;
  // Predefined roots, which Open hands back for an empty subkey, are forgotten here without being
  // closed.
  CloseIfClosable(key_);
  key_ = nullptr;
  wow64_access_ = 0;
}

bool RegistryKey::HasValue(const wchar_t* name) const {
  // Null type, data and size pointers ask only whether the value exists.
  return ::RegQueryValueExW(key_, name, nullptr, nullptr, nullptr, nullptr) ==
         ERROR_SUCCESS;
}

RegistryValueCount RegistryKey::CountValues() const {
  RegistryValueCount result;
  DWORD count = 0;
  // The eighth out-parameter of RegQueryInfoKeyW receives the number of values, and the default
  // value counts once it is set.
  result.error =
      ::RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr, &count, nullptr, nullptr, nullptr, nullptr);
  if (result.error == ERROR_SUCCESS) {
    result.has_count = true;
    result.count = count;
  }
  return result;
}

LONG RegistryKey::ReadValueDW(const wchar_t* name, DWORD* out) const {
  DWORD value = 0;
  DWORD size = sizeof(value);
  DWORD type = REG_NONE;
  const LONG result = ReadValueRaw(name, &value, &size, &type);
  if (result != ERROR_SUCCESS) return result;
  // A REG_QWORD never gets this far: its 8 bytes overflow the 4-byte buffer, and RegQueryValueExW
  // itself answers ERROR_MORE_DATA. REG_BINARY passes only at exactly 4 bytes.
  if ((type != REG_DWORD && type != REG_BINARY) || size != sizeof(value))
    return ERROR_CANTREAD;
  *out = value;
  return ERROR_SUCCESS;
}

LONG RegistryKey::ReadValueRaw(const wchar_t* name, void* data, DWORD* size,
                               DWORD* type) const {
  return ::RegQueryValueExW(key_, name, nullptr, type, static_cast<BYTE*>(data),
                            size);
}

LONG RegistryKey::ReadValue(const wchar_t* name, std::wstring* out) const {
  // Zero-filled so that text shorter than the buffer is terminated by the tail even when the
  // stored data lacks a NUL.
  wchar_t raw[kReadValueChars] = {};
  DWORD size = sizeof(raw);
  DWORD type = REG_NONE;
  const LONG result = ReadValueRaw(name, raw, &size, &type);
  if (result != ERROR_SUCCESS) return result;

  const wchar_t* text = raw;
  wchar_t expanded[kReadValueChars] = {};
  if (type == REG_EXPAND_SZ) {
    // The stored text need not be terminated; the zeroed tail of a
    // 1024-character buffer may be all that ends it, or nothing does.
    std::wstring source(raw, ::wcsnlen(raw, kReadValueChars));
    const DWORD count =
        ::ExpandEnvironmentStringsW(source.c_str(), expanded, kReadValueChars);
    // ExpandEnvironmentStringsW answers the characters needed including the NUL, or 0 on failure.
    // Example: a 1023-character expansion needs 1024 and fits; a 1024-character one needs 1025 and
    // fails.
    if (count == 0 || count > kReadValueChars) return ERROR_MORE_DATA;
    text = expanded;
  } else if (type != REG_SZ) {
    return ERROR_CANTREAD;
  }
  // wcsnlen stops at the first NUL or after 1024 characters, so a REG_SZ that fills all 2048 bytes
  // without a terminator still yields 1024 characters.
  out->assign(text, ::wcsnlen(text, kReadValueChars));
  return ERROR_SUCCESS;
}

LONG RegistryKey::WriteValueDW(const wchar_t* name, DWORD value) {
  return WriteValueRaw(name, &value, sizeof(value), REG_DWORD);
}

LONG RegistryKey::WriteValueRaw(const wchar_t* name, const void* data,
                                DWORD size, DWORD type) {
  return ::RegSetValueExW(key_, name, 0, type, static_cast<const BYTE*>(data),
                          size);
}

LONG RegistryKey::WriteValue(const wchar_t* name, const wchar_t* value) {
  // Counts the terminator, so an empty value stores 2 bytes.
  const size_t bytes = (::wcslen(value) + 1) * sizeof(wchar_t);
  // The registry refuses values of this size itself; say so rather than
  // storing a silently truncated text.
  if (bytes > MAXDWORD) return ERROR_INVALID_PARAMETER;
  return WriteValueRaw(name, value, static_cast<DWORD>(bytes), REG_SZ);
}

LONG RegistryKey::DeleteValue(const wchar_t* name) {
  return ::RegDeleteValueW(key_, name);
}

LONG RegistryKey::DeleteKey(const wchar_t* subkey, bool recursive) {
  if (!key_) return ERROR_INVALID_HANDLE;
  HKEY key = nullptr;
  // This first open tells a missing subkey apart (ERROR_FILE_NOT_FOUND), since DeleteKeyTree
  // treats a missing key as already deleted; REG_OPTION_OPEN_LINK keeps it from following a link.
  LONG result = ::RegOpenKeyExW(key_, subkey, REG_OPTION_OPEN_LINK,
                                DELETE | KEY_QUERY_VALUE | wow64_access_, &key);
  if (result != ERROR_SUCCESS) return result;
  // In the recursive case the probe handle is closed before the tree walk opens the key again by
  // name.
  if (recursive) {
    ::RegCloseKey(key);
    return DeleteKeyTree(key_, subkey, wow64_access_);
  }
  // A link is removed by DeleteIfSymbolicLink; an ordinary key goes through RegDeleteKeyExW, which
  // fails for a key that still has subkeys.
  if (!DeleteIfSymbolicLink(key, &result))
    result = ::RegDeleteKeyExW(key, L"", wow64_access_, 0);
  ::RegCloseKey(key);
  return result;
}

// RegistryValueIterator -----------------------------------------------------

RegistryValueIterator::RegistryValueIterator(HKEY root, const wchar_t* subkey) {
  Init(root, subkey, 0);
}

RegistryValueIterator::RegistryValueIterator(HKEY root, const wchar_t* subkey,
                                             REGSAM wow64_access) {
  Init(root, subkey, wow64_access);
}

RegistryValueIterator::~RegistryValueIterator() {
  if (key_) ::RegCloseKey(key_);
}

// Opens the key for reading and positions at the last value index. After a failed open or query
// the handle is null, so Valid() is false from the start. Both constructors end here, and
// LoadCurrent then fills the first entry or empties the fields.
void RegistryValueIterator::Init(HKEY root, const wchar_t* subkey,
                                 REGSAM wow64_access) {
  name_.reserve(MAX_PATH);
  // reserve may give more than MAX_PATH, so the name buffer's working size is whatever capacity
  // resulted.
  name_capacity_ = name_.capacity();
  // Value storage starts at 260 characters, 520 bytes.
  value_.assign(MAX_PATH, L'\0');
  if (::RegOpenKeyExW(root, subkey, 0, KEY_READ | wow64_access, &key_) !=
      ERROR_SUCCESS) {
    key_ = nullptr;
  } else {
    DWORD count = 0;
    if (::RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, &count, nullptr, nullptr, nullptr,
                           nullptr) != ERROR_SUCCESS) {
      ::RegCloseKey(key_);
      key_ = nullptr;
    } else {
      // Zero values give -1, the end marker.
      index_ = static_cast<int>(count) - 1;
    }
  }
  LoadCurrent();
}

void RegistryValueIterator::Advance() {
  // At the end the index stays at -1, and LoadCurrent empties the fields.
  if (index_ != -1) --index_;
  LoadCurrent();
}

void RegistryValueIterator::LoadCurrent() {
  if (key_ && index_ != -1) {
    name_.resize(name_capacity_);
    DWORD name_length = static_cast<DWORD>(name_capacity_);
    // Two bytes are held back so a terminator always fits after the data: 520 bytes of storage
    // offer 518.
    value_size_ = static_cast<DWORD>(value_.size() * sizeof(wchar_t) - 2);
    LONG result = ::RegEnumValueW(
        key_, index_, name_.data(), &name_length, nullptr, &type_,
        reinterpret_cast<BYTE*>(value_.data()), &value_size_);
    if (result == ERROR_MORE_DATA) {
      // On ERROR_MORE_DATA, value_size_ holds the bytes needed. Example: 802 bytes need 401
      // characters, the vector grows to 402, and the retry offers 802 bytes.
      const size_t needed = (value_size_ + 1) / 2;
      if (needed >= value_.size()) value_.resize(needed + 1, L'\0');
      value_size_ = static_cast<DWORD>(value_.size() * sizeof(wchar_t) - 2);
      // A name that filled the whole buffer is taken as too long, and the buffer grows to the
      // registry's largest value name.
      if (name_length == name_capacity_) {
        name_capacity_ = kLongestValueName;
        name_.resize(name_capacity_);
      }
      name_length = static_cast<DWORD>(name_capacity_);
      result = ::RegEnumValueW(
          key_, index_, name_.data(), &name_length, nullptr, &type_,
          reinterpret_cast<BYTE*>(value_.data()), &value_size_);
    }
    if (result == ERROR_SUCCESS) {
      // Terminates right after the data, rounding an odd byte count up: 802 bytes put the NUL at
      // character 401.
      value_[(value_size_ + 1) / 2] = L'\0';
      name_.resize(name_length);
      return;
    }
  }
  // A missing key, the end, or a failed read each leave an empty name, an empty value and size 0;
  // value_ always has its MAX_PATH elements, so index 0 exists.
  name_.clear();
  value_[0] = L'\0';
  value_size_ = 0;
}

// RegistryKeyIterator -------------------------------------------------------

RegistryKeyIterator::RegistryKeyIterator(HKEY root, const wchar_t* subkey,
                                         REGSAM wow64_access) {
  // Name() reads empty when construction fails or the key has no subkeys.
  name_[0] = L'\0';
  if (::RegOpenKeyExW(root, subkey, 0, KEY_READ | wow64_access, &key_) !=
      ERROR_SUCCESS) {
    key_ = nullptr;
    return;
  }
  DWORD count = 0;
  if (::RegQueryInfoKeyW(key_, nullptr, nullptr, nullptr, &count, nullptr,
                         nullptr, nullptr, nullptr, nullptr, nullptr,
                         nullptr) != ERROR_SUCCESS) {
    ::RegCloseKey(key_);
    key_ = nullptr;
    return;
  }
  // Zero subkeys give -1, and nothing is read.
  index_ = static_cast<int>(count) - 1;
  if (count != 0) Read();
}

RegistryKeyIterator::~RegistryKeyIterator() {
  if (key_) ::RegCloseKey(key_);
}

void RegistryKeyIterator::Advance() {
  // Past the end, Advance does nothing.
  if (index_ == -1) return;
  --index_;
  if (index_ != -1 && key_)
    Read();
  else
    name_[0] = L'\0';
}

void RegistryKeyIterator::Read() {
  // MAX_PATH characters including the terminator; a longer name fails the enumeration and shows as
  // empty, while iteration goes on.
  DWORD length = MAX_PATH;
  if (::RegEnumKeyExW(key_, index_, name_, &length, nullptr, nullptr, nullptr,
                      nullptr) != ERROR_SUCCESS) {
    name_[0] = L'\0';
  }
}

}  // namespace base::win
