#ifndef BASE_CHECK_H_
#define BASE_CHECK_H_

// Checks of invariants: a failed check writes its message and ends the
// process with IMMEDIATE_CRASH(). Input from outside never reaches a check;
// it is answered with an error value instead.
//
//   CHECK(ptr) << "more text";
//   CHECK_EQ(a, b);  (base/check_op.h)
//   NOTREACHED();    (base/notreached.h)
//
// The message goes to standard error until the logging library takes it.

#include <sstream>
#include <string>

#include "base/immediate_crash.h"

namespace logging {

// Collects the text of a failed check; its destructor writes the text and
// ends the process.
class CheckError {
 public:
  CheckError(const char* file, int line, const char* condition);
  CheckError(const CheckError&) = delete;
  CheckError& operator=(const CheckError&) = delete;
  [[noreturn]] ~CheckError();

  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  std::ostringstream stream_;
};

// Lets `condition ? (void)0 : Voidify() & stream` type-check.
struct CheckVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace logging

#define CHECK(condition)               \
  (__builtin_expect(!!(condition), 1)) \
      ? (void)0                        \
      : ::logging::CheckVoidify() &    \
            ::logging::CheckError(__FILE__, __LINE__, #condition).stream()

#if defined(NDEBUG) && !defined(DCHECK_ALWAYS_ON)
#define DCHECK_IS_ON() 0
#else
#define DCHECK_IS_ON() 1
#endif

// DCHECK: checked in debug builds; in release builds the condition is still
// compiled (so it stays valid code) but never evaluated.
#if DCHECK_IS_ON()
#define DCHECK(condition) CHECK(condition)
#else
#define DCHECK(condition)           \
  (true || !(condition))            \
      ? (void)0                     \
      : ::logging::CheckVoidify() & \
            ::logging::CheckError(__FILE__, __LINE__, #condition).stream()
#endif

#endif  // BASE_CHECK_H_
