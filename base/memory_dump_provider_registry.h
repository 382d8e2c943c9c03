#ifndef BASE_MEMORY_DUMP_PROVIDER_REGISTRY_H_
#define BASE_MEMORY_DUMP_PROVIDER_REGISTRY_H_

// The process-wide set of memory-dump providers. Registration is write-only:
// nothing reads the providers back, and a provider registered twice on the
// same task runner is kept once. Thread-safe; never destroyed.

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "base/atomic_ref_count.h"
#include "base/memory/ref_ptr.h"
#include "base/synchronization/lock.h"
#include "base/task/single_thread_task_runner.h"
#include "base/trace_event/memory_dump_provider.h"

namespace base {

struct MemoryDumpProviderOptions {
  bool dumps_on_single_thread_task_runner = false;
};

// One registration. Reference-counted; the count starts at 0 and the
// creator adds the first reference.
class DumpProviderRecord {
 public:
  DumpProviderRecord(trace_event::MemoryDumpProvider* provider,
                     std::string_view name,
                     RefPtr<SingleThreadTaskRunner> task_runner,
                     MemoryDumpProviderOptions options,
                     bool allowed_in_background);
  DumpProviderRecord(const DumpProviderRecord&) = delete;
  DumpProviderRecord& operator=(const DumpProviderRecord&) = delete;

  void AddRef() { ref_count_.Increment(); }
  // Deletes the record when the last reference goes.
  void Release();

  trace_event::MemoryDumpProvider* provider() const { return provider_; }
  std::string_view name() const { return name_; }
  SingleThreadTaskRunner* task_runner() const { return task_runner_.get(); }
  const MemoryDumpProviderOptions& options() const { return options_; }
  bool allowed_in_background() const { return allowed_in_background_; }

 private:
  ~DumpProviderRecord();

  AtomicRefCount ref_count_;
  std::unique_ptr<trace_event::MemoryDumpProvider> owned_provider_;
  trace_event::MemoryDumpProvider* provider_;
  MemoryDumpProviderOptions options_;
  std::string_view name_;
  RefPtr<SingleThreadTaskRunner> task_runner_;
  bool allowed_in_background_;
  uint32_t consecutive_failures_ = 0;
  bool disabled_ = false;
};

class DumpProviderRegistry {
 public:
  static DumpProviderRegistry* GetInstance();

  DumpProviderRegistry(const DumpProviderRegistry&) = delete;
  DumpProviderRegistry& operator=(const DumpProviderRegistry&) = delete;

  // `name` must outlive the process's use of the registry (a literal).
  // `task_runner` may be null.
  void Register(trace_event::MemoryDumpProvider* provider,
                std::string_view name,
                RefPtr<SingleThreadTaskRunner> task_runner);

  // For tests: whether `provider` on `task_runner` is registered, and how
  // many records there are.
  bool IsRegisteredForTesting(trace_event::MemoryDumpProvider* provider,
                              SingleThreadTaskRunner* task_runner);
  size_t CountForTesting();

 private:
  // Task runner, then provider, both by address, highest first.
  struct Order {
    bool operator()(const DumpProviderRecord* a,
                    const DumpProviderRecord* b) const;
  };

  DumpProviderRegistry() = default;
  ~DumpProviderRegistry() = default;

  Lock lock_;
  std::set<DumpProviderRecord*, Order> providers_;
};

}  // namespace base

#endif  // BASE_MEMORY_DUMP_PROVIDER_REGISTRY_H_
