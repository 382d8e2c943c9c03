/*
 * Keeps the process-wide set of memory-dump provider records. `Register` builds a record and takes
 * a reference for itself. It adds a second reference only if the set keeps the record, then drops
 * its own. A duplicate therefore dies at the end of the call, while a kept record lives on with
 * the registry's reference.
 */
#include "base/memory_dump_provider_registry.h"

#include <functional>
#include <utility>

#include "base/trace_event/memory_infra_background_allowlist.h"

namespace base {

DumpProviderRecord::DumpProviderRecord(
    trace_event::MemoryDumpProvider* provider, std::string_view name,
    RefPtr<SingleThreadTaskRunner> task_runner,
    MemoryDumpProviderOptions options, bool allowed_in_background)
    : provider_(provider),
      options_(options),
      name_(name),
      task_runner_(std::move(task_runner)),
      allowed_in_background_(allowed_in_background) {}

DumpProviderRecord::~DumpProviderRecord() = default;

void DumpProviderRecord::Release() {
  if (ref_count_.Decrement()) delete this;
}

bool DumpProviderRegistry::Order::operator()(
    const DumpProviderRecord* a, const DumpProviderRecord* b) const {
  // `std::greater` gives a total order even on unrelated pointers. Two records are equal when both
  // provider and runner match, whatever their names.
  const std::greater<const void*> higher;
  if (a->task_runner() != b->task_runner())
    return higher(a->task_runner(), b->task_runner());
  return higher(a->provider(), b->provider());
}

DumpProviderRegistry* DumpProviderRegistry::GetInstance() {
  // Built on first call with thread-safe static initialization and never deleted.
  static DumpProviderRegistry* const instance = new DumpProviderRegistry();
  return instance;
}

void DumpProviderRegistry::Register(
    trace_event::MemoryDumpProvider* provider, std::string_view name,
    RefPtr<SingleThreadTaskRunner> task_runner) {
  // Computed before taking the lock, from the name alone.
  const bool allowed = trace_event::IsDumpProviderAllowedInBackground(name);
  MemoryDumpProviderOptions options;
  options.dumps_on_single_thread_task_runner = true;
  auto* record = new DumpProviderRecord(provider, name, std::move(task_runner),
                                        options, allowed);
  record->AddRef();
  {
    AutoLock hold(lock_);
    // `insert` fails for a record equal under `Order`, leaving only the creator's reference.
    if (providers_.insert(record).second) record->AddRef();
  }
  // A duplicate is destroyed here, outside the lock.
  record->Release();
}

bool DumpProviderRegistry::IsRegisteredForTesting(
    trace_event::MemoryDumpProvider* provider,
    SingleThreadTaskRunner* task_runner) {
  AutoLock hold(lock_);
  for (const DumpProviderRecord* record : providers_) {
    if (record->provider() == provider && record->task_runner() == task_runner)
      return true;
  }
  return false;
}

size_t DumpProviderRegistry::CountForTesting() {
  AutoLock hold(lock_);
  return providers_.size();
}

}  // namespace base
