#include "base/trace_event/trace_event.h"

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

ScopedTraceEvent::ScopedTraceEvent(const char* category, const char* name)
    : category_(category), recorded_(TraceCategoryEnabled(category)) {
  if (recorded_) AddBeginEvent(category, name);
}

ScopedTraceEvent::~ScopedTraceEvent() {
  if (recorded_) AddEndEvent(category_);
}

}  // namespace base::trace_event
