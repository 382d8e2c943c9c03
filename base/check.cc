/*
 * Builds the log messages behind failed checks and decides what follows them. Each CheckError
 * factory heap-allocates a message whose severity comes from the milestone and writes the opening
 * text; the caller streams more, and the CheckError destructor deletes the message and crashes
 * when it was FATAL. Report-only messages, in their own destructor, set crash keys, copy the text
 * onto the stack, request a throttled dump and clear the keys. The comparison helpers pass
 * malloc'd texts along, each freed by the next step.
 */
#include "base/check.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/check_op.h"
#include "base/debug/crash_logging.h"
#include "base/debug/dump_without_crashing.h"
#include "base/immediate_crash.h"
#include "base/logging.h"
#include "base/time/time.h"

namespace logging {
namespace {

using base::debug::CrashKey;
using base::debug::CrashKeySize;

// Report-only checks ask for at most one dump per call site in this span.
constexpr base::TimeDelta kDumpInterval = base::TimeDelta::FromDays(30);

// Milestones below this are fatal: 138 and -1 give FATAL, while 150 gives ERROR.
constexpr int kFirstNonFatalMilestone = 150;

// Allocates the key on first use and caches it in `slot`; later calls return the cached pointer.
CrashKey* LazyKey(std::atomic<CrashKey*>& slot, const char* name,
                  CrashKeySize size) {
  CrashKey* key = slot.load(std::memory_order_acquire);
  if (!key) {
    key = base::debug::AllocateCrashKey(name, size);
    slot.store(key, std::memory_order_release);
  }
  return key;
}

std::atomic<CrashKey*> g_milestone_key{nullptr};
std::atomic<CrashKey*> g_check_key{nullptr};
std::atomic<CrashKey*> g_notreached_key{nullptr};

CrashKey* MilestoneKey() {
  return LazyKey(g_milestone_key, "Logging-FATAL_MILESTONE",
                 CrashKeySize::Size32);
}

LogSeverity SeverityForMilestone(int milestone) {
  return milestone < kFirstNonFatalMilestone ? LOGGING_FATAL : LOGGING_ERROR;
}

// A check's log message: before the line is emitted, a FATAL one records its
// milestone, a report-only one also sets its kind's key and asks for a
// throttled dump.
class CheckingLogMessage : public LogMessage {
 public:
  enum class Kind { kCheck, kNotReached };

  CheckingLogMessage(const base::Location& location, LogSeverity severity,
                     int milestone, Kind kind)
      : LogMessage(location.file_name() ? location.file_name() : "",
                   location.line_number(), severity),
        location_(location),
        milestone_(milestone),
        kind_(kind) {}

  // This body runs before the LogMessage base destructor, so the keys are set while the line is
  // still to be emitted.
  ~CheckingLogMessage() override {
    char milestone_text[16];
    std::snprintf(milestone_text, sizeof(milestone_text), "%d", milestone_);
    // A FATAL message only records its milestone, skipped for -1, and returns; the crash itself
    // comes from CheckError's destructor.
    if (severity() == LOGGING_FATAL) {
      if (milestone_ != -1) {
        base::debug::SetCrashKey(MilestoneKey(), milestone_text);
      }
      return;
    }
    const std::string crash_text = CrashText();
    CrashKey* kind_key =
        kind_ == Kind::kCheck
            ? LazyKey(g_check_key, "Logging-DUMP_WILL_BE_CHECK_MESSAGE",
                      CrashKeySize::Size1024)
            : LazyKey(g_notreached_key, "Logging-NOTREACHED_MESSAGE",
                      CrashKeySize::Size1024);
    base::debug::SetCrashKey(kind_key, crash_text);
    if (milestone_ != -1) {
      base::debug::SetCrashKey(MilestoneKey(), milestone_text);
    }
    // The text lands on the stack so that the dump shows it.
    char buffer[1024];
    const size_t n = std::min(crash_text.size(), sizeof(buffer) - 1);
    std::memcpy(buffer, crash_text.data(), n);
    buffer[n] = '\0';
    // The empty asm takes the buffer as input and clobbers memory, so the copy cannot be dropped
    // as unused.
    __asm__ volatile("" : : "r"(buffer) : "memory");
    base::debug::DumpWithoutCrashing(location_, kDumpInterval);
    // The keys are cleared after the dump so that later dumps and crashes do not carry this
    // report's text.
    base::debug::ClearCrashKey(MilestoneKey());
    base::debug::ClearCrashKey(kind_key);
  }

