#ifndef BASE_WIN_REGISTRY_H_
#define BASE_WIN_REGISTRY_H_

// Owners of open registry keys and iterators over a key's values and
// subkeys.
//
// Every operation is a thin layer over the Win32 registry functions: it
// answers the Win32 error code (ERROR_SUCCESS on success) and never logs or
// retries. A key remembers the registry-view bits (KEY_WOW64_32KEY,
// KEY_WOW64_64KEY) it was opened with; operations that open subkeys pass
// them on. A predefined root (HKEY_LOCAL_MACHINE and the like) may be held
// but is never closed. Objects belong to one thread at a time.

#include <windows.h>

#include <string>
#include <vector>

namespace base::win {

// The registry-view bits of an access mask.
inline constexpr REGSAM kRegistryViewMask = KEY_WOW64_32KEY | KEY_WOW64_64KEY;

// `RegistryKey::CountValues`: the number of values, or the error of the
// query when `has_count` is false.
struct RegistryValueCount {
  bool has_count = false;
  DWORD count = 0;
  LONG error = ERROR_SUCCESS;
};

class RegistryKey {
 public:
  RegistryKey() = default;
  // Creates the key when `access` asks to write (KEY_SET_VALUE,
  // KEY_CREATE_SUB_KEY or KEY_CREATE_LINK), else opens it. Reports no
  // error: test `Valid()`. With a null `root` nothing is opened, but the
  // view bits of `access` are kept for a later `Create` or `Open`.
  RegistryKey(HKEY root, const wchar_t* subkey, REGSAM access);
  RegistryKey(RegistryKey&& other) noexcept;
  RegistryKey& operator=(RegistryKey&& other) noexcept;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey();

  // Create, CreateReportingDisposition, Open and OpenSubkey keep the key
  // held before when they fail; on success they replace (and close) it.
  LONG Create(HKEY root, const wchar_t* subkey, REGSAM access);
  // `disposition` receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY.
  LONG CreateReportingDisposition(HKEY root, const wchar_t* subkey,
                                  DWORD* disposition, REGSAM access);
  LONG Open(HKEY root, const wchar_t* subkey, REGSAM access);
  // Opens `subkey` of the held key in its place. The view bits of `access`
  // must be those of the held key (a mismatch stops the process).
  // ERROR_INVALID_HANDLE without a key.
  LONG OpenSubkey(const wchar_t* subkey, REGSAM access);

  void Close();

  bool Valid() const { return key_ != nullptr; }
  HKEY Handle() const { return key_; }
  REGSAM wow64_access() const { return wow64_access_; }

  bool HasValue(const wchar_t* name) const;
  RegistryValueCount CountValues() const;

  // A REG_DWORD or 4-byte REG_BINARY value; ERROR_CANTREAD for any other
  // type or size. `out` is written only on success.
  LONG ReadValueDW(const wchar_t* name, DWORD* out) const;
  // RegQueryValueExW as it is; any pointer may be null.
  LONG ReadValueRaw(const wchar_t* name, void* data, DWORD* size,
                    DWORD* type) const;
  // A REG_SZ, or a REG_EXPAND_SZ with its environment variables expanded,
  // of at most 1024 characters (ERROR_MORE_DATA beyond); ERROR_CANTREAD for
  // other types. `out` is written only on success.
  LONG ReadValue(const wchar_t* name, std::wstring* out) const;

  LONG WriteValueDW(const wchar_t* name, DWORD value);
  LONG WriteValueRaw(const wchar_t* name, const void* data, DWORD size,
                     DWORD type);
  // A REG_SZ, its terminating NUL included.
  LONG WriteValue(const wchar_t* name, const wchar_t* value);

  LONG DeleteValue(const wchar_t* name);
  // Deletes `subkey` of the held key; with `recursive`, with everything
  // below it. A symbolic-link key is deleted itself, never its target.
  // ERROR_INVALID_HANDLE without a key; ERROR_FILE_NOT_FOUND for a missing
  // subkey.
  LONG DeleteKey(const wchar_t* subkey, bool recursive);

 private:
  HKEY key_ = nullptr;
  REGSAM wow64_access_ = 0;
};

// Walks the values of a key from the highest index down to 0. A read that
// fails leaves the iterator valid with an empty entry at that position.
class RegistryValueIterator {
 public:
  RegistryValueIterator(HKEY root, const wchar_t* subkey);
  RegistryValueIterator(HKEY root, const wchar_t* subkey, REGSAM wow64_access);
  RegistryValueIterator(const RegistryValueIterator&) = delete;
  RegistryValueIterator& operator=(const RegistryValueIterator&) = delete;
  ~RegistryValueIterator();

  bool Valid() const { return key_ != nullptr && index_ != -1; }
  void Advance();

  const wchar_t* Name() const { return name_.c_str(); }
  // The data as wide characters, always NUL-terminated after a read.
  const wchar_t* Value() const { return value_.data(); }
  DWORD ValueSize() const { return value_size_; }
  DWORD Type() const { return type_; }

 private:
  void Init(HKEY root, const wchar_t* subkey, REGSAM wow64_access);
  void LoadCurrent();

  HKEY key_ = nullptr;
  int index_ = -1;
  std::wstring name_;
  size_t name_capacity_ = MAX_PATH;
  std::vector<wchar_t> value_;
  DWORD value_size_ = 0;
  DWORD type_ = REG_NONE;
};

// Walks the subkeys of a key from the highest index down to 0. A subkey
// whose name does not fit 260 characters shows an empty name.
class RegistryKeyIterator {
 public:
  RegistryKeyIterator(HKEY root, const wchar_t* subkey, REGSAM wow64_access);
  RegistryKeyIterator(const RegistryKeyIterator&) = delete;
  RegistryKeyIterator& operator=(const RegistryKeyIterator&) = delete;
  ~RegistryKeyIterator();

  bool Valid() const { return key_ != nullptr && index_ != -1; }
  void Advance();
  const wchar_t* Name() const { return name_; }

 private:
  void Read();

  HKEY key_ = nullptr;
  int index_ = -1;
  wchar_t name_[MAX_PATH];
};

}  // namespace base::win

#endif  // BASE_WIN_REGISTRY_H_
