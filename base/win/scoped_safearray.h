#ifndef BASE_WIN_SCOPED_SAFEARRAY_H_
#define BASE_WIN_SCOPED_SAFEARRAY_H_

// Locked access to the elements of a one-dimensional SAFEARRAY.
//
// `MakeSafeArrayLockScope` answers an empty result for a wrong array (null,
// not one-dimensional, another element type, not lockable) and never stops
// the process. While the scope lives the array stays locked; it does not own
// the array. Movable, not copyable.

#include <windows.h>

#include <oleauto.h>

#include <cstddef>
#include <optional>

namespace base::win {

class SafeArrayLockScope {
 public:
  SafeArrayLockScope(SafeArrayLockScope&& other) noexcept;
  SafeArrayLockScope& operator=(SafeArrayLockScope&&) = delete;
  SafeArrayLockScope(const SafeArrayLockScope&) = delete;
  SafeArrayLockScope& operator=(const SafeArrayLockScope&) = delete;
  ~SafeArrayLockScope();

  VARTYPE type() const { return type_; }
  size_t size() const { return count_; }
  // The elements, typed as the caller knows them to be for `type()`.
  template <typename T>
  T* data() const {
    return static_cast<T*>(data_);
  }

 private:
  friend std::optional<SafeArrayLockScope> MakeSafeArrayLockScope(
      SAFEARRAY* array, VARTYPE expected);
  SafeArrayLockScope(SAFEARRAY* array, VARTYPE type, void* data, size_t count);

  SAFEARRAY* array_;
  VARTYPE type_;
  void* data_;
  size_t count_;
};

std::optional<SafeArrayLockScope> MakeSafeArrayLockScope(SAFEARRAY* array,
                                                         VARTYPE expected);

}  // namespace base::win

#endif  // BASE_WIN_SCOPED_SAFEARRAY_H_
