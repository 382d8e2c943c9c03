#ifndef BASE_CHECK_OP_H_
#define BASE_CHECK_OP_H_

// Comparison checks that print both values when they fail:
//   CHECK_EQ(a, b), CHECK_NE, CHECK_LT, CHECK_LE, CHECK_GT, CHECK_GE
// and their DCHECK_ forms.

#include "base/check.h"

namespace logging::internal {

template <typename T>
std::string CheckOpValue(const T& v) {
  std::ostringstream out;
  if constexpr (requires { out << v; }) {
    out << v;
  } else {
    out << "<value>";
  }
  return out.str();
}

}  // namespace logging::internal

#define NORV_CHECK_OP(name, op, a, b)                                        \
  if (auto&& norv_check_a = (a), &&norv_check_b = (b);                       \
      __builtin_expect(!!(norv_check_a op norv_check_b), 1))                 \
    ;                                                                        \
  else                                                                       \
    ::logging::CheckError(__FILE__, __LINE__, #a " " #op " " #b).stream()    \
        << "(" << ::logging::internal::CheckOpValue(norv_check_a) << " vs. " \
        << ::logging::internal::CheckOpValue(norv_check_b) << ") "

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