 private:
  base::Location location_;
  int milestone_;
  Kind kind_;
};

}  // namespace

CheckError CheckError::CheckFailedWithMilestone(
    const char* condition, int milestone, const base::Location& location) {
  auto* message =
      new CheckingLogMessage(location, SeverityForMilestone(milestone),
                             milestone, CheckingLogMessage::Kind::kCheck);
  message->Stream() << "Check failed: " << condition << ". ";
  return CheckError(message);
}

CheckError CheckError::CheckOpFailedWithMilestone(
    char* built_text, int milestone, const base::Location& location) {
  auto* message =
      new CheckingLogMessage(location, SeverityForMilestone(milestone),
                             milestone, CheckingLogMessage::Kind::kCheck);
  message->Stream() << "Check failed: " << built_text << ". ";
  // The stream has written the text by now, so the heap copy from FormatCheckOpMessage is released
  // here.
  std::free(built_text);
  return CheckError(message);
}

CheckError CheckError::DumpWillBeCheckFailed(const char* condition,
                                             const base::Location& location) {
  auto* message = new CheckingLogMessage(location, LOGGING_ERROR, -1,
                                         CheckingLogMessage::Kind::kCheck);
  message->Stream() << "Check failed: " << condition << ". ";
  return CheckError(message);
}

CheckError CheckError::NotReachedWithMilestone(int milestone,
                                               const base::Location& location) {
  auto* message =
      new CheckingLogMessage(location, SeverityForMilestone(milestone),
                             milestone, CheckingLogMessage::Kind::kNotReached);
  message->Stream() << "Check failed: false. ";
  return CheckError(message);
}

CheckError CheckError::NotReachedHit(const base::Location& location) {
  auto* message = new CheckingLogMessage(location, LOGGING_ERROR, -1,
                                         CheckingLogMessage::Kind::kNotReached);
  message->Stream() << "NOTREACHED hit. ";
  return CheckError(message);
}

CheckError CheckError::PCheckFailed(const base::Location& location) {
  const SystemErrorCode error = GetLastSystemError();
  auto* message = new SystemErrorLogMessage(
      location.file_name() ? location.file_name() : "", location.line_number(),
      LOGGING_FATAL, error);
  message->Stream() << "Check failed: "
                    << ". ";
  return CheckError(message);
}

// The source is left null so that its destructor neither emits nor crashes.
CheckError::CheckError(CheckError&& other) noexcept
    : message_(std::exchange(other.message_, nullptr)) {}

CheckError::~CheckError() {
  LogMessage* message = std::exchange(message_, nullptr);
  if (!message) return;
  // Severity is read before the delete, which emits the message and frees it.
  const bool fatal = message->severity() == LOGGING_FATAL;
  delete message;
  if (fatal) IMMEDIATE_CRASH();
}

std::ostream& CheckError::Stream() { return message_->Stream(); }

void CheckError::DestroyAndTrap() {
  delete std::exchange(message_, nullptr);
  IMMEDIATE_CRASH();
}

// Traps whatever the message's severity, which is what makes this destructor never return.
NoreturnCheckError::~NoreturnCheckError() { DestroyAndTrap(); }

// For example, "a == b" with "1" and "2" gives "a == b (1 vs. 2)". Both value texts are freed, and
// the result is the caller's to free.
char* FormatCheckOpMessage(const char* expression, char* left, char* right) {
  std::string text = expression;
  text += " (";
  text += left;
  text += " vs. ";
  text += right;
  text += ")";
  std::free(left);
  std::free(right);
  return internal::CopyToAllocatedCString(text);
}

namespace internal {

char* CopyToAllocatedCString(std::string_view text) {
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  // A failed allocation ends the process, so callers never see null.
  if (!copy) IMMEDIATE_CRASH();
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  return copy;
}

char* Int64ToAllocatedCString(int64_t value) {
  char text[32];
  // 32 characters hold any 64-bit value: at most 20 digits and a sign.
  std::snprintf(text, sizeof(text), "%lld", static_cast<long long>(value));
  return CopyToAllocatedCString(text);
}

char* PointerToAllocatedCString(const void* value) {
  char text[32];
  std::snprintf(text, sizeof(text), "%p", value);
  return CopyToAllocatedCString(text);
}

}  // namespace internal
}  // namespace logging
