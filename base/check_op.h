#ifndef BASE_CHECK_OP_H_
#define BASE_CHECK_OP_H_

// Comparison checks that print both values when they fail:
//   CHECK_EQ(a, b), CHECK_NE, CHECK_LT, CHECK_LE, CHECK_GT, CHECK_GE
// and their DCHECK_ forms. A failure reads
//   Check failed: a == b (1 vs. 2).
// Each operand is evaluated once.

#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/check.h"

namespace logging {

// "<expression> (<left> vs. <right>)" as a new text that the caller frees
// with free(); frees both value texts.
char* FormatCheckOpMessage(const char* expression, char* left, char* right);

namespace internal {

// A heap copy of `text` (free() releases it).
char* CopyToAllocatedCString(std::string_view text);
char* Int64ToAllocatedCString(int64_t value);
char* Uint64ValueToAllocatedCString(uint64_t value);
char* PointerToAllocatedCString(const void* value);

// The text of one compared value, as a heap text.
template <typename T>
char* CheckOpValueStr(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return CopyToAllocatedCString(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Int64ToAllocatedCString(static_cast<int64_t>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return Uint64ValueToAllocatedCString(static_cast<uint64_t>(v));
  } else if constexpr (std::is_enum_v<T>) {
    return CheckOpValueStr(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    return PointerToAllocatedCString(static_cast<const void*>(v));
  } else if constexpr (requires(std::ostream & out) { out << v; }) {
    std::ostringstream out;
    out << v;
    return CopyToAllocatedCString(out.str());
  } else {
    return CopyToAllocatedCString("<value>");
  }
}

template <typename A, typename B>
constexpr bool kCompareAsIntegers =
    std::is_integral_v<A>&& std::is_integral_v<B> && !std::is_same_v<A, bool> &&
    !std::is_same_v<B, bool>;

// Each returns null when the comparison holds, else the failure text. Mixed
// signed and unsigned integers compare by value.
#define NORV_DEFINE_CHECK_OP_IMPL(name, op, integer_compare)                \
  template <typename A, typename B>                                         \
  char* Check##name##Impl(const A& a, const B& b, const char* expression) { \
    bool holds;                                                             \
    if constexpr (kCompareAsIntegers<A, B>) {                               \
      holds = integer_compare(a, b);                                        \
    } else {                                                                \
      holds = a op b;                                                       \
    }                                                                       \
    if (__builtin_expect(holds, 1)) return nullptr;                         \
    return FormatCheckOpMessage(expression, CheckOpValueStr(a),             \
                                CheckOpValueStr(b));                        \
  }

NORV_DEFINE_CHECK_OP_IMPL(EQ, ==, std::cmp_equal)
NORV_DEFINE_CHECK_OP_IMPL(NE, !=, std::cmp_not_equal)
NORV_DEFINE_CHECK_OP_IMPL(LT, <, std::cmp_less)
NORV_DEFINE_CHECK_OP_IMPL(LE, <=, std::cmp_less_equal)
NORV_DEFINE_CHECK_OP_IMPL(GT, >, std::cmp_greater)
NORV_DEFINE_CHECK_OP_IMPL(GE, >=, std::cmp_greater_equal)
#undef NORV_DEFINE_CHECK_OP_IMPL

}  // namespace internal
}  // namespace logging

#define NORV_CHECK_OP(name, op, a, b)                                          \
  if (char* norv_check_message =                                               \
          ::logging::internal::Check##name##Impl((a), (b), #a " " #op " " #b)) \
  ::logging::NoreturnCheckError(                                               \
      ::logging::CheckError::CheckOpFailedWithMilestone(norv_check_message,    \
                                                        -1, FROM_HERE))        \
      .Stream()

#define CHECK_EQ(a, b) NORV_CHECK_OP(EQ, ==, a, b)
#define CHECK_NE(a, b) NORV_CHECK_OP(NE, !=, a, b)
#define CHECK_LT(a, b) NORV_CHECK_OP(LT, <, a, b)
#define CHECK_LE(a, b) NORV_CHECK_OP(LE, <=, a, b)
#define CHECK_GT(a, b) NORV_CHECK_OP(GT, >, a, b)
#define CHECK_GE(a, b) NORV_CHECK_OP(GE, >=, a, b)

#if DCHECK_IS_ON()
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#else
#define DCHECK_EQ(a, b) DCHECK((a) == (b))
#define DCHECK_NE(a, b) DCHECK((a) != (b))
#define DCHECK_LT(a, b) DCHECK((a) < (b))
#define DCHECK_LE(a, b) DCHECK((a) <= (b))
#define DCHECK_GT(a, b) DCHECK((a) > (b))
#define DCHECK_GE(a, b) DCHECK((a) >= (b))
#endif

#endif  // BASE_CHECK_OP_H_
