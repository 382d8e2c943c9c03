#include "base/trace_event/trace_event.h"

#include <atomic>

#include "base/rand_util.h"

// TODO(tracing): connect to the tracing kit's category registry and track
// event writer. Until a session can be started nothing is enabled, so the
// recording functions below are never reached through the macros.

namespace base::trace_event {

bool TraceCategoryEnabled(const char*) { return false; }

void AddBeginEvent(const char*, const char*) {}
void AddBeginEvent(const char*, const char*, const Location&) {}
void AddEndEvent(const char*) {}
void AddFlowBeginEvent(const char*, const char*, const void*) {}
void AddFlowEndEvent(const char*, const char*, const void*) {}
void AddInstantEventWithJsonArgument(const char*, const char*, const void*,
                                     const char*, std::string_view) {}
void AddCounterEvent(const char*, const char*, int64_t) {}
void TraceLogMessageEvent(const char*, int, const char*, size_t) {}

uint64_t NextProcessTraceId() {
  static const uint64_t base = RandomUInt64();
  static std::atomic<uint32_t> counter{0};
  const int32_t count = static_cast<int32_t>(counter.fetch_add(1));
  return base ^ static_cast<uint64_t>(static_cast<int64_t>(count));
}

ScopedTraceEvent::ScopedTraceEvent(const char* category, const char* name)
    : category_(category), recorded_(TraceCategoryEnabled(category)) {
  if (recorded_) AddBeginEvent(category, name);
}

ScopedTraceEvent::~ScopedTraceEvent() {
  if (recorded_) AddEndEvent(category_);
}

}  // namespace base::trace_event
