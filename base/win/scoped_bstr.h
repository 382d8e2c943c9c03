#ifndef BASE_WIN_SCOPED_BSTR_H_
#define BASE_WIN_SCOPED_BSTR_H_

// Owner of one BSTR (or null), freed with SysFreeString exactly once.
// Movable, not copyable. Failing to allocate a string ends the process as
// out of memory; a length that a BSTR cannot carry stops it.

#include <windows.h>

#include <oleauto.h>

#include <cstddef>
#include <string_view>

namespace base::win {

class OwnedBstr {
 public:
  OwnedBstr() = default;
  // A copy of `text` (which may hold NULs).
  explicit OwnedBstr(std::wstring_view text);
  OwnedBstr(OwnedBstr&& other) noexcept;
  OwnedBstr& operator=(OwnedBstr&& other) noexcept;
  OwnedBstr(const OwnedBstr&) = delete;
  OwnedBstr& operator=(const OwnedBstr&) = delete;
  ~OwnedBstr();

  // Replaces the held string with a new one of `bytes` bytes for the
  // caller to fill, and returns it.
  BSTR AllocateBytes(size_t bytes);
  // Frees the held string unless it is `bstr`, and keeps `bstr`.
  void Reset(BSTR bstr = nullptr);
  // Gives the string up without freeing it.
  BSTR TakePointer();
  // For an out-parameter; the holder must be empty.
  BSTR* Receive();

  BSTR Get() const { return bstr_; }
  // Length in characters (0 for null).
  size_t Length() const { return ::SysStringLen(bstr_); }

 private:
  BSTR bstr_ = nullptr;
};

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_BSTR_H_
