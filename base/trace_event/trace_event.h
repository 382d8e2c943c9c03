#ifndef BASE_TRACE_EVENT_TRACE_EVENT_H_
#define BASE_TRACE_EVENT_TRACE_EVENT_H_

// The tracing glue: whether a category is being recorded, and the events
// that the base library emits. Every event is built only while its category
// is enabled; test `TraceCategoryEnabled` before building anything costly.
//
//   TRACE_EVENT_BEGIN("base", "RunLoop::Run", from_here);
//   TRACE_EVENT_END("base");
//   TRACE_EVENT_INSTANT("wakeup.flow,toplevel.flow", "Post", flow_id);
//
// No tracing session is ever started in this system yet: every category
// reads as disabled and no event is recorded.

#include <cstdint>
#include <string_view>

#include "base/location.h"

namespace base::trace_event {

// True while `category` (a name or a comma-separated group) is recorded.
bool TraceCategoryEnabled(const char* category);

// Records the begin or end of a named event in `category`.
void AddBeginEvent(const char* category, const char* name);
void AddBeginEvent(const char* category, const char* name,
                   const Location& location);
void AddEndEvent(const char* category);
// Records an instant event that starts (or ends) the flow identified by
// `flow_id`, usually an object's address.
void AddFlowBeginEvent(const char* category, const char* name,
                       const void* flow_id);
void AddFlowEndEvent(const char* category, const char* name,
                     const void* flow_id);

// Records an instant event about the object `id` with one argument whose
// value is JSON text.
void AddInstantEventWithJsonArgument(const char* category, const char* name,
                                     const void* id, const char* argument,
                                     std::string_view json);
// Records `value` on the counter track named `track`.
void AddCounterEvent(const char* category, const char* track, int64_t value);

// Records "LogMessage" in "log" on the calling thread's track: the source
// file and line and the message body.
void TraceLogMessageEvent(const char* file, int line, const char* message,
                          size_t message_length);

// A process-unique id for a trace flow: a random 64-bit base drawn once per
// process, XOR a process-wide counter (the count before this call, 0 first).
uint64_t NextProcessTraceId();

// Records the begin of an event at construction and its end at destruction.
class ScopedTraceEvent {
 public:
  ScopedTraceEvent(const char* category, const char* name);
  ScopedTraceEvent(const ScopedTraceEvent&) = delete;
  ScopedTraceEvent& operator=(const ScopedTraceEvent&) = delete;
  ~ScopedTraceEvent();

 private:
  const char* category_;
  bool recorded_;
};

}  // namespace base::trace_event

#define TRACE_EVENT_BEGIN(category, name, ...)                           \
  do {                                                                   \
    if (::base::trace_event::TraceCategoryEnabled(category))             \
      ::base::trace_event::AddBeginEvent(category, name, ##__VA_ARGS__); \
  } while (0)

#define TRACE_EVENT_END(category)                            \
  do {                                                       \
    if (::base::trace_event::TraceCategoryEnabled(category)) \
      ::base::trace_event::AddEndEvent(category);            \
  } while (0)

#define TRACE_EVENT_FLOW_BEGIN(category, name, flow_id)                \
  do {                                                                 \
    if (::base::trace_event::TraceCategoryEnabled(category))           \
      ::base::trace_event::AddFlowBeginEvent(category, name, flow_id); \
  } while (0)

#define TRACE_EVENT_FLOW_END(category, name, flow_id)                \
  do {                                                               \
    if (::base::trace_event::TraceCategoryEnabled(category))         \
      ::base::trace_event::AddFlowEndEvent(category, name, flow_id); \
  } while (0)

#endif  // BASE_TRACE_EVENT_TRACE_EVENT_H_
