#ifndef BASE_CHECK_H_
#define BASE_CHECK_H_

// Checks of invariants. A failed check writes its message as a FATAL log
// line (base/logging.h), sets the crash key "LOG_FATAL" and ends the process
// with IMMEDIATE_CRASH(); nothing unwinds. Input from outside never reaches
// a check: it is answered with an error value instead.
//
//   CHECK(ptr) << "more text";
//   CHECK_EQ(a, b);               (base/check_op.h)
//   NOTREACHED();                 (base/notreached.h)
//   PCHECK(SetEvent(event));      appends the last Windows error's text
//
// Report-only forms write an ERROR line, request a dump of the process
// (at most one per call site in 30 days) and go on:
//   DUMP_WILL_BE_CHECK(condition);
//   CHECK(condition, milestone);  fatal only below milestone 150
//   DUMP_WILL_BE_NOTREACHED();    (base/notreached.h)
//
// DCHECK forms are checked in debug builds; in release builds the condition
// is still compiled but never evaluated.

#include <ostream>
#include <utility>

#include "base/location.h"

namespace logging {

class LogMessage;

// The message of a failed check under construction. The caller streams text
// into it; destroying it emits the message, and ends the process when the
// message is FATAL.
class CheckError {
 public:
  // "Check failed: <condition>. "; FATAL when milestone < 150 (also -1).
  static CheckError CheckFailedWithMilestone(const char* condition,
                                             int milestone,
                                             const base::Location& location);
  // As above with the text from FormatCheckOpMessage, which is freed here.
  static CheckError CheckOpFailedWithMilestone(char* built_text, int milestone,
                                               const base::Location& location);
  // A report at ERROR with a throttled dump.
  static CheckError DumpWillBeCheckFailed(const char* condition,
                                          const base::Location& location);
  // "Check failed: false. "; FATAL when milestone < 150.
  static CheckError NotReachedWithMilestone(int milestone,
                                            const base::Location& location);
  // "NOTREACHED hit. " at ERROR with a throttled dump.
  static CheckError NotReachedHit(const base::Location& location);
  // FATAL; the last Windows error's text follows the caller's text.
  static CheckError PCheckFailed(const base::Location& location);

  CheckError(const CheckError&) = delete;
  CheckError& operator=(const CheckError&) = delete;
  ~CheckError();

  std::ostream& Stream();
  // Emits, then stops the process whatever the severity.
  [[noreturn]] void DestroyAndTrap();

 protected:
  explicit CheckError(LogMessage* message) : message_(message) {}
  CheckError(CheckError&& other) noexcept;

  LogMessage* message_;
};

// A check error whose destruction never returns: what CHECK, the comparison
// checks, PCHECK and NOTREACHED build, so that code after them is known to
// be unreachable.
class NoreturnCheckError : public CheckError {
 public:
  // Takes over a FATAL message.
  explicit NoreturnCheckError(CheckError&& error)
      : CheckError(std::move(error)) {}
  [[noreturn]] ~NoreturnCheckError();
};

// Lets `condition ? (void)0 : Voidify() & stream` type-check.
struct CheckVoidify {
  void operator&(std::ostream&) {}
};

}  // namespace logging

#define NORV_CHECK_MILESTONE(condition, milestone)           \
  (__builtin_expect(!!(condition), 1))                       \
      ? (void)0                                              \
      : ::logging::CheckVoidify() &                          \
            ::logging::CheckError::CheckFailedWithMilestone( \
                #condition, (milestone), FROM_HERE)          \
                .Stream()

#define NORV_CHECK_FATAL(condition)                              \
  (__builtin_expect(!!(condition), 1))                           \
      ? (void)0                                                  \
      : ::logging::CheckVoidify() &                              \
            ::logging::NoreturnCheckError(                       \
                ::logging::CheckError::CheckFailedWithMilestone( \
                    #condition, -1, FROM_HERE))                  \
                .Stream()

#define NORV_CHECK_PICK(_1, _2, name, ...) name
// CHECK(condition) or CHECK(condition, milestone).
#define CHECK(...)                                                             \
  NORV_CHECK_PICK(__VA_ARGS__, NORV_CHECK_MILESTONE, NORV_CHECK_FATAL, unused) \
  (__VA_ARGS__)

#define PCHECK(condition)                                       \
  (__builtin_expect(!!(condition), 1))                          \
      ? (void)0                                                 \
      : ::logging::CheckVoidify() &                             \
            ::logging::NoreturnCheckError(                      \
                ::logging::CheckError::PCheckFailed(FROM_HERE)) \
                .Stream()

#define DUMP_WILL_BE_CHECK(condition)                                \
  (__builtin_expect(!!(condition), 1))                               \
      ? (void)0                                                      \
      : ::logging::CheckVoidify() &                                  \
            ::logging::CheckError::DumpWillBeCheckFailed(#condition, \
                                                         FROM_HERE)  \
                .Stream()

#if defined(NDEBUG) && !defined(DCHECK_ALWAYS_ON)
#define DCHECK_IS_ON() 0
#else
#define DCHECK_IS_ON() 1
#endif

#if DCHECK_IS_ON()
#define DCHECK(condition) NORV_CHECK_FATAL(condition)
#define DPCHECK(condition) PCHECK(condition)
#else
#define DCHECK(condition)                                                   \
  (true || !(condition))                                                    \
      ? (void)0                                                             \
      : ::logging::CheckVoidify() &                                         \
            ::logging::CheckError::CheckFailedWithMilestone(#condition, -1, \
                                                            FROM_HERE)      \
                .Stream()
#define DPCHECK(condition) DCHECK(condition)
#endif

#endif  // BASE_CHECK_H_
