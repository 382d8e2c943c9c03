#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_

// A component that can describe its memory use in a process memory dump.
// Providers register with `DumpProviderRegistry`; the dump operation itself
// is added together with the dump records.

namespace base::trace_event {

class MemoryDumpProvider {
 public:
  virtual ~MemoryDumpProvider() = default;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_
