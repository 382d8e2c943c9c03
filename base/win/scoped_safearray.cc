/*
 * Validates and locks a one-dimensional SAFEARRAY in MakeSafeArrayLockScope. It then hands the
 * element pointer and count to a SafeArrayLockScope, whose destructor unlocks the array.
 */
#include "base/win/scoped_safearray.h"

#include <utility>

namespace base::win {

SafeArrayLockScope::SafeArrayLockScope(SAFEARRAY* array, VARTYPE type,
                                       void* data, size_t count)
    : array_(array), type_(type), data_(data), count_(count) {}

SafeArrayLockScope::SafeArrayLockScope(SafeArrayLockScope&& other) noexcept
    : array_(std::exchange(other.array_, nullptr)),
      type_(std::exchange(other.type_, VT_EMPTY)),
      data_(std::exchange(other.data_, nullptr)),
      count_(std::exchange(other.count_, 0)) {}

SafeArrayLockScope::~SafeArrayLockScope() {
  // A moved-from scope has a null array, so each lock is undone only once.
  if (array_) ::SafeArrayUnaccessData(array_);
}

std::optional<SafeArrayLockScope> MakeSafeArrayLockScope(SAFEARRAY* array,
                                                         VARTYPE expected) {
  if (!array || ::SafeArrayGetDim(array) != 1) return std::nullopt;
  VARTYPE type = VT_EMPTY;
  if (FAILED(::SafeArrayGetVartype(array, &type)) || type != expected)
    return std::nullopt;
  void* data = nullptr;
  // Every check that can refuse comes before the lock, so no refusal leaves the array locked.
  if (FAILED(::SafeArrayAccessData(array, &data))) return std::nullopt;
  LONG lower = 0;
  LONG upper = -1;
  if (FAILED(::SafeArrayGetLBound(array, 1, &lower))) lower = 0;
  if (FAILED(::SafeArrayGetUBound(array, 1, &upper))) upper = -1;
  // An empty array has its upper bound below its lower one.
  const LONGLONG count = LONGLONG{upper} - lower + 1;
  return SafeArrayLockScope(array, type, data,
                            count > 0 ? static_cast<size_t>(count) : 0);
}

}  // namespace base::win
