#ifndef BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_
#define BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_

// A component that can describe its memory use in a process memory dump.
// Providers register with `DumpProviderRegistry`.

namespace base::trace_event {

struct MemoryDumpArgs;
class ProcessMemoryDump;

class MemoryDumpProvider {
 public:
  virtual ~MemoryDumpProvider() = default;

  // Writes the provider's dumps into `dump`; true on success.
  virtual bool OnMemoryDump(const MemoryDumpArgs& args,
                            ProcessMemoryDump* dump) = 0;
};

}  // namespace base::trace_event

#endif  // BASE_TRACE_EVENT_MEMORY_DUMP_PROVIDER_H_
